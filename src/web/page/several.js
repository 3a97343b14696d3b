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
// several_logic.js, where tests/page tests it.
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
const POLL_MS = 500;

const card = {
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

const $ = (id) => document.getElementById(id);

function tr(key, values) {
  return translate(T, card.page ? card.page.lang() : "en", key, values);
}

function lang() {
  return card.page ? card.page.lang() : "en";
}

// Text that changes only when it must: a live region would say it again.
function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

// The server's English as it came: read left to right on the Hebrew page too.
function serverText(text, cls) {
  const bdi = document.createElement("bdi");
  bdi.dir = "ltr";
  bdi.className = cls || "server";
  bdi.textContent = text;
  return bdi;
}

export function severalRunning() {
  return !!(card.batch && card.batch.running);
}

// The exit's question while tags are being configured, in the page's
// language; "" when none is.
export function severalExitQuestion() {
  return severalRunning() ? exitQuestion(card.batch.items, lang()) : "";
}

// ---- The card's state box

function say(key, values, look, server, code) {
  card.message = key || server ? { key, values, look, server: server || "", code: code || "" } : null;
  renderMessage();
}

function renderMessage() {
  const box = $("sevState");
  const words = $("sevWords");
  if (!box) return;
  const m = card.message;
  box.hidden = !m;
  words.hidden = true;
  if (!m) return;
  // A failure of the program's: the page's own words first, and its text
  // as it came under them, smaller, as the state box of the page does.
  const text = m.key ? tr(m.key, m.values) : m.server;
  setText(box, text);
  if (m.key) box.removeAttribute("dir");
  else box.dir = "ltr";
  const own = !m.key && m.server ? failureWords(m.code) || "failOther" : "";
  box.className = "box " + (m.look || "neutral") + (own ? " under" : "");
  setText(words, own ? tr(own) : "");
  words.hidden = !own;
}

// ---- Ports

// Ports are asked for while the card is open and no batch runs.
async function refreshPorts() {
  const asked = ++card.portsAsked;
  let data;
  try { data = await card.page.api("/api/port-info"); } catch { return; }
  if (asked !== card.portsAsked) return;
  card.ports = Array.isArray(data.ports) ? data.ports : [];
  renderPorts();
}

function portRows() {
  return severalPorts(card.ports, card.page ? card.page.connectedPort() : "", card.chosen);
}

// The list of ports, one tick box each. Rows are kept by name and changed
// in place, so that the focus stays on a box while the list follows the hub.
function renderPorts() {
  const list = $("sevPortList");
  if (!list) return;
  const fixed = card.busy || severalRunning();
  const rows = portRows();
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
        card.chosen.set(p.name, box.checked);
        fieldsChanged();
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
    const about = [p.about, p.serial ? tr("portSerial", { serial: p.serial }) : ""].filter(Boolean).join(" · ");
    setText(li.querySelector(".about"), about);
    const why = li.querySelector(".why");
    setText(why, p.reasonKey ? tr(p.reasonKey) : "");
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
  else if (none) setText(none, tr("noPorts"));
}

function tickedPorts() {
  return portRows().filter((p) => p.tickable && p.ticked).map((p) => p.name);
}

// ---- Fields and the plan

// A change of what the plan is made of: the plan shown no longer holds.
function fieldsChanged() {
  if (card.plan) {
    card.plan = null;
    say(null);
  }
  render();
}

function setInvalid(ids) {
  for (const id of ["sevNetwork", "sevFrom", "sevTo"]) {
    if (ids.includes(id)) $(id).setAttribute("aria-invalid", "true");
    else $(id).removeAttribute("aria-invalid");
  }
  if (ids.includes("sevPorts")) $("sevPorts").setAttribute("aria-invalid", "true");
  else $("sevPorts").removeAttribute("aria-invalid");
}

async function askPlan() {
  if (card.busy || severalRunning()) return;
  const f = severalFields($("sevNetwork").value, $("sevFrom").value, $("sevTo").value, tickedPorts());
  setInvalid(f.error || []);
  if (f.error) {
    card.plan = null;
    say(f.key, undefined, "bad");
    render();
    const first = f.error[0] === "sevPorts" ? $("sevPortList").querySelector("input:not(:disabled)") : $(f.error[0]);
    (first || $("sevState")).focus();
    return;
  }
  $("sevNetwork").value = f.network;
  $("sevFrom").value = String(f.from);
  $("sevTo").value = String(f.to);
  card.busy = true;
  card.plan = null;
  card.batch = null; // the rows of the batch before give way to the new plan
  say("busy", undefined, "neutral");
  render();
  try {
    const data = await card.page.api("/api/batch/plan", { method: "POST", body: JSON.stringify(f) });
    card.plan = data.plan;
    say(null);
  } catch (e) {
    say(null, undefined, "bad", e.message, e.code);
  }
  card.busy = false;
  render();
  // Where the next press is: Start, or the reason why there is none.
  const start = $("sevStart");
  if (card.plan && !start.hidden && !start.disabled) start.focus();
  else if (!$("sevState").hidden) $("sevState").focus();
  else $("sevPlan").focus();
}

function renderPlan() {
  const table = $("sevPlanTable");
  const body = table.tBodies[0];
  body.textContent = "";
  const shown = !!card.plan && !severalRunning();
  table.hidden = !shown;
  const keepGoing = $("sevKeepGoing").checked;
  const start = $("sevStart");
  start.hidden = !shown;
  start.disabled = card.busy || !planStartable(card.plan, keepGoing);
  $("sevNothing").hidden = !shown || !start.disabled;
  if (!shown) return;
  for (const r of planRows(card.plan)) {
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
      next.append(tr(r.key));
      if (r.server) next.append(serverText(r.server));
    }
  }
}

