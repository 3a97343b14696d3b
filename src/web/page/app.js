// The page itself: its state, the DOM, the calls to the program and the
// timers. It runs once the markup is there (the last thing in the body).
//
// Where things go: each card has its section below (its rendering, its
// operations) and its listeners in "Start"; a card's texts go into
// texts.js, its markup into index.html, and whatever it computes without
// the page into logic.js, where tests/page tests it. What the page keeps
// between events lives in `state`, never in a variable of its own.
import { T, translate } from "./texts.js";
import {
  earlierGrant,
  historyCsv,
  logBlock,
  logDownloadText,
  lostRestart,
  networkDigits,
  provisionPlan,
  restartPending,
  restartState,
  stampedName,
} from "./logic.js";

const $ = (id) => document.getElementById(id);
const token = new URLSearchParams(location.search).get("token") || "";
// Past LOG_MAX characters the log area keeps only its last LOG_KEEP.
const LOG_MAX = 120000;
const LOG_KEEP = 90000;
// Every log entry received this run is held for the log download, up to this many.
const LOG_HELD_MAX = 100000;

const state = {
  lang: "he",
  connected: false,
  busy: false,
  currentCfg: null, // the settings last read from the tag, or null
  successUntil: 0, // until when an apply's success message is kept from the status poll
  // Until when a provisioning notice in the state box is kept from the
  // status poll, as the success message of an apply is.
  noticeUntil: 0,
  closing: false,
  lifetimeController: null,
  timer: 0,

  // The port list and its details.
  knownPorts: null, // the names of the last list; null before the first
  portDetails: new Map(), // port name -> its details
  portDetailsAsked: 0, // only the latest reply is shown
  followingPorts: false,

  // The log area.
  lastSeq: 0,
  // Bumped when the log is fetched again from the start, so that a poll which
  // was already under way cannot append its (now stale) entries a second time.
  logGeneration: 0,
  // Every log entry received this run, for the log download: the log area
  // may be cleared, filtered or cut, the download is not.
  logHeld: [],
  logHeldSeq: 0,

  // The run's record of applies, oldest first, as /api/history gives it.
  runRecord: [],
};

// ---- Language

function tr(key, values) {
  return translate(T, state.lang, key, values);
}

// Every card that shows texts of its own renders them again here.
function setLang(next) {
  state.lang = next === "he" ? "he" : "en";
  document.documentElement.lang = state.lang;
  document.documentElement.dir = state.lang === "he" ? "rtl" : "ltr";
  for (const el of document.querySelectorAll("[data-t]")) el.textContent = tr(el.dataset.t);
  for (const b of document.querySelectorAll("[data-lang]")) b.disabled = b.dataset.lang === state.lang;
  renderHistory();
  renderCurrent();
  renderPortInfo();
}

// ---- The program's API

async function api(path, options = {}) {
  const headers = Object.assign({ "X-Pellavorn-Token": token }, options.headers || {});
  const init = { method: options.method || "GET", headers, cache: "no-store" };
  if (options.body !== undefined) {
    if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) headers["Content-Type"] = "application/json";
    init.body = options.body;
  }
  const res = await fetch(path, init);
  let data;
  try { data = await res.json(); } catch { data = null; }
  if (data === null || typeof data !== "object") data = {};
  if (!res.ok || data.ok === false) {
    throw new Error(data.error ? String(data.error) : tr("requestFailed"));
  }
  return data;
}

// ---- The state box, the focus and the controls

function setState(text, look) {
  const box = $("state");
  if (!box) return;
  // The box is a live region: rewriting the same text at every status poll
  // would have a screen reader say it again and again.
  if (box.textContent !== text) box.textContent = text;
  box.className = "box " + (look || "warn");
}

// After an operation: when the focus was lost (its control was disabled
// while the operation ran) or still rests on the control that started it,
// it goes to the first of ids that can take it.
function refocus(from, ids) {
  const now = document.activeElement;
  if (now && now !== document.body && now !== from && !now.disabled) return;
  for (const id of ids) {
    const el = $(id);
    if (el && !el.disabled) { el.focus(); return; }
  }
}

