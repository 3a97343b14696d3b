// The card "Several tags at once": the technician ticks ports of a USB hub,
// chooses a network and a range of Tag IDs and asks for a plan; confirmed
// once, the program configures every planned port on its own, in parallel,
// and the card follows each port through its steps to its outcome.
//
// The page hands the card what it needs of it once (initSeveral): the
// API call, the language, the port the page itself is connected to, and
// what to call when an apply of the batch has ended (historyChanged).
// The page calls renderSeveral when its language changes, severalTick on
// its timer, and asks severalRunning and severalExitQuestion before it acts
// against a running batch. What the card computes without the page is in
// several_logic.js, where tests/page tests it. All names here start with
// "sev" or "several": the modules become one script.
import { T, translate } from "./texts.js";
import { failureWords, networkDigits } from "./logic.js";
import {
  exitQuestion,
  planRows,
  planStartable,
  rowView,
  severalFields,
  severalPorts,
  startQuestion,
  summaryText,
  tagNetwork,
} from "./several_logic.js";

// While a batch runs, its state is asked for this often.
const SEV_POLL_MS = 500;

const sev = {
  page: null, // {api, lang, connectedPort} from the page
  ports: [], // /api/port-info's ports, as last heard
  portsAsked: 0, // only the latest reply is shown
  chosen: new Map(), // port name -> the technician's own tick
  busy: false, // a plan or a start is being asked for
  plan: null, // the plan awaiting Start, or null
  batch: null, // the latest GET /api/batch, once a batch was started
  pollTimer: 0,
  polling: false,
  // Rows whose outcome was seen come in, by index: announced once.
  ended: [],
  // What the card's state box says: {key, values, server, look} or null;
  // kept as a key so that a change of language says it again.
  message: null,
  stopping: false, // Stop keep-going pressed for the batch under way
};

const sevEl = (id) => document.getElementById(id);

function sevTr(key, values) {
  return translate(T, sev.page ? sev.page.lang() : "en", key, values);
}

function sevLang() {
  return sev.page ? sev.page.lang() : "en";
}

// Text that changes only when it must: a live region would say it again.
function sevText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

// The server's English as it came: read left to right on the Hebrew page too.
function sevServerText(text, cls) {
  const bdi = document.createElement("bdi");
  bdi.dir = "ltr";
  bdi.className = cls || "server";
  bdi.textContent = text;
  return bdi;
}

export function severalRunning() {
  return !!(sev.batch && sev.batch.running);
}

// The exit's question while tags are being configured, in the page's
// language; "" when none is.
export function severalExitQuestion() {
  return severalRunning() ? exitQuestion(sev.batch.items, sevLang()) : "";
}

// ---- The card's state box

function sevSay(key, values, look, server, code) {
  sev.message = key || server ? { key, values, look, server: server || "", code: code || "" } : null;
  sevRenderMessage();
}

function sevRenderMessage() {
  const box = sevEl("sevState");
  const words = sevEl("sevWords");
  if (!box) return;
  const m = sev.message;
  box.hidden = !m;
  words.hidden = true;
  if (!m) return;
  // A failure of the program's: the page's own words first, and its text
  // as it came under them, smaller, as the state box of the page does.
  const text = m.key ? sevTr(m.key, m.values) : m.server;
  sevText(box, text);
  if (m.key) box.removeAttribute("dir");
  else box.dir = "ltr";
  const own = !m.key && m.server ? failureWords(m.code) || "failOther" : "";
  box.className = "box " + (m.look || "neutral") + (own ? " under" : "");
  sevText(words, own ? sevTr(own) : "");
  words.hidden = !own;
}

// ---- Ports

// Ports are asked for while the card is open and no batch runs.
async function sevRefreshPorts() {
  const asked = ++sev.portsAsked;
  let data;
  try { data = await sev.page.api("/api/port-info"); } catch { return; }
  if (asked !== sev.portsAsked) return;
  sev.ports = Array.isArray(data.ports) ? data.ports : [];
  sevRenderPorts();
}

function sevPortRows() {
  return severalPorts(sev.ports, sev.page ? sev.page.connectedPort() : "", sev.chosen);
}

