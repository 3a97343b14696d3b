// pv-tag.exe under Wine: the command line's Win32 code (the console streams,
// QueryDosDeviceW and SetupAPI for the ports, the kernel32 serial port and
// its share mode, the console's interrupt) against the simulated tag that
// Wine knows as COM7, and the record on disk through the Win32 file calls.
// Run by scripts/test-windows.sh, one file at a time, as the files share
// COM7.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { COM_DIR, EXE, peImports, windowsPath } from './harness_wine.mjs';

const CLI = join(dirname(EXE), 'pv-tag.exe');
const WINE = process.env.PV_WINE ?? 'wine';
const KNOWN_DLLS = new Set(
  readFileSync(new URL('../../cmake/windows/known-dlls.txt', import.meta.url), 'utf8')
    .split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#')));

// Runs pv-tag.exe under Wine to its end: {code, stdout, stderr}. `stdout`
// other than 'pipe' is what standard output is: a descriptor, or 'closed'
// (the shell's >&-); `env` adds to the environment.
function runCli(args, { whileRunning, station = 'WINE-1', stdout: out = 'pipe', env: more = {} } = {}) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, ZORIVANTEL_PV_STATION: station, ...more };
    delete env.ZORIVANTEL_PV_COM_DIR; // under Wine the ports are found the Windows way
    const proc = out === 'closed'
      ? spawn('sh', ['-c', 'exec "$0" "$@" >&-', WINE, CLI, ...args], { env, stdio: ['ignore', 'ignore', 'pipe'] })
      : spawn(WINE, [CLI, ...args], { env, stdio: ['ignore', out, 'pipe'] });
    let stdout = '';
    let stderr = '';
    if (out === 'pipe') proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    const killer = setTimeout(() => proc.kill('SIGKILL'), 120000);
    proc.on('close', (code, signal) => {
      clearTimeout(killer);
      resolve({ code, signal, stdout, stderr });
    });
    whileRunning?.(proc);
  });
}

const json = (run) => JSON.parse(run.stdout);
const received = (sim) => sim.state()?.commands ?? [];

test('a console program importing only KnownDLLs', () => {
  const b = readFileSync(CLI);
  const pe = b.readUInt32LE(0x3c);
  // IMAGE_SUBSYSTEM_WINDOWS_CUI (3) in the optional header.
  assert.equal(b.readUInt16LE(pe + 24 + 68), 3, 'console subsystem');
  const { imports, delayImports } = peImports(CLI);
  assert.ok(imports.length > 0, 'the import table was read');
  const foreign = imports.filter((d) => !KNOWN_DLLS.has(d.dll.toLowerCase()))
    .map((d) => `${d.dll}: ${d.functions.join(', ')}`);
  assert.deepEqual(foreign, [], 'every imported DLL is a KnownDLL');
  assert.deepEqual(delayImports, [], 'nothing is delay-loaded');
});

