// The card Settings: the Tag ID and Network ID fields, the box of what the
// tag holds, Read Tag and Apply.

import { airWords, earlierGrant, networkDigits } from "./logic.js";
import { $, api, atParts, focusFirst, refocus, tr } from "./page.js";
import { beginOp, connection, endOp, say, setControls, showFailure, userActed } from "./connection.js";
import { askForeign, batchAfterRead, proposalStillFree, provisioning } from "./provisioning.js";
import { startCheck } from "./restart_check.js";
import { record, refreshHistory, renderRecordPlace } from "./record.js";
import { pollLogs } from "./log.js";

export const settings = {
  currentCfg: null, // the settings last read from the tag, or null
  // Why the settings shown are no longer what the tag holds: "failed" (an
  // operation failed after they were read), "gone" (the port went), or "".
  stale: "",
  stalePort: "",
  done: null, // the tag just configured and let go: {id, network, time}
  // An apply of the page is under way, from the press (its questions
  // included) to its end: a second press sends nothing.
  applying: false,
  asking: false, // the record is being asked before a confirmation
};

export function renderCurrent() {
  const box = $("current");
  if (!box) return;
  const words = $("currentWords");
  const cfg = settings.currentCfg;
  let text, look, meaning = "";
  if (!cfg && settings.done) {
    // The tag that was just configured has been let go: what was done, and
    // what comes next once the check after its restart is done.
    const d = settings.done;
    text = tr(d.checking ? "doneChecking" : d.outcome === "lost" ? "doneLost" : "doneNext", d);
    look = d.outcome === "lost" ? "bad" : "act";
  } else if (!cfg) {
    text = tr("notRead");
    look = "neutral";
  } else {
    text = tr("current", { id: cfg.id, network: cfg.network, air: cfg.air, filter: cfg.filter });
    look = "ok";
    if (settings.stale === "failed") text += "\n" + tr("staleFailed");
    if (settings.stale === "gone") text += "\n" + tr("staleGone", { port: settings.stalePort });
    if (settings.stale) look = "warn";
    const rate = airWords(cfg.air);
    if (rate) meaning = tr("airCode", { air: cfg.air, rate }) + "; " + tr(Number(cfg.filter) ? "filterOn" : "filterOff") + ".";
  }
  if (box.textContent !== text) box.textContent = text;
  box.className = "box " + look;
  if (words) {
    if (words.textContent !== meaning) words.textContent = meaning;
    words.hidden = !meaning;
  }
}

// The field errors: an empty field says so under itself.
function setFieldError(id, key) {
  const field = $(id);
  const line = $(id + "Error");
  if (key) {
    line.dataset.key = key;
    line.textContent = tr(key);
    field.setAttribute("aria-invalid", "true");
    field.setAttribute("aria-describedby", id + "Error");
  } else {
    delete line.dataset.key;
    line.textContent = "";
    field.removeAttribute("aria-invalid");
    field.removeAttribute("aria-describedby");
  }
  line.hidden = !key;
}

function normalizeNetwork() {
  const field = $("networkId");
  const v = networkDigits(field.value);
  if (v !== field.value) field.value = v;
}

function finalizeNetwork() {
  const field = $("networkId");
  const v = networkDigits(field.value);
  field.value = v === "" ? "" : v.padStart(4, "0");
}

// keepFields: a batch's proposal stands in the fields; only the box shows
// what the tag holds.
export function showSettings(cfg, keepFields) {
  settings.currentCfg = cfg;
  settings.stale = "";
  settings.done = null;
  if (!keepFields) {
    $("tagId").value = String(cfg.id);
    $("networkId").value = String(cfg.network);
    setFieldError("tagId", "");
    setFieldError("networkId", "");
  }
  renderCurrent();
}

// The sentence before the confirmation when the record shows an earlier
// apply of this Tag ID on this network (null when it shows none): when
// this run gave it, the run's sentence with the station and date of the
// record's newest such apply beside it; else the record's own sentence.
async function duplicateNote(id, network) {
  let data;
  try { data = await api("/api/earlier-apply?" + new URLSearchParams({ network, id: String(id) })); } catch { data = {}; }
  const e = data.entry;
  const mine = earlierGrant(record.runRecord, id, network);
  if (!e) return mine ? tr("duplicateId", { next: id, network, time: mine.time }) : null;
  const { date, time } = atParts(e.at);
  if (mine) return tr("duplicateId", { next: id, network, time: mine.time }) + " " + tr("duplicateWhere", { station: e.station, date });
  return tr("duplicateRecord", { next: id, network, station: e.station, date, time });
}

async function readTag() {
  const from = document.activeElement;
  let next = ["read", "connect"];
  beginOp("read");
  say("busy", null, "neutral");
  setControls();
  try {
    const read = await api("/api/read", { method: "POST" });
    const proposal = provisioning.batch && provisioning.proposal;
    showSettings(read.config, !!proposal);
    say("connected", { port: read.port }, "ok");
    if (proposal) {
      // The box shows the tag afresh; the batch's proposal stays in the fields.
      connection.noticeUntil = Date.now() + 10000;
      say("readKept", { id: read.config.id, network: read.config.network, next: proposal.id, nextNetwork: proposal.network }, "ok");
    } else if (provisioning.batch) {
      const done = await batchAfterRead(read.config);
      if (done === "proposed") next = ["apply"];
      if (done === "recognised") next = ["state"];
    }
  } catch (e) {
    if (settings.currentCfg) settings.stale = "failed";
    renderCurrent();
    showFailure(e, "read");
  }
  endOp();
  setControls();
  refocus(from, next);
  pollLogs();
}

