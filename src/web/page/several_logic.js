// The card "Several tags at once" without the page: which ports it offers,
// its fields, the plan and the rows of a running batch as the card shows
// them, the summary, and the questions it asks. Nothing here touches the
// page, the network or the clock, so that tests/page runs it in node.
// Texts are catalogue keys with their values; the card translates them.
import { T, translate } from "./texts.js";
import { batchFields, failureWords } from "./logic.js";

// A port that names a USB vendor and product is most likely a tag on the
// hub; a built-in serial port names neither.
export function looksLikeTag(port) {
  return !!(port && port.vid && port.pid);
}

// The card's list of ports from /api/port-info's ports: {name, about,
// serial, tickable, ticked, reasonKey} each, in the order given. The port
// the page is connected to is shown but cannot be ticked (the program has
// it open). chosen maps a name to the technician's own tick; a port not in
// it is ticked when it looks like a tag.
export function severalPorts(ports, connectedPort, chosen) {
  const list = Array.isArray(ports) ? ports : [];
  return list.filter((p) => p && typeof p.name === "string").map((p) => {
    const connected = !!connectedPort && p.name === connectedPort;
    const about = [p.description, p.vid && p.pid ? p.vid + ":" + p.pid : ""].filter(Boolean).map(String).join(" · ");
    const own = chosen && chosen.has(p.name) ? chosen.get(p.name) : looksLikeTag(p);
    return {
      name: p.name,
      about,
      serial: p.serial ? String(p.serial) : "",
      tickable: !connected,
      ticked: !connected && own,
      reasonKey: connected ? "sevPortConnected" : "",
    };
  });
}

// The card's fields and ticked ports as the plan's request body
// ({ports, network, from, to}), or {error: [the ids at fault], key: the
// text that says why}. The network and the range are checked as the
// provisioning batch checks its own.
export function severalFields(networkText, fromText, toText, ports) {
  const b = batchFields(networkText, fromText, toText);
  const names = (Array.isArray(ports) ? ports : []).map(String);
  if (b.error) {
    const ids = { batchNetwork: "sevNetwork", batchFrom: "sevFrom", batchTo: "sevTo" };
    return { error: b.error.map((id) => ids[id]), key: "batchInvalid" };
  }
  if (names.length === 0) return { error: ["sevPorts"], key: "sevNoneChosen" };
  return { ports: names, network: b.network, from: b.from, to: b.to };
}

// "5 / 0042", or "—" for a tag that could not be read (fromId -1).
export function tagNetwork(id, network) {
  return Number.isInteger(Number(id)) && Number(id) >= 0 && network !== undefined && network !== "" ? id + " / " + network : "—";
}

// Why a port of the plan is not to be configured, in the page's words:
// {key, server} where server is the program's own text ("" when none). A
// port not planned because its tag said nothing in time has the kind
// "no-answer"; the range running out has another.
function notPlannedWhy(item) {
  const server = String(item.reason || "");
  if (item.state === "skipped") return { key: "sevSkipped", server };
  if (item.state === "unplanned") return { key: item.kind === "no-answer" ? "sevNoAnswer" : "sevUnplanned", server };
  return { key: failureWords(item.kind) || "sevReadFailed", server };
}

// The plan's table: one row per item, {port, serial, now, next, look,
// key, server}. A planned port shows what it will become; any other shows
// why not (look warn for skipped and not planned, bad for failed).
export function planRows(plan) {
  const items = plan && Array.isArray(plan.items) ? plan.items : [];
  return items.map((item) => {
    const row = {
      port: String(item.port),
      serial: item.serial ? String(item.serial) : "",
      now: tagNetwork(item.fromId, item.fromNetwork),
      next: "",
      look: "",
      key: "",
      server: "",
    };
    if (item.state === "planned") {
      row.next = tagNetwork(item.toId, plan.network);
      row.look = "ok";
    } else {
      Object.assign(row, notPlannedWhy(item));
      row.look = item.state === "failed" ? "bad" : "warn";
    }
    return row;
  });
}

// The Tag IDs the plan gives, in order.
export function plannedIds(plan) {
  const items = plan && Array.isArray(plan.items) ? plan.items : [];
  return items.filter((i) => i.state === "planned").map((i) => Number(i.toId));
}

// IDs in words: runs of three or more as "20–22", the rest one by one
// ("20–22, 25, 27").
export function idList(ids) {
  const sorted = [...new Set(ids.map(Number))].sort((a, b) => a - b);
  const parts = [];
  for (let i = 0; i < sorted.length;) {
    let j = i;
    while (j + 1 < sorted.length && sorted[j + 1] === sorted[j] + 1) j++;
    if (j - i >= 2) parts.push(sorted[i] + "–" + sorted[j]);
    else for (let k = i; k <= j; k++) parts.push(String(sorted[k]));
    i = j + 1;
  }
  return parts.join(", ");
}

