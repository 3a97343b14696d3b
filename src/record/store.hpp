// The record that outlives the run: every apply is one line in the station's
// own file of a record folder, flushed to the disk before the apply's reply
// is written, and every station's file in that folder is read back, so that
// the proof of the work survives the program and the next free Tag ID can
// skip the IDs that any station has given.
//
// THE FOLDER
//   ZORIVANTEL_PV_RECORD_DIR when set; else %LOCALAPPDATA%\PV Tag
//   Configurator\records on Windows and $XDG_STATE_HOME/pv-tag-configurator/
//   records (~/.local/state/... without XDG_STATE_HOME) on Linux. The folder
//   and its missing parents are created when the store opens (owner-only on
//   Linux); one that goes missing later is not created again, since on a
//   share that is gone the new folder would land on the local disk, out of
//   the other stations' sight. Several stations may share one folder (a
//   network share, a synced folder): no locks are taken between them.
//   The folder's identity (device and inode on POSIX, volume serial number
//   and file ID on Windows) is taken the first time it is seen. Another
//   folder at its path (a share unmounted from its mount point leaves the
//   bare local folder there) is the folder failing, unless it holds the
//   record as it was read (a file with the bytes the last read saw, or this
//   run's last line): then the record was moved, or the share mounted anew,
//   and the new identity is taken. So is every record file gone at once
//   while the folder had some. While it fails the folder is neither written
//   nor read: appends keep their lines in memory and say why (as for a
//   folder that is missing), what was read stays in the answers, and it
//   works again once the folder, or a record file in it, is back.
//
// THE FILES
//   Each station writes only <station>.jsonl (a run that finds another
//   program on it: <station>-<run>.jsonl, see below), and reads every
//   *.jsonl file in the folder: a file that a sync tool left beside it
//   ("LAB-1 (1).jsonl") is just one more file. Appends go to the end of the
//   file, whole lines at a time (when two programs append at the same
//   moment a blank line may come between two). Lines are never rewritten; the file only grows. When
//   it has reached 16 MiB, the next append first renames it to
//   <station>.<YYYY-MM-DD>.jsonl (the local date;
//   <station>.<YYYY-MM-DD>.2.jsonl and so on when the name is taken) and
//   begins a new one. Beside it, <station>.claims holds the IDs the station
//   is giving right now, before their lines exist (record/claims.hpp); the
//   store reads only *.jsonl.
//
// ANOTHER PROGRAM ON THE STATION'S FILE
//   Two computers with one station name on a synced folder each write their
//   own copy of <station>.jsonl, and the sync keeps one: the other's lines
//   are gone. So before each append, and at each read of the folder (the
//   first one notes how the file was when this run began), the store looks
//   at the station's file from where it last looked. A line of another run
//   of this station written since this run began (its run was not in the
//   folder then, or has a later apply than then), or a line this run wrote
//   there that is gone (the file replaced), means another program writes it
//   too; two programs of one station on one computer are found the same
//   way. The store then writes <station>-<run>.jsonl from then on, every
//   line of this run again first (readers take a twice-written entry once),
//   and the overview's stationProblem says so. Applies of this run that a
//   read no longer finds in the folder's files stay in the answers, not
//   saved, and are written again too. The lines keep the station's name,
//   and every line of the run is held in memory for this, for as long as
//   the run lasts.
//
// THE LINES (JSON Lines: one JSON object per line, UTF-8, LF)
//   An apply, fields in this order:
//     {"at":"2026-12-19T10:32:05+02:00","station":"LAB-1","run":"k3v9x2qa",
//      "seq":1,"port":"COM7","description":"USB-SERIAL CH340",
//      "serial":"A50285BI","fromId":5,"fromNetwork":"0042","toId":12,
//      "toNetwork":"0300","ok":true,"error":"","version":"1.0.3"}
//   (written on one line); a failed one has "tag" after "error":
//     ...,"ok":false,"error":"interrupted while writing the new values (the
//     program was ending)","tag":"unsaved","version":"1.0.3"}
//     at           local time with its UTC offset, to the second
//     station      the station's name (as in its file's name, which may be
//                  <station>-<run>.jsonl: see below)
//     run          the id of the program run: 8 characters of a-z and 2-9
//     seq          1 for the first apply of the run, then 2, 3, ...
//     port         the COM port; description and serial: the port's device
//                  description and USB serial number, "" when unknown
//     fromId, fromNetwork   what the tag held before: -1 and "" when unread
//     toId, toNetwork       what was asked; Network IDs are four digits
//     ok, error    the outcome, and the apply's message ("" on success)
//     tag          a failed apply only: what the tag may hold after it,
//                  "unchanged" (nothing was written), "unsaved" (written,
//                  not saved: its restart brings the saved values back),
//                  "maybe-saved" (cut short while saving), "saved" (saved,
//                  the restart not done); absent on success (saved by
//                  definition) and in lines of earlier versions. An apply
//                  cut short (the program ending, pv-tag stopped) is a
//                  failed line whose error begins "interrupted while"
//     version      the program version that wrote the line
//   The outcome of the tag's restart after an apply, a later line naming the
//   same station, run and seq:
//     {"at":"2026-12-19T10:32:19+02:00","station":"LAB-1","run":"k3v9x2qa",
//      "seq":1,"restart":"confirmed"}
//   "confirmed": the tag came back with its new values; "lost": it came
//   back with other values; "unseen": it did not come back in time.
//   Texts longer than 2000 bytes are cut; control characters are escaped.
//
// READING
//   Whoever wrote a line (another version, another station, a person), it
//   is read by its field names alone: unknown fields are ignored, and a
//   missing field or one of another type takes its default (an apply needs
//   only toId and toNetwork; a restart line needs run and seq; a line
//   without a station is the station named by its file, up to the first
//   "." or " ", but in a file named <station>-<run> whose lines name that
//   station and run, a file that a program moved to, that station; the
//   name alone does not make a file moved: a station may be called
//   "LAB-kitchen2"). A byte-order mark, CR LF line ends and blank lines are
//   fine. A line that is not a JSON object, lacks what it needs, or is
//   longer than 256 KiB is skipped and counted for its file, never fatal;
//   an unfinished last line (a program killed mid-write) counts the same
//   until it is finished. The same apply (station, run, seq) twice is read
//   once. Files are read again only when their size or time changed, and a
//   file that grew only from where the last read stopped.
//
// ORDER
//   Within one station's files, entries keep the order of their lines (a
//   clock set back does not reorder them); the stations are merged by time.
//
// THE IDS GIVEN
//   An ID counts as given on a network when a successful apply set it, or a
//   failed one whose tag is "maybe-saved" or "saved" (the tag may hold it
//   for good), unless the tag's restart came back "lost" (the tag was read
//   after the restart and holds other values, so no tag holds the ID by
//   this apply). "unseen" keeps it given: the tag may well hold it.
//
// A SHARE'S CACHED LISTING
//   The Windows SMB client keeps a share's folder listing and its files'
//   sizes and times for a while (about 10 s by default), so the listing may
//   not show yet a line that another station wrote just now. Before an ID
//   is proposed or its claim checked, the refresh reads each live file it
//   knows (a station's current file, not a rotated one) through its own
//   handle, from where the last read stopped to its end, whatever the
//   listing says (refreshMode::throughFiles), on every platform: a Linux
//   client of a share caches its attributes too, and on a local folder it
//   costs an open and a read of each such file. A station's file that
//   this run has never seen cannot be found that way: it shows once the
//   listing does (README.md, "The record on disk").
//
// Thread safety: one store serves every thread at once. An append waits
// only for other appends while it writes, and for the look at the station's
// file that ends a read of the folder; queries wait only for the short
// moments in which a read of the files takes its results in. A query's
// list is taken in one such moment and read without the lock (entryList),
// so a reply that writes a long list to a slow client holds up no one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "record/files.hpp"
#include "record/line.hpp"

