// The page's pure functions: what the fields propose while provisioning,
// the log's form, the CSV of the record, what the record says of each
// restart, and the names of the downloads.
// Nothing here touches the page, the network or the clock, so that
// tests/page runs it in node.

// Four digits at most, after dropping everything else: a pasted "12 34" is
// "1234", not "12 3" cut first.
export function networkDigits(text) {
  return text.replace(/[^0-9]/g, "").slice(0, 4);
}

// Ranging lines, hidden from the log area unless asked for.
const RANGE_LINE = /^(?:RANGE|DIST|MR|MI)\b/i;

function logLines(text, showAll) {
  return String(text == null ? "" : text).replace(/\r/g, "").split("\n")
    .filter((line) => line.length > 0 && (showAll || !RANGE_LINE.test(line.trim())));
}

// One entry as the log area shows it: "[time] kind " before its first line,
// a line feed after each; "" when no line is left. An entry of a port of
// a batch names its port before the kind ("[time] COM8 TX ...").
export function logBlock(entry, showAll) {
  const lines = logLines(entry.text, showAll);
  const port = typeof entry.port === "string" && entry.port ? entry.port + " " : "";
  return lines.length ? "[" + entry.time + "] " + port + entry.kind + " " + lines.join("\n") + "\n" : "";
}

// The whole log held by the page, ranging lines included, in the log area's
// form. When the oldest entries were dropped (held.dropped of them), a first
// line says where the copy starts.
export function logDownloadText(entries, dropped = 0) {
  const body = entries.map((e) => logBlock(e, true)).join("");
  if (!dropped || entries.length === 0) return body;
  const first = entries[0];
  return "[" + first.time + "] -- The log as this page holds it starts here, at entry " + first.seq + ": the " +
    dropped + " entries before it were dropped to keep the copy within its size.\n" + body;
}

// What an entry costs the page, in bytes of UTF-8 text, about: its text,
// time and kind, and a little for the object around them.
export function entryBytes(entry) {
  let n = 32;
  for (const part of [entry.text, entry.time, entry.kind]) {
    const s = part == null ? "" : String(part);
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      n += c < 0x80 ? 1 : c < 0x800 ? 2 : c >= 0xd800 && c < 0xe000 ? 2 : 3;
    }
  }
  return n;
}

// The page's copy of the log, for the download: at most maxEntries entries
// and maxBytes bytes (entryBytes), the oldest dropped first; the newest
// entry always stays. Amortised constant time per entry: dropped entries
// are cut off the array in one go once they are half of it.
export function newLogCopy(maxEntries, maxBytes) {
  return { list: [], start: 0, bytes: 0, dropped: 0, maxEntries, maxBytes };
}

export function holdLogEntry(copy, entry) {
  copy.list.push(entry);
  copy.bytes += entryBytes(entry);
  while (copy.list.length - copy.start > 1 &&
    (copy.list.length - copy.start > copy.maxEntries || copy.bytes > copy.maxBytes)) {
    copy.bytes -= entryBytes(copy.list[copy.start]);
    copy.start++;
    copy.dropped++;
  }
  if (copy.start > 1024 && copy.start * 2 > copy.list.length) {
    copy.list = copy.list.slice(copy.start);
    copy.start = 0;
  }
}

export function heldLogEntries(copy) {
  return copy.start ? copy.list.slice(copy.start) : copy.list;
}

// The steps of each operation of the page, as /api/status names them while
// it runs, and what each takes as a rule (milliseconds): the reads are two
// exchanges of a few tens of milliseconds each, every set command waits out
// its 1.2 s (SAVE 1.8 s), the restart ends when the line drops. "opening"
// stands for the connect before the server names a step.
export const STEP_MS = {
  opening: 200, reading: 400, writing: 2400, verifying: 600, saving: 3000, restarting: 600, confirming: 2500,
};
const OPERATION_STEPS = {
  connect: ["opening", "reading"],
  read: ["reading"],
  apply: ["reading", "writing", "verifying", "saving", "restarting"],
};

// How far an operation has come: {percent (0 to 99 while it runs), leftMs,
// step} from the step the server names and how long it has been in it. A
// step the operation does not list by rule (the read after a restart)
// comes after its listed ones; an empty or unknown step counts as the first.
export function operationProgress(operation, step, msInStep) {
  let steps = OPERATION_STEPS[operation] || ["reading"];
  if (step && Object.hasOwn(STEP_MS, step) && !steps.includes(step)) steps = [...steps, step];
  const at = Math.max(0, steps.indexOf(step));
  const total = steps.reduce((sum, s) => sum + STEP_MS[s], 0);
  const done = steps.slice(0, at).reduce((sum, s) => sum + STEP_MS[s], 0) +
    Math.min(Math.max(0, msInStep), STEP_MS[steps[at]] * 0.95);
  return {
    percent: Math.min(99, Math.floor((done / total) * 100)),
    leftMs: Math.max(0, total - done),
    step: steps[at],
  };
}

