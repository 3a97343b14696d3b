// The command line's words for people, in English and Hebrew: the help of
// each command, the usage errors, the labels of the results, the progress
// steps and what an unfinished apply leaves on the tag. The JSON output
// never goes through here: it stays in the system's own English.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "cli/arguments.hpp"

namespace pv::cli {

enum class text {
  portsHeader,  // the heading of the ports table
  noPorts,      // no COM ports
  tagID,        // labels of read's result
  networkID,
  airRate,
  filter,
  role,
  roleTag,         // role 0 as a word
  updated,         // {0} Tag ID, {1} Network ID
  readFailed,      // {0} the system's message
  applyFailed,     // {0} the system's message
  portFailed,      // {0} the system's message
  listFailed,      // {0} the system's message
  idChange,        // {0} the ID read, {1} --id: a change needs --expect-id or --yes
  seeHelp,         // {0} the command's help invocation
  interrupted,     // the program was interrupted
  stateUnchanged,  // what the tag may hold now
  stateUnsaved,
  stateMaybeSaved,
  stateSaved,
  stepReading,  // the progress line's steps
  stepWriting,
  stepVerifying,
  stepSaving,
  stepRestarting,
  stepWaiting,  // the wait for the tag after its restart
  // After the restart: {0} the watch's note, as the log has it.
  restartConfirmed,
  restartLost,
  restartUnseen,
  interruptedWatching,  // an interrupt while waiting for the restarted tag
  recordNotSaved,       // {0} why: the apply's entry is not in the record on disk
  recordMoved,          // {0} the store's words: another program writes the station's file
  recordHeader,         // the heading of the record's table
  outcomeOK,            // the record's outcome words; {0} the apply's message
  outcomeFailed,
  outcomeFailedHeld,  // {0} the apply's message, {1} held...Word: what the tag may hold
  heldUnchangedWord,  // the record's words for a failed apply's tag
  heldUnsavedWord,
  heldMaybeSavedWord,
  heldSavedWord,
  restartConfirmedWord,  // the record's restart words
  restartLostWord,
  restartUnseenWord,
  noEntries,                 // {0} the folder: no entry matches
  noRecordYet,               // {0} the system's message: the folder does not exist yet
  recordUnusable,            // {0} the system's message: the folder cannot be read
  unreadableLines,           // {0} the store's report ("2 lines of X.jsonl could not be read")
  resultNotWritten,          // {0} the system's words: standard output took not all of the result
  recordFolderMadeAbsolute,  // {0} the folder as named, {1} the folder it is: it was relative
  portBeyondReach,           // after a COM name above COM999: why it cannot be opened
  portListedBeyondReach,     // {0} a listed port above COM999, {1} portBeyondReach
  startedAlone,              // pv-tag.exe started with a console of its own (from Explorer)
  pressAKey,                 // the console closes after a key
  // pv-tag batch:
  batchPlanHeader,    // the heading of the plan's table
  batchResultHeader,  // the heading of the result's table
  batchTagValues,     // {0} Tag ID, {1} Network ID
  batchSkipped,       // {0} why
  batchUnplanned,     // {0} why
  batchFailed,        // {0} the message
  batchLeftOut,       // {0} the ports left out by --all
  batchNoTags,        // --all found no port with a USB VID:PID
  batchAsk,           // {0} how many tags, {1} the network
  batchAskKeepGoing,  // {0}, {1} as batchAsk
  batchDeclined,      // the answer was not yes
  batchYesNeeded,     // no terminal to ask on, and no --yes
  batchNothingToDo,   // {0} the network: no tag of the plan is to be configured
  batchKeepingOn,     // keep going is on
  batchNewTag,        // {0} the port: keep going took a tag plugged in
  batchStepReading,   // "{0} reading" and so on: {0} the port
  batchStepWriting,
  batchStepVerifying,
  batchStepSaving,
  batchStepRestarting,
  batchStepConfirming,
  batchPortDone,       // {0} the port, {1} Tag ID, {2} Network ID, {3} batchRestart...
  batchPortFailed,     // {0} the port, {1} the message
  batchPortSkipped,    // {0} the port, {1} why
  batchPortUnplanned,  // {0} the port, {1} why
  batchRestartConfirmed,
  batchRestartUnseen,
  batchRestartUnknown,    // cut off while waiting for the restarted tag
  batchDoneResult,        // the result table's words for a done port; {0} batchRestart...
  batchSummary,           // {0} done, {1} failed, {2} skipped
  batchSummaryUnplanned,  // {0} not planned (added to the summary when there are any)
  batchSummaryExits,      // {0} the failures by kind, "1 port error, 1 refused"
  batchKindPort,          // {0} how many: the kinds of failure, by exit status
  batchKindNoAnswer,
  batchKindRefused,
  batchKindRecord,
  batchKindInterrupted,   // cut off at work by the interrupt
  batchRecordNotSaved,    // {0} how many, {1} why
  batchProgress,          // {0} at work, {1} done, {2} failed, {3} seconds
  batchInterrupted,       // {0} how many ports were cut off at work
  batchInterruptedEarly,  // before anything was written
  batchKeepGoingEnded,
  batchCutOffPort,   // {0} the port, {1} what its tag may hold
  batchCutWatching,  // what a tag cut off while its restart was awaited holds
  count,             // not a text: how many there are (texts.cpp has a row for each)
};

// The text in lang with {0}, {1}, ... filled in.
std::string say(language lang, text t, std::initializer_list<std::string_view> values = {});

// The usage error in the given language; in English it is the JSON's "error".
std::string usageMessage(const usageError& e, language lang);

// The help of a command (none: the program's), ending in a line feed.
std::string helpText(command c, language lang);

// The language when --lang is not given: the system's, Hebrew when its
// locale is Hebrew, else English (platform files: LC_ALL, LC_MESSAGES,
// LANG; the user's UI language on Windows). On Windows English whenever
// standard output or error is a console: neither the console host nor
// Windows Terminal lays right-to-left text out, so Hebrew there reads
// backwards; a pipe or a file keeps the system's language, in logical
// order, for whatever reads it.
language defaultLanguage();

}  // namespace pv::cli
