// This run's lines: kept in memory, written to the station's file (or a
// file of the run's own when another program writes that one).
#include "record/store_impl.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace pv::record {

result<files::appender> store::impl::openOwnFile() {
  const std::string& name = fileName();
  auto a = files::openForAppend(opt.folder, name);
  if (!a || a->size < opt.rotateBytes) return a;
  // Rotation is best effort: when the rename fails the line still goes to
  // the big file, and the next append tries again.
  std::string from = a->path;
  *a = files::appender();
  std::string stem = name.substr(0, name.size() - 6);
  std::string date = formatStamp(opt.clock()).substr(0, 10);
  for (int n = 1; n < 1000; ++n) {
    // Appended in steps: GCC 12 sees a false overlap (-Wrestrict) in
    // "." + std::to_string(n) once this is inlined.
    std::string to = stem + "." + date;
    if (n > 1) {
      to += '.';
      to += std::to_string(n);
    }
    to += ".jsonl";
    auto renamed = files::renameNoReplace(from, files::join(opt.folder, to));
    if (!renamed) break;
    if (!*renamed) continue;
    if (!moved) {
      // This run's lines went with the file: the look at the station's
      // file begins again with the new one.
      scan.offset = 0;
      scan.before.clear();
      scan.seen.clear();
      for (runLine& k : lines) k.inShared = false;
    }
    break;
  }
  return files::openForAppend(opt.folder, name);
}

status store::impl::setWriteProblem(status why) {
  std::lock_guard l(stateMu);
  writeProblem = why.error().message;
  keptCount = lines.size() - savedUpTo;
  return why;
}

