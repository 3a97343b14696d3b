// After an apply's restart the program reads the returning tag until two
// reads a second apart agree, and the run's record says whether it kept its
// new values: through the real executable and the simulated tag, a tag that
// keeps them, one whose AT+SAVE stores nothing, and one that the page
// connects to itself as soon as it is back. The apply's own reply says
// nothing of it; the record on disk gets the outcome as a line of its own.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { call, waitFor } from '../support/harness.mjs';
import { rig, post, connect, logTexts, lastSeq, received } from './tag_support.mjs';

const history = async (prog) => (await call(prog, '/api/history')).json.entries;

// Waits until the record's only entry has a restart outcome and gives it.
async function outcome(prog) {
  const [e] = await waitFor(async () => {
    const entries = await history(prog);
    return entries.length === 1 && entries[0].restart !== '' ? entries : null;
  }, { timeout: 15000, what: 'the restart outcome' });
  return e.restart;
}

// Applies Tag 9 / Network 0042 to a tag 5 on network 0017 and checks the
// reply and the record just after it: the outcome is not known yet.
async function applyNine(prog) {
  await connect(prog);
  const seq = await lastSeq(prog);
  const got = await post(prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
  assert.equal(got.status, 200, got.text);
  assert.deepEqual(got.json, { config: { air: 1, filter: 0, id: 9, network: '0042', role: 0 }, connected: false, ok: true, record: '' });
  const [e] = await history(prog);
  assert.deepEqual([e.ok, e.restart], [true, ''], 'still waiting for the tag');
  return seq;
}

// Tag 5 on network 0017, air rate code 1, filter 0.
const TAG_FIVE = ['--id', '5', '--network', '17', '--air', '6800', '--filter', '0'];
// The notes of one look of the watch's own.
const LOOK = ['RESTART CHECK: COM OPEN COM7 115200 8N1', 'RESTART CHECK: COM CLOSED'];
const READ = ['AT+GETCFG?', 'AT+GETPAN?'];

describe('restart', { concurrency: true }, () => {
  // [what, tagsim options, outcome, the watch's notes after the apply's own]
  const cases = [
    ['a tag that keeps its settings is confirmed', [], 'confirmed',
      [...LOOK, ...LOOK, 'RESTART CONFIRMED: TAG 9 / NETWORK 0042 ON COM7']],
    ['a tag whose AT+SAVE stores nothing comes back with its old values: lost', ['--forget-on-restart'], 'lost',
      [...LOOK, ...LOOK, 'SETTINGS LOST AFTER RESTART: TAG 5 / NETWORK 0017 ON COM7, NOT TAG 9 / NETWORK 0042']],
  ];
  for (const [what, options, want, notes] of cases) {
    test(what, async () => {
      const r = await rig([...TAG_FIVE, ...options]);
      try {
        const seq = await applyNine(r.prog);
        assert.equal(await outcome(r.prog), want);
        assert.deepEqual((await logTexts(r.prog, '--', seq)).slice(3), notes);
        // Two reads of both values after the restart, and the port let go again.
        assert.deepEqual(received(r.sim).slice(15), [...READ, ...READ]);
        assert.deepEqual((await call(r.prog, '/api/status')).json.connected, false);
        assert.equal((await connect(r.prog)).status, 200, 'the port can be connected again');
        // Decided once: nothing more is read, the outcome stays.
        await new Promise((done) => setTimeout(done, 1200));
        assert.equal(received(r.sim).length, 19);
        assert.equal((await history(r.prog))[0].restart, want);
        // The record on disk has it too: a line naming the apply's, after it.
        const [file] = readdirSync(r.prog.recordDir);
        const lines = readFileSync(join(r.prog.recordDir, file), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
        assert.deepEqual(lines.map((l) => Object.keys(l).length), [14, 5]);
        const { at, ...rest } = lines[1];
        assert.match(at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/);
        assert.deepEqual(rest, { station: lines[0].station, run: lines[0].run, seq: 1, restart: want });
        assert.equal((await call(r.prog, '/api/records')).json.entries[0].restart, want);
      } finally {
        r.stop();
      }
    });
  }

  test('a tag that the page connects and reads as soon as it is back is decided by its reads, not opened twice', async () => {
    // Back 100 ms after AT+RESTART: the page is on it well before the
    // watch's first look, a second after the apply.
    const r = await rig([...TAG_FIVE, '--forget-on-restart', '--restart-delay', '100']);
    try {
      const seq = await applyNine(r.prog);
      await waitFor(async () => (await post(r.prog, '/api/connect', { port: 'COM7' })).status === 200, { timeout: 5000, what: 'COM7 back' });
      const read = await post(r.prog, '/api/read');
      assert.deepEqual(read.json.config, { air: 1, filter: 0, id: 5, network: '0017', role: 0 });
      assert.equal((await history(r.prog))[0].restart, '', 'one read is not enough');
      // A second read a second later agrees: that decides.
      await new Promise((done) => setTimeout(done, 1100));
      assert.equal((await post(r.prog, '/api/read')).status, 200);
      assert.equal((await history(r.prog))[0].restart, 'lost', 'the page\'s second read decided at once');
      const notes = await logTexts(r.prog, '--', seq);
      assert.ok(notes.includes('SETTINGS LOST AFTER RESTART: TAG 5 / NETWORK 0017 ON COM7, NOT TAG 9 / NETWORK 0042'), notes.join('\n'));
      assert.ok(!notes.some((n) => n.startsWith('RESTART CHECK')), notes.join('\n'));
      // Past the watch's first looks: still connected, nothing sent but the page's read.
      await new Promise((done) => setTimeout(done, 1500));
      assert.equal((await call(r.prog, '/api/status')).json.connected, true);
      assert.deepEqual(received(r.sim).slice(15), [...READ, ...READ]);
    } finally {
      r.stop();
    }
  });

  test('a failed apply has no restart to watch: its entry stays ""', async () => {
    const r = await rig(['--id', '5', '--error-on', 'AT+SAVE']);
    try {
      await connect(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
      assert.deepEqual(got.json, { code: 'refused', error: 'SAVE failed: ERROR', ok: false });
      await new Promise((done) => setTimeout(done, 2500));
      const [e] = await history(r.prog);
      assert.deepEqual([e.ok, e.restart], [false, '']);
      assert.ok(!(await logTexts(r.prog)).some((n) => /RESTART (CHECK|CONFIRMED)|AFTER RESTART/.test(n)));
    } finally {
      r.stop();
    }
  });
});