function setControls() {
  if (!$("connect")) return; // the closed screen has no controls
  const had = document.activeElement;
  const ready = state.connected && !state.busy;
  const loaded = ready && !!state.currentCfg;
  $("connect").disabled = state.connected || state.busy || !$("port").value;
  $("disconnect").disabled = !state.connected || state.busy;
  $("refresh").disabled = state.busy;
  $("read").disabled = !ready;
  $("apply").disabled = !loaded;
  $("tagId").disabled = !loaded;
  $("networkId").disabled = !loaded;
  $("port").disabled = state.connected || state.busy;
  // A control disabled under the focus drops it to the page (a port that
  // vanished takes Connect with it). While nothing runs, the focus goes on to
  // the nearest control that still works; during an operation the operation
  // puts it back when it ends.
  if (!state.busy && had && had !== document.body && had.disabled)
    refocus(had, state.connected ? ["read", "disconnect"] : ["connect", "port", "refresh"]);
}

// ---- Connection card: the port list and its details

// Whether the list's entries are exactly these names (or the one empty
// no-ports entry when there are none).
function listedPorts(list, names) {
  const opts = list.options;
  if (names.length === 0) return opts.length === 1 && opts[0].value === "";
  return opts.length === names.length && names.every((n, i) => opts[i].value === n);
}

// "USB-SERIAL CH340 · 1A86:7523 · SN A50285BI", each part only when known.
function portInfoText(p) {
  if (!p) return "";
  const parts = [];
  if (p.description) parts.push(String(p.description));
  if (p.vid && p.pid) parts.push(p.vid + ":" + p.pid);
  if (p.serial) parts.push(tr("portSerial", { serial: p.serial }));
  return parts.join(" · ");
}

// The line under the list describes the chosen port; written only when its
// text changes.
function renderPortInfo() {
  const line = $("portInfo");
  if (!line) return;
  const text = portInfoText(state.portDetails.get($("port").value));
  if (line.textContent !== text) line.textContent = text;
}

// What is behind each port (from /api/port-info), beside the list.
async function refreshPortDetails() {
  const asked = ++state.portDetailsAsked;
  let data;
  try { data = await api("/api/port-info"); } catch { return; }
  if (asked !== state.portDetailsAsked) return;
  const next = new Map();
  for (const p of Array.isArray(data.ports) ? data.ports : []) {
    if (p && typeof p.name === "string") next.set(p.name, p);
  }
  state.portDetails = next;
  renderPortInfo();
}

// The port list. The Refresh Ports button and start-up build it afresh and
// keep the chosen port while it is listed. With follow (the timer's
// followPorts) it is rebuilt only when the names changed, a port that
// appeared since the last list becomes the chosen one, and a failure is
// silent. Either way it resolves with the names that appeared since the
// last list (none at the first).
async function refreshPorts(follow) {
  follow = follow === true; // a click passes its event
  let added = [];
  try {
    const data = await api("/api/ports");
    // Connected or busy meanwhile: the list stays as it is, for now.
    if (follow && (state.connected || state.busy)) return [];
    const names = Array.isArray(data.ports) ? data.ports.map(String) : [];
    const list = $("port");
    added = state.knownPorts ? names.filter((n) => !state.knownPorts.includes(n)) : [];
    state.knownPorts = names;
    if (!follow || !listedPorts(list, names)) {
      const previous = list.value;
      list.textContent = "";
      for (const name of names) {
        const opt = document.createElement("option");
        opt.value = name;
        opt.textContent = name;
        list.append(opt);
      }
      if (names.includes(previous)) list.value = previous;
      if (names.length === 0) {
        const opt = document.createElement("option");
        opt.value = "";
        opt.textContent = tr("noPorts");
        list.append(opt);
      }
    }
    if (follow && added.length > 0) list.value = added[0];
    renderPortInfo();
  } catch (e) {
    if (!follow) setState(e.message, "bad");
  }
  setControls();
  refreshPortDetails();
  return added;
}

// The timer's hook: while no port is connected and no operation runs, the
// list follows the hardware. Resolves with the names that appeared.
async function followPorts() {
  if (state.connected || state.busy || state.followingPorts || !$("port")) return [];
  state.followingPorts = true;
  try {
    return await refreshPorts(true);
  } finally {
    state.followingPorts = false;
  }
}

// ---- Settings card: the fields and the current-settings box

