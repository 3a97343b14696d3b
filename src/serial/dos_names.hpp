// COM port enumeration the Windows way, free of OS headers: ask for every
// MS-DOS device name with a buffer that grows until the list fits, and keep
// the COM names. com_ports_win32.cpp gives it QueryDosDeviceW; the tests give
// it scripted answers, natively and under Wine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace pv {

// The name buffer, in UTF-16 units: this many at the first call, doubled at
// each further one up to the last size. Hundreds of device links of a
// hundred units each fit in the second size; the last is 32 times that.
inline constexpr std::size_t firstNameBufferUnits = 32768;
inline constexpr std::size_t lastNameBufferUnits = std::size_t{1} << 22;  // 8 MiB

// One call of QueryDosDeviceW(nullptr, buffer, size): the units it stored (0
// on failure), and the last error right after it in `code`.
using dosNameQuery = std::function<std::uint32_t(std::span<wchar_t> buffer, std::uint32_t& code)>;

// The COM names among all device names, upper-cased, in ascending numeric
// order. A buffer too small (122, or 234 as some systems say it) grows and
// the call is made again; past lastNameBufferUnits the result is "COM port
// enumeration failed". Any other failure is "QueryDosDeviceW: <text>", the
// text from `errorText`, or "QueryDosDeviceW failed" without a code.
result<std::vector<std::string>> comPortsFromDosNames(
    const dosNameQuery& query, const std::function<std::string(std::uint32_t)>& errorText);

}  // namespace pv
