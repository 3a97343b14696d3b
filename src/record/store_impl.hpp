// The store's state and its steps, shared by its files: store_folder.cpp
// (is the folder still the one opened), store_write.cpp (this run's lines),
// store_follow.cpp (reading the folder's files as they grow) and
// store_queries.cpp (the answers).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/files.hpp"
#include "record/store.hpp"
#include "record/store_index.hpp"

namespace pv::record {

// How far a file has been read.
struct progress {
  std::uint64_t offset = 0;         // just after the last whole line taken in
  std::uint64_t size = UINT64_MAX;  // as listed (or read) at the last read; unknown before one
  std::int64_t mtime = 0;
  bool skipping = false;  // inside a line longer than the limit
  // The last read, through the file itself, went past the size the listing
  // gave (a share's client keeps its listing for a while): until a listing
  // shows that much, its size and time say nothing of a rewrite, and the
  // file is read on from its offset at every look.
  bool pastListing = false;
  std::string before;  // the bytes just before offset
};

// This run's entries that the files have not given back yet: kept ones and
// those written since the last read.
struct ownEntry {
  recordEntry e;
  stamp when;
};

// A line of this run, as written (with its LF).
struct runLine {
  std::string text;
  std::uint64_t seq = 0;
  bool restart = false;
  bool inShared = false;  // flushed to the station's file <station>.jsonl
};

// How far the look before each append has gone through the station's file,
// and the runs of this station that were in the folder when this run began.
struct ownScan {
  bool ready = false;  // the first look (the state when this run began) is taken
  std::uint64_t offset = 0;
  std::string before;                                      // the bytes just before offset
  std::map<std::string, std::uint64_t, std::less<>> runs;  // run: its highest seq then
  std::set<std::pair<std::uint64_t, bool>> seen;  // this run's lines (seq, restart) seen in it
};

// What the look found: another run's line written after this run began,
// or lines of this run gone from the file.
struct sharing {
  std::string run;  // the other run; "" when lines are lost
  std::string at;   // when its line was written, as it says
};

// A file the folder was read with: where the last read stopped and the
// bytes before that place, to know the file again.
struct knownFile {
  std::string name;
  std::uint64_t offset = 0;
  std::string before;
};

// The bytes just before `offset` are still `before`: a file only grows, so
// other bytes there mean it was rewritten or replaced.
result<bool> sameBytesBefore(files::reader& r, std::uint64_t offset, const std::string& before);

// Up to checkBytes bytes just before `offset`, to know the file again at
// the next read; none when they cannot be read.
std::string bytesBefore(files::reader& r, std::uint64_t offset);

// The lines of a file read in chunks. A line longer than maxLineBytes is
// not held: the rest of it is passed over.
class lineSplitter {
 public:
  explicit lineSplitter(bool skipping = false) : skipping_(skipping) {}

  // The chunk's lines: whole(text) for each line its LF ends (without the
  // LF), tooLong() once a line passes the limit, and after every LF
  // next(end), `end` the chunk's bytes up to and with that LF.
  template <typename Whole, typename TooLong, typename Next>
  void feed(std::string_view chunk, Whole&& whole, TooLong&& tooLong, Next&& next) {
    for (std::size_t i = 0; i < chunk.size();) {
      std::size_t lf = chunk.find('\n', i);
      std::size_t end = lf == std::string_view::npos ? chunk.size() : lf;
      if (!skipping_) {
        line_.append(chunk.substr(i, end - i));
        if (line_.size() > maxLineBytes) {
          line_.clear();
          skipping_ = true;
          tooLong();
        }
      }
      if (lf == std::string_view::npos) break;
      if (!skipping_) whole(std::string_view(line_));
      skipping_ = false;
      line_.clear();
      i = lf + 1;
      next(i);
    }
  }

  // Inside a line longer than the limit.
  bool skipping() const { return skipping_; }
  // The bytes after the last LF (none while skipping).
  const std::string& rest() const { return line_; }