function renderCurrent() {
  const box = $("current");
  if (!box) return;
  if (!state.currentCfg) {
    box.textContent = tr("notRead");
    box.className = "box neutral";
  } else {
    box.textContent = tr("current", { id: state.currentCfg.id, network: state.currentCfg.network, air: state.currentCfg.air, filter: state.currentCfg.filter });
    box.className = "box ok";
  }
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

function showSettings(cfg) {
  state.currentCfg = cfg;
  $("tagId").value = String(cfg.id);
  $("networkId").value = String(cfg.network);
  renderCurrent();
}

// ---- The tag: connect, provisioning, disconnect, read, apply

// With provisioning on, after a connect whose read succeeded: a tag that
// this run configured is let go at once; any other gets the next free ID.
async function provisionAfterRead(cfg) {
  await refreshHistory();
  const plan = provisionPlan(state.runRecord, cfg);
  if (!plan) return "";
  if (plan.recognised) {
    try {
      await api("/api/disconnect", { method: "POST" });
    } catch (e) {
      setState(e.message, "bad");
      return "";
    }
    state.connected = false;
    state.currentCfg = null;
    renderCurrent();
    setState(tr("alreadyConfigured", { id: cfg.id, network: cfg.network, time: plan.recognised.time }), "warn");
    return "recognised";
  }
  if (plan.id === null) {
    state.noticeUntil = Date.now() + 10000;
    setState(tr("allTaken", { network: plan.network }), "warn");
    return "";
  }
  $("tagId").value = String(plan.id);
  $("networkId").value = plan.network;
  return "proposed";
}

async function connect() {
  const from = document.activeElement;
  const port = $("port").value;
  let next = "tagId";
  state.busy = true;
  state.currentCfg = null;
  renderCurrent();
  setState(tr("busy"), "warn");
  setControls();
  try {
    const opened = await api("/api/connect", { method: "POST", body: JSON.stringify({ port }) });
    state.connected = true;
    let read = null;
    try {
      read = await api("/api/read", { method: "POST" });
      showSettings(read.config);
      setState(tr("connected", { port: opened.port }), "ok");
    } catch (e) {
      state.currentCfg = null;
      next = "read";
      setState(tr("connectedReadFailed", { error: e.message }), "bad");
    }
    if (read && $("provision").checked) {
      const done = await provisionAfterRead(read.config);
      if (done === "proposed") next = "apply";
      if (done === "recognised") next = "connect";
    }
  } catch (e) {
    state.connected = false;
    next = "connect";
    setState(e.message, "bad");
  }
  state.busy = false;
  setControls();
  refocus(from, [next, "connect", "port"]);
  pollLogs();
}

// While provisioning, a port that appears while none is connected is the
// next tag (or the last one back from its restart): connect and read it.
// followPorts has already chosen it in the list.
function autoConnect(appeared) {
  const box = $("provision");
  if (!box || !box.checked || state.closing || state.connected || state.busy) return;
  if (Array.isArray(appeared) && appeared.length > 0) connect();
}

async function disconnect() {
  const from = document.activeElement;
  state.busy = true;
  setControls();
  try {
    await api("/api/disconnect", { method: "POST" });
    state.connected = false;
    state.currentCfg = null;
    renderCurrent();
    setState(tr("disconnected"), "warn");
  } catch (e) {
    setState(e.message, "bad");
  }
  state.busy = false;
  setControls();
  refocus(from, ["connect", "port", "refresh"]);
}

async function readTag() {
  const from = document.activeElement;
  state.busy = true;
  setState(tr("busy"), "warn");
  setControls();
  try {
    const read = await api("/api/read", { method: "POST" });
    showSettings(read.config);
    setState(tr("connected", { port: read.port }), "ok");
  } catch (e) {
    setState(e.message, "bad");
  }
  state.busy = false;
  setControls();
  refocus(from, ["read", "connect"]);
  pollLogs();
}

async function applyTag() {
  if (!state.currentCfg) {
    setState(tr("readBeforeApply"), "bad");
    return;
  }
  finalizeNetwork();
  const idField = $("tagId");
  // Text the number field cannot read (say "5e") reaches us as "", which
  // would silently become Tag ID 0: refuse it instead.
  const id = idField.validity.badInput ? NaN : Number(idField.value);
  const network = $("networkId").value;
  const expectedId = Number(state.currentCfg.id);
  if (!Number.isInteger(id) || id < 0 || id > 63 || !/^[0-9]{4}$/.test(network)) {
    setState(tr("invalid"), "bad");
    return;
  }
  if (id !== expectedId) {
    let question = tr("idChangeWarning", { old: expectedId, next: id });
    // The record knows which IDs this run gave on which network.
    const earlier = earlierGrant(state.runRecord, id, network);
    if (earlier) question = tr("duplicateId", { next: id, network, time: earlier.time }) + "\n\n" + question;
    if (!window.confirm(question)) {
      // Declined: back to the Tag ID, the value the user is likely to change.
      $("tagId").focus();
      return;
    }
  }
  const from = document.activeElement;
  let next = ["apply"];
  state.busy = true;
  setState(tr("busy"), "warn");
  setControls();
  try {
    const done = await api("/api/apply", { method: "POST", body: JSON.stringify({ id, network, expectedId }) });
    showSettings(done.config);
    state.successUntil = Date.now() + 10000;
    setState(tr("updated", { id: done.config.id, network: done.config.network }), "ok");
    state.connected = Boolean(done.connected);
    next = ["connect", "port", "refresh"];
  } catch (e) {
    setState(e.message, "bad");
  }
  state.busy = false;
  setControls();
  refocus(from, next);
  pollLogs();
  refreshHistory();
}

// ---- The status poll

async function pollStatus() {
  let st;
  try { st = await api("/api/status"); } catch { return; }
  // The port closed without the page asking: an exchange found the tag
  // unplugged. While an operation runs its own reply tells.
  const lost = state.connected && !st.connected && !st.busy && !state.busy;
  if (st.connected || !st.busy) state.connected = Boolean(st.connected);
  state.busy = Boolean(st.busy);
  const now = Date.now();
  const box = $("state");
  const held = now <= state.successUntil || now <= state.noticeUntil;
  if (lost) setState(tr("disconnected"), "bad");
  if (state.connected && !state.busy && !held) setState(tr("connected", { port: st.port }), "ok");
  if (!state.connected && !state.busy && !held && box && box.classList.contains("ok")) setState(tr("disconnected"), "warn");
  setControls();
}

// ---- Log card

async function pollLogs() {
  const generation = state.logGeneration;
  let data;
  try { data = await api("/api/logs?after=" + state.lastSeq); } catch { return; }
  const area = $("log");
  if (!area || generation !== state.logGeneration) return;
  const showAll = $("showRanges").checked;
  let added = "";
  for (const entry of Array.isArray(data.entries) ? data.entries : []) {
    const seq = Number(entry.seq);
    if (seq > state.logHeldSeq) {
      state.logHeldSeq = seq;
      state.logHeld.push({ seq, time: entry.time, kind: entry.kind, text: entry.text });
      if (state.logHeld.length > LOG_HELD_MAX) state.logHeld = state.logHeld.slice(-LOG_HELD_MAX);
    }
    if (!(seq > state.lastSeq)) continue; // already appended by an overlapping poll
    state.lastSeq = seq;
    added += logBlock(entry, showAll);
  }
  if (added) area.append(added);
  if (area.textContent.length > LOG_MAX) area.textContent = area.textContent.slice(-LOG_KEEP);
  area.scrollTop = area.scrollHeight;
}

// The ranging lines shown or hidden: the area is filled again from the start.
function reloadLog() {
  state.logGeneration++;
  state.lastSeq = 0;
  $("log").textContent = "";
  pollLogs();
}

// ---- Record card: the run's applies and the downloads

async function refreshHistory() {
  let data;
  try { data = await api("/api/history"); } catch { return; }
  state.runRecord = Array.isArray(data.entries) ? data.entries : [];
  renderHistory();
}

// Tag / Network before and after, e.g. "5 / 0042 → 12 / 0077" ("—" for a
// before that could not be read), read left to right in either language
// and wrapped, when it must, after the arrow only.
function historyChange(e) {
  const part = (text) => {
    const span = document.createElement("span");
    span.className = "nw";
    span.textContent = text;
    return span;
  };
  const change = document.createElement("bdi");
  change.dir = "ltr";
  const before = Number(e.fromId) >= 0 ? e.fromId + " / " + e.fromNetwork : "—";
  change.append(part(before + " →"), " ", part(e.toId + " / " + e.toNetwork));
  return change;
}

function renderHistory() {
  const table = $("history");
  if (!table) return;
  const body = table.tBodies[0];
  body.textContent = "";
  for (const e of [...state.runRecord].reverse()) {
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
    const result = cell(e.ok ? tr("historyOk") : "✗ ", e.ok ? "ok" : "bad");
    if (!e.ok) {
      const message = document.createElement("bdi");
      message.textContent = String(e.error || tr("requestFailed"));
      result.append(message);
    }
    // What the read after the restart found; a tag that lost its settings
    // marks its whole row.
    const restart = restartState(e);
    cell(restart ? tr(RESTART_TEXTS[restart]) : "", restart ? "restart " + restart : "restart");
    if (restart === "lost") row.className = "lost";
  }
  // An empty table would be a header without data: the note stands instead.
  table.hidden = state.runRecord.length === 0;
  $("historyEmpty").hidden = state.runRecord.length !== 0;
  renderRestartAlert();
}

// The texts of the record's restart column.
const RESTART_TEXTS = {
  waiting: "restartWaiting",
  confirmed: "restartConfirmed",
  lost: "restartLost",
  unseen: "restartUnseen",
};

// The alert at the top of the page while the latest restart with an
// outcome lost the new settings of its tag; written only when its text changes,
// so that a screen reader says it once.
function renderRestartAlert() {
  const alert = $("restartLost");
  if (!alert) return;
  const e = lostRestart(state.runRecord);
  const text = e ? tr("restartLostAlert", { port: e.port, id: e.toId, network: e.toNetwork }) : "";
  if (alert.textContent !== text) alert.textContent = text;
  alert.hidden = !e;
}

// Saves text through the browser's download, from a blob made in the page.
function saveText(fileName, text, type) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type }));
  link.download = fileName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

