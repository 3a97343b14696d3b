#include "record/site_plan.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <utility>

#include "core/text.hpp"
#include "record/files.hpp"
#include "record/store.hpp"

namespace pv::record {

namespace {

// A plan larger than this is no plan of a site's tags.
constexpr std::size_t maxPlanBytes = 1 << 20;

constexpr std::string_view plansFolderName = "plans";
constexpr std::string_view planEnding = ".csv";
constexpr std::string_view useEnding = ".use";

struct csvRecord {
  std::vector<std::string> fields;
  std::size_t line = 0;  // its first line
  bool blank = true;     // one empty field that was not quoted
};

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The separator the header uses: ";" when its first line has ";" outside
// quotes and no ",", else ",".
char separatorOf(std::string_view text) {
  bool quoted = false, comma = false, semicolon = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\n') break;
    comma |= c == ',';
    semicolon |= c == ';';
  }
  return semicolon && !comma ? ';' : ',';
}

// Splits the text into records. A quoted field runs to its closing quote
// (a doubled one is a quote in it), across line ends; text after the
// closing quote before the next separator is kept as it is. An unclosed
// quote at the end is a problem of its line.
std::vector<csvRecord> splitCSV(std::string_view text, char sep,
                                std::vector<planProblem>& problems) {
  std::vector<csvRecord> out;
  std::size_t line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    csvRecord rec;
    rec.line = line;
    std::string field;
    bool wasQuoted = false;
    auto endField = [&] {
      rec.fields.push_back(wasQuoted ? std::move(field) : std::string(trim(field)));
      field.clear();
      wasQuoted = false;
    };
    for (;;) {
      if (i >= text.size()) {
        endField();
        break;
      }
      char c = text[i];
      if (c == '"' && trim(field).empty() && !wasQuoted) {
        // A quoted field.
        wasQuoted = true;
        field.clear();
        ++i;
        bool closed = false;
        while (i < text.size()) {
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            closed = true;
            break;
          }
          if (text[i] == '\n') ++line;
          field += text[i++];
        }
        if (!closed) problems.push_back({rec.line, "a quoted field is never closed"});
        rec.blank = false;
        continue;
      }
      if (c == sep) {
        endField();
        rec.blank = false;
        ++i;
        continue;
      }
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      if (c == '\n') {
        endField();
        ++i;
        ++line;
        break;
      }
      field += c;
      ++i;
    }
    if (rec.blank && rec.fields.size() == 1 && rec.fields[0].empty()) continue;
    rec.blank = false;
    out.push_back(std::move(rec));
  }
  return out;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    if (n == 2 && c < 0xC2) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    if (n == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
    }
    if (n == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return false;
    }
    i += n;
  }
  return true;
}

std::string lineWord(std::size_t line) { return "line " + std::to_string(line); }

// The whole file, or nothing when it is missing or too large.
result<std::optional<std::string>> readWhole(const std::string& path) {
  auto r = files::openForReading(path);
  if (!r) return std::optional<std::string>();
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto got = r->readAt(out.size(), buf, sizeof buf);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::optional<std::string>(std::move(out));
    out.append(buf, *got);
    if (out.size() > maxPlanBytes) return fail(path + " is larger than a plan may be");
  }
}

}  // namespace

