// What the Windows build promises about what it leaves open to other
// programs of the same machine: the URL file (the token is in it) is for
// its owner alone, whatever the folder passes on, and no other socket can
// bind the listener's loopback port. Read back through the security and
// socket APIs, under Wine by scripts/test-windows.sh.
#include <windows.h>
#include <winsock2.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/platform.hpp"
#include "web/net_platform.hpp"

namespace {

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The token's user SID, copied into a buffer of its own.
std::vector<unsigned char> processUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size), sid;
  if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    const PSID user = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
    sid.resize(GetLengthSid(user));
    if (!CopySid(static_cast<DWORD>(sid.size()), sid.data(), user)) sid.clear();
  }
  CloseHandle(token);
  return sid;
}

PSID sidOf(std::vector<unsigned char>& sid) { return sid.data(); }

// A folder whose inheritable ACL lets Everyone do everything, as a shared
// or carelessly set up folder may: what a new file there would take on.
struct openFolder {
  std::string path;
  openFolder() {
    wchar_t temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    std::wstring dir = std::wstring(temp, n) + L"pv-acl-" + std::to_wstring(GetCurrentProcessId());
    path = std::string(dir.begin(), dir.end());

    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
    EXPLICIT_ACCESS_W grant{};
    grant.grfAccessPermissions = GENERIC_ALL;
    grant.grfAccessMode = SET_ACCESS;
    grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    grant.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    SetEntriesInAclW(1, &grant, nullptr, &acl);
    SECURITY_DESCRIPTOR sd{};
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    CreateDirectoryW(dir.c_str(), &sa);
    LocalFree(acl);
    FreeSid(everyone);
  }
  ~openFolder() {
    for (const char* name : {"\\url-new", "\\url-old"}) DeleteFileW(widen(path + name).c_str());
    RemoveDirectoryW(widen(path).c_str());
  }
};

// Wine keeps no ACLs of its own: it builds a file's DACL from the Unix mode
// bits, always with an entry for Local System (which on Windows reads every
// file anyway), never with the protected flag, and one for Everyone when the
// mode lets others in. Under Wine the test therefore checks what the mode can
// say: the owner and nobody else.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool isLocalSystem(PSID sid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system))
    return false;
  const bool same = EqualSid(sid, system);
  FreeSid(system);
  return same;
}

// Whom the file's DACL names, and whether it is protected from the
// folder's inheritable entries.
struct fileAccess {
  bool read = false;
  bool isProtected = false;
  bool ownerIsUser = false;
  int entriesForUser = 0;
  int entriesForSystem = 0;  // Wine's own, see above
  int entriesForOthers = 0;
  ACCESS_MASK userMask = 0;
  std::string sddl;  // the whole descriptor as text, for the failure message
};

fileAccess accessOf(const std::string& path, PSID user) {
  fileAccess a;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = widen(path);
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return a;
  a.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  a.isProtected = (control & SE_DACL_PROTECTED) != 0;
  a.ownerIsUser = owner != nullptr && EqualSid(owner, user);
  if (dacl != nullptr) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      if (!GetAce(dacl, i, &entry)) continue;
      auto* header = static_cast<ACE_HEADER*>(entry);
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      const bool forUser = header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                           EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user);
      if (forUser) {
        ++a.entriesForUser;
        a.userMask = allowed->Mask;
      } else if (header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                 isLocalSystem(reinterpret_cast<PSID>(&allowed->SidStart))) {
        ++a.entriesForSystem;
      } else {
        ++a.entriesForOthers;
      }
    }
  }
  LPWSTR text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
          nullptr)) {
    a.sddl = std::string(text, text + wcslen(text));
    LocalFree(text);
  }
  LocalFree(sd);
  return a;
}