// The list of ports, one tick box each. Rows are kept by name and changed
// in place, so that the focus stays on a box while the list follows the hub.
function sevRenderPorts() {
  const list = sevEl("sevPortList");
  if (!list) return;
  const fixed = sev.busy || severalRunning();
  const rows = sevPortRows();
  const keep = new Map([...list.children].filter((li) => li.dataset.port).map((li) => [li.dataset.port, li]));
  rows.forEach((p, i) => {
    let li = keep.get(p.name);
    if (!li) {
      li = document.createElement("li");
      li.dataset.port = p.name;
      const label = document.createElement("label");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.id = "sevPort-" + p.name;
      box.addEventListener("change", () => {
        sev.chosen.set(p.name, box.checked);
        sevFieldsChanged();
      });
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = p.name;
      const about = document.createElement("span");
      about.className = "about";
      const why = document.createElement("span");
      why.className = "why";
      label.append(box, name, about, why);
      li.append(label);
    }
    keep.delete(p.name);
    if (list.children[i] !== li) list.insertBefore(li, list.children[i] || null);
    const box = li.querySelector("input");
    box.checked = p.ticked;
    box.disabled = fixed || !p.tickable;
    const about = [p.about, p.serial ? sevTr("portSerial", { serial: p.serial }) : ""].filter(Boolean).join(" · ");
    sevText(li.querySelector(".about"), about);
    const why = li.querySelector(".why");
    sevText(why, p.reasonKey ? sevTr(p.reasonKey) : "");
    why.hidden = !p.reasonKey;
  });
  for (const li of keep.values()) li.remove();
  if (rows.length === 0 && !list.querySelector(".none")) {
    const li = document.createElement("li");
    li.className = "none note";
    list.append(li);
  }
  const none = list.querySelector(".none");
  if (none && rows.length) none.remove();
  else if (none) sevText(none, sevTr("noPorts"));
}

function sevTickedPorts() {
  return sevPortRows().filter((p) => p.tickable && p.ticked).map((p) => p.name);
}

// ---- Fields and the plan

// A change of what the plan is made of: the plan shown no longer holds.
function sevFieldsChanged() {
  if (sev.plan) {
    sev.plan = null;
    sevSay(null);
  }
  sevRender();
}

function sevSetInvalid(ids) {
  for (const id of ["sevNetwork", "sevFrom", "sevTo"]) {
    if (ids.includes(id)) sevEl(id).setAttribute("aria-invalid", "true");
    else sevEl(id).removeAttribute("aria-invalid");
  }
  if (ids.includes("sevPorts")) sevEl("sevPorts").setAttribute("aria-invalid", "true");
  else sevEl("sevPorts").removeAttribute("aria-invalid");
}

async function sevAskPlan() {
  if (sev.busy || severalRunning()) return;
  const f = severalFields(sevEl("sevNetwork").value, sevEl("sevFrom").value, sevEl("sevTo").value, sevTickedPorts());
  sevSetInvalid(f.error || []);
  if (f.error) {
    sev.plan = null;
    sevSay(f.key, undefined, "bad");
    sevRender();
    const first = f.error[0] === "sevPorts" ? sevEl("sevPortList").querySelector("input:not(:disabled)") : sevEl(f.error[0]);
    (first || sevEl("sevState")).focus();
    return;
  }
  sevEl("sevNetwork").value = f.network;
  sevEl("sevFrom").value = String(f.from);
  sevEl("sevTo").value = String(f.to);
  sev.busy = true;
  sev.plan = null;
  sev.batch = null; // the rows of the batch before give way to the new plan
  sevSay("busy", undefined, "neutral");
  sevRender();
  try {
    const data = await sev.page.api("/api/batch/plan", { method: "POST", body: JSON.stringify(f) });
    sev.plan = data.plan;
    sevSay(null);
  } catch (e) {
    sevSay(null, undefined, "bad", e.message, e.code);
  }
  sev.busy = false;
  sevRender();
  // Where the next press is: Start, or the reason why there is none.
  const start = sevEl("sevStart");
  if (sev.plan && !start.hidden && !start.disabled) start.focus();
  else if (!sevEl("sevState").hidden) sevEl("sevState").focus();
  else sevEl("sevPlan").focus();
}

