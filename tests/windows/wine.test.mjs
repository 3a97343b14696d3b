// The Windows executable under Wine: its own Win32 code (secure random, the
// URL file, QueryDosDeviceW, the kernel32 serial port, FormatMessageW) driven
// from outside as the page would, with the simulated tag on a
// pseudo-terminal that Wine knows as COM7. Run by scripts/test-windows.sh,
// which makes the Wine prefix and registers the port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { VERSION, call, logs, openSession, startChild, startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { COM_DIR, EXE, peImports, startWineProgram, windowsPath } from './harness_wine.mjs';

// The DLLs the loader always takes from the system directory; one list for
// this test and scripts/build-windows.sh.
const KNOWN_DLLS = new Set(
  readFileSync(new URL('../../cmake/windows/known-dlls.txt', import.meta.url), 'utf8')
    .split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#')));
// bcrypt.dll and mswsock.dll of a stranger (planted_dll.cpp), built with the
// .exe; scripts/test-windows.sh says where.
const PLANTED_DIR = process.env.PV_WINDOWS_PLANTED_DIR;
// Helper programs built for Windows (message_box_reader.cpp).
const HELPERS_DIR = process.env.PV_WINDOWS_HELPERS_DIR;

const post = (prog, path, body) => call(prog, path, { method: 'POST', body });
const notes = async (prog, after = 0) =>
  (await logs(prog, after)).filter((e) => e.kind === '--').map((e) => e.text);

async function ended(prog, ms = 15000) {
  return Promise.race([prog.exited, sleep(ms).then(() => null)]);
}

test('starts without a word on any console, serves the page and its scripts, lists COM7, and ends by /api/exit', async () => {
  const prog = await startWineProgram();
  try {
    // 48 hex digits: the token came from BCryptGenRandom, not the clock.
    assert.match(prog.url, /^http:\/\/127\.0\.0\.1:[1-9]\d*\/\?token=[0-9a-f]{48}$/);
    const status = await call(prog, '/api/status');
    assert.deepEqual(status.json, { busy: false, connected: false, ok: true, port: '', step: '', version: VERSION });

    // The page's scripts are built into the .exe, each served as it is in the sources.
    const page = await fetch(prog.url);
    assert.match(await page.text(), /<script type="module" src="\/page\/app\.js"><\/script>/);
    const pageDir = new URL('../../src/web/page/', import.meta.url);
    for (const name of readdirSync(pageDir).filter((n) => n.endsWith('.js'))) {
      const script = await fetch(`${prog.base}/page/${name}`);
      assert.equal(script.status, 200, name);
      assert.equal(script.headers.get('content-type'), 'text/javascript; charset=utf-8', name);
      assert.ok((await script.text()) === readFileSync(new URL(name, pageDir), 'utf8'), `${name} as in the sources`);
    }

    const ports = await call(prog, '/api/ports');
    assert.equal(ports.status, 200, ports.text);
    const names = ports.json.ports;
    assert.ok(names.includes('COM7'), `COM7 in ${JSON.stringify(names)}`);
    for (const n of names) assert.match(n, /^COM\d+$/);
    const numbers = names.map((n) => Number(n.slice(3)));
    assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b), 'ascending by number');

    const bye = await call(prog, '/api/exit', { method: 'POST' });
    assert.deepEqual([bye.status, bye.text], [200, '{"ok":true}\n']);
    const end = await ended(prog);
    assert.ok(end, 'the program ended after /api/exit');
    assert.deepEqual([end.code, end.signal], [0, null]);
    assert.deepEqual(prog.output(), { stdout: '', stderr: '' });
  } finally {
    prog.kill();
  }
});

