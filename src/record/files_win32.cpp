#include <windows.h>

#include <optional>

#include "core/platform.hpp"
#include "record/files.hpp"

namespace pv::record::files {

namespace {

// Every path reaches Win32 through win32Path: past MAX_PATH in its extended
// form, so that a deep record folder works without the system's long paths.
std::wstring widen(const std::string& path) { return win32Path(path); }

std::string narrow(const wchar_t* w, std::size_t length) {
  if (length == 0) return {};
  int n =
      WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(length), s.data(), n, nullptr, nullptr);
  return s;
}

std::optional<std::string> systemMessage(DWORD code, DWORD language) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) {
    if (text != nullptr) LocalFree(text);
    return std::nullopt;
  }
  std::size_t length = n;
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
  std::string out = narrow(text, length);
  LocalFree(text);
  return out;
}

// The system's text for the code: US English, else the default language.
std::string errorText(DWORD code) {
  if (auto t = systemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US))) return *t;
  if (auto t = systemMessage(code, 0)) return *t;
  return "winapi error #" + std::to_string(code);
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool isSeparator(char c) { return c == '\\' || c == '/'; }

std::string trimSeparators(std::string p) {
  while (p.size() > 1 && isSeparator(p.back()) && p[p.size() - 2] != ':') p.pop_back();
  return p;
}

// The folder above, or "" at a drive ("C:"), a root or a share's root.
std::string parentOf(const std::string& path) {
  auto cut = path.find_last_of("\\/");
  if (cut == std::string::npos || cut == 0) return {};
  std::string parent = path.substr(0, cut);
  if (parent.back() == ':') return {};
  // \\server\share is the root of a share (and \\?\C: of a drive).
  if (parent.size() >= 2 && isSeparator(parent[0]) && isSeparator(parent[1])) {
    auto afterServer = parent.find_first_of("\\/", 2);
    if (afterServer == std::string::npos) return {};
    if (parent.find_first_of("\\/", afterServer + 1) == std::string::npos) return {};
  }
  return parent;
}

DWORD attributes(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

bool isFolder(const std::string& path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool exists(const std::string& path) { return attributes(path) != INVALID_FILE_ATTRIBUTES; }

std::string fileInTheWay(const std::string& path) {
  for (std::string p = path; !p.empty(); p = parentOf(p))
    if (exists(p) && !isFolder(p)) return p;
  return {};
}

bool endsWith(std::string_view name, std::string_view ext) {
  if (name.size() <= ext.size()) return false;
  std::string_view tail = name.substr(name.size() - ext.size());
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ext[i]) return false;
  }
  return true;
}

// One read at an offset of a handle opened for synchronous use.
result<std::size_t> readAtOffset(HANDLE h, const std::string& path, std::uint64_t offset, char* out,
                                 std::size_t n) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffff);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
  if (!ReadFile(h, out, want, &got, &at)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;
    return fail("cannot read " + path + ": " + errorText(e));
  }
  return static_cast<std::size_t>(got);
}

}  // namespace

std::string join(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (!p.empty() && !isSeparator(p.back())) p += '\\';
  p += name;
  return p;
}

result<std::string> defaultFolder() {
  std::string base = environment("LOCALAPPDATA");
  if (base.empty()) {
    std::string profile = environment("USERPROFILE");
    if (profile.empty())
      return fail("no record folder: neither LOCALAPPDATA nor USERPROFILE is set");
    base = join(trimSeparators(profile), "AppData\\Local");
  }
  return join(trimSeparators(base), "PV Tag Configurator\\records");
}

namespace {

status makeFolder(const std::string& folder) {
  if (CreateDirectoryW(widen(folder).c_str(), nullptr)) return {};
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS) {
    if (isFolder(folder)) return {};
    return fail(folder + " is a file, not a folder");
  }
  if (e == ERROR_PATH_NOT_FOUND) {
    std::string parent = parentOf(folder);
    if (!parent.empty()) {
      if (auto made = makeFolder(parent); !made) return made;
      if (CreateDirectoryW(widen(folder).c_str(), nullptr)) return {};
      e = GetLastError();
      if (e == ERROR_ALREADY_EXISTS && isFolder(folder)) return {};
    }
  }
  return fail(errorText(e));
}

}  // namespace

status createFolder(const std::string& given) {
  std::string folder = trimSeparators(given);
  if (folder.empty()) return fail("no record folder given");
  // Owner-only is the default for a new folder in the user's own folders;
  // elsewhere the folder takes the place's own permissions.
  auto made = makeFolder(folder);
  if (made) return {};
  if (exists(folder) && !isFolder(folder))
    return fail("the record folder " + folder + " is a file, not a folder");
  return fail("cannot create the record folder " + folder + ": " + made.error().message);
}