function sevRenderPlan() {
  const table = sevEl("sevPlanTable");
  const body = table.tBodies[0];
  body.textContent = "";
  const shown = !!sev.plan && !severalRunning();
  table.hidden = !shown;
  const keepGoing = sevEl("sevKeepGoing").checked;
  const start = sevEl("sevStart");
  start.hidden = !shown;
  start.disabled = sev.busy || !planStartable(sev.plan, keepGoing);
  sevEl("sevNothing").hidden = !shown || !start.disabled;
  if (!shown) return;
  for (const r of planRows(sev.plan)) {
    const row = body.insertRow();
    row.className = r.look === "ok" ? "" : r.look;
    const port = row.insertCell();
    port.textContent = r.port;
    const serial = row.insertCell();
    serial.textContent = r.serial || "—";
    const now = row.insertCell();
    now.className = "tn nw";
    now.textContent = r.now;
    const next = row.insertCell();
    if (r.next) {
      next.className = "tn nw ok";
      next.textContent = r.next;
    } else {
      next.className = r.look;
      next.append(sevTr(r.key));
      if (r.server) next.append(sevServerText(r.server));
    }
  }
}

// ---- Start, the confirmation, Stop

function sevAskStart() {
  if (!sev.plan || sev.busy || severalRunning()) return;
  const keepGoing = sevEl("sevKeepGoing").checked;
  if (!planStartable(sev.plan, keepGoing)) return;
  sevText(sevEl("sevConfirmText"), startQuestion(sev.plan, keepGoing, sevLang()));
  sevEl("sevDialog").showModal();
  sevEl("sevOk").focus();
}

async function sevConfirm(ok) {
  const dialog = sevEl("sevDialog");
  if (dialog.open) dialog.close();
  if (!ok || !sev.plan) {
    sevEl("sevStart").focus();
    return;
  }
  const plan = sev.plan;
  const keepGoing = sevEl("sevKeepGoing").checked;
  sev.busy = true;
  sevRender();
  try {
    await sev.page.api("/api/batch/start", { method: "POST", body: JSON.stringify({ plan: plan.id, keepGoing }) });
    // Until the first poll answers, the rows are the plan's, waiting.
    sev.batch = {
      running: true, keepGoing, plan: plan.id, network: plan.network, from: plan.from, to: plan.to,
      items: plan.items.map((i) => ({ ...i, toNetwork: i.state === "planned" ? plan.network : "", step: "", ok: null, error: "", restart: "", tag: "" })),
    };
    sev.ended = sev.batch.items.map((i) => rowView(i).ended);
    sev.plan = null;
    sev.stopping = false;
    sevSay(keepGoing ? "sevKeepGoingOn" : null, undefined, "act");
    sevText(sevEl("sevLive"), "");
  } catch (e) {
    sevSay(null, undefined, "bad", e.message, e.code);
  }
  sev.busy = false;
  sevRender();
  if (severalRunning()) {
    sevPollSoon();
    // Start is gone: the focus waits on Stop, or on the summary line.
    sevEl(keepGoing ? "sevStop" : "sevSummary").focus();
  } else {
    sevEl("sevState").focus();
  }
}

async function sevStop() {
  if (!severalRunning() || sev.stopping) return;
  sev.stopping = true;
  sevRender();
  try {
    await sev.page.api("/api/batch/stop", { method: "POST" });
    sevSay("sevStopped", undefined, "neutral");
  } catch (e) {
    sev.stopping = false;
    sevSay(null, undefined, "bad", e.message, e.code);
  }
  sevRender();
  // Stop is gone from under the focus: the state box says what happened.
  if (document.activeElement === document.body || document.activeElement === sevEl("sevStop")) sevEl("sevState").focus();
}

// ---- The batch under way

function sevPollSoon() {
  clearTimeout(sev.pollTimer);
  sev.pollTimer = setTimeout(sevPoll, SEV_POLL_MS);
}

async function sevPoll() {
  // The closed screen: the program is gone, and so is the card.
  if (sev.polling || !sevEl("severalCard")) return;
  sev.polling = true;
  let data = null;
  try { data = await sev.page.api("/api/batch"); } catch { /* asked again below */ }
  sev.polling = false;
  if (data && (Array.isArray(data.items) || !data.running)) sevTake(data);
  if (severalRunning()) sevPollSoon();
}

