// The card Map of a network's Tag IDs: the 64 IDs of one network as an
// 8 x 8 grid from /api/id-map (every station's record and the plan in
// use), each square with a colour and a symbol of its state, its details
// beside the grid when it has the focus or is chosen, the arrow keys to go
// round it, and the link to the network's labels. A conflict is also said
// in the record card, for the networks of this run, of the record's newest
// apply and the one mapped.
//
// The card stays hidden while there is nothing to map: no station has
// applied anything to the record and no plan has been sent. Once shown it
// stays.

import { networkDigits } from "./logic.js";
import { $, api, page, token, tr } from "./page.js";
import { record } from "./record.js";

// Each state's text, and its symbol (the colour alone would not say it).
export const ID_MAP_STATES = {
  free: { key: "idMapFree", symbol: "·" },
  given: { key: "idMapGiven", symbol: "✓" },
  unconfirmed: { key: "idMapUnconfirmed", symbol: "?" },
  conflict: { key: "idMapConflict", symbol: "!" },
  planned: { key: "idMapPlanned", symbol: "+" },
};

const COLUMNS = 8;

export const idMap = {
  shown: false, // whether the card has anything to map
  network: "", // the network mapped ("" for none yet)
  typed: false, // the network was typed here, not taken from the record
  newest: "", // the network of the record's newest apply
  reply: null, // /api/id-map's reply for network
  error: "", // why the map could not be had
  loading: false,
  current: 0, // the square that takes the focus (and whose details show)
  chosen: -1, // the square whose details show (-1: the focused one's only)
  generation: 0, // bumped for every new question, so an old reply is dropped
  conflicts: [], // [{network, id, serials}] said in the record card
};

// The square after a key press in a grid of 64 (or -1 for a key that does
// not move): the arrows along a row and a column, Home and End to the row's
// ends, Ctrl+Home and Ctrl+End to the first and last. In a right-to-left
// page the grid is mirrored, so the left arrow goes to the next ID.
export function idMapMove(index, key, rtl, ctrl) {
  const row = Math.floor(index / COLUMNS);
  const col = index % COLUMNS;
  const forward = rtl ? "ArrowLeft" : "ArrowRight";
  const back = rtl ? "ArrowRight" : "ArrowLeft";
  if (key === forward) return col < COLUMNS - 1 ? index + 1 : index;
  if (key === back) return col > 0 ? index - 1 : index;
  if (key === "ArrowDown") return row < 7 ? index + COLUMNS : index;
  if (key === "ArrowUp") return row > 0 ? index - COLUMNS : index;
  if (key === "Home") return ctrl ? 0 : row * COLUMNS;
  if (key === "End") return ctrl ? 63 : row * COLUMNS + COLUMNS - 1;
  return -1;
}

function stateOf(cell) {
  return ID_MAP_STATES[cell && cell.state] ? cell.state : "free";
}

// ---- Fetching

// Whether there is anything to map, and the network to map by default: the
// newest apply's, until one is typed.
export async function refreshIdMap() {
  let entries = [];
  let plans = [];
  try { entries = (await api("/api/records?limit=1")).entries || []; } catch { /* kept as it was */ }
  try { plans = (await api("/api/site-plan")).plans || []; } catch { /* no plans known */ }
  // The page may have closed meanwhile, its cards gone.
  if (!$("idMap")) return;
  const newest = entries[0];
  if (newest && /^\d{4}$/.test(String(newest.toNetwork || ""))) idMap.newest = String(newest.toNetwork);
  if (!idMap.shown && (newest || plans.length)) {
    idMap.shown = true;
    $("idMap").hidden = false;
  }
  if (!idMap.typed && newest && /^\d{4}$/.test(String(newest.toNetwork || "")) && idMap.network === "") {
    $("idMapNetwork").value = String(newest.toNetwork);
    idMap.network = String(newest.toNetwork);
  }
  if (idMap.shown && idMap.network) await loadIdMap(idMap.network);
  await refreshConflicts();
}

async function loadIdMap(network) {
  const generation = ++idMap.generation;
  if (!idMap.reply || idMap.reply.network !== network) {
    idMap.loading = true;
    renderIdMap();
  }
  let reply = null;
  let error = "";
  try { reply = await api("/api/id-map?network=" + encodeURIComponent(network)); } catch (e) { error = String(e.message || e); }
  if (generation !== idMap.generation) return;
  idMap.loading = false;
  idMap.error = error;
  idMap.reply = reply && Array.isArray(reply.ids) ? reply : null;
  renderIdMap();
}

