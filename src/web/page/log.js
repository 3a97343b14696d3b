// The card Log: the program's log as it comes, its filters, and the
// download of every entry received this run.

import { heldLogEntries, holdLogEntry, logBlock, logDownloadText, newLogCopy, stampedName } from "./logic.js";
import { $, api, saveText } from "./page.js";
import { logPortShown, noteLogPort } from "./several.js";

// Past LOG_MAX characters the log area keeps only its last LOG_KEEP.
const LOG_MAX = 120000;
const LOG_KEEP = 90000;
// Every log entry received this run is held for the log download, up to
// this many and this many bytes (a tag that floods ranging text fills the
// bytes long before the count).
const LOG_HELD_MAX = 100000;
const LOG_HELD_BYTES = 8 * 1024 * 1024;

export const log = {
  lastSeq: 0,
  // Bumped when the log is fetched again from the start, so that a poll which
  // was already under way cannot append its (now stale) entries a second time.
  generation: 0,
  // Every log entry received this run, for the log download: the log area
  // may be cleared, filtered or cut, the download is not.
  held: newLogCopy(LOG_HELD_MAX, LOG_HELD_BYTES),
  heldSeq: 0,
};

export async function pollLogs() {
  const generation = log.generation;
  let data;
  try { data = await api("/api/logs?after=" + log.lastSeq); } catch { return; }
  const area = $("log");
  if (!area || generation !== log.generation) return;
  const showAll = $("showRanges").checked;
  let added = "";
  for (const entry of Array.isArray(data.entries) ? data.entries : []) {
    const seq = Number(entry.seq);
    if (seq > log.heldSeq) {
      log.heldSeq = seq;
      holdLogEntry(log.held, { seq, time: entry.time, kind: entry.kind, text: entry.text, port: entry.port });
    }
    noteLogPort(entry.port);
    if (!(seq > log.lastSeq)) continue; // already appended by an overlapping poll
    log.lastSeq = seq;
    if (logPortShown(entry)) added += logBlock(entry, showAll);
  }
  if (added) area.append(added);
  if (area.textContent.length > LOG_MAX) area.textContent = area.textContent.slice(-LOG_KEEP);
  area.scrollTop = area.scrollHeight;
}

// The ranging lines shown or hidden: the area is filled again from the start.
function reloadLog() {
  log.generation++;
  log.lastSeq = 0;
  $("log").textContent = "";
  pollLogs();
}

export function downloadLog() {
  saveText(stampedName("log", "txt", new Date()), logDownloadText(heldLogEntries(log.held), log.held.dropped), "text/plain;charset=utf-8");
}

export function startLogCard() {
  $("clearLog").addEventListener("click", () => { $("log").textContent = ""; });
  $("showRanges").addEventListener("change", reloadLog);
  $("logPort").addEventListener("change", reloadLog);
}