// A reply of GET /api/batch: the rows follow it, and each outcome that
// comes in is said once in the live region.
function sevTake(data) {
  const wasRunning = severalRunning();
  if (!wasRunning && !data.running && !sev.batch) return; // nothing was started
  sev.batch = {
    running: !!data.running,
    keepGoing: !!data.keepGoing,
    plan: String(data.plan || ""),
    network: String(data.network || ""),
    from: data.from,
    to: data.to,
    items: Array.isArray(data.items) ? data.items : sev.batch ? sev.batch.items : [],
  };
  const said = [];
  sev.batch.items.forEach((item, i) => {
    const view = rowView(item);
    // A row new to a running batch (a tag plugged in with keep-going) had
    // not ended before; one first seen on a batch found under way is
    // taken as it stands.
    const before = sev.ended[i] ?? (wasRunning ? false : view.ended);
    if (view.ended && !before) said.push(item.port + ": " + sevOutcomeText(view));
    // A row may begin again (a port that gave no answer, read again by
    // keep-going): its next outcome is said too.
    sev.ended[i] = view.ended;
  });
  if (wasRunning && !sev.batch.running) {
    said.push(summaryText(sev.batch.items, false, sevLang()));
    if (sev.message && (sev.message.key === "sevKeepGoingOn" || sev.message.key === "sevStopped")) sevSay(null);
    sev.stopping = false;
  }
  if (said.length) sevText(sevEl("sevLive"), said.join(". "));
  // An apply of the batch ended: the run's record has it (the page's card
  // of this run's tags shows it at once).
  if (said.length && sev.page.historyChanged) sev.page.historyChanged();
  const had = document.activeElement;
  sevRender();
  // The batch has ended with the focus on what is gone now (Stop, the
  // stopped note): on to Plan, for the next batch.
  if (wasRunning && !sev.batch.running && [document.body, sevEl("sevStop"), sevEl("sevState")].includes(had) && (had.hidden || had === document.body)) {
    sevEl("sevPlan").focus();
  }
}

// An outcome in words: a failure marked as the record marks it, and,
// with server, the program's own text after the page's.
function sevOutcomeText(view, server = true) {
  const text = sevTr(view.key);
  const marked = view.look === "bad" && !text.startsWith("✗") ? "✗ " + text : text;
  return marked + (server && view.server ? " " + view.server : "");
}

// "5 / 0042 → 20 / 0300", running the way the page reads (in Hebrew right
// to left with the arrow pointing left), or what the tag holds alone when
// it gets nothing.
function sevChange(item) {
  const rtl = sevLang() === "he";
  const change = document.createElement("bdi");
  change.dir = rtl ? "rtl" : "ltr";
  const part = (text) => {
    const span = document.createElement("span");
    span.className = "nw";
    span.textContent = text;
    return span;
  };
  const before = tagNetwork(item.fromId, item.fromNetwork);
  if (Number(item.toId) >= 0) change.append(part(before + (rtl ? " ←" : " →")), " ", part(tagNetwork(item.toId, item.toNetwork)));
  else change.append(part(before));
  return change;
}

// One row per port, changed in place at every reply: its bar and step
// while it runs, then its outcome in colour.
function sevRenderRun() {
  const table = sevEl("sevRun");
  const b = sev.batch;
  table.hidden = !b || !!sev.plan;
  const summary = sevEl("sevSummary");
  summary.hidden = table.hidden;
  if (table.hidden) return;
  const body = table.tBodies[0];
  b.items.forEach((item, i) => {
    let row = body.rows[i];
    if (!row) {
      row = body.insertRow();
      for (let c = 0; c < 3; c++) row.insertCell();
      row.cells[1].className = "change";
    }
    const view = rowView(item);
    row.className = view.ended ? view.look : item.state === "running" ? "run" : "";
    row.dataset.port = item.port;
    const port = row.cells[0];
    port.textContent = item.port;
    if (item.serial) {
      // "SN A50285BI"; a narrow screen shows the number alone.
      const serial = document.createElement("span");
      serial.className = "serial";
      const [label, after] = sevTr("portSerial", { serial: "\u0000" }).split("\u0000");
      const words = document.createElement("span");
      words.className = "sn";
      words.textContent = label;
      serial.append(words, item.serial, after || "");
      port.append(serial);
    }
    row.cells[1].replaceChildren(sevChange(item));
    const cell = row.cells[2];
    if (view.ended) {
      cell.className = view.look;
      const text = sevOutcomeText(view, false);
      if (cell.dataset.shown !== text + "\n" + view.server) {
        cell.replaceChildren(text);
        if (view.server) cell.append(sevServerText(view.server));
        cell.dataset.shown = text + "\n" + view.server;
      }
      return;
    }
    cell.className = "";
    delete cell.dataset.shown;
    let step = cell.querySelector(".sevstep");
    if (!step) {
      step = document.createElement("div");
      step.className = "sevstep";
      const bar = document.createElement("progress");
      bar.max = 100;
      bar.id = "sevBar-" + i;
      const words = document.createElement("span");
      words.id = "sevStep-" + i;
      bar.setAttribute("aria-labelledby", words.id);
      step.append(bar, words);
      cell.replaceChildren(step);
    }
    const bar = step.querySelector("progress");
    const text = sevTr(view.key);
    bar.value = view.percent;
    bar.setAttribute("aria-valuetext", text);
    sevText(step.querySelector("span"), text);
  });
  while (body.rows.length > b.items.length) body.deleteRow(-1);
  sevText(summary, summaryText(b.items, b.running, sevLang()));
}