test('ports, read, apply and record on COM7, each exit status of the usage, the port and the record', async () => {
  const sim = await startTagsim(COM_DIR, ['--id', '5', '--network', '17', '--split', '5']);
  try {
    const ports = await runCli(['ports', '--json']);
    assert.equal(ports.code, 0, ports.stderr);
    assert.ok(json(ports).ports.some((p) => p.name === 'COM7'), ports.stdout);

    const read = await runCli(['read', 'com7', '--json']);
    assert.equal(read.code, 0, read.stderr);
    assert.deepEqual(json(read), { config: { air: 1, filter: 1, id: 5, network: '0017', role: 0 }, ok: true, port: 'COM7' });

    const usage = await runCli(['apply', 'COM7', '--id', '64', '--network', '0042', '--json']);
    assert.equal(usage.code, 2);
    assert.match(json(usage).error, /^--id: "64" is not a Tag ID/);

    const missing = await runCli(['read', 'COM9', '--json']);
    assert.equal(missing.code, 3);
    assert.match(json(missing).error, /^cannot open COM9: /);

    const other = await runCli(['apply', 'COM7', '--id', '9', '--network', '0042', '--expect-id', '7', '--json']);
    assert.equal(other.code, 1);
    assert.deepEqual([json(other).tag, received(sim).filter((c) => c.startsWith('AT+SET'))], ['unchanged', []]);

    // The apply, its restart confirmed by a read once the tag is back, and
    // both lines in the station's file of the folder given.
    const folder = tempDir('pv-wine-records-');
    const applied = await runCli(['apply', 'COM7', '--id', '9', '--network', '0042', '--expect-id', '5', '--json',
      '--record-dir', windowsPath(folder)]);
    assert.equal(applied.code, 0, applied.stderr);
    assert.deepEqual(json(applied), {
      config: { air: 1, filter: 1, id: 9, network: '0042', role: 0 }, ok: true, port: 'COM7', record: '', restart: 'confirmed',
    });
    assert.deepEqual([sim.state().saved.id, sim.state().saved.network], [9, 42]);
    assert.equal(applied.stderr, '');
    assert.deepEqual(readdirSync(folder), ['WINE-1.jsonl']);
    const lines = readFileSync(join(folder, 'WINE-1.jsonl'), 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
    assert.deepEqual(lines.map((l) => [l.station, l.seq, l.restart ?? l.toId]), [['WINE-1', 1, 9], ['WINE-1', 1, 'confirmed']]);

    const record = await runCli(['record', '--json', '--record-dir', windowsPath(folder), '--network', '42']);
    assert.equal(record.code, 0, record.stderr);
    const got = json(record);
    assert.deepEqual([got.ok, got.folder, got.unreadable], [true, windowsPath(folder), 0]);
    assert.deepEqual(got.entries.map((e) => [e.station, e.port, e.fromId, e.toId, e.toNetwork, e.ok, e.restart, e.saved]),
      [['WINE-1', 'COM7', 5, 9, '0042', true, 'confirmed', true]]);
    assert.equal(got.entries[0].run, lines[0].run);

    // A file where the record folder should be: the tag is set all the
    // same, and the exit status says the record is not.
    const file = join(tempDir('pv-wine-records-'), 'records');
    writeFileSync(file, '');
    const unsaved = await runCli(['apply', 'COM7', '--id', '10', '--network', '0042', '--expect-id', '9', '--json',
      '--record-dir', windowsPath(file)]);
    assert.equal(unsaved.code, 5, unsaved.stderr);
    assert.match(json(unsaved).record, /is a file, not a folder/);
    assert.match(unsaved.stderr, /^The record could not be saved: /);
    assert.equal(sim.state().saved.id, 10);
  } finally {
    sim.stop();
  }
});

// The port held by another program (3, "in use") is tested natively only:
// Wine lets a second process open a serial device that the first opened
// with share mode 0 (seen with the windowless program holding COM7), where
// Windows' serial drivers refuse it.
test('a silent tag: exit status 4', async () => {
  const silent = await startTagsim(COM_DIR, ['--silent']);
  try {
    const run = await runCli(['read', 'COM7', '--json']);
    assert.equal(run.code, 4, run.stderr);
    assert.equal(json(run).error, 'GETCFG failed: no valid response was received from the tag');
  } finally {
    silent.stop();
  }
});

test('Hebrew messages reach a pipe as UTF-8', async () => {
  const run = await runCli(['apply', 'COM7', '--id', '70', '--network', '0042', '--lang', 'he']);
  assert.equal(run.code, 2);
  assert.match(run.stderr, /^pv-tag: --id: "70" אינו Tag ID; נדרש מספר שלם 0 עד 63\r?\n/);
});

// WriteFile to a full disk, and to a standard output that is closed.
test('a result that cannot be written: exit status 6, and a failed command keeps its own', async () => {
  const full = openSync('/dev/full', 'w');
  try {
    for (const stdout of [full, 'closed']) {
      for (const args of [['--version'], ['ports', '--json']]) {
        const r = await runCli(args, { stdout });
        assert.equal(r.code, 6, `${args.join(' ')}: ${r.stderr}`);
        assert.match(r.stderr, /^pv-tag: the result could not be written to standard output: .+\r?\n$/);
      }
      const failed = await runCli(['read', 'COM9', '--json'], { stdout });
      assert.equal(failed.code, 3);
      assert.match(failed.stderr, /\npv-tag: the result could not be written to standard output: /);
    }
  } finally {
    closeSync(full);
  }
});

test('SIGINT during an apply: the port closed, exit status 130, and what the tag may hold', async () => {
  const sim = await startTagsim(COM_DIR);
  try {
    const run = await runCli(['apply', 'COM7', '--id', '9', '--network', '0042', '--expect-id', '5', '--json'], {
      whileRunning: async (proc) => {
        await waitFor(() => received(sim).some((c) => c.startsWith('AT+SETCFG=')), { timeout: 30000, what: 'the first write' });
        proc.kill('SIGINT');
      },
    });
    assert.equal(run.code, 130, `${run.code} ${run.signal} ${run.stderr}`);
    assert.deepEqual(json(run), { error: 'interrupted', exit: 130, ok: false, tag: 'unsaved' });
    assert.ok(!received(sim).includes('AT+SAVE'));
    const again = await runCli(['read', 'COM7']);
    assert.equal(again.code, 0, again.stderr);
  } finally {
    sim.stop();
  }
});

test('a batch of the one port COM7: planned, configured, confirmed and on record, as one JSON object', async () => {
  const sim = await startTagsim(COM_DIR, ['--id', '5', '--network', '17']);
  try {
    const folder = tempDir('pv-wine-records-');
    const run = await runCli(['batch', '--ports', 'com7', '--network', '0042', '--ids', '30-31', '--yes', '--json',
      '--record-dir', windowsPath(folder)]);
    assert.equal(run.code, 0, run.stderr);
    const got = json(run);
    assert.deepEqual([got.ok, got.exit, got.record, got.counts], [true, 0, '', { done: 1, failed: 0, skipped: 0, unplanned: 0 }]);
    assert.deepEqual(got.items.map((i) => [i.port, i.fromId, i.fromNetwork, i.toId, i.toNetwork, i.state, i.restart, i.exit]),
      [['COM7', 5, '0017', 30, '0042', 'done', 'confirmed', 0]]);
    assert.deepEqual([sim.state().saved.id, sim.state().saved.network], [30, 42]);
    assert.match(run.stderr, /\nCOM7 done: Tag 30 \/ Network 0042, confirmed after restart\r?\n/);
    const lines = readFileSync(join(folder, 'WINE-1.jsonl'), 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
    assert.deepEqual(lines.map((l) => [l.port, l.restart ?? l.toId]), [['COM7', 30], [undefined, 'confirmed']]);
  } finally {
    sim.stop();
  }
});

// Runs a program under Wine to its end: {code, stdout}.
function runWine(args, env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(WINE, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'ignore'] });
    let stdout = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.on('error', reject);
    proc.on('close', (code) => resolve({ code, stdout }));
  });
}

