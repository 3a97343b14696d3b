// The two tag operations the user asks for: read the settings, and apply a
// new Tag ID and Network ID. Each is a fixed run of exchanges with bounded,
// logged retries. The calling endpoint holds the operation lock throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app.hpp"
#include "core/error.hpp"
#include "tag/parser/parser.hpp"

namespace pv::tag {

// Tag ID, role, air-rate code and filter (Network stays 0): up to three
// passes over both command forms. A device whose role is not 0 is refused
// at once, without a retry.
result<TagConfig> queryConfig(app& a);

// The Network ID, with the same passes.
result<std::int64_t> queryNetwork(app& a);

// Both reads; the messages start "GETCFG failed: " or "GETPAN failed: ".
result<TagConfig> readValues(app& a);

// What an apply saw before its first write, for the run's record.
struct applyTrace {
  bool checked = false;             // the values passed the range and format check
  std::optional<TagConfig> before;  // the read made before any write, when it succeeded
};

// Writes id and the four-digit network, keeping the air rate and filter
// just read, verifies by reading back (three attempts), enables reporting,
// saves, restarts the tag and closes the port. Refuses without writing
// anything when the values are out of range or the tag's ID is not
// expectedId. On failure the port is left open. trace, when given, learns
// how far the apply got before writing; nothing else changes with it.
result<TagConfig> applyValues(app& a, std::int64_t id, std::string_view network,
                              std::int64_t expectedId, applyTrace* trace = nullptr);

}  // namespace pv::tag