// ---- The whole card

function sevRender() {
  const panel = sevEl("severalPanel");
  if (!panel) return; // the closed screen
  panel.hidden = !sevEl("several").checked;
  const running = severalRunning();
  const fixed = sev.busy || running;
  for (const id of ["sevNetwork", "sevFrom", "sevTo", "sevKeepGoing", "sevPlan"]) sevEl(id).disabled = fixed;
  sevRenderPorts();
  sevRenderMessage();
  sevRenderPlan();
  sevRenderRun();
  const stop = sevEl("sevStop");
  stop.hidden = !(running && sev.batch.keepGoing);
  stop.disabled = sev.stopping;
  if (sevEl("sevDialog").open && sev.plan) sevText(sevEl("sevConfirmText"), startQuestion(sev.plan, sevEl("sevKeepGoing").checked, sevLang()));
}

// The page's language changed: every text of the card is written again.
export function renderSeveral() {
  if (!sev.page) return;
  // The outcomes' texts are in the old language: written afresh.
  const run = sevEl("sevRun");
  if (run) for (const cell of run.querySelectorAll("td[data-shown]")) delete cell.dataset.shown;
  sevRender();
}

// The page's timer: the ports follow the hub while the card is open and
// nothing runs; the connected port of the page may have changed.
export function severalTick() {
  if (!sev.page || !sevEl("several")) return;
  if (sevEl("several").checked && !sev.busy && !severalRunning()) sevRefreshPorts();
  else sevRenderPorts();
}

// Log lines of a batch name their port; the log's port filter offers each
// port seen so far.
export function noteLogPort(port) {
  if (typeof port !== "string" || !port) return;
  const list = sevEl("logPort");
  if (!list || [...list.options].some((o) => o.value === port)) return;
  const option = document.createElement("option");
  option.value = port;
  option.textContent = port;
  list.append(option);
  sevEl("logPortWrap").hidden = false;
}

// Whether the log shows an entry under the port filter: all of them, or
// those of the port chosen.
export function logPortShown(entry) {
  const list = sevEl("logPort");
  const only = list ? list.value : "";
  return !only || entry.port === only;
}

export function initSeveral(page) {
  sev.page = page;
  sevEl("several").addEventListener("change", () => {
    sevRender();
    if (!sevEl("several").checked) return;
    sevRefreshPorts();
    sevEl("sevNetwork").focus();
  });
  for (const id of ["sevNetwork", "sevFrom", "sevTo"]) {
    const field = sevEl(id);
    field.addEventListener("input", () => {
      if (id === "sevNetwork") {
        const v = networkDigits(field.value);
        if (v !== field.value) field.value = v;
      }
      field.removeAttribute("aria-invalid");
      sevFieldsChanged();
    });
    // Enter in a field asks for the plan, as the button does.
    field.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" || e.isComposing) return;
      e.preventDefault();
      sevAskPlan();
    });
  }
  sevEl("sevKeepGoing").addEventListener("change", () => sevRender());
  sevEl("sevPlan").addEventListener("click", sevAskPlan);
  sevEl("sevStart").addEventListener("click", sevAskStart);
  sevEl("sevStop").addEventListener("click", sevStop);
  sevEl("sevOk").addEventListener("click", () => sevConfirm(true));
  sevEl("sevCancel").addEventListener("click", () => sevConfirm(false));
  // Escape closes the dialog as Cancel does.
  sevEl("sevDialog").addEventListener("cancel", (e) => { e.preventDefault(); sevConfirm(false); });
  // Leaving the page ends the program, and with it the batch: the browser
  // asks first while one runs.
  window.addEventListener("beforeunload", (e) => {
    if (!severalRunning()) return;
    e.preventDefault();
    e.returnValue = "";
  });
  sevRender();
  // A batch under way already (the card is opened on it).
  page.api("/api/batch").then((data) => {
    if (!data.running) return;
    sevEl("several").checked = true;
    sev.ended = [];
    sevTake(data);
    sevPollSoon();
  }).catch(() => {});
}
