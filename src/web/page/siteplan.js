// The card Site plan: a plan sent as a CSV file (POST /api/site-plan, its
// problems each named by its line), the plan this station uses chosen from
// those in the record folder, and the progress of the plan in use, row by
// row from the record, with the count of each state and a filter by state.
//
// Like the map, the card stays hidden while the record holds no apply and
// the folder no plan; once shown it stays.

import { $, api, token, tr } from "./page.js";
import { refreshIdMap } from "./idmap.js";

export const PLAN_STATES = {
  done: "planDone",
  pending: "planPending",
  lost: "planLost",
  wrong: "planWrong",
  conflict: "planConflict",
};

export const sitePlan = {
  shown: false,
  plans: [], // the plans in the record folder
  using: "", // the one this station uses ("" for none)
  progress: null, // /api/site-plan/progress of the plan in use
  result: null, // {kind: "kept"|"refused"|"failed", name, rows, lines: [{line, error}], error}
  filter: "", // the state shown ("" for every row)
};

// A plan's name from its file's: what the program takes in a name
// (letters, digits, "-", "_", "."), "plan" when nothing is left.
export function planName(fileName) {
  const base = String(fileName || "").replace(/\.csv$/i, "").replace(/[^A-Za-z0-9._-]+/g, "-")
    .replace(/^[-.]+|[-.]+$/g, "").replace(/\.{2,}/g, ".").slice(0, 64);
  return base || "plan";
}

export async function refreshSitePlan() {
  let listed;
  try { listed = await api("/api/site-plan"); } catch { return; }
  sitePlan.plans = Array.isArray(listed.plans) ? listed.plans.map(String) : [];
  sitePlan.using = String(listed.using || "");
  if (!sitePlan.shown) {
    let entries = [];
    try { entries = (await api("/api/records?limit=1")).entries || []; } catch { /* kept hidden */ }
    if (!$("sitePlan")) return; // the page closed meanwhile
    if (entries.length || sitePlan.plans.length) {
      sitePlan.shown = true;
      $("sitePlan").hidden = false;
    }
  }
  sitePlan.progress = null;
  if (sitePlan.using) {
    try { sitePlan.progress = await api("/api/site-plan/progress?name=" + encodeURIComponent(sitePlan.using)); } catch { /* none shown */ }
  }
  renderSitePlan();
}

async function sendPlan(file) {
  const name = planName(file.name);
  let text;
  try { text = await file.text(); } catch (e) {
    sitePlan.result = { kind: "failed", name, error: String(e.message || e) };
    renderSitePlan();
    return;
  }
  // Not through api(): a refused plan's reply carries its problems.
  let reply = {};
  let status = 0;
  try {
    const res = await fetch("/api/site-plan?name=" + encodeURIComponent(name), {
      method: "POST", body: text, cache: "no-store",
      headers: { "X-Pellavorn-Token": token, "Content-Type": "text/csv; charset=utf-8" },
    });
    status = res.status;
    try { reply = await res.json(); } catch { reply = {}; }
  } catch (e) {
    sitePlan.result = { kind: "failed", name, error: String(e.message || e) };
    renderSitePlan();
    return;
  }
  const lines = (list) => (Array.isArray(list) ? list : []).map((p) => ({ line: Number(p.line), error: String(p.error || "") }));
  if (status === 200 && reply.ok) {
    const rows = reply.plan && Array.isArray(reply.plan.rows) ? reply.plan.rows.length : 0;
    sitePlan.result = { kind: "kept", name, rows, lines: lines(reply.warnings) };
  } else if (Array.isArray(reply.problems) && reply.problems.length) {
    sitePlan.result = { kind: "refused", name, lines: lines(reply.problems) };
  } else {
    sitePlan.result = { kind: "failed", name, error: String(reply.error || tr("requestFailed")) };
  }
  await refreshSitePlan();
  refreshIdMap();
}

async function usePlan(name) {
  try {
    await api("/api/site-plan/use", { method: "POST", body: JSON.stringify({ name }) });
  } catch (e) {
    sitePlan.result = { kind: "failed", name, error: String(e.message || e) };
  }
  await refreshSitePlan();
  refreshIdMap();
}

// What a serial holds by the record, "0301/9", as the table writes the
// planned values: "9 / 0301" ("—" for nothing).
export function holdsText(holds) {
  const m = /^(\d{4})\/(\d{1,2})$/.exec(String(holds || ""));
  return m ? m[2] + " / " + m[1] : String(holds || "") || "—";
}

