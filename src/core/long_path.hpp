// The extended-length form of a Windows path ("\\?\C:\..."), which the
// file calls take past the classic limit of MAX_PATH (260) whether or not
// the system has long paths turned on: off by default, and the manifest's
// longPathAware counts only where it is on. Portable, so the rules are
// tested everywhere; platform_win32.cpp's win32Path applies them to the
// full path that the system makes of a path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pv {

// From this length on (in UTF-16 units) a full path goes in its extended
// form: a folder's own limit is MAX_PATH less the room of an 8.3 name.
inline constexpr std::size_t extendedPathFrom = 248;

// The extended form of a full path: "C:\a\b" gives "\\?\C:\a\b" and
// "\\server\share\a" gives "\\?\UNC\server\share\a". The system parses
// such a path no further, so it is made plain first: "/" becomes "\",
// separators in a row are one, "." parts go and ".." takes away the part
// before it (never the drive or the share). A path already in a \\?\ or
// \\.\ form, and one that is not full (relative, "\a" on the current drive,
// "C:a"), is given back as it is.
std::wstring extendedPath(std::wstring_view fullPath);

}  // namespace pv