// The conflicts of the network mapped, of the record's newest apply and of
// those this run gave IDs on, said in the record card.
async function refreshConflicts() {
  const networks = [];
  if (idMap.network) networks.push(idMap.network);
  if (idMap.newest && !networks.includes(idMap.newest)) networks.push(idMap.newest);
  for (const e of [...record.runRecord].reverse()) {
    const n = String(e.toNetwork || "");
    if (/^\d{4}$/.test(n) && !networks.includes(n)) networks.push(n);
    if (networks.length >= 8) break;
  }
  const found = [];
  for (const network of networks) {
    let reply = network === idMap.network ? idMap.reply : null;
    if (!reply) {
      try { reply = await api("/api/id-map?network=" + network); } catch { continue; }
    }
    for (const cell of reply.ids || []) {
      if (cell.state === "conflict") found.push({ network, id: cell.id, serials: (cell.serials || []).map(String) });
    }
  }
  idMap.conflicts = found;
  renderConflicts();
}

// ---- Rendering

function renderConflicts() {
  const line = $("recordConflict");
  if (!line) return;
  const text = idMap.conflicts
    .map((c) => tr("recordConflict", { id: c.id, network: c.network, serials: c.serials.join(", ") })).join(" ");
  if (line.textContent !== text) line.textContent = text;
  line.hidden = !text;
}

function cellTitle(cell, network) {
  return tr("idMapCellTitle", { id: cell.id, network, state: tr(ID_MAP_STATES[stateOf(cell)].key) });
}

// Every text of the card, the grid and the details, again after a language switch.
export function renderIdMap() {
  if (!$("idMap")) return;
  $("idMapTitle").textContent = tr("idMapTitle");
  $("idMapNote").textContent = tr("idMapNote");
  $("idMapNetworkLabel").textContent = tr("idMapNetwork");
  const labels = $("idMapLabels");
  labels.textContent = tr("idMapLabels");
  if (idMap.network) labels.href = "/labels?network=" + encodeURIComponent(idMap.network) + "&token=" + encodeURIComponent(token);
  labels.hidden = !idMap.network;

  const reply = idMap.reply && idMap.reply.network === idMap.network ? idMap.reply : null;
  let status = "";
  if (!idMap.network) status = tr("idMapEnter");
  else if (idMap.error) status = tr("idMapFailed") + " " + idMap.error;
  else if (!reply) status = tr("idMapLoading");
  else if (reply.plan) status = tr("idMapPlan", { plan: reply.plan });
  const statusEl = $("idMapStatus");
  if (statusEl.textContent !== status) statusEl.textContent = status;
  statusEl.hidden = !status;
  statusEl.classList.toggle("bad", !!idMap.error);

  renderLegend(reply);
  renderGrid(reply);
  renderDetails(reply);
  renderConflicts();
}

function renderLegend(reply) {
  const legend = $("idMapLegend");
  legend.textContent = "";
  legend.hidden = !reply;
  if (!reply) return;
  const counts = {};
  for (const cell of reply.ids) counts[stateOf(cell)] = (counts[stateOf(cell)] || 0) + 1;
  for (const [state, { key, symbol }] of Object.entries(ID_MAP_STATES)) {
    const item = document.createElement("li");
    item.className = "idmapstate " + state;
    item.dataset.state = state;
    const mark = document.createElement("span");
    mark.className = "sym";
    mark.setAttribute("aria-hidden", "true");
    mark.textContent = symbol;
    item.append(mark, " ", tr("idMapCount", { state: tr(key), count: counts[state] || 0 }));
    legend.append(item);
  }
}

// The grid is built once for a network and only brought up to date after,
// so that the focus stays on its square while the map is read again.
function renderGrid(reply) {
  const grid = $("idMapGrid");
  grid.hidden = !reply;
  if (!reply) return;
  grid.setAttribute("aria-label", tr("idMapGrid", { network: reply.network }));
  if (grid.children.length !== 8) {
    grid.textContent = "";
    for (let r = 0; r < 8; r++) {
      const row = document.createElement("div");
      row.setAttribute("role", "row");
      for (let c = 0; c < COLUMNS; c++) {
        const cell = document.createElement("div");
        cell.setAttribute("role", "gridcell");
        cell.className = "idmapcell";
        cell.dataset.id = String(r * COLUMNS + c);
        const number = document.createElement("span");
        number.className = "num";
        const mark = document.createElement("span");
        mark.className = "sym";
        mark.setAttribute("aria-hidden", "true");
        const said = document.createElement("span");
        said.className = "sr";
        cell.append(number, mark, said);
        row.append(cell);
      }
      grid.append(row);
    }
  }
  const byId = new Map(reply.ids.map((c) => [Number(c.id), c]));
  for (const cell of grid.querySelectorAll("[role=gridcell]")) {
    const id = Number(cell.dataset.id);
    const data = byId.get(id) || { id, state: "free" };
    const state = stateOf(data);
    cell.dataset.state = state;
    cell.className = "idmapcell " + state + (id === idMap.chosen ? " chosen" : "");
    cell.tabIndex = id === idMap.current ? 0 : -1;
    cell.title = cellTitle(data, reply.network);
    cell.setAttribute("aria-selected", String(id === idMap.chosen));
    cell.children[0].textContent = String(id);
    cell.children[1].textContent = ID_MAP_STATES[state].symbol;
    cell.children[2].textContent = " " + tr(ID_MAP_STATES[state].key);
  }
}