status checkFolder(const std::string& folder) {
  DWORD a = attributes(folder);
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      std::string file = fileInTheWay(folder);
      if (!file.empty())
        return fail("the record folder " + folder + " is missing: " + file +
                    " is a file, not a folder");
      return fail(errorKind::folderMissing, "the record folder " + folder + " is missing");
    }
    return fail("cannot reach the record folder " + folder + ": " + errorText(e));
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY))
    return fail("the record folder " + folder + " is a file, not a folder");
  return {};
}

result<folderIdentity> identify(const std::string& folder) {
  // A folder opens only with backup semantics; reading its attributes is
  // the one right asked for, and full sharing stops no one.
  HANDLE h = CreateFileW(widen(folder).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (auto there = checkFolder(folder); !there) return std::unexpected(there.error());
    return fail("cannot reach the record folder " + folder + ": " + errorText(e));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL got = GetFileInformationByHandle(h, &info);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!got) return fail("cannot reach the record folder " + folder + ": " + errorText(e));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail("the record folder " + folder + " is a file, not a folder");
  return folderIdentity{
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

result<std::vector<fileInfo>> listRecordFiles(const std::string& folder) {
  return listFilesEnding(folder, ".jsonl");
}

result<std::vector<fileInfo>> listFilesEnding(const std::string& folder, std::string_view ending) {
  WIN32_FIND_DATAW fd{};
  // "*" and a check of our own: "*.jsonl" would also match by the short
  // 8.3 names, and the letter case of the ending is free.
  HANDLE f = FindFirstFileExW(widen(join(folder, "*")).c_str(), FindExInfoBasic, &fd,
                              FindExSearchNameMatch, nullptr, 0);
  if (f == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<fileInfo>{};
    if (auto there = checkFolder(folder); !there) return std::unexpected(there.error());
    return fail("cannot read the record folder " + folder + ": " + errorText(e));
  }
  std::vector<fileInfo> out;
  do {
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) continue;
    std::string name = narrow(fd.cFileName, wcslen(fd.cFileName));
    if (!endsWith(name, ending) || name[0] == '.') continue;
    fileInfo i;
    i.name = std::move(name);
    i.size = (static_cast<std::uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    i.mtime = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(fd.ftLastWriteTime.dwHighDateTime) << 32) |
        fd.ftLastWriteTime.dwLowDateTime);
    out.push_back(std::move(i));
  } while (FindNextFileW(f, &fd));
  FindClose(f);
  return out;
}

reader::reader(reader&& o) noexcept : path(std::move(o.path)), handle(o.handle) { o.handle = -1; }

reader& reader::operator=(reader&& o) noexcept {
  if (this != &o) {
    if (handle != -1) CloseHandle(asHandle(handle));
    path = std::move(o.path);
    handle = o.handle;
    o.handle = -1;
  }
  return *this;
}

reader::~reader() {
  if (handle != -1) CloseHandle(asHandle(handle));
}

result<std::size_t> reader::readAt(std::uint64_t offset, char* out, std::size_t n) {
  return readAtOffset(asHandle(handle), path, offset, out, n);
}

result<reader> openForReading(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail("cannot open " + path + ": " + errorText(GetLastError()));
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return fail("cannot read " + path + ": not a regular file");
  }
  reader r;
  r.path = path;
  r.handle = reinterpret_cast<std::intptr_t>(h);
  return r;
}

appender::appender(appender&& o) noexcept
    : path(std::move(o.path)),
      folder(std::move(o.folder)),
      handle(o.handle),
      probe(o.probe),
      created(o.created),
      size(o.size) {
  o.handle = -1;
  o.probe = -1;
}

appender& appender::operator=(appender&& o) noexcept {
  if (this != &o) {
    if (handle != -1) CloseHandle(asHandle(handle));
    if (probe != -1) CloseHandle(asHandle(probe));
    path = std::move(o.path);
    folder = std::move(o.folder);
    handle = o.handle;
    probe = o.probe;
    created = o.created;
    size = o.size;
    o.handle = -1;
    o.probe = -1;
  }
  return *this;
}

appender::~appender() {
  if (handle != -1) CloseHandle(asHandle(handle));
  if (probe != -1) CloseHandle(asHandle(probe));
}

