// A small Windows program for the end-to-end test: plays the system's part
// at a logoff for the top-level window of the class given as its first
// argument (waiting for it up to 30 seconds).
//   session_end.exe CLASS query
//     asks whether the session may end (WM_QUERYENDSESSION, a logoff) and
//     prints the answer: 1 it may, 0 it is held back
//   session_end.exe CLASS end FILE
//     waits for FILE to exist (up to 60 seconds), asks as above and prints
//     the answer, then tells the window that the session ends all the same
//     (WM_ENDSESSION, TRUE) and prints "ended" once its answer is back or
//     the window is gone with its program
// Exits 1 when no such window showed up, 2 on other trouble.
#include <windows.h>

#include <cstdio>

namespace {

bool ask(HWND w, UINT message, WPARAM wParam, DWORD_PTR& answer) {
  return SendMessageTimeoutW(w, message, wParam, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 20000,
                             &answer) != 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const bool end = lstrcmpW(argv[2], L"end") == 0;
  if (end && argc != 4) return 2;
  HWND w = nullptr;
  for (int i = 0; i < 300 && w == nullptr; ++i) {
    w = FindWindowW(argv[1], nullptr);
    if (w == nullptr) Sleep(100);
  }
  if (w == nullptr) return 1;
  if (end) {
    int i = 0;
    while (GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES && i++ < 6000) Sleep(10);
    if (i > 6000) return 2;
  }
  DWORD_PTR answer = 0;
  if (!ask(w, WM_QUERYENDSESSION, 0, answer)) return 2;
  std::printf("%d\n", answer != 0 ? 1 : 0);
  std::fflush(stdout);
  if (end) {
    // The program may end before its answer is back, as Windows lets it.
    if (!ask(w, WM_ENDSESSION, TRUE, answer) && IsWindow(w)) return 2;
    std::printf("ended\n");
    std::fflush(stdout);
  }
  return 0;
}