// The page's own words for a failure, by the kind of failure the program
// reports beside its English ("code" of a failed reply, "kind" of a batch
// item): the key of the catalogue, or "" when the page has no words of its
// own for it. The server's text stays beside them, for the log and for a
// support call.
const FAILURE_WORDS = {
  "unverified": "failVerify",
  "port-in-use": "failInUse",
  "port-gone": "failGone",
  "port-missing": "failGone",
  "not-connected": "failGone",
  "no-answer": "failNoAnswer",
  "refused": "failRefused",
  "invalid-input": "failRefused",
  "replaced": "failReplaced",
};

export function failureWords(code) {
  return Object.hasOwn(FAILURE_WORDS, String(code)) ? FAILURE_WORDS[String(code)] : "";
}

// A COM name past COM999, as Windows names ports once its numbers have
// climbed that far: listed, but the program opens COM1 to COM999 only.
export function beyondReach(port) {
  return /^COM\d+$/i.test(String(port)) && !/^COM\d{1,3}$/i.test(String(port));
}

// The words a failure of the page's operation shows first: those of its
// kind, else those of the operation that failed ("connect", "read",
// "apply", "ports"; any other: the operation failed).
const OPERATION_WORDS = { connect: "failOpen", read: "failRead", apply: "failApply", ports: "failPorts" };
export function pageWords(code, operation) {
  return failureWords(code) || (Object.hasOwn(OPERATION_WORDS, String(operation)) ? OPERATION_WORDS[operation] : "failOther");
}

// The check after an apply's restart, as the page counts it down from the
// apply's reply: it takes about CHECK_USUAL_MS (the tag back, then two reads
// a second apart), and is decided CHECK_LIMIT_MS after the apply at the
// latest. {key, seconds, percent}: about so many seconds left while the
// usual time lasts, then at most the seconds to the limit.
export const CHECK_USUAL_MS = 4000;
export const CHECK_LIMIT_MS = 20000;
export function restartCheckLeft(msSinceApply) {
  const ms = Math.max(0, Number(msSinceApply) || 0);
  if (ms < CHECK_USUAL_MS - 1000) {
    return { key: "checkWait", seconds: Math.ceil((CHECK_USUAL_MS - ms) / 1000), percent: Math.floor((ms / CHECK_USUAL_MS) * 80) };
  }
  const past = Math.min(1, (ms - (CHECK_USUAL_MS - 1000)) / (CHECK_LIMIT_MS - CHECK_USUAL_MS + 1000));
  return {
    key: "checkWaitMost",
    seconds: Math.max(1, Math.ceil((CHECK_LIMIT_MS - ms) / 1000)),
    percent: Math.min(99, 60 + Math.floor(past * 39)),
  };
}

// What the record says of a tag that the page is about to give the batch's
// values, when it shows the tag configured on another network (entry: the
// record's newest apply for the serial number of the tag, or, without one, the
// newest apply of the values it holds): {id, network, station, date, time}
// with the time as HH:MM; null when it shows none there, or a failure, or
// settings the tag did not keep.
export function foreignTag(entry, batchNetwork) {
  if (!entry || entry.ok !== true || entry.restart === "lost") return null;
  if (Number(entry.toNetwork) === Number(batchNetwork)) return null;
  const at = String(entry.at || "");
  const m = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})/.exec(at);
  return {
    id: Number(entry.toId),
    network: String(entry.toNetwork),
    station: String(entry.station || ""),
    date: m ? m[1] : "",
    time: m ? m[2] : "",
  };
}

// The air-rate code in words: 0 is 850 kb/s, 1 is 6.8 Mb/s (the tag reports
// either the code or a rate, and the program keeps the code).
export function airWords(code) {
  return Number(code) === 0 ? "850 kb/s" : Number(code) === 1 ? "6.8 Mb/s" : "";
}

// name-YYYY-MM-DD-HHMM.ext in local time.
export function stampedName(name, ext, when) {
  const two = (n) => String(n).padStart(2, "0");
  return name + "-" + when.getFullYear() + "-" + two(when.getMonth() + 1) + "-" + two(when.getDate()) + "-" +
    two(when.getHours()) + two(when.getMinutes()) + "." + ext;
}

// The columns added later come after the first ten, so that a sheet
// built on those reads them where it did: date, description and serial,
// then a failed apply's tag (what the tag may hold).
const CSV_COLUMNS = ["seq", "time", "port", "fromId", "fromNetwork", "toId", "toNetwork", "ok", "error", "restart", "date", "description", "serial", "tag"];

// The text key of what a failed apply's tag may hold, by its record's word
// ("unchanged", "unsaved", "maybe-saved", "saved"); "" for a success, for
// no word and for a word this page does not know.
const HELD_KEYS = new Map([["unchanged", "heldUnchanged"], ["unsaved", "heldUnsaved"], ["maybe-saved", "heldMaybeSaved"], ["saved", "heldSaved"]]);
export function heldKey(entry) {
  if (!entry || entry.ok === true) return "";
  return HELD_KEYS.get(entry.tag) ?? "";
}