namespace {

// The lock the appenders of one file take around their look at its end and
// their write: one byte far past the end any record file reaches, so that
// it stands in no reader's or writer's way.
struct appendLock {
  HANDLE h;
  OVERLAPPED at{};
  bool held = false;
  explicit appendLock(HANDLE file) : h(file) {
    at.Offset = 0xffffffff;
    at.OffsetHigh = 0x7fffffff;
    // Held for one look and one write, never across a flush. A file system
    // without byte-range locks still gets the write, unlocked.
    held = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
  }
  ~appendLock() {
    if (held) UnlockFileEx(h, 0, 1, 0, &at);
  }
  appendLock(const appendLock&) = delete;
  appendLock& operator=(const appendLock&) = delete;
};

}  // namespace

status appender::appendLine(std::string_view line) {
  HANDLE r = asHandle(probe);
  appendLock lock(r);
  LARGE_INTEGER end{};
  if (!GetFileSizeEx(r, &end))
    return fail("cannot read the record file " + path + ": " + errorText(GetLastError()));
  std::string fresh;
  std::string_view bytes = line;
  if (end.QuadPart > 0) {
    char last = '\n';
    auto got = readAtOffset(r, path, static_cast<std::uint64_t>(end.QuadPart) - 1, &last, 1);
    if (!got) return std::unexpected(got.error());
    if (*got == 1 && last != '\n') {
      fresh.reserve(line.size() + 1);
      fresh += '\n';
      fresh += line;
      bytes = fresh;
    }
  }
  DWORD written = 0;
  if (!WriteFile(asHandle(handle), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                 nullptr))
    return fail("cannot write to the record file " + path + ": " + errorText(GetLastError()));
  if (written != bytes.size())
    return fail("cannot write to the record file " + path + ": only " + std::to_string(written) +
                " of " + std::to_string(bytes.size()) + " bytes were written");
  return {};
}

status appender::flush() {
  // The folder entry of a new file needs nothing of ours: NTFS journals it.
  if (!FlushFileBuffers(asHandle(handle)))
    return fail("cannot flush the record file " + path +
                " to the disk: " + errorText(GetLastError()));
  created = false;
  return {};
}

result<appender> openForAppend(const std::string& folder, const std::string& name) {
  appender a;
  a.folder = folder;
  a.path = join(folder, name);
  std::wstring wpath = widen(a.path);
  // Only FILE_APPEND_DATA (and SYNCHRONIZE) for writing: then every write
  // lands at the end of the file, whoever else appends, and no offset is
  // looked at. Full sharing, so that a second program, the other stations'
  // readers and the rotation of a second program are never refused.
  HANDLE h = CreateFileW(wpath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY || e == ERROR_FILE_NOT_FOUND)
      if (auto there = checkFolder(folder); !there) return std::unexpected(there.error());
    return fail("cannot open the record file " + a.path + ": " + errorText(e));
  }
  a.created = GetLastError() != ERROR_ALREADY_EXISTS;
  a.handle = reinterpret_cast<std::intptr_t>(h);
  if (GetFileType(h) != FILE_TYPE_DISK)
    return fail("the record file " + a.path + " is not a regular file");
  // The size, the last byte and the lock through a handle of their own,
  // which leaves the writing handle an append-only one.
  HANDLE r = CreateFileW(wpath.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (r == INVALID_HANDLE_VALUE)
    return fail("cannot read the record file " + a.path + ": " + errorText(GetLastError()));
  a.probe = reinterpret_cast<std::intptr_t>(r);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(r, &size))
    return fail("cannot read the record file " + a.path + ": " + errorText(GetLastError()));
  a.size = static_cast<std::uint64_t>(size.QuadPart);
  return a;
}

result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return false;
  return fail("cannot rename " + from + " to " + to + ": " + errorText(e));
}

status writeWholeFile(const std::string& path, std::string_view bytes) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail("cannot write " + path + ": " + errorText(GetLastError()));
  DWORD written = 0;
  BOOL ok = bytes.empty() ||
            WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  DWORD e = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return fail("cannot write " + path + ": " + errorText(e));
  if (written != bytes.size())
    return fail("cannot write " + path + ": only " + std::to_string(written) + " of " +
                std::to_string(bytes.size()) + " bytes were written");
  return {};
}

status replaceFile(const std::string& from, const std::string& to) {
  // A file that another program (another station reading it, a virus
  // scanner, a sync tool) has open cannot be replaced: for that moment the
  // rename is refused, so it is tried again for a little while.
  constexpr int tries = 20;
  constexpr DWORD pauseMs = 5;
  DWORD e = 0;
  for (int i = 0; i < tries; ++i) {
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    e = GetLastError();
    if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) break;
    Sleep(pauseMs);
  }
  return fail("cannot rename " + from + " to " + to + ": " + errorText(e));
}

status removeFile(const std::string& path) {
  if (DeleteFileW(widen(path).c_str())) return {};
  DWORD e = GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
  return fail("cannot remove " + path + ": " + errorText(e));
}

}  // namespace pv::record::files
