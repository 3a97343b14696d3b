// The record card's second view, All records: every station's applies from
// the record on disk (/api/records), newest first, a page at a time, with
// the station and the date beside what the run's view shows; and the
// downloads of that list. The run's view (the card as it always was) stays
// in app.js; this module only adds to the card.
//
// The pure part (the rows of the downloads, the paging) comes first and
// touches neither the page nor the network, so that tests/page runs it in
// node. The card's part needs a few of the page's own helpers, which app.js
// hands over once, in startRecordsCard.
import { csvField, heldKey, networkDigits, pageWords, restartState, stampedName } from "./logic.js";

// Entries asked for at a time: shown on the card, and fetched for a download.
export const RECORDS_PAGE = 100;
export const RECORDS_DOWNLOAD_PAGE = 500;

// The columns of the All records download: the run's CSV columns in their
// places, so that a sheet built on the run's file reads this one too, then
// the station, the program run and the time as the station wrote it, then
// the columns added later (a failed apply's tag).
export const RECORDS_COLUMNS = [
  "seq", "time", "port", "fromId", "fromNetwork", "toId", "toNetwork", "ok", "error", "restart",
  "date", "description", "serial", "station", "run", "at", "tag",
];

// The date and the time of day of an entry's "at", as the station that
// wrote it had them ("2026-12-19T10:32:05+02:00": its own local time, not
// this computer's); both "" when "at" is not of that form (a line a person
// wrote).
export function recordsWhen(at) {
  const m = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2}:\d{2})/.exec(String(at == null ? "" : at));
  return m ? { date: m[1], time: m[2] } : { date: "", time: "" };
}

// One entry of /api/records as a row of the download: every column, in
// RECORDS_COLUMNS' order, numbers and the outcome kept as what they are.
export function recordsRow(e) {
  const { date, time } = recordsWhen(e.at);
  const text = (v) => (v == null ? "" : String(v));
  const num = (v, fallback) => (Number.isFinite(v) ? v : fallback);
  return {
    seq: num(e.seq, 0),
    time,
    port: text(e.port),
    fromId: num(e.fromId, -1),
    fromNetwork: text(e.fromNetwork),
    toId: num(e.toId, -1),
    toNetwork: text(e.toNetwork),
    ok: e.ok === true,
    error: text(e.error),
    restart: text(e.restart),
    date,
    description: text(e.description),
    serial: text(e.serial),
    station: text(e.station),
    run: text(e.run),
    at: text(e.at),
    tag: text(e.tag),
  };
}

// The entries as CSV (RFC 4180, CR LF, in the order given: newest first, as
// the card shows them), with the header row.
export function recordsCsv(entries) {
  const rows = entries.map(recordsRow);
  return [RECORDS_COLUMNS, ...rows.map((r) => RECORDS_COLUMNS.map((c) => r[c]))]
    .map((r) => r.map(csvField).join(",") + "\r\n").join("");
}

// The same rows as JSON: an array of objects with the CSV's columns as keys.
export function recordsJson(entries) {
  return JSON.stringify(entries.map(recordsRow), null, 2) + "\n";
}

// The API path of one page: the network filter ("" for all), the id of the
// last entry already held ("" for the first page) and the page's size.
export function recordsPath(network, before, limit) {
  const q = new URLSearchParams({ limit: String(limit) });
  if (network) q.set("network", network);
  if (before) q.set("before", before);
  return "/api/records?" + q.toString();
}

// The list the card shows: the entries held so far, newest first, whether
// older ones follow, how many lines of the folder could not be read, and
// why the last page could not be had ("" when it could).
export function newRecordsList(network) {
  return { network: network || "", entries: [], more: false, unreadable: 0, error: "", loaded: false };
}

// The id to ask the next older page with: the last entry's, "" for none.
export function recordsBefore(list) {
  const last = list.entries[list.entries.length - 1];
  return last ? String(last.id) : "";
}

// A page's reply taken into the list: the first page replaces what was
// held, an older one is added after it (an entry held already is not
// taken twice). A failure keeps what is held and says why.
export function takeRecordsPage(list, reply, older) {
  if (reply instanceof Error || !reply || typeof reply !== "object") {
    return { ...list, error: String(reply && reply.message ? reply.message : reply), loaded: true };
  }
  const page = Array.isArray(reply.entries) ? reply.entries : [];
  let entries = page;
  if (older) {
    const held = new Set(list.entries.map((e) => String(e.id)));
    entries = [...list.entries, ...page.filter((e) => !held.has(String(e.id)))];
  }
  return {
    ...list, entries, more: reply.more === true, unreadable: Number(reply.unreadable) || 0, error: "", loaded: true,
  };
}

