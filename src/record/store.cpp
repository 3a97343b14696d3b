#include "record/store.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <set>

#include "core/platform.hpp"
#include "core/text.hpp"
#include "record/files.hpp"
#include "tag/link.hpp"

namespace pv::record {

namespace {

// A line longer than this is skipped without being held in memory: our own
// lines stay below 20 KiB (texts are cut to 2000 bytes).
constexpr std::size_t maxLineBytes = 256 * 1024;
constexpr std::size_t readChunk = 64 * 1024;
// Lines read before they are taken in under the lock: bounds both the
// memory of a long read and the time queries wait for it.
constexpr std::size_t commitEvery = 4096;
// The bytes before a file's read position that must still be there when it
// has grown; otherwise it was rewritten and is read again from its start.
constexpr std::size_t checkBytes = 32;
constexpr std::int64_t noTime = INT64_MIN;
constexpr std::uint32_t ownStream = UINT32_MAX;
// The words of a failed apply's tag field that keep its ID given.
constexpr std::string_view maybeSavedWord = tag::held::maybeSaved;
constexpr std::string_view savedWord = tag::held::saved;

std::uint64_t fnv(std::string_view s, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// The entry's handle: the same for the same (station, run, seq) wherever and
// whenever it is read; for a line without run or seq, its file and place.
std::uint64_t keyId(std::string_view station, std::string_view run, std::uint64_t seq) {
  std::uint64_t h = fnv(run, fnv(std::string_view("\0", 1), fnv(station)));
  return ((h & 0x7fffffffull) << 32) | (seq & 0xffffffffull);
}

std::uint64_t placeId(std::string_view file, std::size_t index) {
  return (1ull << 63) | ((fnv(file) & 0x7fffffffull) << 32) | (index & 0xffffffffull);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A list that only grows, in blocks that never move once made (the first
// ones small, doubling up to 4096 elements): a view of it, taken under the
// store's lock, holds the blocks and the length it had, so that its
// elements are read after the lock is let go while later ones are added,
// and so that they stay alive when the list itself is replaced.
template <typename T>
class growingList {
 public:
  struct view {
    std::vector<std::shared_ptr<const T[]>> blocks;
    std::size_t size = 0;
    const T& operator[](std::size_t i) const {
      auto [b, k] = place(i);
      return blocks[b][k];
    }
  };

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) {
    auto [b, k] = place(i);
    return blocks_[b][k];
  }
  const T& operator[](std::size_t i) const {
    auto [b, k] = place(i);
    return blocks_[b][k];
  }
  void add(const T& x) {
    auto [b, k] = place(size_);
    if (b == blocks_.size()) blocks_.push_back(std::make_shared<T[]>(blockSize(b)));
    blocks_[b][k] = x;
    ++size_;
  }
  view snapshot() const { return view{{blocks_.begin(), blocks_.end()}, size_}; }

 private:
  static constexpr unsigned firstBits = 4, lastBits = 12;

  // Block 0 holds [0, 16), block b up to lastBits - firstBits holds
  // [2^(b+3), 2^(b+4)), every later block 4096 elements.
  static std::pair<std::size_t, std::size_t> place(std::size_t i) {
    if (i < (std::size_t{1} << firstBits)) return {0, i};
    if (i < (std::size_t{1} << lastBits)) {
      auto w = static_cast<unsigned>(std::bit_width(i));
      return {w - firstBits, i - (std::size_t{1} << (w - 1))};
    }
    return {lastBits - firstBits + (i >> lastBits), i & ((std::size_t{1} << lastBits) - 1)};
  }
  static std::size_t blockSize(std::size_t b) {
    if (b == 0) return std::size_t{1} << firstBits;
    if (b <= lastBits - firstBits) return std::size_t{1} << (firstBits + b - 1);
    return std::size_t{1} << lastBits;
  }

  std::vector<std::shared_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// Where a text lies in the pool's blocks.
struct textPlace {
  std::uint32_t block = 0, offset = 0, length = 0;
};

// Texts kept once each; id 0 is "". Their bytes lie in blocks that never
// move and are never written again, so that a view (textPool::view) reads
// them without the lock.
struct textPool {
  std::vector<std::shared_ptr<char[]>> blocks;
  std::size_t used = 0, room = 0;    // of the last block
  growingList<textPlace> places;     // by id
  std::vector<std::uint32_t> table;  // id + 1, 0 for free
  std::size_t count = 0;

  struct view {
    std::vector<std::shared_ptr<const char[]>> blocks;
    growingList<textPlace>::view places;
    std::string_view text(std::uint32_t id) const {
      const textPlace& p = places[id];
      return p.length == 0 ? std::string_view()
                           : std::string_view(blocks[p.block].get() + p.offset, p.length);
    }
  };

  textPool() { places.add({}); }  // id 0: ""

  std::string_view text(std::uint32_t id) const {
    const textPlace& p = places[id];
    return p.length == 0 ? std::string_view()
                         : std::string_view(blocks[p.block].get() + p.offset, p.length);
  }

  view snapshot() const { return view{{blocks.begin(), blocks.end()}, places.snapshot()}; }

  std::optional<std::uint32_t> find(std::string_view s) const {
    if (s.empty()) return 0;
    if (table.empty()) return std::nullopt;
    std::size_t mask = table.size() - 1;
    for (std::size_t i = fnv(s) & mask;; i = (i + 1) & mask) {
      if (table[i] == 0) return std::nullopt;
      if (text(table[i] - 1) == s) return table[i] - 1;
    }
  }

  std::uint32_t intern(std::string_view s) {
    if (s.empty()) return 0;
    if ((count + 1) * 2 > table.size()) grow();
    std::size_t mask = table.size() - 1;
    std::size_t i = fnv(s) & mask;
    for (; table[i] != 0; i = (i + 1) & mask)
      if (text(table[i] - 1) == s) return table[i] - 1;
    auto id = static_cast<std::uint32_t>(places.size());
    places.add(store(s));
    table[i] = id + 1;
    ++count;
    return id;
  }

  // The bytes of a new text, at the end of the last block, or in a new one
  // (from 4 KiB, doubling up to 1 MiB; a longer text gets one of its own).
  textPlace store(std::string_view s) {
    if (blocks.empty() || room - used < s.size()) {
      std::size_t size = blocks.empty() ? 4096 : std::min<std::size_t>(room * 2, 1 << 20);
      size = std::max(size, s.size());
      blocks.push_back(std::make_shared_for_overwrite<char[]>(size));
      used = 0;
      room = size;
    }
    textPlace p{static_cast<std::uint32_t>(blocks.size() - 1), static_cast<std::uint32_t>(used),
                static_cast<std::uint32_t>(s.size())};
    std::memcpy(blocks.back().get() + used, s.data(), s.size());
    used += s.size();
    return p;
  }

  void grow() {
    std::vector<std::uint32_t> old = std::move(table);
    table.assign(old.empty() ? 64 : old.size() * 2, 0);
    std::size_t mask = table.size() - 1;
    for (std::uint32_t v : old) {
      if (v == 0) continue;
      std::size_t i = fnv(text(v - 1)) & mask;
      while (table[i] != 0) i = (i + 1) & mask;
      table[i] = v;
    }
  }
};

// One apply as memory keeps it: texts by their pool ids.
struct slot {
  std::int64_t utc = noTime;  // from `at`; noTime when it could not be read
  std::uint64_t seq = 0;
  std::uint32_t at = 0;  // the `at` text when formatStamp would not give it back (atAsWritten)
  std::uint32_t station = 0, run = 0, port = 0, description = 0, serial = 0;
  std::uint32_t fromNetwork = 0, toNetwork = 0, error = 0, version = 0, restart = 0;
  std::uint32_t tag = 0;  // a failed apply's word for what the tag may hold
  std::int32_t fromId = -1, toId = 0;
  std::int16_t offsetMinutes = 0;
  bool ok = false;
  bool atAsWritten = false;
};

// One file of the folder and the entries read from it, in its line order.
struct stream {
  std::string name;
  std::string family;                 // the name without .jsonl and without a rotation date
  std::int64_t rank = 0;              // rotated files by date and number, then the current one
  std::uint32_t fallbackStation = 0;  // for lines that name no station
  // Named as a file that a program moved to (<station>-<run>): its first
  // line of that station and run makes that station the fallback.
  bool movedName = false;
  growingList<slot> slots;
  std::size_t unreadable = 0;           // whole lines that could not be read
  bool tornTail = false;                // the last line is unfinished and does not read
  std::vector<std::uint32_t> stations;  // the stations its entries name
};

struct ref {
  std::uint32_t stream = 0;  // ownStream: this run's entries not yet read back
  std::uint32_t index = 0;
};

struct orphan {
  std::uint32_t station, run, restart;
  std::uint64_t seq;
};

// What the folder's files say, with the index of (station, run, seq).
struct snapshot {
  textPool texts;
  std::vector<stream> streams;
  std::map<std::string, std::uint32_t, std::less<>> byName;
  std::vector<ref> keys;  // open addressing; stream == ownStream for free
  std::size_t keyCount = 0;
  std::vector<orphan> orphans;

  const slot& at(ref r) const { return streams[r.stream].slots[r.index]; }

  static std::size_t keyHash(std::uint32_t station, std::uint32_t run, std::uint64_t seq) {
    return mix((static_cast<std::uint64_t>(station) << 32 | run) ^ mix(seq));
  }

  std::optional<ref> findKey(std::uint32_t station, std::uint32_t run, std::uint64_t seq) const {
    if (keys.empty()) return std::nullopt;
    std::size_t mask = keys.size() - 1;
    for (std::size_t i = keyHash(station, run, seq) & mask;; i = (i + 1) & mask) {
      if (keys[i].stream == ownStream) return std::nullopt;
      const slot& s = at(keys[i]);
      if (s.station == station && s.run == run && s.seq == seq) return keys[i];
    }
  }

  void addKey(ref r) {
    if ((keyCount + 1) * 2 > keys.size()) {
      std::vector<ref> old = std::move(keys);
      keys.assign(old.empty() ? 1024 : old.size() * 2, ref{ownStream, 0});
      keyCount = 0;
      for (ref o : old)
        if (o.stream != ownStream) addKey(o);
    }
    const slot& s = at(r);
    std::size_t mask = keys.size() - 1;
    std::size_t i = keyHash(s.station, s.run, s.seq) & mask;
    while (keys[i].stream != ownStream) i = (i + 1) & mask;
    keys[i] = r;
    ++keyCount;
  }
};

// How far a file has been read.
struct progress {
  std::uint64_t offset = 0;         // just after the last whole line taken in
  std::uint64_t size = UINT64_MAX;  // as listed (or read) at the last read; unknown before one
  std::int64_t mtime = 0;
  bool skipping = false;  // inside a line longer than the limit
  // The last read, through the file itself, went past the size the listing
  // gave (a share's client keeps its listing for a while): until a listing
  // shows that much, its size and time say nothing of a rewrite, and the
  // file is read on from its offset at every look.
  bool pastListing = false;
  std::string before;  // the bytes just before offset
};

// This run's entries that the files have not given back yet: kept ones and
// those written since the last read.
struct ownEntry {
  recordEntry e;
  stamp when;
};

// A line of this run, as written (with its LF).
struct runLine {
  std::string text;
  std::uint64_t seq = 0;
  bool restart = false;
  bool inShared = false;  // flushed to the station's file <station>.jsonl
};

// How far the look before each append has gone through the station's file,
// and the runs of this station that were in the folder when this run began.
struct ownScan {
  bool ready = false;  // the first look (the state when this run began) is taken
  std::uint64_t offset = 0;
  std::string before;                                      // the bytes just before offset
  std::map<std::string, std::uint64_t, std::less<>> runs;  // run: its highest seq then
  std::set<std::pair<std::uint64_t, bool>> seen;  // this run's lines (seq, restart) seen in it
};

// What the look found: another run's line written after this run began,
// or lines of this run gone from the file.
struct sharing {
  std::string run;  // the other run; "" when lines are lost
  std::string at;   // when its line was written, as it says
};

// A file the folder was read with: where the last read stopped and the
// bytes before that place, to know the file again.
struct knownFile {
  std::string name;
  std::uint64_t offset = 0;
  std::string before;
};

bool isRotationDate(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return parseDate(s).has_value();
}

// The family of a file name (the station's chain of files) and its place in
// the chain: LAB-1.2026-12-19.2.jsonl is LAB-1, after LAB-1.2026-12-19.jsonl
// and before LAB-1.jsonl.
struct familyPlace {
  std::string family;
  std::int64_t rank = 0;  // rotated files by date and number, then the current one
};

familyPlace placeOf(std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - 6);
  std::int64_t number = 1;
  std::string_view rest = stem;
  auto dot = rest.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < rest.size() &&
      rest.find_first_not_of("0123456789", dot + 1) == std::string_view::npos &&
      rest.size() - dot - 1 <= 6) {
    std::string_view digits = rest.substr(dot + 1);
    std::string_view head = rest.substr(0, dot);
    auto dot2 = head.rfind('.');
    if (dot2 != std::string_view::npos && isRotationDate(head.substr(dot2 + 1))) {
      number = std::stoll(std::string(digits));
      rest = head;
    }
  }
  dot = rest.rfind('.');
  if (dot != std::string_view::npos && isRotationDate(rest.substr(dot + 1)))
    return {std::string(rest.substr(0, dot)), *parseDate(rest.substr(dot + 1)) * 1000000 + number};
  return {std::string(stem), INT64_MAX};
}

void placeInFamily(stream& s) {
  familyPlace p = placeOf(s.name);
  s.family = std::move(p.family);
  s.rank = p.rank;
}

// A file that appends may still make longer: a station's live file, not one
// that a rotation renamed away (LAB-1.2026-12-19.jsonl).
bool mayStillGrow(std::string_view name) { return placeOf(name).rank == INT64_MAX; }

// The station a file speaks for, for its lines that name none: its name up
// to the first "." or " " (LAB-1 for "LAB-1 (1).jsonl").
std::string stationOfFile(std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - 6);
  auto cut = stem.find_first_of(". ");
  std::string_view s = stem.substr(0, cut);
  return std::string(s.empty() ? stem : s);
}

bool isRunId(std::string_view s) {
  return s.size() == 8 && s.find_first_not_of("abcdefghijkmnpqrstuvwxyz23456789") == s.npos;
}

// "<station>-<run>", the name of a file that a program moved to.
bool looksMoved(std::string_view fallback) {
  auto dash = fallback.rfind('-');
  return dash != fallback.npos && dash > 0 && isRunId(fallback.substr(dash + 1));
}

bool reservedName(std::string_view s) {
  auto upper = [](std::string_view t) {
    std::string u(t);
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  };
  std::string u = upper(s);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  if ((u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '0' &&
       u[3] <= '9'))
    return true;
  // COM¹, COM², COM³ and the same for LPT are reserved as well.
  if (u.size() == 5 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] == '\xc2' &&
      (u[4] == '\xb9' || u[4] == '\xb2' || u[4] == '\xb3'))
    return true;
  return false;
}

std::uint32_t codePoint(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]));
  };
  if (n == 2) return (b(0) & 0x1f) << 6 | (b(1) & 0x3f);
  if (n == 3) return (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
}

