// The card Connection: the state box (what the page says of the tag and of
// every operation, failures included), the progress of the page's own
// operation, the controls' states, the port list and its details, connect
// and disconnect, and the status poll.

import { beyondReach, operationProgress, pageWords } from "./logic.js";
import { $, api, focusFirst, page, portInfoText, refocus, tr } from "./page.js";
import { renderCurrent, settings, showSettings } from "./settings.js";
import { batchAfterRead, provisioning, renderBatch } from "./provisioning.js";
import { restartCheck } from "./restart_check.js";
import { pollLogs } from "./log.js";
import { severalRunning } from "./several.js";

// While an operation of the page runs, its step is asked for this often.
const STEP_POLL_MS = 250;
const STEP_KEYS = {
  opening: "stepOpening", reading: "stepReading", writing: "stepWriting", verifying: "stepVerifying",
  saving: "stepSaving", restarting: "stepRestarting", confirming: "stepConfirming",
};

export const connection = {
  connected: false,
  busy: false,
  successUntil: 0, // until when an apply's success message is kept from the status poll
  // Until when a provisioning notice in the state box is kept from the
  // status poll, as the success message of an apply is.
  noticeUntil: 0,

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

  // The port list and its details.
  knownPorts: null, // the names of the last list; null before the first
  // The generation of each port at the last list (/api/port-info): a port
  // whose generation changed went and came back, or holds another device.
  knownGenerations: new Map(),
  portDetails: new Map(), // port name -> its details
  portDetailsAsked: 0, // only the latest reply is shown
  followingPorts: false,
};

// ---- The state box and the controls

// The state box says a text of the catalogue, in a look.
export function say(key, values, look) {
  setSay({ key, values, look });
}

function setSay(m) {
  connection.hold = false;
  connection.say = { ...m, look: m.look || "warn" };
  renderState();
}

// A failure: shown and held against the status poll until the next
// operation or the user's next action. `failure` is a request's error (its
// message is the program's text) or a key of the page's own texts; key and
// values, when given, say it in the page's own sentence around the error.
// A failure of the program's has the page's own words first, by its code,
// else by the operation that failed.
export function showFailure(failure, operation, key, values) {
  const e = failure instanceof Error ? failure : null;
  let m;
  if (key) m = { key, values };
  else if (e && e.unreachable) m = { key: "programEnded", suffix: " (" + e.browserMessage + ")" };
  else if (e) m = { text: e.message };
  else m = { key: String(failure) };
  m.look = "bad";
  if (e && !e.unreachable) m.words = pageWords(e.code, operation);
  setSay(m);
  connection.hold = true;
}