test('connect, read and apply over the Win32 serial port; after the restart COM7 opens again', async () => {
  // Replies in small pieces: a reply spans several ReadFile calls, each ended
  // by the port's timeouts.
  const sim = await startTagsim(COM_DIR, ['--id', '5', '--network', '17', '--air', '850',
    '--filter', '1', '--split', '5', '--restart-delay', '1000']);
  const prog = await startWineProgram();
  try {
    const opened = await post(prog, '/api/connect', { port: 'com7' });
    assert.deepEqual([opened.status, opened.json], [200, { ok: true, port: 'COM7' }]);
    assert.deepEqual(await notes(prog), ['COM OPEN COM7 115200 8N1']);

    const read = await post(prog, '/api/read');
    assert.equal(read.status, 200, read.text);
    assert.deepEqual(read.json.config, { air: 0, filter: 1, id: 5, network: '0017', role: 0 });

    const seq = (await logs(prog)).at(-1).seq;
    const applied = await post(prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
    assert.equal(applied.status, 200, applied.text);
    assert.deepEqual(applied.json, {
      config: { air: 0, filter: 1, id: 9, network: '0042', role: 0 }, connected: false, ok: true, record: '',
    });
    // The read, then the apply's read twice and its verification three times.
    assert.deepEqual(sim.state().commands, ['AT+GETCFG?', 'AT+GETPAN?',
      'AT+GETCFG?', 'AT+GETPAN?', 'AT+GETCFG?', 'AT+GETPAN?', 'AT+SETCFG=9,0,0,1', 'AT+SETPAN=0042',
      'AT+GETCFG?', 'AT+GETPAN?', 'AT+GETCFG?', 'AT+GETPAN?', 'AT+GETCFG?', 'AT+GETPAN?',
      'AT+SETRPT=1', 'AT+SAVE', 'AT+RESTART']);
    assert.deepEqual(sim.state().saved, { ...sim.state().saved, id: 9, network: 42, reporting: 1 });
    // Wine's ReadFile on a pseudo-terminal whose other end closed returns
    // nothing rather than failing, so the restart note may be missing; the
    // port is closed either way.
    const after = (await notes(prog, seq)).filter((t) => t !== 'Restart disconnected the COM port (normal)');
    assert.deepEqual(after, ['TAG UPDATED AND VERIFIED: TAG 9 / NETWORK 0042', 'COM CLOSED']);

    // The tag comes back on a new pseudo-terminal behind the same link, as a
    // USB tag comes back under its COM name.
    await waitFor(() => existsSync(join(COM_DIR, 'COM7')), { what: 'the tag back from its restart' });
    const again = await post(prog, '/api/connect', { port: 'COM7' });
    assert.equal(again.status, 200, again.text);
    const reread = await post(prog, '/api/read');
    assert.deepEqual(reread.json.config, { air: 0, filter: 1, id: 9, network: '0042', role: 0 });

    const bye = await call(prog, '/api/exit', { method: 'POST' });
    assert.equal(bye.status, 200);
    const end = await ended(prog);
    assert.deepEqual(end && [end.code, end.signal], [0, null]);
    assert.deepEqual(prog.output(), { stdout: '', stderr: '' });
  } finally {
    prog.kill();
    sim.stop();
  }
});

test('a batch of COM7 alone: planned, applied on a thread of its own, recorded and confirmed after the restart', async () => {
  const sim = await startTagsim(COM_DIR, ['--id', '5', '--network', '17', '--restart-delay', '1000']);
  const prog = await startWineProgram();
  try {
    const planned = await post(prog, '/api/batch/plan', { ports: ['com7'], network: '0300', from: 20, to: 21 });
    assert.equal(planned.status, 200, planned.text);
    const [item] = planned.json.plan.items;
    assert.deepEqual([item.port, item.fromId, item.fromNetwork, item.toId, item.state], ['COM7', 5, '0017', 20, 'planned']);
    assert.equal((await post(prog, '/api/batch/start', { plan: planned.json.plan.id, keepGoing: false })).status, 200);
    const done = await waitFor(async () => {
      const b = (await call(prog, '/api/batch')).json;
      return b.running ? null : b;
    }, { timeout: 60000, what: 'the batch to end' });
    assert.deepEqual(done.items.map((i) => [i.state, i.ok, i.error, i.restart]), [['done', true, '', 'confirmed']]);
    assert.deepEqual([sim.state().saved.id, sim.state().saved.network], [20, 300]);
    // Its lines name the port; the record has the apply and its restart.
    const lines = (await logs(prog)).filter((e) => e.port === 'COM7').map((e) => e.text);
    assert.ok(lines.includes('AT+SETPAN=0300') && lines.includes('RESTART CONFIRMED: TAG 20 / NETWORK 0300 ON COM7'), lines.join('\n'));
    const [entry] = (await call(prog, '/api/records?network=0300')).json.entries;
    assert.deepEqual([entry.port, entry.toId, entry.ok, entry.restart], ['COM7', 20, true, 'confirmed']);
  } finally {
    prog.kill();
    sim.stop();
  }
});

test('a COM port that does not exist: "cannot open", what it means, and the system\'s own message', async () => {
  const prog = await startWineProgram();
  try {
    // Names that are no COM port never reach CreateFileW: a device path or a
    // printer port must not open through this field.
    for (const port of ['COM1234', 'COM', 'COM7 ', '\\\\.\\COM7', 'LPT1', 'COM7:']) {
      const bad = await post(prog, '/api/connect', { port });
      assert.deepEqual([bad.status, bad.json.error], [400, 'invalid COM port'], port);
    }
    const got = await post(prog, '/api/connect', { port: 'com9' });
    assert.equal(got.status, 400, got.text);
    // The name as given, what ERROR_FILE_NOT_FOUND means for the
    // technician, then FormatMessageW's text for it (Wine's wording, or
    // Windows' own), without its line break.
    const m = /^cannot open com9: the port is gone or not answering; [^:]+: (.*)$/s.exec(got.json.error);
    assert.ok(m, got.json.error);
    assert.ok(['File not found.', 'The system cannot find the file specified.'].includes(m[1]),
      `system text: ${JSON.stringify(m[1])}`);
    assert.deepEqual(await notes(prog), [], 'nothing was opened, so nothing was closed');
    const status = await call(prog, '/api/status');
    assert.deepEqual([status.json.connected, status.json.port], [false, '']);
  } finally {
    prog.kill();
  }
});

test('port details from SetupAPI: COM7 answers with empty details and no error', async () => {
  const prog = await startWineProgram();
  try {
    const names = (await call(prog, '/api/ports')).json.ports;
    const r = await call(prog, '/api/port-info');
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.ports.map((p) => p.name), names, 'the names and order of /api/ports');
    // Wine's Ports device class does not hold the link it was given as COM7.
    // Each port also has its generation, a number of this run (how the page
    // tells a tag swapped in the same socket).
    const { generation, ...com7 } = r.json.ports.find((p) => p.name === 'COM7');
    assert.ok(Number.isInteger(generation) && generation > 0, String(generation));
    assert.deepEqual(com7, { name: 'COM7', description: '', manufacturer: '', vid: '', pid: '', serial: '' });
    for (const p of r.json.ports) {
      assert.deepEqual(Object.keys(p), ['name', 'description', 'manufacturer', 'vid', 'pid', 'serial', 'generation']);
    }
    const wrong = await call(prog, '/api/port-info', { method: 'POST' });
    assert.deepEqual([wrong.status, wrong.text], [405, '{"code":"wrong-method","error":"GET required","ok":false}\n']);
    assert.deepEqual(prog.output(), { stdout: '', stderr: '' });
  } finally {
    prog.kill();
  }
});

