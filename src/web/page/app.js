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
  airWords,
  batchFields,
  beyondReach,
  earlierGrant,
  heldKey,
  failureWords,
  heldLogEntries,
  historyCsv,
  holdLogEntry,
  logBlock,
  logDownloadText,
  lostRestart,
  networkDigits,
  newLogCopy,
  operationProgress,
  pageWords,
  foreignTag,
  restartCheckLeft,
  CHECK_LIMIT_MS,
  restartPending,
  restartState,
  stampedName,
} from "./logic.js";
import { downloadRecords, recordsShown, refreshRecords, renderRecords, startRecordsCard } from "./records.js";
import { initSeveral, logPortShown, noteLogPort, renderSeveral, severalExitQuestion, severalRunning, severalTick } from "./several.js";

const $ = (id) => document.getElementById(id);
const token = new URLSearchParams(location.search).get("token") || "";
// The token is the key to the program: once read, it is kept in this
// page's memory only and taken out of the address, so that neither the
// address bar (copied, bookmarked, seen on a shared screen) nor the history
// shows it. A reload then finds no token; it ends the program anyway.
{
  const query = new URLSearchParams(location.search);
  if (query.has("token")) {
    query.delete("token");
    const rest = query.toString();
    history.replaceState(history.state, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
  }
}
// Past LOG_MAX characters the log area keeps only its last LOG_KEEP.
const LOG_MAX = 120000;
const LOG_KEEP = 90000;
// Every log entry received this run is held for the log download, up to
// this many and this many bytes (a tag that floods ranging text fills the
// bytes long before the count).
const LOG_HELD_MAX = 100000;
const LOG_HELD_BYTES = 8 * 1024 * 1024;
// While an operation of the page runs, its step is asked for this often.
const STEP_POLL_MS = 250;
// While the check after the restart of the page's last apply runs, the
// run's record is asked this often (its outcome), and the time left drawn.
const CHECK_POLL_MS = 500;

export const state = {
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

  // The page's own operation under way ("connect", "read", "apply",
  // "disconnect") or "". While it runs, the status poll changes neither
  // busy nor connected, and nothing but the operation moves the focus.
  op: "",
  step: "", // the step the server names, as last heard
  stepSince: 0,
  stepTimer: 0,
  // The state box shows an operation's failure: the status poll leaves it
  // until the next operation or the user's next action.
  hold: false,
  // What the state box says, kept as what it is (a key of the catalogue
  // with its values, or the program's own text), so that a change of
  // language says the same again: {key, values, text, suffix, look, words,
  // gone}. words: the page's own words for a failure, shown first; gone:
  // the tag went while a failure was shown ("Disconnected" under it).
  say: null,
  port: "", // the port the page is connected to
  // Why the settings shown are no longer what the tag holds: "failed" (an
  // operation failed after they were read), "gone" (the port went), or "".
  stale: "",
  stalePort: "",
  done: null, // the tag just configured and let go: {id, network, time}
  unreachable: 0, // status polls in a row that found no program
  // The check after the restart of the page's last successful apply, until
  // the record has its outcome: {port, id, network, since, after} (after:
  // the run's last seq before that apply).
  check: null,
  checkTimer: 0,
  checkAsking: false,
  // An apply of the page is under way, from the press (its questions
  // included) to its end: a second press sends nothing.
  applying: false,
  // Another page of this program holds the session: this one is a second
  // tab, and shows the record only.
  viewer: false,

  // Provisioning: the batch once its plan is confirmed ({network, from, to,
  // last}: last is the Tag ID it gave last, or null), the plan awaiting
  // confirmation, and what the batch proposes for the connected tag.
  batch: null,
  pendingBatch: null,
  proposal: null,
  // The question whether a tag without a serial number is the one a
  // record shows: its values, and how it is answered, while it is open.
  sameTagAsk: null,
  sameTagAnswer: null,
  // The question whether a tag that the record shows on another network is
  // to get the batch's values: answered through this while it is open.
  foreignAsk: null,
  foreignAnswer: null,
  asking: false, // the record is being asked before a confirmation

  // The port list and its details.
  knownPorts: null, // the names of the last list; null before the first
  // The generation of each port at the last list (/api/port-info): a port
  // whose generation changed went and came back, or holds another device.
  knownGenerations: new Map(),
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
  logHeld: newLogCopy(LOG_HELD_MAX, LOG_HELD_BYTES),
  logHeldSeq: 0,

  // The run's record of applies, oldest first, as /api/history gives it.
  runRecord: [],
  // The record on disk: {folder, station, others, saveProblem, stationProblem,
  // kept} from /api/records, and why the last apply's line could not be
  // saved ("").
  recordPlace: null,
  unsaved: "",
  ticks: 0, // the timer's ticks so far
};

// ---- Language

export function tr(key, values) {
  return translate(T, state.lang, key, values);
}

// Every card that shows texts of its own renders them again here.
export function setLang(next) {
  state.lang = next === "he" ? "he" : "en";
  document.documentElement.lang = state.lang;
  document.documentElement.dir = state.lang === "he" ? "rtl" : "ltr";
  for (const el of document.querySelectorAll("[data-t]")) el.textContent = tr(el.dataset.t);
  // The state box says again what it said, now in this language: a
  // failure stays a failure, a notice a notice.
  renderState();
  for (const b of document.querySelectorAll("[data-lang]")) b.disabled = b.dataset.lang === state.lang;
  renderHistory();
  renderRecords();
  renderRecordPlace();
  renderCurrent();
  renderPortInfo();
  renderBatch();
  renderProgress();
  renderCheck();
  renderViewer();
  for (const field of document.querySelectorAll(".fielderror[data-key]")) field.textContent = tr(field.dataset.key);
  renderSeveral();
}

// ---- The program's API

async function api(path, options = {}) {
  const headers = Object.assign({ "X-Pellavorn-Token": token }, options.headers || {});
  const init = { method: options.method || "GET", headers, cache: "no-store" };
  if (options.body !== undefined) {
    if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) headers["Content-Type"] = "application/json";
    init.body = options.body;
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    // No answer at all from 127.0.0.1: the program is not there any more.
    const gone = new Error(tr("programEnded") + " (" + e.message + ")");
    gone.unreachable = true;
    gone.browserMessage = e.message;
    throw gone;
  }
  let data;
  try { data = await res.json(); } catch { data = null; }
  if (data === null || typeof data !== "object") data = {};
  if (!res.ok || data.ok === false) {
    const failed = new Error(data.error ? String(data.error) : tr("requestFailed"));
    failed.code = typeof data.code === "string" ? data.code : "";
    throw failed;
  }
  return data;
}