async function downloadCsv() {
  await refreshHistory();
  saveText(stampedName("tags", "csv", new Date()), historyCsv(state.runRecord), "text/csv;charset=utf-8");
}

function downloadLog() {
  saveText(stampedName("log", "txt", new Date()), logDownloadText(state.logHeld), "text/plain;charset=utf-8");
}

// ---- The page's lifetime: the session, the exit, the timer

async function startLifetimeSession() {
  const controller = new AbortController();
  state.lifetimeController = controller;
  try {
    const res = await fetch("/api/session", { headers: { "X-Pellavorn-Token": token }, cache: "no-store", signal: controller.signal });
    if (res.ok && res.body) {
      const reader = res.body.getReader();
      while (!(await reader.read()).done) { /* the stream carries nothing we use */ }
    }
  } catch { /* ended: cancelled, refused or dropped */ }
  if (!state.closing) setTimeout(() => { if (!state.closing) startLifetimeSession(); }, 300);
}

function closeApplication() {
  if (state.closing) return;
  state.closing = true;
  clearInterval(state.timer);
  if (state.lifetimeController) state.lifetimeController.abort();
  const path = "/api/exit?token=" + encodeURIComponent(token);
  let queued = false;
  // The empty text goes as text/plain. Not a Blob: a closing tab loses a
  // beacon with a Blob body now and then (Firefox about every second one,
  // Chromium one in twenty), never one with a text body.
  try { queued = navigator.sendBeacon(path, ""); } catch { queued = false; }
  if (!queued) {
    try {
      fetch(path, { method: "POST", headers: { "X-Pellavorn-Token": token }, keepalive: true }).catch(() => {});
    } catch { /* nothing more to try */ }
  }
}

