// The check after the restart of the page's last successful apply, in the
// card Connection under the state box: from the apply's reply until the
// run's record has the outcome of the read after the restart.

import { CHECK_LIMIT_MS, restartCheckLeft, restartState } from "./logic.js";
import { $, tr } from "./page.js";
import { connection, say, showFailure } from "./connection.js";
import { renderCurrent, settings } from "./settings.js";
import { provisioning } from "./provisioning.js";
import { record, refreshRunRecord } from "./record.js";

// While the check after the restart of the page's last apply runs, the
// run's record is asked this often (its outcome), and the time left drawn.
const CHECK_POLL_MS = 500;

export const restartCheck = {
  // The apply followed, until the record has its outcome: {port, id,
  // network, since, after} (after: the run's last seq before that apply).
  apply: null,
  timer: 0,
  asking: false,
};

// From the apply's reply until the record has the outcome of the read
// after the restart, the page says to leave the tag plugged in, with the
// time left, and what a tag unplugged earlier gets.
export function startCheck(c) {
  restartCheck.apply = c;
  clearInterval(restartCheck.timer);
  restartCheck.timer = setInterval(checkTick, CHECK_POLL_MS);
  renderCheck();
}

function endCheck() {
  restartCheck.apply = null;
  clearInterval(restartCheck.timer);
  restartCheck.timer = 0;
  renderCheck();
}

async function checkTick() {
  renderCheck();
  if (!restartCheck.apply || restartCheck.asking) return;
  restartCheck.asking = true;
  try {
    await refreshRunRecord();
  } finally {
    restartCheck.asking = false;
  }
}

// The run's entry of the apply the check follows, once it is there.
function checkEntry(c) {
  let found = null;
  for (const e of record.runRecord) {
    if (Number(e.seq) > c.after && e.port === c.port && e.ok === true && (!found || Number(e.seq) > Number(found.seq))) found = e;
  }
  return found;
}

export function renderCheck() {
  const row = $("checkRow");
  if (!row) return;
  const c = restartCheck.apply;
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
  if (settings.done && settings.done.checking) {
    settings.done.checking = false;
    settings.done.outcome = outcome;
    renderCurrent();
  }
  if (!provisioning.batch || connection.connected || connection.op) return;
  // Only while the box still speaks of this tag: its apply, or its being let go.
  const m = connection.say;
  if (!m || !["updated", "alreadyConfiguredChecking"].includes(m.key)) return;
  const time = settings.done && settings.done.time ? settings.done.time : e.time;
  if (outcome === "lost") {
    showFailure("checkLost", undefined, "checkLost", values);
  } else if (outcome === "unseen") {
    say("checkUnseen", values, "warn");
    connection.noticeUntil = Date.now() + 10000;
  } else {
    say("alreadyConfigured", { id: c.id, network: c.network, time }, "act");
  }
}