// Every entry that matches network, page by page (getPage(path) resolves
// with a reply of /api/records), newest first. A page that brings nothing
// new ends it even when it says more follow, so that a reply that does not
// move on cannot keep it asking for ever; a page that fails fails it all
// (a download of part of the list would pass for the whole).
export async function fetchAllRecords(getPage, network, pageSize = RECORDS_DOWNLOAD_PAGE) {
  let list = newRecordsList(network);
  for (;;) {
    const before = recordsBefore(list);
    const reply = await getPage(recordsPath(network, before, pageSize));
    const held = list.entries.length;
    list = takeRecordsPage(list, reply, before !== "");
    if (list.error) throw new Error(list.error);
    if (!list.more || list.entries.length === held) return list.entries;
  }
}

// ---- The card

const recordsState = {
  hooks: null, // the page's helpers, from startRecordsCard
  view: "run", // "run" (This run) or "all" (All records)
  list: newRecordsList(""),
  loading: false,
  // Bumped whenever the list is asked for afresh, so that a reply to an
  // earlier question (another filter) is not shown.
  generation: 0,
};

const recordsEl = (id) => document.getElementById(id);

// The page's helpers the card shows its rows with: api(path), tr(key,
// values), saveText(name, text, type), change(entry) (the cell of Tag /
// Network before and after), device(entry) (the port's description and
// serial number as a text), restartText(state) (the restart column's text).
export function startRecordsCard(hooks) {
  recordsState.hooks = hooks;
  for (const radio of document.querySelectorAll("input[name=recordView]")) {
    radio.addEventListener("change", () => { if (radio.checked) showRecordsView(radio.value); });
  }
  const filter = recordsEl("recordsNetwork");
  // The filter is taken as it is typed, once it holds four digits (or none:
  // every network again) ...
  filter.addEventListener("input", () => {
    const v = networkDigits(filter.value);
    if (v !== filter.value) filter.value = v;
    if ((v.length === 4 || v === "") && v !== recordsState.list.network) loadRecords(v, false);
  });
  // ... and when it is left or Enter is pressed, zero-filled.
  filter.addEventListener("change", () => {
    const v = networkDigits(filter.value);
    filter.value = v ? v.padStart(4, "0") : "";
    if (filter.value !== recordsState.list.network) loadRecords(filter.value, false);
  });
  filter.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.isComposing) return;
    e.preventDefault();
    filter.dispatchEvent(new Event("change"));
  });
  recordsEl("recordsOlder").addEventListener("click", () => loadRecords(recordsState.list.network, true));
}

// The address of the labels to print for a network's tags (the document
// checks the token of its address: a link sends no header).
export function labelsPath(network, token, lang) {
  return "/labels?" + new URLSearchParams({ network, lang, token }).toString();
}

// Whether the card shows All records (the downloads then save that list).
export function recordsShown() {
  return recordsState.view === "all";
}

function showRecordsView(view) {
  recordsState.view = view === "all" ? "all" : "run";
  recordsEl("runView").hidden = recordsState.view !== "run";
  recordsEl("records").hidden = recordsState.view !== "all";
  if (recordsState.view === "all") loadRecords(recordsState.list.network, false);
}

// While All records is shown, its list is read again (after an apply, say),
// as many entries as it holds, so that the pages already brought stay.
export function refreshRecords() {
  if (recordsShown() && !recordsState.loading) loadRecords(recordsState.list.network, false, true);
}

async function loadRecords(network, older, keepCount) {
  const hooks = recordsState.hooks;
  if (!hooks) return;
  if (older && recordsState.loading) return;
  const generation = older ? recordsState.generation : ++recordsState.generation;
  const base = older || keepCount ? recordsState.list : newRecordsList(network);
  const size = keepCount ? Math.max(RECORDS_PAGE, base.entries.length) : RECORDS_PAGE;
  recordsState.loading = true;
  if (!older && !keepCount) {
    recordsState.list = base;
    renderRecords();
  }
  let reply;
  try {
    reply = await hooks.api(recordsPath(network, older ? recordsBefore(base) : "", size));
  } catch (e) {
    reply = e instanceof Error ? e : new Error(String(e));
  }
  if (generation !== recordsState.generation) return;
  recordsState.loading = false;
  const hadFocus = document.activeElement === recordsEl("recordsOlder");
  recordsState.list = takeRecordsPage({ ...base, network }, reply, older);
  renderRecords();
  // The older ones came and none follow: the focus, which was on the
  // button now hidden, goes to the table it added to.
  if (hadFocus && recordsEl("recordsOlder").hidden) recordsEl("recordsScroll").focus();
}