// ---- The state box, the focus and the controls

// The state box says the program's own text (or one of the page's made
// already), in a look.
function setState(text, look) {
  setSay({ text, look });
}

// The state box says a text of the catalogue, in a look.
function say(key, values, look) {
  setSay({ key, values, look });
}

function setSay(m) {
  state.hold = false;
  state.say = { ...m, look: m.look || "warn" };
  renderState();
}

// A failure: shown and held against the status poll until the next
// operation or the user's next action. `failure` is a request's error (its
// message is the program's text) or a key of the page's own texts; key and
// values, when given, say it in the page's own sentence around the error.
// A failure of the program's has the page's own words first, by its code,
// else by the operation that failed.
function showFailure(failure, operation, key, values) {
  const e = failure instanceof Error ? failure : null;
  let m;
  if (key) m = { key, values };
  else if (e && e.unreachable) m = { key: "programEnded", suffix: " (" + e.browserMessage + ")" };
  else if (e) m = { text: e.message };
  else m = { key: String(failure) };
  m.look = "bad";
  if (e && !e.unreachable) m.words = pageWords(e.code, operation);
  setSay(m);
  state.hold = true;
}

// The state box as state.say has it: the page's words for a failure first
// (over the box), the box's text, smaller under them when they are there,
// and "Disconnected" under it when the tag went meanwhile.
function renderState() {
  const box = $("state");
  if (!box) return;
  const m = state.say;
  let text = tr("disconnected");
  if (m) text = m.key ? tr(m.key, m.values) + (m.suffix || "") : String(m.text);
  // The program's English as it came reads left to right on the Hebrew page too.
  if (m && !m.key) box.dir = "ltr";
  else box.removeAttribute("dir");
  // The box is a live region: rewriting the same text at every status poll
  // would have a screen reader say it again and again.
  if (box.textContent !== text) box.textContent = text;
  box.className = "box " + ((m && m.look) || "warn") + (m && m.words ? " under" : "");
  const words = $("failWords");
  const own = m && m.words ? tr(m.words) : "";
  if (words.textContent !== own) words.textContent = own;
  words.hidden = !own;
  const gone = $("stateGone");
  const went = m && m.gone ? tr("disconnected") : "";
  if (gone.textContent !== went) gone.textContent = went;
  gone.hidden = !went;
}

// The user acts: a failure shown gives way at the next status poll.
function userActed() {
  state.hold = false;
}

// ---- The progress of the page's own operation

function beginOp(name) {
  state.op = name;
  state.busy = true;
  state.step = name === "connect" ? "opening" : "";
  state.stepSince = Date.now();
  clearInterval(state.stepTimer);
  state.stepTimer = setInterval(pollStep, STEP_POLL_MS);
  renderProgress();
  if (name === "connect" || name === "read" || name === "apply") keepStateInView();
}

// On a narrow screen the state box and the bar are far above Apply: an
// operation brings them into view, so that its progress is seen.
function keepStateInView() {
  const wrap = $("stateWrap");
  if (!wrap || !wrap.getBoundingClientRect) return;
  const r = wrap.getBoundingClientRect();
  if (r.top < 0 || r.bottom > window.innerHeight) wrap.scrollIntoView({ block: "nearest" });
}

function endOp() {
  state.op = "";
  state.busy = false;
  clearInterval(state.stepTimer);
  state.stepTimer = 0;
  renderProgress();
}

async function pollStep() {
  const op = state.op;
  let st;
  try { st = await api("/api/status"); } catch { return; }
  if (!op || op !== state.op) return;
  if (st.step && st.step !== state.step) {
    state.step = st.step;
    state.stepSince = Date.now();
  }
  renderProgress();
}

const STEP_KEYS = {
  opening: "stepOpening", reading: "stepReading", writing: "stepWriting", verifying: "stepVerifying",
  saving: "stepSaving", restarting: "stepRestarting", confirming: "stepConfirming",
};

function renderProgress() {
  const row = $("progressRow");
  if (!row) return;
  const running = state.op === "connect" || state.op === "read" || state.op === "apply";
  row.hidden = !running;
  if (!running) return;
  const p = operationProgress(state.op, state.step, Date.now() - state.stepSince);
  const text = tr("timeLeft", { step: tr(STEP_KEYS[p.step] || "busy"), seconds: Math.max(1, Math.ceil(p.leftMs / 1000)) });
  const bar = $("progress");
  bar.value = p.percent;
  bar.setAttribute("aria-valuenow", String(p.percent));
  bar.setAttribute("aria-valuetext", text);
  if ($("progressText").textContent !== text) $("progressText").textContent = text;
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
  renderBatch();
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
  if (!state.busy && !state.op && had && had !== document.body && had.disabled)
    refocus(had, state.connected ? ["read", "disconnect"] : ["connect", "port", "refresh"]);
}

