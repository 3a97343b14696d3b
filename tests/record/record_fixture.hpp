// A record folder of the test's own, and ways to put damaged files into it
// and to look at what the store wrote.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "record/files.hpp"
#include "record/store.hpp"

namespace pv::record::test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline void add(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

// A fresh folder under the system's temporary folder, removed afterwards.
struct tempFolder {
  fs::path path;
  tempFolder() {
    static std::atomic<unsigned> n{0};
    std::random_device rd;
    path = fs::temp_directory_path() /
           ("pv-record-" + std::to_string(rd()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~tempFolder() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  tempFolder(const tempFolder&) = delete;
  tempFolder& operator=(const tempFolder&) = delete;
  std::string str() const { return path.string(); }
};

// A clock the test moves by hand: every call gives the current time and
// then moves it on by a second.
struct handClock {
  std::shared_ptr<std::atomic<std::int64_t>> now =
      std::make_shared<std::atomic<std::int64_t>>(1797669125);  // 2026-12-19 08:32:05 UTC
  std::int32_t offset = 7200;
  std::function<stamp()> fn() const {
    auto n = now;
    auto off = offset;
    return [n, off] { return stamp{n->fetch_add(1), off}; };
  }
};

// A folder listing that lags behind its files, as the Windows SMB client's
// cached listing of a share does: once frozen it gives the files' names,
// sizes and times as they were, until it is thawed. Copies share it.
struct laggingListing {
  std::shared_ptr<std::optional<std::vector<files::fileInfo>>> frozen =
      std::make_shared<std::optional<std::vector<files::fileInfo>>>();
  std::string ending;  // the names it lists end so
  explicit laggingListing(std::string e = ".jsonl") : ending(std::move(e)) {}
  void freeze(const fs::path& folder) {
    *frozen = *files::listFilesEnding(folder.string(), ending);
  }
  void thaw() { frozen->reset(); }
  std::function<result<std::vector<files::fileInfo>>(const std::string&)> fn() const {
    return [f = frozen,
            e = ending](const std::string& folder) -> result<std::vector<files::fileInfo>> {
      if (*f) return **f;
      return files::listFilesEnding(folder, e);
    };
  }
};

inline options optionsFor(const fs::path& folder, std::string station,
                          std::function<stamp()> clock = {}) {
  options o;
  o.folder = folder.string();
  o.station = std::move(station);
  o.version = "1.0.3";
  o.clock = std::move(clock);
  return o;
}

// What an apply usually holds; the store fills the rest.
inline recordEntry apply(std::int64_t toId, std::string network = "0300", bool ok = true,
                         std::string serial = "") {
  recordEntry e;
  e.Port = "COM7";
  e.Description = "USB-SERIAL CH340";
  e.Serial = std::move(serial);
  e.FromID = 5;
  e.FromNetwork = "0042";
  e.ToID = toId;
  e.ToNetwork = std::move(network);
  e.OK = ok;
  if (!ok) e.Error = "SETCFG failed: ERROR";
  return e;
}

// One line written by hand, as another program would.
inline std::string handLine(std::string_view at, std::string_view station, std::string_view run,
                            int seq, int toId, std::string_view network, bool ok = true,
                            std::string_view serial = "", std::string_view tag = "") {
  recordEntry e;
  e.At = at;
  e.Station = station;
  e.Run = run;
  e.Seq = static_cast<std::uint64_t>(seq);
  e.Port = "COM3";
  e.Serial = serial;
  e.ToID = toId;
  e.ToNetwork = network;
  e.OK = ok;
  e.Tag = tag;
  e.Version = "0.9.0";
  return encodeApply(e);
}

}  // namespace pv::record::test