// A composite USB device in the prefix's device tree, as Windows keeps one:
// its serial port COM7 is the device's first interface (MI_00), with a
// Hebrew name, and the device above it carries the serial number. Wine's
// SetupAPI reads such keys as it reads its own devices; the parent comes
// from the DEVPKEY_Device_Parent property (Wine's CM_Get_Parent knows no
// parents). Removed with the test.
const ENUM = 'HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\USB';
const INTERFACE = `${ENUM}\\VID_1A86&PID_55D2&MI_00\\6&1234&0&0000`;
const PARENT_ID = 'USB\\VID_1A86&PID_55D2\\SN0042';
async function compositeCOM7(t) {
  const parentProperty = [...Buffer.from(`${PARENT_ID}\0`, 'utf16le')].map((b) => b.toString(16).padStart(2, '0')).join(',');
  const text = ['Windows Registry Editor Version 5.00', '',
    `[${ENUM}\\VID_1A86&PID_55D2\\SN0042]`, '"DeviceDesc"="USB Composite Device"', '',
    `[${INTERFACE}]`, '"ClassGUID"="{4d36e978-e325-11ce-bfc1-08002be10318}"',
    '"FriendlyName"="מתאם טורי (COM7)"', '"DeviceDesc"="מתאם טורי"', '"Mfg"="יצרן"', '',
    `[${INTERFACE}\\Device Parameters]`, '"PortName"="COM7"', '',
    `[${INTERFACE}\\Properties\\{4340a6c5-93fa-4706-972c-7b648008a5a7}\\0008]`, `@=hex(ffff0012):${parentProperty}`, ''].join('\r\n');
  const file = join(tempDir('pv-wine-reg-'), 'device.reg');
  writeFileSync(file, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, 'utf16le')]));
  t.after(async () => {
    for (const key of ['VID_1A86&PID_55D2&MI_00', 'VID_1A86&PID_55D2']) await runWine(['reg', 'delete', `${ENUM}\\${key}`, '/f']);
  });
  assert.equal((await runWine(['regedit', '/S', windowsPath(file)])).code, 0, 'regedit took the device');
}

