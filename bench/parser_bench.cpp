// The parsers' worst case: the exchange hands over its whole gathered text,
// 64 KiB of ranging lines and no acceptable reply, after every piece. Each
// call must stay well under 2 ms (RelWithDebInfo).
//
//   cmake --build <build dir> --target parser_bench && <build dir>/bench/parser_bench
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "tag/parser/parser.hpp"

namespace {

// RANGE, DIST, MR and MI lines with changing numbers, cut to exactly 64 KiB.
std::string rangingText() {
  constexpr std::size_t size = 65536;
  std::string t;
  t.reserve(size + 64);
  for (unsigned i = 0; t.size() < size; ++i) {
    const std::string a = std::to_string((i * 7919u) % 100000u);
    const std::string b = std::to_string((i * 104729u) % 1000u);
    switch (i % 4) {
      case 0:
        t += "RANGE: " + a + " mm q=" + b + "\r\n";
        break;
      case 1:
        t += "DIST " + b + "." + std::to_string(i % 100) + " m\r\n";
        break;
      case 2:
        t += "MR 0 " + std::to_string(i % 64) + " " + a + " " + b + "\r\n";
        break;
      default:
        t += "mi " + a + ",-" + b + "," + std::to_string(i % 9) + "\r\n";
        break;
    }
  }
  t.resize(size);
  return t;
}

const std::string& text() {
  static const std::string t = rangingText();
  return t;
}

void BM_parseConfig(benchmark::State& state) {
  const std::string& t = text();
  if (pv::tag::parseConfig(t)) {
    state.SkipWithError("the ranging text must not hold an acceptable reply");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(pv::tag::parseConfig(t));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_parseConfig)->Unit(benchmark::kMicrosecond);

void BM_parseNetwork(benchmark::State& state) {
  const std::string& t = text();
  if (pv::tag::parseNetwork(t)) {
    state.SkipWithError("the ranging text must not hold an acceptable reply");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(pv::tag::parseNetwork(t));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_parseNetwork)->Unit(benchmark::kMicrosecond);

// Not the bound's case, but the dearest one for the labelled form: the ID,
// role and air labels stand at the end, each found by the last label of its
// list, and the filter is missing, so every list is searched in full.
void BM_parseConfigLabelsWithoutFilter(benchmark::State& state) {
  const std::string tail = "\r\nID: 5 ROLE: TAG FREQ: 6800\r\n";
  std::string t = text().substr(0, text().size() - tail.size()) + tail;
  if (pv::tag::parseConfig(t)) {
    state.SkipWithError("the text must not hold an acceptable reply");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(pv::tag::parseConfig(t));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_parseConfigLabelsWithoutFilter)->Unit(benchmark::kMicrosecond);

}  // namespace