// One apply from the page at a time: a second press (two Enters at once)
// while one is asked about or under way sends nothing.
async function applyTag() {
  if (settings.applying) return;
  settings.applying = true;
  try {
    await applyOnce();
  } finally {
    settings.applying = false;
  }
}

async function applyOnce() {
  userActed();
  if (!settings.currentCfg) {
    showFailure("readBeforeApply");
    return;
  }
  finalizeNetwork();
  const idField = $("tagId");
  const network = $("networkId").value;
  // An empty field is no value (not Tag ID 0): it says so where it is.
  // Text the number field cannot read (say "5e") reaches us as "" too, but
  // is not empty: it is an invalid value.
  const emptyId = idField.value === "" && !idField.validity.badInput;
  setFieldError("tagId", emptyId ? "emptyTagId" : "");
  setFieldError("networkId", network === "" ? "emptyNetworkId" : "");
  if (emptyId || network === "") {
    showFailure("invalid");
    (emptyId ? idField : $("networkId")).focus();
    return;
  }
  const id = idField.validity.badInput ? NaN : Number(idField.value);
  const expectedId = Number(settings.currentCfg.id);
  if (!Number.isInteger(id) || id < 0 || id > 63 || !/^[0-9]{4}$/.test(network)) {
    showFailure("invalid");
    return;
  }
  // The batch's plan, confirmed when it started, covers its own proposal.
  const planned = !!(provisioning.batch && provisioning.proposal && id === provisioning.proposal.id && network === provisioning.proposal.network);
  if (id !== expectedId && !planned) {
    let question = tr("idChangeWarning", { old: expectedId, next: id });
    // The record knows which IDs every station gave on which network. While
    // it is asked, a second press asks nothing more.
    if (settings.asking) return;
    settings.asking = true;
    let note;
    try { note = await duplicateNote(id, network); } finally { settings.asking = false; }
    if (note) question = note + "\n\n" + question;
    if (!window.confirm(question)) {
      // Declined: back to the Tag ID, the value the user is likely to change.
      $("tagId").focus();
      return;
    }
  }
  // A tag the record shows configured on another network is rewritten only
  // when the technician says so.
  if (planned && provisioning.proposal.foreign) {
    const asked = provisioning.proposal;
    const yes = await askForeign(asked);
    if (!yes || provisioning.proposal !== asked || !connection.connected) {
      if (settings.currentCfg) say("foreignKept", { id: settings.currentCfg.id, network: settings.currentCfg.network }, "warn");
      connection.noticeUntil = Date.now() + 10000;
      focusFirst(["apply", "state"]);
      return;
    }
  }
  if (planned && !(await proposalStillFree(provisioning.proposal))) {
    $("apply").focus();
    return;
  }
  const from = document.activeElement;
  let next = ["apply"];
  // The check after the restart follows this apply's entry in the run's record.
  const appliedOn = connection.port;
  const lastSeq = record.runRecord.reduce((m, e) => Math.max(m, Number(e.seq) || 0), 0);
  beginOp("apply");
  say("busy", null, "neutral");
  setControls();
  try {
    const done = await api("/api/apply", { method: "POST", body: JSON.stringify({ id, network, expectedId }) });
    showSettings(done.config);
    connection.successUntil = Date.now() + 10000;
    say("updated", { id: done.config.id, network: done.config.network }, "ok");
    connection.connected = Boolean(done.connected);
    if (provisioning.batch && network === provisioning.batch.network) provisioning.batch.last = id;
    // The apply's line could not be written to the record on disk: said
    // plainly, until an apply is saved again.
    record.unsaved = typeof done.record === "string" ? done.record : "";
    renderRecordPlace();
    provisioning.proposal = null;
    startCheck({ port: appliedOn, id: done.config.id, network: done.config.network, since: Date.now(), after: lastSeq });
    // In a batch nothing is to be pressed until the tag is back and let go:
    // the focus waits on the state box, not on Connect.
    next = provisioning.batch ? ["state"] : ["connect", "port", "refresh"];
  } catch (e) {
    settings.stale = "failed";
    renderCurrent();
    showFailure(e, "apply");
  }
  endOp();
  setControls();
  refocus(from, next);
  pollLogs();
  refreshHistory();
}

export function startSettingsCard() {
  $("networkId").addEventListener("input", normalizeNetwork);
  $("networkId").addEventListener("blur", finalizeNetwork);
  $("read").addEventListener("click", readTag);
  $("apply").addEventListener("click", applyTag);
  for (const id of ["tagId", "networkId"]) {
    const field = $(id);
    // Enter in either field applies, as the Apply button does.
    field.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" || e.isComposing) return;
      e.preventDefault();
      if (!$("apply").disabled) applyTag();
    });
    field.addEventListener("input", () => { setFieldError(id, ""); userActed(); });
  }
  // The wheel never changes a value: over the focused Tag ID it would step
  // the number (two notches took 12 to 10).
  $("tagId").addEventListener("wheel", (e) => { if (document.activeElement === e.currentTarget) e.preventDefault(); }, { passive: false });
}
