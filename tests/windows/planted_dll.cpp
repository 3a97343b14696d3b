// A DLL that a stranger leaves beside the .exe under the name of one the
// program needs (bcrypt.dll, mswsock.dll): built twice under those names for
// tests/windows/wine.test.mjs. If it is ever loaded it leaves a mark beside
// itself, and its functions give nothing useful (zero "random" bytes).
// Lean: the full windows.h declares AcceptEx itself, with Winsock's types.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace {

void leaveMark(HMODULE self) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring mark = std::wstring(path, n) + L".ran";
  const HANDLE h = CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) leaveMark(self);
  return TRUE;
}

// The functions the program once imported from these DLLs, so that a
// program importing them by name would start with this DLL in their place.
extern "C" __declspec(dllexport) LONG WINAPI
    BCryptGenRandom(void*, unsigned char* out, ULONG n, ULONG) {
  for (ULONG i = 0; i < n; ++i) out[i] = 0;
  return 0;
}

extern "C" __declspec(dllexport) BOOL WINAPI
    AcceptEx(UINT_PTR, UINT_PTR, void*, DWORD, DWORD, DWORD, DWORD*, void*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

extern "C" __declspec(dllexport) void WINAPI
    GetAcceptExSockaddrs(void*, DWORD, DWORD, DWORD, void** local, int* localSize, void** remote,
                         int* remoteSize) {
  *local = *remote = nullptr;
  *localSize = *remoteSize = 0;
}
