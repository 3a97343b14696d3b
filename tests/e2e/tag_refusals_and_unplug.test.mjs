// The end of an apply and the end of a line, through the real executable
// and the simulated tag: the save's late refusal during the restart fails
// the apply, the restart's own refusal leaves it to the reads after the
// restart, and a tag unplugged
// while connected closes the port at once, during an operation or while
// idle, so the status says so and nothing more is tried on it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, waitFor } from '../support/harness.mjs';
import { rig, post, connect, logTexts, lastSeq, received, timed } from './tag_support.mjs';

const reads = ['AT+GETCFG?', 'AT+GETPAN?', 'AT+GETCFG?', 'AT+GETPAN?'];
const lost = (step) => new RegExp(`^${step}: the tag was disconnected \\(((?:ReadFile|WriteFile): [^)]+)\\)$`);

describe('restart refusals', { concurrency: true }, () => {
  test('ERROR from the save after its 1.8 s fails the apply as the save, the port left open', async () => {
    // The tag is still writing its flash when AT+RESTART comes, answers the
    // save 1.9 s after it, and only then gets to the restart.
    const r = await rig(['--answer', 'AT+SAVE', 'ERROR: flash write failed', '--delay', 'AT+SAVE', '1900',
      '--delay', 'AT+RESTART', '300']);
    try {
      await connect(r.prog);
      const seq = await lastSeq(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
      assert.deepEqual([got.status, got.json], [400, { code: 'refused', error: 'SAVE failed: ERROR: flash write failed', ok: false }]);
      assert.deepEqual((await logTexts(r.prog, 'TX', seq)).slice(-2), ['AT+SAVE', 'AT+RESTART']);
      // Neither "updated and verified" nor the normal drop, and no close.
      assert.deepEqual(await logTexts(r.prog, '--', seq), []);
      assert.equal((await call(r.prog, '/api/status')).json.connected, true);
      assert.equal(r.sim.state().saved.id, 5, 'nothing was saved');
    } finally {
      r.stop();
    }
  });

  test('ERROR: busy to AT+RESTART leaves the outcome to the reads after it: the tag holds its new values, a success', async () => {
    const r = await rig(['--answer', 'AT+RESTART', 'ERROR: busy']);
    try {
      await connect(r.prog);
      const seq = await lastSeq(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
      assert.deepEqual([got.status, got.json.ok, got.json.connected], [200, true, false], got.text);
      const notes = await logTexts(r.prog, '--', seq);
      assert.ok(notes.includes('RESTART UNCERTAIN: ERROR: busy (THE READ AFTER THE RESTART DECIDES)'), notes.join('\n'));
      assert.equal(notes.at(-1), 'RESTART CONFIRMED: TAG 9 / NETWORK 0042 ON COM7');
      // Decided before the reply; the port closed as after any apply.
      const [e] = (await call(r.prog, '/api/history')).json.entries;
      assert.deepEqual([e.ok, e.error, e.restart], [true, '', 'confirmed']);
      assert.equal((await call(r.prog, '/api/status')).json.connected, false);
      // The save itself went through; the tag just did not restart.
      assert.deepEqual([r.sim.state().saved.id, r.sim.state().saved.network], [9, 42]);
    } finally {
      r.stop();
    }
  });
});

describe('a tag unplugged while connected', { concurrency: true }, () => {
  test('during SETPAN: the apply fails at once, the port is closed, no further attempt runs', async () => {
    const r = await rig(['--unplug-on', 'AT+SETPAN']);
    try {
      await connect(r.prog);
      const seq = await lastSeq(r.prog);
      const { value: got, ms } = await timed(() => post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 }));
      assert.equal(got.status, 400);
      const [, reason] = got.json.error.match(lost('SETPAN failed')) ?? assert.fail(got.json.error);
      // The first poll after the failed exchange already says so.
      const status = (await call(r.prog, '/api/status')).json;
      assert.deepEqual([status.connected, status.port, status.busy], [false, '', false]);
      assert.deepEqual(await logTexts(r.prog, '--', seq), [`COM CLOSED (the tag was disconnected: ${reason})`]);
      assert.deepEqual(received(r.sim), [...reads, 'AT+SETCFG=9,0,1,1', 'AT+SETPAN=0042']);
      // Four reads of about 20 ms, SETCFG's 1.2 s and the moment SETPAN took:
      // no second attempt, no 300 ms retry pause.
      assert.ok(ms < 2500, `the apply took ${ms} ms`);
      // The unplugged tag's COM port is gone from the list, and a read finds no port.
      assert.deepEqual((await call(r.prog, '/api/ports')).json.ports, []);
      const again = await post(r.prog, '/api/read');
      assert.equal(again.json.error, 'GETCFG failed: tag is not connected');
      assert.deepEqual(await logTexts(r.prog, 'TX', seq), [...reads, 'AT+SETCFG=9,0,1,1', 'AT+SETPAN=0042']);
    } finally {
      r.stop();
    }
  });

  test('while idle: the port closes by itself with the reason, and the next read sends nothing', async () => {
    const r = await rig();
    try {
      await connect(r.prog);
      const seq = await lastSeq(r.prog);
      // A cable pulled: the simulated tag goes without a chance to tidy up.
      const pulled = Date.now();
      r.sim.proc.kill('SIGKILL');
      await r.sim.exited;
      // Nobody asks the tag anything: the status alone turns disconnected.
      await waitFor(async () => !(await call(r.prog, '/api/status')).json.connected, { timeout: 10000, what: 'the status to say disconnected' });
      const ms = Date.now() - pulled;
      assert.ok(ms < 3000, `disconnected after ${ms} ms`);
      assert.deepEqual(await logTexts(r.prog, '--', seq), ['COM CLOSED (the tag was disconnected: ReadFile: Input/output error)']);
      const got = await post(r.prog, '/api/read');
      assert.deepEqual([got.status, got.json.error], [400, 'GETCFG failed: tag is not connected']);
      assert.deepEqual(await logTexts(r.prog, 'TX', seq), []);
    } finally {
      r.stop();
    }
  });
});