 private:
  std::string line_;
  bool skipping_ = false;
};

// A successful apply gives its ID; so does a failed one after which the tag
// may hold it saved (cut short while saving, or failing after the save).
inline bool entryGivesId(const recordEntry& e) {
  return e.OK || e.Tag == maybeSavedWord || e.Tag == savedWord;
}

inline bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A query's list: views of the texts and of each stream's entries, and the
// places of the entries that matched, each with the restart it had then.
struct entryList::impl {
  struct item {
    std::uint32_t stream = 0;  // ownStream: own[index]
    std::uint32_t index = 0;
    std::uint32_t restart = 0;
  };
  struct streamView {
    std::string name;
    growingList<slot>::view slots;
  };
  textPool::view texts;
  std::vector<streamView> streams;
  std::vector<item> items;
  std::vector<recordEntry> own;  // this run's entries not yet read back, as they were
  bool more = false;
  std::size_t unreadable = 0;
};

struct store::impl {
  options opt;
  std::string sharedName;  // <station>.jsonl
  std::string movedName;   // <station>-<run>.jsonl

  // Appends, one at a time: the seq, this run's lines and the station's file.
  std::mutex writeMu;
  std::uint64_t lastSeq = 0;
  // Every line of this run, in order; those from savedUpTo on are kept in
  // memory, not yet on the disk. Added to under stateMu too: the reading
  // side looks at them under it.
  std::vector<runLine> lines;
  std::size_t savedUpTo = 0;
  // Another program was found writing the station's file: this run writes
  // movedName from then on.
  bool moved = false;
  ownScan scan;

  // The folder this run opened: its identity, and what is known to be in
  // it. Held while the files are looked at, with no other lock taken.
  std::mutex folderMu;
  std::optional<files::folderIdentity> identity;
  std::vector<knownFile> known;    // the files of the last read, this station's first
  std::string lastName, lastLine;  // this run's last line on the disk (no LF), and its file

  // Reading the folder, one reader at a time; guards `read`.
  std::mutex loadMu;
  std::map<std::string, progress, std::less<>> read;
  bool loadedOnce = false;

  // What queries see.
  std::mutex stateMu;
  snapshot snap;
  std::vector<ownEntry> own;
  std::map<std::uint64_t, std::string> ownRestarts;  // this run's outcomes, by seq
  std::map<std::string, std::size_t, std::less<>> reported;
  std::size_t keptCount = 0;
  std::string writeProblem;
  std::string folderProblem;
  std::string stationProblem;  // why this run writes movedName
  std::string ownFamily;       // the family of the file this run writes
  bool lostOwn = false;        // a read found lines of this run gone from the files
  // The list, oldest first; rebuilt when it is asked for after a change.
  std::vector<ref> order;
  bool orderDirty = true;
  std::int64_t orderLatest = INT64_MIN;  // the latest time in it
  std::vector<std::string> stations;

  explicit impl(options o) : opt(std::move(o)) {
    // Whatever the caller passed, the file name stays a plain name.
    opt.station = stationName(opt.station);
    if (opt.run.empty()) opt.run = newRunId();
    if (!opt.clock) opt.clock = localNow;
    sharedName = opt.station + ".jsonl";
    movedName = opt.station + "-" + opt.run + ".jsonl";
    ownFamily = opt.station;
  }

  // ---- the folder (folderMu is taken here): store_folder.cpp

  result<std::vector<files::fileInfo>> listFolder() const;

  std::string changedText() const;

  std::string vanishedText() const;

  // (folderMu held) The folder holds the record this run knows: a file of
  // the last read with the bytes it had, or this run's last line.
  bool recordIsHere();

  // (folderMu held) A record file is in the folder: one this run knows, or
  // any that the list (or a listing of its own) shows.
  bool recordFilesThere(const std::vector<files::fileInfo>* list);

  // The folder is still the one this run opened. Its identity is taken the
  // first time it is seen; another one (a share unmounted from its mount
  // point, a new folder made in its place) is the folder failing, unless
  // the record this run knows is in it (the folder was moved back, the
  // share mounted anew). So is every record file gone at once (unless
  // !filesToo). `list`: the folder's listing, when the caller has one.
  status folderIsOurs(const std::vector<files::fileInfo>* list, bool filesToo = true);

  // The files this read knows, with the bytes before where it stopped, for
  // the folder's check (this station's files first: the likeliest to be
  // there at the next look).
  void rememberKnown();

  // ---- writing (writeMu held): store_write.cpp

  const std::string& fileName() const { return moved ? movedName : sharedName; }

  result<files::appender> openOwnFile();

  status setWriteProblem(status why);

  // Looks at the station's file from where the last look stopped. A line
  // of another run of this station written since this run began (not in
  // the folder when it began), or a line this run wrote there that is gone
  // (the file replaced by another computer's copy or a sync's), means that
  // another program writes it too. The first look only notes the runs it
  // finds. Nothing when the file cannot be read: the write says why.
  std::optional<sharing> lookAtOwnFile();

