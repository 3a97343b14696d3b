// Following the folder's files: each read on from where the last read
// stopped, or again from its start when it was rewritten.
#include "record/store_impl.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"

namespace pv::record {

namespace {

bool isRotationDate(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return parseDate(s).has_value();
}

// The family of a file name (the station's chain of files) and its place in
// the chain: LAB-1.2026-12-19.2.jsonl is LAB-1, after LAB-1.2026-12-19.jsonl
// and before LAB-1.jsonl.
struct familyPlace {
  std::string family;
  std::int64_t rank = 0;  // rotated files by date and number, then the current one
};

familyPlace placeOf(std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - 6);
  std::int64_t number = 1;
  std::string_view rest = stem;
  auto dot = rest.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < rest.size() &&
      rest.find_first_not_of("0123456789", dot + 1) == std::string_view::npos &&
      rest.size() - dot - 1 <= 6) {
    std::string_view digits = rest.substr(dot + 1);
    std::string_view head = rest.substr(0, dot);
    auto dot2 = head.rfind('.');
    if (dot2 != std::string_view::npos && isRotationDate(head.substr(dot2 + 1))) {
      number = std::stoll(std::string(digits));
      rest = head;
    }
  }
  dot = rest.rfind('.');
  if (dot != std::string_view::npos && isRotationDate(rest.substr(dot + 1)))
    return {std::string(rest.substr(0, dot)), *parseDate(rest.substr(dot + 1)) * 1000000 + number};
  return {std::string(stem), INT64_MAX};
}

void placeInFamily(stream& s) {
  familyPlace p = placeOf(s.name);
  s.family = std::move(p.family);
  s.rank = p.rank;
}

// A file that appends may still make longer: a station's live file, not one
// that a rotation renamed away (LAB-1.2026-12-19.jsonl).
bool mayStillGrow(std::string_view name) { return placeOf(name).rank == INT64_MAX; }

// The station a file speaks for, for its lines that name none: its name up
// to the first "." or " " (LAB-1 for "LAB-1 (1).jsonl").
std::string stationOfFile(std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - 6);
  auto cut = stem.find_first_of(". ");
  std::string_view s = stem.substr(0, cut);
  return std::string(s.empty() ? stem : s);
}

bool isRunId(std::string_view s) {
  return s.size() == 8 && s.find_first_not_of("abcdefghijkmnpqrstuvwxyz23456789") == s.npos;
}

// "<station>-<run>", the name of a file that a program moved to.
bool looksMoved(std::string_view fallback) {
  auto dash = fallback.rfind('-');
  return dash != fallback.npos && dash > 0 && isRunId(fallback.substr(dash + 1));
}

}  // namespace

result<bool> sameBytesBefore(files::reader& r, std::uint64_t offset, const std::string& before) {
  std::string now(before.size(), '\0');
  auto got = r.readAt(offset - before.size(), now.data(), now.size());
  if (!got) return std::unexpected(got.error());
  return *got == now.size() && now == before;
}

std::string bytesBefore(files::reader& r, std::uint64_t offset) {
  std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(checkBytes, offset));
  std::string before(keep, '\0');
  if (keep > 0) {
    auto got = r.readAt(offset - keep, before.data(), keep);
    if (!got || *got != keep) before.clear();
  }
  return before;
}

std::uint32_t store::impl::addStream(snapshot& s, const std::string& name) {
  stream st;
  st.name = name;
  placeInFamily(st);
  std::string fallback = stationOfFile(name);
  st.movedName = looksMoved(fallback);
  st.fallbackStation = s.texts.intern(fallback);
  auto idx = static_cast<std::uint32_t>(s.streams.size());
  s.streams.push_back(std::move(st));
  s.byName.emplace(name, idx);
  return idx;
}

