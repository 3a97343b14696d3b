// The record's costs, with the bounds they are held to (RelWithDebInfo):
//
//   append       one apply's line written and flushed to the disk, the time
//                an apply's reply waits for it: median <= 20 ms and p99 <=
//                56 ms, 1 % of the 5.6 s an apply takes on the tag
//   load         reading a folder of 100,000 applies (each with its restart
//                line, 4 stations, rotated files, 34 MB) at start: <= 1 s, in
//                memory <= 160 bytes an entry (16 MB), beside the 4 MB the
//                program idles at; a site that gives 64 IDs on each of
//                its networks stays far below this
//   query        /api/records?network= over those 100,000, newest first,
//                the last page of all of them, and the first answer after
//                an apply (when the list is put in order anew): <= 5 ms,
//                the bound the status reply keeps during an apply
//   next free    the next-free-ID proposal over them: <= 5 ms
//   refresh      the timer's look at an unchanged folder: <= 1 ms
//
// The append runs in a folder under the current directory, so that the
// flush goes to a real disk (a temporary folder may be in memory); run it
// from the build directory or set PV_BENCH_DIR:
//
//   cmake --build <build dir> --target record_bench && (cd <build dir> && bench/record_bench)
//
// Each benchmark reports its figures as counters (median and 99th
// percentile of the calls) and holds=1 when its bound holds, holds=0 when
// it is missed; the bounds are on the 99th percentile.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/platform.hpp"
#include "record/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pv::record;
using clk = std::chrono::steady_clock;

constexpr std::size_t entries = 100000;
constexpr double applySeconds = 5.6;

struct folderGuard {
  fs::path path;
  explicit folderGuard(fs::path p) : path(std::move(p)) { fs::create_directories(path); }
  ~folderGuard() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The folder the benchmarks work in, removed when the program ends.
const fs::path& benchRoot() {
  static folderGuard root([] {
    std::string given = pv::environment("PV_BENCH_DIR");
    fs::path base = given.empty() ? fs::current_path() : fs::path(given);
    return base / ("record-bench-" + std::to_string(::getpid()));
  }());
  return root.path;
}

// Heap bytes in use, mapped blocks included.
std::size_t heapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

recordEntry sampleApply(std::size_t i) {
  recordEntry e;
  e.Port = "COM" + std::to_string(3 + i % 4);
  e.Description = "USB-SERIAL CH340";
  char serial[16];
  std::snprintf(serial, sizeof serial, "SN%08zu", i);
  e.Serial = serial;
  e.FromID = static_cast<std::int64_t>((i + 17) % 64);
  e.FromNetwork = "0042";
  e.ToID = static_cast<std::int64_t>(i % 64);
  char net[8];
  std::snprintf(net, sizeof net, "%04zu", (i / 64) % 1500);
  e.ToNetwork = net;
  e.OK = i % 33 != 0;
  if (!e.OK) e.Error = "SETCFG failed: ERROR";
  return e;
}

// 100,000 applies from 4 stations in runs of 50, each with its restart
// line, written as the stores would have written them (34 MB), each
// station's in files rotated at 4 MiB, so that chains of rotated files are
// read and put in order too.
const fs::path& bigFolder() {
  static folderGuard folder(benchRoot() / "big");
  static bool made = false;
  if (made) return folder.path;
  made = true;
  const char* stations[] = {"LAB-1", "LAB-2", "VAN-3", "SITE-OFFICE"};
  for (std::size_t st = 0; st < 4; ++st) {
    std::vector<std::string> chunks(1);
    // Every apply before now, 30 s apart on each station.
    std::int64_t t = static_cast<std::int64_t>(std::time(nullptr)) -
                     static_cast<std::int64_t>(entries / 4) * 30 - 3600 +
                     static_cast<std::int64_t>(st) * 7;
    for (std::size_t k = 0; k < entries / 4; ++k) {
      std::size_t i = k * 4 + st;
      recordEntry e = sampleApply(i);
      e.At = formatStamp({t, 7200});
      e.Station = stations[st];
      e.Run = "run" + std::to_string(k / 50) + "x";
      e.Seq = k % 50 + 1;
      e.Version = "1.0.3";
      std::string line = encodeApply(e);
      if (e.OK)
        line += encodeRestart({formatStamp({t + 14, 7200}), e.Station, e.Run, e.Seq,
                               i % 50 == 0 ? "lost" : "confirmed"});
      if (chunks.back().size() + line.size() > 4u * 1024 * 1024) chunks.emplace_back();
      chunks.back() += line;
      t += 30;
    }
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      std::string name = std::string(stations[st]) +
                         (c + 1 < chunks.size() ? ".2026-12-2" + std::to_string(c) : "") + ".jsonl";
      std::ofstream(folder.path / name, std::ios::binary) << chunks[c];
    }
  }
  return folder.path;
}

options optionsFor(const fs::path& folder) {
  options o;
  o.folder = folder.string();
  o.station = "BENCH";
  o.version = "1.0.3";
  return o;
}

