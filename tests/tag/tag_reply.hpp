// One answer of a test's tag, as the scripted link (scripted_link.hpp) and
// the tag on a pseudo-terminal (fake_tag.hpp) both send it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace pvtest {

// Pieces sent with a pause between them, by default longer than the port's
// 20 ms quiet interval, so each arrives in a read of its own. hangUp makes
// the line vanish after the pieces, as a restarting tag does. delay holds
// the whole answer back, as a slow tag does; the tag takes the next
// commands meanwhile, so a late answer lands in a later exchange.
struct reply {
  std::vector<std::string> pieces;
  bool hangUp = false;
  std::chrono::milliseconds gap{60};
  std::chrono::milliseconds delay{0};
};

// text sent one byte at a time, gap apart, as a slow tag dribbles it.
inline reply dribbled(std::string_view text, std::chrono::milliseconds gap) {
  reply r;
  for (char c : text) r.pieces.emplace_back(1, c);
  r.gap = gap;
  return r;
}

}  // namespace pvtest
