#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform.hpp"
#include "record/files.hpp"

namespace pv::record::files {

namespace {

// GNU and XSI strerror_r differ in their result type; both end up here.
[[maybe_unused]] std::string fromStrerror(int rc, const char* buf, int code) {
  return rc == 0 ? std::string(buf) : "error " + std::to_string(code);
}
[[maybe_unused]] std::string fromStrerror(const char* text, const char*, int) { return text; }

std::string errnoText(int code) {
  char buf[256] = {};
  return fromStrerror(::strerror_r(code, buf, sizeof buf), buf, code);
}

std::string parentOf(const std::string& path) {
  auto cut = path.find_last_of('/');
  if (cut == std::string::npos) return {};
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The deepest part of the path that exists but is not a folder, if any.
std::string fileInTheWay(const std::string& path) {
  for (std::string p = path; !p.empty() && p != "/"; p = parentOf(p))
    if (exists(p) && !isFolder(p)) return p;
  return {};
}

std::string trimSeparators(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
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

}  // namespace

std::string join(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

result<std::string> defaultFolder() {
  std::string state = environment("XDG_STATE_HOME");
  if (state.empty() || state[0] != '/') {
    std::string home = environment("HOME");
    if (home.empty()) return fail("no record folder: neither XDG_STATE_HOME nor HOME is set");
    state = join(trimSeparators(home), ".local/state");
  }
  return join(trimSeparators(state), "pv-tag-configurator/records");
}

namespace {

status makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  int e = errno;
  if (e == EEXIST) {
    if (isFolder(folder)) return {};
    return fail(folder + " is a file, not a folder");
  }
  if (e == ENOENT) {
    std::string parent = parentOf(folder);
    if (!parent.empty() && parent != folder) {
      if (auto made = makeFolder(parent); !made) return made;
      if (::mkdir(folder.c_str(), 0700) == 0 || (errno == EEXIST && isFolder(folder))) return {};
      e = errno;
    }
  }
  if (e == ENOTDIR) {
    std::string file = fileInTheWay(folder);
    if (!file.empty()) return fail(file + " is a file, not a folder");
  }
  return fail(errnoText(e));
}

}  // namespace

status createFolder(const std::string& given) {
  std::string folder = trimSeparators(given);
  if (folder.empty()) return fail("no record folder given");
  auto made = makeFolder(folder);
  if (made) return {};
  if (exists(folder) && !isFolder(folder))
    return fail("the record folder " + folder + " is a file, not a folder");
  return fail("cannot create the record folder " + folder + ": " + made.error().message);
}

status checkFolder(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT)
      return fail(errorKind::folderMissing, "the record folder " + folder + " is missing");
    if (e == ENOTDIR)
      return fail("the record folder " + folder + " is missing: " + fileInTheWay(folder) +
                  " is a file, not a folder");
    return fail("cannot reach the record folder " + folder + ": " + errnoText(e));
  }
  if (!S_ISDIR(st.st_mode)) return fail("the record folder " + folder + " is a file, not a folder");
  return {};
}

result<folderIdentity> identify(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    int e = errno;
    if (auto there = checkFolder(folder); !there) return std::unexpected(there.error());
    return fail("cannot reach the record folder " + folder + ": " + errnoText(e));
  }
  return folderIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
}

result<std::vector<fileInfo>> listRecordFiles(const std::string& folder) {
  return listFilesEnding(folder, ".jsonl");
}

result<std::vector<fileInfo>> listFilesEnding(const std::string& folder, std::string_view ending) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) {
      if (auto ok = checkFolder(folder); !ok) return std::unexpected(ok.error());
    }
    return fail("cannot read the record folder " + folder + ": " + errnoText(e));
  }
  std::vector<fileInfo> out;
  int fd = ::dirfd(d);
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (!endsWith(name, ending) || name[0] == '.') continue;
    struct stat st {};
    // Links are followed: a link to a file is read like the file.
    if (::fstatat(fd, ent->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  ::closedir(d);
  return out;
}

reader::reader(reader&& o) noexcept : path(std::move(o.path)), handle(o.handle) { o.handle = -1; }

reader& reader::operator=(reader&& o) noexcept {
  if (this != &o) {
    if (handle >= 0) ::close(static_cast<int>(handle));
    path = std::move(o.path);
    handle = o.handle;
    o.handle = -1;
  }
  return *this;
}

reader::~reader() {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

result<std::size_t> reader::readAt(std::uint64_t offset, char* out, std::size_t n) {
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(handle), out, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return fail("cannot read " + path + ": " + errnoText(errno));
  }
}

result<reader> openForReading(const std::string& path) {
  // O_NONBLOCK: a pipe with a record's name must not hold the reader up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("cannot open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("cannot read " + path + ": not a regular file");
  }
  reader r;
  r.path = path;
  r.handle = fd;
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
}

