// COM port names, the same on every platform: which names a port may be
// opened by, which device names count as COM ports, and their order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pv {

// True for "COM" in any letter case followed by one to three ASCII digits
// and nothing else; the only names openSerial lets through to the OS.
bool isOpenableCOMName(std::string_view name);

// True for "COM" in any letter case followed by one or more ASCII digits:
// the device names that enumeration keeps (COM1000 too, though it cannot
// be opened).
bool isCOMDeviceName(std::string_view name);

// The name with ASCII letters upper-cased; other bytes stay as they are.
std::string upperASCII(std::string_view name);

// Sorts COM names by the decimal number after their first three characters,
// so COM2 comes before COM10. Leading zeros are allowed and numbers of any
// length compare correctly.
void sortCOMNames(std::vector<std::string>& names);

}  // namespace pv
