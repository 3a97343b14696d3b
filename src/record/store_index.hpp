// The record as memory holds it: every text once in a pool, the entries
// of each file in compact slots, and the index of (station, run, seq).
// Shared by the store's own files only.
#pragma once

#include <bit>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/line.hpp"
#include "tag/link.hpp"

namespace pv::record {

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

inline std::uint64_t fnv(std::string_view s, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// The entry's handle: the same for the same (station, run, seq) wherever and
// whenever it is read; for a line without run or seq, its file and place.
inline std::uint64_t keyId(std::string_view station, std::string_view run, std::uint64_t seq) {
  std::uint64_t h = fnv(run, fnv(std::string_view("\0", 1), fnv(station)));
  return ((h & 0x7fffffffull) << 32) | (seq & 0xffffffffull);
}

inline std::uint64_t placeId(std::string_view file, std::size_t index) {
  return (1ull << 63) | ((fnv(file) & 0x7fffffffull) << 32) | (index & 0xffffffffull);
}

inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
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

  std::optional<std::uint32_t> find(std::string_view s) const;
  std::uint32_t intern(std::string_view s);
  // The bytes of a new text, at the end of the last block, or in a new one
  // (from 4 KiB, doubling up to 1 MiB; a longer text gets one of its own).
  textPlace store(std::string_view s);
  void grow();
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

  std::optional<ref> findKey(std::uint32_t station, std::uint32_t run, std::uint64_t seq) const;
  void addKey(ref r);
};

}  // namespace pv::record
