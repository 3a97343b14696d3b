// A small Windows program for the end-to-end test: finds the message box
// (a top-level dialog) with the title given as its first argument, waiting
// for it up to the seconds of the second (ten when there is none), and
// prints the text of each of its static controls on a line of its own (a
// message box's text is one); the window is left as it is. Exits 1 when no
// such window showed up.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

BOOL CALLBACK printStatic(HWND child, LPARAM) {
  wchar_t cls[32] = {};
  GetClassNameW(child, cls, 32);
  if (lstrcmpiW(cls, L"Static") != 0) return TRUE;
  wchar_t text[4096] = {};
  const int n = GetWindowTextW(child, text, 4096);
  if (n <= 0) return TRUE;
  char out[16384] = {};
  const int m = WideCharToMultiByte(CP_UTF8, 0, text, n, out, sizeof out - 1, nullptr, nullptr);
  std::fwrite(out, 1, static_cast<std::size_t>(m), stdout);
  std::fputc('\n', stdout);
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && argc != 3) return 2;
  const int tenths = argc == 3 ? 10 * _wtoi(argv[2]) : 100;
  HWND box = nullptr;
  for (int i = 0; i < tenths && box == nullptr; ++i) {
    box = FindWindowW(L"#32770", argv[1]);  // a dialog: the message box
    if (box == nullptr) Sleep(100);
  }
  if (box == nullptr) return 1;
  EnumChildWindows(box, printStatic, 0);
  std::fflush(stdout);
  return 0;
}
