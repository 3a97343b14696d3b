// Started without arguments, the program writes nothing to standard
// output; to standard error only the page's address, when the browser could
// not be opened and standard error is a terminal, and why it cannot start
// when its address file cannot be written. Its own end has status 0.
// --help and --version answer and end; any other argument is refused.
#include <string_view>
#include <vector>

#include "core/platform.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
  pv::limitLibrarySearch();
  if (argc > 1) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const pv::startArguments asked = pv::readStartArguments(args);
    if (asked.ask != pv::startAsk::run) pv::endProcessNow(pv::answerArguments(asked));
  }
  pv::runProgram();
  // Only a listener that could not be opened comes back here: end silently.
  pv::endProcessNow();
}