  // One line of the station's file, for the look: this run's lines are
  // seen; the first look notes the other runs and their highest seq, a
  // later one finds a run that was not there then or has a later apply
  // (`found`, the first one). `first`: the line begins the file.
  void noteOwnFileLine(lineReader& reader, std::string_view text, bool first,
                       std::optional<sharing>& found);

  // From now on this run writes a file of its own name, every line of the
  // run again first (a reader takes a twice-written line once), and the
  // record says why.
  void moveOut(const sharing& why);

  // The look before each write: another program on the station's file
  // moves this run to its own; lines of this run gone from the files are
  // written again.
  void lookAndMove();

  status writeKept();

  // The state of the station's file when this run began, from the first
  // read of the folder: where the look at the file starts, and every run
  // of this station then in the folder with its highest seq. (loadMu and
  // writeMu held.)
  void takeBaseline();

  // ---- reading (loadMu held): store_follow.cpp

  // Adds a stream for the file to the snapshot.
  static std::uint32_t addStream(snapshot& s, const std::string& name);

  // A file named <station>-<run> whose line names that station and run is
  // a file that a program moved to: its lines without a station are that
  // station's, not one named <station>-<run>.
  static void placeMoved(snapshot& s, stream& st, std::string_view station, std::string_view run);

  slot toSlot(snapshot& s, const stream& st, const recordEntry& e);

  // Takes parsed lines into the snapshot's stream. `live`: the snapshot is
  // the one queries see, and stateMu is held; this run's own list then
  // loses the entries the file has given back.
  void takeIn(snapshot& s, std::uint32_t si, std::vector<std::optional<lineValue>>& lines,
              bool live);

  // A restart line into the apply it is for, or kept until that apply is
  // read (it may be in a file read later).
  static void takeRestart(snapshot& s, stream& st, const restartNote& n);

  // Only this run's oldest entries came back, from the end of this
  // station's current file: the merge would give the same list with each
  // in its new place, so they are moved there instead (else the list is
  // made again). `ownBefore`: the seqs of this run's unread entries before.
  void placeCameBack(const stream& st, const std::vector<std::pair<std::uint64_t, ref>>& cameBack,
                     const std::vector<std::uint64_t>& ownBefore);

  // The file holds the entry now (even one still kept after a failed flush:
  // its line reached the file after all).
  void dropOwn(std::uint64_t seq);

  // This run's outcomes, also for applies whose restart line is still kept.
  void applyOwnRestarts(snapshot& s);

  // Takes the lines read into the snapshot's stream (under stateMu when
  // `live`), if there are any.
  void takeLines(snapshot& s, std::uint32_t si, std::vector<std::optional<lineValue>>& lines,
                 bool live);

  // Reads the file from where the last read stopped into the snapshot's
  // stream. `live`: the snapshot is the one queries see, so take the lock
  // for each batch. False in `rewritten` when the bytes before the read
  // position changed: then the file must be read again from its start.
  status readFile(snapshot& s, std::uint32_t si, progress& p, const files::fileInfo& info,
                  bool live, bool& rewritten);

  // Everything again, into a new snapshot that replaces the old one in one
  // step. On a failure the old one stays (unless there was none yet).
  status loadAll(const std::vector<files::fileInfo>& list);

  // This run's applies that the files no longer hold (a file replaced or
  // removed under it): in memory again, not saved, so that no answer loses
  // them; the next write puts them on the disk again. (stateMu held.)
  void takeBackLost(std::optional<std::uint32_t> station, std::optional<std::uint32_t> run);

  status refreshLocked(refreshMode mode);

  status readChanges(refreshMode mode);

  // ---- answering (stateMu held): store_queries.cpp

  // The files of one station, in order, with this run's unread entries last.
  void rebuildOrder();

  bool lastIsOurs() const;

  recordEntry entryOf(ref r) const;

  // idOf(r) == id, looked at cheaply first: the low half is the seq (or
  // the line's place), so most entries are passed over without hashing.
  bool hasId(ref r, std::uint64_t id) const;

  std::uint64_t idOf(ref r) const;

  // A filter on the fields that queries look at, for both kinds of entry.
  struct matcher;

  std::optional<recordEntry> newest(const matcher& m);

  std::size_t unreadableLines() const;
};

}  // namespace pv::record
