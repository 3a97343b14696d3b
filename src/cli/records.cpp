#include "cli/records.hpp"

#include <algorithm>

#include "cli/output.hpp"
#include "cli/texts.hpp"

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

}  // namespace

std::string columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& r : rows) {
    if (widths.size() < r.size()) widths.resize(r.size(), 0);
    for (std::size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], textWidth(r[i]));
  }
  std::string out;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      if (i + 1 < r.size()) out.append(widths[i] + 2 - textWidth(r[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

std::string recordTable(const std::vector<record::recordEntry>& entries, language lang) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back(tabColumns(say(lang, text::recordHeader)));
  auto cell = [](const std::string& v) { return v.empty() ? std::string("-") : v; };
  for (const auto& e : entries) {
    rows.push_back({when(e.At), cell(e.Station), cell(e.Port), cell(e.Serial),
                    idAndNetwork(e.FromID, e.FromNetwork), idAndNetwork(e.ToID, e.ToNetwork),
                    restartWords(e.Restart, lang),
                    e.OK ? say(lang, text::outcomeOK) : say(lang, text::outcomeFailed, {e.Error})});
  }
  return columns(rows);
}

std::string recordCSV(const std::vector<record::recordEntry>& entries) {
  std::string out;
  // Each row's cells, already written out.
  auto row = [&out](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ',';
      out += cells[i];
    }
    out += "\r\n";
  };
  std::vector<std::string> header;
  for (const char* c : csvColumns) header.push_back(csvField(c));
  row(header);
  auto number = [](std::int64_t n) { return std::to_string(n); };
  for (const auto& e : entries) {
    row({csvText(e.At), csvText(e.Station), csvText(e.Run), std::to_string(e.Seq), csvText(e.Port),
         csvText(e.Description), csvText(e.Serial), number(e.FromID), csvText(e.FromNetwork),
         number(e.ToID), csvText(e.ToNetwork), e.OK ? "true" : "false", csvText(e.Error),
         csvText(e.Restart), csvText(e.Version)});
  }
  return out;
}

}  // namespace pv::cli