planCheck checkPlan(std::string_view text) {
  planCheck out;
  if (text.size() > maxPlanBytes) {
    out.problems.push_back({1, "the plan is larger than 1 MiB"});
    return out;
  }
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!validUTF8(text)) {
    // Named by the first line that holds the fault.
    std::size_t line = 1, start = 0;
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      std::string_view l = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
      if (!validUTF8(l)) break;
      if (lf == std::string_view::npos) break;
      start = lf + 1;
      ++line;
    }
    out.problems.push_back({line, "the text is not UTF-8"});
    return out;
  }
  const char sep = separatorOf(text);
  auto records = splitCSV(text, sep, out.problems);
  if (records.empty()) {
    out.problems.push_back({1, "the plan is empty: it needs a header (serial, tagId, network)"});
    return out;
  }
  // The header: where each column is.
  const csvRecord& header = records.front();
  std::map<std::string, std::size_t> column;
  for (std::size_t i = 0; i < header.fields.size(); ++i) {
    std::string name = lowerASCII(trim(header.fields[i]));
    if (name != "serial" && name != "tagid" && name != "network" && name != "label") continue;
    if (!column.emplace(name, i).second)
      out.problems.push_back({header.line, "the column " + name + " comes twice"});
  }
  for (std::string_view need : {"serial", "tagid", "network"})
    if (!column.count(std::string(need)))
      out.problems.push_back({header.line, "the header has no column " +
                                               std::string(need == "tagid" ? "tagId" : need) +
                                               " (it needs serial, tagId and network)"});
  if (!out.problems.empty()) return out;

  std::map<std::string, std::size_t> serialAt;                       // serial -> its line
  std::map<std::pair<std::string, std::int64_t>, std::size_t> idAt;  // (network, id) -> line
  for (std::size_t r = 1; r < records.size(); ++r) {
    const csvRecord& rec = records[r];
    auto field = [&](const char* name) -> std::string {
      std::size_t i = column.at(name);
      return i < rec.fields.size() ? rec.fields[i] : std::string();
    };
    planRow row;
    row.line = rec.line;
    row.serial = std::string(trim(field("serial")));
    std::string id = std::string(trim(field("tagid")));
    row.network = std::string(trim(field("network")));
    if (column.count("label")) row.label = field("label");
    const std::size_t before = out.problems.size();
    if (rec.fields.size() > header.fields.size())
      out.problems.push_back({rec.line, "the row has more fields than the header"});
    if (row.serial.empty()) out.problems.push_back({rec.line, "the serial is empty"});
    std::int64_t value = -1;
    if (!allDigits(id) || id.size() > 3 ||
        std::from_chars(id.data(), id.data() + id.size(), value).ec != std::errc() || value > 63)
      out.problems.push_back(
          {rec.line, "the Tag ID \"" + id + "\" is not a whole number from 0 to 63"});
    row.tagId = value;
    if (row.network.size() != 4 || !allDigits(row.network))
      out.problems.push_back(
          {rec.line, "the network \"" + row.network + "\" is not a Network ID of four digits"});
    if (!row.serial.empty()) {
      auto [at, fresh] = serialAt.emplace(row.serial, rec.line);
      if (!fresh)
        out.problems.push_back({rec.line, "the serial " + row.serial + " is already planned on " +
                                              lineWord(at->second)});
    }
    if (out.problems.size() == before) {
      auto [at, fresh] = idAt.emplace(std::pair(row.network, row.tagId), rec.line);
      if (!fresh)
        out.problems.push_back({rec.line, "Tag ID " + std::to_string(row.tagId) + " on network " +
                                              row.network + " is already planned on " +
                                              lineWord(at->second)});
    }
    if (out.problems.size() == before) out.rows.push_back(std::move(row));
  }
  if (out.rows.empty() && out.problems.empty())
    out.problems.push_back({header.line, "the plan has no rows"});
  return out;
}

std::optional<std::vector<planRow>> readPlanRows(std::string_view text) {
  planCheck c = checkPlan(text);
  if (!c.problems.empty()) return std::nullopt;
  return std::move(c.rows);
}

bool safePlanName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.' ||
      name.find("..") != std::string_view::npos)
    return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.'))
      return false;
  std::string base = lowerASCII(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> devices{"con", "prn", "aux", "nul"};
  if (std::find(devices.begin(), devices.end(), base) != devices.end()) return false;
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '0' &&
      base[3] <= '9')
    return false;
  return true;
}

planShelf::planShelf(std::string folder, std::string station)
    : recordFolder(std::move(folder)), station(std::move(station)) {}