function recordsCell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

// The view's texts and rows, again after a language switch.
export function renderRecords() {
  const hooks = recordsState.hooks;
  const table = recordsEl("recordsTable");
  if (!hooks || !table) return;
  const { tr } = hooks;
  const list = recordsState.list;
  const body = table.tBodies[0];
  body.textContent = "";
  for (const e of list.entries) {
    const row = body.insertRow();
    const { date, time } = recordsWhen(e.at);
    const station = document.createElement("bdi");
    station.textContent = String(e.station || "—");
    recordsCell(row, "", "station").append(station);
    recordsCell(row, date || "—", "date");
    recordsCell(row, time || "—", "when");
    recordsCell(row, e.port || "—", "where");
    recordsCell(row, "", "change").append(hooks.change(e));
    // A failure: the page's own words first, the program's text under them.
    const result = recordsCell(row, e.ok ? tr("historyOk") : "✗ " + tr(pageWords(e.code, "apply")), e.ok ? "ok" : "bad");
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
    // Only an outcome the record holds: an entry without one may be of a
    // run that ended before its tag came back, not one still waiting.
    const restart = restartState(e) === "waiting" ? "" : restartState(e);
    recordsCell(row, restart ? hooks.restartText(restart) : "", restart ? "restart " + restart : "restart");
    if (restart === "lost") row.className = "lost";
    const device = document.createElement("bdi");
    device.textContent = hooks.device(e) || "—";
    recordsCell(row, "", "device").append(device);
  }
  // The labels of the network the view is narrowed to.
  const labels = recordsEl("labelsLink");
  if (labels) {
    labels.hidden = !/^\d{4}$/.test(list.network || "");
    if (labels.hidden) labels.removeAttribute("href");
    else labels.href = labelsPath(list.network, hooks.token || "", document.documentElement.lang || "en");
  }
  const label = tr("viewAllRecords");
  table.setAttribute("aria-label", label);
  recordsEl("recordsScroll").setAttribute("aria-label", label);

  let status = "";
  if (recordsState.loading && !list.loaded) status = tr("recordsLoading");
  else if (list.loaded && !list.error && list.entries.length === 0)
    status = list.network ? tr("recordsEmptyNetwork", { network: list.network }) : tr("recordsEmpty");
  else if (list.entries.length) status = tr(list.network ? "recordsCountNetwork" : "recordsCount", { count: list.entries.length, network: list.network });
  const statusEl = recordsEl("recordsStatus");
  if (statusEl.textContent !== status) statusEl.textContent = status;

  const problem = recordsEl("recordsProblem");
  problem.textContent = "";
  if (list.error) {
    const why = document.createElement("bdi");
    why.textContent = list.error;
    problem.append(tr("recordsFailed"), " ", why);
  }
  problem.hidden = !list.error;
  const unreadable = recordsEl("recordsUnreadable");
  const lost = list.unreadable > 0 ? tr("recordsUnreadable", { count: list.unreadable }) : "";
  if (unreadable.textContent !== lost) unreadable.textContent = lost;
  unreadable.hidden = !lost;

  recordsEl("recordsScroll").hidden = list.entries.length === 0;
  recordsEl("recordsOlder").hidden = !list.more;
}

// Saves every entry that matches the filter shown (all of them, not only
// the pages on the card) as "csv" or "json"; a failure is said on the card
// and nothing is saved.
export async function downloadRecords(kind) {
  const hooks = recordsState.hooks;
  let entries;
  try {
    entries = await fetchAllRecords(hooks.api, recordsState.list.network);
  } catch (e) {
    recordsState.list = { ...recordsState.list, error: String(e && e.message ? e.message : e) };
    renderRecords();
    return;
  }
  const when = new Date();
  if (kind === "json") hooks.saveText(stampedName("records", "json", when), recordsJson(entries), "application/json;charset=utf-8");
  else hooks.saveText(stampedName("records", "csv", when), recordsCsv(entries), "text/csv;charset=utf-8");
}
