// The record of every station as `pv-tag record` writes it: a table for
// people and CSV for sheets and scripts (the JSON is the API's own, in
// web/record_json.hpp). Pure, so that a table of cases can try them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.hpp"
#include "record/line.hpp"

namespace pv::cli {

// Rows of cells as aligned columns: each column as wide as its widest cell
// (in characters, not bytes), two spaces between, the last one unpadded;
// every row ends in a line feed.
std::string columns(const std::vector<std::vector<std::string>>& rows);

// The entries as a table under a heading: date and time, station, port,
// serial, from, to, restart, then the outcome ("ok", or the apply's
// message and, when the line has it, what the tag may hold). "-" for what
// is not known.
std::string recordTable(const std::vector<record::recordEntry>& entries, language lang);

// The CSV columns, in their order; the header row names them. Columns
// added later come last, so that a sheet built on the earlier ones reads
// them where it did.
inline constexpr const char* csvColumns[] = {
    "at",          "station", "run",       "seq", "port",  "description", "serial",  "fromId",
    "fromNetwork", "toId",    "toNetwork", "ok",  "error", "restart",     "version", "tag"};

// The entries as CSV, in the page's form: a header row, then one row an
// entry in the order given, each field quoted when it holds a quote, a comma
// or a line break (quotes doubled), every row ended by CR LF. A text cell
// that begins with =, +, -, @, a tab or a CR gets a ' before it, so that no
// sheet takes it for a formula; the numbers (seq, fromId, toId) and ok never
// do.
std::string recordCSV(const std::vector<record::recordEntry>& entries);

// A list of entries too long to hold at once: `each` calls its argument
// with every entry in turn, in the list's order, and may be called again.
using eachEntry = std::function<void(const std::function<void(const record::recordEntry&)>&)>;
// Where the text goes, a row at a time.
using textSink = std::function<void(std::string_view)>;

// recordTable and recordCSV of such a list, written as they are made, the
// same text in the end (the table goes over the list twice: first for the
// widths of its columns).
void writeRecordTable(const eachEntry& each, language lang, const textSink& out);
void writeRecordCSV(const eachEntry& each, const textSink& out);

}  // namespace pv::cli
