// What every card of the page shares: the element lookup, the program's
// API with the token, the page's language and its texts, the focus after
// an operation, and the downloads made in the page. Its state is the
// page's own, beyond any card: the language shown, whether the page is
// closing, and how many looks in a row found no program.

import { T, translate } from "./texts.js";

export const $ = (id) => document.getElementById(id);
export const token = new URLSearchParams(location.search).get("token") || "";
// The token is the key to the program: once read, it is kept in this
// page's memory only and taken out of the address, so that neither the
// address bar (copied, bookmarked, seen on a shared screen) nor the history
// shows it. A reload then finds no token; it ends the program anyway.
{
  const query = new URLSearchParams(location.search);
  if (query.has("token")) {
    query.delete("token");
    const rest = query.toString();
    history.replaceState(history.state, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
  }
}

export const page = {
  lang: "he",
  closing: false,
  unreachable: 0, // status polls in a row that found no program
};

export function tr(key, values) {
  return translate(T, page.lang, key, values);
}

export async function api(path, options = {}) {
  const headers = Object.assign({ "X-Pellavorn-Token": token }, options.headers || {});
  const init = { method: options.method || "GET", headers, cache: "no-store" };
  if (options.body !== undefined) {
    if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) headers["Content-Type"] = "application/json";
    init.body = options.body;
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    // No answer at all from 127.0.0.1: the program is not there any more.
    const gone = new Error(tr("programEnded") + " (" + e.message + ")");
    gone.unreachable = true;
    gone.browserMessage = e.message;
    throw gone;
  }
  let data;
  try { data = await res.json(); } catch { data = null; }
  if (data === null || typeof data !== "object") data = {};
  if (!res.ok || data.ok === false) {
    const failed = new Error(data.error ? String(data.error) : tr("requestFailed"));
    failed.code = typeof data.code === "string" ? data.code : "";
    throw failed;
  }
  return data;
}

// After an operation: when the focus was lost (its control was disabled
// while the operation ran) or still rests on the control that started it,
// it goes to the first of ids that can take it.
export function refocus(from, ids) {
  const now = document.activeElement;
  if (now && now !== document.body && now !== from && !now.disabled) return;
  for (const id of ids) {
    const el = $(id);
    if (el && !el.disabled) { el.focus(); return; }
  }
}

// Puts the focus on the first of ids that can take it.
export function focusFirst(ids) {
  for (const id of ids) {
    const el = $(id);
    if (el && !el.disabled && !el.hidden) { el.focus(); return; }
  }
}

// "USB-SERIAL CH340 · 1A86:7523 · SN A50285BI", each part only when known.
export function portInfoText(p) {
  if (!p) return "";
  const parts = [];
  if (p.description) parts.push(String(p.description));
  if (p.vid && p.pid) parts.push(p.vid + ":" + p.pid);
  if (p.serial) parts.push(tr("portSerial", { serial: p.serial }));
  return parts.join(" · ");
}

// "2026-12-19T10:32:05+02:00" as {date: "2026-12-19", time: "10:32:05"}.
export function atParts(at) {
  const text = String(at || "");
  return { date: text.slice(0, 10), time: text.slice(11, 19) };
}

// Saves text through the browser's download, from a blob made in the page.
export function saveText(fileName, text, type) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type }));
  link.download = fileName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}
