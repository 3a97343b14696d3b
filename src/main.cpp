// The program takes no arguments and writes nothing to standard output; to
// standard error only the page's address, when the browser could not be
// opened and standard error is a terminal. Its exit status is 0 on every
// path.
#include "core/platform.hpp"
#include "startup.hpp"

int main() {
  pv::limitLibrarySearch();
  pv::runProgram();
  // Only a listener that could not be opened comes back here: end silently.
  pv::endProcessNow();
}