// ---- Rendering

export function renderSitePlan() {
  if (!$("sitePlan")) return;
  $("planCardTitle").textContent = tr("planCardTitle");
  $("planCardNote").textContent = tr("planCardNote");
  $("planFileLabel").textContent = tr("planFile");
  $("planUsingLabel").textContent = tr("planUsing");
  $("planFilterLabel").textContent = tr("planFilter");

  const choose = $("planUsing");
  choose.textContent = "";
  for (const name of ["", ...sitePlan.plans]) {
    const option = document.createElement("option");
    option.value = name;
    option.textContent = name || tr("planNone");
    choose.append(option);
  }
  choose.value = sitePlan.using;

  renderResult();
  renderProgress();
}

function renderResult() {
  const box = $("planResult");
  const r = sitePlan.result;
  box.hidden = !r;
  if (!r) return;
  box.textContent = "";
  box.className = "box " + (r.kind === "kept" ? (r.lines.length ? "warn" : "ok") : "bad");
  const head = document.createElement("p");
  head.className = "head";
  if (r.kind === "kept") head.textContent = tr("planKept", { name: r.name, rows: r.rows });
  else if (r.kind === "refused") head.textContent = tr("planRefused", { name: r.name });
  else {
    const why = document.createElement("bdi");
    why.textContent = r.error;
    head.append(tr("planFailed"), " ", why);
  }
  box.append(head);
  if (r.lines && r.lines.length) {
    const list = document.createElement("ul");
    for (const p of r.lines) {
      const item = document.createElement("li");
      item.dataset.line = String(p.line);
      item.textContent = tr("planLine", { line: p.line, error: p.error });
      list.append(item);
    }
    box.append(list);
  }
}

function renderProgress() {
  const view = $("planProgress");
  const progress = sitePlan.progress;
  view.hidden = !progress;
  if (!progress) return;
  const rows = Array.isArray(progress.rows) ? progress.rows : [];
  const counts = progress.counts || {};
  if (sitePlan.filter && !PLAN_STATES[sitePlan.filter]) sitePlan.filter = "";
  const filter = $("planFilter");
  filter.textContent = "";
  const all = document.createElement("option");
  all.value = "";
  all.textContent = tr("planAll", { count: rows.length });
  filter.append(all);
  for (const [state, key] of Object.entries(PLAN_STATES)) {
    const option = document.createElement("option");
    option.value = state;
    option.textContent = tr("planStateCount", { state: tr(key), count: Number(counts[state]) || 0 });
    filter.append(option);
  }
  filter.value = sitePlan.filter;

  const table = $("planRows");
  const heads = ["planColSerial", "planColLabel", "planColWant", "planColState", "planColHolds"];
  [...table.tHead.rows[0].cells].forEach((th, i) => { th.textContent = tr(heads[i]); });
  const body = table.tBodies[0];
  body.textContent = "";
  for (const r of rows) {
    const state = PLAN_STATES[r.state] ? r.state : "pending";
    if (sitePlan.filter && state !== sitePlan.filter) continue;
    const row = body.insertRow();
    row.dataset.state = state;
    row.className = state === "done" ? "ok" : state === "pending" ? "" : state === "wrong" ? "warn" : "bad";
    const cell = (text, cls) => {
      const td = row.insertCell();
      const bdi = document.createElement("bdi");
      bdi.textContent = text;
      td.append(bdi);
      if (cls) td.className = cls;
    };
    cell(String(r.serial || ""));
    cell(String(r.label || ""));
    cell(r.tagId + " / " + r.network, "tn");
    cell(tr(PLAN_STATES[state]), row.className);
    cell(holdsText(r.holds), "tn");
  }
  table.setAttribute("aria-label", tr("planCardTitle"));
}

export function startSitePlanCard() {
  $("planFile").addEventListener("change", () => {
    const file = $("planFile").files[0];
    if (file) sendPlan(file).finally(() => { $("planFile").value = ""; });
  });
  $("planUsing").addEventListener("change", () => usePlan($("planUsing").value));
  $("planFilter").addEventListener("change", () => {
    sitePlan.filter = $("planFilter").value;
    renderProgress();
  });
  renderSitePlan();
}
