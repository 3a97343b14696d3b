// A tag that does not come back from an apply's restart within the watch's
// 20 s is "unseen" in the run's record, and so is one whose socket another
// tag took meanwhile: through the real executable, which always waits its
// real times, so each takes its 20 s.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { call, startTagsim, waitFor } from '../support/harness.mjs';
import { rig, post, connect, logTexts, lastSeq, received } from './tag_support.mjs';

test('a tag that stays away past 20 s after the apply is unseen, and not before', { timeout: 60000 }, async () => {
  // The line stays down for 40 s after AT+RESTART.
  const r = await rig(['--id', '5', '--restart-delay', '40000']);
  try {
    await connect(r.prog);
    const seq = await lastSeq(r.prog);
    const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
    assert.equal(got.status, 200, got.text);
    const applied = Date.now();
    const restart = async () => (await call(r.prog, '/api/history')).json.entries[0].restart;
    assert.equal(await restart(), '');
    const seen = await waitFor(async () => { const o = await restart(); return o === '' ? null : o; },
      { timeout: 30000, interval: 100, what: 'the restart outcome' });
    const after = Date.now() - applied;
    assert.equal(seen, 'unseen');
    assert.ok(after >= 19900 && after < 25000, `decided ${after} ms after the apply`);
    assert.deepEqual((await logTexts(r.prog, '--', seq)).slice(3), ['NOT SEEN AFTER RESTART: COM7 WAS NOT READ WITHIN 20 S']);
  } finally {
    r.stop();
  }
});

test('another tag plugged into the socket while the first restarts is not it: unseen, not lost', { timeout: 60000 }, async () => {
  // Tag A (serial SN-A) restarts and is unplugged; tag C (serial SN-C, Tag 7
  // on network 0099) comes in on the same COM7.
  const r = await rig(['--id', '5', '--serial', 'SN-A', '--restart-delay', '60000']);
  let c;
  try {
    await connect(r.prog);
    const seq = await lastSeq(r.prog);
    const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
    assert.equal(got.status, 200, got.text);
    const applied = Date.now();
    r.sim.stop();
    await r.sim.exited;
    c = await startTagsim(r.comDir, ['--id', '7', '--network', '99', '--serial', 'SN-C']);
    // The page connects C and reads it: not a look at A either.
    await waitFor(async () => (await post(r.prog, '/api/connect', { port: 'COM7' })).status === 200, { timeout: 5000, what: 'COM7' });
    assert.equal((await post(r.prog, '/api/read')).json.config.id, 7);
    await new Promise((done) => setTimeout(done, 1100));
    assert.equal((await post(r.prog, '/api/read')).json.config.id, 7);
    assert.equal((await post(r.prog, '/api/disconnect')).status, 200);
    const restart = async () => (await call(r.prog, '/api/history')).json.entries[0].restart;
    const seen = await waitFor(async () => { const o = await restart(); return o === '' ? null : o; },
      { timeout: 30000, interval: 100, what: 'the restart outcome' });
    assert.equal(seen, 'unseen');
    assert.ok(Date.now() - applied >= 19900, 'decided at the end of the watch');
    const notes = await logTexts(r.prog, '--', seq);
    assert.ok(notes.includes('RESTART CHECK: ANOTHER DEVICE ON COM7, NOT THE TAG WITH SERIAL SN-A'), notes.join('\n'));
    assert.ok(!notes.some((n) => n.startsWith('RESTART CHECK: COM OPEN')), 'C was never opened by the check');
    assert.equal(notes.at(-1), 'NOT SEEN AFTER RESTART: COM7 WAS NOT READ WITHIN 20 S');
    // Only the page's own reads reached C.
    assert.equal(received(c).filter((x) => x === 'AT+GETCFG?').length, 2);
  } finally {
    c?.stop();
    r.stop();
  }
});