test('imports only KnownDLLs, and a bcrypt.dll or mswsock.dll left beside the .exe never runs', async () => {
  const { imports, delayImports } = peImports(EXE);
  assert.ok(imports.length > 0, 'the import table was read');
  const foreign = imports.filter((d) => !KNOWN_DLLS.has(d.dll.toLowerCase()))
    .map((d) => `${d.dll}: ${d.functions.join(', ')}`);
  assert.deepEqual(foreign, [], 'every imported DLL is a KnownDLL');
  assert.deepEqual(delayImports, [], 'nothing is delay-loaded');

  // A Downloads folder: the program with two strangers beside it, and the
  // program started there. Wine prefers its built-in bcrypt and mswsock;
  // told to prefer DLL files, it looks for them as Windows does, beside the
  // .exe first, so a DLL imported by name would be taken from there.
  assert.ok(PLANTED_DIR, 'PV_WINDOWS_PLANTED_DIR names the planted DLLs');
  const dir = tempDir('pv-wine-planted-');
  const exe = join(dir, 'pv-tag-configurator.exe');
  copyFileSync(EXE, exe);
  for (const dll of ['bcrypt.dll', 'mswsock.dll']) copyFileSync(join(PLANTED_DIR, dll), join(dir, dll));
  const overrides = [process.env.WINEDLLOVERRIDES, 'bcrypt,mswsock=n,b'].filter(Boolean).join(';');
  const prog = await startWineProgram({ exe, cwd: dir, env: { WINEDLLOVERRIDES: overrides } });
  try {
    // The planted BCryptGenRandom gives zeros; the real one, random bytes.
    assert.match(prog.token, /^[0-9a-f]{48}$/);
    assert.notEqual(prog.token, '0'.repeat(48), 'the token came from the planted bcrypt.dll');
    // Every connection goes through AcceptEx, which the planted mswsock.dll
    // refuses: the page, the API and a second connection all answer.
    const page = await fetch(`${prog.base}/?token=${prog.token}`);
    assert.equal(page.status, 200);
    assert.match(await page.text(), /<html/i);
    const status = await call(prog, '/api/status');
    assert.deepEqual([status.status, status.json.ok], [200, true]);
    const ports = await call(prog, '/api/ports');
    assert.ok(ports.json.ports.includes('COM7'), ports.text);
    const bye = await call(prog, '/api/exit', { method: 'POST' });
    assert.equal(bye.status, 200);
    const end = await ended(prog);
    assert.deepEqual(end && [end.code, end.signal], [0, null]);
    assert.deepEqual(readdirSync(dir).filter((f) => f.endsWith('.ran')), [], 'a planted DLL ran');
  } finally {
    prog.kill();
  }
});