void store::impl::noteOwnFileLine(lineReader& reader, std::string_view text, bool first,
                                  std::optional<sharing>& found) {
  if (first && text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  if (blank(text)) return;
  auto v = reader.read(text);
  if (!v) return;
  std::string_view station, run, at;
  std::uint64_t seq = 0;
  bool restart = false;
  if (auto* e = std::get_if<recordEntry>(&*v)) {
    station = e->Station;
    run = e->Run;
    at = e->At;
    seq = e->Seq;
  } else {
    auto& n = std::get<restartNote>(*v);
    station = n.Station;
    run = n.Run;
    seq = n.Seq;
    restart = true;
  }
  if (!station.empty() && station != opt.station) return;
  if (run == opt.run) {
    scan.seen.insert({seq, restart});
    return;
  }
  if (run.empty() || restart) return;
  if (!scan.ready) {
    std::uint64_t& top = scan.runs[std::string(run)];
    top = std::max(top, seq);
    return;
  }
  auto was = scan.runs.find(run);
  if (!found && (was == scan.runs.end() || seq > was->second))
    found = sharing{std::string(run), parseStamp(at) ? std::string(at.substr(11, 5)) : ""};
}

std::optional<sharing> store::impl::lookAtOwnFile() {
  auto r = files::openForReading(files::join(opt.folder, sharedName));
  if (!r) return std::nullopt;
  if (!scan.before.empty()) {
    auto same = sameBytesBefore(*r, scan.offset, scan.before);
    if (!same) return std::nullopt;
    if (!*same) {
      // Rewritten or replaced: looked at again from its start.
      scan.offset = 0;
      scan.before.clear();
      scan.seen.clear();
    }
  }
  std::optional<sharing> found;
  lineReader reader;
  lineSplitter split;
  std::vector<char> buf(readChunk);
  for (std::uint64_t pos = scan.offset;;) {
    auto got = r->readAt(pos, buf.data(), buf.size());
    if (!got) return std::nullopt;
    if (*got == 0) break;
    split.feed(
        std::string_view(buf.data(), *got),
        [&](std::string_view text) { noteOwnFileLine(reader, text, scan.offset == 0, found); },
        [] {}, [&](std::size_t end) { scan.offset = pos + end; });
    pos += *got;
  }
  // What follows the last LF is a line still being written: looked at
  // once it is whole.
  scan.before = bytesBefore(*r, scan.offset);
  scan.ready = true;
  if (found) return found;
  for (const runLine& k : lines)
    if (k.inShared && !scan.seen.count({k.seq, k.restart})) return sharing{};
  return std::nullopt;
}

void store::impl::moveOut(const sharing& why) {
  std::string now = "this program now writes " + movedName +
                    (savedUpTo > 0 ? " (its earlier lines again too)" : "") +
                    ": give each computer its own station name (ZORIVANTEL_PV_STATION)";
  std::string text =
      why.run.empty()
          ? "lines this program wrote to " + sharedName +
                " are gone from it (another computer with the same station name, or a sync, "
                "replaced the file); " +
                now
          : "another program also writes " + sharedName + " (run " + why.run +
                (why.at.empty() ? "" : ", writing since " + why.at) + "); " + now;
  moved = true;
  savedUpTo = 0;
  std::lock_guard l(stateMu);
  stationProblem = std::move(text);
  ownFamily = opt.station + "-" + opt.run;
  lostOwn = false;
  orderDirty = true;
  keptCount = lines.size();
  for (ownEntry& o : own) o.e.Saved = false;
}

void store::impl::lookAndMove() {
  bool lost = false;
  {
    std::lock_guard l(stateMu);
    lost = lostOwn;
    lostOwn = false;
  }
  if (moved) {
    if (lost) savedUpTo = 0;
    return;
  }
  auto found = lookAtOwnFile();
  if (!found && lost) found = sharing{};
  if (found) moveOut(*found);
}

status store::impl::writeKept() {
  if (savedUpTo == lines.size()) return {};
  // No folder is no folder: never the current directory.
  if (opt.folder.empty()) return setWriteProblem(fail("no record folder is known"));
  if (auto ours = folderIsOurs(nullptr); !ours) return setWriteProblem(ours);
  lookAndMove();
  auto a = openOwnFile();
  if (!a) return setWriteProblem(std::unexpected(a.error()));
  std::size_t written = 0;
  status wrote;
  for (std::size_t i = savedUpTo; i < lines.size(); ++i) {
    // A torn line left by a program that was killed mid-write is ended
    // first, in the same write, so this line starts on a fresh one.
    wrote = a->appendLine(lines[i].text);
    if (!wrote) break;
    ++written;
  }
  if (written > 0) {
    // Nothing counts as saved before the flush; after a failed flush the
    // lines are written again later, and the reader takes a twice-written
    // apply once.
    if (auto flushed = a->flush(); !flushed) return setWriteProblem(flushed);
    // Nor when the folder changed under the write: the lines went
    // elsewhere, and they stay kept.
    if (auto still = folderIsOurs(nullptr, false); !still) return setWriteProblem(still);
  }
  std::size_t from = savedUpTo;
  savedUpTo += written;
  if (!moved)
    for (std::size_t i = from; i < savedUpTo; ++i) lines[i].inShared = true;
  if (written > 0) {
    std::lock_guard f(folderMu);
    lastName = fileName();
    const std::string& text = lines[savedUpTo - 1].text;
    lastLine.assign(text, 0, text.size() - 1);
  }
  {
    std::lock_guard l(stateMu);
    for (std::size_t i = from; i < savedUpTo; ++i) {
      if (lines[i].restart) continue;
      for (ownEntry& o : own)
        if (o.e.Seq == lines[i].seq) o.e.Saved = true;
    }
    keptCount = lines.size() - savedUpTo;
    writeProblem = wrote ? std::string() : wrote.error().message;
    // Written to: the folder is there again, whatever the last look said.
    if (written > 0) folderProblem.clear();
  }
  return wrote;
}

void store::impl::takeBaseline() {
  if (scan.ready) return;
  if (auto p = read.find(sharedName); p != read.end()) {
    scan.offset = p->second.offset;
    scan.before = p->second.before;
  }
  std::lock_guard l(stateMu);
  if (auto station = snap.texts.find(opt.station))
    for (const stream& st : snap.streams)
      for (std::size_t i = 0; i < st.slots.size(); ++i) {
        const slot& x = st.slots[i];
        if (x.station != *station || x.run == 0) continue;
        std::uint64_t& top = scan.runs[std::string(snap.texts.text(x.run))];
        top = std::max(top, x.seq);
      }
  scan.ready = true;
}

appended store::appendApply(recordEntry e) {
  std::lock_guard w(d->writeMu);
  stamp now = d->opt.clock();
  e.At = formatStamp(now);
  e.Station = d->opt.station;
  e.Run = d->opt.run;
  e.Seq = ++d->lastSeq;
  e.Version = d->opt.version;
  runLine k{encodeApply(e), e.Seq, false};
  // Kept in memory exactly as a reader of the line will see it.
  auto back = parseLine(std::string_view(k.text).substr(0, k.text.size() - 1));
  ownEntry o{back ? std::get<recordEntry>(*back) : e, now};
  o.e.Saved = false;
  {
    std::lock_guard l(d->stateMu);
    d->own.push_back(std::move(o));
    d->lines.push_back(std::move(k));
    // Where the merge of the stations would put it anyway, it goes without
    // the list being made again (the usual case): last, when it is later
    // than everything listed, or when this station's entry is last already
    // (then the merge has nothing left to take before it).
    if (!d->orderDirty && (now.utc > d->orderLatest || d->lastIsOurs())) {
      d->order.push_back(ref{ownStream, static_cast<std::uint32_t>(d->own.size() - 1)});
      d->orderLatest = std::max(d->orderLatest, now.utc);
      auto& st = d->stations;
      auto at = std::lower_bound(st.begin(), st.end(), d->opt.station);
      if (at == st.end() || *at != d->opt.station) st.insert(at, d->opt.station);
    } else {
      d->orderDirty = true;
    }
  }
  return {e.Seq, d->writeKept()};
}

appended store::appendRestart(std::uint64_t seq, std::string_view outcome) {
  std::lock_guard w(d->writeMu);
  if (seq == 0 || seq > d->lastSeq)
    return {seq, fail("this run has no apply number " + std::to_string(seq))};
  restartNote n{formatStamp(d->opt.clock()), d->opt.station, d->opt.run, seq, std::string(outcome)};
  {
    std::lock_guard l(d->stateMu);
    d->ownRestarts[seq] = std::string(outcome);
    d->applyOwnRestarts(d->snap);
    d->lines.push_back({encodeRestart(n), seq, true});
  }
  return {seq, d->writeKept()};
}

status store::retryKept() {
  std::lock_guard w(d->writeMu);
  return d->writeKept();
}

}  // namespace pv::record
