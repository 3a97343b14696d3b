// The one support module of the JavaScript tests and benchmarks: it drives
// the real executable and the simulated tag from outside, as the page would
// (start the program with a URL file and a COM directory of its own, call
// the API over loopback, watch the process end), waits for conditions, and
// keeps the list of everything started. tests/browser/harness.mjs adds the
// browsers on top of it.
//
// Every program, simulated tag and other child started here (startChild),
// every folder made (tempDir) and everything handed to atEnd (worlds,
// browsers) is ended when the test file ends, however it ends: after its
// last test (passed or failed), when it is interrupted, and, for the
// processes and folders still left, when the process exits. A test needs no
// clean-up of its own for them, and a failed one leaves nothing running that
// would keep the file from ending.
import { after } from 'node:test';
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, readdirSync, existsSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export { sleep };

export const EXE = process.env.PV_EXE;
export const TAGSIM = process.env.PV_TAGSIM;
// The program's version, as the page and /api/status carry it: the CMake
// project version, the one place it is written (CTest passes it on as
// PV_VERSION; a test run by hand reads it there).
export const VERSION = process.env.PV_VERSION
  ?? readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8')
    .match(/^project\(\S+ VERSION (\d+\.\d+\.\d+)/m)?.[1];

const children = new Set();  // child processes still running
const folders = new Set();   // folders to remove
const closers = new Set();   // async closers of what is not a plain child (worlds, browsers)

// What can be done at once, also on the way out of the process: kill what
// still runs, then remove the folders.
function endNow() {
  for (const proc of children) {
    try { proc.kill('SIGKILL'); } catch { /* already gone */ }
  }
  children.clear();
  for (const d of folders) {
    try { rmSync(d, { recursive: true, force: true }); } catch { /* the process is going anyway */ }
  }
  folders.clear();
}

// Closes the worlds and browsers first (newest first, so a world's pages go
// before their browser), then ends the rest.
async function endAll() {
  for (const close of [...closers].reverse()) {
    closers.delete(close);
    try { await close(); } catch { /* ended anyway below */ }
  }
  endNow();
}

// The root-level hook runs once the file's tests are done, whatever their
// outcome. A benchmark script that imports this module is no test file and
// gets no hook (node:test would print an empty test report for it); its
// children end with its process.
if (process.env.NODE_TEST_CONTEXT !== undefined || /\.test\.[cm]?js$/.test(process.argv[1] ?? '')) after(endAll);
process.on('exit', endNow);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => { endNow(); process.exit(1); });
}

// Starts a child that is ended with the test file at the latest.
export function startChild(file, args, options) {
  const proc = spawn(file, args, options);
  children.add(proc);
  proc.on('exit', () => children.delete(proc));
  return proc;
}

// A fresh folder, removed with the test file at the latest.
export function tempDir(prefix = 'pv-') {
  const d = mkdtempSync(join(tmpdir(), prefix));
  folders.add(d);
  return d;
}

// Registers an async closer that runs when the test file ends, before the
// children are killed. Returns a function that takes it off the list again
// (for what its test closed itself).
export function atEnd(close) {
  closers.add(close);
  return () => closers.delete(close);
}

// Waits until check() returns something truthy and gives that back; fails
// after `timeout` ms, naming `what`. check may be async and may throw, which
// ends the wait with its error (a program that died need not be waited out).
export async function waitFor(check, { timeout = 10000, interval = 20, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

// Starts the executable. Resolves once the start URL is in the URL file.
// `exited` resolves with {code, signal, at} (at: Date.now() when it ended).
// `wrap`: a command that runs the program in its place (exec'ing it, so that
// the process is the program), such as ['prlimit', '--nofile=256:256'].
// `dirMode`: the mode of the program's folder (another user's program must
// be able to write its URL file there). The record folder is one of the
// program's own (`recordDir`) unless env names one: no test writes into the
// user's own record.
export async function startProgram({ comDir, env = {}, noBrowser = true, wrap = [], dirMode } = {}) {
  const dir = tempDir('pv-prog-');
  if (dirMode !== undefined) chmodSync(dir, dirMode);
  const urlFile = env.ZORIVANTEL_PV_TEST_URL_FILE ?? join(dir, 'url');
  comDir ??= join(dir, 'com');
  const recordDir = env.ZORIVANTEL_PV_RECORD_DIR ?? join(dir, 'records');
  const childEnv = {
    ...process.env,
    ZORIVANTEL_PV_TEST_URL_FILE: urlFile,
    ZORIVANTEL_PV_COM_DIR: comDir,
    ZORIVANTEL_PV_RECORD_DIR: recordDir,
    ...(noBrowser ? { ZORIVANTEL_PV_NO_BROWSER: '1' } : {}),
    ...env,
  };
  const proc = wrap.length
    ? startChild(wrap[0], [...wrap.slice(1), EXE], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] })
    : startChild(EXE, [], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => resolve({ code, signal, at: Date.now() }));
  });
  const kill = () => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); };
  const startedAt = Date.now();
  const url = await Promise.race([
    waitFor(() => {
      if (!existsSync(urlFile)) return null;
      const t = readFileSync(urlFile, 'utf8');
      return t.includes('token=') ? t : null;
    }, { what: 'the start URL', timeout: 15000 }),
    exited.then((e) => { throw new Error(`program ended early: ${JSON.stringify(e)} ${stderr}`); }),
  ]);
  const u = new URL(url);
  return {
    proc, url, urlFile, comDir, recordDir, startedAt, exited, kill,
    base: `${u.protocol}//${u.host}`,
    port: Number(u.port),
    token: u.searchParams.get('token'),
    output: () => ({ stdout, stderr }),
  };
}

