// The browser is asked to open the start URL 300 ms after start, as one
// argument and never through a shell, unless ZORIVANTEL_PV_NO_BROWSER is
// exactly "1". A stand-in opener on PATH records how it was called, and what
// it inherited.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, chmodSync, existsSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startProgram, startTagsim, openSession, call, logs, tempDir, waitFor } from '../support/harness.mjs';

function fakeOpener() {
  const dir = tempDir('pv-opener-');
  const record = join(dir, 'called');
  const script = join(dir, 'xdg-open');
  // One line per argument, so a URL split by a shell would show.
  writeFileSync(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done > '${record}'\necho noise; echo noise >&2\n`);
  chmodSync(script, 0o755);
  return { dir, record };
}

const cases = [
  { value: undefined, opens: true },
  { value: '1', opens: false },
  { value: 'true', opens: true },
  { value: '01', opens: true },
  { value: ' 1', opens: true },
  { value: '', opens: true },
];

for (const c of cases) {
  test(`ZORIVANTEL_PV_NO_BROWSER=${JSON.stringify(c.value)}: browser ${c.opens ? 'opens' : 'stays closed'}`, async () => {
    const opener = fakeOpener();
    const env = { PATH: `${opener.dir}:${process.env.PATH}` };
    if (c.value !== undefined) env.ZORIVANTEL_PV_NO_BROWSER = c.value;
    else env.ZORIVANTEL_PV_NO_BROWSER = undefined;
    const p = await startProgram({ env, noBrowser: false });
    if (c.opens) {
      await waitFor(() => existsSync(opener.record), { what: 'the opener', timeout: 5000 });
      await sleep(50);
      const args = readFileSync(opener.record, 'utf8');
      assert.equal(args, `${p.url}\n`);
      assert.ok(Date.now() - p.startedAt >= 250, 'opened only after the delay');
    } else {
      await sleep(1000);
      assert.equal(existsSync(opener.record), false);
    }
    // The opener's chatter never reaches the program's own output.
    assert.deepEqual(p.output(), { stdout: '', stderr: '' });
    p.kill();
  });
}

// When the browser cannot be started, standard error tells the user where
// the page is, with its token: the terminal is the screen of the user who
// started the program, the one person the page is for, and the URL file
// holds the same address for the same reason. Only a terminal gets it: a
// desktop session's journal or a file standard error was sent to is a log
// that keeps the token after the run, so it gets nothing. The program runs
// on with or without its browser and ends by itself.

// Runs the program with standard error on a pseudo-terminal of its own
// (util-linux `script`), standard output still thrown away, so that what
// the program writes to standard error is what `script` prints.
const onTerminal = ['/bin/sh', '-c', 'exec /usr/bin/script -qec "exec \\"$0\\" >/dev/null" /dev/null'];
// Standard error into a file, as a session log would take it.
const intoFile = (file) => ['/bin/sh', '-c', `exec "$0" 2>'${file}'`];

const failingOpeners = [
  { why: 'xdg-open ended with status 3', script: 'exit 3' },
  { why: 'xdg-open was ended by signal 9', script: 'kill -9 $$' },
  // No xdg-open anywhere on the path.
  { why: 'cannot start xdg-open: No such file or directory', script: null },
];

function opener(script) {
  const dir = tempDir('pv-opener-');
  if (script !== null) {
    writeFileSync(join(dir, 'xdg-open'), `#!/bin/sh\necho "$@" > '${dir}/called'\n${script}\n`);
    chmodSync(join(dir, 'xdg-open'), 0o755);
  }
  return { dir, called: () => existsSync(join(dir, 'called')) };
}

// Only the opener's folder on the path (every other command is named by its
// full path), so that "no xdg-open" holds on a machine that has one.
function launching(o, wrap) {
  return startProgram({ wrap, noBrowser: false, env: { PATH: o.dir, ZORIVANTEL_PV_NO_BROWSER: undefined } });
}

async function endsByExit(p) {
  const bye = await call(p, '/api/exit', { method: 'POST' });
  assert.equal(bye.status, 200, bye.text);
  const end = await Promise.race([p.exited, sleep(5000).then(() => null)]);
  assert.ok(end, 'the program ended after /api/exit');
  assert.equal(end.code, 0);
}

for (const c of failingOpeners) {
  test(`the browser cannot be started (${c.why}): the address goes to the terminal`, async () => {
    const o = opener(c.script);
    const p = await launching(o, onTerminal);
    const said = await waitFor(() => p.output().stdout.includes('seconds after it started') && p.output().stdout,
      { what: 'the notice on the terminal', timeout: 5000 });
    // The terminal turns each line end into CR LF.
    assert.equal(said.replaceAll('\r\n', '\n'),
      `The browser could not be opened on the program's page (${c.why}).\n` +
      `Open this address in a browser on this computer:\n\n${p.url}\n\n` +
      'Until the page is open, the program ends by itself 60 to 90 seconds after it started.\n');
    if (c.script !== null) assert.equal(o.called(), true, 'the opener ran');
    // The program serves on; the token is in no log entry the page can download.
    const session = await openSession(p);
    const status = await call(p, '/api/status');
    assert.equal(status.json.ok, true);
    assert.ok(!JSON.stringify(await logs(p)).includes(p.token), 'the token is in the log');
    session.close();
    await endsByExit(p);
  });
}

