#include "record/claims.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "record/files.hpp"

namespace pv::record {

namespace {

namespace json = boost::json;

// A claims file larger than this is no file of ours: it is passed over.
constexpr std::uint64_t maxClaimsBytes = 1024 * 1024;
// The applies of a station looked at for the line that supersedes a claim:
// the newest ones, far more than a station makes in a claim's lifetime.
constexpr std::size_t supersedingLook = 64;
constexpr std::string_view claimsEnding = ".claims";

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

std::optional<std::string> text(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  const json::string& s = it->value().get_string();
  return std::string(s.data(), s.size());
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Who goes first: the earlier claim, then the station's name, then the run.
auto order(const claim& c) { return std::tie(c.at, c.station, c.run); }

// The whole file, or nothing when it cannot be read or is too large.
std::optional<std::string> readWhole(const std::string& path) {
  auto r = files::openForReading(path);
  if (!r) return std::nullopt;
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto got = r->readAt(out.size(), buf, sizeof buf);
    if (!got) return std::nullopt;
    if (*got == 0) return out;
    out.append(buf, *got);
    if (out.size() > maxClaimsBytes) return std::nullopt;
  }
}

}  // namespace

std::vector<claim> parseClaims(std::string_view all) {
  std::vector<claim> out;
  json::parse_options po;
  po.allow_invalid_utf8 = true;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t lf = all.find('\n', start);
    std::string_view line =
        all.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? all.size() : lf + 1;
    if (line.starts_with("\xef\xbb\xbf")) line.remove_prefix(3);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec, {}, po);
    if (ec || !v.is_object()) continue;
    const json::object& o = v.get_object();
    auto network = text(o, "network");
    auto net = network ? normalNetwork(*network) : std::nullopt;
    auto id = integer(o.if_contains("id"));
    auto station = text(o, "station");
    auto run = text(o, "run");
    auto at = integer(o.if_contains("at"));
    auto until = integer(o.if_contains("until"));
    if (!net || !id || *id < 0 || *id > 63 || !station || station->empty() || !run || !at || !until)
      continue;
    out.push_back({*net, *id, std::move(*station), std::move(*run), *at, *until});
  }
  return out;
}

std::string encodeClaim(const claim& c) {
  json::object o;
  o["network"] = c.network;
  o["id"] = c.id;
  o["station"] = c.station;
  o["run"] = c.run;
  o["at"] = c.at;
  o["until"] = c.until;
  return json::serialize(o) + "\n";
}

struct claims::impl {
  store& s;
  claimOptions opt;
  std::string folder, station, run;
  std::string path, temp;  // <station>.claims, <station>.<run>.claims.tmp

  struct mine {
    std::string slot;
    std::string network;
    std::int64_t id = 0;
    std::int64_t at = 0, until = 0;
  };

  std::mutex mu;  // guards what follows
  std::vector<mine> held;
  std::set<std::string> seenFiles;  // the claims files any listing has shown
  std::string told;                 // the write problem the note was told last, "" for none

  impl(store& st, claimOptions o) : s(st), opt(std::move(o)) {
    const options& so = s.settings();
    folder = so.folder;
    station = so.station;
    run = so.run;
    if (!opt.clock) opt.clock = systemNow;
    path = files::join(folder, station + std::string(claimsEnding));
    temp = files::join(folder, station + "." + run + ".claims.tmp");
  }

  bool ours(const claim& c) const { return c.station == station && c.run == run; }

  // This run's claims as one line each: the first claim's time, the last
  // renewal's end.
  std::vector<claim> grouped(std::int64_t now) const {
    std::map<std::pair<std::string, std::int64_t>, claim> by;
    for (const mine& m : held) {
      if (m.until <= now) continue;
      auto [it, fresh] =
          by.try_emplace({m.network, m.id}, claim{m.network, m.id, station, run, m.at, m.until});
      if (!fresh) {
        it->second.at = std::min(it->second.at, m.at);
        it->second.until = std::max(it->second.until, m.until);
      }
    }
    std::vector<claim> out;
    for (auto& [key, c] : by) out.push_back(std::move(c));
    std::sort(out.begin(), out.end(), [](const claim& a, const claim& b) { return a.at < b.at; });
    return out;
  }

