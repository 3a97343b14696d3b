// The Windows command line of a child process, built from its arguments with
// the quoting that the C runtime's argument splitting undoes (the same rules
// as Go's syscall.EscapeArg). Portable, so the rules are tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pv {

// One argument as it must stand on a command line: unchanged when it holds no
// space, tab, quote or backslash; the empty text as ""; quotes around it when
// it holds a space or tab; a backslash doubled only where backslashes come
// before a quote (a quote of its own, or the closing one), and each quote of
// its own escaped as \".
std::string escapeArg(std::string_view arg);

// The arguments escaped and joined with single spaces; the first is the
// program's own name.
std::string makeCmdLine(const std::vector<std::string>& args);

}  // namespace pv
