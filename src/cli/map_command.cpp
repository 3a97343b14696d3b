#include "cli/map_command.hpp"

#include <array>
#include <map>
#include <set>
#include <utility>

#include "cli/run.hpp"
#include "core/json.hpp"
#include "record/files.hpp"
#include "record/id_map_json.hpp"
#include "record/site_plan.hpp"

namespace pv::cli {

namespace {

struct stateLook {
  std::string_view state;
  char symbol;
  std::string_view en, he;
};

constexpr std::array<stateLook, 5> looks{{
    {record::id_states::free, '.', "free", "פנוי"},
    {record::id_states::given, '#', "given", "ניתן"},
    {record::id_states::unconfirmed, '?', "unconfirmed", "לא אושר"},
    {record::id_states::conflict, '!', "conflict", "התנגשות"},
    {record::id_states::planned, '+', "planned", "מתוכנן"},
}};

const stateLook& lookOf(std::string_view state) {
  for (const auto& l : looks)
    if (l.state == state) return l;
  return looks[0];
}

std::string twoDigits(std::int64_t id) { return (id < 10 ? "0" : "") + std::to_string(id); }

}  // namespace

std::string mapText(const record::idMap& m, std::string_view plan, language lang) {
  const bool he = lang == language::he;
  std::string out = he ? "רשת " + m.network : "Network " + m.network;
  if (!plan.empty()) out += (he ? " (תוכנית: " : " (plan: ") + std::string(plan) + ")";
  out += "\n";
  std::map<std::string_view, std::size_t> counts;
  for (std::size_t row = 0; row < 8; ++row) {
    for (std::size_t col = 0; col < 8; ++col) {
      const std::size_t i = row * 8 + col;
      if (i >= m.ids.size()) break;
      const auto& c = m.ids[i];
      out += col ? "  " : "  ";
      out += twoDigits(c.id);
      out += lookOf(c.state).symbol;
    }
    out += "\n";
  }
  for (const auto& c : m.ids) ++counts[c.state];
  std::string legend;
  for (const auto& l : looks) {
    if (!legend.empty()) legend += "  ";
    legend += std::string(1, l.symbol) + " " + std::string(he ? l.he : l.en) + " " +
              std::to_string(counts[l.state]);
  }
  out += legend + "\n";
  for (const auto& c : m.ids) {
    if (c.state == record::id_states::free) continue;
    std::string line =
        twoDigits(c.id) + " " + std::string(he ? lookOf(c.state).he : lookOf(c.state).en);
    if (!c.serials.empty()) {
      line += " ";
      for (std::size_t k = 0; k < c.serials.size(); ++k) line += (k ? ", " : "") + c.serials[k];
    }
    if (!c.station.empty()) line += " (" + c.station + ", " + c.at.substr(0, 10) + ")";
    if (!c.label.empty()) line += " \"" + c.label + "\"";
    out += line + "\n";
  }
  return out;
}

std::string mapHelp(language lang) {
  if (lang == language::he)
    return "שימוש: pv-tag map --network NNNN [--json] [--record-dir DIR]\n"
           "מפת 64 ה־Tag ID של רשת, מהרשומה של כל התחנות ומהתוכנית שבשימוש בתחנה:\n"
           ". פנוי  # ניתן  ? לא אושר  ! התנגשות  + מתוכנן\n";
  return "Usage: pv-tag map --network NNNN [--json] [--record-dir DIR]\n"
         "The map of a network's 64 Tag IDs, from every station's record and the plan\n"
         "this station uses:\n"
         ". free  # given  ? unconfirmed  ! conflict  + planned\n";
}

std::string batchPlanHelp(language lang) {
  if (lang == language::he)
    return "\npv-tag batch --plan NAME (--ports ... | --all): במקום --network ו־--ids, כל תג\n"
           "שהמספר הסידורי שלו בתוכנית NAME של תיקיית הרשומה מקבל את ערכי השורה שלו; תג\n"
           "שאינו בתוכנית, או בלי מספר סידורי, אינו מתוכנן.\n";
  return "\npv-tag batch --plan NAME (--ports ... | --all): in place of --network and --ids,\n"
         "each tag whose USB serial number is in the plan NAME of the record folder gets\n"
         "its row's Tag ID and network; a tag not in the plan, or without a serial\n"
         "number, is not planned.\n";
}

int runMap(session& s) {
  auto folder = record::recordFolder(s.opts.recordDir);
  if (!folder) return failed(s, text::recordUnusable, folder.error().message, exits::recordFailed);
  record::holdings held;
  std::optional<record::planShelf::chosen> plan;
  // A station that never applied has no folder yet: every ID is free, and
  // no folder is made by a look at it.
  if (auto there = record::files::checkFolder(*folder); !there) {
    if (there.error().kind != errorKind::folderMissing)
      return failed(s, text::recordUnusable, there.error().message, exits::recordFailed);
    s.out.message(say(s.lang, text::noRecordYet, {there.error().message}));
  } else {
    record::options where;
    where.folder = *folder;
    where.station = record::thisStation();
    where.version = PV_VERSION;
    record::store rec(std::move(where));
    if (auto read = rec.refresh(); !read)
      return failed(s, text::recordUnusable, read.error().message, exits::recordFailed);
    for (const auto& r : rec.newReports())
      s.out.message(say(s.lang, text::unreadableLines, {r.message}));
    auto got = record::holdings::of(rec);
    if (!got) return failed(s, text::recordUnusable, got.error().message, exits::recordFailed);
    held = std::move(*got);
    plan = record::planShelf(*folder, record::thisStation()).chosenPlan();
  }
  const auto m =
      record::mapNetwork(held, s.opts.network, plan ? plan->rows : std::vector<record::planRow>{});
  if (s.opts.json) {
    jsonArray ids = record::idCellsJSON(m);
    s.out.data(jsonText(jsonRecord{{"ok", true},
                                   {"network", m.network},
                                   {"plan", plan ? jsonValue(plan->name) : jsonValue()},
                                   {"ids", std::move(ids)}}));
    return exits::done;
  }
  s.out.result(mapText(m, plan ? plan->name : std::string(), s.lang));
  return exits::done;
}

std::expected<std::shared_ptr<const batch::sitePlan>, int> sitePlanForBatch(session& s) {
  auto folder = record::recordFolder(s.opts.recordDir);
  if (!folder)
    return std::unexpected(
        failed(s, text::recordUnusable, folder.error().message, exits::recordFailed));
  record::planShelf shelf(*folder, record::thisStation());
  auto text = shelf.load(s.opts.plan);
  if (!text)
    return std::unexpected(
        failed(s, text::recordUnusable, text.error().message, exits::recordFailed));
  if (!*text)
    return std::unexpected(failed(
        s, text::recordUnusable, "no plan " + s.opts.plan + " in " + shelf.folder(), exits::usage));
  auto rows = record::readPlanRows(**text);
  if (!rows)
    return std::unexpected(failed(
        s, text::recordUnusable,
        "the plan " + s.opts.plan + " in " + shelf.folder() + " no longer reads as a sound plan",
        exits::usage));
  return std::make_shared<const batch::sitePlan>(batch::sitePlan{s.opts.plan, std::move(*rows)});
}

std::string planNetworks(const batch::plan& p) {
  if (!p.site) return p.network;
  std::set<std::string> networks;
  for (const auto& it : p.items)
    if (!it.toNetwork.empty()) networks.insert(it.toNetwork);
  std::string out;
  for (const auto& n : networks) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "-" : out;
}

}  // namespace pv::cli