// Characters past ASCII that a station name keeps: not the C1 controls, the
// no-break and soft hyphen, the general punctuation block (spaces, zero
// widths, direction marks, line separators), the ideographic space,
// variation selectors, the byte-order mark, the specials, the tags.
bool keepInName(std::uint32_t cp) {
  if (cp < 0xa1 || cp == 0xad) return false;
  if (cp >= 0x2000 && cp <= 0x206f) return false;
  if (cp == 0x3000 || (cp >= 0xfe00 && cp <= 0xfe0f) || cp == 0xfeff) return false;
  if (cp >= 0xfff0 && cp <= 0xffff) return false;
  return cp < 0xe0000;
}

// A successful apply gives its ID; so does a failed one after which the tag
// may hold it saved (cut short while saving, or failing after the save).
bool entryGivesId(const recordEntry& e) {
  return e.OK || e.Tag == maybeSavedWord || e.Tag == savedWord;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

std::string stationName(std::string_view raw) {
  constexpr std::size_t maxBytes = 64;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    std::size_t n = c < 0x80 ? 1 : utf8Length(raw, i);
    std::string_view piece = "_";
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
      if (keep) piece = raw.substr(i, 1);
    } else if (n != 0 && keepInName(codePoint(raw, i, n))) {
      piece = raw.substr(i, n);
    }
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
    i += n == 0 ? 1 : n;
  }
  if (reservedName(out)) out += '_';
  if (out.empty()) out = "station";
  return out;
}

std::string thisStation() {
  std::string given = environment("ZORIVANTEL_PV_STATION");
  if (!given.empty()) return stationName(given);
  std::string host = computerName();
  return stationName(std::string_view(host).substr(0, host.find('.')));
}