std::unique_ptr<store>& loadedStore() {
  static std::unique_ptr<store> s;
  if (!s) {
    s = std::make_unique<store>(optionsFor(bigFolder()));
    (void)s->open();
  }
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Each call's time, for the median and the 99th percentile: a single
// stall of a loaded machine does not decide whether a bound holds.
struct samples {
  std::vector<double> ms;
  void add(clk::time_point t0, clk::time_point t1) {
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  void report(benchmark::State& state, double boundMs) {
    double p99 = percentile(ms, 0.99);
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = p99;
    state.counters["holds"] = p99 <= boundMs;
  }
};

void BM_appendFlushed(benchmark::State& state) {
  folderGuard folder(benchRoot() / "append");
  store s(optionsFor(folder.path));
  if (!s.open()) {
    state.SkipWithError("cannot open the record folder");
    return;
  }
  samples times;
  std::size_t i = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    auto r = s.appendApply(sampleApply(i++));
    auto t1 = clk::now();
    if (!r.saved) {
      state.SkipWithError(r.saved.error().message.c_str());
      return;
    }
    times.add(t0, t1);
  }
  times.report(state, 56);
  double median = percentile(times.ms, 0.5), p99 = percentile(times.ms, 0.99);
  state.counters["p99_of_apply_pct"] = p99 / (applySeconds * 1000) * 100;
  state.counters["holds"] = median <= 20 && p99 <= 56;
}
BENCHMARK(BM_appendFlushed)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_load100k(benchmark::State& state) {
  const fs::path& folder = bigFolder();
  std::size_t bytes = 0, count = 0;
  double worst = 0;
  for (auto _ : state) {
    std::size_t before = heapInUse();
    auto t0 = clk::now();
    auto s = std::make_unique<store>(optionsFor(folder));
    auto opened = s->open();
    auto t1 = clk::now();
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    // The list that answers are made from is built on the first answer.
    (void)s->describe();
    bytes = heapInUse() - before;
    count = s->describe().entries;
    worst = std::max(worst, std::chrono::duration<double>(t1 - t0).count());
  }
  if (count != entries) state.SkipWithError("not every entry was read");
  state.counters["entries"] = static_cast<double>(count);
  state.counters["memory_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(count);
  state.counters["holds"] = worst <= 1.0 && bytes <= 160 * entries;
}
BENCHMARK(BM_load100k)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_queryByNetwork(benchmark::State& state) {
  store& s = *loadedStore();
  (void)s.find({});
  std::size_t found = 0;
  samples times;
  for (auto _ : state) {
    auto t0 = clk::now();
    auto p = s.find({.network = "0007", .limit = 100});
    auto t1 = clk::now();
    found = p ? p->entries.size() : 0;
    times.add(t0, t1);
    benchmark::DoNotOptimize(p);
  }
  state.counters["found"] = static_cast<double>(found);
  times.report(state, 5);
}
BENCHMARK(BM_queryByNetwork)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Paging to the very end of the list: the page before the oldest entry,
// found from its id.
void BM_queryLastPage(benchmark::State& state) {
  store& s = *loadedStore();
  auto everything = s.find({.limit = 0});
  if (!everything || everything->entries.size() < 2) {
    state.SkipWithError("no entries");
    return;
  }
  std::uint64_t before = everything->entries[everything->entries.size() - 2].Id;
  samples times;
  for (auto _ : state) {
    auto t0 = clk::now();
    auto p = s.find({.limit = 100, .before = before});
    auto t1 = clk::now();
    if (!p || p->entries.size() != 1) {
      state.SkipWithError("the last page is not one entry");
      return;
    }
    times.add(t0, t1);
  }
  times.report(state, 5);
}
BENCHMARK(BM_queryLastPage)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The first answer after this station's apply, and the first after the
// timer's read of the folder has taken the apply's line back from the file
// (then the list is put in order anew).
void answerAfter(benchmark::State& state, bool readBack) {
  folderGuard copy(benchRoot() / "copy");
  for (const auto& f : fs::directory_iterator(bigFolder()))
    fs::copy_file(f.path(), copy.path / f.path().filename());
  store s(optionsFor(copy.path));
  (void)s.open();
  (void)s.find({});
  std::size_t i = 0;
  samples times;
  for (auto _ : state) {
    state.PauseTiming();
    (void)s.appendApply(sampleApply(i++));
    if (readBack) (void)s.refresh();
    state.ResumeTiming();
    auto t0 = clk::now();
    auto p = s.find({.network = "0007", .limit = 100});
    auto t1 = clk::now();
    times.add(t0, t1);
    benchmark::DoNotOptimize(p);
  }
  times.report(state, 5);
}

void BM_queryAfterAnAppend(benchmark::State& state) { answerAfter(state, false); }
BENCHMARK(BM_queryAfterAnAppend)->Iterations(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_queryAfterReadingItBack(benchmark::State& state) { answerAfter(state, true); }
BENCHMARK(BM_queryAfterReadingItBack)->Iterations(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_nextFreeId(benchmark::State& state) {
  store& s = *loadedStore();
  samples times;
  for (auto _ : state) {
    auto t0 = clk::now();
    auto next = s.nextFreeId("0007", 0, 63, 10);
    auto t1 = clk::now();
    times.add(t0, t1);
    benchmark::DoNotOptimize(next);
  }
  times.report(state, 5);
}
BENCHMARK(BM_nextFreeId)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_refreshUnchanged(benchmark::State& state) {
  store& s = *loadedStore();
  samples times;
  for (auto _ : state) {
    auto t0 = clk::now();
    auto r = s.refresh();
    auto t1 = clk::now();
    times.add(t0, t1);
    benchmark::DoNotOptimize(r);
  }
  times.report(state, 1);
}
BENCHMARK(BM_refreshUnchanged)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
