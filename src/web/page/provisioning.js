// Provisioning, in the card Settings: one port, one tag after another. The
// batch's plan (a network and a range of Tag IDs, confirmed once), what it
// proposes for each tag read, and its questions: whether a tag is the one
// a record shows, and whether a tag configured elsewhere is rewritten.

import { batchFields, foreignTag, networkDigits } from "./logic.js";
import { $, api, atParts, focusFirst, tr } from "./page.js";
import { beginOp, connection, endOp, say, setControls, showFailure, userActed } from "./connection.js";
import { renderCurrent, settings } from "./settings.js";
import { restartCheck } from "./restart_check.js";
import { record, refreshHistory } from "./record.js";

export const provisioning = {
  // The batch once its plan is confirmed ({network, from, to, last}: last
  // is the Tag ID it gave last, or null), the plan awaiting confirmation,
  // and what the batch proposes for the connected tag.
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
};

// The batch's fields while provisioning is on: editable until the plan is
// confirmed, then shown as they are, with the plan in words under them.
export function renderBatch() {
  const panel = $("batch");
  if (!panel) return;
  const on = $("provision").checked;
  panel.hidden = !on;
  const fixed = !!provisioning.batch || !!provisioning.pendingBatch;
  for (const id of ["batchNetwork", "batchFrom", "batchTo", "batchStart"]) $(id).disabled = fixed;
  const plan = $("batchPlan");
  const text = provisioning.batch ? tr("batchActive", provisioning.batch) : "";
  if (plan.textContent !== text) plan.textContent = text;
  plan.hidden = !text;
  if ($("planDialog").open && provisioning.pendingBatch) $("planText").textContent = tr("planText", provisioning.pendingBatch);
  if ($("tagDialog").open && provisioning.sameTagAsk) $("sameTagText").textContent = tr("sameTagQuestion", provisioning.sameTagAsk);
  if ($("foreignDialog").open) renderForeign();
}

// Start batch (or Enter in one of its fields): the plan in the page's own
// dialog, once for the whole batch.
function startBatch() {
  if (provisioning.batch || provisioning.pendingBatch) return;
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
  provisioning.pendingBatch = b;
  $("planText").textContent = tr("planText", b);
  $("planDialog").showModal();
  $("planOk").focus();
  renderBatch();
}

async function confirmPlan(ok) {
  const b = provisioning.pendingBatch;
  provisioning.pendingBatch = null;
  if ($("planDialog").open) $("planDialog").close();
  if (!ok || !b || !$("provision").checked) {
    renderBatch();
    $("batchStart").focus();
    return;
  }
  provisioning.batch = { network: b.network, from: b.from, to: b.to, last: null };
  renderBatch();
  // A tag already connected and read gets its proposal now.
  if (connection.connected && settings.currentCfg && !connection.busy) {
    beginOp("plan");
    setControls();
    const done = await batchAfterRead(settings.currentCfg);
    endOp();
    setControls();
    focusFirst(done === "proposed" ? ["apply"] : done === "recognised" ? ["state"] : ["tagId", "read"]);
    return;
  }
  if (!connection.connected) say("plugNext", null, "act");
  focusFirst(["state"]);
}

// Provisioning ticked or unticked: the batch's fields appear; unticking
// ends the batch.
function provisionChanged() {
  userActed();
  if (!$("provision").checked) {
    if (provisioning.sameTagAnswer) provisioning.sameTagAnswer("");
    provisioning.batch = null;
    provisioning.pendingBatch = null;
    provisioning.proposal = null;
  }
  renderBatch();
  if ($("provision").checked && !$("batchNetwork").disabled) $("batchNetwork").focus();
}

// With a batch under way, after a read that succeeded: a tag that this run
// configured on the batch's network is let go at once; any other gets the
// batch's next free ID in the fields. Resolves with what happened.
export async function batchAfterRead(cfg) {
  await refreshHistory();
  if (!provisioning.batch) return "";
  const plan = { network: provisioning.batch.network };
  let known;
  try {
    known = await recogniseTag(cfg, connection.port);
  } catch (e) {
    showFailure(e, "plan");
    return "";
  }
  if (!provisioning.batch) return "";
  if (known.ask) {
    // The values match a record but the port names no serial number: the
    // technician says which it is.
    const answer = await askSameTag(cfg, known.ask.time);
    if (!provisioning.batch || !connection.connected) return "";
    if (answer === "same") known = { recognised: { time: known.ask.time } };
    else if (answer !== "another") return "";
  }
  if (known.recognised) plan.recognised = known.recognised;
  if (!plan.recognised) {
    // The next free ID is the record's: every station's applies on the
    // folder count, not only this run's.
    try {
      plan.id = await nextFreeFromRecord(provisioning.batch, provisioning.batch.last);
    } catch (e) {
      showFailure(e, "plan");
      return "";
    }
    if (!provisioning.batch) return "";
  }
  if (plan.recognised) {
    try {
      await api("/api/disconnect", { method: "POST" });
    } catch (e) {
      showFailure(e, "plan");
      return "";
    }
    connection.connected = false;
    settings.currentCfg = null;
    provisioning.proposal = null;
    // The check after its restart may still want to read it once more: the
    // next tag is asked for only once that is done.
    const checking = !!restartCheck.apply && restartCheck.apply.port === connection.port;
    settings.done = { id: cfg.id, network: cfg.network, time: plan.recognised.time, checking, outcome: "" };
    renderCurrent();
    say(checking ? "alreadyConfiguredChecking" : "alreadyConfigured", { id: cfg.id, network: cfg.network, time: plan.recognised.time }, "act");
    return "recognised";
  }
  if (plan.id === null) {
    connection.noticeUntil = Date.now() + 10000;
    say("rangeFull", { from: provisioning.batch.from, to: provisioning.batch.to, network: plan.network }, "warn");
    return "taken";
  }
  // A tag the record shows configured on another network (another site's,
  // most likely) is asked about before it is written.
  let foreign = null;
  try {
    foreign = await configuredElsewhere(cfg, connection.port);
  } catch { /* not known: asked about as any other tag */ }
  if (!provisioning.batch || !connection.connected) return "";
  provisioning.proposal = { id: plan.id, network: plan.network, foreign };
  $("tagId").value = String(plan.id);
  $("networkId").value = plan.network;
  return "proposed";
}

