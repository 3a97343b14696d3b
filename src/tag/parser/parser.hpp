// Reply parsers for the tag's two read commands.
//
// The text a parser sees is everything gathered since the command was
// written: the echoed command, unsolicited ranging lines, bytes that are not
// UTF-8, and maybe the first half of a line whose rest is still on its way.
// So a parser searches the whole text, ignores what surrounds the values it
// needs, and rejects text that does not (yet) satisfy it rather than guess;
// the exchange calls it again when more text arrives.
//
// A number is a value only when a delimiter closes it: white space (space,
// tab, line feed, vertical tab, form feed, carriage return), ",", ";",
// ".", ")", "]", "}" (the punctuation that closes a labelled field: "AIR
// RATE: 6.8" reads 6), or NUL (the terminator of a C string, which some
// firmware sends). Followed by anything else (a letter, as when a ranging
// line lands inside the number, a further digit, a sign, another byte that
// is not text) it is no value. A number at the very end of the text
// counts: it is the parser's answer for the text so far, and the exchange
// decides when such a number is whole.
//
// A labelled air rate may carry a rate unit right after its digits, in any
// letter case: K, M, kbps, Mbps, kb/s, Mb/s, bps, b/s, Hz, kHz or MHz. The
// unit, then a delimiter, ends the number, which is read as written and
// never scaled ("850K" reads 850, "6800kbps" 6800, "6.8M" 6); a unit that
// reaches the end of the text gives no value yet (it may be the first
// letters of a ranging line glued to a cut number).
//
// All functions here are pure: no state, no logging, no reason for a
// rejection, and safe to call from any thread. Text is matched byte by byte
// (every byte is one character); letters are matched in any ASCII case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pv::tag {

// The tag's settings. Keys when serialised: id, role, air, filter, network.
struct TagConfig {
  std::int64_t ID = 0;       // Tag ID, 0 to 63
  std::int64_t Role = 0;     // 0 = tag, 1 = anchor or base
  std::int64_t Air = 0;      // air-rate code 0 or 1, see normalizeAirRate
  std::int64_t Filter = 0;   // range filter, 0 or 1
  std::int64_t Network = 0;  // Network ID (PAN ID), 0 to 9999
  bool operator==(const TagConfig&) const = default;
};

// Maps the air rate as the tag reports it, either the code itself or a rate
// in one of several scales, to the code: 0, 850 and 850000 give 0; 1, 6, 68,
// 6800 and 6800000 give 1. Any other value, negative ones included, gives
// nothing.
std::optional<std::int64_t> normalizeAirRate(std::int64_t raw);

// Searches text for a number behind one of the labels, trying the labels in
// list order. A label is a pattern fragment ("DEVICE\s*ID") that matches in
// any letter case, at the start of the text or right after a byte that is
// not an ASCII letter, digit or underscore; then may come white space, an
// optional "=" or ":", more white space, and an optional sign with digits.
// Only a label's leftmost match counts: if its digits overflow a signed
// 64-bit integer, or no delimiter closes them, the label is given up and the
// next one is tried. (The parsers below are stricter: for them a label that
// stands without a value leaves its value unread.)
// Gives the number of the first label that yields one, else nothing.
std::optional<std::int64_t> numberAfterLabel(std::string_view text,
                                             std::span<const std::string_view> labels);

// Parses a configuration reply. Accepts the compact form
// "GETCFG=<id>,<role>,<air>,<filter>" (or ":" instead of "=") anywhere in the
// text; when it is absent or fails a check, the labelled form (device ID,
// role as number or word, air rate, filter, in any order). In the labelled
// form each value's labels are tried in list order, and the first that
// stands in the text decides. If it gives no value, the value is unread and
// the text rejected; no weaker label of the list stands in ("Report Freq: 1
// Hz" is no air rate beside "Air Rate: 850Kx"), nor the role word for a role
// number. A label gives no value when its leftmost number overflows 64 bits
// or no delimiter closes it, when another of its matches gives another
// number (as two replies in one text would), and when it stands with no
// number ("AIR RATE: fast") or ends the text with its number still on its
// way ("AIR RATE: "). Accepts only 0 <= ID <= 63, role 0 or 1, a known air
// rate and filter 0 or 1; Network is 0. Nothing when the text is rejected.
std::optional<TagConfig> parseConfig(std::string_view text);

// Parses a network reply: the compact form "GETPAN=<up to five digits>" (or
// ":"; a sixth digit makes it no value), else a PAN, network or group label,
// the first of the list that stands in the text deciding as in parseConfig
// (one that gives no value leaves the network unread).
// Accepts 0 to 9999 only; nothing when the text is rejected.
std::optional<std::int64_t> parseNetwork(std::string_view text);

}  // namespace pv::tag