// Puts the focus on the first of ids that can take it.
function focusFirst(ids) {
  for (const id of ids) {
    const el = $(id);
    if (el && !el.disabled && !el.hidden) { el.focus(); return; }
  }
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
// Resolves with the details by name, or null when they did not come (or a
// later ask overtook this one).
async function refreshPortDetails() {
  const asked = ++state.portDetailsAsked;
  let data;
  try { data = await api("/api/port-info"); } catch { return null; }
  if (asked !== state.portDetailsAsked) return null;
  const next = new Map();
  for (const p of Array.isArray(data.ports) ? data.ports : []) {
    if (p && typeof p.name === "string") next.set(p.name, p);
  }
  state.portDetails = next;
  renderPortInfo();
  return next;
}

// The ports of names whose generation is not the one of the last list: a
// tag swapped in the same socket between two looks (its port went and came
// back, or shows another USB serial number or adapter). A port new to the
// list, or without a generation, is not among them.
function swappedPorts(names, details) {
  if (!details || !state.knownPorts) return [];
  return names.filter((n) => {
    const g = details.get(n)?.generation;
    return state.knownPorts.includes(n) && state.knownGenerations.has(n) && g !== undefined && Number(g) !== state.knownGenerations.get(n);
  });
}

function noteGenerations(names, details) {
  if (!details) return;
  const known = new Map();
  for (const n of names) {
    const g = details.get(n)?.generation;
    if (g !== undefined) known.set(n, Number(g));
  }
  state.knownGenerations = known;
}

// The port list. The Refresh Ports button and start-up build it afresh and
// keep the chosen port while it is listed. With follow (the timer's
// followPorts) it is rebuilt only when the names changed, a port that
// appeared since the last list becomes the chosen one, and a failure is
// silent. Either way it resolves with the names that appeared since the
// last list (none at the first); following, a port whose tag was swapped
// meanwhile under the same name counts among them.
async function refreshPorts(follow) {
  follow = follow === true; // a click passes its event
  let added = [];
  let details = null;
  try {
    const data = await api("/api/ports");
    const names = Array.isArray(data.ports) ? data.ports.map(String) : [];
    if (follow && !state.connected && !state.busy) details = await refreshPortDetails();
    // Connected or busy meanwhile: the list stays as it is, for now; but a
    // name that went is forgotten, so that a tag unplugged and plugged in
    // again under the same name while the page was connected counts as
    // new once the list follows again.
    if (follow && (state.connected || state.busy)) {
      if (state.knownPorts) state.knownPorts = state.knownPorts.filter((n) => names.includes(n));
      if (state.connected && !state.busy && state.port && !names.includes(state.port)) await portVanished();
      return [];
    }
    const list = $("port");
    const swapped = swappedPorts(names, details);
    added = state.knownPorts ? names.filter((n) => !state.knownPorts.includes(n) || swapped.includes(n)) : [];
    state.knownPorts = names;
    noteGenerations(names, details);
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
    if (!follow) showFailure(e, "ports");
  }
  setControls();
  if (!details) refreshPortDetails();
  return added;
}

// The timer's hook: while no port is connected and no operation runs, the
// list follows the hardware; while one is connected, it is watched for the
// connected port going away. Resolves with the names that appeared.
async function followPorts() {
  if (state.busy || state.followingPorts || !$("port")) return [];
  state.followingPorts = true;
  try {
    return await refreshPorts(true);
  } finally {
    state.followingPorts = false;
  }
}

// The connected port has left the list: the tag was unplugged. The server
// is told (it may not have noticed yet: nothing was exchanged), and the
// page says so.
async function portVanished() {
  try { await api("/api/disconnect", { method: "POST" }); } catch { /* the poll will tell */ }
  if (state.op || !state.connected) return;
  state.connected = false;
  tagLost();
  setControls();
}

// The connected tag went without the page asking: the settings shown are
// those of the tag that went, and any proposal for it is void.
function tagLost() {
  // A failure shown stays, with the disconnected text under it.
  if (state.hold && state.say && state.say.look === "bad") {
    state.say.gone = true;
    renderState();
  } else {
    say("disconnected", null, "bad");
  }
  if (state.currentCfg) {
    state.stale = "gone";
    state.stalePort = state.port;
  }
  state.proposal = null;
  renderCurrent();
}

// ---- Settings card: the fields and the current-settings box

function renderCurrent() {
  const box = $("current");
  if (!box) return;
  const words = $("currentWords");
  const cfg = state.currentCfg;
  let text, look, meaning = "";
  if (!cfg && state.done) {
    // The tag that was just configured has been let go: what was done, and
    // what comes next once the check after its restart is done.
    const d = state.done;
    text = tr(d.checking ? "doneChecking" : d.outcome === "lost" ? "doneLost" : "doneNext", d);
    look = d.outcome === "lost" ? "bad" : "act";
  } else if (!cfg) {
    text = tr("notRead");
    look = "neutral";
  } else {
    text = tr("current", { id: cfg.id, network: cfg.network, air: cfg.air, filter: cfg.filter });
    look = "ok";
    if (state.stale === "failed") text += "\n" + tr("staleFailed");
    if (state.stale === "gone") text += "\n" + tr("staleGone", { port: state.stalePort });
    if (state.stale) look = "warn";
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
function showSettings(cfg, keepFields) {
  state.currentCfg = cfg;
  state.stale = "";
  state.done = null;
  if (!keepFields) {
    $("tagId").value = String(cfg.id);
    $("networkId").value = String(cfg.network);
    setFieldError("tagId", "");
    setFieldError("networkId", "");
  }
  renderCurrent();
}

// ---- Provisioning: the batch's plan

// The batch's fields while provisioning is on: editable until the plan is
// confirmed, then shown as they are, with the plan in words under them.
function renderBatch() {
  const panel = $("batch");
  if (!panel) return;
  const on = $("provision").checked;
  panel.hidden = !on;
  const fixed = !!state.batch || !!state.pendingBatch;
  for (const id of ["batchNetwork", "batchFrom", "batchTo", "batchStart"]) $(id).disabled = fixed;
  const plan = $("batchPlan");
  const text = state.batch ? tr("batchActive", state.batch) : "";
  if (plan.textContent !== text) plan.textContent = text;
  plan.hidden = !text;
  if ($("planDialog").open && state.pendingBatch) $("planText").textContent = tr("planText", state.pendingBatch);
  if ($("tagDialog").open && state.sameTagAsk) $("sameTagText").textContent = tr("sameTagQuestion", state.sameTagAsk);
  if ($("foreignDialog").open) renderForeign();
}

// Start batch (or Enter in one of its fields): the plan in the page's own
// dialog, once for the whole batch.
function startBatch() {
  if (state.batch || state.pendingBatch) return;
  userActed();
  const b = batchFields($("batchNetwork").value, $("batchFrom").value, $("batchTo").value);
  for (const id of ["batchNetwork", "batchFrom", "batchTo"]) {
    if (b.error && b.error.includes(id)) $(id).setAttribute("aria-invalid", "true");
    else $(id).removeAttribute("aria-invalid");
  }
  if (b.error) {
    showFailure("batchInvalid");
    $(b.error[0]).focus();
    return;
  }
  $("batchNetwork").value = b.network;
  $("batchFrom").value = String(b.from);
  $("batchTo").value = String(b.to);
  state.pendingBatch = b;
  $("planText").textContent = tr("planText", b);
  $("planDialog").showModal();
  $("planOk").focus();
  renderBatch();
}

async function confirmPlan(ok) {
  const b = state.pendingBatch;
  state.pendingBatch = null;
  if ($("planDialog").open) $("planDialog").close();
  if (!ok || !b || !$("provision").checked) {
    renderBatch();
    $("batchStart").focus();
    return;
  }
  state.batch = { network: b.network, from: b.from, to: b.to, last: null };
  renderBatch();
  // A tag already connected and read gets its proposal now.
  if (state.connected && state.currentCfg && !state.busy) {
    beginOp("plan");
    setControls();
    const done = await batchAfterRead(state.currentCfg);
    endOp();
    setControls();
    focusFirst(done === "proposed" ? ["apply"] : done === "recognised" ? ["state"] : ["tagId", "read"]);
    return;
  }
  if (!state.connected) say("plugNext", null, "act");
  focusFirst(["state"]);
}

// Provisioning ticked or unticked: the batch's fields appear; unticking
// ends the batch.
function provisionChanged() {
  userActed();
  if (!$("provision").checked) {
    if (state.sameTagAnswer) state.sameTagAnswer("");
    state.batch = null;
    state.pendingBatch = null;
    state.proposal = null;
  }
  renderBatch();
  if ($("provision").checked && !$("batchNetwork").disabled) $("batchNetwork").focus();
}

// With a batch under way, after a read that succeeded: a tag that this run
// configured on the batch's network is let go at once; any other gets the
// batch's next free ID in the fields. Resolves with what happened.
async function batchAfterRead(cfg) {
  await refreshHistory();
  if (!state.batch) return "";
  const plan = { network: state.batch.network };
  let known;
  try {
    known = await recogniseTag(cfg, state.port);
  } catch (e) {
    showFailure(e, "plan");
    return "";
  }
  if (!state.batch) return "";
  if (known.ask) {
    // The values match a record but the port names no serial number: the
    // technician says which it is.
    const answer = await askSameTag(cfg, known.ask.time);
    if (!state.batch || !state.connected) return "";
    if (answer === "same") known = { recognised: { time: known.ask.time } };
    else if (answer !== "another") return "";
  }
  if (known.recognised) plan.recognised = known.recognised;
  if (!plan.recognised) {
    // The next free ID is the record's: every station's applies on the
    // folder count, not only this run's.
    try {
      plan.id = await nextFreeFromRecord(state.batch, state.batch.last);
    } catch (e) {
      showFailure(e, "plan");
      return "";
    }
    if (!state.batch) return "";
  }
  if (plan.recognised) {
    try {
      await api("/api/disconnect", { method: "POST" });
    } catch (e) {
      showFailure(e, "plan");
      return "";
    }
    state.connected = false;
    state.currentCfg = null;
    state.proposal = null;
    // The check after its restart may still want to read it once more: the
    // next tag is asked for only once that is done.
    const checking = !!state.check && state.check.port === state.port;
    state.done = { id: cfg.id, network: cfg.network, time: plan.recognised.time, checking, outcome: "" };
    renderCurrent();
    say(checking ? "alreadyConfiguredChecking" : "alreadyConfigured", { id: cfg.id, network: cfg.network, time: plan.recognised.time }, "act");
    return "recognised";
  }
  if (plan.id === null) {
    state.noticeUntil = Date.now() + 10000;
    say("rangeFull", { from: state.batch.from, to: state.batch.to, network: plan.network }, "warn");
    return "taken";
  }
  // A tag the record shows configured on another network (another site's,
  // most likely) is asked about before it is written.
  let foreign = null;
  try {
    foreign = await configuredElsewhere(cfg, state.port);
  } catch { /* not known: asked about as any other tag */ }
  if (!state.batch || !state.connected) return "";
  state.proposal = { id: plan.id, network: plan.network, foreign };
  $("tagId").value = String(plan.id);
  $("networkId").value = plan.network;
  return "proposed";
}

// What the record shows of the tag read (cfg) on port when it shows it
// configured on another network than the batch's: by the port's USB
// serial number, or, without one, by the values the tag holds (foreignTag);
// null otherwise.
async function configuredElsewhere(cfg, port) {
  const b = state.batch;
  if (Number(cfg.network) === Number(b.network)) return null;
  const known = await api("/api/known-tag?" + new URLSearchParams({ port }));
  if (known.serial) return foreignTag(known.entry, b.network);
  const earlier = await api("/api/earlier-apply?" + new URLSearchParams({ network: cfg.network, id: String(cfg.id) }));
  return foreignTag(earlier.entry, b.network);
}

// The question before a tag configured elsewhere is given the batch's
// values, in the page's own dialog: resolves true for yes; No, Escape and
// Enter (the focus starts on No) leave the tag as it is.
function askForeign(proposal) {
  const dialog = $("foreignDialog");
  const f = proposal.foreign;
  state.foreignAsk = { ...f, next: proposal.id, nextNetwork: proposal.network };
  renderForeign();
  return new Promise((resolve) => {
    state.foreignAnswer = (yes) => {
      state.foreignAnswer = null;
      state.foreignAsk = null;
      if (dialog.open) dialog.close();
      resolve(yes);
    };
    dialog.showModal();
    $("foreignNo").focus();
  });
}

function renderForeign() {
  const a = state.foreignAsk;
  if (!a || !$("foreignText")) return;
  const today = localDate(new Date());
  $("foreignText").textContent = tr(a.date && a.date !== today ? "foreignQuestionDate" : "foreignQuestion", a);
}

// YYYY-MM-DD in local time.
function localDate(d) {
  const two = (n) => String(n).padStart(2, "0");
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate());
}

// Whether the tag read (cfg) on port is one the record shows configured
// on the batch's network: {recognised: {time}} when it is, {ask: {time}}
// when its values match a record but nothing tells it apart from another
// tag, {} for a new tag. A port with a USB serial number is known by it
// alone: the record's newest entry for that number must be a successful
// apply of the values the tag holds; another serial number, or a new one
// behind the same COM name, is another tag, whatever its values. Without a
// serial number, the tag back from this run's last apply on this port (its
// restart) is known by that apply; any other match is asked about.
async function recogniseTag(cfg, port) {
  const b = state.batch;
  const sameValues = (e) => e && e.ok === true && Number(e.toId) === Number(cfg.id) && Number(e.toNetwork) === Number(cfg.network);
  if (Number(cfg.network) !== Number(b.network)) return {};
  const known = await api("/api/known-tag?" + new URLSearchParams({ port }));
  if (known.serial) return sameValues(known.entry) ? { recognised: { time: atParts(known.entry.at).time } } : {};
  const last = state.runRecord[state.runRecord.length - 1];
  if (last && last.port === port && sameValues(last)) return { recognised: { time: last.time } };
  const earlier = await api("/api/earlier-apply?" + new URLSearchParams({ network: cfg.network, id: String(cfg.id) }));
  return earlier.entry ? { ask: { time: atParts(earlier.entry.at).time } } : {};
}

// The question for a tag without a serial number whose values match a
// record: resolves with "same", "another", or "" when it was closed
// unanswered (Escape): the tag stays connected with its own values.
function askSameTag(cfg, time) {
  const dialog = $("tagDialog");
  $("sameTagText").textContent = tr("sameTagQuestion", { id: cfg.id, network: cfg.network, time });
  state.sameTagAsk = { id: cfg.id, network: cfg.network, time };
  return new Promise((resolve) => {
    state.sameTagAnswer = (answer) => {
      state.sameTagAnswer = null;
      state.sameTagAsk = null;
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    dialog.showModal();
    $("anotherTag").focus();
  });
}

// The batch's next free Tag ID after `after` (null: from the start of its
// range) as the record on disk has it, passing over the IDs other stations
// claim; null when its range is full. The answer is the page's proposal:
// claimed for this run (claim=1), in place of the proposal before it.
async function nextFreeFromRecord(batch, after) {
  const q = new URLSearchParams({ network: batch.network, from: String(batch.from), to: String(batch.to), claim: "1" });
  if (after !== null && after !== undefined) q.set("after", String(after));
  const data = await api("/api/next-free?" + q);
  return data.id === null || data.id === undefined ? null : Number(data.id);
}

// A proposal of the batch, right before it is applied: still free in the
// record? Another station on the folder may have given it meanwhile; then
// the fields take the next free one and the apply waits for another press.
async function proposalStillFree(proposal) {
  const b = state.batch;
  let id;
  try {
    id = await nextFreeFromRecord(b, proposal.id - 1 >= b.from ? proposal.id - 1 : b.to);
  } catch (e) {
    showFailure(e, "plan");
    return false;
  }
  if (id === proposal.id) return true;
  state.proposal = id === null ? null : { id, network: proposal.network };
  state.noticeUntil = Date.now() + 10000;
  if (id === null) {
    say("rangeFull", { from: b.from, to: b.to, network: b.network }, "warn");
  } else {
    $("tagId").value = String(id);
    say("proposalTaken", { id: proposal.id, next: id, network: proposal.network }, "warn");
  }
  return false;
}

// "2026-12-19T10:32:05+02:00" as {date: "2026-12-19", time: "10:32:05"}.
function atParts(at) {
  const text = String(at || "");
  return { date: text.slice(0, 10), time: text.slice(11, 19) };
}

// The sentence before the confirmation when the record shows an earlier
// apply of this Tag ID on this network (null when it shows none): when
// this run gave it, the run's sentence with the station and date of the
// record's newest such apply beside it; else the record's own sentence.
async function duplicateNote(id, network) {
  let data;
  try { data = await api("/api/earlier-apply?" + new URLSearchParams({ network, id: String(id) })); } catch { data = {}; }
  const e = data.entry;
  const mine = earlierGrant(state.runRecord, id, network);
  if (!e) return mine ? tr("duplicateId", { next: id, network, time: mine.time }) : null;
  const { date, time } = atParts(e.at);
  if (mine) return tr("duplicateId", { next: id, network, time: mine.time }) + " " + tr("duplicateWhere", { station: e.station, date });
  return tr("duplicateRecord", { next: id, network, station: e.station, date, time });
}

// ---- The tag: connect, disconnect, read, apply

// auto: the batch connects a tag that appeared; the focus then goes where
// the outcome leads, wherever it was.
async function connect(auto) {
  auto = auto === true; // a click passes its event
  const from = document.activeElement;
  const port = $("port").value;
  let next = "tagId";
  beginOp("connect");
  state.currentCfg = null;
  state.stale = "";
  state.done = null;
  state.proposal = null;
  renderCurrent();
  say("busy", null, "neutral");
  setControls();
  try {
    const opened = await api("/api/connect", { method: "POST", body: JSON.stringify({ port }) });
    state.connected = true;
    state.port = opened.port;
    let read = null;
    try {
      read = await api("/api/read", { method: "POST" });
      showSettings(read.config);
      say("connected", { port: opened.port }, "ok");
    } catch (e) {
      state.currentCfg = null;
      next = "read";
      showFailure(e, "read", "connectedReadFailed", { error: e.message });
    }
    if (read && state.batch) {
      const done = await batchAfterRead(read.config);
      if (done === "proposed") next = "apply";
      if (done === "recognised") next = "state";
    }
  } catch (e) {
    state.connected = false;
    next = "connect";
    showFailure(e, "connect");
    // The server's "invalid COM port" for a port it listed itself: why.
    if (beyondReach(port) && state.say) {
      state.say.words = "failBeyondReach";
      renderState();
    }
  }
  endOp();
  setControls();
  // Only now, with the connect, the read and the proposal settled, does
  // the focus move.
  if (auto) focusFirst([next, "connect", "port"]);
  else refocus(from, [next, "connect", "port"]);
  pollLogs();
}

// While a batch is under way, a port that appears while none is connected
// is the next tag (or the last one back from its restart): connect and read
// it. followPorts has already chosen it in the list.
function autoConnect(appeared) {
  const box = $("provision");
  if (!box || !box.checked || !state.batch || state.closing || state.connected || state.busy) return;
  // Tags plugged in while the card of several tags runs its batch are its own.
  if (severalRunning()) return;
  if (Array.isArray(appeared) && appeared.length > 0) connect(true);
}

async function disconnect() {
  const from = document.activeElement;
  beginOp("disconnect");
  setControls();
  try {
    await api("/api/disconnect", { method: "POST" });
    state.connected = false;
    state.currentCfg = null;
    state.proposal = null;
    renderCurrent();
    say("disconnected", null, "warn");
  } catch (e) {
    showFailure(e, "disconnect");
  }
  endOp();
  setControls();
  refocus(from, ["connect", "port", "refresh"]);
}

async function readTag() {
  const from = document.activeElement;
  let next = ["read", "connect"];
  beginOp("read");
  say("busy", null, "neutral");
  setControls();
  try {
    const read = await api("/api/read", { method: "POST" });
    const proposal = state.batch && state.proposal;
    showSettings(read.config, !!proposal);
    say("connected", { port: read.port }, "ok");
    if (proposal) {
      // The box shows the tag afresh; the batch's proposal stays in the fields.
      state.noticeUntil = Date.now() + 10000;
      say("readKept", { id: read.config.id, network: read.config.network, next: proposal.id, nextNetwork: proposal.network }, "ok");
    } else if (state.batch) {
      const done = await batchAfterRead(read.config);
      if (done === "proposed") next = ["apply"];
      if (done === "recognised") next = ["state"];
    }
  } catch (e) {
    if (state.currentCfg) state.stale = "failed";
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
  if (state.applying) return;
  state.applying = true;
  try {
    await applyOnce();
  } finally {
    state.applying = false;
  }
}

async function applyOnce() {
  userActed();
  if (!state.currentCfg) {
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
  const expectedId = Number(state.currentCfg.id);
  if (!Number.isInteger(id) || id < 0 || id > 63 || !/^[0-9]{4}$/.test(network)) {
    showFailure("invalid");
    return;
  }
  // The batch's plan, confirmed when it started, covers its own proposal.
  const planned = !!(state.batch && state.proposal && id === state.proposal.id && network === state.proposal.network);
  if (id !== expectedId && !planned) {
    let question = tr("idChangeWarning", { old: expectedId, next: id });
    // The record knows which IDs every station gave on which network. While
    // it is asked, a second press asks nothing more.
    if (state.asking) return;
    state.asking = true;
    let note;
    try { note = await duplicateNote(id, network); } finally { state.asking = false; }
    if (note) question = note + "\n\n" + question;
    if (!window.confirm(question)) {
      // Declined: back to the Tag ID, the value the user is likely to change.
      $("tagId").focus();
      return;
    }
  }
  // A tag the record shows configured on another network is rewritten only
  // when the technician says so.
  if (planned && state.proposal.foreign) {
    const asked = state.proposal;
    const yes = await askForeign(asked);
    if (!yes || state.proposal !== asked || !state.connected) {
      if (state.currentCfg) say("foreignKept", { id: state.currentCfg.id, network: state.currentCfg.network }, "warn");
      state.noticeUntil = Date.now() + 10000;
      focusFirst(["apply", "state"]);
      return;
    }
  }
  if (planned && !(await proposalStillFree(state.proposal))) {
    $("apply").focus();
    return;
  }
  const from = document.activeElement;
  let next = ["apply"];
  // The check after the restart follows this apply's entry in the run's record.
  const appliedOn = state.port;
  const lastSeq = state.runRecord.reduce((m, e) => Math.max(m, Number(e.seq) || 0), 0);
  beginOp("apply");
  say("busy", null, "neutral");
  setControls();
  try {
    const done = await api("/api/apply", { method: "POST", body: JSON.stringify({ id, network, expectedId }) });
    showSettings(done.config);
    state.successUntil = Date.now() + 10000;
    say("updated", { id: done.config.id, network: done.config.network }, "ok");
    state.connected = Boolean(done.connected);
    if (state.batch && network === state.batch.network) state.batch.last = id;
    // The apply's line could not be written to the record on disk: said
    // plainly, until an apply is saved again.
    state.unsaved = typeof done.record === "string" ? done.record : "";
    renderRecordPlace();
    state.proposal = null;
    startCheck({ port: appliedOn, id: done.config.id, network: done.config.network, since: Date.now(), after: lastSeq });
    // In a batch nothing is to be pressed until the tag is back and let go:
    // the focus waits on the state box, not on Connect.
    next = state.batch ? ["state"] : ["connect", "port", "refresh"];
  } catch (e) {
    state.stale = "failed";
    renderCurrent();
    showFailure(e, "apply");
  }
  endOp();
  setControls();
  refocus(from, next);
  pollLogs();
  refreshHistory();
}

// ---- The check after an apply's restart

// From the apply's reply until the record has the outcome of the read
// after the restart, the page says to leave the tag plugged in, with the
// time left, and what a tag unplugged earlier gets.
function startCheck(c) {
  state.check = c;
  clearInterval(state.checkTimer);
  state.checkTimer = setInterval(checkTick, CHECK_POLL_MS);
  renderCheck();
}

function endCheck() {
  state.check = null;
  clearInterval(state.checkTimer);
  state.checkTimer = 0;
  renderCheck();
}

async function checkTick() {
  renderCheck();
  if (!state.check || state.checkAsking) return;
  state.checkAsking = true;
  try {
    await refreshRunRecord();
  } finally {
    state.checkAsking = false;
  }
}

// The run's entry of the apply the check follows, once it is there.
function checkEntry(c) {
  let found = null;
  for (const e of state.runRecord) {
    if (Number(e.seq) > c.after && e.port === c.port && e.ok === true && (!found || Number(e.seq) > Number(found.seq))) found = e;
  }
  return found;
}

function renderCheck() {
  const row = $("checkRow");
  if (!row) return;
  const c = state.check;
  if (c) {
    const e = checkEntry(c);
    const outcome = e ? restartState(e) : "";
    if (e && outcome !== "waiting") return checkDecided(c, e, outcome);
    // The record never told (an entry dropped from a long run): not waited for.
    if (Date.now() - c.since > CHECK_LIMIT_MS + 10000) return endCheck();
  }
  row.hidden = !c;
  $("checkNote").hidden = !c;
  if (!c) return;
  const left = restartCheckLeft(Date.now() - c.since);
  const text = tr(left.key, { id: c.id, network: c.network, port: c.port, seconds: left.seconds });
  const bar = $("checkBar");
  bar.value = left.percent;
  bar.setAttribute("aria-valuetext", text);
  if ($("checkText").textContent !== text) $("checkText").textContent = text;
  const note = tr("checkNote");
  if ($("checkNote").textContent !== note) $("checkNote").textContent = note;
}

// The outcome is on record: the row goes, and in a batch the page says
// what comes next, once nothing else has taken the state box meanwhile
// (the connect of the next tag, say).
function checkDecided(c, e, outcome) {
  endCheck();
  const values = { id: c.id, network: c.network, port: c.port, time: e.time };
  if (state.done && state.done.checking) {
    state.done.checking = false;
    state.done.outcome = outcome;
    renderCurrent();
  }
  if (!state.batch || state.connected || state.op) return;
  // Only while the box still speaks of this tag: its apply, or its being let go.
  const m = state.say;
  if (!m || !["updated", "alreadyConfiguredChecking"].includes(m.key)) return;
  const time = state.done && state.done.time ? state.done.time : e.time;
  if (outcome === "lost") {
    showFailure("checkLost", undefined, "checkLost", values);
  } else if (outcome === "unseen") {
    say("checkUnseen", values, "warn");
    state.noticeUntil = Date.now() + 10000;
  } else {
    say("alreadyConfigured", { id: c.id, network: c.network, time }, "act");
  }
}

// ---- The status poll

async function pollStatus() {
  let st;
  try {
    st = await api("/api/status");
    state.unreachable = 0;
  } catch (e) {
    // The program gone (the page reloaded, or it was ended elsewhere): said
    // plainly once two polls in a row found nothing.
    if (e.unreachable && !state.closing && ++state.unreachable >= 2 && $("state")) showFailure(e);
    return;
  }
  // The page's own operation tells by its own replies: while it runs, the
  // poll changes neither busy nor connected.
  if (state.op) return;
  // The port closed without the page asking: an exchange found the tag
  // unplugged.
  const lost = state.connected && !st.connected && !st.busy;
  if (st.connected || !st.busy) state.connected = Boolean(st.connected);
  state.busy = Boolean(st.busy);
  if (st.connected) state.port = String(st.port);
  const now = Date.now();
  const box = $("state");
  // In a batch the success of an apply stays while the check after its
  // restart runs: the next step is that check's.
  const checking = !!(state.batch && state.check && state.say && state.say.key === "updated");
  const held = now <= state.successUntil || now <= state.noticeUntil || state.hold || checking;
  if (lost) tagLost();
  else if (state.connected && !state.busy && !held) say("connected", { port: st.port }, "ok");
  if (!lost && !state.connected && !state.busy && !held && box && box.classList.contains("ok")) say("disconnected", null, "warn");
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
      holdLogEntry(state.logHeld, { seq, time: entry.time, kind: entry.kind, text: entry.text, port: entry.port });
    }
    noteLogPort(entry.port);
    if (!(seq > state.lastSeq)) continue; // already appended by an overlapping poll
    state.lastSeq = seq;
    if (logPortShown(entry)) added += logBlock(entry, showAll);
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

export async function refreshHistory() {
  if (!(await refreshRunRecord())) return;
  refreshRecordPlace();
  refreshRecords();
}

// The run's record alone (the card This run, and the check after a
// restart); resolves with whether it came.
async function refreshRunRecord() {
  let data;
  try { data = await api("/api/history"); } catch { return false; }
  state.runRecord = Array.isArray(data.entries) ? data.entries : [];
  renderHistory();
  renderCheck();
  return true;
}

// Where the record lives, whether other stations share it, and whether it
// can be saved, from /api/records.
async function refreshRecordPlace() {
  let data;
  try { data = await api("/api/records?limit=1"); } catch { return; }
  state.recordPlace = {
    folder: String(data.folder || ""),
    station: String(data.station || ""),
    others: (Array.isArray(data.stations) ? data.stations : []).map(String).filter((s) => s !== data.station),
    saveProblem: String(data.saveProblem || ""),
    stationProblem: String(data.stationProblem || ""),
    kept: Number(data.kept) || 0,
  };
  renderRecordPlace();
}

function renderRecordPlace() {
  const where = $("recordWhere");
  const problem = $("recordProblem");
  if (!where || !problem) return;
  const p = state.recordPlace;
  let text = "";
  if (p && p.folder) {
    text = tr("recordWhere", { folder: p.folder, station: p.station });
    if (p.others.length) text += " " + tr("recordShared", { stations: p.others.join(", ") });
  }
  if (where.textContent !== text) where.textContent = text;
  where.hidden = !text;
  // An apply whose line could not be written, the folder's own trouble, and
  // another program on this station's file.
  let trouble = state.unsaved ? tr("applyNotSaved", { reason: state.unsaved }) : "";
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
  const rtl = state.lang === "he";
  const change = document.createElement("bdi");
  change.dir = rtl ? "rtl" : "ltr";
  const before = Number(e.fromId) >= 0 ? e.fromId + " / " + e.fromNetwork : "—";
  change.append(part(before + (rtl ? " ←" : " →")), " ", part(e.toId + " / " + e.toNetwork));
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
  const text = e ? tr(e.serial ? "restartLostAlertSerial" : "restartLostAlert", { port: e.port, serial: e.serial, id: e.toId, network: e.toNetwork }) : "";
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

// The downloads save the list the card shows: the run's, or All records
// (records.js).
async function downloadCsv() {
  if (recordsShown()) return downloadRecords("csv");
  await refreshHistory();
  saveText(stampedName("tags", "csv", new Date()), historyCsv(state.runRecord), "text/csv;charset=utf-8");
}

// The run's entries as /api/history gives them, oldest first, as the CSV has them.
async function downloadJson() {
  if (recordsShown()) return downloadRecords("json");
  await refreshHistory();
  saveText(stampedName("tags", "json", new Date()), JSON.stringify(state.runRecord, null, 2) + "\n", "application/json;charset=utf-8");
}

function downloadLog() {
  saveText(stampedName("log", "txt", new Date()), logDownloadText(heldLogEntries(state.logHeld), state.logHeld.dropped), "text/plain;charset=utf-8");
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
  clearInterval(state.stepTimer);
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
  // The record of the applies outlives the program.
  if (state.recordPlace && state.recordPlace.folder) {
    const kept = document.createElement("p");
    kept.className = "note";
    kept.id = "closedRecord";
    kept.textContent = translate(T, "en", "recordKept", { folder: state.recordPlace.folder });
    card.append(kept);
  }
  column.append(card);
  document.body.replaceChildren(column);
}

// Every 1.5 s: the heartbeat, the status, the log and the port list, and
// the record while a restart's outcome is still to come or the card of
// several tags configures some (their applies are the run's too).
function tick() {
  api("/api/heartbeat", { method: "POST" }).catch(() => {});
  pollStatus();
  pollLogs();
  followPorts().then(autoConnect);
  if (restartPending(state.runRecord) || severalRunning()) refreshHistory();
  severalTick();
  // Another station may begin to share the folder, or the folder fail or work again.
  if (++state.ticks % 4 === 0) refreshRecordPlace();
}

// Whether leaving the page (closing the tab, reloading it) asks first: the
// program ends with the station's page, and with it an apply under way or
// the batch set up.
function leaveAsks() {
  return !state.viewer && !state.closing && (state.applying || state.op === "apply" || !!state.batch);
}

// ---- A second tab

// A page that finds another page's session open is a second tab on the
// program (opened to look at the record, say): it shows the record only,
// holds no session and never ends the program; the station's page keeps
// all of it.
function renderViewer() {
  const note = $("otherTab");
  if (!note) return;
  note.hidden = !state.viewer;
  for (const el of document.querySelectorAll("[data-station]")) el.hidden = state.viewer;
  if (!state.viewer) return;
  const text = state.unreachable >= 2 ? tr("programEnded") : tr("otherTab");
  if (note.textContent !== text) note.textContent = text;
  note.className = "box alert " + (state.unreachable >= 2 ? "bad" : "act");
}

function startViewer() {
  state.viewer = true;
  renderViewer();
  state.timer = setInterval(viewerTick, 1500);
  refreshHistory();
}

// The second tab's timer: the record, and whether the program is still there.
async function viewerTick() {
  try {
    await api("/api/heartbeat", { method: "POST" });
    state.unreachable = 0;
  } catch (e) {
    if (e.unreachable && ++state.unreachable >= 2) {
      clearInterval(state.timer);
      renderViewer();
    }
    return;
  }
  refreshRunRecord();
  if (++state.ticks % 4 === 0) {
    refreshRecordPlace();
    refreshRecords();
  }
}

function startStation() {
  state.timer = setInterval(tick, 1500);
  initSeveral({ api, lang: () => state.lang, connectedPort: () => (state.connected ? state.port : ""), historyChanged: refreshHistory });
  startLifetimeSession();
  refreshPorts();
  pollStatus();
  pollLogs();
  refreshHistory();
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
// Provisioning and its batch.
$("provision").addEventListener("change", provisionChanged);
$("batchStart").addEventListener("click", startBatch);
$("batchNetwork").addEventListener("input", () => {
  const v = networkDigits($("batchNetwork").value);
  if (v !== $("batchNetwork").value) $("batchNetwork").value = v;
});
for (const id of ["batchNetwork", "batchFrom", "batchTo"]) {
  $(id).addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    startBatch();
  });
  $(id).addEventListener("input", () => $(id).removeAttribute("aria-invalid"));
}
$("planOk").addEventListener("click", () => confirmPlan(true));
$("planCancel").addEventListener("click", () => confirmPlan(false));
// Escape closes the dialog as Cancel does.
$("planDialog").addEventListener("cancel", (e) => { e.preventDefault(); confirmPlan(false); });
// The question whether a tag is the one a record shows; Escape leaves it unanswered.
$("sameTag").addEventListener("click", () => state.sameTagAnswer && state.sameTagAnswer("same"));
$("anotherTag").addEventListener("click", () => state.sameTagAnswer && state.sameTagAnswer("another"));
$("tagDialog").addEventListener("cancel", (e) => { e.preventDefault(); if (state.sameTagAnswer) state.sameTagAnswer(""); });
// The question before a tag configured elsewhere is rewritten; Escape says no.
$("foreignYes").addEventListener("click", () => state.foreignAnswer && state.foreignAnswer(true));
$("foreignNo").addEventListener("click", () => state.foreignAnswer && state.foreignAnswer(false));
$("foreignDialog").addEventListener("cancel", (e) => { e.preventDefault(); if (state.foreignAnswer) state.foreignAnswer(false); });
// Log card.
$("clearLog").addEventListener("click", () => { $("log").textContent = ""; });
$("showRanges").addEventListener("change", reloadLog);
$("logPort").addEventListener("change", reloadLog);
$("exit").addEventListener("click", () => {
  // Tags being configured on several ports would be cut off: asked first.
  const question = severalExitQuestion();
  if (question && !window.confirm(question)) return;
  closeApplication();
  showClosedScreen();
});
// Record card.
$("downloadCsv").addEventListener("click", downloadCsv);
$("downloadJson").addEventListener("click", downloadJson);
startRecordsCard({
  api, tr, saveText, change: historyChange,
  device: (e) => portInfoText({ description: e.description, serial: e.serial }),
  restartText: (restart) => tr(RESTART_TEXTS[restart]),
});
$("downloadLog").addEventListener("click", downloadLog);
// The page.
for (const b of document.querySelectorAll("[data-lang]")) b.addEventListener("click", () => setLang(b.dataset.lang));
// The station's page ends the program when it goes (a second tab never
// does), and asks first while an apply runs or a batch is set up.
window.addEventListener("pagehide", () => { if (!state.viewer) closeApplication(); }, { once: true });
window.addEventListener("beforeunload", (e) => {
  if (!leaveAsks()) return;
  e.preventDefault();
  e.returnValue = "";
});

setLang((navigator.language || "").toLowerCase().startsWith("he") ? "he" : "en");
// Another page's session open: this page is a second tab. A page that
// cannot ask is the station's, as it always was.
api("/api/sessions").then((d) => Number(d.sessions) > 0, () => false).then((other) => (other ? startViewer() : startStation()));
