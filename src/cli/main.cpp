// pv-tag: the command line beside the windowless program, on the same
// subsystems and under the same tag rules. See `pv-tag --help`.
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.hpp"
#include "cli/run.hpp"
#include "core/platform.hpp"

namespace {

[[noreturn]] void start(const std::vector<std::string>& given) {
  pv::limitLibrarySearch();
  pv::cli::prepareConsole();
  const std::vector<std::string_view> args(given.begin(), given.end());
  const int status = pv::cli::run(args);
  // Another thread (the interrupt's) may still be waiting: end at once.
  pv::cli::endNow(status);
}

}  // namespace

#ifdef _WIN32
// The arguments as Windows keeps them, in UTF-16 (wmain, linked with
// -municode), made UTF-8 once: main's would come in the ANSI code page, where
// a Hebrew folder name (any path under a Hebrew user name) is question marks.
int wmain(int argc, wchar_t** argv) { start(pv::cli::utf8Arguments(argc, argv)); }
#else
int main(int argc, char** argv) { start({argv + (argc > 0 ? 1 : 0), argv + argc}); }
#endif