// The state box as connection.say has it: the page's words for a failure first
// (over the box), the box's text, smaller under them when they are there,
// and "Disconnected" under it when the tag went meanwhile.
export function renderState() {
  const box = $("state");
  if (!box) return;
  const m = connection.say;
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
export function userActed() {
  connection.hold = false;
}

// ---- The progress of the page's own operation

export function beginOp(name) {
  connection.op = name;
  connection.busy = true;
  connection.step = name === "connect" ? "opening" : "";
  connection.stepSince = Date.now();
  clearInterval(connection.stepTimer);
  connection.stepTimer = setInterval(pollStep, STEP_POLL_MS);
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

export function endOp() {
  connection.op = "";
  connection.busy = false;
  clearInterval(connection.stepTimer);
  connection.stepTimer = 0;
  renderProgress();
}

async function pollStep() {
  const op = connection.op;
  let st;
  try { st = await api("/api/status"); } catch { return; }
  if (!op || op !== connection.op) return;
  if (st.step && st.step !== connection.step) {
    connection.step = st.step;
    connection.stepSince = Date.now();
  }
  renderProgress();
}

export function renderProgress() {
  const row = $("progressRow");
  if (!row) return;
  const running = connection.op === "connect" || connection.op === "read" || connection.op === "apply";
  row.hidden = !running;
  if (!running) return;
  const p = operationProgress(connection.op, connection.step, Date.now() - connection.stepSince);
  const text = tr("timeLeft", { step: tr(STEP_KEYS[p.step] || "busy"), seconds: Math.max(1, Math.ceil(p.leftMs / 1000)) });
  const bar = $("progress");
  bar.value = p.percent;
  bar.setAttribute("aria-valuenow", String(p.percent));
  bar.setAttribute("aria-valuetext", text);
  if ($("progressText").textContent !== text) $("progressText").textContent = text;
}

export function setControls() {
  if (!$("connect")) return; // the closed screen has no controls
  const had = document.activeElement;
  renderBatch();
  const ready = connection.connected && !connection.busy;
  const loaded = ready && !!settings.currentCfg;
  $("connect").disabled = connection.connected || connection.busy || !$("port").value;
  $("disconnect").disabled = !connection.connected || connection.busy;
  $("refresh").disabled = connection.busy;
  $("read").disabled = !ready;
  $("apply").disabled = !loaded;
  $("tagId").disabled = !loaded;
  $("networkId").disabled = !loaded;
  $("port").disabled = connection.connected || connection.busy;
  // A control disabled under the focus drops it to the page (a port that
  // vanished takes Connect with it). While nothing runs, the focus goes on to
  // the nearest control that still works; during an operation the operation
  // puts it back when it ends.
  if (!connection.busy && !connection.op && had && had !== document.body && had.disabled)
    refocus(had, connection.connected ? ["read", "disconnect"] : ["connect", "port", "refresh"]);
}

// ---- The port list and its details

// Whether the list's entries are exactly these names (or the one empty
// no-ports entry when there are none).
function listedPorts(list, names) {
  const opts = list.options;
  if (names.length === 0) return opts.length === 1 && opts[0].value === "";
  return opts.length === names.length && names.every((n, i) => opts[i].value === n);
}

// The line under the list describes the chosen port; written only when its
// text changes.
export function renderPortInfo() {
  const line = $("portInfo");
  if (!line) return;
  const text = portInfoText(connection.portDetails.get($("port").value));
  if (line.textContent !== text) line.textContent = text;
}

// What is behind each port (from /api/port-info), beside the list.
// Resolves with the details by name, or null when they did not come (or a
// later ask overtook this one).
async function refreshPortDetails() {
  const asked = ++connection.portDetailsAsked;
  let data;
  try { data = await api("/api/port-info"); } catch { return null; }
  if (asked !== connection.portDetailsAsked) return null;
  const next = new Map();
  for (const p of Array.isArray(data.ports) ? data.ports : []) {
    if (p && typeof p.name === "string") next.set(p.name, p);
  }
  connection.portDetails = next;
  renderPortInfo();
  return next;
}

// The ports of names whose generation is not the one of the last list: a
// tag swapped in the same socket between two looks (its port went and came
// back, or shows another USB serial number or adapter). A port new to the
// list, or without a generation, is not among them.
function swappedPorts(names, details) {
  if (!details || !connection.knownPorts) return [];
  return names.filter((n) => {
    const g = details.get(n)?.generation;
    return connection.knownPorts.includes(n) && connection.knownGenerations.has(n) && g !== undefined && Number(g) !== connection.knownGenerations.get(n);
  });
}

function noteGenerations(names, details) {
  if (!details) return;
  const known = new Map();
  for (const n of names) {
    const g = details.get(n)?.generation;
    if (g !== undefined) known.set(n, Number(g));
  }
  connection.knownGenerations = known;
}

// The port list. The Refresh Ports button and start-up build it afresh and
// keep the chosen port while it is listed. With follow (the timer's
// followPorts) it is rebuilt only when the names changed, a port that
// appeared since the last list becomes the chosen one, and a failure is
// silent. Either way it resolves with the names that appeared since the
// last list (none at the first); following, a port whose tag was swapped
// meanwhile under the same name counts among them.
export async function refreshPorts(follow) {
  follow = follow === true; // a click passes its event
  let added = [];
  let details = null;
  try {
    const data = await api("/api/ports");
    const names = Array.isArray(data.ports) ? data.ports.map(String) : [];
    if (follow && !connection.connected && !connection.busy) details = await refreshPortDetails();
    // Connected or busy meanwhile: the list stays as it is, for now; but a
    // name that went is forgotten, so that a tag unplugged and plugged in
    // again under the same name while the page was connected counts as
    // new once the list follows again.
    if (follow && (connection.connected || connection.busy)) {
      if (connection.knownPorts) connection.knownPorts = connection.knownPorts.filter((n) => names.includes(n));
      if (connection.connected && !connection.busy && connection.port && !names.includes(connection.port)) await portVanished();
      return [];
    }
    const list = $("port");
    const swapped = swappedPorts(names, details);
    added = connection.knownPorts ? names.filter((n) => !connection.knownPorts.includes(n) || swapped.includes(n)) : [];
    connection.knownPorts = names;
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
export async function followPorts() {
  if (connection.busy || connection.followingPorts || !$("port")) return [];
  connection.followingPorts = true;
  try {
    return await refreshPorts(true);
  } finally {
    connection.followingPorts = false;
  }
}

// The connected port has left the list: the tag was unplugged. The server
// is told (it may not have noticed yet: nothing was exchanged), and the
// page says so.
async function portVanished() {
  try { await api("/api/disconnect", { method: "POST" }); } catch { /* the poll will tell */ }
  if (connection.op || !connection.connected) return;
  connection.connected = false;
  tagLost();
  setControls();
}

// The connected tag went without the page asking: the settings shown are
// those of the tag that went, and any proposal for it is void.
function tagLost() {
  // A failure shown stays, with the disconnected text under it.
  if (connection.hold && connection.say && connection.say.look === "bad") {
    connection.say.gone = true;
    renderState();
  } else {
    say("disconnected", null, "bad");
  }
  if (settings.currentCfg) {
    settings.stale = "gone";
    settings.stalePort = connection.port;
  }
  provisioning.proposal = null;
  renderCurrent();
}

// ---- The tag: connect and disconnect

// auto: the batch connects a tag that appeared; the focus then goes where
// the outcome leads, wherever it was.
async function connect(auto) {
  auto = auto === true; // a click passes its event
  const from = document.activeElement;
  const port = $("port").value;
  let next = "tagId";
  beginOp("connect");
  settings.currentCfg = null;
  settings.stale = "";
  settings.done = null;
  provisioning.proposal = null;
  renderCurrent();
  say("busy", null, "neutral");
  setControls();
  try {
    const opened = await api("/api/connect", { method: "POST", body: JSON.stringify({ port }) });
    connection.connected = true;
    connection.port = opened.port;
    let read = null;
    try {
      read = await api("/api/read", { method: "POST" });
      showSettings(read.config);
      say("connected", { port: opened.port }, "ok");
    } catch (e) {
      settings.currentCfg = null;
      next = "read";
      showFailure(e, "read", "connectedReadFailed", { error: e.message });
    }
    if (read && provisioning.batch) {
      const done = await batchAfterRead(read.config);
      if (done === "proposed") next = "apply";
      if (done === "recognised") next = "state";
    }
  } catch (e) {
    connection.connected = false;
    next = "connect";
    showFailure(e, "connect");
    // The server's "invalid COM port" for a port it listed itself: why.
    if (beyondReach(port) && connection.say) {
      connection.say.words = "failBeyondReach";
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
export function autoConnect(appeared) {
  const box = $("provision");
  if (!box || !box.checked || !provisioning.batch || page.closing || connection.connected || connection.busy) return;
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
    connection.connected = false;
    settings.currentCfg = null;
    provisioning.proposal = null;
    renderCurrent();
    say("disconnected", null, "warn");
  } catch (e) {
    showFailure(e, "disconnect");
  }
  endOp();
  setControls();
  refocus(from, ["connect", "port", "refresh"]);
}

// ---- The status poll

export async function pollStatus() {
  let st;
  try {
    st = await api("/api/status");
    page.unreachable = 0;
  } catch (e) {
    // The program gone (the page reloaded, or it was ended elsewhere): said
    // plainly once two polls in a row found nothing.
    if (e.unreachable && !page.closing && ++page.unreachable >= 2 && $("state")) showFailure(e);
    return;
  }
  // The page's own operation tells by its own replies: while it runs, the
  // poll changes neither busy nor connected.
  if (connection.op) return;
  // The port closed without the page asking: an exchange found the tag
  // unplugged.
  const lost = connection.connected && !st.connected && !st.busy;
  if (st.connected || !st.busy) connection.connected = Boolean(st.connected);
  connection.busy = Boolean(st.busy);
  if (st.connected) connection.port = String(st.port);
  const now = Date.now();
  const box = $("state");
  // In a batch the success of an apply stays while the check after its
  // restart runs: the next step is that check's.
  const checking = !!(provisioning.batch && restartCheck.apply && connection.say && connection.say.key === "updated");
  const held = now <= connection.successUntil || now <= connection.noticeUntil || connection.hold || checking;
  if (lost) tagLost();
  else if (connection.connected && !connection.busy && !held) say("connected", { port: st.port }, "ok");
  if (!lost && !connection.connected && !connection.busy && !held && box && box.classList.contains("ok")) say("disconnected", null, "warn");
  setControls();
}

export function startConnectionCard() {
  $("refresh").addEventListener("click", refreshPorts);
  $("port").addEventListener("change", renderPortInfo);
  $("connect").addEventListener("click", connect);
  $("disconnect").addEventListener("click", disconnect);
}