  // Writes this run's claims with the other runs' lines of the file as it
  // is now; removes the file when nothing is left in it. Returns the note
  // to tell, if any, for the caller to tell once the lock is let go.
  status write(std::int64_t now, std::string& tell) {
    std::erase_if(held, [&](const mine& m) { return m.until <= now; });
    status wrote;
    if (folder.empty()) {
      wrote = fail("no record folder is known");
    } else {
      std::string out;
      if (auto was = readWhole(path))
        for (const claim& c : parseClaims(*was))
          if (!ours(c) && c.until > now) out += encodeClaim(c);
      for (const claim& c : grouped(now)) out += encodeClaim(c);
      if (out.empty()) {
        wrote = files::removeFile(path);
      } else {
        wrote = files::writeWholeFile(temp, out);
        if (wrote) wrote = files::replaceFile(temp, path);
        if (!wrote) (void)files::removeFile(temp);
      }
    }
    std::string problem = wrote ? std::string() : wrote.error().message;
    if (problem != told) {
      if (!problem.empty())
        tell = "the claims of Tag IDs cannot be written: " + problem;
      else
        tell = "the claims of Tag IDs can be written again";
      told = problem;
    }
    return wrote;
  }

  void say(const std::string& tell) {
    if (!tell.empty() && opt.note) opt.note(tell);
  }

  // Every other run's claim on the network that counts now.
  std::vector<claim> others(const std::string& network, std::int64_t now) {
    std::vector<claim> out;
    auto list = opt.listing ? opt.listing(folder) : files::listFilesEnding(folder, claimsEnding);
    if (!list) return out;
    // A share's cached listing may not show yet a claims file made again a
    // moment ago (a station's file goes with its last claim): the files
    // seen before and those of the stations in the record are opened by
    // their names too; one that is not there is passed over. In the order
    // of their names.
    std::set<std::string> names;
    for (const auto& f : *list) {
      names.insert(f.name);
      seenFiles.insert(f.name);
    }
    names.insert(seenFiles.begin(), seenFiles.end());
    for (const std::string& st : s.describe().stations)
      names.insert(stationName(st) + std::string(claimsEnding));
    for (const std::string& name : names) {
      auto text = readWhole(files::join(folder, name));
      if (!text) continue;
      for (claim& c : parseClaims(*text))
        if (!ours(c) && c.network == network && c.until > now) out.push_back(std::move(c));
    }
    // The lines of the record that supersede them: one look at each
    // station's newest applies on the network.
    std::map<std::string, std::vector<recordEntry>> lines;
    std::erase_if(out, [&](const claim& c) {
      auto [it, fresh] = lines.try_emplace(c.station);
      if (fresh) {
        query q;
        q.network = network;
        q.station = c.station;
        q.limit = supersedingLook;
        if (auto p = s.find(q)) it->second = std::move(p->entries);
      }
      const std::int64_t second = floorDiv(c.at, 1000);
      return std::any_of(it->second.begin(), it->second.end(), [&](const recordEntry& e) {
        if (e.Run != c.run || e.ToID != c.id) return false;
        auto when = parseStamp(e.At);
        return when && when->utc >= second;
      });
    });
    return out;
  }
};

claims::claims(store& s, claimOptions o) : d(std::make_unique<impl>(s, std::move(o))) {}

claims::~claims() = default;

