// The card Record: this run's applies, where the record lives and its
// troubles, the alert of a restart that lost its settings, and the
// downloads. The view of all records on disk is records.js.

import { heldKey, historyCsv, lostRestart, pageWords, restartState, stampedName } from "./logic.js";
import { $, api, page, portInfoText, saveText, token, tr } from "./page.js";
import { renderCheck } from "./restart_check.js";
import { downloadRecords, recordsShown, refreshRecords, startRecordsCard } from "./records.js";
import { downloadLog } from "./log.js";

// The texts of the record's restart column.
const RESTART_TEXTS = {
  waiting: "restartWaiting",
  confirmed: "restartConfirmed",
  lost: "restartLost",
  unseen: "restartUnseen",
};

export const record = {
  // The run's record of applies, oldest first, as /api/history gives it.
  runRecord: [],
  // The record on disk: {folder, station, others, saveProblem, stationProblem,
  // kept} from /api/records, and why the last apply's line could not be
  // saved ("").
  recordPlace: null,
  unsaved: "",
};

export async function refreshHistory() {
  if (!(await refreshRunRecord())) return;
  refreshRecordPlace();
  refreshRecords();
}

// The run's record alone (the card This run, and the check after a
// restart); resolves with whether it came.
export async function refreshRunRecord() {
  let data;
  try { data = await api("/api/history"); } catch { return false; }
  record.runRecord = Array.isArray(data.entries) ? data.entries : [];
  renderHistory();
  renderCheck();
  return true;
}

// Where the record lives, whether other stations share it, and whether it
// can be saved, from /api/records.
export async function refreshRecordPlace() {
  let data;
  try { data = await api("/api/records?limit=1"); } catch { return; }
  record.recordPlace = {
    folder: String(data.folder || ""),
    station: String(data.station || ""),
    others: (Array.isArray(data.stations) ? data.stations : []).map(String).filter((s) => s !== data.station),
    saveProblem: String(data.saveProblem || ""),
    stationProblem: String(data.stationProblem || ""),
    kept: Number(data.kept) || 0,
  };
  renderRecordPlace();
}

export function renderRecordPlace() {
  const where = $("recordWhere");
  const problem = $("recordProblem");
  if (!where || !problem) return;
  const p = record.recordPlace;
  let text = "";
  if (p && p.folder) {
    text = tr("recordWhere", { folder: p.folder, station: p.station });
    if (p.others.length) text += " " + tr("recordShared", { stations: p.others.join(", ") });
  }
  if (where.textContent !== text) where.textContent = text;
  where.hidden = !text;
  // An apply whose line could not be written, the folder's own trouble, and
  // another program on this station's file.
  let trouble = record.unsaved ? tr("applyNotSaved", { reason: record.unsaved }) : "";
  if (p && p.saveProblem) trouble += (trouble ? " " : "") + tr("recordProblem", { problem: p.saveProblem, kept: p.kept });
  if (p && p.stationProblem) trouble += (trouble ? " " : "") + tr("recordStationProblem", { problem: p.stationProblem });
  if (problem.textContent !== trouble) problem.textContent = trouble;
  problem.hidden = !trouble;
}

// Tag / Network before and after, e.g. "5 / 0042 → 12 / 0077" ("—" for a
// before that could not be read), wrapped, when it must, after the arrow
// only. It runs the way the page reads: in Hebrew right to left with the
// arrow pointing left, so that the Tag ID stands on the side where the
// header "(תג / רשת)" names it, and before stands where the row begins.
function historyChange(e) {
  const part = (text) => {
    const span = document.createElement("span");
    span.className = "nw";
    span.textContent = text;
    return span;
  };
  const rtl = page.lang === "he";
  const change = document.createElement("bdi");
  change.dir = rtl ? "rtl" : "ltr";
  const before = Number(e.fromId) >= 0 ? e.fromId + " / " + e.fromNetwork : "—";
  change.append(part(before + (rtl ? " ←" : " →")), " ", part(e.toId + " / " + e.toNetwork));
  return change;
}

export function renderHistory() {
  const table = $("history");
  if (!table) return;
  const body = table.tBodies[0];
  body.textContent = "";
  for (const e of [...record.runRecord].reverse()) {
    const row = body.insertRow();
    const cell = (text, cls) => {
      const td = row.insertCell();
      td.textContent = text;
      if (cls) td.className = cls;
      return td;
    };
    cell(e.time, "when");
    cell(e.port || "—", "where");
    cell("", "change").append(historyChange(e));
    // A failure: the page's own words first, the program's text under them.
    const result = cell(e.ok ? tr("historyOk") : "✗ " + tr(pageWords(e.code, "apply")), e.ok ? "ok" : "bad");
    if (!e.ok) {
      const message = document.createElement("bdi");
      message.className = "server";
      message.dir = "ltr";
      message.textContent = String(e.error || tr("requestFailed"));
      result.append(message);
      // What the tag may hold after it, as the record says, on a line of its own.
      if (heldKey(e)) {
        const held = document.createElement("span");
        held.className = "held";
        held.textContent = tr(heldKey(e));
        result.append(held);
      }
    }
    // What the read after the restart found; a tag that lost its settings
    // marks its whole row.
    const restart = restartState(e);
    cell(restart ? tr(RESTART_TEXTS[restart]) : "", restart ? "restart " + restart : "restart");
    if (restart === "lost") row.className = "lost";
    cell(e.date || "", "date");
    // The port's description and USB serial number, as the port list shows them.
    const device = cell("", "device");
    const bdi = document.createElement("bdi");
    bdi.textContent = portInfoText({ description: e.description, serial: e.serial }) || "—";
    device.append(bdi);
  }
  // An empty table would be a header without data: the note stands instead.
  table.hidden = record.runRecord.length === 0;
  $("historyEmpty").hidden = record.runRecord.length !== 0;
  renderRestartAlert();
}

// The alert at the top of the page while the latest restart with an
// outcome lost the new settings of its tag; written only when its text changes,
// so that a screen reader says it once.
function renderRestartAlert() {
  const alert = $("restartLost");
  if (!alert) return;
  const e = lostRestart(record.runRecord);
  const text = e ? tr(e.serial ? "restartLostAlertSerial" : "restartLostAlert", { port: e.port, serial: e.serial, id: e.toId, network: e.toNetwork }) : "";
  if (alert.textContent !== text) alert.textContent = text;
  alert.hidden = !e;
}

// The downloads save the list the card shows: the run's, or All records
// (records.js).
async function downloadCsv() {
  if (recordsShown()) return downloadRecords("csv");
  await refreshHistory();
  saveText(stampedName("tags", "csv", new Date()), historyCsv(record.runRecord), "text/csv;charset=utf-8");
}

// The run's entries as /api/history gives them, oldest first, as the CSV has them.
async function downloadJson() {
  if (recordsShown()) return downloadRecords("json");
  await refreshHistory();
  saveText(stampedName("tags", "json", new Date()), JSON.stringify(record.runRecord, null, 2) + "\n", "application/json;charset=utf-8");
}

export function startRecordCard() {
  $("downloadCsv").addEventListener("click", downloadCsv);
  $("downloadJson").addEventListener("click", downloadJson);
  startRecordsCard({
    api, tr, saveText, token, change: historyChange,
    device: (e) => portInfoText({ description: e.description, serial: e.serial }),
    restartText: (restart) => tr(RESTART_TEXTS[restart]),
  });
  $("downloadLog").addEventListener("click", downloadLog);
}