appender& appender::operator=(appender&& o) noexcept {
  if (this != &o) {
    if (handle >= 0) ::close(static_cast<int>(handle));
    path = std::move(o.path);
    folder = std::move(o.folder);
    handle = o.handle;
    created = o.created;
    size = o.size;
    o.handle = -1;
  }
  return *this;
}

appender::~appender() {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

status appender::appendLine(std::string_view line) {
  int fd = static_cast<int>(handle);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail("cannot read the record file " + path + ": " + errnoText(errno));
  std::string fresh;
  std::string_view bytes = line;
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t got = ::pread(fd, &last, 1, st.st_size - 1);
    if (got < 0) return fail("cannot read the record file " + path + ": " + errnoText(errno));
    if (got == 1 && last != '\n') {
      fresh.reserve(line.size() + 1);
      fresh += '\n';
      fresh += line;
      bytes = fresh;
    }
  }
  for (;;) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("cannot write to the record file " + path + ": " + errnoText(errno));
    if (static_cast<std::size_t>(w) != bytes.size())
      return fail("cannot write to the record file " + path + ": only " + std::to_string(w) +
                  " of " + std::to_string(bytes.size()) + " bytes were written");
    return {};
  }
}

status appender::flush() {
  if (::fsync(static_cast<int>(handle)) != 0)
    return fail("cannot flush the record file " + path + " to the disk: " + errnoText(errno));
  if (created) {
    // A new file's name lives in the folder: without this a power cut can
    // lose the whole file however well its data was flushed.
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail("cannot flush the record folder " + folder + ": " + errnoText(errno));
    int rc = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    // Some file systems cannot flush a folder; their names are safe anyway.
    if (rc != 0 && e != EINVAL && e != EROFS)
      return fail("cannot flush the record folder " + folder + ": " + errnoText(e));
    created = false;
  }
  return {};
}

result<appender> openForAppend(const std::string& folder, const std::string& name) {
  appender a;
  a.folder = folder;
  a.path = join(folder, name);
  // Read access too: the last byte tells whether a torn line must be ended.
  int fd = ::open(a.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    fd =
        ::open(a.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) a.created = true;
    // Another program made it between the two opens.
    else if (errno == EEXIST)
      fd = ::open(a.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR)
      if (auto there = checkFolder(folder); !there) return std::unexpected(there.error());
    return fail("cannot open the record file " + a.path + ": " + errnoText(e));
  }
  a.handle = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return fail("cannot open the record file " + a.path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return fail("the record file " + a.path + " is not a regular file");
  a.size = static_cast<std::uint64_t>(st.st_size);
  return a;
}

result<bool> renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  if (e == EEXIST) return false;
  if (e != EINVAL && e != ENOSYS)
    return fail("cannot rename " + from + " to " + to + ": " + errnoText(e));
  // File systems without the no-replace rename: a hard link cannot replace
  // either; where there are no links, look first (two programs rotating the
  // same second is the only loser, and it loses no line).
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (exists(to)) return false;
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  return fail("cannot rename " + from + " to " + to + ": " + errnoText(errno));
}

status writeWholeFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return fail("cannot write " + path + ": " + errnoText(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = w < 0 ? errno : ENOSPC;
      ::close(fd);
      return fail("cannot write " + path + ": " + errnoText(e));
    }
    done += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) return fail("cannot write " + path + ": " + errnoText(errno));
  return {};
}

status replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail("cannot rename " + from + " to " + to + ": " + errnoText(errno));
}

status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail("cannot remove " + path + ": " + errnoText(errno));
}

}  // namespace pv::record::files