// ---- Start, the confirmation, Stop

function askStart() {
  if (!card.plan || card.busy || severalRunning()) return;
  const keepGoing = $("sevKeepGoing").checked;
  if (!planStartable(card.plan, keepGoing)) return;
  setText($("sevConfirmText"), startQuestion(card.plan, keepGoing, lang()));
  $("sevDialog").showModal();
  $("sevOk").focus();
}

async function confirmStart(ok) {
  const dialog = $("sevDialog");
  if (dialog.open) dialog.close();
  if (!ok || !card.plan) {
    $("sevStart").focus();
    return;
  }
  const plan = card.plan;
  const keepGoing = $("sevKeepGoing").checked;
  card.busy = true;
  render();
  try {
    await card.page.api("/api/batch/start", { method: "POST", body: JSON.stringify({ plan: plan.id, keepGoing }) });
    // Until the first poll answers, the rows are the plan's, waiting.
    card.batch = {
      running: true, keepGoing, plan: plan.id, network: plan.network, from: plan.from, to: plan.to,
      items: plan.items.map((i) => ({ ...i, toNetwork: i.state === "planned" ? plan.network : "", step: "", ok: null, error: "", restart: "", tag: "" })),
    };
    card.ended = card.batch.items.map((i) => rowView(i).ended);
    card.plan = null;
    card.stopping = false;
    say(keepGoing ? "sevKeepGoingOn" : null, undefined, "act");
    setText($("sevLive"), "");
  } catch (e) {
    say(null, undefined, "bad", e.message, e.code);
  }
  card.busy = false;
  render();
  if (severalRunning()) {
    pollSoon();
    // Start is gone: the focus waits on Stop, or on the summary line.
    $(keepGoing ? "sevStop" : "sevSummary").focus();
  } else {
    $("sevState").focus();
  }
}

async function stopBatch() {
  if (!severalRunning() || card.stopping) return;
  card.stopping = true;
  render();
  try {
    await card.page.api("/api/batch/stop", { method: "POST" });
    say("sevStopped", undefined, "neutral");
  } catch (e) {
    card.stopping = false;
    say(null, undefined, "bad", e.message, e.code);
  }
  render();
  // Stop is gone from under the focus: the state box says what happened.
  if (document.activeElement === document.body || document.activeElement === $("sevStop")) $("sevState").focus();
}

