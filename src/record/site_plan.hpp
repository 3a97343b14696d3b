// A site plan: which tag (by its USB serial number) gets which Tag ID on
// which network, written by the people who install the site before any tag
// is configured, and kept beside the record so that every station sharing
// the record folder sees the same plans.
//
// THE FILE
//   CSV, UTF-8 with or without a byte-order mark, CR LF or LF line ends. Its
//   first line is a header naming the columns, in any order and letter case:
//   serial, tagId and network, and an optional label (free text, "Forklift
//   12"); a column of any other name is ignored. The separator is "," or
//   ";", whichever the header uses (";" when it holds ";" and no ","). A
//   field may be quoted ("a ""b"", c"), and a quoted field may hold the
//   separator and line ends. Blank lines are skipped. Spaces around a field
//   that is not quoted are dropped.
//
// THE CHECK
//   Every row needs a serial, a Tag ID of 0-63 and a Network ID of exactly
//   four digits; no serial may come twice, and no ID twice on one network.
//   Each such fault is a problem naming its line (the header is line 1; a
//   row that spans lines is named by its first), and a plan with any problem
//   is refused as a whole. An ID that the record shows held on its network
//   by another serial (record/id_map.hpp's planWarnings) is a warning: the
//   plan is kept, and the tag that holds the ID now is to be moved.
//
// WHERE THE PLANS LIVE
//   <record folder>/plans/<name>.csv, the plan's text as it came, written to
//   <name>.csv.<random>.tmp first and moved over the old one in one step, so a
//   station reading it sees the old plan or the new one, never a part. The
//   plan this station uses is named in <record folder>/plans/<station>.use
//   (the station's file name, as the record's <station>.jsonl), one line, so
//   each station sharing the folder chooses its own; no such file, or an
//   empty one, or one that names a plan that is gone: no plan in use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace pv::record {

struct planRow {
  std::string serial;
  std::int64_t tagId = 0;
  std::string network;   // four digits
  std::string label;     // "" when the plan has no label column or none for this row
  std::size_t line = 0;  // the row's first line in the file
};

struct planProblem {
  std::size_t line = 0;
  std::string error;
};

struct planCheck {
  std::vector<planRow> rows;          // the rows read, in the file's order
  std::vector<planProblem> problems;  // any of them refuses the plan
  std::vector<planProblem> warnings;  // the plan is kept with these (planWarnings)
};

// Reads and checks the plan's text; a row whose line has a problem is left
// out of `rows`.
planCheck checkPlan(std::string_view text);

// The plan's rows once it is known to be sound: read from a stored file.
// Nothing when the text has problems.
std::optional<std::vector<planRow>> readPlanRows(std::string_view text);

// Whether `name` may name a plan: 1 to 64 bytes of ASCII letters, digits,
// "-", "_" and "." (not first, no ".."), and no Windows device name (CON,
// NUL, COM1, ...) before its first ".". So <name>.csv is a plain file name
// in the plans folder on every platform.
bool safePlanName(std::string_view name);

// The plans of a record folder. Every call looks at the folder anew: other
// stations add and remove plans.
struct planShelf {
  // folder: the record folder; station: this station's name (as the store
  // has it, record::stationName).
  planShelf(std::string folder, std::string station);

  // The plans folder (<record folder>/plans).
  std::string folder() const;

  // Keeps the plan's text as <name>.csv, creating the plans folder when it
  // is missing (never the record folder: an error when that is missing).
  // The name must be safe (safePlanName).
  status save(std::string_view name, std::string_view text);
  // The names of the stored plans, sorted.
  result<std::vector<std::string>> names() const;
  // The text of a stored plan; nothing when there is no such plan.
  result<std::optional<std::string>> load(std::string_view name) const;
  // Removes the plan; false (nothing done) when there is none. When this
  // station used it, it uses none from then on.
  result<bool> remove(std::string_view name);

  // The plan this station uses: "" for none (also when its file is gone).
  std::string inUse() const;
  // Chooses the plan this station uses ("" for none); false (nothing done)
  // when no such plan is stored. The name must be safe.
  result<bool> use(std::string_view name);

  // The rows of the plan this station uses, with its name; nothing when it
  // uses none (or the stored file no longer reads as a sound plan).
  struct chosen {
    std::string name;
    std::vector<planRow> rows;
  };
  std::optional<chosen> chosenPlan() const;

 private:
  // Makes the plans folder when it is missing, in a record folder that is
  // there.
  status plansFolder() const;
  std::string recordFolder;
  std::string station;
};

}  // namespace pv::record
