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
                    e.OK ? say(lang, text::outcomeOK) : failedWords(e, lang)});
  }
  return columns(rows);
}

std::string recordCSV(const std::vector<record::recordEntry>& entries) {
  std::string out;
  auto row = [&out](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      out += csvField(fields[i]);
    }
    out += "\r\n";
  };
  row(std::vector<std::string>(std::begin(csvColumns), std::end(csvColumns)));
  for (const auto& e : entries) {
    row({e.At, e.Station, e.Run, std::to_string(e.Seq), e.Port, e.Description, e.Serial,
         std::to_string(e.FromID), e.FromNetwork, std::to_string(e.ToID), e.ToNetwork,
         e.OK ? "true" : "false", e.Error, e.Restart, e.Version, e.Tag});
  }
  return out;
}

}  // namespace pv::cli