// ---- The batch under way

function pollSoon() {
  clearTimeout(card.pollTimer);
  card.pollTimer = setTimeout(poll, POLL_MS);
}

async function poll() {
  // The closed screen: the program is gone, and so is the card.
  if (card.polling || !$("severalCard")) return;
  card.polling = true;
  let data = null;
  try { data = await card.page.api("/api/batch"); } catch { /* asked again below */ }
  card.polling = false;
  if (data && (Array.isArray(data.items) || !data.running)) take(data);
  if (severalRunning()) pollSoon();
}

// A reply of GET /api/batch: the rows follow it, and each outcome that
// comes in is said once in the live region.
function take(data) {
  const wasRunning = severalRunning();
  if (!wasRunning && !data.running && !card.batch) return; // nothing was started
  card.batch = {
    running: !!data.running,
    keepGoing: !!data.keepGoing,
    plan: String(data.plan || ""),
    network: String(data.network || ""),
    from: data.from,
    to: data.to,
    items: Array.isArray(data.items) ? data.items : card.batch ? card.batch.items : [],
  };
  const said = [];
  card.batch.items.forEach((item, i) => {
    const view = rowView(item);
    // A row new to a running batch (a tag plugged in with keep-going) had
    // not ended before; one first seen on a batch found under way is
    // taken as it stands.
    const before = card.ended[i] ?? (wasRunning ? false : view.ended);
    if (view.ended && !before) said.push(item.port + ": " + outcomeText(view));
    // A row may begin again (a port that gave no answer, read again by
    // keep-going): its next outcome is said too.
    card.ended[i] = view.ended;
  });
  if (wasRunning && !card.batch.running) {
    said.push(summaryText(card.batch.items, false, lang()));
    if (card.message && (card.message.key === "sevKeepGoingOn" || card.message.key === "sevStopped")) say(null);
    card.stopping = false;
  }
  if (said.length) setText($("sevLive"), said.join(". "));
  // An apply of the batch ended: the run's record has it (the page's card
  // of this run's tags shows it at once).
  if (said.length && card.page.historyChanged) card.page.historyChanged();
  const had = document.activeElement;
  render();
  // The batch has ended with the focus on what is gone now (Stop, the
  // stopped note): on to Plan, for the next batch.
  if (wasRunning && !card.batch.running && [document.body, $("sevStop"), $("sevState")].includes(had) && (had.hidden || had === document.body)) {
    $("sevPlan").focus();
  }
}

// An outcome in words: a failure marked as the record marks it, and,
// with server, the program's own text after the page's.
function outcomeText(view, server = true) {
  const text = tr(view.key);
  const marked = view.look === "bad" && !text.startsWith("✗") ? "✗ " + text : text;
  return marked + (server && view.server ? " " + view.server : "");
}

// "5 / 0042 → 20 / 0300", running the way the page reads (in Hebrew right
// to left with the arrow pointing left), or what the tag holds alone when
// it gets nothing.
function itemChange(item) {
  const rtl = lang() === "he";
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
function renderRun() {
  const table = $("sevRun");
  const b = card.batch;
  table.hidden = !b || !!card.plan;
  const summary = $("sevSummary");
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
      const [label, after] = tr("portSerial", { serial: "\u0000" }).split("\u0000");
      const words = document.createElement("span");
      words.className = "sn";
      words.textContent = label;
      serial.append(words, item.serial, after || "");
      port.append(serial);
    }
    row.cells[1].replaceChildren(itemChange(item));
    const cell = row.cells[2];
    if (view.ended) {
      cell.className = view.look;
      const text = outcomeText(view, false);
      if (cell.dataset.shown !== text + "\n" + view.server) {
        cell.replaceChildren(text);
        if (view.server) cell.append(serverText(view.server));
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
    const text = tr(view.key);
    bar.value = view.percent;
    bar.setAttribute("aria-valuetext", text);
    setText(step.querySelector("span"), text);
  });
  while (body.rows.length > b.items.length) body.deleteRow(-1);
  setText(summary, summaryText(b.items, b.running, lang()));
}