namespace pv::record {

// The station's name made safe for a file name on every platform: ASCII
// letters, digits, "-" and "_" stay, and so do letters of other scripts
// (valid UTF-8 from U+00A1 on, but for invisible and formatting characters);
// every other character, "." and the space included, becomes "_". At most 64
// bytes. A reserved Windows device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9,
// in any letter case) gets a "_" after it; nothing left gives "station". So
// the name is never empty, never "." or "..", never holds a separator, and
// <name>.jsonl is a plain file name on Windows and Linux alike. Names that
// differ only in letter case share one file on Windows.
std::string stationName(std::string_view raw);

// This computer's station: ZORIVANTEL_PV_STATION when set, else the
// computer's name up to its first dot; through stationName.
std::string thisStation();

// Why there is no record folder to use.
struct folderError {
  std::string message;
  // The folder named is no folder of this system: on POSIX, a Windows path
  // (a drive letter, a \\server share), which would otherwise be a folder
  // of that odd name in the current folder.
  bool foreign = false;
};

// The record folder: `given` when not empty (pv-tag's --record-dir), else
// ZORIVANTEL_PV_RECORD_DIR when set, else the platform's default (see
// above). A folder named relative to the current folder is made absolute,
// against the current folder of the moment; an absolute one is given back
// as it is. An error when there is no home to put the default in, and when
// the folder named is foreign.
std::expected<std::string, folderError> recordFolder(std::string_view given = {});

// A new run id: 8 characters of a-z and 2-9 (without l, o, 0, 1) from the
// system's secure random source.
std::string newRunId();

struct options {
  std::string folder;   // the record folder
  std::string station;  // this station's name (the store puts it through stationName)
  std::string version;  // the program version, written on every line
  std::string run;      // the run's id; empty: newRunId()
  // A station's file is rotated when it has reached this size.
  std::uint64_t rotateBytes = 16 * 1024 * 1024;
  // The time that appends write; empty: the system clock and its zone.
  std::function<stamp()> clock;
  // The folder's record files as its listing gives them; empty:
  // files::listRecordFiles. Tests give one that lags behind the files, as a
  // share's cached listing does.
  std::function<result<std::vector<files::fileInfo>>(const std::string& folder)> listing;
};

// How refresh learns what changed.
enum class refreshMode {
  // The listing's sizes and times tell which files to read again.
  listing,
  // The same, and every live file that an earlier read knows is read on
  // through the file itself, from where that read stopped, whatever the
  // listing says (see A SHARE'S CACHED LISTING): before a next free ID is
  // proposed and before a claim is checked.
  throughFiles,
};

// What an append gives back: the entry's seq, whatever happened, and
// whether the line is on the disk.
struct appended {
  std::uint64_t seq = 0;
  // Success once the line (and every line kept before it) is written and
  // flushed. Otherwise why not, in plain words with the system's text; the
  // line is then kept in memory, in order, and written by a later append or
  // retryKept once the folder works again.
  status saved;
};

// Which entries a query wants, newest first.
struct query {
  std::string network = {};  // "" for all; else a Network ID of up to four digits
  std::string since = {};    // "" for all; else YYYY-MM-DD: applies on that local day or later
  std::string station = {};  // "" for all; else the station's name exactly
  std::size_t limit = 100;   // at most this many entries; 0 for all
  std::uint64_t before = 0;  // an entry's Id: only the entries after it in the list
};

struct page {
  std::vector<recordEntry> entries;  // newest first, each with its restart merged in
  bool more = false;                 // more entries match past the limit
  std::size_t unreadable = 0;        // lines of the folder's files that could not be read
};

// The entries of a query as a page holds them, each made only when it is
// asked for: a long list (every entry of a large record) costs 12 bytes an
// entry instead of the entries themselves, and it is answered from without
// the store's lock. It is the list as it was when the query was made:
// appends and reads of the folder meanwhile leave it as it is (it keeps
// what it shows of the store's memory alive, even when the folder is read
// anew). Copies share it; any thread may read it.
struct entryList {
  entryList();  // no entries
  ~entryList();
  entryList(const entryList&);
  entryList& operator=(const entryList&);