std::expected<std::string, folderError> recordFolder(std::string_view given) {
  std::string named(given);
  if (named.empty()) named = environment("ZORIVANTEL_PV_RECORD_DIR");
  if (named.empty()) {
    auto folder = files::defaultFolder();
    if (!folder) return std::unexpected(folderError{folder.error().message});
    return *folder;
  }
#ifndef _WIN32
  const bool drive = named.size() >= 2 && named[1] == ':' &&
                     ((named[0] >= 'A' && named[0] <= 'Z') || (named[0] >= 'a' && named[0] <= 'z'));
  if (drive || named.starts_with("\\\\"))
    return std::unexpected(folderError{"the record folder " + named + " is a Windows path (" +
                                           (drive ? "a drive letter" : "a \\\\server share") +
                                           "), not a folder of this system",
                                       true});
#endif
  // UTF-8 both ways, on Windows too.
  const std::filesystem::path path(std::u8string(named.begin(), named.end()));
  if (path.has_root_directory()) return named;
  std::filesystem::path relative;  // without its "." parts
  for (const auto& part : path)
    if (part != ".") relative /= part;
  std::error_code ec;
  const std::filesystem::path absolute = relative.empty() ? std::filesystem::current_path(ec)
                                                          : std::filesystem::absolute(relative, ec);
  if (ec)
    return std::unexpected(
        folderError{"the record folder " + named +
                    " is relative, and the current folder is not known: " + ec.message()});
  const std::u8string text = absolute.u8string();
  return std::string(text.begin(), text.end());
}

