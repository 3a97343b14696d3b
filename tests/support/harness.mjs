// Drives the real executable and the simulated tag from outside, as the page
// would: start the program with a URL file and a COM directory of its own,
// call the API over loopback, and watch the process end.
//
// Every program and simulated tag started here is ended when the test file
// ends, however it ends: after its last test (passed or failed), when it is
// interrupted, and, for what is still left, when the process exits. A test
// needs no clean-up of its own for them, and a failed one leaves nothing
// running that would keep the file from ending.
import { after } from 'node:test';
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, readdirSync, existsSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const EXE = process.env.PV_EXE;
export const TAGSIM = process.env.PV_TAGSIM;

const children = new Set();  // processes still running: { proc }
const cleanups = new Set();  // folders to remove
function endChildren() {
  for (const proc of children) {
    try { proc.kill('SIGKILL'); } catch { /* already gone */ }
  }
  children.clear();
}
function endAll() {
  endChildren();
  for (const c of cleanups) {
    try { c(); } catch { /* the process is going anyway */ }
  }
  cleanups.clear();
}
// A root-level hook: runs once the file's tests are done, whatever their outcome.
after(endAll);
process.on('exit', endAll);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => { endAll(); process.exit(1); });
}

// Starts a child that is ended with the test file at the latest.
function startChild(file, args, options) {
  const proc = spawn(file, args, options);
  children.add(proc);
  proc.on('exit', () => children.delete(proc));
  return proc;
}

export function tempDir(prefix = 'pv-') {
  const d = mkdtempSync(join(tmpdir(), prefix));
  cleanups.add(() => rmSync(d, { recursive: true, force: true }));
  return d;
}

export async function waitFor(check, { timeout = 10000, interval = 20, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

// Starts the executable. Resolves once the start URL is in the URL file.
// `exited` resolves with {code, signal, at} (at: Date.now() when it ended).
// `wrap`: a command that runs the program in its place (exec'ing it, so that
// the process is the program), such as ['prlimit', '--nofile=256:256'].
// `dirMode`: the mode of the program's folder (another user's program must
// be able to write its URL file there).
export async function startProgram({ comDir, env = {}, noBrowser = true, wrap = [], dirMode } = {}) {
  const dir = tempDir('pv-prog-');
  if (dirMode !== undefined) chmodSync(dir, dirMode);
  const urlFile = env.ZORIVANTEL_PV_TEST_URL_FILE ?? join(dir, 'url');
  comDir ??= join(dir, 'com');
  const childEnv = {
    ...process.env,
    ZORIVANTEL_PV_TEST_URL_FILE: urlFile,
    ZORIVANTEL_PV_COM_DIR: comDir,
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
    proc, url, urlFile, comDir, startedAt, exited, kill,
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
