// pv-tag, the command line, against the simulated tag: every command, its
// JSON parsed back, and each exit status from a real case: a refused
// command, a vanished port, a bad argument, a silent tag, a port another
// program holds, a tag that forgets its settings over the restart, a record
// that cannot be saved, Ctrl+C and SIGTERM in the middle of an apply; and
// the record of two stations read back in its three forms.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { appendFileSync, closeSync, mkdirSync, openSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { call, startProgram, startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { connect, received } from './tag_support.mjs';

const CLI = process.env.PV_CLI;

// Runs pv-tag to its end: {code, signal, stdout, stderr, ms}. `whileRunning`
// gets the child (to interrupt it) once it has started. Every run has a
// record folder of its own unless it is given one.
// `stdout` other than 'pipe' is what standard output is (a descriptor);
// `cwd` the current folder (by default the test's own).
function runCli(args, { comDir, env = {}, whileRunning, program = CLI, stdout: out = 'pipe', cwd } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const proc = spawn(program, args, {
      cwd,
      env: {
        ...process.env, LANG: 'C.UTF-8', LC_ALL: '', LC_MESSAGES: '', ZORIVANTEL_PV_COM_DIR: comDir ?? tempDir('pv-com-'),
        ZORIVANTEL_PV_RECORD_DIR: tempDir('pv-records-'), ...env,
      },
      stdio: ['ignore', out, 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    proc.stdout?.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    // 'close', not 'exit': the output may still be on its way at exit.
    proc.on('close', (code, signal) => resolve({ code, signal, stdout, stderr, ms: Date.now() - started }));
    const killer = setTimeout(() => proc.kill('SIGKILL'), 120000);
    proc.on('close', () => clearTimeout(killer));
    whileRunning?.(proc);
  });
}

// The one JSON object of standard output.
function parsed(run) {
  const lines = run.stdout.split('\n').filter((l) => l.length);
  assert.equal(lines.length, 1, `one line of JSON on standard output: ${JSON.stringify(run.stdout)}`);
  return JSON.parse(lines[0]);
}

// A simulated tag in a COM folder of its own.
async function tagOn(simArgs = []) {
  const comDir = tempDir('pv-com-');
  const sim = await startTagsim(comDir, simArgs);
  return { comDir, sim };
}

const setCommands = (sim) => received(sim).filter((c) => /^AT\+SET(CFG|PAN)=/.test(c));
// The lines of a station's file in a record folder, parsed.
const recordLines = (folder, station) =>
  readFileSync(join(folder, `${station}.jsonl`), 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));

// A record folder for one case, and the environment that points pv-tag at it.
function recordAt(station = 'LAB-1') {
  const folder = tempDir('pv-records-');
  return { folder, env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: station } };
}
const apply = (...more) => ['apply', 'COM7', '--id', '12', '--network', '0042', ...more];

// Interrupts the child with sig once the simulated tag has received `after`
// (and `ms` more have passed).
const interruptAfter = (sim, after, sig, ms = 0) => async (proc) => {
  await waitFor(() => received(sim).some((c) => c.startsWith(after)), { timeout: 20000, what: after });
  if (ms) await new Promise((r) => setTimeout(r, ms));
  proc.kill(sig);
};

