#include "fake_line.hpp"

#include <algorithm>
#include <chrono>

namespace pvfuzz {

void schedule(pvtest::scriptedLink& line, const std::vector<piece>& pieces, clockTime from,
              clockTime& tail) {
  using namespace std::chrono_literals;
  clockTime at = std::max(from, tail);
  for (const piece& p : pieces) {
    switch (p.what) {
      case piece::bytes:
        line.send(at, p.text, p.reply);
        break;
      case piece::quiet:
        at += 50ms;
        break;
      case piece::gone:
        line.hangUpAt(at);
        break;
    }
  }
  tail = at;
}

}  // namespace pvfuzz