// ---- The whole card

function render() {
  const panel = $("severalPanel");
  if (!panel) return; // the closed screen
  panel.hidden = !$("several").checked;
  const running = severalRunning();
  const fixed = card.busy || running;
  for (const id of ["sevNetwork", "sevFrom", "sevTo", "sevKeepGoing", "sevPlan"]) $(id).disabled = fixed;
  renderPorts();
  renderMessage();
  renderPlan();
  renderRun();
  const stop = $("sevStop");
  stop.hidden = !(running && card.batch.keepGoing);
  stop.disabled = card.stopping;
  if ($("sevDialog").open && card.plan) setText($("sevConfirmText"), startQuestion(card.plan, $("sevKeepGoing").checked, lang()));
}

// The page's language changed: every text of the card is written again.
export function renderSeveral() {
  if (!card.page) return;
  // The outcomes' texts are in the old language: written afresh.
  const run = $("sevRun");
  if (run) for (const cell of run.querySelectorAll("td[data-shown]")) delete cell.dataset.shown;
  render();
}

// The page's timer: the ports follow the hub while the card is open and
// nothing runs; the connected port of the page may have changed.
export function severalTick() {
  if (!card.page || !$("several")) return;
  if ($("several").checked && !card.busy && !severalRunning()) refreshPorts();
  else renderPorts();
}

// Log lines of a batch name their port; the log's port filter offers each
// port seen so far.
export function noteLogPort(port) {
  if (typeof port !== "string" || !port) return;
  const list = $("logPort");
  if (!list || [...list.options].some((o) => o.value === port)) return;
  const option = document.createElement("option");
  option.value = port;
  option.textContent = port;
  list.append(option);
  $("logPortWrap").hidden = false;
}

// Whether the log shows an entry under the port filter: all of them, or
// those of the port chosen.
export function logPortShown(entry) {
  const list = $("logPort");
  const only = list ? list.value : "";
  return !only || entry.port === only;
}

export function initSeveral(page) {
  card.page = page;
  $("several").addEventListener("change", () => {
    render();
    if (!$("several").checked) return;
    refreshPorts();
    $("sevNetwork").focus();
  });
  for (const id of ["sevNetwork", "sevFrom", "sevTo"]) {
    const field = $(id);
    field.addEventListener("input", () => {
      if (id === "sevNetwork") {
        const v = networkDigits(field.value);
        if (v !== field.value) field.value = v;
      }
      field.removeAttribute("aria-invalid");
      fieldsChanged();
    });
    // Enter in a field asks for the plan, as the button does.
    field.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" || e.isComposing) return;
      e.preventDefault();
      askPlan();
    });
  }
  $("sevKeepGoing").addEventListener("change", () => render());
  $("sevPlan").addEventListener("click", askPlan);
  $("sevStart").addEventListener("click", askStart);
  $("sevStop").addEventListener("click", stopBatch);
  $("sevOk").addEventListener("click", () => confirmStart(true));
  $("sevCancel").addEventListener("click", () => confirmStart(false));
  // Escape closes the dialog as Cancel does.
  $("sevDialog").addEventListener("cancel", (e) => { e.preventDefault(); confirmStart(false); });
  // Leaving the page ends the program, and with it the batch: the browser
  // asks first while one runs.
  window.addEventListener("beforeunload", (e) => {
    if (!severalRunning()) return;
    e.preventDefault();
    e.returnValue = "";
  });
  render();
  // A batch under way already (the card is opened on it).
  page.api("/api/batch").then((data) => {
    if (!data.running) return;
    $("several").checked = true;
    card.ended = [];
    take(data);
    pollSoon();
  }).catch(() => {});
}