std::string newRunId() {
  static constexpr char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  unsigned char bytes[8];
  if (!secureRandom(bytes, sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string id;
  for (unsigned char b : bytes) id += alphabet[b & 31];
  return id;
}

namespace {

// The entry of a slot of the stream `file`, at `index` in it, into `e`;
// `t` is the pool or a view of it. The slot's restart is passed apart:
// a reader without the lock has its own copy (the store may set it
// meanwhile), and reads the slot's other fields one by one.
template <typename Texts>
void fillEntry(const Texts& t, const slot& x, std::uint32_t restart, std::string_view file,
               std::size_t index, recordEntry& e) {
  if (x.atAsWritten)
    e.At.assign(t.text(x.at));
  else
    e.At = formatStamp({x.utc, static_cast<std::int32_t>(x.offsetMinutes) * 60});
  e.Station.assign(t.text(x.station));
  e.Run.assign(t.text(x.run));
  e.Seq = x.seq;
  e.Port.assign(t.text(x.port));
  e.Description.assign(t.text(x.description));
  e.Serial.assign(t.text(x.serial));
  e.FromID = x.fromId;
  e.FromNetwork.assign(t.text(x.fromNetwork));
  e.ToID = x.toId;
  e.ToNetwork.assign(t.text(x.toNetwork));
  e.OK = x.ok;
  e.Error.assign(t.text(x.error));
  e.Tag.assign(t.text(x.tag));
  e.Version.assign(t.text(x.version));
  e.Restart.assign(t.text(restart));
  e.Id = x.seq > 0 && x.run != 0 ? keyId(e.Station, e.Run, e.Seq) : placeId(file, index);
  e.Saved = true;
}

}  // namespace

// A query's list: views of the texts and of each stream's entries, and the
// places of the entries that matched, each with the restart it had then.
struct entryList::impl {
  struct item {
    std::uint32_t stream = 0;  // ownStream: own[index]
    std::uint32_t index = 0;
    std::uint32_t restart = 0;
  };
  struct streamView {
    std::string name;
    growingList<slot>::view slots;
  };
  textPool::view texts;
  std::vector<streamView> streams;
  std::vector<item> items;
  std::vector<recordEntry> own;  // this run's entries not yet read back, as they were
  bool more = false;
  std::size_t unreadable = 0;
};

entryList::entryList() = default;
entryList::~entryList() = default;
entryList::entryList(const entryList&) = default;
entryList& entryList::operator=(const entryList&) = default;

std::size_t entryList::size() const { return d ? d->items.size() : 0; }
bool entryList::more() const { return d && d->more; }
std::size_t entryList::unreadable() const { return d ? d->unreadable : 0; }

void entryList::get(std::size_t i, recordEntry& e) const {
  const impl::item& it = d->items[i];
  if (it.stream == ownStream) {
    e = d->own[it.index];
    return;
  }
  const impl::streamView& st = d->streams[it.stream];
  fillEntry(d->texts, st.slots[it.index], it.restart, st.name, it.index, e);
}

struct store::impl {
  options opt;
  std::string sharedName;  // <station>.jsonl
  std::string movedName;   // <station>-<run>.jsonl

  // Appends, one at a time: the seq, this run's lines and the station's file.
  std::mutex writeMu;
  std::uint64_t lastSeq = 0;
  // Every line of this run, in order; those from savedUpTo on are kept in
  // memory, not yet on the disk. Added to under stateMu too: the reading
  // side looks at them under it.
  std::vector<runLine> lines;
  std::size_t savedUpTo = 0;
  // Another program was found writing the station's file: this run writes
  // movedName from then on.
  bool moved = false;
  ownScan scan;

  // The folder this run opened: its identity, and what is known to be in
  // it. Held while the files are looked at, with no other lock taken.
  std::mutex folderMu;
  std::optional<files::folderIdentity> identity;
  std::vector<knownFile> known;    // the files of the last read, this station's first
  std::string lastName, lastLine;  // this run's last line on the disk (no LF), and its file

  // Reading the folder, one reader at a time; guards `read`.
  std::mutex loadMu;
  std::map<std::string, progress, std::less<>> read;
  bool loadedOnce = false;

  // What queries see.
  std::mutex stateMu;
  snapshot snap;
  std::vector<ownEntry> own;
  std::map<std::uint64_t, std::string> ownRestarts;  // this run's outcomes, by seq
  std::map<std::string, std::size_t, std::less<>> reported;
  std::size_t keptCount = 0;
  std::string writeProblem;
  std::string folderProblem;
  std::string stationProblem;  // why this run writes movedName
  std::string ownFamily;       // the family of the file this run writes
  bool lostOwn = false;        // a read found lines of this run gone from the files
  // The list, oldest first; rebuilt when it is asked for after a change.
  std::vector<ref> order;
  bool orderDirty = true;
  std::int64_t orderLatest = INT64_MIN;  // the latest time in it
  std::vector<std::string> stations;

  explicit impl(options o) : opt(std::move(o)) {
    // Whatever the caller passed, the file name stays a plain name.
    opt.station = stationName(opt.station);
    if (opt.run.empty()) opt.run = newRunId();
    if (!opt.clock) opt.clock = localNow;
    sharedName = opt.station + ".jsonl";
    movedName = opt.station + "-" + opt.run + ".jsonl";
    ownFamily = opt.station;
  }

  // ---- the folder (folderMu is taken here)

  result<std::vector<files::fileInfo>> listFolder() const {
    return opt.listing ? opt.listing(opt.folder) : files::listRecordFiles(opt.folder);
  }

  std::string changedText() const {
    return "the record folder " + opt.folder +
           " is not the folder this program opened (a share or drive that went away leaves "
           "another folder in its place); the entries are kept in memory until it is back, or "
           "restart the program to begin a record there";
  }

  std::string vanishedText() const {
    return "every record file in the record folder " + opt.folder +
           " has gone at once (a share or a sync that went away?); the entries are kept in "
           "memory until the files are back, or restart the program to begin a record there";
  }

  // (folderMu held) The folder holds the record this run knows: a file of
  // the last read with the bytes it had, or this run's last line.
  bool recordIsHere() {
    for (const knownFile& k : known) {
      auto r = files::openForReading(files::join(opt.folder, k.name));
      if (!r) continue;
      std::string now(k.before.size(), '\0');
      auto got = r->readAt(k.offset - k.before.size(), now.data(), now.size());
      if (got && *got == now.size() && now == k.before) return true;
    }
    if (lastName.empty()) return false;
    auto r = files::openForReading(files::join(opt.folder, lastName));
    if (!r) return false;
    std::vector<char> buf(readChunk);
    std::string line;
    for (std::uint64_t pos = 0;;) {
      auto got = r->readAt(pos, buf.data(), buf.size());
      if (!got || *got == 0) break;
      for (std::size_t i = 0; i < *got; ++i) {
        if (buf[i] == '\n') {
          if (line == lastLine) return true;
          line.clear();
        } else if (line.size() <= lastLine.size()) {
          line += buf[i];
        }
      }
      pos += *got;
    }
    return false;
  }

  // (folderMu held) A record file is in the folder: one this run knows, or
  // any that the list (or a listing of its own) shows.
  bool recordFilesThere(const std::vector<files::fileInfo>* list) {
    if (list) return !list->empty();
    for (const knownFile& k : known)
      if (files::openForReading(files::join(opt.folder, k.name))) return true;
    if (!lastName.empty() && files::openForReading(files::join(opt.folder, lastName))) return true;
    auto listed = listFolder();
    return !listed || !listed->empty();
  }

  // The folder is still the one this run opened. Its identity is taken the
  // first time it is seen; another one (a share unmounted from its mount
  // point, a new folder made in its place) is the folder failing, unless
  // the record this run knows is in it (the folder was moved back, the
  // share mounted anew). So is every record file gone at once (unless
  // !filesToo). `list`: the folder's listing, when the caller has one.
  status folderIsOurs(const std::vector<files::fileInfo>* list, bool filesToo = true) {
    auto id = files::identify(opt.folder);
    if (!id) return std::unexpected(id.error());
    std::lock_guard l(folderMu);
    // A file system that gives no identity leaves only the files to tell.
    bool told = id->volume != 0 || id->object != 0;
    if (told && !identity) {
      identity = *id;
    } else if (told && *id != *identity) {
      if (!recordIsHere()) return fail(changedText());
      identity = *id;
    }
    if (filesToo && (!known.empty() || !lastName.empty()) && !recordFilesThere(list))
      return fail(vanishedText());
    return {};
  }

  // ---- writing (writeMu held)

  const std::string& fileName() const { return moved ? movedName : sharedName; }

  result<files::appender> openOwnFile() {
    const std::string& name = fileName();
    auto a = files::openForAppend(opt.folder, name);
    if (!a || a->size < opt.rotateBytes) return a;
    // Rotation is best effort: when the rename fails the line still goes to
    // the big file, and the next append tries again.
    std::string from = a->path;
    *a = files::appender();
    std::string stem = name.substr(0, name.size() - 6);
    std::string date = formatStamp(opt.clock()).substr(0, 10);
    for (int n = 1; n < 1000; ++n) {
      std::string to = stem + "." + date + (n > 1 ? "." + std::to_string(n) : "") + ".jsonl";
      auto renamed = files::renameNoReplace(from, files::join(opt.folder, to));
      if (!renamed) break;
      if (!*renamed) continue;
      if (!moved) {
        // This run's lines went with the file: the look at the station's
        // file begins again with the new one.
        scan.offset = 0;
        scan.before.clear();
        scan.seen.clear();
        for (runLine& k : lines) k.inShared = false;
      }
      break;
    }
    return files::openForAppend(opt.folder, name);
  }

  status setWriteProblem(status why) {
    std::lock_guard l(stateMu);
    writeProblem = why.error().message;
    keptCount = lines.size() - savedUpTo;
    return why;
  }

  // Looks at the station's file from where the last look stopped. A line
  // of another run of this station written since this run began (not in
  // the folder when it began), or a line this run wrote there that is gone
  // (the file replaced by another computer's copy or a sync's), means that
  // another program writes it too. The first look only notes the runs it
  // finds. Nothing when the file cannot be read: the write says why.
  std::optional<sharing> lookAtOwnFile() {
    auto r = files::openForReading(files::join(opt.folder, sharedName));
    if (!r) return std::nullopt;
    if (!scan.before.empty()) {
      std::string was(scan.before.size(), '\0');
      auto got = r->readAt(scan.offset - was.size(), was.data(), was.size());
      if (!got) return std::nullopt;
      if (*got != was.size() || was != scan.before) {
        // Rewritten or replaced: looked at again from its start.
        scan.offset = 0;
        scan.before.clear();
        scan.seen.clear();
      }
    }
    std::optional<sharing> found;
    lineReader reader;
    auto take = [&](std::string_view text, bool first) {
      if (first && text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
      if (blank(text)) return;
      auto v = reader.read(text);
      if (!v) return;
      std::string_view station, run, at;
      std::uint64_t seq = 0;
      bool restart = false;
      if (auto* e = std::get_if<recordEntry>(&*v)) {
        station = e->Station;
        run = e->Run;
        at = e->At;
        seq = e->Seq;
      } else {
        auto& n = std::get<restartNote>(*v);
        station = n.Station;
        run = n.Run;
        seq = n.Seq;
        restart = true;
      }
      if (!station.empty() && station != opt.station) return;
      if (run == opt.run) {
        scan.seen.insert({seq, restart});
        return;
      }
      if (run.empty() || restart) return;
      if (!scan.ready) {
        std::uint64_t& top = scan.runs[std::string(run)];
        top = std::max(top, seq);
        return;
      }
      auto was = scan.runs.find(run);
      if (!found && (was == scan.runs.end() || seq > was->second))
        found = sharing{std::string(run), parseStamp(at) ? std::string(at.substr(11, 5)) : ""};
    };
    std::vector<char> buf(readChunk);
    std::string line;
    bool skipping = false;
    std::uint64_t pos = scan.offset;
    for (;;) {
      auto got = r->readAt(pos, buf.data(), buf.size());
      if (!got) return std::nullopt;
      if (*got == 0) break;
      std::string_view chunk(buf.data(), *got);
      for (std::size_t i = 0; i < chunk.size();) {
        std::size_t lf = chunk.find('\n', i);
        std::size_t end = lf == std::string_view::npos ? chunk.size() : lf;
        if (!skipping) {
          line.append(chunk.substr(i, end - i));
          if (line.size() > maxLineBytes) {
            line.clear();
            skipping = true;
          }
        }
        if (lf == std::string_view::npos) break;
        if (!skipping) take(line, scan.offset == 0);
        skipping = false;
        line.clear();
        scan.offset = pos + lf + 1;
        i = lf + 1;
      }
      pos += *got;
    }
    // What follows the last LF is a line still being written: looked at
    // once it is whole.
    std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(checkBytes, scan.offset));
    scan.before.assign(keep, '\0');
    if (keep > 0) {
      auto got = r->readAt(scan.offset - keep, scan.before.data(), keep);
      if (!got || *got != keep) scan.before.clear();
    }
    scan.ready = true;
    if (found) return found;
    for (const runLine& k : lines)
      if (k.inShared && !scan.seen.count({k.seq, k.restart})) return sharing{};
    return std::nullopt;
  }

  // From now on this run writes a file of its own name, every line of the
  // run again first (a reader takes a twice-written line once), and the
  // record says why.
  void moveOut(const sharing& why) {
    std::string now = "this program now writes " + movedName +
                      (savedUpTo > 0 ? " (its earlier lines again too)" : "") +
                      ": give each computer its own station name (ZORIVANTEL_PV_STATION)";
    std::string text =
        why.run.empty()
            ? "lines this program wrote to " + sharedName +
                  " are gone from it (another computer with the same station name, or a sync, "
                  "replaced the file); " +
                  now
            : "another program also writes " + sharedName + " (run " + why.run +
                  (why.at.empty() ? "" : ", writing since " + why.at) + "); " + now;
    moved = true;
    savedUpTo = 0;
    std::lock_guard l(stateMu);
    stationProblem = std::move(text);
    ownFamily = opt.station + "-" + opt.run;
    lostOwn = false;
    orderDirty = true;
    keptCount = lines.size();
    for (ownEntry& o : own) o.e.Saved = false;
  }

  // The look before each write: another program on the station's file
  // moves this run to its own; lines of this run gone from the files are
  // written again.
  void lookAndMove() {
    bool lost = false;
    {
      std::lock_guard l(stateMu);
      lost = lostOwn;
      lostOwn = false;
    }
    if (moved) {
      if (lost) savedUpTo = 0;
      return;
    }
    auto found = lookAtOwnFile();
    if (!found && lost) found = sharing{};
    if (found) moveOut(*found);
  }

  status writeKept() {
    if (savedUpTo == lines.size()) return {};
    // No folder is no folder: never the current directory.
    if (opt.folder.empty()) return setWriteProblem(fail("no record folder is known"));
    if (auto ours = folderIsOurs(nullptr); !ours) return setWriteProblem(ours);
    lookAndMove();
    auto a = openOwnFile();
    if (!a) return setWriteProblem(std::unexpected(a.error()));
    std::size_t written = 0;
    status wrote;
    for (std::size_t i = savedUpTo; i < lines.size(); ++i) {
      // A torn line left by a program that was killed mid-write is ended
      // first, in the same write, so this line starts on a fresh one.
      wrote = a->appendLine(lines[i].text);
      if (!wrote) break;
      ++written;
    }
    if (written > 0) {
      // Nothing counts as saved before the flush; after a failed flush the
      // lines are written again later, and the reader takes a twice-written
      // apply once.
      if (auto flushed = a->flush(); !flushed) return setWriteProblem(flushed);
      // Nor when the folder changed under the write: the lines went
      // elsewhere, and they stay kept.
      if (auto still = folderIsOurs(nullptr, false); !still) return setWriteProblem(still);
    }
    std::size_t from = savedUpTo;
    savedUpTo += written;
    if (!moved)
      for (std::size_t i = from; i < savedUpTo; ++i) lines[i].inShared = true;
    if (written > 0) {
      std::lock_guard f(folderMu);
      lastName = fileName();
      const std::string& text = lines[savedUpTo - 1].text;
      lastLine.assign(text, 0, text.size() - 1);
    }
    {
      std::lock_guard l(stateMu);
      for (std::size_t i = from; i < savedUpTo; ++i) {
        if (lines[i].restart) continue;
        for (ownEntry& o : own)
          if (o.e.Seq == lines[i].seq) o.e.Saved = true;
      }
      keptCount = lines.size() - savedUpTo;
      writeProblem = wrote ? std::string() : wrote.error().message;
      // Written to: the folder is there again, whatever the last look said.
      if (written > 0) folderProblem.clear();
    }
    return wrote;
  }

  // The state of the station's file when this run began, from the first
  // read of the folder: where the look at the file starts, and every run
  // of this station then in the folder with its highest seq. (loadMu and
  // writeMu held.)
  void takeBaseline() {
    if (scan.ready) return;
    if (auto p = read.find(sharedName); p != read.end()) {
      scan.offset = p->second.offset;
      scan.before = p->second.before;
    }
    std::lock_guard l(stateMu);
    if (auto station = snap.texts.find(opt.station))
      for (const stream& st : snap.streams)
        for (std::size_t i = 0; i < st.slots.size(); ++i) {
          const slot& x = st.slots[i];
          if (x.station != *station || x.run == 0) continue;
          std::uint64_t& top = scan.runs[std::string(snap.texts.text(x.run))];
          top = std::max(top, x.seq);
        }
    scan.ready = true;
  }

  // ---- reading (loadMu held)

  // Adds a stream for the file to the snapshot.
  static std::uint32_t addStream(snapshot& s, const std::string& name) {
    stream st;
    st.name = name;
    placeInFamily(st);
    std::string fallback = stationOfFile(name);
    st.movedName = looksMoved(fallback);
    st.fallbackStation = s.texts.intern(fallback);
    auto idx = static_cast<std::uint32_t>(s.streams.size());
    s.streams.push_back(std::move(st));
    s.byName.emplace(name, idx);
    return idx;
  }

  // A file named <station>-<run> whose line names that station and run is
  // a file that a program moved to: its lines without a station are that
  // station's, not one named <station>-<run>.
  static void placeMoved(snapshot& s, stream& st, std::string_view station, std::string_view run) {
    if (station.empty() || run.empty()) return;
    std::string_view f = s.texts.text(st.fallbackStation);
    if (f.size() != station.size() + 1 + run.size() || !f.starts_with(station) ||
        f[station.size()] != '-' || !f.ends_with(run))
      return;
    st.fallbackStation = s.texts.intern(station);
    st.movedName = false;
  }

  slot toSlot(snapshot& s, const stream& st, const recordEntry& e) {
    slot x;
    x.seq = e.Seq;
    x.station = e.Station.empty() ? st.fallbackStation : s.texts.intern(e.Station);
    x.run = s.texts.intern(e.Run);
    x.port = s.texts.intern(e.Port);
    x.description = s.texts.intern(e.Description);
    x.serial = s.texts.intern(e.Serial);
    x.fromNetwork = s.texts.intern(e.FromNetwork);
    x.toNetwork = s.texts.intern(e.ToNetwork);
    x.error = s.texts.intern(e.Error);
    x.tag = s.texts.intern(e.Tag);
    x.version = s.texts.intern(e.Version);
    x.fromId = static_cast<std::int32_t>(e.FromID);
    x.toId = static_cast<std::int32_t>(e.ToID);
    x.ok = e.OK;
    if (auto when = parseStamp(e.At)) {
      x.utc = when->utc;
      bool whole = when->offset % 60 == 0 && when->offset / 60 >= INT16_MIN &&
                   when->offset / 60 <= INT16_MAX;
      if (whole) x.offsetMinutes = static_cast<std::int16_t>(when->offset / 60);
      x.atAsWritten = !whole || formatStamp(*when) != e.At;
    } else {
      x.atAsWritten = true;
    }
    if (x.atAsWritten) x.at = s.texts.intern(e.At);
    return x;
  }

  // Takes parsed lines into the snapshot's stream. `live`: the snapshot is
  // the one queries see, and stateMu is held; this run's own list then
  // loses the entries the file has given back.
  void takeIn(snapshot& s, std::uint32_t si, std::vector<std::optional<lineValue>>& lines,
              bool live) {
    std::uint32_t ownStation = s.texts.intern(opt.station);
    std::uint32_t ownRun = s.texts.intern(opt.run);
    // This run's entries that came back from the file, in the order read,
    // with the place they now have; and whether anything else came in.
    std::vector<std::pair<std::uint64_t, ref>> cameBack;
    std::vector<std::uint64_t> ownBefore;
    if (live)
      for (const ownEntry& o : own) ownBefore.push_back(o.e.Seq);
    bool otherNews = false;
    for (auto& l : lines) {
      stream& st = s.streams[si];
      if (!l) {
        ++st.unreadable;
        continue;
      }
      if (auto* e = std::get_if<recordEntry>(&*l)) {
        if (st.movedName) placeMoved(s, st, e->Station, e->Run);
        slot x = toSlot(s, st, *e);
        bool keyed = x.seq > 0 && x.run != 0;
        bool ours = live && keyed && x.station == ownStation && x.run == ownRun;
        if (ours) dropOwn(x.seq);
        if (keyed && s.findKey(x.station, x.run, x.seq)) {  // the same apply again
          if (ours) otherNews = true;
          continue;
        }
        ref r{si, static_cast<std::uint32_t>(st.slots.size())};
        st.slots.add(x);
        if (keyed) s.addKey(r);
        if (std::find(st.stations.begin(), st.stations.end(), x.station) == st.stations.end())
          st.stations.push_back(x.station);
        if (ours)
          cameBack.emplace_back(x.seq, r);
        else
          otherNews = true;
      } else {
        auto& n = std::get<restartNote>(*l);
        if (st.movedName) placeMoved(s, st, n.Station, n.Run);
        orphan o{n.Station.empty() ? st.fallbackStation : s.texts.intern(n.Station),
                 s.texts.intern(n.Run), s.texts.intern(n.Restart), n.Seq};
        if (auto r = s.findKey(o.station, o.run, o.seq))
          s.streams[r->stream].slots[r->index].restart = o.restart;
        else
          s.orphans.push_back(o);
      }
    }
    lines.clear();
    // Restart lines read before their apply (another file, read first).
    std::erase_if(s.orphans, [&](const orphan& o) {
      auto r = s.findKey(o.station, o.run, o.seq);
      if (r) s.streams[r->stream].slots[r->index].restart = o.restart;
      return r.has_value();
    });
    if (!live) return;
    applyOwnRestarts(s);
    if (otherNews) {
      orderDirty = true;
    } else if (!cameBack.empty() && !orderDirty) {
      // Only this run's oldest entries, back from the end of this
      // station's current file: the merge would give the same list with
      // each in its new place, so they are moved there instead.
      const stream& st = s.streams[si];
      bool inPlace =
          st.family == ownFamily && st.rank == INT64_MAX && cameBack.size() <= ownBefore.size();
      for (std::size_t i = 0; inPlace && i < cameBack.size(); ++i)
        inPlace = cameBack[i].first == ownBefore[i];
      if (!inPlace) {
        orderDirty = true;
        return;
      }
      auto n = static_cast<std::uint32_t>(cameBack.size());
      for (ref& r : order) {
        if (r.stream != ownStream) continue;
        if (r.index < n)
          r = cameBack[r.index].second;
        else
          r.index -= n;
      }
    }
  }

  // The file holds the entry now (even one still kept after a failed flush:
  // its line reached the file after all).
  void dropOwn(std::uint64_t seq) {
    std::erase_if(own, [&](const ownEntry& o) { return o.e.Seq == seq; });
  }

  // This run's outcomes, also for applies whose restart line is still kept.
  void applyOwnRestarts(snapshot& s) {
    if (ownRestarts.empty()) return;
    auto station = s.texts.find(opt.station);
    auto run = s.texts.find(opt.run);
    for (auto& [seq, outcome] : ownRestarts) {
      if (station && run)
        if (auto r = s.findKey(*station, *run, seq)) {
          s.streams[r->stream].slots[r->index].restart = s.texts.intern(outcome);
          continue;
        }
      for (ownEntry& o : own)
        if (o.e.Seq == seq) o.e.Restart = outcome;
    }
  }

  // Reads the file from where the last read stopped into the snapshot's
  // stream. `live`: the snapshot is the one queries see, so take the lock
  // for each batch. False in `rewritten` when the bytes before the read
  // position changed: then the file must be read again from its start.
  status readFile(snapshot& s, std::uint32_t si, progress& p, const files::fileInfo& info,
                  bool live, bool& rewritten) {
    rewritten = false;
    std::string path = files::join(opt.folder, info.name);
    auto r = files::openForReading(path);
    if (!r) return std::unexpected(r.error());
    if (!p.before.empty()) {
      std::string was(p.before.size(), '\0');
      auto got = r->readAt(p.offset - p.before.size(), was.data(), was.size());
      if (!got) return std::unexpected(got.error());
      if (*got != was.size() || was != p.before) {
        rewritten = true;
        return {};
      }
    }
    std::vector<std::optional<lineValue>> lines;
    std::vector<char> buf(readChunk);
    lineReader reader;
    std::string line;
    std::uint64_t pos = p.offset;        // next byte to read
    std::uint64_t lineStart = p.offset;  // where `line` begins in the file
    bool skipping = p.skipping;
    bool skipCounted = false;  // this read counted the line it is passing over
    auto commit = [&] {
      if (lines.empty()) return;
      if (live) {
        std::lock_guard l(stateMu);
        takeIn(s, si, lines, true);
      } else {
        takeIn(s, si, lines, false);
      }
    };
    auto endLine = [&] {
      std::string_view text = line;
      if (lineStart == 0 && text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
      if (!blank(text)) {
        auto v = reader.read(text);
        lines.push_back(v ? std::optional<lineValue>(std::move(*v)) : std::nullopt);
      }
      line.clear();
    };
    for (;;) {
      auto got = r->readAt(pos, buf.data(), buf.size());
      if (!got) {
        // The next read starts again at the long line: it counts it then.
        if (skipCounted) lines.pop_back();
        commit();
        return std::unexpected(got.error());
      }
      if (*got == 0) break;
      std::string_view chunk(buf.data(), *got);
      std::size_t i = 0;
      while (i < chunk.size()) {
        std::size_t lf = chunk.find('\n', i);
        std::size_t end = lf == std::string_view::npos ? chunk.size() : lf;
        if (!skipping) {
          line.append(chunk.substr(i, end - i));
          if (line.size() > maxLineBytes) {
            // Counted once, and not held: the rest is passed over.
            lines.push_back(std::nullopt);
            line.clear();
            skipping = true;
            skipCounted = true;
          }
        }
        if (lf == std::string_view::npos) break;
        if (skipping) {
          skipping = false;
          skipCounted = false;
          line.clear();
        } else {
          endLine();
        }
        i = lf + 1;
        lineStart = pos + i;
        p.offset = lineStart;
        if (lines.size() >= commitEvery) commit();
      }
      pos += *got;
    }
    // What is left has no LF: a line still being written, the torn end of a
    // killed program, or a person's last line. Taken when it reads; counted
    // as unreadable until it is finished otherwise.
    bool torn = false;
    if (skipping) {
      p.offset = pos;
    } else if (!blank(line)) {
      std::string_view text = line;
      if (lineStart == 0 && text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
      if (auto v = reader.read(text)) {
        lines.push_back(std::move(*v));
        p.offset = pos;
      } else {
        torn = true;
      }
    }
    p.skipping = skipping;
    commit();
    if (live) {
      std::lock_guard l(stateMu);
      s.streams[si].tornTail = torn;
    } else {
      s.streams[si].tornTail = torn;
    }
    p.size = std::max<std::uint64_t>(info.size, pos);
    p.mtime = info.mtime;
    p.pastListing = pos > info.size;
    std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(checkBytes, p.offset));
    p.before.assign(keep, '\0');
    if (keep > 0) {
      auto got = r->readAt(p.offset - keep, p.before.data(), keep);
      if (!got || *got != keep) p.before.clear();
    }
    return {};
  }

  // Everything again, into a new snapshot that replaces the old one in one
  // step. On a failure the old one stays (unless there was none yet).
  status loadAll(const std::vector<files::fileInfo>& list) {
    snapshot fresh;
    std::map<std::string, progress, std::less<>> freshRead;
    status problem;
    for (const auto& f : list) {
      std::uint32_t si = addStream(fresh, f.name);
      progress p;
      bool rewritten = false;
      auto ok = readFile(fresh, si, p, f, false, rewritten);
      if (!ok) {
        problem = ok;
        // Half a record would hide given IDs: keep the whole old one. At the
        // first load there is none: take what could be read, and read the
        // file on from there next time.
        if (loadedOnce) return problem;
      }
      freshRead.emplace(f.name, std::move(p));
    }
    std::lock_guard l(stateMu);
    snap = std::move(fresh);
    read = std::move(freshRead);
    loadedOnce = true;
    // This run's entries that the files now hold leave the own list.
    auto station = snap.texts.find(opt.station);
    auto run = snap.texts.find(opt.run);
    if (station && run)
      std::erase_if(own, [&](const ownEntry& o) {
        return snap.findKey(*station, *run, o.e.Seq).has_value();
      });
    takeBackLost(station, run);
    applyOwnRestarts(snap);
    orderDirty = true;
    return problem;
  }

  // This run's applies that the files no longer hold (a file replaced or
  // removed under it): in memory again, not saved, so that no answer loses
  // them; the next write puts them on the disk again. (stateMu held.)
  void takeBackLost(std::optional<std::uint32_t> station, std::optional<std::uint32_t> run) {
    std::set<std::uint64_t> inOwn;
    for (const ownEntry& o : own) inOwn.insert(o.e.Seq);
    bool any = false;
    for (const runLine& k : lines) {
      if (k.restart || inOwn.count(k.seq)) continue;
      if (station && run && snap.findKey(*station, *run, k.seq)) continue;
      auto v = parseLine(std::string_view(k.text).substr(0, k.text.size() - 1));
      if (!v || !std::holds_alternative<recordEntry>(*v)) continue;
      ownEntry o{std::get<recordEntry>(std::move(*v)), {}};
      o.when = parseStamp(o.e.At).value_or(stamp{});
      o.e.Saved = false;
      own.push_back(std::move(o));
      any = true;
    }
    if (!any) return;
    std::stable_sort(own.begin(), own.end(),
                     [](const ownEntry& a, const ownEntry& b) { return a.e.Seq < b.e.Seq; });
    lostOwn = true;
  }

  // The files this read knows, with the bytes before where it stopped, for
  // the folder's check (this station's files first: the likeliest to be
  // there at the next look).
  void rememberKnown() {
    std::vector<knownFile> files;
    for (const auto& [name, p] : read)
      if (p.offset > 0 && !p.before.empty()) files.push_back({name, p.offset, p.before});
    std::stable_partition(files.begin(), files.end(), [&](const knownFile& k) {
      return k.name == sharedName || k.name == movedName;
    });
    std::lock_guard l(folderMu);
    known = std::move(files);
  }

  status refreshLocked(refreshMode mode) {
    auto problem = readChanges(mode);
    rememberKnown();
    return problem;
  }

  status readChanges(refreshMode mode) {
    auto list = listFolder();
    // A folder that is not the one opened, or that lost every file at once,
    // is not read: what was read stays.
    status ours = list ? folderIsOurs(&*list) : status();
    {
      std::lock_guard l(stateMu);
      folderProblem = !list ? list.error().message : !ours ? ours.error().message : std::string();
    }
    if (!list) return std::unexpected(list.error());
    if (!ours) return ours;
    // Read in the order of the names, so that the answers do not depend on
    // the order in which a file system lists them.
    std::sort(list->begin(), list->end(),
              [](const files::fileInfo& x, const files::fileInfo& y) { return x.name < y.name; });
    bool all = !loadedOnce;
    std::set<std::string, std::less<>> present;
    for (const auto& f : *list) {
      present.insert(f.name);
      auto it = read.find(f.name);
      if (it == read.end()) continue;
      // Appends only make a file longer: shorter, or as long but touched,
      // means it was written anew; not while the listing is behind what was
      // read through the file (then the read checks the bytes it knows).
      if (!it->second.pastListing && (f.size < it->second.offset ||
                                      (f.size == it->second.size && f.mtime != it->second.mtime)))
        all = true;
    }
    for (const auto& [name, p] : read)
      if (!present.count(name)) all = true;
    if (all) return loadAll(*list);
    status problem;
    for (const auto& f : *list) {
      auto it = read.find(f.name);
      // A file the listing shows unchanged is passed over, unless the
      // listing may be behind: a file that may still grow is then read on
      // through its own handle, from where the last read stopped.
      const bool throughFile =
          it != read.end() &&
          (it->second.pastListing || (mode == refreshMode::throughFiles && mayStillGrow(f.name)));
      if (it != read.end() && it->second.size == f.size && it->second.mtime == f.mtime &&
          !throughFile)
        continue;
      std::uint32_t si;
      {
        std::lock_guard l(stateMu);
        auto known = snap.byName.find(f.name);
        si = known != snap.byName.end() ? known->second : addStream(snap, f.name);
      }
      progress p = it != read.end() ? it->second : progress{};
      bool rewritten = false;
      auto ok = readFile(snap, si, p, f, true, rewritten);
      if (rewritten) return loadAll(*list);
      // On a failure what was taken in stays, the file is read on from
      // there next time, and the other files are read meanwhile.
      if (!ok && problem) problem = ok;
      read[f.name] = std::move(p);
    }
    return problem;
  }

  // ---- answering (stateMu held)

  // The files of one station, in order, with this run's unread entries last.
  void rebuildOrder() {
    if (!orderDirty) return;
    orderDirty = false;
    std::map<std::string_view, std::vector<std::uint32_t>> families;
    for (std::uint32_t i = 0; i < snap.streams.size(); ++i)
      families[snap.streams[i].family].push_back(i);
    families[ownFamily];  // this run's chain, for its unread entries
    struct chain {
      std::vector<std::uint32_t> streams;
      bool own = false;
      std::size_t s = 0, k = 0;  // the next entry: streams[s] (or own when past them), index k
      std::int64_t last = INT64_MIN;
    };
    std::vector<chain> chains;
    for (auto& [name, list] : families) {
      std::sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
        const stream& x = snap.streams[a];
        const stream& y = snap.streams[b];
        return x.rank != y.rank ? x.rank < y.rank : x.name < y.name;
      });
      chains.push_back({list, name == ownFamily});
    }
    auto next = [&](chain& c) -> std::optional<ref> {
      while (c.s < c.streams.size()) {
        const stream& st = snap.streams[c.streams[c.s]];
        if (c.k < st.slots.size()) return ref{c.streams[c.s], static_cast<std::uint32_t>(c.k)};
        ++c.s;
        c.k = 0;
      }
      if (c.own && c.k < own.size()) return ref{ownStream, static_cast<std::uint32_t>(c.k)};
      return std::nullopt;
    };
    // An entry without a readable time goes with the one before it.
    auto timeOf = [&](chain& c, ref r) {
      std::int64_t t = r.stream == ownStream ? own[r.index].when.utc : snap.at(r).utc;
      return t == noTime ? c.last : t;
    };
    using head = std::pair<std::int64_t, std::size_t>;
    std::priority_queue<head, std::vector<head>, std::greater<head>> heads;
    for (std::size_t i = 0; i < chains.size(); ++i)
      if (auto r = next(chains[i])) heads.push({timeOf(chains[i], *r), i});
    order.clear();
    orderLatest = INT64_MIN;
    while (!heads.empty()) {
      auto [t, i] = heads.top();
      heads.pop();
      chain& c = chains[i];
      ref r = *next(c);
      order.push_back(r);
      orderLatest = std::max(orderLatest, t);
      c.last = t;
      ++c.k;
      if (auto n = next(c)) heads.push({timeOf(c, *n), i});
    }
    std::set<std::string_view> seen;
    for (const stream& st : snap.streams)
      for (std::uint32_t id : st.stations) seen.insert(snap.texts.text(id));
    if (!own.empty()) seen.insert(opt.station);
    stations.assign(seen.begin(), seen.end());
  }

  bool lastIsOurs() const {
    if (order.empty()) return false;
    ref r = order.back();
    return r.stream == ownStream || snap.streams[r.stream].family == ownFamily;
  }

  recordEntry entryOf(ref r) const {
    if (r.stream == ownStream) {
      recordEntry e = own[r.index].e;
      e.Id = keyId(e.Station, e.Run, e.Seq);
      return e;
    }
    recordEntry e;
    fillEntry(snap.texts, snap.at(r), snap.at(r).restart, snap.streams[r.stream].name, r.index, e);
    return e;
  }

  // idOf(r) == id, looked at cheaply first: the low half is the seq (or
  // the line's place), so most entries are passed over without hashing.
  bool hasId(ref r, std::uint64_t id) const {
    auto low = static_cast<std::uint32_t>(id);
    if (r.stream == ownStream) {
      if (static_cast<std::uint32_t>(own[r.index].e.Seq) != low) return false;
    } else {
      const slot& x = snap.at(r);
      bool keyed = x.seq > 0 && x.run != 0;
      if (static_cast<std::uint32_t>(keyed ? x.seq : r.index) != low) return false;
    }
    return idOf(r) == id;
  }

  std::uint64_t idOf(ref r) const {
    if (r.stream == ownStream) {
      const recordEntry& e = own[r.index].e;
      return keyId(e.Station, e.Run, e.Seq);
    }
    const slot& x = snap.at(r);
    if (x.seq > 0 && x.run != 0)
      return keyId(snap.texts.text(x.station), snap.texts.text(x.run), x.seq);
    return placeId(snap.streams[r.stream].name, r.index);
  }

  // A filter on the fields that queries look at, for both kinds of entry.
  struct matcher {
    const impl& d;
    std::optional<std::string> network;  // four digits, or nothing for all
    std::optional<std::uint32_t> networkId;
    std::optional<std::int64_t> sinceDay;
    std::optional<std::string> station;
    std::optional<std::uint32_t> stationId;
    std::optional<std::int64_t> id;  // a Tag ID
    bool givenOnly = false;          // the ID given (entryGivesId) and not lost
    std::optional<std::uint32_t> lostId;
    std::optional<std::uint32_t> maybeSavedId, savedId;
    std::string serial;
    std::optional<std::uint32_t> serialId;

    explicit matcher(const impl& x) : d(x) {
      lostId = d.snap.texts.find("lost");
      maybeSavedId = d.snap.texts.find(maybeSavedWord);
      savedId = d.snap.texts.find(savedWord);
    }

    void setNetwork(std::string n) {
      networkId = d.snap.texts.find(n);
      network = std::move(n);
    }
    void setStation(std::string s) {
      stationId = d.snap.texts.find(s);
      station = std::move(s);
    }
    void setSerial(std::string s) {
      serialId = d.snap.texts.find(s);
      serial = std::move(s);
    }

    bool givesId(const slot& x) const {
      return x.ok || (x.tag != 0 &&
                      ((maybeSavedId && x.tag == *maybeSavedId) || (savedId && x.tag == *savedId)));
    }

    bool operator()(ref r) const {
      if (r.stream == ownStream) {
        const ownEntry& o = d.own[r.index];
        const recordEntry& e = o.e;
        if (network && e.ToNetwork != *network) return false;
        if (station && e.Station != *station) return false;
        if (!serial.empty() && e.Serial != serial) return false;
        if (id && e.ToID != *id) return false;
        if (givenOnly && (!entryGivesId(e) || e.Restart == "lost")) return false;
        if (sinceDay && floorDiv(o.when.utc + o.when.offset, 86400) < *sinceDay) return false;
        return true;
      }
      const slot& x = d.snap.at(r);
      if (network && (!networkId || x.toNetwork != *networkId)) return false;
      if (station && (!stationId || x.station != *stationId)) return false;
      if (!serial.empty() && (!serialId || x.serial != *serialId)) return false;
      if (id && x.toId != *id) return false;
      if (givenOnly && (!givesId(x) || (lostId && x.restart == *lostId))) return false;
      if (sinceDay &&
          (x.utc == noTime ||
           floorDiv(x.utc + static_cast<std::int64_t>(x.offsetMinutes) * 60, 86400) < *sinceDay))
        return false;
      return true;
    }
  };

  std::optional<recordEntry> newest(const matcher& m) {
    rebuildOrder();
    for (auto it = order.rbegin(); it != order.rend(); ++it)
      if (m(*it)) return entryOf(*it);
    return std::nullopt;
  }

  std::size_t unreadableLines() const {
    std::size_t n = 0;
    for (const stream& s : snap.streams) n += s.unreadable + (s.tornTail ? 1 : 0);
    return n;
  }
};

store::store(options o) : d(std::make_unique<impl>(std::move(o))) {}

store::~store() = default;

const options& store::settings() const { return d->opt; }

status store::open() {
  auto made = files::createFolder(d->opt.folder);
  auto read = refresh();
  if (!made) return made;
  return read;
}

appended store::appendApply(recordEntry e) {
  std::lock_guard w(d->writeMu);
  stamp now = d->opt.clock();
  e.At = formatStamp(now);
  e.Station = d->opt.station;
  e.Run = d->opt.run;
  e.Seq = ++d->lastSeq;
  e.Version = d->opt.version;
  runLine k{encodeApply(e), e.Seq, false};
  // Kept in memory exactly as a reader of the line will see it.
  auto back = parseLine(std::string_view(k.text).substr(0, k.text.size() - 1));
  ownEntry o{back ? std::get<recordEntry>(*back) : e, now};
  o.e.Saved = false;
  {
    std::lock_guard l(d->stateMu);
    d->own.push_back(std::move(o));
    d->lines.push_back(std::move(k));
    // Where the merge of the stations would put it anyway, it goes without
    // the list being made again (the usual case): last, when it is later
    // than everything listed, or when this station's entry is last already
    // (then the merge has nothing left to take before it).
    if (!d->orderDirty && (now.utc > d->orderLatest || d->lastIsOurs())) {
      d->order.push_back(ref{ownStream, static_cast<std::uint32_t>(d->own.size() - 1)});
      d->orderLatest = std::max(d->orderLatest, now.utc);
      auto& st = d->stations;
      auto at = std::lower_bound(st.begin(), st.end(), d->opt.station);
      if (at == st.end() || *at != d->opt.station) st.insert(at, d->opt.station);
    } else {
      d->orderDirty = true;
    }
  }
  return {e.Seq, d->writeKept()};
}

appended store::appendRestart(std::uint64_t seq, std::string_view outcome) {
  std::lock_guard w(d->writeMu);
  if (seq == 0 || seq > d->lastSeq)
    return {seq, fail("this run has no apply number " + std::to_string(seq))};
  restartNote n{formatStamp(d->opt.clock()), d->opt.station, d->opt.run, seq, std::string(outcome)};
  {
    std::lock_guard l(d->stateMu);
    d->ownRestarts[seq] = std::string(outcome);
    d->applyOwnRestarts(d->snap);
    d->lines.push_back({encodeRestart(n), seq, true});
  }
  return {seq, d->writeKept()};
}

status store::retryKept() {
  std::lock_guard w(d->writeMu);
  return d->writeKept();
}

status store::refresh(refreshMode mode) {
  std::unique_lock l(d->loadMu);
  auto read = d->refreshLocked(mode);
  if (!read) return read;
  // Then the station's file as it is now (the first time, as it was when
  // this run began): another program on it moves this run to a file of its
  // own, and the run's lines are written there at once.
  std::lock_guard w(d->writeMu);
  d->takeBaseline();
  l.unlock();
  bool wasMoved = d->moved;
  std::size_t saved = d->savedUpTo;
  d->lookAndMove();
  if (d->moved != wasMoved || d->savedUpTo < saved) (void)d->writeKept();
  return read;
}

result<page> store::find(const query& q) {
  auto found = list(q);
  if (!found) return std::unexpected(found.error());
  page p;
  p.entries.resize(found->size());
  for (std::size_t i = 0; i < p.entries.size(); ++i) found->get(i, p.entries[i]);
  p.more = found->more();
  p.unreadable = found->unreadable();
  return p;
}

result<entryList> store::list(const query& q) {
  std::optional<std::string> network;
  if (!q.network.empty()) {
    network = normalNetwork(q.network);
    if (!network) return fail("network must be a Network ID of up to four digits");
  }
  std::optional<std::int64_t> since;
  if (!q.since.empty()) {
    since = parseDate(q.since);
    if (!since) return fail("since must be a date written YYYY-MM-DD");
  }
  auto out = std::make_shared<entryList::impl>();
  std::lock_guard l(d->stateMu);
  d->rebuildOrder();
  impl::matcher m(*d);
  if (network) m.setNetwork(*network);
  if (!q.station.empty()) m.setStation(q.station);
  m.sinceDay = since;
  out->unreadable = d->unreadableLines();
  auto it = d->order.rbegin();
  if (q.before != 0) {
    while (it != d->order.rend() && !d->hasId(*it, q.before)) ++it;
    if (it == d->order.rend()) return fail("the entry to page on from is no longer in the record");
    ++it;
  }
  // Only the entries' places (and their restarts, which may change later)
  // are taken here; their texts are made when the list is read.
  for (; it != d->order.rend(); ++it) {
    if (!m(*it)) continue;
    if (q.limit != 0 && out->items.size() == q.limit) {
      out->more = true;
      break;
    }
    if (it->stream == ownStream) {
      out->items.push_back({ownStream, static_cast<std::uint32_t>(out->own.size()), 0});
      out->own.push_back(d->entryOf(*it));
    } else {
      out->items.push_back({it->stream, it->index, d->snap.at(*it).restart});
    }
  }
  out->texts = d->snap.texts.snapshot();
  out->streams.reserve(d->snap.streams.size());
  for (const stream& st : d->snap.streams) out->streams.push_back({st.name, st.slots.snapshot()});
  entryList found;
  found.d = std::move(out);
  return found;
}

overview store::describe() {
  overview o;
  o.folder = d->opt.folder;
  o.station = d->opt.station;
  o.run = d->opt.run;
  std::lock_guard l(d->stateMu);
  d->rebuildOrder();
  o.stations = d->stations;
  o.otherStations = std::any_of(o.stations.begin(), o.stations.end(),
                                [&](const std::string& s) { return s != d->opt.station; });
  o.entries = d->order.size();
  o.unreadable = d->unreadableLines();
  o.kept = d->keptCount;
  o.saveProblem = !d->writeProblem.empty() ? d->writeProblem : d->folderProblem;
  o.stationProblem = d->stationProblem;
  if (o.stationProblem.empty())
    o.problem = o.saveProblem;
  else if (o.saveProblem.empty())
    o.problem = o.stationProblem;
  else
    o.problem = o.stationProblem + "; " + o.saveProblem;
  return o;
}

std::vector<fileReport> store::newReports() {
  std::vector<fileReport> out;
  std::lock_guard l(d->stateMu);
  for (const stream& s : d->snap.streams) {
    std::size_t n = s.unreadable + (s.tornTail ? 1 : 0);
    std::size_t& was = d->reported[s.name];
    if (n == was) continue;
    was = n;
    if (n == 0) continue;
    out.push_back({s.name, n,
                   std::to_string(n) + (n == 1 ? " line of " : " lines of ") + s.name +
                       " could not be read"});
  }
  return out;
}

std::vector<std::int64_t> store::takenIds(std::string_view network) {
  auto net = normalNetwork(network);
  if (!net) return {};
  std::lock_guard l(d->stateMu);
  impl::matcher m(*d);
  m.setNetwork(*net);
  m.givenOnly = true;
  bool given[64] = {};
  for (std::uint32_t si = 0; si < d->snap.streams.size(); ++si) {
    const auto& slots = d->snap.streams[si].slots;
    for (std::uint32_t k = 0; k < slots.size(); ++k)
      if (slots[k].toId >= 0 && slots[k].toId < 64 && m(ref{si, k})) given[slots[k].toId] = true;
  }
  for (std::uint32_t k = 0; k < d->own.size(); ++k) {
    std::int64_t id = d->own[k].e.ToID;
    if (id >= 0 && id < 64 && m(ref{ownStream, k})) given[id] = true;
  }
  std::vector<std::int64_t> out;
  for (int i = 0; i < 64; ++i)
    if (given[i]) out.push_back(i);
  return out;
}

result<std::optional<std::int64_t>> store::nextFreeId(std::string_view network, std::int64_t from,
                                                      std::int64_t to, std::int64_t after,
                                                      std::span<const std::int64_t> alsoTaken) {
  if (from < 0 || to > 63 || from > to) return fail("the Tag ID range must lie within 0 to 63");
  if (!normalNetwork(network)) return fail("network must be a Network ID of up to four digits");
  bool taken[64] = {};
  for (std::int64_t id : takenIds(network)) taken[id] = true;
  for (std::int64_t id : alsoTaken)
    if (id >= 0 && id < 64) taken[id] = true;
  std::int64_t n = to - from + 1;
  std::int64_t start = after >= from && after < to ? after + 1 : from;
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t id = from + (start - from + i) % n;
    if (!taken[id]) return std::optional<std::int64_t>(id);
  }
  return std::optional<std::int64_t>();
}

std::optional<recordEntry> store::latestForSerial(std::string_view serial) {
  if (serial.empty()) return std::nullopt;
  std::lock_guard l(d->stateMu);
  impl::matcher m(*d);
  m.setSerial(std::string(serial));
  return d->newest(m);
}

std::optional<recordEntry> store::earlierApply(std::string_view network, std::int64_t id) {
  auto net = normalNetwork(network);
  if (!net) return std::nullopt;
  std::lock_guard l(d->stateMu);
  impl::matcher m(*d);
  m.setNetwork(*net);
  m.id = id;
  m.givenOnly = true;
  return d->newest(m);
}

}  // namespace pv::record