// One API call. `token` defaults to the program's own; pass null to send none.
export async function call(prog, path, { method = 'GET', body, token, headers = {}, signal } = {}) {
  const h = { ...headers };
  const t = token === undefined ? prog.token : token;
  if (t !== null) h['X-Pellavorn-Token'] = t;
  let payload = body;
  if (body !== undefined && typeof body !== 'string') {
    payload = JSON.stringify(body);
    h['Content-Type'] ??= 'application/json';
  }
  const res = await fetch(prog.base + path, { method, body: payload, headers: h, redirect: 'manual', signal });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, headers: res.headers, text, json };
}

// Opens a page session; resolves once ": connected" has arrived. close()
// drops the connection as a closing tab would.
export async function openSession(prog) {
  const ac = new AbortController();
  const res = await fetch(prog.base + '/api/session', {
    headers: { 'X-Pellavorn-Token': prog.token }, signal: ac.signal,
  });
  const reader = res.body.getReader();
  let got = '';
  while (!got.includes('\n\n')) {
    const { value, done } = await reader.read();
    if (done) break;
    got += Buffer.from(value).toString();
  }
  const ended = (async () => {
    try { for (;;) { const { done } = await reader.read(); if (done) return; } } catch { /* aborted */ }
  })();
  return { res, first: got, ended, close: () => ac.abort() };
}

// The log entries after a sequence number.
export async function logs(prog, after = 0) {
  const r = await call(prog, `/api/logs?after=${after}`);
  return r.json.entries;
}

// Starts the simulated tag on a pseudo-terminal linked as `name` in comDir.
export async function startTagsim(comDir, args = [], { name = 'COM7' } = {}) {
  const dir = tempDir('pv-sim-');
  const stateFile = join(dir, 'state.json');
  const readyFile = join(dir, 'ready');
  const proc = startChild(TAGSIM, ['--com-dir', comDir, '--name', name, '--state-file', stateFile,
    '--ready-file', readyFile, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const stop = () => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM'); };
  await Promise.race([
    waitFor(() => existsSync(readyFile), { what: 'the simulated tag', timeout: 10000 }),
    exited.then((e) => { throw new Error(`tagsim ended early: ${JSON.stringify(e)} ${stderr}`); }),
  ]);
  return {
    proc, stateFile, exited, stop, name,
    state: () => (existsSync(stateFile) ? JSON.parse(readFileSync(stateFile, 'utf8')) : null),
  };
}

// The program's worker threads alive now, busy or idle, as the pool names
// them (the system's own list of the process's threads).
export function workerThreads(prog) {
  let n = 0;
  for (const t of readdirSync(`/proc/${prog.proc.pid}/task`)) {
    try {
      if (readFileSync(`/proc/${prog.proc.pid}/task/${t}/comm`, 'utf8').trim() === 'pv-worker') n++;
    } catch { /* the thread ended meanwhile */ }
  }
  return n;
}

export function fileMode(path) {
  return statSync(path).mode & 0o777;
}

// Sends raw request bytes (for targets that fetch would normalise, such as
// dot segments) and resolves with {status, headers, raw} once the server has
// closed the connection; fails when it has not within `timeout` ms.
export async function rawRequest(prog, bytes, { timeout = 15000 } = {}) {
  const net = await import('node:net');
  return new Promise((resolve, reject) => {
    const sock = net.connect(prog.port, '127.0.0.1', () => sock.end(bytes));
    let raw = '';
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`no reply and close within ${timeout} ms; got ${JSON.stringify(raw.slice(0, 200))}`));
    }, timeout);
    sock.on('data', (d) => { raw += d; });
    sock.on('error', (e) => { clearTimeout(timer); reject(e); });
    sock.on('close', () => {
      clearTimeout(timer);
      const [head] = raw.split('\r\n\r\n');
      const lines = head.split('\r\n');
      const status = Number(lines[0].split(' ')[1]);
      const headers = {};
      for (const l of lines.slice(1)) {
        const i = l.indexOf(':');
        if (i > 0) headers[l.slice(0, i).toLowerCase()] ??= l.slice(i + 1).trim();
      }
      resolve({ status, headers, raw });
    });
  });
}