function showClosedScreen() {
  const column = document.createElement("main");
  column.className = "wrap closed";
  column.dir = "ltr";
  column.lang = "en";
  const card = document.createElement("section");
  card.className = "card";
  const title = document.createElement("h1");
  title.textContent = "ZORIVANTEL PV Tag Configurator";
  const note = document.createElement("p");
  note.className = "note";
  note.textContent = "Application closed. You may close this window.";
  card.append(title, note);
  column.append(card);
  document.body.replaceChildren(column);
}

// Every 1.5 s: the heartbeat, the status, the log and the port list, and
// the record while a restart's outcome is still to come.
function tick() {
  api("/api/heartbeat", { method: "POST" }).catch(() => {});
  pollStatus();
  pollLogs();
  followPorts().then(autoConnect);
  if (restartPending(state.runRecord)) refreshHistory();
}

// ---- Start

// Connection card.
$("refresh").addEventListener("click", refreshPorts);
$("port").addEventListener("change", renderPortInfo);
$("connect").addEventListener("click", connect);
$("disconnect").addEventListener("click", disconnect);
// Settings card.
$("networkId").addEventListener("input", normalizeNetwork);
$("networkId").addEventListener("blur", finalizeNetwork);
$("read").addEventListener("click", readTag);
$("apply").addEventListener("click", applyTag);
// Log card.
$("clearLog").addEventListener("click", () => { $("log").textContent = ""; });
$("showRanges").addEventListener("change", reloadLog);
$("exit").addEventListener("click", () => { closeApplication(); showClosedScreen(); });
// Record card.
$("downloadCsv").addEventListener("click", downloadCsv);
$("downloadLog").addEventListener("click", downloadLog);
// The page.
for (const b of document.querySelectorAll("[data-lang]")) b.addEventListener("click", () => setLang(b.dataset.lang));
window.addEventListener("pagehide", closeApplication, { once: true });

state.timer = setInterval(tick, 1500);
startLifetimeSession();
setLang((navigator.language || "").toLowerCase().startsWith("he") ? "he" : "en");
refreshPorts();
pollStatus();
pollLogs();
refreshHistory();
