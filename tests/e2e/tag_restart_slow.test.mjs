// A tag that does not come back from an apply's restart within the watch's
// 20 s is "unseen" in the run's record: through the real executable, which
// always waits its real times, so this takes its 20 s.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { call, waitFor } from '../support/harness.mjs';
import { rig, post, connect, logTexts, lastSeq } from './tag_support.mjs';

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
