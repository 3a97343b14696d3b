// Claims: the Tag IDs that a run is about to give, shown to every station
// on the record folder before the apply's line can show them. An apply's
// line is written when the apply ends, seconds after its ID was chosen; two
// stations that chose in those seconds would both give the same ID. So a
// run claims the ID it proposes or applies, next-free passes over the IDs
// that other runs claim, and an apply looks once more right before it first
// writes to the tag.
//
// WHEN A RUN CLAIMS
//   At the batch's plan (every planned ID), when the page proposes the next
//   ID in its provisioning mode (the page's one proposal: a new one replaces
//   it), and at the start of every other apply (the page's, pv-tag apply,
//   each port of a batch). A claim of an ID that the run already claims on
//   that network keeps the earlier claim's time: the run has held it since.
//
// THE FILE
//   <station>.claims beside <station>.jsonl: not .jsonl, so that the
//   record's readers never take a claim for an apply. JSON Lines, one claim
//   a line, fields in this order:
//     {"network":"0300","id":20,"station":"LAB-1","run":"k3v9x2qa",
//      "at":1797669125123,"until":1797669245123}
//   at and until in milliseconds since 1970-01-01 UTC: when the run first
//   claimed the ID, and when the claim lapses (120 s after it was last
//   made or renewed). The file is written whole, as a temporary
//   <station>.<run>.claims.tmp in the folder (no reader lists that name)
//   renamed over <station>.claims, so a reader sees the old file or the new
//   one; it is removed when no claim is left in it. Not flushed to the
//   disk: a claim lives two minutes, and one lost to a power cut is gone
//   with the apply it stood for.
//
// TWO PROGRAMS OF ONE STATION
//   share <station>.claims: each writes its own run's claims and keeps the
//   lines of the other runs that it read just before (read, change, rename).
//   Two such writes at the same moment may still lose the first one's
//   change; the loser's claim is back with its next write (its apply's
//   check renews it), and the record's lines are never at stake. Claims are
//   told apart by station and run: another program of the same station
//   counts as another claimant.
//
// READING
//   Every *.claims file in the folder (a sync tool's copy too), and, since a
//   share's cached listing may not show yet a file made again a moment ago,
//   every claims file this run has seen listed and the <station>.claims of
//   every station in the record, opened by name; a file that cannot be
//   read, is larger than 1 MiB, or a line that is not such a claim is
//   passed over, never fatal. A claim counts while until is later than
//   now, and until the apply's line supersedes it: a line of the same
//   station and run for the same ID and network, at or after the claim's
//   second (success or failure: a failed apply has not given the ID). The
//   run that wrote it drops it from its file once its apply's line is on
//   the disk. This run's own claims never stand in its own way.
//
// WHO WINS
//   Right before its first write an apply reads the claims again (and the
//   record), and stops, writing nothing, when another run claimed the same
//   ID on the same network earlier, or gave it since this run claimed it:
//   "Tag ID 20 on network 0300 was just claimed by station LAB-2; the next
//   free one is 21". Earlier is the smaller at; equal ones are ordered by
//   station name, then run id, so both sides agree who goes first. The
//   stations' clocks are taken to agree, as the record's order by time
//   takes them; a clock that is off only moves a claim's end.
//
// WHAT IS LEFT
//   A claim is seen once its file has reached the other station. On one
//   folder that is at once; a synced folder brings it late, and two applies
//   that begin within that delay of each other (less the time from the
//   claim to the check: the two reads of the tag) may still give one ID
//   twice. README.md gives the measured figures.
//
// Thread safety: one book serves every thread; it never calls back into the
// store while the store waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "record/store.hpp"

namespace pv::record {

// How long a claim lasts after it was made or renewed.
inline constexpr std::chrono::milliseconds claimLifetime = std::chrono::seconds(120);

// The slots a run claims under: each holds the IDs of one purpose, and a new
// claim under a slot replaces what it held.
namespace claim_slots {
inline constexpr std::string_view proposal = "proposal";  // the page's proposal
inline constexpr std::string_view apply = "apply";        // the page's apply, pv-tag apply
inline constexpr std::string_view plan = "plan";          // a batch's plan
// A port of a batch: "port " and the port's name.
inline std::string port(std::string_view name) { return "port " + std::string(name); }
}  // namespace claim_slots

// One claim as its file holds it.
struct claim {
  std::string network;  // four digits
  std::int64_t id = 0;  // 0 to 63
  std::string station;
  std::string run;
  std::int64_t at = 0;     // milliseconds since 1970-01-01 UTC
  std::int64_t until = 0;  // the same
};

// A claims file's lines: every claim that reads, in the file's order.
std::vector<claim> parseClaims(std::string_view text);

// The line of a claim, with its LF.
std::string encodeClaim(const claim& c);

struct claimOptions {
  // Now in milliseconds since 1970-01-01 UTC; empty: the system clock.
  std::function<std::int64_t()> clock;
  std::chrono::milliseconds lifetime = claimLifetime;
  // Told why this run's claims could not be written, once for each new
  // reason, and when they can be again.
  std::function<void(std::string_view)> note;
  // The folder's claims files as its listing gives them; empty:
  // files::listFilesEnding. Tests give one that lags behind the files, as a
  // share's cached listing does.
  std::function<result<std::vector<files::fileInfo>>(const std::string& folder)> listing;
};

class claims {
 public:
  // The store's folder, station and run are the claims'.
  explicit claims(store& s, claimOptions o = {});
  ~claims();
  claims(const claims&) = delete;
  claims& operator=(const claims&) = delete;

  // Makes the slot hold exactly these IDs on the network (none: it is
  // emptied) and writes this run's file. An error for a network that is no
  // Network ID or an ID outside 0-63 (nothing changes), and when the file
  // could not be written (the claims are held in memory all the same).
  status hold(std::string_view slot, std::string_view network, std::span<const std::int64_t> ids);
  status hold(std::string_view slot, std::string_view network, std::int64_t id) {
    return hold(slot, network, std::span<const std::int64_t>(&id, 1));
  }

  // Drops every claim of this run for the ID on the network (its apply's
  // line is on the disk, or the apply never began) and writes the file.
  void release(std::string_view network, std::int64_t id);

  // The IDs that other runs claim on the network now, ascending: every
  // claims file is read again. The store's lines are what they were at the
  // caller's last refresh.
  std::vector<std::int64_t> claimedByOthers(std::string_view network);

  // The check right before an apply's first write: renews the slot's claim
  // of the ID, reads the folder again (the record and the claims), and
  // refuses when another run claimed the ID on the network earlier or gave
  // it since this run's claim; the message names that station and the next
  // free ID within [from, to] after this one.
  status confirm(std::string_view slot, std::string_view network, std::int64_t id,
                 std::int64_t from = 0, std::int64_t to = 63);

  // This run's claims as its file holds them, in the file's order.
  std::vector<claim> held();

 private:
  struct impl;
  std::unique_ptr<impl> d;
};

}  // namespace pv::record
