// A small Windows program for the end-to-end test: stands in for
// rundll32.exe on a desktop where no browser takes http addresses. It
// starts, as rundll32 does, and opens nothing.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
