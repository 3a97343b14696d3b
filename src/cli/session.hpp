// Inside the command line: what its commands share (run.cpp has read, apply
// and record; batch.cpp the several tags at once): the command in progress
// as the interrupt sees it, the JSON of a failure, the exit status of a
// failed exchange and the record on disk of this run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cli/arguments.hpp"
#include "cli/line.hpp"
#include "cli/output.hpp"
#include "cli/texts.hpp"
#include "core/json.hpp"
#include "core/stop.hpp"
#include "record/claims.hpp"
#include "record/store.hpp"
#include "tag/link.hpp"

namespace pv::cli {
// What an unfinished or failed apply may have left on the tag, in the
// JSON's words (the record line's too: tag::held) and in the people's.
struct tagState {
  std::string_view json;
  text words;
};
inline constexpr tagState unchanged{tag::held::unchanged, text::stateUnchanged};
inline constexpr tagState unsaved{tag::held::unsaved, text::stateUnsaved};
inline constexpr tagState maybeSaved{tag::held::maybeSaved, text::stateMaybeSaved};
inline constexpr tagState saved{tag::held::saved, text::stateSaved};

// What cut an apply short when an interrupt did, in its record line
// ("interrupted while writing the new values (pv-tag was stopped)").
inline constexpr std::string_view stoppedWhy = "pv-tag was stopped";

// The state of a tag::held word (unchanged for any other).
const tagState& stateOf(std::string_view held);

// The one command in progress, as the interrupt sees it.
struct session {
  options opts;
  language lang = language::en;
  output out;
  stopSource stop;
  std::mutex mu;                      // guards line, finished, watching and interruptBatch
  std::shared_ptr<portLine> line;     // while a port is open
  bool finished = false;              // the command's outcome is known: an interrupt waits
  bool watching = false;              // the apply is done: waiting for the restarted tag
  std::atomic<bool> stopping{false};  // the interrupt has begun: the command says nothing more
  // The batch's own ending, set while a batch is planned or runs: the
  // interrupt hands over to it (on the interrupt's thread; it ends the
  // process).
  std::function<void()> interruptBatch;
  // Set while an apply whose values passed the check runs, until the
  // command knows its outcome: the interrupt, when it comes first, writes
  // the apply's line through it (failed, interrupted at `step`) and learns
  // why it is not saved ("" when it is). It returns within
  // recordOnEndWait, whatever the disk does.
  std::function<std::string(std::string_view step)> recordCut;
};

// The JSON of a result, one line: the API's writer, with no control
// character left raw (jsonWithoutControls). For output::data.
std::string jsonText(const jsonValue& v);

// {"error", "exit", "ok": false}, with "tag" when the state is given.
jsonValue errorJSON(std::string_view message, int code, const tagState* state = nullptr);

// The exit status of a failure by its kind: a port that could not be
// opened or went away (3), no valid answer (4), a value to mend (2), the
// record not written (5), an interrupt (130), else the tag's refusal (1).
int exitOfKind(errorKind kind);

// Once the interrupt has begun, the command thread only waits for the end.
void yieldToInterrupt(session& s);

// A failure of the command: the message for people, and the JSON object.
int failed(session& s, text words, std::string_view message, int code,
           const tagState* state = nullptr);

// The record on disk for this run: the folder of --record-dir, else the
// usual one (ZORIVANTEL_PV_RECORD_DIR, else the user's), this station's
// file, this run's id, and the run's claims of the IDs it is about to give.
// Opened (the folder made when missing) when an apply first needs it.
struct runRecord {
  std::unique_ptr<record::store> store;
  std::unique_ptr<record::claims> claims;  // on store
  std::string problem;                     // why there is no folder to write to, "" when there is
};
runRecord openRecord(const options& o);

// Why the append did not save its line ("" when it did).
std::string notSaved(const runRecord& r, const record::appended& a);

// Says on standard error that another program writes the station's file
// and this run wrote a file of its own, when the record found that.
void tellRecordMoved(session& s, const runRecord& r);

// pv-tag batch (batch.cpp).
int runBatch(session& s);

}  // namespace pv::cli