// The details of the chosen square, else of the one with the focus.
function renderDetails(reply) {
  const box = $("idMapDetails");
  const grid = $("idMapGrid");
  const focused = grid.contains(document.activeElement) ? Number(document.activeElement.dataset.id) : -1;
  const id = focused >= 0 ? focused : idMap.chosen;
  box.hidden = !reply || id < 0;
  if (box.hidden) return;
  const cell = reply.ids.find((c) => Number(c.id) === id) || { id, state: "free", serials: [] };
  const state = stateOf(cell);
  box.textContent = "";
  box.className = "idmapdetails " + state;
  box.dataset.id = String(id);
  const head = document.createElement("p");
  head.className = "head";
  const mark = document.createElement("span");
  mark.className = "sym";
  mark.setAttribute("aria-hidden", "true");
  mark.textContent = ID_MAP_STATES[state].symbol + " ";
  head.append(mark, cellTitle(cell, reply.network));
  box.append(head);
  const serials = (cell.serials || []).map(String);
  const pairs = [
    ["serials", "idMapSerials", serials.join(", ")],
    ["station", "idMapStation", String(cell.station || "")],
    ["at", "idMapAt", String(cell.at || "").replace("T", " ").slice(0, 19)],
    ["label", "idMapLabel", String(cell.label || "")],
  ].filter(([, , value]) => value);
  if (!serials.length && state !== "planned") {
    const none = document.createElement("p");
    none.textContent = tr("idMapNobody");
    box.append(none);
  }
  if (!pairs.length) return;
  const list = document.createElement("dl");
  for (const [name, key, value] of pairs) {
    const term = document.createElement("dt");
    term.textContent = tr(key);
    const what = document.createElement("dd");
    what.dataset.field = name;
    const text = document.createElement("bdi");
    text.textContent = value;
    what.append(text);
    list.append(term, what);
  }
  box.append(list);
}

// ---- The card's controls

function focusCell(id) {
  idMap.current = id;
  const cell = $("idMapGrid").querySelector(`[data-id="${id}"]`);
  for (const other of $("idMapGrid").querySelectorAll("[role=gridcell]")) other.tabIndex = other === cell ? 0 : -1;
  if (cell) cell.focus();
}

export function startIdMapCard() {
  const field = $("idMapNetwork");
  const take = (value) => {
    idMap.typed = true;
    if (value === idMap.network) return;
    idMap.network = value;
    idMap.reply = null;
    idMap.error = "";
    idMap.chosen = -1;
    renderIdMap();
    if (value) loadIdMap(value).then(refreshConflicts);
  };
  // A network is taken once it holds four digits, zero-filled when left.
  field.addEventListener("input", () => {
    const v = networkDigits(field.value);
    if (v !== field.value) field.value = v;
    if (v.length === 4 || v === "") take(v);
  });
  field.addEventListener("change", () => {
    const v = networkDigits(field.value);
    field.value = v ? v.padStart(4, "0") : "";
    take(field.value);
  });
  field.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    field.dispatchEvent(new Event("change"));
  });
  const grid = $("idMapGrid");
  grid.addEventListener("focusin", (e) => {
    const cell = e.target.closest("[role=gridcell]");
    if (!cell) return;
    idMap.current = Number(cell.dataset.id);
    for (const other of grid.querySelectorAll("[role=gridcell]")) other.tabIndex = other === cell ? 0 : -1;
    renderDetails(idMap.reply);
  });
  grid.addEventListener("focusout", () => {
    // Left for elsewhere on the page: the chosen square's details stay.
    setTimeout(() => { if (!grid.contains(document.activeElement)) renderDetails(idMap.reply); }, 0);
  });
  grid.addEventListener("click", (e) => {
    const cell = e.target.closest("[role=gridcell]");
    if (!cell) return;
    idMap.chosen = Number(cell.dataset.id);
    focusCell(idMap.chosen);
    renderGrid(idMap.reply);
    renderDetails(idMap.reply);
  });
  grid.addEventListener("keydown", (e) => {
    const cell = e.target.closest("[role=gridcell]");
    if (!cell) return;
    const id = Number(cell.dataset.id);
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      idMap.chosen = id;
      renderGrid(idMap.reply);
      renderDetails(idMap.reply);
      return;
    }
    const next = idMapMove(id, e.key, page.lang === "he", e.ctrlKey || e.metaKey);
    if (next < 0) return;
    e.preventDefault();
    focusCell(next);
  });
  renderIdMap();
}