// wmain's UTF-16 arguments: a Hebrew folder reaches the file calls whole,
// where main's ANSI ones turned it into question marks ("Invalid name").
test('a Hebrew --record-dir, and a composite device\'s port: its Hebrew name and the serial of the device above it reach the record', async (t) => {
  await compositeCOM7(t);
  const sim = await startTagsim(COM_DIR, ['--id', '5', '--network', '17']);
  try {
    // Arguments from a UTF-8 locale, as a Linux terminal gives them to Wine.
    const env = { LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' };
    const ports = await runCli(['ports', '--json'], { env });
    assert.equal(ports.code, 0, ports.stderr);
    assert.deepEqual(json(ports).ports.find((p) => p.name === 'COM7'),
      { name: 'COM7', description: 'מתאם טורי', manufacturer: 'יצרן', vid: '1A86', pid: '55D2', serial: 'SN0042' });

    const folder = join(tempDir('pv-wine-records-'), 'רשומות', 'עמדה 1');
    const applied = await runCli(['apply', 'COM7', '--id', '9', '--network', '0042', '--expect-id', '5', '--json',
      '--record-dir', windowsPath(folder)], { env });
    assert.equal(applied.code, 0, applied.stderr);
    const lines = readFileSync(join(folder, 'WINE-1.jsonl'), 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
    assert.deepEqual([lines[0].port, lines[0].description, lines[0].serial, lines[0].toId], ['COM7', 'מתאם טורי', 'SN0042', 9]);

    const record = await runCli(['record', '--json', '--record-dir', windowsPath(folder)], { env });
    assert.equal(record.code, 0, record.stderr);
    assert.equal(json(record).folder, windowsPath(folder));
    assert.deepEqual(json(record).entries.map((e) => [e.description, e.serial, e.restart]), [['מתאם טורי', 'SN0042', 'confirmed']]);
  } finally {
    sim.stop();
  }
});

// Wine keeps no MAX_PATH of its own here, so this shows the \\?\ forms
// working end to end (the folder made part by part, the station's file,
// the claims, the read back), not the limit they avoid on Windows.
test('a record folder past MAX_PATH: made, written and read back', async () => {
  const sim = await startTagsim(COM_DIR, ['--id', '5', '--network', '17']);
  try {
    let folder = tempDir('pv-wine-records-');
    for (let i = 0; i < 6; i++) folder = join(folder, `part${i}-${'x'.repeat(45)}`);
    assert.ok(windowsPath(folder).length > 300);
    const applied = await runCli(['apply', 'COM7', '--id', '9', '--network', '0042', '--expect-id', '5', '--json',
      '--record-dir', windowsPath(folder)]);
    assert.equal(applied.code, 0, applied.stderr);
    assert.equal(json(applied).record, '');
    assert.deepEqual(readdirSync(folder), ['WINE-1.jsonl'], 'the claims file is gone with its claim');
    const record = await runCli(['record', '--json', '--record-dir', windowsPath(folder)]);
    assert.equal(record.code, 0, record.stderr);
    assert.deepEqual(json(record).entries.map((e) => [e.toId, e.toNetwork, e.restart]), [[9, '0042', 'confirmed']]);
  } finally {
    sim.stop();
  }
});

// pv-tag.exe on a console of its own: Wine makes one of a Unix terminal
// (util-linux script gives it a pseudo-terminal), with no other program on
// it, as a double-click in Explorer does. What the console shows comes
// through the terminal with its escape codes, taken out here.
function onConsole(args, env = {}) {
  const cmd = ['exec', WINE, CLI, ...args].map((a) => `'${a}'`).join(' ');
  const proc = spawn('/usr/bin/script', ['-qec', cmd, '/dev/null'], {
    env: { ...process.env, ZORIVANTEL_PV_STATION: 'WINE-1', ...env }, stdio: ['pipe', 'pipe', 'ignore'],
  });
  let shown = '';
  proc.stdout.on('data', (d) => { shown += d; });
  const ended = new Promise((resolve) => proc.on('close', (code) => resolve(code)));
  const killer = setTimeout(() => proc.kill('SIGKILL'), 120000);
  ended.then(() => clearTimeout(killer));
  return {
    proc, ended,
    shown: () => shown.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').replaceAll('\r', ''),
    // The same without line ends: the console breaks long lines at its width.
    flat: () => shown.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').replace(/[\r\n]/g, ''),
    type: (text) => proc.stdin.write(text),
  };
}

test('on a console English unless --lang he, as the console lays Hebrew out backwards; a pipe keeps the system\'s Hebrew', async () => {
  const hebrew = { LC_ALL: 'he_IL.UTF-8' };
  const piped = await runCli(['read'], { env: hebrew });
  assert.equal(piped.code, 2, `${piped.signal} ${piped.stderr}`);
  assert.match(piped.stderr, /^pv-tag: read: חסרה יציאת COM \(PORT\), למשל COM7\r?\n/);
  const c = onConsole(['read'], hebrew);
  assert.equal(await c.ended, 2);
  assert.match(c.flat(), /pv-tag: read needs the COM port \(PORT\), for example COM7/);
});

test('started alone on its console (a double-click): the help stays until a key is pressed; from a pipe nothing waits', async () => {
  const piped = await runCli([]);
  assert.equal(piped.code, 2, `${piped.signal} ${piped.stderr}`);
  assert.doesNotMatch(piped.stderr, /Press a key/);
  const c = onConsole([]);
  await waitFor(() => c.flat().includes('Press a key to close this window.'), { what: 'the words', timeout: 60000 });
  assert.match(c.shown(), /^Usage: pv-tag COMMAND \[OPTIONS\]\n/m);
  assert.match(c.flat(), /Open a terminal in its folder/);
  assert.equal(c.proc.exitCode, null, 'it waits for the key');
  c.type('x');
  assert.equal(await c.ended, 2);
});

test('Ctrl+C at the batch\'s question: interrupted, exit status 130, nothing written', async () => {
  const sim = await startTagsim(COM_DIR, ['--id', '5', '--network', '17']);
  try {
    const folder = tempDir('pv-wine-records-');
    const c = onConsole(['batch', '--ports', 'COM7', '--network', '0042', '--ids', '30-31', '--record-dir', windowsPath(folder)]);
    await waitFor(() => c.flat().includes('[y/N]'), { what: 'the question', timeout: 60000 });
    c.type('\x03');
    assert.equal(await c.ended, 130, c.shown());
    assert.match(c.flat(), /Interrupted before the batch began: nothing was written\./);
    assert.ok(!received(sim).some((cmd) => cmd.startsWith('AT+SET')));
  } finally {
    sim.stop();
  }
});
