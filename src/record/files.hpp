// The record's few file operations, one implementation per platform
// (files_posix.cpp, files_win32.cpp); no OS header here. Paths are UTF-8
// texts; every error is a value whose message names the file or folder and
// ends with the system's own text for the failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace pv::record::files {

// The folder's path and a name in it, joined with the platform's separator.
std::string join(std::string_view folder, std::string_view name);

// The default record folder from the environment: %LOCALAPPDATA%\PV Tag
// Configurator\records on Windows (%USERPROFILE%\AppData\Local when
// LOCALAPPDATA is not set); $XDG_STATE_HOME/pv-tag-configurator/records
// elsewhere, with ~/.local/state when XDG_STATE_HOME is not set or is not an
// absolute path. An error when neither the variable nor the home is known.
result<std::string> defaultFolder();

// Creates the folder with every missing parent; the folders it creates are
// the owner's only on POSIX (0700). An existing folder is left as it is. The
// error says which part is a file when one is.
status createFolder(const std::string& folder);

// Succeeds when the folder exists as a folder; otherwise "the record folder
// X is missing" (of kind folderMissing) or "the record folder X is a file,
// not a folder".
status checkFolder(const std::string& folder);

// What tells one folder from another at the same path: the device and the
// inode on POSIX, the volume's serial number and the file ID on Windows. A
// share mounted on the folder and the bare folder beneath it differ, and so
// do a folder and a new one made in its place.
struct folderIdentity {
  std::uint64_t volume = 0;
  std::uint64_t object = 0;
  friend bool operator==(const folderIdentity&, const folderIdentity&) = default;
};

// The folder's identity; the errors of checkFolder when it is missing or a
// file.
result<folderIdentity> identify(const std::string& folder);

struct fileInfo {
  std::string name;        // the name inside the folder
  std::uint64_t size = 0;  // bytes
  std::int64_t mtime = 0;  // last modification, in the system's units
};

// The regular files of the folder whose names end in ".jsonl" (in any letter
// case), with their sizes and modification times. Folders, devices and pipes
// with such names are left out.
result<std::vector<fileInfo>> listRecordFiles(const std::string& folder);

// The same for the names that end in `ending` (".claims"), in any letter case.
result<std::vector<fileInfo>> listFilesEnding(const std::string& folder, std::string_view ending);

// A file open for reading at any offset. Opened so that it stops no one:
// writers may append and the file may be renamed or removed meanwhile.
struct reader {
  reader() = default;
  reader(reader&& o) noexcept;
  reader& operator=(reader&& o) noexcept;
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;
  ~reader();

  // Reads up to n bytes at the offset; 0 at the end of the file.
  result<std::size_t> readAt(std::uint64_t offset, char* out, std::size_t n);

  std::string path;
  std::intptr_t handle = -1;
};

// Opens a regular file for reading (a device or pipe is refused).
result<reader> openForReading(const std::string& path);

// A file open for appending: every write goes to the end of the file, also
// when another program appends to it at the same time (O_APPEND,
// FILE_APPEND_DATA), and the file stays open to others' reads, writes and
// renames (full sharing on Windows).
struct appender {
  appender() = default;
  appender(appender&& o) noexcept;
  appender& operator=(appender&& o) noexcept;
  appender(const appender&) = delete;
  appender& operator=(const appender&) = delete;
  ~appender();

  // Appends the line (with its LF) in one write call. When the file's last
  // byte is not a LF (the torn line of a program killed mid-write), a LF
  // goes first, in the same write. On Windows the look at the last byte and
  // the write hold a lock against the other programs that append to the
  // file (the write alone is atomic on Windows but not under Wine); on
  // POSIX O_APPEND makes the write atomic, and a program that looks while
  // another's long line is still being copied in may add a blank line. An
  // error when the write did not take every byte.
  status appendLine(std::string_view line);

  // Flushes the file's data to the disk (fsync, FlushFileBuffers) and, when
  // this appender created the file, the folder entry that names it.
  status flush();

  std::string path;
  std::string folder;
  std::intptr_t handle = -1;  // the writing handle
  std::intptr_t probe = -1;   // Windows: a reading handle for the size, the last byte and the lock
  bool created = false;       // the open created the file
  std::uint64_t size = 0;     // its size when opened
};

// Opens folder/name for appending, creating the file (never the folder) when
// it is missing. A missing folder, a folder that is a file, a file that is
// not a regular file and a file another program holds locked are errors.
result<appender> openForAppend(const std::string& folder, const std::string& name);

// Renames the file when no file has the new name; false (and nothing done)
// when one has.
result<bool> renameNoReplace(const std::string& from, const std::string& to);

// Writes the bytes as the whole file, creating it or cutting it to nothing
// first; readable by everyone who may read the folder (0644 on POSIX). Not
// flushed to the disk: for short-lived files that a later one replaces.
status writeWholeFile(const std::string& path, std::string_view bytes);

// Moves the file over `to` in one step, replacing what had that name
// (rename, MoveFileExW with MOVEFILE_REPLACE_EXISTING): a reader finds the
// old file or the new one, never a part of either.
status replaceFile(const std::string& from, const std::string& to);

// Removes the file; one that is already gone is no error.
status removeFile(const std::string& path);

}  // namespace pv::record::files