// Where the program's default record folder lies in the prefix: the
// folder /api/records names (C:\users\<user>\AppData\Local\...), on drive C:.
function unixPathOf(windowsFolder) {
  const m = /^([A-Za-z]):\\(.*)$/.exec(windowsFolder);
  assert.ok(m, windowsFolder);
  return join(process.env.WINEPREFIX, `drive_${m[1].toLowerCase()}`, ...m[2].split('\\'));
}

function recordLines(path) {
  const good = [];
  const bad = [];
  for (const line of (existsSync(path) ? readFileSync(path, 'utf8') : '').split('\n')) {
    if (line === '') continue;
    try { good.push(JSON.parse(line)); } catch { bad.push(line); }
  }
  return { good, bad };
}

test('an apply\'s line is in %LOCALAPPDATA%\\PV Tag Configurator\\records before its reply, and survives TerminateProcess', async () => {
  const sim = await startTagsim(COM_DIR, ['--id', '5', '--network', '17', '--restart-delay', '300']);
  const env = { ZORIVANTEL_PV_STATION: 'WINE-1' };
  const applyOnce = async (prog, id, network) => {
    await waitFor(async () => existsSync(join(COM_DIR, 'COM7'))
      && (await post(prog, '/api/connect', { port: 'COM7' })).status === 200, { what: 'COM7', interval: 100 });
    const read = await post(prog, '/api/read');
    assert.equal(read.status, 200, read.text);
    return post(prog, '/api/apply', { id, network, expectedId: read.json.config.id });
  };
  let prog = await startWineProgram({ env });
  try {
    const first = (await call(prog, '/api/records')).json;
    assert.match(first.folder, /^[A-Z]:\\users\\[^\\]+\\AppData\\Local\\PV Tag Configurator\\records$/);
    const file = join(unixPathOf(first.folder), 'WINE-1.jsonl');
    const applied = await applyOnce(prog, 9, '0300');
    assert.equal(applied.status, 200, applied.text);
    assert.equal(applied.json.record, '');
    const line = recordLines(file).good.at(-1);
    assert.deepEqual([line.station, line.port, line.toId, line.toNetwork, line.ok, line.version],
      ['WINE-1', 'COM7', 9, '0300', true, VERSION]);
    assert.match(line.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/);

    // Ended by TerminateProcess (taskkill /F) while its next apply runs.
    const started = Date.now();
    const next = applyOnce(prog, 10, '0301').then((r) => r, () => null);
    await sleep(1000 + Math.random() * 4000);
    const killer = startChild(process.env.PV_WINE ?? 'wine', ['taskkill', '/F', '/IM', 'pv-tag-configurator.exe'], { stdio: 'ignore' });
    await new Promise((done) => killer.on('exit', done));
    const end = await ended(prog);
    assert.ok(end, `the program ended by TerminateProcess (${Date.now() - started} ms after the apply began)`);
    const got = await next;
    const { good, bad } = recordLines(file);
    assert.ok(bad.length <= 1, JSON.stringify(bad));
    if (got?.status === 200) assert.equal(good.at(-1).toNetwork, '0301', 'replied, so written');

    // The next run reads the file back.
    prog = await startWineProgram({ env });
    const back = (await call(prog, '/api/records?limit=0')).json;
    assert.equal(back.unreadable, bad.length);
    assert.ok(back.entries.some((e) => e.toNetwork === '0300' && e.toId === 9 && e.ok));
  } finally {
    prog.kill();
    sim.stop();
  }
});

