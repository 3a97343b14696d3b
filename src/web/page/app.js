// The page itself: its cards started, its language, its lifetime (the
// session, the exit, the timer) and the second tab. It runs once the
// markup is there (a module runs when the document has been read).
//
// Where things go: each card has its module (connection.js, settings.js,
// provisioning.js, restart_check.js, record.js with records.js, several.js,
// log.js, idmap.js, siteplan.js) with its rendering, its operations, its listeners and its own
// state, which lives in the object the module exports, never in a variable
// of its own; what they share is page.js. A card's texts go into texts.js,
// its markup into index.html, and whatever it computes without the page
// into logic.js (several_logic.js), where tests/page tests it. The modules
// import each other where one card acts on another: their top level only
// declares, and everything that runs at the start runs from here.

import { T, translate } from "./texts.js";
import { restartPending } from "./logic.js";
import { $, api, page, token, tr } from "./page.js";
import {
  autoConnect,
  connection,
  followPorts,
  pollStatus,
  refreshPorts,
  renderPortInfo,
  renderProgress,
  renderState,
  startConnectionCard,
} from "./connection.js";
import { renderCurrent, settings, startSettingsCard } from "./settings.js";
import { provisioning, renderBatch, startProvisioning } from "./provisioning.js";
import { renderCheck } from "./restart_check.js";
import {
  record,
  refreshHistory,
  refreshRecordPlace,
  refreshRunRecord,
  renderHistory,
  renderRecordPlace,
  startRecordCard,
} from "./record.js";
import { refreshRecords, renderRecords } from "./records.js";
import { pollLogs, startLogCard } from "./log.js";
import { initSeveral, renderSeveral, severalExitQuestion, severalRunning, severalTick } from "./several.js";
import { refreshIdMap, renderIdMap, startIdMapCard } from "./idmap.js";
import { refreshSitePlan, renderSitePlan, startSitePlanCard } from "./siteplan.js";

export const lifetime = {
  session: null, // the AbortController of the session stream
  timer: 0,
  // Another page of this program holds the session: this one is a second
  // tab, and shows the record only.
  viewer: false,
  ticks: 0, // the timer's ticks so far
};

// ---- Language

// Every card that shows texts of its own renders them again here.
export function setLang(next) {
  page.lang = next === "he" ? "he" : "en";
  document.documentElement.lang = page.lang;
  document.documentElement.dir = page.lang === "he" ? "rtl" : "ltr";
  for (const el of document.querySelectorAll("[data-t]")) el.textContent = tr(el.dataset.t);
  // The state box says again what it said, now in this language: a
  // failure stays a failure, a notice a notice.
  renderState();
  for (const b of document.querySelectorAll("[data-lang]")) b.disabled = b.dataset.lang === page.lang;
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
  renderIdMap();
  renderSitePlan();
}

// ---- The page's lifetime: the session, the exit, the timer

async function startLifetimeSession() {
  const controller = new AbortController();
  lifetime.session = controller;
  try {
    const res = await fetch("/api/session", { headers: { "X-Pellavorn-Token": token }, cache: "no-store", signal: controller.signal });
    if (res.ok && res.body) {
      const reader = res.body.getReader();
      while (!(await reader.read()).done) { /* the stream carries nothing we use */ }
    }
  } catch { /* ended: cancelled, refused or dropped */ }
  if (!page.closing) setTimeout(() => { if (!page.closing) startLifetimeSession(); }, 300);
}

function closeApplication() {
  if (page.closing) return;
  page.closing = true;
  clearInterval(lifetime.timer);
  clearInterval(connection.stepTimer);
  if (lifetime.session) lifetime.session.abort();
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
  if (record.recordPlace && record.recordPlace.folder) {
    const kept = document.createElement("p");
    kept.className = "note";
    kept.id = "closedRecord";
    kept.textContent = translate(T, "en", "recordKept", { folder: record.recordPlace.folder });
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
  if (restartPending(record.runRecord) || severalRunning()) refreshHistory();
  severalTick();
  // Another station may begin to share the folder, or the folder fail or work again.
  if (++lifetime.ticks % 4 === 0) {
    refreshRecordPlace();
    refreshIdMap();
    refreshSitePlan();
  }
}

// Whether leaving the page (closing the tab, reloading it) asks first: the
// program ends with the station's page, and with it an apply under way or
// the batch set up.
function leaveAsks() {
  return !lifetime.viewer && !page.closing && (settings.applying || connection.op === "apply" || !!provisioning.batch);
}

// ---- A second tab

// A page that finds another page's session open is a second tab on the
// program (opened to look at the record, say): it shows the record only,
// holds no session and never ends the program; the station's page keeps
// all of it.
function renderViewer() {
  const note = $("otherTab");
  if (!note) return;
  note.hidden = !lifetime.viewer;
  for (const el of document.querySelectorAll("[data-station]")) el.hidden = lifetime.viewer;
  if (!lifetime.viewer) return;
  const text = page.unreachable >= 2 ? tr("programEnded") : tr("otherTab");
  if (note.textContent !== text) note.textContent = text;
  note.className = "box alert " + (page.unreachable >= 2 ? "bad" : "act");
}

function startViewer() {
  lifetime.viewer = true;
  renderViewer();
  lifetime.timer = setInterval(viewerTick, 1500);
  refreshHistory();
  refreshIdMap();
  refreshSitePlan();
}

// The second tab's timer: the record, and whether the program is still there.
async function viewerTick() {
  try {
    await api("/api/heartbeat", { method: "POST" });
    page.unreachable = 0;
  } catch (e) {
    if (e.unreachable && ++page.unreachable >= 2) {
      clearInterval(lifetime.timer);
      renderViewer();
    }
    return;
  }
  refreshRunRecord();
  if (++lifetime.ticks % 4 === 0) {
    refreshRecordPlace();
    refreshRecords();
    refreshIdMap();
    refreshSitePlan();
  }
}

function startStation() {
  lifetime.timer = setInterval(tick, 1500);
  initSeveral({ api, lang: () => page.lang, connectedPort: () => (connection.connected ? connection.port : ""), historyChanged: refreshHistory });
  startLifetimeSession();
  refreshPorts();
  pollStatus();
  pollLogs();
  refreshHistory();
  refreshIdMap();
  refreshSitePlan();
}

// ---- Start

startConnectionCard();
startSettingsCard();
startProvisioning();
startLogCard();
$("exit").addEventListener("click", () => {
  // Tags being configured on several ports would be cut off: asked first.
  const question = severalExitQuestion();
  if (question && !window.confirm(question)) return;
  closeApplication();
  showClosedScreen();
});
startRecordCard();
startIdMapCard();
startSitePlanCard();
// The page.
for (const b of document.querySelectorAll("[data-lang]")) b.addEventListener("click", () => setLang(b.dataset.lang));
// The station's page ends the program when it goes (a second tab never
// does), and asks first while an apply runs or a batch is set up.
window.addEventListener("pagehide", () => { if (!lifetime.viewer) closeApplication(); }, { once: true });
window.addEventListener("beforeunload", (e) => {
  if (!leaveAsks()) return;
  e.preventDefault();
  e.returnValue = "";
});

setLang((navigator.language || "").toLowerCase().startsWith("he") ? "he" : "en");
// Another page's session open: this page is a second tab. A page that
// cannot ask is the station's, as it always was.
api("/api/sessions").then((d) => Number(d.sessions) > 0, () => false).then((other) => (other ? startViewer() : startStation()));