  std::size_t size() const;
  bool more() const;               // more entries match past the limit
  std::size_t unreadable() const;  // as in page

  // Entry i, 0 the newest, into `e` (its texts' storage is reused).
  void get(std::size_t i, recordEntry& e) const;

 private:
  friend struct store;
  struct impl;
  std::shared_ptr<const impl> d;
};

// One file's unreadable lines, reported once for each new count.
struct fileReport {
  std::string file;
  std::size_t lines = 0;
  std::string message;  // "2 lines of LAB-1.jsonl could not be read"
};

// Where the record lives and how it is doing.
struct overview {
  std::string folder;
  std::string station;
  std::string run;
  std::vector<std::string> stations;  // every station with an entry, sorted
  bool otherStations = false;         // a station other than this one has entries here
  std::size_t entries = 0;
  std::size_t unreadable = 0;
  std::size_t kept = 0;  // lines waiting in memory for the folder
  // Why lines are kept, or why the folder cannot be read (or is not the one
  // opened); "" when neither.
  std::string saveProblem;
  // Why this run writes <station>-<run>.jsonl: another program writes the
  // station's file too; "" when it does not.
  std::string stationProblem;
  // Both: stationProblem, "; " and saveProblem when both are there.
  std::string problem;
};

struct store {
  explicit store(options o);
  ~store();
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  // Creates the folder when it is missing and reads every file in it, which
  // takes the folder's identity and notes the station's file as it is. The
  // store works when this fails (its appends are kept in memory until the
  // folder works); the error says why the folder cannot be used.
  status open();