// The one question before a batch starts, in lang: how many tags, the
// network and the IDs, and, with keep-going, that tags plugged in later
// are configured without asking.
export function startQuestion(plan, keepGoing, lang) {
  const ids = plannedIds(plan);
  const values = { count: ids.length, network: plan.network, ids: idList(ids), from: plan.from, to: plan.to };
  const key = ids.length === 0 ? "sevConfirmNone" : ids.length === 1 ? "sevConfirmOne" : "sevConfirmMany";
  let text = translate(T, lang, key, values);
  if (keepGoing) text += " " + translate(T, lang, "sevConfirmKeepGoing", values);
  return text;
}

// Whether Start has anything to do: a port planned, or keep-going on
// (which waits for tags to be plugged in).
export function planStartable(plan, keepGoing) {
  return !!plan && (plannedIds(plan).length > 0 || !!keepGoing);
}

// The steps of one port's apply, in the order the program takes them.
export const SEVERAL_STEPS = ["reading", "writing", "verifying", "saving", "restarting", "confirming"];

// How far one port has come, 0 to 100: nothing while it waits, a share
// for each step reached (the step under way counts as begun), all of it
// once it has ended, whichever way.
export function stepPercent(state, step) {
  if (state === "planned") return 0;
  if (state !== "running") return 100;
  const at = SEVERAL_STEPS.indexOf(step);
  return Math.round((100 * (at + 1)) / (SEVERAL_STEPS.length + 1));
}

const STEP_TEXTS = {
  reading: "stepReading", writing: "stepWriting", verifying: "stepVerifying",
  saving: "stepSaving", restarting: "stepRestarting", confirming: "stepConfirming",
};

// What one row of a running batch shows: {look, key, server, percent,
// ended}. look: "" while it waits or runs, "ok" (done; confirmed, or its
// restart's read still to come), "bad" (failed, or the tag did not keep
// its settings over the restart), "warn" (skipped, not planned, or not
// seen back from its restart). key is the text of its state or step;
// server the program's own text of a failure.
export function rowView(item) {
  const percent = stepPercent(item.state, item.step);
  const view = { look: "", key: "", server: "", percent, ended: false };
  if (item.state === "planned") return { ...view, key: "sevWaiting" };
  if (item.state === "running") return { ...view, key: STEP_TEXTS[item.step] || "busy" };
  view.ended = true;
  if (item.state === "skipped" || item.state === "unplanned") {
    const why = notPlannedWhy(item);
    return { ...view, look: "warn", key: why.key, server: why.server };
  }
  // Verified and saved, but back from its restart the tag held other values.
  if (item.restart === "lost") return { ...view, look: "bad", key: "restartLost", server: String(item.error || "") };
  if (item.state === "failed" || item.ok === false) {
    const server = String(item.error || item.reason || "");
    // Another tag than the planned one on the port (kind "other-tag"): nothing written.
    const key = item.kind === "other-tag" ? "sevOtherTag" : failureWords(item.kind) || "sevFailed";
    return { ...view, look: "bad", key, server };
  }
  if (item.restart === "unseen") return { ...view, look: "warn", key: "sevUnseen" };
  if (item.restart === "confirmed") return { ...view, look: "ok", key: "sevConfirmed" };
  return { ...view, look: "ok", key: "sevDone" };
}

// The batch's counts: done (green), failed (red: the apply failed or the
// tag lost its settings), skipped (skipped or not planned), unseen (done,
// but not seen back from its restart), running (under way) and waiting.
export function batchCounts(items) {
  const n = { done: 0, failed: 0, skipped: 0, unseen: 0, running: 0, waiting: 0 };
  for (const item of Array.isArray(items) ? items : []) {
    if (item.state === "planned") n.waiting++;
    else if (item.state === "running") n.running++;
    else if (item.state === "skipped" || item.state === "unplanned") n.skipped++;
    else if (item.state === "failed" || item.ok === false || item.restart === "lost") n.failed++;
    else if (item.restart === "unseen") { n.unseen++; n.done++; } else n.done++;
  }
  return n;
}

// The summary line, in lang.
export function summaryText(items, running, lang) {
  const n = batchCounts(items);
  const key = running && n.running + n.waiting > 0 ? "sevSummaryRunning" : "sevSummary";
  return translate(T, lang, key, { ...n, running: n.running + n.waiting });
}

// The exit's question while tags are being configured (running, or
// waiting their turn), in lang; "" when none is.
export function exitQuestion(items, lang) {
  const n = batchCounts(items);
  const count = n.running + n.waiting;
  if (count === 0) return "";
  return translate(T, lang, count === 1 ? "sevExitOne" : "sevExitMany", { count });
}
