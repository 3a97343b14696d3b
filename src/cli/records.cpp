#include "cli/records.hpp"

#include <algorithm>

#include "cli/output.hpp"
#include "cli/texts.hpp"
#include "tag/link.hpp"

namespace pv::cli {

namespace {

std::string csvField(std::string_view v) {
  if (v.find_first_of("\",\r\n") == std::string_view::npos) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A text cell: one that begins as a formula does (=, +, -, @, a tab or a CR)
// gets a ' before it, so that a sheet shows it as the text it is and never
// runs it. Numbers are no text cells.
std::string csvText(std::string_view v) {
  if (!v.empty() && std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos)
    return csvField("'" + std::string(v));
  return csvField(v);
}

// A Tag ID and Network ID as the table shows them: "12 / 0300".
std::string idAndNetwork(std::int64_t id, const std::string& network) {
  if (id < 0) return "-";
  return std::to_string(id) + " / " + (network.empty() ? "-" : network);
}

// "2026-12-19T10:32:05+02:00" as "2026-12-19 10:32:05": the station's own
// local time, as it wrote it.
std::string when(const std::string& at) {
  if (at.size() < 19 || at[10] != 'T') return at.empty() ? "-" : at;
  return at.substr(0, 10) + " " + at.substr(11, 8);
}

std::string restartWords(const std::string& r, language lang) {
  if (r == "confirmed") return say(lang, text::restartConfirmedWord);
  if (r == "lost") return say(lang, text::restartLostWord);
  if (r == "unseen") return say(lang, text::restartUnseenWord);
  return r.empty() ? "-" : r;
}

// A failed apply's outcome, with what its tag may hold when the line says.
std::string failedWords(const record::recordEntry& e, language lang) {
  text held = text::outcomeFailed;
  if (e.Tag == tag::held::unchanged) held = text::heldUnchangedWord;
  if (e.Tag == tag::held::unsaved) held = text::heldUnsavedWord;
  if (e.Tag == tag::held::maybeSaved) held = text::heldMaybeSavedWord;
  if (e.Tag == tag::held::saved) held = text::heldSavedWord;
  if (e.Tag.empty()) return say(lang, text::outcomeFailed, {e.Error});
  // A word of a later version is shown as it is.
  const std::string word = held == text::outcomeFailed ? e.Tag : say(lang, held);
  return say(lang, text::outcomeFailedHeld, {e.Error, word});
}

// The widths of the columns, grown to hold the row.
void widen(std::vector<std::size_t>& widths, const std::vector<std::string>& r) {
  if (widths.size() < r.size()) widths.resize(r.size(), 0);
  for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], textWidth(r[i]));
}

// One row of columns at those widths.
std::string columnsLine(const std::vector<std::string>& r, const std::vector<std::size_t>& widths) {
  std::string out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    out += r[i];
    if (i + 1 < r.size()) out.append(widths[i] + 2 - textWidth(r[i]), ' ');
  }
  out += '\n';
  return out;
}

std::vector<std::string> tableRow(const record::recordEntry& e, language lang) {
  auto cell = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
  return {when(e.At),
          cell(e.Station),
          cell(e.Port),
          cell(e.Serial),
          idAndNetwork(e.FromID, e.FromNetwork),
          idAndNetwork(e.ToID, e.ToNetwork),
          restartWords(e.Restart, lang),
          e.OK ? say(lang, text::outcomeOK) : failedWords(e, lang)};
}

// One row of cells, each already written out (csvField, csvText).
std::string csvRow(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += cells[i];
  }
  out += "\r\n";
  return out;
}

eachEntry eachOf(const std::vector<record::recordEntry>& entries) {
  return [&entries](const std::function<void(const record::recordEntry&)>& take) {
    for (const auto& e : entries) take(e);
  };
}

}  // namespace

std::string columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& r : rows) widen(widths, r);
  std::string out;
  for (const auto& r : rows) out += columnsLine(r, widths);
  return out;
}

std::string recordTable(const std::vector<record::recordEntry>& entries, language lang) {
  std::string out;
  writeRecordTable(eachOf(entries), lang, [&out](std::string_view t) { out += t; });
  return out;
}

std::string recordCSV(const std::vector<record::recordEntry>& entries) {
  std::string out;
  writeRecordCSV(eachOf(entries), [&out](std::string_view t) { out += t; });
  return out;
}

void writeRecordTable(const eachEntry& each, language lang, const textSink& out) {
  std::vector<std::string> heading = tabColumns(say(lang, text::recordHeader));
  std::vector<std::size_t> widths;
  widen(widths, heading);
  each([&](const record::recordEntry& e) { widen(widths, tableRow(e, lang)); });
  out(columnsLine(heading, widths));
  each([&](const record::recordEntry& e) { out(columnsLine(tableRow(e, lang), widths)); });
}

void writeRecordCSV(const eachEntry& each, const textSink& out) {
  std::vector<std::string> header;
  for (const char* c : csvColumns) header.push_back(csvField(c));
  out(csvRow(header));
  auto number = [](std::int64_t n) { return std::to_string(n); };
  each([&](const record::recordEntry& e) {
    out(csvRow({csvText(e.At), csvText(e.Station), csvText(e.Run), std::to_string(e.Seq),
                csvText(e.Port), csvText(e.Description), csvText(e.Serial), number(e.FromID),
                csvText(e.FromNetwork), number(e.ToID), csvText(e.ToNetwork),
                e.OK ? "true" : "false", csvText(e.Error), csvText(e.Restart), csvText(e.Version),
                csvText(e.Tag)}));
  });
}

}  // namespace pv::cli