test('a browser that starts: nothing on the terminal', async () => {
  const o = opener('exit 0');
  const p = await launching(o, onTerminal);
  await waitFor(o.called, { what: 'the opener', timeout: 5000 });
  await sleep(500);
  assert.equal(p.output().stdout, '');
  await endsByExit(p);
});

for (const where of ['a pipe', 'a file']) {
  test(`the browser cannot be started and standard error is ${where}: nothing is written there`, async () => {
    const o = opener('exit 3');
    const file = join(tempDir('pv-stderr-'), 'session.log');
    const p = await launching(o, where === 'a file' ? intoFile(file) : []);
    await waitFor(o.called, { what: 'the opener', timeout: 5000 });
    // The opener has ended by the time its status reaches the program.
    await sleep(1000);
    assert.deepEqual(p.output(), { stdout: '', stderr: '' });
    if (where === 'a file') assert.equal(readFileSync(file, 'utf8'), '');
    await endsByExit(p);
  });
}

// A stand-in that behaves as a browser would for our descriptors: it notes
// the time it started, lists what it inherited, and then lives on holding it.
function listingOpener() {
  const dir = tempDir('pv-opener-');
  const script = join(dir, 'xdg-open');
  writeFileSync(script, `#!/bin/sh
date +%s%3N > '${dir}/started'
# ls inherits exactly what the opener inherited (the shell's own descriptors
# are close-on-exec); it adds only the one it lists /proc/self/fd with.
ls -l /proc/self/fd/ > '${dir}/fds.part' && mv '${dir}/fds.part' '${dir}/fds'
echo $$ > '${dir}/pid'
exec sleep 60
`);
  chmodSync(script, 0o755);
  return {
    dir,
    listed: () => existsSync(join(dir, 'fds')) && existsSync(join(dir, 'pid')),
    startedAt: () => Number(readFileSync(join(dir, 'started'), 'utf8')),
    pid: () => Number(readFileSync(join(dir, 'pid'), 'utf8')),
    // { fd: target } of what the opener inherited.
    fds() {
      const out = {};
      for (const line of readFileSync(join(dir, 'fds'), 'utf8').split('\n')) {
        const m = line.match(/ (\d+) -> (.*)$/);
        if (m && !/^\/proc\/\d+\/fd$/.test(m[2])) out[m[1]] = m[2];
      }
      return out;
    },
  };
}

function refused(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => { s.destroy(); resolve(false); });
    s.on('error', (e) => resolve(e.code === 'ECONNREFUSED' ? true : e.code));
  });
}

function heldPaths(pid) {
  return readdirSync(`/proc/${pid}/fd`).map((fd) => {
    try { return readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { return ''; }
  });
}

function descriptorLimits(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.slice('Max open files'.length).trim().split(/\s+/);
  return { soft, hard };
}

test('the browser inherits only 0, 1 and 2; after exit the port is refused at once', async (t) => {
  const comDir = tempDir('pv-com-');
  const sim = await startTagsim(comDir);
  t.after(() => sim.stop());
  // The browser starts 300 ms after start: the session and the tag must be
  // open by then for their descriptors to be at risk. A loaded machine may
  // miss that, so a few tries.
  for (let attempt = 1; ; attempt++) {
    const opener = listingOpener();
    const p = await startProgram({
      comDir, noBrowser: false,
      env: { PATH: `${opener.dir}:${process.env.PATH}`, ZORIVANTEL_PV_NO_BROWSER: undefined },
    });
    let openerPid = 0;
    t.after(() => { p.kill(); if (openerPid) try { process.kill(openerPid, 'SIGKILL'); } catch { /* gone */ } });
    const session = await openSession(p);
    // The port's descriptor is open from the start of the connect (which then
    // lets the line settle for most of a second).
    const connecting = call(p, '/api/connect', { method: 'POST', body: { port: 'COM7' } });
    await waitFor(() => heldPaths(p.proc.pid).some((f) => f.startsWith('/dev/pts/')), { what: 'the open port' });
    const heldAt = Date.now();
    await waitFor(opener.listed, { what: 'the opener\'s listing', timeout: 5000 });
    const connected = await connecting;
    assert.equal(connected.status, 200, connected.text);
    openerPid = opener.pid();
    if (heldAt >= opener.startedAt()) {
      assert.ok(attempt < 3, 'the session and the tag were never open before the browser started');
      session.close();
      p.kill();
      process.kill(openerPid, 'SIGKILL');
      continue;
    }

    assert.deepEqual(Object.keys(opener.fds()).sort(), ['0', '1', '2'], JSON.stringify(opener.fds()));
    const lim = descriptorLimits(p.proc.pid);
    assert.equal(lim.soft, lim.hard, 'the soft descriptor limit is raised to the hard one');

    // The opener lives on, as a browser does; nothing it holds keeps the port.
    const exit = await call(p, '/api/exit', { method: 'POST' });
    assert.equal(exit.status, 200, exit.text);
    await p.exited;
    assert.equal(await refused(p.port), true, 'a connection right after the end is refused');
    process.kill(openerPid, 0); // still alive: the refusal proves something
    session.close();
    return;
  }
});
