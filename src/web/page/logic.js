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
// a line feed after each; "" when no line is left.
export function logBlock(entry, showAll) {
  const lines = logLines(entry.text, showAll);
  return lines.length ? "[" + entry.time + "] " + entry.kind + " " + lines.join("\n") + "\n" : "";
}

// The whole log held by the page, ranging lines included, in the log area's form.
export function logDownloadText(entries) {
  return entries.map((e) => logBlock(e, true)).join("");
}

// name-YYYY-MM-DD-HHMM.ext in local time.
export function stampedName(name, ext, when) {
  const two = (n) => String(n).padStart(2, "0");
  return name + "-" + when.getFullYear() + "-" + two(when.getMonth() + 1) + "-" + two(when.getDate()) + "-" +
    two(when.getHours()) + two(when.getMinutes()) + "." + ext;
}

const CSV_COLUMNS = ["seq", "time", "port", "fromId", "fromNetwork", "toId", "toNetwork", "ok", "error", "restart"];

// One CSV field: quoted when it holds a quote, a comma or a line break,
// quotes inside doubled.
export function csvField(value) {
  const text = value == null ? "" : String(value);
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

// The entry the page's alert tells of: the newest one whose restart has an
// outcome, when that outcome is "lost"; else null. A later restart that
// went well, or went unseen, takes the alert away (its row stays red).
export function lostRestart(entries) {
  const decided = (Array.isArray(entries) ? entries : [])
    .filter((e) => ["confirmed", "lost", "unseen"].includes(restartState(e)));
  const last = decided.reduce((a, e) => (a === null || Number(e.seq) > Number(a.seq) ? e : a), null);
  return last && last.restart === "lost" ? last : null;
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

// What the fields should propose for a tag whose read gave cfg:
// {recognised: entry} for a tag this run already configured, {network, id}
// with id null when every ID on the network is taken, or null before the
// run's first successful apply (the fields then keep the values the tag holds).
export function provisionPlan(entries, cfg) {
  const earlier = earlierGrant(entries, cfg.id, cfg.network);
  if (earlier) return { recognised: earlier };
  const all = granted(entries);
  if (all.length === 0) return null;
  const last = all[all.length - 1];
  return { network: String(last.toNetwork), id: nextFreeId(entries, last.toNetwork, last.toId) };
}