TEST(UrlFile, ItsDaclNamesOnlyTheOwnerWhateverTheFolderPassesOn) {
  auto user = processUser();
  ASSERT_FALSE(user.empty());
  openFolder folder;

  // A file that was there before, with what the folder gave it, and a new one.
  const std::string old = folder.path + "\\url-old";
  { std::ofstream(old, std::ios::binary) << "an earlier run's URL"; }
  const fileAccess before = accessOf(old, sidOf(user));
  ASSERT_TRUE(before.read);
  EXPECT_GT(before.entriesForOthers, 0) << "the folder passes Everyone on to its files";

  for (const std::string& path : {old, folder.path + "\\url-new"}) {
    SCOPED_TRACE(path);
    const std::string url = "http://127.0.0.1:5123/?token=0123456789abcdef0123456789abcdef";
    auto written = pv::writePrivateFile(path, url);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(slurp(path), url);

    const fileAccess a = accessOf(path, sidOf(user));
    ASSERT_TRUE(a.read);
    SCOPED_TRACE(a.sddl);
    EXPECT_TRUE(a.ownerIsUser);
    EXPECT_EQ(a.entriesForUser, 1);
    EXPECT_EQ(a.entriesForOthers, 0) << "the folder's inheritable entries must not flow in";
    if (underWine()) {
      // Read and write for the owner are what the mode bits can carry.
      const ACCESS_MASK readWrite = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
      EXPECT_EQ(a.userMask & readWrite, readWrite);
    } else {
      EXPECT_TRUE(a.isProtected);
      EXPECT_EQ(a.entriesForSystem, 0);
      EXPECT_EQ(a.userMask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    }
  }
}

// Paths past MAX_PATH reach the file calls in their extended form, made
// from the system's own full path; short ones as they were given.
TEST(Win32Path, ExtendedFromTheSystemsFullPathOnlyWhenLong) {
  const std::string deep(300, 'd');
  const std::wstring wideDeep(deep.begin(), deep.end());
  EXPECT_EQ(pv::win32Path("C:\\records\\LAB-1.jsonl"), L"C:\\records\\LAB-1.jsonl");
  EXPECT_EQ(pv::win32Path("C:/records/./a"), L"C:/records/./a") << "short: as given";
  EXPECT_EQ(pv::win32Path("C:\\" + deep), L"\\\\?\\C:\\" + wideDeep);
  EXPECT_EQ(pv::win32Path("C:/x/../" + deep + "/./a"), L"\\\\?\\C:\\" + wideDeep + L"\\a");
  EXPECT_EQ(pv::win32Path("\\\\server\\share\\" + deep), L"\\\\?\\UNC\\server\\share\\" + wideDeep);
  // A relative name is made full against the current folder.
  wchar_t here[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, here);
  ASSERT_GT(n, 2u);
  const std::wstring full = pv::win32Path(deep);
  EXPECT_EQ(full.substr(0, 4), L"\\\\?\\") << std::string(full.begin(), full.end());
  EXPECT_TRUE(full.ends_with(L"\\" + wideDeep));
}

TEST(Win32Path, TheUrlFileIsWrittenInAFolderPastMaxPath) {
  wchar_t temp[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, temp);
  std::string folder(temp, temp + n);
  folder += "pv-long-" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(pv::win32Path(folder).c_str(), nullptr)) << GetLastError();
  std::vector<std::string> made{folder};
  for (int i = 0; i < 5; ++i) {
    folder += "\\" + std::string(60, static_cast<char>('a' + i));
    ASSERT_TRUE(CreateDirectoryW(pv::win32Path(folder).c_str(), nullptr)) << GetLastError();
    made.push_back(folder);
  }
  const std::string path = folder + "\\url";
  ASSERT_GT(path.size(), 300u);
  auto written = pv::writePrivateFile(path, "http://127.0.0.1:1/?token=x");
  EXPECT_TRUE(written.has_value()) << written.error().message;
  HANDLE h = CreateFileW(pv::win32Path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  char back[64] = {};
  DWORD got = 0;
  ReadFile(h, back, sizeof back, &got, nullptr);
  CloseHandle(h);
  EXPECT_EQ(std::string(back, got), "http://127.0.0.1:1/?token=x");
  DeleteFileW(pv::win32Path(path).c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    RemoveDirectoryW(pv::win32Path(*it).c_str());
}

// A second socket on the listener's port, bound the way a program that
// wants to share it would: Windows lets SO_REUSEADDR take over a port that
// is not held exclusively.
int bindAgain(unsigned short port, bool reuse) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  if (reuse) {
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = ::htons(port);
  at.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  const int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  const int code = rc == 0 ? 0 : ::WSAGetLastError();
  ::closesocket(s);
  return code;
}

TEST(Listener, HoldsItsPortExclusivelySoNoOtherSocketCanBindIt) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  const auto loopback = boost::asio::ip::make_address_v4("127.0.0.1");
  auto ec = pv::web::openListener(acceptor, {loopback, 0});
  ASSERT_FALSE(ec) << ec.message();

  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  ASSERT_EQ(::getsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &size),
            0)
      << ::WSAGetLastError();
  EXPECT_TRUE(exclusive) << "SO_EXCLUSIVEADDRUSE is set on the listener";

  const unsigned short port = acceptor.local_endpoint().port();
  for (bool reuse : {true, false}) {
    const int code = bindAgain(port, reuse);
    EXPECT_TRUE(code == WSAEADDRINUSE || code == WSAEACCES)
        << (reuse ? "with" : "without") << " SO_REUSEADDR: bind gave " << code;
  }
}

}  // namespace