// The X display for what draws a window: the one every program of the run
// has (scripts/test-windows.sh runs the tests on one, since Wine's desktop
// takes the display of the first window any program asked for), else one
// of the test's own (Xvfb). Resolves with its DISPLAY value.
async function startDisplay() {
  if (process.env.DISPLAY) return process.env.DISPLAY;
  const x = startChild('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '1024x768x24'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  x.stdout.on('data', (d) => { out += d; });
  const n = await waitFor(() => /^\d+\n/.test(out) && out.trim(), { what: 'Xvfb\'s display number' });
  return `:${n}`;
}

// Runs a helper program under Wine; resolves with its exit code and output.
function runHelper(name, args, env) {
  const proc = startChild(process.env.PV_WINE ?? 'wine', [join(HELPERS_DIR, name), ...args],
    { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  return new Promise((res) => proc.on('exit', (code) => res({ code, stdout: stdout.replaceAll('\r\n', '\n') })));
}

test('rundll32 cannot be started: a message box gives the address; the program serves on and still ends by itself', async (t) => {
  assert.ok(HELPERS_DIR, 'PV_WINDOWS_HELPERS_DIR names the helper programs');
  // The prefix's own rundll32.exe, made unstartable for this test alone: an
  // empty file is no program, so CreateProcessW fails on it.
  const rundll32 = join(process.env.WINEPREFIX, 'drive_c', 'windows', 'system32', 'rundll32.exe');
  const kept = `${rundll32}.pv-kept`;
  renameSync(rundll32, kept);
  t.after(() => { rmSync(rundll32, { force: true }); renameSync(kept, rundll32); });
  writeFileSync(rundll32, '');

  // Without a display Wine draws no window and the box returns at once; on
  // a display it stays, as it does on Windows until its OK is pressed.
  const display = await startDisplay();
  const prog = await startWineProgram({ env: { ZORIVANTEL_PV_NO_BROWSER: undefined, DISPLAY: display } });
  try {
    const box = await runHelper('message_box_reader.exe', ['ZORIVANTEL PV Tag Configurator'], { DISPLAY: display });
    assert.equal(box.code, 0, 'no window with the program\'s title showed up');
    const text = box.stdout.trimEnd();
    const m = /^The browser could not be opened on the program's page \(cannot start rundll32: winapi error #\d+\)\.\n/.exec(text);
    assert.ok(m, text);
    assert.equal(text.slice(m[0].length),
      `Open this address in a browser on this computer:\n\n${prog.url}\n\n` +
      'Until the page is open, the program ends by itself 60 to 90 seconds after it started.\n\n' +
      '(Ctrl+C copies this message.)');

    // With the box still up: the page is opened later, then closed, and the
    // program ends by itself once the session's grace is over.
    const session = await openSession(prog);
    const status = await call(prog, '/api/status');
    assert.deepEqual([status.status, status.json.ok], [200, true]);
    assert.ok(!JSON.stringify(await logs(prog)).includes(prog.token), 'the token is in the log');
    session.close();
    const end = await ended(prog);
    assert.ok(end, 'the program ended after its page went away');
    assert.deepEqual([end.code, end.signal], [0, null]);
    assert.deepEqual(prog.output(), { stdout: '', stderr: '' });
  } finally {
    prog.kill();
  }
});

const SESSION_WINDOW = 'ZORIVANTEL PV Tag Configurator session';
const received = (sim) => sim.state()?.commands ?? [];

// What Windows asks a program at a logoff, played by session_end.exe for
// the program's hidden window (Wine has no ShutdownBlockReasonCreate: the
// reason it would show is not seen here, only the answers).
test('a logoff during an apply is held back; when it comes all the same, the cut apply is on record before the end', async () => {
  assert.ok(HELPERS_DIR, 'PV_WINDOWS_HELPERS_DIR names the helper programs');
  // The save takes a while, as on a slow tag: the apply is in flight then.
  const sim = await startTagsim(COM_DIR, ['--id', '5', '--network', '17', '--delay', 'AT+SAVE', '1500']);
  const folder = tempDir('pv-wine-records-');
  const display = await startDisplay();
  const prog = await startWineProgram({ env: { DISPLAY: display, ZORIVANTEL_PV_STATION: 'WINE-1',
    ZORIVANTEL_PV_RECORD_DIR: windowsPath(folder) } });
  try {
    // Nothing under way: the session may end.
    const idle = await runHelper('session_end.exe', [SESSION_WINDOW, 'query'], { DISPLAY: display });
    assert.deepEqual([idle.code, idle.stdout], [0, '1\n']);

    assert.equal((await post(prog, '/api/connect', { port: 'COM7' })).status, 200);
    assert.equal((await post(prog, '/api/read')).status, 200);
    const trigger = join(tempDir('pv-wine-trigger-'), 'go');
    const logoff = runHelper('session_end.exe', [SESSION_WINDOW, 'end', windowsPath(trigger)], { DISPLAY: display });
    const applied = post(prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 }).then((r) => r, () => null);
    await waitFor(() => received(sim).includes('AT+SETRPT=1'), { what: 'the apply to reach its save', timeout: 30000 });
    writeFileSync(trigger, '');
    const said = await logoff;
    assert.deepEqual([said.code, said.stdout], [0, '0\nended\n'], 'held back while applying, then ended');
    const end = await ended(prog);
    assert.ok(end, 'the program ended with the session');
    assert.deepEqual([end.code, end.signal], [0, null]);
    await applied;
    const { good } = recordLines(join(folder, 'WINE-1.jsonl'));
    assert.equal(good.length, 1, JSON.stringify(good));
    assert.deepEqual([good[0].toId, good[0].toNetwork, good[0].ok, good[0].tag], [9, '0042', false, 'maybe-saved']);
    assert.equal(good[0].error, 'interrupted while saving the new values (the program was ending)');
  } finally {
    prog.kill();
    sim.stop();
  }
});

test('rundll32 starts but no browser takes the address: the message box gives it once no page came within 15 s', async (t) => {
  assert.ok(HELPERS_DIR, 'PV_WINDOWS_HELPERS_DIR names the helper programs');
  // The prefix's rundll32.exe, for this test alone a program that starts
  // and opens nothing, as on a desktop with no http handler.
  const rundll32 = join(process.env.WINEPREFIX, 'drive_c', 'windows', 'system32', 'rundll32.exe');
  const kept = `${rundll32}.pv-kept`;
  renameSync(rundll32, kept);
  t.after(() => { rmSync(rundll32, { force: true }); renameSync(kept, rundll32); });
  copyFileSync(join(HELPERS_DIR, 'quiet_opener.exe'), rundll32);

  const display = await startDisplay();
  const started = Date.now();
  const prog = await startWineProgram({ env: { ZORIVANTEL_PV_NO_BROWSER: undefined, DISPLAY: display } });
  try {
    const box = await runHelper('message_box_reader.exe', ['ZORIVANTEL PV Tag Configurator', '60'], { DISPLAY: display });
    assert.equal(box.code, 0, 'no window with the program\'s title showed up');
    assert.ok(Date.now() - started >= 15000, `the box came ${Date.now() - started} ms after the start`);
    assert.equal(box.stdout.trimEnd(),
      'No browser showed the program\'s page within 15 seconds of being asked to open it.\n' +
      `Open this address in a browser on this computer:\n\n${prog.url}\n\n` +
      'Until the page is open, the program ends by itself 60 to 90 seconds after it started.\n\n' +
      '(Ctrl+C copies this message.)');
    // The page opened from the box works.
    const status = await call(prog, '/api/status');
    assert.deepEqual([status.status, status.json.ok], [200, true]);
  } finally {
    prog.kill();
  }
});

// The windowless .exe has no console of its own: --version and --help go to
// the stream it was handed (here a pipe, as a shell's redirection gives),
// an unknown argument is refused on standard error with status 2, and an
// address file that cannot be written ends it with status 1. None of them
// serves a page.
test('--version, --help, an unknown argument and an unwritable address file answer on the streams it was handed', async () => {
  const run = (args, env = {}) => {
    const dir = tempDir('pv-wine-args-');
    const proc = startChild(process.env.PV_WINE ?? 'wine', [EXE, ...args], {
      env: {
        ...process.env, ZORIVANTEL_PV_NO_BROWSER: '1', ZORIVANTEL_PV_TEST_URL_FILE: windowsPath(join(dir, 'url')),
        ZORIVANTEL_PV_RECORD_DIR: windowsPath(join(dir, 'records')), ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    const end = new Promise((res) => proc.on('close', (code) => res({ code, stdout, stderr, served: existsSync(join(dir, 'url')) })));
    return Promise.race([end, sleep(60000).then(() => { proc.kill('SIGKILL'); return { code: 'still running' }; })]);
  };
  assert.deepEqual(await run(['--version']), { code: 0, stdout: `pv-tag-configurator ${VERSION}\n`, stderr: '', served: false });
  const help = await run(['--help']);
  assert.equal(help.code, 0);
  assert.ok(help.stdout.startsWith(`pv-tag-configurator ${VERSION}: `), help.stdout);
  assert.ok(help.stdout.includes('ZORIVANTEL_PV_RECORD_DIR'), help.stdout);
  assert.deepEqual(await run(['/?']), {
    code: 2, stdout: '', served: false,
    stderr: 'pv-tag-configurator: unknown argument "/?": it takes none, or --help or --version (the command line is pv-tag)\n',
  });
  const missing = 'Z:\\no\\such\\folder\\url';
  const unwritable = await run([], { ZORIVANTEL_PV_TEST_URL_FILE: missing });
  assert.equal(unwritable.code, 1, unwritable.stderr);
  assert.match(unwritable.stderr, /^pv-tag-configurator: cannot write the page's address to Z:\\no\\such\\folder\\url \(ZORIVANTEL_PV_TEST_URL_FILE\): winapi error #3\n$/);
});
