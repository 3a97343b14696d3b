// The Windows enumeration's growing buffer and its walk over the device
// names, against a stand-in for QueryDosDeviceW's answers. Portable, so it
// runs natively and, built for Windows, under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "serial/dos_names.hpp"

namespace {

// A stand-in for the system's device-name list: answers as QueryDosDeviceW
// does, "too small" with the given code until the buffer holds it all.
struct dosDevices {
  std::vector<wchar_t> list;  // names, each ended by NUL, and a final NUL
  std::uint32_t tooSmallCode = 122;
  std::vector<std::size_t> asked;

  explicit dosDevices(const std::vector<std::wstring>& names) {
    for (const auto& n : names) {
      list.insert(list.end(), n.begin(), n.end());
      list.push_back(L'\0');
    }
    list.push_back(L'\0');
  }

  pv::dosNameQuery query() {
    return [this](std::span<wchar_t> buffer, std::uint32_t& code) -> std::uint32_t {
      asked.push_back(buffer.size());
      if (buffer.size() < list.size()) {
        code = tooSmallCode;
        return 0;
      }
      std::copy(list.begin(), list.end(), buffer.begin());
      code = 0;
      return static_cast<std::uint32_t>(list.size());
    };
  }
};

std::string textOf(std::uint32_t code) { return "system text #" + std::to_string(code); }

// A machine with many device links, as volumes and storage drivers make
// them: about a hundred units each.
std::vector<std::wstring> manyLinks(std::size_t count) {
  std::vector<std::wstring> names = {L"COM10", L"LPT1", L"com3", L"COM2", L"C:"};
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(L"STORAGE#Volume#{6a8f1c2e-0000-0000-0000-100000000000}#" + std::to_wstring(i) +
                    L"#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}");
  }
  return names;
}

const std::vector<std::string> comTwoThreeTen = {"COM2", "COM3", "COM10"};

TEST(ComPortsFromDosNames, GrowsTheBufferWhileTheSystemSaysItIsTooSmall) {
  struct {
    const char* what;
    std::size_t links;
    std::uint32_t tooSmallCode;
    std::vector<std::size_t> asked;
  } const cases[] = {
      {"a short list fits at once", 10, 122, {32768}},
      {"hundreds of links: twice too small, with 122", 1000, 122, {32768, 65536, 131072}},
      {"the same answered with ERROR_MORE_DATA (234)", 1000, 234, {32768, 65536, 131072}},
      {"thousands of links still fit",
       20000,
       234,
       {32768, 65536, 131072, 262144, 524288, 1048576, 2097152}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dosDevices system(manyLinks(c.links));
    system.tooSmallCode = c.tooSmallCode;
    auto list = pv::comPortsFromDosNames(system.query(), textOf);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    EXPECT_EQ(*list, comTwoThreeTen);
    EXPECT_EQ(system.asked, c.asked);
  }
}

TEST(ComPortsFromDosNames, GivesUpAtTheBoundAndReportsOtherFailures) {
  // A list the largest buffer cannot hold: the usual words, after a
  // bounded number of calls.
  for (std::uint32_t code : {122u, 234u}) {
    dosDevices system({});
    system.list.assign(pv::lastNameBufferUnits + 1, L'x');
    system.tooSmallCode = code;
    auto list = pv::comPortsFromDosNames(system.query(), textOf);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message, "COM port enumeration failed");
    ASSERT_EQ(system.asked.size(), 8u);
    EXPECT_EQ(system.asked.front(), pv::firstNameBufferUnits);
    EXPECT_EQ(system.asked.back(), pv::lastNameBufferUnits);
  }
  struct {
    std::uint32_t code;
    const char* message;
  } const failures[] = {{5, "QueryDosDeviceW: system text #5"}, {0, "QueryDosDeviceW failed"}};
  for (const auto& f : failures) {
    dosDevices system({L"COM1"});
    system.list.assign(pv::lastNameBufferUnits, L'x');  // never fits, but the code decides
    system.tooSmallCode = f.code;
    auto list = pv::comPortsFromDosNames(system.query(), textOf);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message, f.message);
    EXPECT_EQ(system.asked.size(), 1u) << "no second call after a real failure";
  }
}

TEST(ComPortsFromDosNames, KeepsOnlyCOMNamesWithinTheUnitsStored) {
  dosDevices system({L"COM10", L"COM2", L"com3", L"LPT1", L"COMX", L"COM\u0663", L"COM\u00b2",
                     L"xCOM5", L"COM1000", L"COM007"});
  auto list = pv::comPortsFromDosNames(system.query(), textOf);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(*list, (std::vector<std::string>{"COM2", "COM3", "COM007", "COM10", "COM1000"}));

  // Units past the count the call gave are not names, whatever they hold.
  pv::dosNameQuery partial = [](std::span<wchar_t> buffer, std::uint32_t& code) {
    const wchar_t text[] = L"COM4\0COM5\0\0COM6\0";
    std::memcpy(buffer.data(), text, sizeof text);
    code = 0;
    return std::uint32_t{5};  // only "COM4" and its NUL
  };
  list = pv::comPortsFromDosNames(partial, textOf);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(*list, (std::vector<std::string>{"COM4"}));
}

}  // namespace