void store::impl::placeMoved(snapshot& s, stream& st, std::string_view station,
                             std::string_view run) {
  if (station.empty() || run.empty()) return;
  std::string_view f = s.texts.text(st.fallbackStation);
  if (f.size() != station.size() + 1 + run.size() || !f.starts_with(station) ||
      f[station.size()] != '-' || !f.ends_with(run))
    return;
  st.fallbackStation = s.texts.intern(station);
  st.movedName = false;
}

slot store::impl::toSlot(snapshot& s, const stream& st, const recordEntry& e) {
  slot x;
  x.seq = e.Seq;
  x.station = e.Station.empty() ? st.fallbackStation : s.texts.intern(e.Station);
  x.run = s.texts.intern(e.Run);
  x.port = s.texts.intern(e.Port);
  x.description = s.texts.intern(e.Description);
  x.serial = s.texts.intern(e.Serial);
  x.fromNetwork = s.texts.intern(e.FromNetwork);
  x.toNetwork = s.texts.intern(e.ToNetwork);
  x.error = s.texts.intern(e.Error);
  x.tag = s.texts.intern(e.Tag);
  x.version = s.texts.intern(e.Version);
  x.fromId = static_cast<std::int32_t>(e.FromID);
  x.toId = static_cast<std::int32_t>(e.ToID);
  x.ok = e.OK;
  if (auto when = parseStamp(e.At)) {
    x.utc = when->utc;
    bool whole =
        when->offset % 60 == 0 && when->offset / 60 >= INT16_MIN && when->offset / 60 <= INT16_MAX;
    if (whole) x.offsetMinutes = static_cast<std::int16_t>(when->offset / 60);
    x.atAsWritten = !whole || formatStamp(*when) != e.At;
  } else {
    x.atAsWritten = true;
  }
  if (x.atAsWritten) x.at = s.texts.intern(e.At);
  return x;
}

void store::impl::takeIn(snapshot& s, std::uint32_t si,
                         std::vector<std::optional<lineValue>>& lines, bool live) {
  std::uint32_t ownStation = s.texts.intern(opt.station);
  std::uint32_t ownRun = s.texts.intern(opt.run);
  // This run's entries that came back from the file, in the order read,
  // with the place they now have; and whether anything else came in.
  std::vector<std::pair<std::uint64_t, ref>> cameBack;
  std::vector<std::uint64_t> ownBefore;
  if (live)
    for (const ownEntry& o : own) ownBefore.push_back(o.e.Seq);
  bool otherNews = false;
  for (auto& l : lines) {
    stream& st = s.streams[si];
    if (!l) {
      ++st.unreadable;
      continue;
    }
    if (auto* e = std::get_if<recordEntry>(&*l)) {
      if (st.movedName) placeMoved(s, st, e->Station, e->Run);
      slot x = toSlot(s, st, *e);
      bool keyed = x.seq > 0 && x.run != 0;
      bool ours = live && keyed && x.station == ownStation && x.run == ownRun;
      if (ours) dropOwn(x.seq);
      if (keyed && s.findKey(x.station, x.run, x.seq)) {  // the same apply again
        if (ours) otherNews = true;
        continue;
      }
      ref r{si, static_cast<std::uint32_t>(st.slots.size())};
      st.slots.add(x);
      if (keyed) s.addKey(r);
      if (std::find(st.stations.begin(), st.stations.end(), x.station) == st.stations.end())
        st.stations.push_back(x.station);
      if (ours)
        cameBack.emplace_back(x.seq, r);
      else
        otherNews = true;
    } else {
      takeRestart(s, st, std::get<restartNote>(*l));
    }
  }
  lines.clear();
  // Restart lines read before their apply (another file, read first).
  std::erase_if(s.orphans, [&](const orphan& o) {
    auto r = s.findKey(o.station, o.run, o.seq);
    if (r) s.streams[r->stream].slots[r->index].restart = o.restart;
    return r.has_value();
  });
  if (!live) return;
  applyOwnRestarts(s);
  if (otherNews)
    orderDirty = true;
  else if (!cameBack.empty() && !orderDirty)
    placeCameBack(s.streams[si], cameBack, ownBefore);
}