// Each exit status from a case that really produces it. `check` looks at
// the run, the JSON object and the simulated tag afterwards.
const cases = [
  {
    name: '0: read gives the tag\'s values',
    args: ['read', 'com7', '--json'],
    code: 0,
    check: (run, json) => {
      assert.deepEqual(json, { config: { air: 1, filter: 1, id: 5, network: '0042', role: 0 }, ok: true, port: 'COM7' });
      assert.equal(run.stderr, '', 'nothing on standard error without --log, and no progress on a pipe');
    },
  },
  {
    name: '0: apply writes, verifies, saves and restarts, the tag comes back with its values, all on record',
    sim: ['--air', '850', '--filter', '0', '--serial', 'A50285BI'],
    record: true,
    args: apply('--expect-id', '5', '--json'),
    code: 0,
    check: (run, json, sim, rec) => {
      assert.deepEqual(json, {
        config: { air: 0, filter: 0, id: 12, network: '0042', role: 0 }, ok: true, port: 'COM7', record: '', restart: 'confirmed',
      });
      assert.equal(run.stderr, '', 'no progress line on a pipe');
      // The apply's line, then the restart's, as the windowless program writes them.
      const [line, restart, ...more] = recordLines(rec.folder, 'LAB-1');
      assert.deepEqual(more, []);
      assert.match(line.run, /^[a-km-np-z2-9]{8}$/);
      assert.match(line.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/);
      assert.deepEqual({ ...line, at: '', run: '' }, {
        at: '', station: 'LAB-1', run: '', seq: 1, port: 'COM7', description: '', serial: 'A50285BI',
        fromId: 5, fromNetwork: '0042', toId: 12, toNetwork: '0042', ok: true, error: '', version: process.env.PV_VERSION,
      });
      assert.deepEqual({ ...restart, at: '' }, { at: '', station: 'LAB-1', run: line.run, seq: 1, restart: 'confirmed' });
      // Once at work after the restart: two reads of both values that agree.
      assert.deepEqual(received(sim).slice(-4), ['AT+GETCFG?', 'AT+GETPAN?', 'AT+GETCFG?', 'AT+GETPAN?']);
      const s = sim.state();
      assert.deepEqual([s.saved.id, s.saved.network, s.reporting], [12, 42, 1]);
      assert.deepEqual(setCommands(sim), ['AT+SETCFG=12,0,0,0', 'AT+SETPAN=0042']);
      assert.deepEqual(received(sim).slice(-7, -4), ['AT+SETRPT=1', 'AT+SAVE', 'AT+RESTART']);
    },
  },
  {
    name: '0: apply --yes changes the ID from whatever the tag has',
    sim: ['--id', '33'],
    args: apply('--yes'),
    code: 0,
    check: (run, json, sim) => {
      assert.equal(run.stdout, 'Tag updated and verified: Tag 12, Network 0042\nThe tag came back after its restart with its new values.\n');
      assert.equal(sim.state().saved.id, 12);
    },
  },
  {
    name: '0: a new Network ID for the same Tag ID needs no confirmation',
    sim: ['--id', '12', '--network', '7'],
    args: apply('--json'),
    code: 0,
    check: (run, json, sim) => {
      assert.equal(json.config.network, '0042');
      assert.equal(sim.state().saved.network, 42);
    },
  },
  {
    name: '1: the tag refuses SETCFG on every attempt',
    sim: ['--error-on', 'AT+SETCFG'],
    args: apply('--expect-id', '5', '--json'),
    code: 1,
    check: (run, json, sim) => {
      assert.deepEqual(json, { error: 'SETCFG failed: ERROR', exit: 1, ok: false, tag: 'unsaved' });
      assert.match(run.stderr, /^Apply failed: SETCFG failed: ERROR\n.*not saved/s);
      assert.equal(received(sim).filter((c) => c.startsWith('AT+SETCFG=')).length, 3, 'three attempts');
      assert.ok(!received(sim).includes('AT+SAVE'));
    },
  },
  {
    name: '1: the tag reads back other values three times',
    sim: ['--wrong-reads', '100'],
    args: apply('--expect-id', '5', '--json'),
    code: 1,
    check: (run, json, sim) => {
      assert.deepEqual(json, { error: 'verification failed: received Tag 13 / Network 0043', exit: 1, ok: false, tag: 'unsaved' });
      assert.ok(!received(sim).includes('AT+SAVE'));
    },
  },
  {
    name: '1: the tag has another ID than --expect-id: nothing written',
    args: apply('--expect-id', '7', '--json'),
    code: 1,
    check: (run, json, sim) => {
      assert.deepEqual(json, {
        error: 'the connected Tag changed or was replaced (expected Tag 7, read Tag 5); read it again before applying',
        exit: 1, ok: false, tag: 'unchanged',
      });
      assert.match(run.stderr, /Nothing was written to the tag/);
      assert.deepEqual(setCommands(sim), []);
    },
  },
  // An error line in the restart exchange that is not the save's leaves
  // the outcome to the reads after the restart: a tag read back with its new
  // values is a success; one with its old values, a failure with that line.
  {
    name: '0: the restart refused after the save, and the tag reads its new values: a success',
    sim: ['--answer', 'AT+RESTART', 'ERROR: busy'],
    record: true,
    args: apply('--expect-id', '5', '--json', '--log'),
    code: 0,
    check: (run, json, sim, rec) => {
      assert.deepEqual(json, {
        config: { air: 1, filter: 1, id: 12, network: '0042', role: 0 }, ok: true, port: 'COM7', record: '', restart: 'confirmed',
      });
      assert.match(run.stderr, /RESTART UNCERTAIN: ERROR: busy \(THE READ AFTER THE RESTART DECIDES\)/);
      assert.deepEqual(recordLines(rec.folder, 'LAB-1').map((l) => [l.seq, l.ok ?? l.restart, l.error]),
        [[1, true, ''], [1, 'confirmed', undefined]]);
      assert.equal(sim.state().saved.id, 12);
    },
  },
  // A boot banner with an error word in it while the port stays up: the
  // tag saved and restarted with its new values.
  ...['selftest FAIL=0', 'boot ok (no error)', 'RANGE: T5 A0 dist=NaN ERROR_NLOS'].map((banner) => ({
    name: `0: "${banner}" while the port stays up through the restart: confirmed`,
    sim: ['--boot-text', `boot v2\\n${banner}`, '--restart-delay', '300'],
    record: true,
    args: apply('--expect-id', '5', '--json'),
    code: 0,
    check: (run, json, sim, rec) => {
      assert.deepEqual([json.ok, json.restart, json.config.id], [true, 'confirmed', 12]);
      assert.deepEqual(recordLines(rec.folder, 'LAB-1').map((l) => l.ok ?? l.restart), [true, 'confirmed']);
    },
  })),
  {
    // The save's plain ERROR after the echo of AT+RESTART: nothing saved,
    // and the tag back with its old values says so.
    name: '1: ERROR after the echo of the restart, and the tag back with its old values: unsaved',
    sim: ['--echo', '--forget-on-restart', '--boot-text', 'ERROR', '--restart-delay', '300'],
    record: true,
    args: apply('--expect-id', '5', '--json'),
    code: 1,
    check: (run, json, sim, rec) => {
      assert.deepEqual(json, { error: 'RESTART failed: ERROR', exit: 1, ok: false, restart: 'lost', tag: 'unsaved' });
      assert.match(run.stderr, /^Apply failed: RESTART failed: ERROR\nSETTINGS LOST AFTER RESTART: TAG 5/);
      assert.deepEqual(recordLines(rec.folder, 'LAB-1').map((l) => [l.ok ?? l.restart, l.error]),
        [[false, 'RESTART failed: ERROR'], ['lost', undefined]]);
    },
  },
  // A tag that kept nothing but answers the values asked for a moment
  // after its restart (a stale cache), or whose late acknowledgements of
  // SETRPT and SAVE carry them into the check: lost, not confirmed.
  {
    name: '1: a stale cache of the values asked after the restart: lost',
    sim: ['--forget-on-restart', '--restart-delay', '100', '--stale-after-restart', '2400'],
    record: true,
    args: apply('--expect-id', '5', '--json'),
    code: 1,
    check: (run, json, sim, rec) => {
      assert.deepEqual([json.ok, json.restart, json.exit], [false, 'lost', 1]);
      assert.deepEqual(recordLines(rec.folder, 'LAB-1').map((l) => l.ok ?? l.restart), [true, 'lost']);
    },
  },
  {
    // Saved, but its old values for a moment after the restart: confirmed.
    name: '0: the old values for a moment after the restart, then the new ones: confirmed',
    sim: ['--restart-delay', '100', '--stale-after-restart', '2400'],
    args: apply('--expect-id', '5', '--json'),
    code: 0,
    check: (run, json) => assert.deepEqual([json.ok, json.restart], [true, 'confirmed']),
  },
  // The tag's own words are a refusal, whatever they say: they must not
  // read as the program's words for a lost port or for no answer.
  ...['ERROR: tag is not connected', 'FAIL: no valid response was received from the tag'].map((words) => ({
    name: `1: the tag refuses SETCFG with "${words}"`,
    sim: ['--answer', 'AT+SETCFG', words],
    args: apply('--expect-id', '5', '--json'),
    code: 1,
    check: (run, json, sim) => {
      assert.deepEqual(json, { error: `SETCFG failed: ${words}`, exit: 1, ok: false, tag: 'unsaved' });
      assert.ok(!received(sim).includes('AT+SAVE'));
    },
  })),
  {
    name: '1: the device on the port is an anchor, not a tag',
    sim: ['--role', '1'],
    args: ['read', 'COM7', '--json'],
    code: 1,
    check: (run, json) => {
      assert.deepEqual(json, { error: 'GETCFG failed: connected device is not configured as a tag', exit: 1, ok: false });
    },
    noReread: true, // it stays an anchor: a second read is refused the same way
  },
  {
    name: '1: the tag comes back from its restart with its old values: lost, and on record',
    sim: ['--forget-on-restart'],
    record: true,
    args: apply('--expect-id', '5', '--json'),
    code: 1,
    check: (run, json, sim, rec) => {
      assert.deepEqual(json, {
        config: { air: 1, filter: 1, id: 12, network: '0042', role: 0 },
        error: 'SETTINGS LOST AFTER RESTART: TAG 5 / NETWORK 0042 ON COM7, NOT TAG 12 / NETWORK 0042',
        exit: 1, ok: false, port: 'COM7', record: '', restart: 'lost',
      });
      assert.match(run.stderr, /^The tag did not keep its new values over the restart \(SETTINGS LOST/);
      assert.deepEqual(recordLines(rec.folder, 'LAB-1').map((l) => [l.seq, l.ok ?? l.restart]), [[1, true], [1, 'lost']]);
    },
  },
  {
    name: '1: a failed apply is on record too, with its message',
    sim: ['--error-on', 'AT+SETCFG'],
    record: true,
    args: apply('--expect-id', '5'),
    code: 1,
    check: (run, json, sim, rec) => {
      const lines = recordLines(rec.folder, 'LAB-1');
      assert.deepEqual(lines.map((l) => [l.ok, l.error, l.fromId, l.toId]), [[false, 'SETCFG failed: ERROR', 5, 12]]);
    },
  },
  // The record cannot be saved: the work is done all the same. Root writes
  // through any mode, so the folder is made unusable by what stands in
  // its way: a file where the folder should be, or a folder where the
  // station's file should be.
  ...[
    ['a file where the folder should be', (folder) => {
      const file = join(folder, 'records');
      writeFileSync(file, '');
      return file;
    }, /^the record folder .*records is a file, not a folder$/],
    ['a folder where the station\'s file should be', (folder) => {
      mkdirSync(join(folder, 'LAB-1.jsonl'));
      return folder;
    }, /LAB-1\.jsonl/],
  ].map(([what, make, why]) => ({
    name: `5: the record cannot be saved (${what}): the tag is set, and the reason given`,
    record: true,
    recordDir: make,
    args: apply('--expect-id', '5', '--json'),
    code: 5,
    check: (run, json, sim) => {
      assert.match(json.record, why);
      assert.deepEqual([json.ok, json.exit, json.restart, json.config.id], [true, 5, 'confirmed', 12]);
      assert.equal(sim.state().saved.id, 12, 'the tag got its values');
      assert.match(run.stderr, /^The record could not be saved: .*\. The apply is not in the record on disk\.\n$/);
    },
  })),
  {
    name: '2: a Tag ID out of range, named, before any port is opened',
    noTag: true,
    args: ['apply', 'COM7', '--id', '64', '--network', '0042', '--json'],
    code: 2,
    check: (run, json) => {
      assert.deepEqual(json, { error: '--id: "64" is not a Tag ID; it must be a whole number from 0 to 63', exit: 2, ok: false });
      assert.match(run.stderr, /^pv-tag: --id: "64" is not a Tag ID.*\nSee 'pv-tag apply --help'\.\n$/s);
    },
  },
  {
    name: '2: a Network ID of three digits, named',
    noTag: true,
    args: ['apply', 'COM7', '--id', '5', '--network', '123'],
    code: 2,
    check: (run) => {
      assert.equal(run.stdout, '');
      assert.match(run.stderr, /--network: "123" is not a Network ID/);
    },
  },
  {
    name: '2: a change of Tag ID without --expect-id or --yes: refused, nothing written',
    args: apply('--json'),
    code: 2,
    check: (run, json, sim) => {
      assert.equal(json.exit, 2);
      assert.equal(json.tag, 'unchanged');
      assert.match(json.error, /--expect-id 5/);
      assert.match(run.stderr, /changing it to 12 needs --expect-id 5 \(or --yes\)/);
      assert.deepEqual(setCommands(sim), []);
    },
  },
  {
    name: '3: a port that does not exist',
    args: ['read', 'COM9', '--json'],
    code: 3,
    check: (run, json) => {
      assert.equal(json.exit, 3);
      assert.match(json.error, /^cannot open COM9: the port is gone or not answering/);
      assert.match(run.stderr, /^Port error: cannot open COM9/);
    },
  },
  {
    name: '3: the port vanishes during the apply',
    sim: ['--unplug-on', 'AT+SETPAN'],
    noReread: true, // the link is gone for good
    args: apply('--expect-id', '5', '--json'),
    code: 3,
    check: (run, json) => {
      assert.match(json.error, /^SETPAN failed: the tag was disconnected/);
      assert.equal(json.tag, 'unsaved');
    },
  },
  {
    name: '4: a silent tag',
    sim: ['--silent'],
    noReread: true, // it stays silent: a second read would only wait again
    args: ['read', 'COM7', '--json'],
    code: 4,
    check: (run, json) => {
      assert.deepEqual(json, { error: 'GETCFG failed: no valid response was received from the tag', exit: 4, ok: false });
      // Three passes over both forms: six time limits and their pauses.
      assert.ok(run.ms > 9000, `${run.ms} ms`);
    },
  },
  {
    name: '130: Ctrl+C after the first write: the port closed, the values not saved, the apply on record',
    record: true,
    args: apply('--expect-id', '5', '--json'),
    interrupt: (sim) => interruptAfter(sim, 'AT+SETCFG=', 'SIGINT'),
    code: 130,
    check: (run, json, sim, rec) => {
      assert.deepEqual(json, { error: 'interrupted', exit: 130, ok: false, tag: 'unsaved' });
      assert.match(run.stderr, /^Interrupted: the port is closed\.\n.*not saved/s);
      assert.ok(!received(sim).includes('AT+SAVE'), 'nothing after the interrupt');
      // The apply had begun writing: its failed line is on the disk, once.
      assert.deepEqual(recordLines(rec.folder, 'LAB-1').map((l) => [l.ok, l.error, l.tag, l.fromId, l.fromNetwork, l.toId, l.toNetwork]),
        [[false, 'interrupted while writing the new values (pv-tag was stopped)', 'unsaved', 5, '0042', 12, '0042']]);
    },
  },
  {
    name: '130: SIGTERM while reading before any write: the tag unchanged, the apply on record',
    sim: ['--delay', 'AT+GETPAN?', '3000'],
    slow: true, // every GETPAN? keeps taking its 3 s: a read after it may find no answer, but opens
    record: true,
    args: apply('--expect-id', '5', '--json'),
    interrupt: (sim) => interruptAfter(sim, 'AT+GETPAN?', 'SIGTERM'),
    code: 130,
    check: (run, json, sim, rec) => {
      assert.deepEqual(json, { error: 'interrupted', exit: 130, ok: false, tag: 'unchanged' });
      assert.match(run.stderr, /Nothing was written to the tag/);
      assert.deepEqual(setCommands(sim), []);
      // Past the check of its values: one line, nothing read yet.
      assert.deepEqual(recordLines(rec.folder, 'LAB-1').map((l) => [l.ok, l.error, l.tag, l.fromId, l.toId]),
        [[false, 'interrupted while reading the tag (pv-tag was stopped)', 'unchanged', -1, 12]]);
    },
  },
  {
    name: '130: SIGINT during the read that comes before the apply\'s check: nothing on record',
    sim: ['--delay', 'AT+GETPAN?', '3000'],
    slow: true,
    record: true,
    args: apply('--yes', '--json'),
    interrupt: (sim) => interruptAfter(sim, 'AT+GETPAN?', 'SIGINT'),
    code: 130,
    check: (run, json, sim, rec) => {
      assert.deepEqual(json, { error: 'interrupted', exit: 130, ok: false, tag: 'unchanged' });
      assert.deepEqual(readdirSync(rec.folder), []);
    },
  },
  {
    name: '130: Ctrl+C while waiting for the restarted tag: the apply on record, its restart unknown',
    sim: ['--restart-delay', '6000'],
    record: true,
    args: apply('--expect-id', '5', '--json'),
    // Well into the wait: the tag stays away for 6 s.
    interrupt: (sim) => interruptAfter(sim, 'AT+RESTART', 'SIGINT', 2000),
    code: 130,
    check: (run, json, sim, rec) => {
      assert.deepEqual(json, { error: 'interrupted', exit: 130, ok: false, tag: 'saved' });
      assert.match(run.stderr, /^Interrupted while waiting for the tag after its restart: .*kept them is not known/);
      assert.deepEqual(recordLines(rec.folder, 'LAB-1').map((l) => [l.ok, l.restart]), [[true, undefined]]);
    },
  },
  {
    name: '130: SIGTERM while saving: the save may or may not have happened, and the ID stays given',
    sim: ['--delay', 'AT+SAVE', '1000'],
    record: true,
    args: apply('--expect-id', '5', '--json'),
    interrupt: (sim) => interruptAfter(sim, 'AT+SAVE', 'SIGTERM'),
    code: 130,
    check: async (run, json, sim, rec) => {
      assert.deepEqual(json, { error: 'interrupted', exit: 130, ok: false, tag: 'maybe-saved' });
      assert.match(run.stderr, /whether the tag saved them is not known/);
      assert.deepEqual(recordLines(rec.folder, 'LAB-1').map((l) => [l.ok, l.error, l.tag, l.toId]),
        [[false, 'interrupted while saving the new values (pv-tag was stopped)', 'maybe-saved', 12]]);
      // The windowless program on the same record does not give 12 again.
      const prog = await startProgram({ env: { ZORIVANTEL_PV_RECORD_DIR: rec.folder } });
      try {
        const next = await call(prog, '/api/next-free?network=0042&from=12&to=13&after=11');
        assert.deepEqual(next.json, { id: 13, ok: true, taken: [12] });
      } finally {
        prog.kill();
      }
    },
  },
];

describe('exit statuses', { concurrency: true }, () => {
  for (const c of cases) {
    test(c.name, async () => {
      const { comDir, sim } = c.noTag ? { comDir: tempDir('pv-com-') } : await tagOn(c.sim);
      try {
        const rec = c.record ? recordAt() : undefined;
        if (c.recordDir) rec.env.ZORIVANTEL_PV_RECORD_DIR = c.recordDir(rec.folder);
        const run = await runCli(c.args, { comDir, env: rec?.env, whileRunning: c.interrupt?.(sim) });
        assert.equal(run.code, c.code, `exit status; stderr: ${run.stderr}`);
        const json = c.args.includes('--json') ? parsed(run) : undefined;
        await c.check(run, json, sim, rec);
        if (sim && !c.noReread) {
          // The port is free again (not 3, in use): the command closed it,
          // whatever happened (a restarted tag comes back under the same name).
          const again = await waitFor(async () => {
            const r = await runCli(['read', 'COM7'], { comDir });
            return r.code !== 3 ? r : null;
          }, { timeout: 15000, what: 'the port to open again' });
          if (!c.slow) assert.equal(again.code, 0, again.stderr);
        }
      } finally {
        sim?.stop();
      }
    });
  }
});

describe('ports, the log, the language, help and version', { concurrency: true }, () => {
  test('ports and read give the objects the HTTP API gives', async () => {
    const { comDir, sim } = await tagOn(['--description', 'USB-SERIAL CH340', '--manufacturer', 'QinHeng',
      '--vid', '1a86', '--pid', '7523', '--serial', 'A50285BI']);
    try {
      const ports = await runCli(['ports', '--json'], { comDir });
      assert.equal(ports.code, 0, ports.stderr);
      const want = { name: 'COM7', description: 'USB-SERIAL CH340', manufacturer: 'QinHeng', vid: '1A86', pid: '7523', serial: 'A50285BI' };
      assert.deepEqual(parsed(ports), { ok: true, ports: [want] });
      const text = await runCli(['ports'], { comDir });
      assert.equal(text.stdout,
        'PORT  DESCRIPTION       MANUFACTURER  VID:PID    SERIAL\n' +
        'COM7  USB-SERIAL CH340  QinHeng       1A86:7523  A50285BI\n');

      const read = parsed(await runCli(['read', 'COM7', '--json'], { comDir }));
      const prog = await startProgram({ comDir });
      try {
        // The page's port list adds each port's generation (how it tells a
        // tag swapped in the same socket), a number of this program's run.
        const info = (await call(prog, '/api/port-info')).json;
        assert.ok(info.ports.every((p) => Number.isInteger(p.generation)), JSON.stringify(info));
        const same = { ...info, ports: info.ports.map(({ generation, ...p }) => p) };
        assert.deepEqual(same, parsed(ports));
        const connected = await connect(prog);
        assert.equal(connected.json.port, 'COM7');
        const viaApi = (await call(prog, '/api/read', { method: 'POST' })).json;
        assert.deepEqual(read, viaApi);
      } finally {
        prog.kill();
      }
    } finally {
      sim.stop();
    }
  });

  test('ports with none: an empty list, and the words on standard error', async () => {
    const json = await runCli(['ports', '--json']);
    assert.deepEqual([json.code, parsed(json)], [0, { ok: true, ports: [] }]);
    const text = await runCli(['ports']);
    assert.deepEqual([text.code, text.stdout, text.stderr], [0, '', 'No COM ports found\n']);
  });

  test('a port the windowless program holds, or another pv-tag, is refused as in use', async () => {
    const { comDir, sim } = await tagOn();
    try {
      const prog = await startProgram({ comDir });
      try {
        await connect(prog);
        const run = await runCli(['read', 'COM7'], { comDir });
        assert.equal(run.code, 3);
        assert.match(run.stderr, /^Port error: cannot open COM7: the port is in use by another program/);
      } finally {
        prog.kill();
        await prog.exited;
      }
      const [first, second] = await Promise.all([
        runCli(apply('--expect-id', '5'), { comDir }),
        (async () => {
          await waitFor(() => received(sim).length > 0, { what: 'the first pv-tag at work' });
          return runCli(['read', 'COM7', '--json'], { comDir });
        })(),
      ]);
      assert.equal(first.code, 0, first.stderr);
      assert.equal(second.code, 3);
      assert.match(parsed(second).error, /in use by another program/);
    } finally {
      sim.stop();
    }
  });

  test('--log shows the exchange on standard error as the page\'s log does; the result stays alone', async () => {
    const { comDir, sim } = await tagOn(['--ranging', '30']);
    try {
      const run = await runCli(['read', 'COM7', '--log', '--json'], { comDir });
      assert.equal(run.code, 0, run.stderr);
      assert.equal(parsed(run).config.id, 5);
      const lines = run.stderr.trimEnd().split('\n');
      for (const l of lines) assert.match(l, /^\[\d\d:\d\d:\d\d\] (TX|RX|--) \S/, l);
      const bodies = lines.map((l) => l.slice(11));
      assert.equal(bodies[0], '-- COM OPEN COM7 115200 8N1');
      assert.ok(bodies.includes('TX AT+GETCFG?'));
      assert.ok(bodies.includes('RX GETPAN: 0042'));
      assert.equal(bodies.at(-1), '-- COM CLOSED');
      assert.ok(!/RANGE/.test(run.stderr), 'ranging lines hidden, as in the page\'s log');
    } finally {
      sim.stop();
    }
  });

  test('Hebrew from --lang he or the locale; the JSON stays in the system\'s English', async () => {
    const he = await runCli(['read', 'COM9', '--lang', 'he', '--json']);
    assert.equal(he.code, 3);
    assert.match(he.stderr, /^שגיאת יציאה: cannot open COM9/);
    assert.match(parsed(he).error, /^cannot open COM9/);
    const locale = await runCli(['apply', 'COM7', '--id', '70', '--network', '0042'], { env: { LANG: 'he_IL.UTF-8' } });
    assert.equal(locale.code, 2);
    assert.match(locale.stderr, /--id: "70" אינו Tag ID/);
    const english = await runCli(['apply', 'COM7', '--id', '70', '--network', '0042', '--lang', 'en'], { env: { LANG: 'he_IL.UTF-8' } });
    assert.match(english.stderr, /is not a Tag ID/);
    const help = await runCli(['--help', '--lang', 'he']);
    assert.match(help.stdout, /^שימוש: pv-tag COMMAND/);
  });

  test('--help of the program and of each command, --version', async () => {
    const top = await runCli(['--help']);
    assert.equal(top.code, 0);
    for (const c of ['ports', 'read PORT', 'apply PORT --id N --network NNNN', 'record [--network NNNN]', '--record-dir DIR', '130']) {
      assert.ok(top.stdout.includes(c), c);
    }
    for (const [cmd, usage] of [['ports', 'Usage: pv-tag ports'], ['read', 'Usage: pv-tag read PORT'], ['apply', 'Usage: pv-tag apply PORT'],
      ['record', 'Usage: pv-tag record [--network NNNN]']]) {
      const r = await runCli([cmd, '--help']);
      assert.deepEqual([r.code, r.stdout.split('\n')[0].startsWith(usage)], [0, true], r.stdout);
    }
    const v = await runCli(['--version']);
    assert.deepEqual([v.code, v.stdout], [0, `pv-tag ${process.env.PV_VERSION}\n`]);
    assert.deepEqual(parsed(await runCli(['--version', '--json'])), { ok: true, version: process.env.PV_VERSION });
  });

  // A tag (or a record line) whose text holds terminal control codes: an
  // escape sequence that clears the screen and sets the window's title, a
  // C1 CSI and a DEL. People's text shows each as a visible escape, in the
  // messages, the log and the record's table; the JSON keeps the text,
  // escaped as JSON does.
  test('control codes in the tag\'s text reach the screen as visible escapes, and the JSON as JSON escapes', async () => {
    const hostile = 'ERROR: \x1b[2J\x1b]0;owned\x07 \u009b31m\x7f busy';
    const shown = 'ERROR: \\x1b[2J\\x1b]0;owned\\x07 \\u009b31m\\x7f busy';
    const raw = /[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f]/;
    const { comDir, sim } = await tagOn(['--answer', 'AT+SETCFG', hostile]);
    const rec = recordAt();
    try {
      const run = await runCli(apply('--expect-id', '5', '--log'), { comDir, env: rec.env });
      assert.equal(run.code, 1, run.stderr);
      assert.doesNotMatch(run.stderr, raw);
      assert.ok(run.stderr.includes(`\nApply failed: SETCFG failed: ${shown}\n`), run.stderr);
      assert.ok(run.stderr.includes(`] RX ${shown}\n`), 'and the log');

      const json = await runCli(apply('--expect-id', '5', '--json'), { comDir, env: rec.env });
      assert.doesNotMatch(json.stdout, raw);
      assert.equal(parsed(json).error, `SETCFG failed: ${hostile}`);
      assert.doesNotMatch(json.stderr, raw);

      // Both failed applies are on record with the text as the tag gave it.
      const table = await runCli(['record'], { env: rec.env });
      assert.equal(table.code, 0, table.stderr);
      assert.doesNotMatch(table.stdout, raw);
      const rows = table.stdout.trimEnd().split('\n').slice(1);
      assert.equal(rows.length, 2);
      for (const r of rows) assert.ok(r.endsWith(`failed: SETCFG failed: ${shown}; the tag: not saved`), r);
      const entries = parsed(await runCli(['record', '--json'], { env: rec.env })).entries;
      assert.deepEqual(entries.map((e) => e.error), [`SETCFG failed: ${hostile}`, `SETCFG failed: ${hostile}`]);
    } finally {
      sim.stop();
    }
  });

  test('on a terminal, a progress line names each step of the apply', async () => {
    const { comDir, sim } = await tagOn();
    try {
      // script(1) gives pv-tag a terminal of its own and passes on its exit status.
      const command = [CLI, ...apply('--expect-id', '5')].map((a) => `'${a}'`).join(' ');
      const run = await runCli(['-qefc', command, '/dev/null'], { comDir, program: 'script' });
      assert.equal(run.code, 0, run.stdout);
      for (const step of ['Reading the tag… ', 'Writing the new values… ', 'Verifying… ', 'Saving… ', 'Restarting the tag… ',
        'Waiting for the tag to come back after its restart… ']) {
        assert.ok(run.stdout.includes(`\r${step}`), `${step} in ${JSON.stringify(run.stdout)}`);
      }
      assert.match(run.stdout, /\r +\rTag updated and verified: Tag 12, Network 0042\r?\n/, 'the line wiped before the result');
      assert.match(run.stdout, /\r +\rThe tag came back after its restart with its new values\.\r?\n$/, 'and before the restart\'s outcome');
    } finally {
      sim.stop();
    }
  });
});

// A result that cannot be written is lost: said on standard error, and the
// exit status 6 where the command did its work. Standard output is a full
// disk (/dev/full), or closed (the shell's >&-).
describe('a result that cannot be written', { concurrency: true }, () => {
  const outputs = [
    ['a full disk', (args, opts) => {
      const full = openSync('/dev/full', 'w');
      return runCli(args, { ...opts, stdout: full }).finally(() => closeSync(full));
    }, 'No space left on device'],
    ['standard output closed', (args, opts) =>
      runCli(['-c', 'exec "$0" "$@" >&-', CLI, ...args], { ...opts, program: 'sh' }), 'it is closed'],
  ];
  for (const [where, run, why] of outputs) {
    test(`${where}: exit status 6, and a failed command keeps its own`, async () => {
      const lost = `pv-tag: the result could not be written to standard output: ${why}\n`;
      for (const args of [['--version'], ['--help'], ['ports', '--json'], ['record', '--csv']]) {
        const r = await run(args);
        assert.deepEqual([r.code, r.stderr], [6, lost], args.join(' '));
      }
      const failed = await run(['read', 'COM9', '--json']);
      assert.equal(failed.code, 3);
      assert.ok(failed.stderr.endsWith(lost), failed.stderr);

      // The apply's work is done and on record all the same.
      const { comDir, sim } = await tagOn();
      try {
        const rec = recordAt();
        const applied = await run(apply('--expect-id', '5', '--json'), { comDir, env: rec.env });
        assert.deepEqual([applied.code, applied.stderr], [6, lost]);
        assert.equal(sim.state().saved.id, 12);
        assert.deepEqual(recordLines(rec.folder, 'LAB-1').map((l) => [l.toId, l.restart]), [[12, undefined], [undefined, 'confirmed']]);
      } finally {
        sim.stop();
      }
    });
  }
});

describe('the record', { concurrency: true }, () => {
  // Two stations apply to two tags into one folder; the record gives both
  // back, newest first, as a table, as CSV and as the API's JSON.
  test('two stations in one folder: the table, the CSV and the JSON, and their filters', async () => {
    const { folder } = recordAt();
    const first = await tagOn(['--serial', 'SER-ONE']);
    const second = await tagOn(['--id', '7', '--network', '300', '--serial', 'SER,"TWO"']);
    try {
      // --record-dir wins over the variable.
      const elsewhere = tempDir('pv-records-');
      const one = await runCli(apply('--expect-id', '5'), {
        comDir: first.comDir, env: { ZORIVANTEL_PV_RECORD_DIR: elsewhere, ZORIVANTEL_PV_STATION: 'LAB-1' },
      });
      assert.equal(one.code, 0, one.stderr);
      assert.deepEqual(readdirSync(elsewhere), ['LAB-1.jsonl']);
      const moved = readFileSync(join(elsewhere, 'LAB-1.jsonl'), 'utf8');
      writeFileSync(join(folder, 'LAB-1.jsonl'), moved);
      const two = await runCli(['apply', 'COM7', '--id', '8', '--network', '0300', '--expect-id', '7', '--record-dir', folder], {
        comDir: second.comDir, env: { ZORIVANTEL_PV_RECORD_DIR: elsewhere, ZORIVANTEL_PV_STATION: 'LAB-2' },
      });
      assert.equal(two.code, 0, two.stderr);
      assert.deepEqual(readdirSync(folder).sort(), ['LAB-1.jsonl', 'LAB-2.jsonl']);

      const env = { ZORIVANTEL_PV_RECORD_DIR: folder };
      const json = await runCli(['record', '--json'], { env });
      assert.equal(json.code, 0, json.stderr);
      const all = parsed(json);
      assert.deepEqual(Object.keys(all), ['entries', 'folder', 'ok', 'unreadable']);
      assert.deepEqual([all.ok, all.folder, all.unreadable], [true, folder, 0]);
      assert.deepEqual(all.entries.map((e) => [e.station, e.seq, e.serial, e.fromId, e.fromNetwork, e.toId, e.toNetwork, e.ok, e.restart, e.saved]), [
        ['LAB-2', 1, 'SER,"TWO"', 7, '0300', 8, '0300', true, 'confirmed', true],
        ['LAB-1', 1, 'SER-ONE', 5, '0042', 12, '0042', true, 'confirmed', true],
      ]);
      // The entries are those of /api/records, field for field.
      const prog = await startProgram({ env });
      try {
        const api = (await call(prog, '/api/records?limit=0')).json;
        assert.deepEqual(all.entries, api.entries);
      } finally {
        prog.kill();
      }

      const csv = await runCli(['record', '--csv'], { env });
      assert.equal(csv.code, 0, csv.stderr);
      assert.ok(csv.stdout.endsWith('\r\n'));
      const rows = csv.stdout.split('\r\n').slice(0, -1);
      assert.equal(rows[0], 'at,station,run,seq,port,description,serial,fromId,fromNetwork,toId,toNetwork,ok,error,restart,version,tag');
      assert.equal(rows.length, 3);
      const e = all.entries[0];
      assert.equal(rows[1], `${e.at},LAB-2,${e.run},1,COM7,,"SER,""TWO""",7,0300,8,0300,true,,confirmed,${process.env.PV_VERSION},`);
      assert.match(rows[2], /^[^,]+,LAB-1,[a-z2-9]{8},1,COM7,,SER-ONE,5,0042,12,0042,true,,confirmed,/);

      const table = await runCli(['record'], { env });
      assert.equal(table.code, 0, table.stderr);
      const lines = table.stdout.trimEnd().split('\n');
      assert.deepEqual(lines[0].split(/ {2,}/), ['DATE AND TIME', 'STATION', 'PORT', 'SERIAL', 'FROM', 'TO', 'RESTART', 'OUTCOME']);
      assert.deepEqual(lines.slice(1).map((l) => l.split(/ {2,}/)), [
        [e.at.slice(0, 10) + ' ' + e.at.slice(11, 19), 'LAB-2', 'COM7', 'SER,"TWO"', '7 / 0300', '8 / 0300', 'confirmed', 'ok'],
        [all.entries[1].at.slice(0, 10) + ' ' + all.entries[1].at.slice(11, 19), 'LAB-1', 'COM7', 'SER-ONE', '5 / 0042', '12 / 0042', 'confirmed', 'ok'],
      ]);
      // Each column starts where its heading does.
      for (const l of lines.slice(1)) assert.equal(l.indexOf('COM7'), lines[0].indexOf('PORT'));

      // Filters: a network of fewer digits is written out; a day after today has none.
      const today = e.at.slice(0, 10);
      const filtered = [
        [['--network', '300'], ['LAB-2']],
        [['--network', '42'], ['LAB-1']],
        [['--network', '0001'], []],
        [['--since', today], ['LAB-2', 'LAB-1']],
        [['--since', '2999-01-01'], []],
        [['--network', '0042', '--since', today], ['LAB-1']],
      ];
      for (const [args, stations] of filtered) {
        const r = await runCli(['record', '--json', ...args], { env });
        assert.equal(r.code, 0, r.stderr);
        assert.deepEqual(parsed(r).entries.map((x) => x.station), stations, args.join(' '));
      }
      const none = await runCli(['record', '--network', '0001'], { env });
      assert.deepEqual([none.code, none.stdout, none.stderr], [0, '', `No entries in the record at ${folder}\n`]);

      // Lines that cannot be read are skipped and counted, and said once a file.
      appendFileSync(join(folder, 'LAB-1.jsonl'), '{"toId":\nnot json\n');
      const torn = await runCli(['record', '--json'], { env });
      assert.equal(torn.code, 0);
      assert.deepEqual([parsed(torn).unreadable, parsed(torn).entries.length], [2, 2]);
      assert.equal(torn.stderr, '2 lines of LAB-1.jsonl could not be read (skipped)\n');
    } finally {
      first.sim.stop();
      second.sim.stop();
    }
  });

  test('another computer of the same station name: its copy of the file replaces this one while the tag restarts, and the apply is not lost', async () => {
    const rec = recordAt('LAB-1');
    const { comDir, sim } = await tagOn(['--restart-delay', '4000']);
    try {
      const shared = join(rec.folder, 'LAB-1.jsonl');
      const theirs = JSON.stringify({ at: '2026-12-19T10:32:05+02:00', station: 'LAB-1', run: 'x7k2m9qa', seq: 1, port: 'COM3',
        description: '', serial: '', fromId: -1, fromNetwork: '', toId: 13, toNetwork: '0042', ok: true, error: '', version: '1.0.0' }) + '\n';
      // Once the apply's line is on the disk the sync puts the other
      // computer's copy in its place (a rename over it), before the tag is back.
      const run = await runCli(apply('--expect-id', '5', '--json'), {
        comDir, env: rec.env,
        whileRunning: async () => {
          await waitFor(() => { try { return readFileSync(shared, 'utf8').includes('"toId":12'); } catch { return false; } },
            { timeout: 20000, what: 'the apply on the disk' });
          writeFileSync(join(rec.folder, 'copy.tmp'), theirs);
          renameSync(join(rec.folder, 'copy.tmp'), shared);
        },
      });
      assert.equal(run.code, 0, run.stderr);
      assert.deepEqual([parsed(run).record, parsed(run).restart], ['', 'confirmed']);
      const moved = readdirSync(rec.folder).filter((n) => n !== 'LAB-1.jsonl');
      assert.equal(moved.length, 1, readdirSync(rec.folder).join(' '));
      const [, own] = moved[0].match(/^LAB-1-([a-km-np-z2-9]{8})\.jsonl$/) ?? [];
      assert.ok(own, moved[0]);
      assert.equal(run.stderr, 'The record on disk: another program also writes LAB-1.jsonl (run x7k2m9qa, writing since 10:32); ' +
        `this program now writes LAB-1-${own}.jsonl (its earlier lines again too): give each computer its own station name (ZORIVANTEL_PV_STATION).\n`);
      // The other copy stays as it is; this run's apply and its restart are in its own file.
      assert.equal(readFileSync(shared, 'utf8'), theirs);
      assert.deepEqual(recordLines(rec.folder, `LAB-1-${own}`).map((l) => [l.station, l.run, l.seq, l.toId, l.restart]),
        [['LAB-1', own, 1, 12, undefined], ['LAB-1', own, 1, undefined, 'confirmed']]);
      const all = parsed(await runCli(['record', '--json'], { env: rec.env }));
      assert.deepEqual(all.entries.map((e) => [e.station, e.run, e.toId, e.restart]).sort(),
        [['LAB-1', own, 12, 'confirmed'], ['LAB-1', 'x7k2m9qa', 13, '']].sort());
    } finally {
      sim.stop();
    }
  });

  test('a folder that does not exist yet is an empty record, and is not made; one that is a file is exit 5', async () => {
    const missing = join(tempDir('pv-records-'), 'not-yet');
    const json = await runCli(['record', '--json', '--record-dir', missing]);
    assert.deepEqual([json.code, parsed(json)], [0, { entries: [], folder: missing, ok: true, unreadable: 0 }]);
    assert.match(json.stderr, /^No record yet: the record folder .*not-yet is missing\n$/);
    assert.throws(() => readdirSync(missing), 'no folder made by a look');
    const file = join(tempDir('pv-records-'), 'file');
    writeFileSync(file, '');
    const bad = await runCli(['record', '--json'], { env: { ZORIVANTEL_PV_RECORD_DIR: file } });
    assert.equal(bad.code, 5);
    assert.deepEqual(parsed(bad), { error: `the record folder ${file} is a file, not a folder`, exit: 5, ok: false });
  });

  // The folder is where it will be written: a relative one is taken from
  // the current folder and named; a Windows path is no folder here, and
  // refused before any port is opened, never made in the current folder.
  test('a relative record folder is made absolute and named; a Windows path is a usage error', async () => {
    const here = tempDir('pv-cwd-');
    for (const [args, env, named] of [
      [['record', '--record-dir', 'C:\\Users\\tech\\records', '--json'], {}, '--record-dir'],
      [['apply', 'COM7', '--id', '5', '--network', '0042', '--record-dir', 'c:/records', '--json'], {}, '--record-dir'],
      [['batch', '--ports', 'COM7', '--network', '0042', '--ids', '1-2', '--yes', '--json'],
        { ZORIVANTEL_PV_RECORD_DIR: 'D:\\records' }, 'ZORIVANTEL_PV_RECORD_DIR'],
      [['record', '--json'], { ZORIVANTEL_PV_RECORD_DIR: '\\\\server\\share\\records' }, 'ZORIVANTEL_PV_RECORD_DIR'],
    ]) {
      const r = await runCli(args, { env, cwd: here });
      assert.equal(r.code, 2, `${args.join(' ')}: ${r.stderr}`);
      const folder = args.includes('--record-dir') ? args[args.indexOf('--record-dir') + 1] : env.ZORIVANTEL_PV_RECORD_DIR;
      const words = `${named}: "${folder}" is a Windows folder (a drive letter or a \\\\server share), not a folder of this system`;
      assert.ok(r.stderr.startsWith(`pv-tag: ${words}`), r.stderr);
      assert.ok(parsed(r).error.startsWith(words), r.stdout);
    }
    assert.deepEqual(readdirSync(here), [], 'nothing made in the current folder');

    const { comDir, sim } = await tagOn();
    try {
      const applied = await runCli(apply('--expect-id', '5', '--record-dir', 'site/./records'),
        { comDir, cwd: here, env: { ZORIVANTEL_PV_STATION: 'LAB-1' } });
      assert.equal(applied.code, 0, applied.stderr);
      const folder = join(here, 'site', 'records');
      assert.equal(applied.stderr, `Record folder: ${folder} (site/./records is relative to the current folder)\n`);
      assert.deepEqual(recordLines(folder, 'LAB-1').map((l) => l.toId ?? l.restart), [12, 'confirmed']);
      const read = await runCli(['record', '--json'], { cwd: here, env: { ZORIVANTEL_PV_RECORD_DIR: 'site/records' } });
      assert.deepEqual([read.code, parsed(read).folder, parsed(read).entries.length], [0, folder, 1]);
      assert.match(read.stderr, /^Record folder: .* \(site\/records is relative to the current folder\)\n$/);
    } finally {
      sim.stop();
    }
  });

  // A device whose USB strings begin as formulas do: the CSV shows them, a
  // sheet does not run them; the numbers stay numbers, the JSON the text.
  test('the CSV puts a \' before a text that a sheet would run as a formula', async () => {
    const { comDir, sim } = await tagOn(['--description', '=HYPERLINK("http://x","click")', '--serial', '-1+2']);
    const rec = recordAt();
    try {
      const applied = await runCli(apply('--expect-id', '5'), { comDir, env: rec.env });
      assert.equal(applied.code, 0, applied.stderr);
      const csv = await runCli(['record', '--csv'], { env: rec.env });
      assert.equal(csv.code, 0, csv.stderr);
      const row = csv.stdout.split('\r\n')[1];
      assert.match(row, /^[^,]+,LAB-1,[a-z2-9]{8},1,COM7,"'=HYPERLINK\(""http:\/\/x"",""click""\)",'-1\+2,5,0042,12,0042,true,,confirmed,/);
      const [e] = parsed(await runCli(['record', '--json'], { env: rec.env })).entries;
      assert.deepEqual([e.description, e.serial], ['=HYPERLINK("http://x","click")', '-1+2']);
    } finally {
      sim.stop();
    }
  });

  test('bad arguments of record are usage errors that name them', async () => {
    const cases = [
      [['record', '--network', '12345'], /^pv-tag: --network: "12345" is not a Network ID; it must be one to four digits\n/],
      [['record', '--network', '4a'], /--network: "4a" is not a Network ID/],
      [['record', '--since', '2026-13-01'], /^pv-tag: --since: "2026-13-01" is not a date; it must be YYYY-MM-DD/],
      [['record', '--since', '2026-1-01'], /--since: "2026-1-01" is not a date/],
      [['record', '--since'], /^pv-tag: --since needs a value/],
      [['record', '--record-dir'], /^pv-tag: --record-dir needs a value/],
      [['record', '--record-dir='], /^pv-tag: --record-dir needs a value/],
      [['record', '--csv', '--json'], /--csv and --json together: give one of them/],
      [['record', 'COM7'], /unexpected argument "COM7"/],
      [['read', 'COM7', '--since', '2026-12-01'], /--since is no option of read/],
      [['--csv'], /--csv belongs to record/],
      [['--network', '0042'], /--network belongs to apply, record or batch/],
    ];
    for (const [args, message] of cases) {
      const r = await runCli(args);
      assert.equal(r.code, 2, args.join(' '));
      if (!args.includes('--json')) assert.equal(r.stdout, '');
      assert.match(r.stderr, message);
    }
    const json = await runCli(['record', '--since', 'yesterday', '--json']);
    assert.deepEqual(parsed(json), { error: '--since: "yesterday" is not a date; it must be YYYY-MM-DD, like 2026-12-19', exit: 2, ok: false });
  });
});
