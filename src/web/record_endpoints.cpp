// The record on disk over the API: every station's entries, newest first,
// and the answers the page builds its proposals and warnings on. The
// entries come from memory; the files are read again by the record's keeper
// when they change, and right before the two answers that decide an ID
// (next-free, earlier-apply), where a look at the files' sizes and times is
// cheap next to an ID given twice. Next-free passes over the IDs that other
// stations claim (record/claims.hpp).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform.hpp"
#include "record/entry_json.hpp"
#include "serial/com_names.hpp"
#include "serial/port_info.hpp"
#include "web/endpoints.hpp"
#include "web/json.hpp"

namespace pv::web {

namespace {

// A long reply is sent in pieces of about this size.
constexpr std::size_t replyPiece = 64 * 1024;
// After a reply of at least this many entries, the memory it freed is
// handed back to the system.
constexpr std::size_t giveBackAfter = 10000;

// A query parameter of digits (an optional "-" first for signed ones);
// `fallback` when it is absent, nothing when it is not such a number.
template <typename T>
std::optional<T> number(const request& req, std::string_view name, T fallback) {
  std::string text = req.query(name);
  if (text.empty()) return fallback;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool getOnly(const request& req, responseWriter& w) {
  if (req.method == "GET") return true;
  writeError(w, 405, errorKind::wrongMethod, "GET required");
  return false;
}

jsonValue entryOrNull(std::optional<record::recordEntry> e) {
  return e ? record::entryJSON(std::move(*e)) : jsonValue();
}

// The reply of writeJSON for the list, written as it is made: each entry
// is made and encoded in turn, and every piece of about replyPiece bytes is
// sent (chunked) before the next is made. A reply shorter than one piece
// goes out whole, with its length. The store is not locked meanwhile, so a
// client that reads slowly holds up only its own reply.
void writeEntries(const recordSide& rec, const record::entryList& found, responseWriter& w) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.setHeader("Cache-Control", "no-store");
  w.setStatus(200);
  std::string piece = "{\"entries\":[";
  record::recordEntry e;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i) piece += ',';
    found.get(i, e);
    record::appendEntryJSON(piece, e);
    if (piece.size() >= replyPiece && w.canFlush()) {
      w.write(piece);
      piece.clear();
      if (!w.flush()) return;  // the client has gone
    }
  }
  record::overview o = rec.store.describe();
  jsonArray stations;
  for (auto& s : o.stations) stations.emplace_back(std::move(s));
  // The members after "entries", in the same object: its text without "{".
  std::string rest =
      encodeJSON(jsonObject{{"folder", std::move(o.folder)},
                            {"kept", static_cast<std::uint64_t>(o.kept)},
                            {"more", found.more()},
                            {"ok", true},
                            {"problem", std::move(o.problem)},
                            {"saveProblem", std::move(o.saveProblem)},
                            {"station", std::move(o.station)},
                            {"stationProblem", std::move(o.stationProblem)},
                            {"stations", std::move(stations)},
                            {"unreadable", static_cast<std::uint64_t>(found.unreadable())}});
  piece += "],";
  piece.append(rest, 1);
  piece += '\n';
  w.write(piece);
}

// A Network ID parameter: exactly four digits, as the apply takes it.
std::optional<std::string> networkParam(const request& req) {
  std::string n = req.query("network");
  if (n.size() != 4 || n.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return n;
}

}  // namespace

void handleRecords(const recordSide& rec, request& req, responseWriter& w) {
  if (!getOnly(req, w)) return;
  record::query q;
  q.network = req.query("network");
  q.since = req.query("since");
  q.station = req.query("station");
  auto limit = number<std::size_t>(req, "limit", 100);
  if (!limit) {
    writeError(w, 400, errorKind::badRequest, "limit must be a whole number (0 for every entry)");
    return;
  }
  q.limit = *limit;
  auto before = number<std::uint64_t>(req, "before", 0);
  if (!before) {
    writeError(w, 400, errorKind::badRequest, "before must be the id of an entry");
    return;
  }
  q.before = *before;
  auto found = rec.store.list(q);
  // The store's queries fail only on what they are asked (a network, a
  // date, an entry to page on from): the request's fault.
  if (!found) {
    writeError(w, 400, errorKind::badRequest, found.error().message);
    return;
  }
  writeEntries(rec, *found, w);
  // A long list is let go first: then what its reply used goes back to the
  // system, not to this thread's heap alone.
  if (found->size() >= giveBackAfter) {
    *found = record::entryList();
    giveBackFreeMemory();
  }
}

void handleNextFree(const recordSide& rec, request& req, responseWriter& w) {
  if (!getOnly(req, w)) return;
  auto network = networkParam(req);
  auto from = number<std::int64_t>(req, "from", 0);
  auto to = number<std::int64_t>(req, "to", 63);
  auto after = number<std::int64_t>(req, "after", -1);
  if (!network) {
    writeError(w, 400, errorKind::badRequest, "network must be a Network ID of four digits");
    return;
  }
  if (!from || !to || !after) {
    writeError(w, 400, errorKind::badRequest, "from, to and after must be whole numbers");
    return;
  }
  // What the other stations wrote since the keeper's last look counts too
  // (read through their files: a share's listing may be behind), and so do
  // the IDs they are giving right now.
  (void)rec.store.refresh(record::refreshMode::throughFiles);
  auto next =
      rec.store.nextFreeId(*network, *from, *to, *after, rec.claims.claimedByOthers(*network));
  if (!next) {
    writeError(w, 400, errorKind::badRequest, next.error().message);
    return;
  }
  // claim=1: the page's proposal, claimed for this run until it is applied
  // or replaced by the next one (none when the range is full).
  if (req.query("claim") == "1") {
    std::vector<std::int64_t> ids;
    if (*next) ids.push_back(**next);
    (void)rec.claims.hold(record::claim_slots::proposal, *network, ids);
  }
  jsonArray taken;
  for (std::int64_t id : rec.store.takenIds(*network)) taken.emplace_back(id);
  writeJSON(w, 200,
            jsonObject{{"id", *next ? jsonValue(**next) : jsonValue()},
                       {"ok", true},
                       {"taken", std::move(taken)}});
}

void handleEarlierApply(const recordSide& rec, request& req, responseWriter& w) {
  if (!getOnly(req, w)) return;
  auto network = networkParam(req);
  auto id = number<std::int64_t>(req, "id", -1);
  if (!network || !id || *id < 0 || *id > 63) {
    writeError(w, 400, errorKind::badRequest,
               "network must be a Network ID of four digits and id a Tag ID 0-63");
    return;
  }
  (void)rec.store.refresh(record::refreshMode::throughFiles);
  writeJSON(
      w, 200,
      jsonObject{{"entry", entryOrNull(rec.store.earlierApply(*network, *id))}, {"ok", true}});
}

void handleKnownTag(const recordSide& rec, request& req, responseWriter& w) {
  if (!getOnly(req, w)) return;
  std::string serial = req.query("serial");
  std::string port = req.query("port");
  if (!port.empty() && !isOpenableCOMName(port)) {
    writeError(w, 400, errorKind::badRequest, "port must be a COM port name");
    return;
  }
  if (serial.empty() && !port.empty()) serial = describeCOMPorts({upperASCII(port)}).front().serial;
  writeJSON(w, 200,
            jsonObject{{"entry", entryOrNull(rec.store.latestForSerial(serial))},
                       {"ok", true},
                       {"serial", serial}});
}

}  // namespace pv::web