void store::impl::takeRestart(snapshot& s, stream& st, const restartNote& n) {
  if (st.movedName) placeMoved(s, st, n.Station, n.Run);
  orphan o{n.Station.empty() ? st.fallbackStation : s.texts.intern(n.Station),
           s.texts.intern(n.Run), s.texts.intern(n.Restart), n.Seq};
  if (auto r = s.findKey(o.station, o.run, o.seq))
    s.streams[r->stream].slots[r->index].restart = o.restart;
  else
    s.orphans.push_back(o);
}

void store::impl::placeCameBack(const stream& st,
                                const std::vector<std::pair<std::uint64_t, ref>>& cameBack,
                                const std::vector<std::uint64_t>& ownBefore) {
  bool inPlace =
      st.family == ownFamily && st.rank == INT64_MAX && cameBack.size() <= ownBefore.size();
  for (std::size_t i = 0; inPlace && i < cameBack.size(); ++i)
    inPlace = cameBack[i].first == ownBefore[i];
  if (!inPlace) {
    orderDirty = true;
    return;
  }
  auto n = static_cast<std::uint32_t>(cameBack.size());
  for (ref& r : order) {
    if (r.stream != ownStream) continue;
    if (r.index < n)
      r = cameBack[r.index].second;
    else
      r.index -= n;
  }
}

void store::impl::dropOwn(std::uint64_t seq) {
  std::erase_if(own, [&](const ownEntry& o) { return o.e.Seq == seq; });
}

void store::impl::applyOwnRestarts(snapshot& s) {
  if (ownRestarts.empty()) return;
  auto station = s.texts.find(opt.station);
  auto run = s.texts.find(opt.run);
  for (auto& [seq, outcome] : ownRestarts) {
    if (station && run)
      if (auto r = s.findKey(*station, *run, seq)) {
        s.streams[r->stream].slots[r->index].restart = s.texts.intern(outcome);
        continue;
      }
    for (ownEntry& o : own)
      if (o.e.Seq == seq) o.e.Restart = outcome;
  }
}

namespace {

constexpr std::string_view byteOrderMark = "\xef\xbb\xbf";

// What one read of a file has taken from it so far.
struct fileRead {
  std::vector<std::optional<lineValue>> lines;
  lineReader reader;
  lineSplitter split;
  std::uint64_t pos = 0;        // next byte to read
  std::uint64_t lineStart = 0;  // where the line being read begins in the file
  bool skipCounted = false;     // this read counted the line it is passing over

  explicit fileRead(const progress& p) : split(p.skipping), pos(p.offset), lineStart(p.offset) {}

  // A line that its LF ended (a byte-order mark at the file's start is not
  // part of it); a blank one is no entry.
  void whole(std::string_view text) {
    if (lineStart == 0 && text.starts_with(byteOrderMark)) text.remove_prefix(3);
    if (blank(text)) return;
    auto v = reader.read(text);
    lines.push_back(v ? std::optional<lineValue>(std::move(*v)) : std::nullopt);
  }

  // What is left has no LF: a line still being written, the torn end of a
  // killed program, or a person's last line. Taken when it reads; counted
  // as unreadable until it is finished otherwise. True when it is torn.
  bool takeRest(progress& p) {
    if (split.skipping()) {
      p.offset = pos;
      return false;
    }
    if (blank(split.rest())) return false;
    std::string_view text = split.rest();
    if (lineStart == 0 && text.starts_with(byteOrderMark)) text.remove_prefix(3);
    auto v = reader.read(text);
    if (!v) return true;
    lines.push_back(std::move(*v));
    p.offset = pos;
    return false;
  }
};

}  // namespace

