// The two tag operations the user asks for: read the settings, and apply a
// new Tag ID and Network ID. Each is a fixed run of exchanges with bounded,
// logged retries, on one link, which tells of each step. The caller holds
// the operation lock throughout.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "tag/link.hpp"
#include "tag/parser/parser.hpp"

namespace pv::tag {

// Why a configuration that was read is refused at once, without a retry.
inline constexpr std::string_view notATag = "connected device is not configured as a tag";

// Tag ID, role, air-rate code and filter (Network stays 0): up to three
// passes over both command forms. A device whose role is not 0 is refused
// at once, without a retry (notATag).
result<TagConfig> queryConfig(link& l);

// The Network ID, with the same passes.
result<std::int64_t> queryNetwork(link& l);

// Both reads, once (the read on connect and on request; the read after a
// restart names its own step); the messages start "GETCFG failed: " or
// "GETPAN failed: ". A line that has gone ends the read at once, with no
// retry: "GETCFG failed: the tag was disconnected (<the port's error>)",
// the line closed.
result<TagConfig> readValues(link& l, std::string_view step = steps::reading);

// What the tag may hold after an apply that failed on its own, by the last
// step it reached (as the link heard of them) and whether its save drew no
// error word (applyTrace::saved): unchanged before the first write, saved
// after a save that went through, else unsaved.
std::string_view heldAfterFailure(std::string_view lastStep, bool saved);

// What the tag may hold after an apply cut short (the port closed under it)
// at this step: unchanged before the first write, unsaved while writing or
// verifying, maybe-saved while saving, saved once restarting.
std::string_view heldAtStep(std::string_view step);

// The error of an apply cut short at this step, in plain words, of kind
// interrupted: "interrupted while writing the new values (<why>)", why being
// what cut it ("the program was ending").
error interruptedAt(std::string_view step, std::string_view why);

// What an apply saw before its first write, for the run's record.
struct applyTrace {
  bool checked = false;             // the values passed the range and format check
  std::optional<TagConfig> before;  // the read made before any write, when it succeeded
  bool saved = false;  // AT+SAVE drew no error word, and no late one came with the restart
  // "RESTART failed: <line>" when the restart exchange held an error line
  // that was not the save's (a refusal, or a boot banner with an error word
  // in it): the apply succeeded as far as it can tell, and the read after
  // the restart decides. A confirmed tag makes it a success; anything else
  // makes it a failure with this message. "" for a plain restart.
  std::string restartDoubt;
};

// Writes id and the four-digit network, keeping the air rate and filter
// just read, verifies by reading back (three attempts), enables reporting,
// saves, restarts the tag and closes the line. The read before the writes
// is made twice and each verification read three times, and they must agree
// ("GETCFG failed: the tag gave two different answers: ..."). Refuses without
// writing anything when the values are out of range or the tag's ID is not
// expectedId. The save's refusal during the restart fails it ("SAVE failed:
// ..."); another error line there succeeds with trace->restartDoubt set
// (the caller's read after the restart decides; without a trace, the apply
// just succeeds). On failure the port is left open, unless the line has
// gone: then it is closed and no further attempt is made; nor is one made
// on a line that was closed under the apply (shutdown, an interrupt: "tag
// is not connected"). trace,
// when given, learns how far the apply got before writing; nothing else
// changes with it. expectedNetwork, when given, is checked like expectedId
// (a batch knows both from its plan). beforeWriting, when given, is called
// once the reads and the checks have passed, right before the first write;
// its error refuses the apply with its message, nothing written (the caller
// above knows who else may be giving this ID).
result<TagConfig> applyValues(link& l, std::int64_t id, std::string_view network,
                              std::int64_t expectedId, applyTrace* trace = nullptr,
                              std::optional<std::int64_t> expectedNetwork = std::nullopt,
                              const std::function<status()>& beforeWriting = {});

}  // namespace pv::tag
