// Applying a new Tag ID and Network ID through the real executable and the
// simulated tag: what is refused before anything is sent, the whole road of
// a successful apply, and an error from the tag at the save.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call } from '../support/harness.mjs';
import { rig, post, connect, logTexts, lastSeq, received, assertAirAndFilterKept } from './tag_support.mjs';

const validation = 'Tag ID must be 0-63 and Network ID must contain exactly four digits';

// Polls /api/status until it names step; its reply then.
async function waitForStep(prog, step) {
  for (const end = Date.now() + 10000; Date.now() < end;) {
    const st = (await call(prog, '/api/status')).json;
    if (st.step === step) return st;
    await new Promise((done) => setTimeout(done, 5));
  }
  assert.fail(`no status named the step ${step}`);
}

describe('apply', { concurrency: true }, () => {
  test('values out of range, or a body that cannot be read, send nothing to the tag', async () => {
    const r = await rig();
    try {
      await connect(r.prog);
      const cases = [
        { body: { id: 64, network: '0042', expectedId: 5 }, error: validation },
        { body: { id: -1, network: '0042', expectedId: 5 }, error: validation },
        { body: { id: 5, network: '123', expectedId: 5 }, error: validation },
        { body: { id: 5, network: '12345', expectedId: 5 }, error: validation },
        { body: { id: 5, network: '12a4', expectedId: 5 }, error: validation },
        { body: { id: 5, network: '0042\n', expectedId: 5 }, error: validation },
        { body: { id: 5, expectedId: 5 }, error: validation },
        { body: { id: 5, network: 42, expectedId: 5 } },
        { body: { id: 5, network: '0042', expectedId: 5, air: 0 }, error: 'json: unknown field "air"' },
        { body: '', error: 'EOF' },
      ];
      for (const c of cases) {
        const got = await post(r.prog, '/api/apply', c.body);
        assert.equal(got.status, 400, JSON.stringify(c.body));
        assert.equal(got.json.ok, false);
        if (c.error) assert.equal(got.json.error, c.error, JSON.stringify(c.body));
      }
      assert.deepEqual(received(r.sim), []);
      assert.deepEqual(await logTexts(r.prog, 'TX'), []);
      assert.equal((await call(r.prog, '/api/status')).json.connected, true);
    } finally {
      r.stop();
    }
  });

  test('a tag whose ID is not the one expected is not written', async () => {
    const r = await rig(['--id', '7', '--air', '850', '--filter', '0']);
    try {
      await connect(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
      assert.equal(got.status, 400);
      assert.deepEqual(got.json, {
        code: 'replaced',
        error: 'the connected Tag changed or was replaced (expected Tag 5, read Tag 7); read it again before applying',
        ok: false,
      });
      assert.deepEqual(received(r.sim), ['AT+GETCFG?', 'AT+GETPAN?', 'AT+GETCFG?', 'AT+GETPAN?']);
      assertAirAndFilterKept(r.sim, { air: 0, filter: 0 });
      assert.equal((await call(r.prog, '/api/status')).json.connected, true);
    } finally {
      r.stop();
    }
  });

  test('Network ID 0042 is sent as four digits, verified against 42, saved, and the restart drops the line', async () => {
    const r = await rig(['--id', '5', '--network', '17', '--air', '850', '--filter', '1']);
    try {
      await connect(r.prog);
      const seq = await lastSeq(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
      assert.equal(got.status, 200, got.text);
      assert.deepEqual(got.json, {
        config: { air: 0, filter: 1, id: 9, network: '0042', role: 0 }, connected: false, ok: true, record: '',
      });
      // The read before the writes is made twice, the verification read three times.
      assert.deepEqual(received(r.sim), ['AT+GETCFG?', 'AT+GETPAN?', 'AT+GETCFG?', 'AT+GETPAN?',
        'AT+SETCFG=9,0,0,1', 'AT+SETPAN=0042', 'AT+GETCFG?', 'AT+GETPAN?', 'AT+GETCFG?', 'AT+GETPAN?',
        'AT+GETCFG?', 'AT+GETPAN?', 'AT+SETRPT=1', 'AT+SAVE', 'AT+RESTART']);
      assert.deepEqual(await logTexts(r.prog, '--', seq), ['TAG UPDATED AND VERIFIED: TAG 9 / NETWORK 0042',
        'Restart disconnected the COM port (normal)', 'COM CLOSED']);
      const status = await call(r.prog, '/api/status');
      assert.deepEqual([status.json.connected, status.json.port, status.json.busy], [false, '', false]);
      const state = r.sim.state();
      assert.deepEqual(state.saved, { ...state.saved, id: 9, network: 42, reporting: 1 });
      assertAirAndFilterKept(r.sim, { air: 0, filter: 1 });
      // The port is closed: a read now fails without reaching the tag.
      const again = await post(r.prog, '/api/read');
      assert.equal(again.json.error, 'GETCFG failed: tag is not connected');
      assert.equal(received(r.sim).length, 15);
    } finally {
      r.stop();
    }
  });

  test('/api/status names the step of a read and an apply as they run, and none once they have ended', async () => {
    // The restart holds the line 300 ms before it drops, so that its step lasts.
    const r = await rig(['--delay', 'AT+RESTART', '300']);
    try {
      await connect(r.prog);
      // A read names its step too.
      const reading = post(r.prog, '/api/read');
      assert.equal((await waitForStep(r.prog, 'reading')).busy, true);
      assert.equal((await reading).status, 200);
      assert.equal((await call(r.prog, '/api/status')).json.step, '');

      let ended = false;
      const applying = post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 }).finally(() => { ended = true; });
      const steps = [];
      while (!ended) {
        const st = (await call(r.prog, '/api/status')).json;
        if (st.step !== '' && steps.at(-1) !== st.step) steps.push(st.step);
        if (st.step !== '') assert.equal(st.busy, true, `busy during ${st.step}`);
        await new Promise((done) => setTimeout(done, 20));
      }
      assert.equal((await applying).status, 200);
      assert.deepEqual(steps, ['reading', 'writing', 'verifying', 'saving', 'restarting']);
      const after = (await call(r.prog, '/api/status')).json;
      assert.deepEqual([after.busy, after.step], [false, '']);
    } finally {
      r.stop();
    }
  });

  test('ERROR to AT+SAVE fails the apply with the tag\'s line and leaves the port open', async () => {
    const r = await rig(['--error-on', 'AT+SAVE', '--ranging', '100']);
    try {
      await connect(r.prog);
      const seq = await lastSeq(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 3, network: '0100', expectedId: 5 });
      assert.equal(got.status, 400);
      assert.deepEqual(got.json, { code: 'refused', error: 'SAVE failed: ERROR', ok: false });
      const sent = received(r.sim);
      assert.equal(sent.at(-1), 'AT+SAVE');
      assert.equal(sent.filter((c) => c === 'AT+SAVE').length, 1, 'no retry');
      assert.deepEqual(await logTexts(r.prog, '--', seq), []);
      assert.equal((await call(r.prog, '/api/status')).json.connected, true);
      assertAirAndFilterKept(r.sim, { air: 1, filter: 1 });
    } finally {
      r.stop();
    }
  });
});