std::string planShelf::folder() const { return files::join(recordFolder, plansFolderName); }

status planShelf::plansFolder() const {
  // The record folder itself is never made here: on a share that is gone
  // it would land on the local disk, out of the other stations' sight (the
  // store makes it when it opens).
  if (auto there = files::checkFolder(recordFolder); !there) return there;
  return files::createFolder(folder());
}

status planShelf::save(std::string_view name, std::string_view text) {
  if (!safePlanName(name)) return fail(errorKind::invalidInput, "not a plan name");
  if (auto made = plansFolder(); !made) return made;
  const std::string path = files::join(folder(), std::string(name) + std::string(planEnding));
  // A temporary name of this write's own: two stations (or two requests)
  // saving one plan at once each move a whole file of their own.
  const std::string temp = path + "." + newRunId() + ".tmp";
  if (auto w = files::writeWholeFile(temp, text); !w) return w;
  if (auto moved = files::replaceFile(temp, path); !moved) {
    (void)files::removeFile(temp);
    return moved;
  }
  return {};
}

result<std::vector<std::string>> planShelf::names() const {
  if (!files::checkFolder(folder())) return std::vector<std::string>();
  auto listed = files::listFilesEnding(folder(), planEnding);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> out;
  for (const auto& f : *listed) {
    std::string n = f.name.substr(0, f.name.size() - planEnding.size());
    if (safePlanName(n) && f.name.ends_with(planEnding)) out.push_back(std::move(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

result<std::optional<std::string>> planShelf::load(std::string_view name) const {
  if (!safePlanName(name)) return std::optional<std::string>();
  return readWhole(files::join(folder(), std::string(name) + std::string(planEnding)));
}

result<bool> planShelf::remove(std::string_view name) {
  auto all = names();
  if (!all) return std::unexpected(all.error());
  if (std::find(all->begin(), all->end(), name) == all->end()) return false;
  if (auto gone =
          files::removeFile(files::join(folder(), std::string(name) + std::string(planEnding)));
      !gone)
    return std::unexpected(gone.error());
  if (inUse() == name)
    if (auto cleared = use(""); !cleared) return std::unexpected(cleared.error());
  return true;
}

std::string planShelf::inUse() const {
  auto text = readWhole(files::join(folder(), station + std::string(useEnding)));
  if (!text || !*text) return {};
  std::string name(trim(std::string_view(**text).substr(0, (**text).find_first_of("\r\n"))));
  if (!safePlanName(name)) return {};
  auto all = names();
  if (!all || std::find(all->begin(), all->end(), name) == all->end()) return {};
  return name;
}

result<bool> planShelf::use(std::string_view name) {
  if (!name.empty()) {
    auto all = names();
    if (!all) return std::unexpected(all.error());
    if (std::find(all->begin(), all->end(), name) == all->end()) return false;
  }
  if (auto made = plansFolder(); !made) return std::unexpected(made.error());
  const std::string path = files::join(folder(), station + std::string(useEnding));
  if (name.empty()) {
    if (auto gone = files::removeFile(path); !gone) return std::unexpected(gone.error());
    return true;
  }
  const std::string temp = path + "." + newRunId() + ".tmp";
  if (auto w = files::writeWholeFile(temp, std::string(name) + "\n"); !w)
    return std::unexpected(w.error());
  if (auto moved = files::replaceFile(temp, path); !moved) {
    (void)files::removeFile(temp);
    return std::unexpected(moved.error());
  }
  return true;
}

std::optional<planShelf::chosen> planShelf::chosenPlan() const {
  std::string name = inUse();
  if (name.empty()) return std::nullopt;
  auto text = load(name);
  if (!text || !*text) return std::nullopt;
  auto rows = readPlanRows(**text);
  if (!rows) return std::nullopt;
  return chosen{std::move(name), std::move(*rows)};
}

}  // namespace pv::record
