// Whether the record folder is still the one this run opened.
#include "record/store_impl.hpp"

#include <algorithm>

namespace pv::record {

result<std::vector<files::fileInfo>> store::impl::listFolder() const {
  return opt.listing ? opt.listing(opt.folder) : files::listRecordFiles(opt.folder);
}

std::string store::impl::changedText() const {
  return "the record folder " + opt.folder +
         " is not the folder this program opened (a share or drive that went away leaves "
         "another folder in its place); the entries are kept in memory until it is back, or "
         "restart the program to begin a record there";
}

std::string store::impl::vanishedText() const {
  return "every record file in the record folder " + opt.folder +
         " has gone at once (a share or a sync that went away?); the entries are kept in "
         "memory until the files are back, or restart the program to begin a record there";
}

// Two proofs are tried: a known file still holding the bytes that ended the last read, or lastLine
// standing whole in lastName. A file that does not open proves nothing either way, so the search
// goes on.
bool store::impl::recordIsHere() {
  for (const knownFile& k : known) {
    auto r = files::openForReading(files::join(opt.folder, k.name));
    if (!r) continue;
    auto same = sameBytesBefore(*r, k.offset, k.before);
    if (same && *same) return true;
  }
  if (lastName.empty()) return false;
  auto r = files::openForReading(files::join(opt.folder, lastName));
  if (!r) return false;
  std::vector<char> buf(readChunk);
  std::string line;
  for (std::uint64_t pos = 0;;) {
    auto got = r->readAt(pos, buf.data(), buf.size());
    if (!got || *got == 0) break;
    for (std::size_t i = 0; i < *got; ++i) {
      if (buf[i] == '\n') {
        // lastLine is compared without its LF, and only once an LF has been met, so an unfinished
        // tail never matches.
        if (line == lastLine) return true;
        line.clear();
      } else if (line.size() <= lastLine.size()) {
        // Growth stops one byte past lastLine: with a lastLine of 300 bytes, a longer line is held
        // at 301, which cannot compare equal and bounds the memory.
        line += buf[i];
      }
    }
    pos += *got;
  }
  return false;
}

bool store::impl::recordFilesThere(const std::vector<files::fileInfo>* list) {
  if (list) return !list->empty();
  for (const knownFile& k : known)
    if (files::openForReading(files::join(opt.folder, k.name))) return true;
  if (!lastName.empty() && files::openForReading(files::join(opt.folder, lastName))) return true;
  auto listed = listFolder();
  // A listing that fails counts as files being there, so that its error is not mistaken for an
  // emptied folder.
  return !listed || !listed->empty();
}

status store::impl::folderIsOurs(const std::vector<files::fileInfo>* list, bool filesToo) {
  auto id = files::identify(opt.folder);
  if (!id) return std::unexpected(id.error());
  std::lock_guard l(folderMu);
  // A file system that gives no identity leaves only the files to tell.
  bool told = id->volume != 0 || id->object != 0;
  if (told && !identity) {
    // The first identity seen is taken unchecked; a later, different one needs recordIsHere, which
    // reads known and lastName and so runs under folderMu.
    identity = *id;
  } else if (told && *id != *identity) {
    if (!recordIsHere()) return fail(changedText());
    identity = *id;
  }
  // A folder that had no record file yet may be empty without failing.
  if (filesToo && (!known.empty() || !lastName.empty()) && !recordFilesThere(list))
    return fail(vanishedText());
  return {};
}

void store::impl::rememberKnown() {
  std::vector<knownFile> files;
  for (const auto& [name, p] : read)
    if (p.offset > 0 && !p.before.empty()) files.push_back({name, p.offset, p.before});
  // The station's own files go first, so that recordIsHere usually opens just one.
  std::stable_partition(files.begin(), files.end(), [&](const knownFile& k) {
    return k.name == sharedName || k.name == movedName;
  });
  // The list is built before locking, which keeps folderMu only for the swap.
  std::lock_guard l(folderMu);
  known = std::move(files);
}

}  // namespace pv::record