// One CSV field: quoted when it holds a quote, a comma or a line break,
// quotes inside doubled. A text (a string) that begins as a formula does (=,
// +, -, @, a tab or a CR: a USB description, a serial, an error text) gets a
// ' before it, so that a sheet shows it and never runs it; numbers and
// booleans are written as they are.
export function csvField(value) {
  let text = value == null ? "" : String(value);
  if (typeof value === "string" && /^[=+\-@\t\r]/.test(text)) text = "'" + text;
  return /[",\r\n]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

// The record as CSV: a header row, then one row per entry, oldest first,
// every row ended by CR LF.
export function historyCsv(entries) {
  const rows = [CSV_COLUMNS, ...entries.map((e) => CSV_COLUMNS.map((c) => e[c]))];
  return rows.map((r) => r.map(csvField).join(",") + "\r\n").join("");
}

// What the record card shows of an entry's restart: "waiting" while a
// successful apply's tag has not been read back yet, then "confirmed",
// "lost" or "unseen"; "" for an apply that ended without a restart.
export function restartState(entry) {
  if (!entry || entry.ok !== true) return "";
  const outcome = entry.restart;
  if (outcome === "confirmed" || outcome === "lost" || outcome === "unseen") return outcome;
  return outcome === "" ? "waiting" : "";
}

// Whether some restart's outcome is still to come.
export function restartPending(entries) {
  return (Array.isArray(entries) ? entries : []).some((e) => restartState(e) === "waiting");
}

// The entry the page's alert tells of: the newest successful apply, when
// its restart lost the new settings; else null. The next tag configured
// takes the alert away (the lost row stays red).
export function lostRestart(entries) {
  const applied = (Array.isArray(entries) ? entries : []).filter((e) => e && e.ok === true);
  const last = applied.reduce((a, e) => (a === null || Number(e.seq) > Number(a.seq) ? e : a), null);
  return last && restartState(last) === "lost" ? last : null;
}

// The successful entries of the record, newest last.
function granted(entries) {
  return (Array.isArray(entries) ? entries : []).filter((e) => e && e.ok === true);
}

// The latest successful apply that gave Tag ID id on network (four digits), or null.
export function earlierGrant(entries, id, network) {
  const hits = granted(entries).filter((e) => Number(e.toId) === Number(id) && Number(e.toNetwork) === Number(network));
  return hits.length ? hits[hits.length - 1] : null;
}

// The smallest Tag ID above after that no successful apply gave on network,
// wrapping from 63 to 0; null when all 64 are taken.
export function nextFreeId(entries, network, after) {
  const taken = new Set(granted(entries).filter((e) => Number(e.toNetwork) === Number(network)).map((e) => Number(e.toId)));
  for (let step = 1; step <= 64; step++) {
    const id = (Number(after) + step) % 64;
    if (!taken.has(id)) return id;
  }
  return null;
}

// The Tag ID a batch gives next: the first after `after` within from..to
// (wrapping from `to` to `from`; from `from` when after is null or outside
// the range) that no successful apply of the record gave on network; null
// when all are taken.
export function batchNextId(entries, network, from, to, after) {
  const taken = new Set(granted(entries).filter((e) => Number(e.toNetwork) === Number(network)).map((e) => Number(e.toId)));
  const size = to - from + 1;
  const start = after === null || after === undefined || after < from || after > to ? to : after;
  for (let step = 1; step <= size; step++) {
    const id = from + ((start - from + step) % size);
    if (!taken.has(id)) return id;
  }
  return null;
}

// What a started batch ({network, from, to, last}: last is the Tag ID it
// gave last, or null) does with a tag whose read gave cfg:
// {recognised: entry} for a tag this run already configured on the batch's
// network, else {network, id} with the next free ID, or id null when the
// range is used up. The batch's network and range are its own: nothing is
// taken from the tag or from the last apply.
export function batchPlan(entries, cfg, batch) {
  if (Number(cfg.network) === Number(batch.network)) {
    const earlier = earlierGrant(entries, cfg.id, cfg.network);
    if (earlier) return { recognised: earlier };
  }
  return { network: batch.network, id: batchNextId(entries, batch.network, batch.from, batch.to, batch.last) };
}

// The batch as the technician typed it: {network, from, to} with the
// network zero-filled to four digits, or {error: [the ids of the fields at
// fault]}. The range is 0 to 63 at most and may be a single ID.
export function batchFields(networkText, fromText, toText) {
  const digits = networkDigits(String(networkText));
  const number = (t) => (/^\s*\d{1,2}\s*$/.test(String(t)) ? Number(t) : NaN);
  const from = number(fromText);
  const to = number(toText);
  const bad = [];
  if (digits === "") bad.push("batchNetwork");
  if (!(from >= 0 && from <= 63)) bad.push("batchFrom");
  if (!(to >= 0 && to <= 63) || (from >= 0 && from <= 63 && to < from)) bad.push("batchTo");
  return bad.length ? { error: bad } : { network: digits.padStart(4, "0"), from, to };
}
