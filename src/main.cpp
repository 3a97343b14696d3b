// The program takes no arguments and writes nothing to standard output or
// standard error; its exit status is 0 on every path.
#include "core/platform.hpp"
#include "startup.hpp"

int main() {
  pv::limitLibrarySearch();
  pv::runProgram();
  // Only a listener that could not be opened comes back here: end silently.
  pv::endProcessNow();
}
