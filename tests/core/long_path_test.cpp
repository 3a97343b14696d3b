// The extended form of a full Windows path, which the Win32 file calls take
// past MAX_PATH. Portable rules, built for Windows too (where
// windows_platform_test tries them on the system's own full paths).
#include "core/long_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pv {
namespace {

TEST(ExtendedPath, Table) {
  const struct {
    const char* what;
    std::wstring path;
    std::wstring extended;
  } cases[] = {
      {"a drive", LR"(C:\records\LAB-1.jsonl)", LR"(\\?\C:\records\LAB-1.jsonl)"},
      {"a drive's root", LR"(D:\)", LR"(\\?\D:\)"},
      {"a share", LR"(\\server\share\records)", LR"(\\?\UNC\server\share\records)"},
      {"a share's root", LR"(\\server\share\)", LR"(\\?\UNC\server\share\)"},
      {"slashes are separators", L"C:/records/a", LR"(\\?\C:\records\a)"},
      {"separators in a row are one", LR"(C:\\records\\\a)", LR"(\\?\C:\records\a)"},
      {"a trailing separator stays", LR"(C:\records\)", LR"(\\?\C:\records\)"},
      {"dot parts go", LR"(C:\.\records\.\a)", LR"(\\?\C:\records\a)"},
      {"two dots take the part before", LR"(C:\x\y\..\records)", LR"(\\?\C:\x\records)"},
      {"never above the drive", LR"(C:\..\..\records)", LR"(\\?\C:\records)"},
      {"never above the share", LR"(\\server\share\..\..\records)",
       LR"(\\?\UNC\server\share\records)"},
      {"three dots are a name", LR"(C:\...\a)", LR"(\\?\C:\...\a)"},
      {"Hebrew and the rest of Unicode as they are", L"C:\\\u05e8\u05e9\u05d5\u05de\u05d5\u05ea",
       L"\\\\?\\C:\\\u05e8\u05e9\u05d5\u05de\u05d5\u05ea"},
      {"already extended", LR"(\\?\C:\records)", LR"(\\?\C:\records)"},
      {"already extended share", LR"(\\?\UNC\server\share)", LR"(\\?\UNC\server\share)"},
      {"a device path", LR"(\\.\COM7)", LR"(\\.\COM7)"},
      {"relative", LR"(records\a)", LR"(records\a)"},
      {"the current drive's root", LR"(\records)", LR"(\records)"},
      {"a drive's current folder", LR"(C:records)", LR"(C:records)"},
      {"a server without its share", LR"(\\server)", LR"(\\server)"},
      {"empty", L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extendedPath(c.path), c.extended);
  }
}

}  // namespace
}  // namespace pv
