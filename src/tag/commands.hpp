// The tag's command set in one place: what we send and how long each command
// may take. The exchange and the procedures take their values from here; the
// line settings the tag talks at belong to the port (serial/serial_port.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pv::tag {

// Commands go out without their line end; the exchange appends lineEnd.
inline constexpr std::string_view lineEnd = "\r\n";

// Read commands. Some firmware answers only one of the two forms, so the
// form with "?" is tried first and the bare one after it.
inline constexpr std::string_view getcfgCommand = "AT+GETCFG?";
inline constexpr std::string_view getcfgBareCommand = "AT+GETCFG";
inline constexpr std::string_view getpanCommand = "AT+GETPAN?";
inline constexpr std::string_view getpanBareCommand = "AT+GETPAN";
inline constexpr std::array<std::string_view, 2> getcfgForms = {getcfgCommand, getcfgBareCommand};
inline constexpr std::array<std::string_view, 2> getpanForms = {getpanCommand, getpanBareCommand};

// Setting commands. The tag sends no acknowledgement we wait for: a set
// counts as accepted when no error word arrives within its time.
inline constexpr std::string_view setrptCommand = "AT+SETRPT=1";
inline constexpr std::string_view saveCommand = "AT+SAVE";
inline constexpr std::string_view restartCommand = "AT+RESTART";

// "AT+SETCFG=<id>,0,<air>,<filter>": the role is always written as 0 (tag),
// and air and filter are the values just read, so applying never changes them.
inline std::string setcfgCommand(std::int64_t id, std::int64_t air, std::int64_t filter) {
  std::string c = "AT+SETCFG=";
  c += std::to_string(id);
  c += ",0,";
  c += std::to_string(air);
  c += ',';
  c += std::to_string(filter);
  return c;
}

// "AT+SETPAN=" and the four digits exactly as the user gave them (leading
// zeros kept). The caller has already checked that they are four digits.
inline std::string setpanCommand(std::string_view fourDigits) {
  std::string c = "AT+SETPAN=";
  c += fourDigits;
  return c;
}

// The Network ID as four digits with leading zeros (42 is 0042), as the
// page and the notes show it.
inline std::string fourDigits(std::int64_t network) {
  std::string s = std::to_string(network);
  if (s.size() < 4) s.insert(0, 4 - s.size(), '0');
  return s;
}

// Time allowed per exchange.
inline constexpr std::chrono::milliseconds readTimeLimit{1400};    // each GETCFG / GETPAN form
inline constexpr std::chrono::milliseconds setTimeLimit{1200};     // SETCFG, SETPAN, SETRPT
inline constexpr std::chrono::milliseconds saveTimeLimit{1800};    // SAVE
inline constexpr std::chrono::milliseconds restartTimeLimit{600};  // RESTART; the port may vanish

// A reply whose text ends in a digit may be cut inside a number: the tag
// may pause in the middle of it ("GETPAN: 12", a pause, "34"). A number
// that reaches the end of the text is taken only once a delimiter follows
// it or the line has been quiet for numberQuietTime since the last byte
// came in. Tags pause inside a number for up to 250 ms; 400 ms leaves that
// a margin of 150 ms for a loaded machine and a USB adapter's buffering,
// above the 50 ms steps in which a quiet line is seen. A reply that ends
// its lines never waits for it.
inline constexpr std::chrono::milliseconds numberQuietTime{400};
// A number held when the time allowed runs out gets reads past it for at
// most this long (a few more digits and then the quiet time); if it is
// still not whole by then, the exchange has no valid response.
inline constexpr std::chrono::milliseconds numberPastDeadline{1000};

}  // namespace pv::tag
