#include "record/store_index.hpp"

#include <cstring>

namespace pv::record {

std::optional<std::uint32_t> textPool::find(std::string_view s) const {
  if (s.empty()) return 0;
  if (table.empty()) return std::nullopt;
  std::size_t mask = table.size() - 1;
  for (std::size_t i = fnv(s) & mask;; i = (i + 1) & mask) {
    if (table[i] == 0) return std::nullopt;
    if (text(table[i] - 1) == s) return table[i] - 1;
  }
}

std::uint32_t textPool::intern(std::string_view s) {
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

textPlace textPool::store(std::string_view s) {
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

void textPool::grow() {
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

std::optional<ref> snapshot::findKey(std::uint32_t station, std::uint32_t run,
                                     std::uint64_t seq) const {
  if (keys.empty()) return std::nullopt;
  std::size_t mask = keys.size() - 1;
  for (std::size_t i = keyHash(station, run, seq) & mask;; i = (i + 1) & mask) {
    if (keys[i].stream == ownStream) return std::nullopt;
    const slot& s = at(keys[i]);
    if (s.station == station && s.run == run && s.seq == seq) return keys[i];
  }
}

void snapshot::addKey(ref r) {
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

}  // namespace pv::record