status claims::hold(std::string_view slot, std::string_view network,
                    std::span<const std::int64_t> ids) {
  auto net = normalNetwork(network);
  if (!net)
    return fail(errorKind::invalidInput, "network must be a Network ID of up to four digits");
  for (std::int64_t id : ids)
    if (id < 0 || id > 63) return fail(errorKind::invalidInput, "a Tag ID must be 0-63");
  std::string tell;
  status wrote;
  {
    std::lock_guard l(d->mu);
    const std::int64_t now = d->opt.clock();
    const std::int64_t until = now + d->opt.lifetime.count();
    std::vector<impl::mine> fresh;
    for (std::int64_t id : ids) {
      // Held since the run's first claim of it that still counts.
      std::int64_t at = now;
      for (const auto& m : d->held)
        if (m.network == *net && m.id == id && m.until > now) at = std::min(at, m.at);
      fresh.push_back({std::string(slot), *net, id, at, until});
    }
    std::erase_if(d->held, [&](const impl::mine& m) { return m.slot == slot; });
    for (auto& m : fresh) d->held.push_back(std::move(m));
    wrote = d->write(now, tell);
  }
  d->say(tell);
  return wrote;
}

void claims::release(std::string_view network, std::int64_t id) {
  auto net = normalNetwork(network);
  if (!net) return;
  std::string tell;
  {
    std::lock_guard l(d->mu);
    auto before = d->held.size();
    std::erase_if(d->held, [&](const impl::mine& m) { return m.network == *net && m.id == id; });
    if (d->held.size() == before) return;
    (void)d->write(d->opt.clock(), tell);
  }
  d->say(tell);
}

std::vector<std::int64_t> claims::claimedByOthers(std::string_view network) {
  auto net = normalNetwork(network);
  if (!net) return {};
  std::lock_guard l(d->mu);
  std::set<std::int64_t> ids;
  for (const claim& c : d->others(*net, d->opt.clock())) ids.insert(c.id);
  return {ids.begin(), ids.end()};
}

status claims::confirm(std::string_view slot, std::string_view network, std::int64_t id,
                       std::int64_t from, std::int64_t to) {
  auto net = normalNetwork(network);
  if (!net || id < 0 || id > 63) return {};  // the apply's own check refuses these
  // The record first, outside the lock: a long read holds no claim up.
  // Each live file is read through itself, not by the listing: another
  // station's apply of a moment ago counts.
  (void)d->s.refresh(refreshMode::throughFiles);
  (void)hold(slot, *net, id);
  std::lock_guard l(d->mu);
  const std::int64_t now = d->opt.clock();
  claim mine{*net, id, d->station, d->run, now, now};
  for (const auto& m : d->held)
    if (m.network == *net && m.id == id) mine.at = std::min(mine.at, m.at);
  std::vector<claim> all = d->others(*net, now);
  std::optional<claim> first;
  for (const claim& c : all)
    if (c.id == id && order(c) < order(mine) && (!first || order(c) < order(*first))) first = c;
  std::string by;
  if (first) {
    by = first->station;
  } else if (auto given = d->s.earlierApply(*net, id);
             given && !(given->Station == d->station && given->Run == d->run)) {
    // Given by another run since this one claimed it: its claim came and
    // went while this run looked elsewhere.
    auto when = parseStamp(given->At);
    if (when && when->utc >= floorDiv(mine.at, 1000)) by = given->Station;
  }
  if (by.empty()) return {};
  std::vector<std::int64_t> taken{id};
  for (const claim& c : all) taken.push_back(c.id);
  std::string said =
      "Tag ID " + std::to_string(id) + " on network " + *net + " was just claimed by station " + by;
  auto next = d->s.nextFreeId(*net, from, to, id, taken);
  if (next && *next)
    return fail(errorKind::claimed, said + "; the next free one is " + std::to_string(**next));
  return fail(errorKind::claimed, said + "; no other Tag ID in " + std::to_string(from) + "-" +
                                      std::to_string(to) + " is free on network " + *net);
}

std::vector<claim> claims::held() {
  std::lock_guard l(d->mu);
  return d->grouped(d->opt.clock());
}

}  // namespace pv::record