void store::impl::takeLines(snapshot& s, std::uint32_t si,
                            std::vector<std::optional<lineValue>>& lines, bool live) {
  if (lines.empty()) return;
  if (live) {
    std::lock_guard l(stateMu);
    takeIn(s, si, lines, true);
  } else {
    takeIn(s, si, lines, false);
  }
}

status store::impl::readFile(snapshot& s, std::uint32_t si, progress& p,
                             const files::fileInfo& info, bool live, bool& rewritten) {
  rewritten = false;
  auto r = files::openForReading(files::join(opt.folder, info.name));
  if (!r) return std::unexpected(r.error());
  if (!p.before.empty()) {
    auto same = sameBytesBefore(*r, p.offset, p.before);
    if (!same) return std::unexpected(same.error());
    if (!*same) {
      rewritten = true;
      return {};
    }
  }
  fileRead f(p);
  std::vector<char> buf(readChunk);
  for (;;) {
    auto got = r->readAt(f.pos, buf.data(), buf.size());
    if (!got) {
      // The next read starts again at the long line: it counts it then.
      if (f.skipCounted) f.lines.pop_back();
      takeLines(s, si, f.lines, live);
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    f.split.feed(
        std::string_view(buf.data(), *got), [&](std::string_view text) { f.whole(text); },
        [&] {
          // Counted once, and not held: the rest is passed over.
          f.lines.push_back(std::nullopt);
          f.skipCounted = true;
        },
        [&](std::size_t end) {
          f.skipCounted = false;
          f.lineStart = f.pos + end;
          p.offset = f.lineStart;
          if (f.lines.size() >= commitEvery) takeLines(s, si, f.lines, live);
        });
    f.pos += *got;
  }
  const bool torn = f.takeRest(p);
  p.skipping = f.split.skipping();
  takeLines(s, si, f.lines, live);
  if (live) {
    std::lock_guard l(stateMu);
    s.streams[si].tornTail = torn;
  } else {
    s.streams[si].tornTail = torn;
  }
  p.size = std::max<std::uint64_t>(info.size, f.pos);
  p.mtime = info.mtime;
  p.pastListing = f.pos > info.size;
  p.before = bytesBefore(*r, p.offset);
  return {};
}

status store::impl::loadAll(const std::vector<files::fileInfo>& list) {
  snapshot fresh;
  std::map<std::string, progress, std::less<>> freshRead;
  status problem;
  for (const auto& f : list) {
    std::uint32_t si = addStream(fresh, f.name);
    progress p;
    bool rewritten = false;
    auto ok = readFile(fresh, si, p, f, false, rewritten);
    if (!ok) {
      problem = ok;
      // Half a record would hide given IDs: keep the whole old one. At the
      // first load there is none: take what could be read, and read the
      // file on from there next time.
      if (loadedOnce) return problem;
    }
    freshRead.emplace(f.name, std::move(p));
  }
  std::lock_guard l(stateMu);
  snap = std::move(fresh);
  read = std::move(freshRead);
  loadedOnce = true;
  // This run's entries that the files now hold leave the own list.
  auto station = snap.texts.find(opt.station);
  auto run = snap.texts.find(opt.run);
  if (station && run)
    std::erase_if(
        own, [&](const ownEntry& o) { return snap.findKey(*station, *run, o.e.Seq).has_value(); });
  takeBackLost(station, run);
  applyOwnRestarts(snap);
  orderDirty = true;
  return problem;
}

void store::impl::takeBackLost(std::optional<std::uint32_t> station,
                               std::optional<std::uint32_t> run) {
  std::set<std::uint64_t> inOwn;
  for (const ownEntry& o : own) inOwn.insert(o.e.Seq);
  bool any = false;
  for (const runLine& k : lines) {
    if (k.restart || inOwn.count(k.seq)) continue;
    if (station && run && snap.findKey(*station, *run, k.seq)) continue;
    auto v = parseLine(std::string_view(k.text).substr(0, k.text.size() - 1));
    if (!v || !std::holds_alternative<recordEntry>(*v)) continue;
    ownEntry o{std::get<recordEntry>(std::move(*v)), {}};
    o.when = parseStamp(o.e.At).value_or(stamp{});
    o.e.Saved = false;
    own.push_back(std::move(o));
    any = true;
  }
  if (!any) return;
  std::stable_sort(own.begin(), own.end(),
                   [](const ownEntry& a, const ownEntry& b) { return a.e.Seq < b.e.Seq; });
  lostOwn = true;
}

status store::impl::refreshLocked(refreshMode mode) {
  auto problem = readChanges(mode);
  rememberKnown();
  return problem;
}

status store::impl::readChanges(refreshMode mode) {
  auto list = listFolder();
  // A folder that is not the one opened, or that lost every file at once,
  // is not read: what was read stays.
  status ours = list ? folderIsOurs(&*list) : status();
  {
    std::lock_guard l(stateMu);
    folderProblem = !list ? list.error().message : !ours ? ours.error().message : std::string();
  }
  if (!list) return std::unexpected(list.error());
  if (!ours) return ours;
  // Read in the order of the names, so that the answers do not depend on
  // the order in which a file system lists them.
  std::sort(list->begin(), list->end(),
            [](const files::fileInfo& x, const files::fileInfo& y) { return x.name < y.name; });
  bool all = !loadedOnce;
  std::set<std::string, std::less<>> present;
  for (const auto& f : *list) {
    present.insert(f.name);
    auto it = read.find(f.name);
    if (it == read.end()) continue;
    // Appends only make a file longer: shorter, or as long but touched,
    // means it was written anew; not while the listing is behind what was
    // read through the file (then the read checks the bytes it knows).
    if (!it->second.pastListing &&
        (f.size < it->second.offset || (f.size == it->second.size && f.mtime != it->second.mtime)))
      all = true;
  }
  for (const auto& [name, p] : read)
    if (!present.count(name)) all = true;
  if (all) return loadAll(*list);
  status problem;
  for (const auto& f : *list) {
    auto it = read.find(f.name);
    // A file the listing shows unchanged is passed over, unless the
    // listing may be behind: a file that may still grow is then read on
    // through its own handle, from where the last read stopped.
    const bool throughFile =
        it != read.end() &&
        (it->second.pastListing || (mode == refreshMode::throughFiles && mayStillGrow(f.name)));
    if (it != read.end() && it->second.size == f.size && it->second.mtime == f.mtime &&
        !throughFile)
      continue;
    std::uint32_t si;
    {
      std::lock_guard l(stateMu);
      auto known = snap.byName.find(f.name);
      si = known != snap.byName.end() ? known->second : addStream(snap, f.name);
    }
    progress p = it != read.end() ? it->second : progress{};
    bool rewritten = false;
    auto ok = readFile(snap, si, p, f, true, rewritten);
    if (rewritten) return loadAll(*list);
    // On a failure what was taken in stays, the file is read on from
    // there next time, and the other files are read meanwhile.
    if (!ok && problem) problem = ok;
    read[f.name] = std::move(p);
  }
  return problem;
}

status store::open() {
  auto made = files::createFolder(d->opt.folder);
  auto read = refresh();
  if (!made) return made;
  return read;
}

status store::refresh(refreshMode mode) {
  std::unique_lock l(d->loadMu);
  auto read = d->refreshLocked(mode);
  if (!read) return read;
  // Then the station's file as it is now (the first time, as it was when
  // this run began): another program on it moves this run to a file of its
  // own, and the run's lines are written there at once.
  std::lock_guard w(d->writeMu);
  d->takeBaseline();
  l.unlock();
  bool wasMoved = d->moved;
  std::size_t saved = d->savedUpTo;
  d->lookAndMove();
  if (d->moved != wasMoved || d->savedUpTo < saved) (void)d->writeKept();
  return read;
}

}  // namespace pv::record