// What the record shows of the tag read (cfg) on port when it shows it
// configured on another network than the batch's: by the port's USB
// serial number, or, without one, by the values the tag holds (foreignTag);
// null otherwise.
async function configuredElsewhere(cfg, port) {
  const b = provisioning.batch;
  if (Number(cfg.network) === Number(b.network)) return null;
  const known = await api("/api/known-tag?" + new URLSearchParams({ port }));
  if (known.serial) return foreignTag(known.entry, b.network);
  const earlier = await api("/api/earlier-apply?" + new URLSearchParams({ network: cfg.network, id: String(cfg.id) }));
  return foreignTag(earlier.entry, b.network);
}

// The question before a tag configured elsewhere is given the batch's
// values, in the page's own dialog: resolves true for yes; No, Escape and
// Enter (the focus starts on No) leave the tag as it is.
export function askForeign(proposal) {
  const dialog = $("foreignDialog");
  const f = proposal.foreign;
  provisioning.foreignAsk = { ...f, next: proposal.id, nextNetwork: proposal.network };
  renderForeign();
  return new Promise((resolve) => {
    provisioning.foreignAnswer = (yes) => {
      provisioning.foreignAnswer = null;
      provisioning.foreignAsk = null;
      if (dialog.open) dialog.close();
      resolve(yes);
    };
    dialog.showModal();
    $("foreignNo").focus();
  });
}

function renderForeign() {
  const a = provisioning.foreignAsk;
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
  const b = provisioning.batch;
  const sameValues = (e) => e && e.ok === true && Number(e.toId) === Number(cfg.id) && Number(e.toNetwork) === Number(cfg.network);
  if (Number(cfg.network) !== Number(b.network)) return {};
  const known = await api("/api/known-tag?" + new URLSearchParams({ port }));
  if (known.serial) return sameValues(known.entry) ? { recognised: { time: atParts(known.entry.at).time } } : {};
  const last = record.runRecord[record.runRecord.length - 1];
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
  provisioning.sameTagAsk = { id: cfg.id, network: cfg.network, time };
  return new Promise((resolve) => {
    provisioning.sameTagAnswer = (answer) => {
      provisioning.sameTagAnswer = null;
      provisioning.sameTagAsk = null;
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
export async function proposalStillFree(proposal) {
  const b = provisioning.batch;
  let id;
  try {
    id = await nextFreeFromRecord(b, proposal.id - 1 >= b.from ? proposal.id - 1 : b.to);
  } catch (e) {
    showFailure(e, "plan");
    return false;
  }
  if (id === proposal.id) return true;
  provisioning.proposal = id === null ? null : { id, network: proposal.network };
  connection.noticeUntil = Date.now() + 10000;
  if (id === null) {
    say("rangeFull", { from: b.from, to: b.to, network: b.network }, "warn");
  } else {
    $("tagId").value = String(id);
    say("proposalTaken", { id: proposal.id, next: id, network: proposal.network }, "warn");
  }
  return false;
}

export function startProvisioning() {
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
  $("sameTag").addEventListener("click", () => provisioning.sameTagAnswer && provisioning.sameTagAnswer("same"));
  $("anotherTag").addEventListener("click", () => provisioning.sameTagAnswer && provisioning.sameTagAnswer("another"));
  $("tagDialog").addEventListener("cancel", (e) => { e.preventDefault(); if (provisioning.sameTagAnswer) provisioning.sameTagAnswer(""); });
  // The question before a tag configured elsewhere is rewritten; Escape says no.
  $("foreignYes").addEventListener("click", () => provisioning.foreignAnswer && provisioning.foreignAnswer(true));
  $("foreignNo").addEventListener("click", () => provisioning.foreignAnswer && provisioning.foreignAnswer(false));
  $("foreignDialog").addEventListener("cancel", (e) => { e.preventDefault(); if (provisioning.foreignAnswer) provisioning.foreignAnswer(false); });
}