  // Appends one apply: sets At, Station, Run, Seq and Version (whatever the
  // caller put there), writes the line and flushes it to the disk. Returns
  // only after that, so the caller may write the apply's reply once it has
  // returned success. The entry is in the store's answers at once, saved
  // or not.
  appended appendApply(recordEntry e);

  // Appends the restart outcome of this run's apply `seq` ("confirmed",
  // "lost", "unseen"), the same way. An error (and nothing written) when
  // this run has no apply `seq`.
  appended appendRestart(std::uint64_t seq, std::string_view outcome);

  // Writes the kept lines, in order, when there are any: the caller's
  // periodic retry while the folder does not work. Succeeds when none are
  // left.
  status retryKept();

  // Reads what changed in the folder since the last look: new files, files
  // that grew (from where the last read stopped), files that were rewritten
  // or went away (then everything is read again, and the answers change in
  // one step). Then looks at the station's file for another program on it
  // (see above; a move writes this run's lines at once). The caller drives
  // it (a timer, or before an answer that must know the other stations'
  // latest); the answers in between come from memory. An error when the
  // folder cannot be listed or is failing; what was read before stays.
  // `mode`: whether the listing alone tells what changed (see refreshMode).
  status refresh(refreshMode mode = refreshMode::listing);

  // The entries that match, newest first. An error for a network or a date
  // not in the documented form, and for a `before` that names no entry
  // (then the list changed under the pager, and it should start again).
  result<page> find(const query& q);

  // The same entries as find, as a list made in one short step under the
  // lock, whose entries are made as they are read (see entryList): for a
  // reply that writes them as it goes.
  result<entryList> list(const query& q);

  // The folder, the stations in it and the state of the writing.
  overview describe();

  // The files whose count of unreadable lines changed since the last call,
  // each with its message, for the log.
  std::vector<fileReport> newReports();

  // The Tag IDs (0 to 63) given on the network by any station (see above),
  // ascending. The network as in query.
  std::vector<std::int64_t> takenIds(std::string_view network);

  // The first Tag ID after `after` within [from, to] (wrapping from `to` to
  // `from`; from `from` when `after` lies outside the range) that is neither
  // given on the network nor in alsoTaken; nothing when all are. An error
  // unless 0 <= from <= to <= 63 and the network is a Network ID.
  result<std::optional<std::int64_t>> nextFreeId(std::string_view network, std::int64_t from,
                                                 std::int64_t to, std::int64_t after,
                                                 std::span<const std::int64_t> alsoTaken = {});

  // The newest entry (of any outcome) for the port's USB serial number;
  // nothing for "" or a number the record does not know.
  std::optional<recordEntry> latestForSerial(std::string_view serial);

  // The newest apply that gave `id` on the network (as takenIds counts
  // them, a failed one whose tag may hold it included), for the duplicate
  // warning: its station and time.
  std::optional<recordEntry> earlierApply(std::string_view network, std::int64_t id);

  const options& settings() const;

 private:
  struct impl;
  std::unique_ptr<impl> d;
};

}  // namespace pv::record
