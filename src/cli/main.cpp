// pv-tag: the command line beside the windowless program, on the same
// subsystems and under the same tag rules. See `pv-tag --help`.
#include <string_view>
#include <vector>

#include "cli/console.hpp"
#include "cli/run.hpp"
#include "core/platform.hpp"

int main(int argc, char** argv) {
  pv::limitLibrarySearch();
  pv::cli::prepareConsole();
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = pv::cli::run(args);
  // Another thread (the interrupt's) may still be waiting: end at once.
  pv::cli::endNow(status);
}
