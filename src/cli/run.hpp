// The command line program: reads its arguments, runs one command on the
// tag layer and the serial layer, and gives its exit status.
#pragma once

#include <string_view>
#include <vector>

namespace pv::cli {

// The exit statuses, as the README and --help list them.
namespace exits {
inline constexpr int done = 0;
inline constexpr int refused = 1;       // the tag refused, the values did not verify, another ID
inline constexpr int usage = 2;         // a bad argument or value
inline constexpr int portError = 3;     // the port is missing, in use or vanished
inline constexpr int noAnswer = 4;      // no valid answer from the tag
inline constexpr int recordFailed = 5;  // the record could not be written (or read)
inline constexpr int outputFailed = 6;  // the result could not be written to standard output
inline constexpr int interrupted = 130;
}  // namespace exits

// Runs the program on the arguments after its name; the exit status.
int run(const std::vector<std::string_view>& args);

}  // namespace pv::cli
