// Apply attempts that fail and are made again: a verification that fails
// once, one that never passes, and a tag that refuses the settings.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call } from '../support/harness.mjs';
import { rig, post, connect, logTexts, lastSeq, received, assertAirAndFilterKept } from './tag_support.mjs';

const verifyFailed = 'verification failed: received Tag 10 / Network 0043';

describe('apply retries', { concurrency: true }, () => {
  test('a verification that fails once: the retry note, both settings written again, then success', async () => {
    // The first attempt's two set commands make the next six reads (the
    // three reads of its verification) wrong.
    const r = await rig(['--wrong-reads', '6', '--wrong-sets', '2', '--air', '850', '--filter', '0']);
    try {
      await connect(r.prog);
      const seq = await lastSeq(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
      assert.equal(got.status, 200, got.text);
      assert.deepEqual(got.json.config, { air: 0, filter: 0, id: 9, network: '0042', role: 0 });
      assert.deepEqual(await logTexts(r.prog, '--', seq), [`AUTO RETRY APPLY 2/3: ${verifyFailed}`,
        'TAG UPDATED AND VERIFIED: TAG 9 / NETWORK 0042', 'Restart disconnected the COM port (normal)', 'COM CLOSED']);
      const sent = received(r.sim);
      assert.deepEqual(sent.filter((c) => c.startsWith('AT+SET')),
        ['AT+SETCFG=9,0,0,0', 'AT+SETPAN=0042', 'AT+SETCFG=9,0,0,0', 'AT+SETPAN=0042', 'AT+SETRPT=1']);
      assertAirAndFilterKept(r.sim, { air: 0, filter: 0 });
    } finally {
      r.stop();
    }
  });

  test('three failed verifications: the third error, two retry notes, nothing saved, port left open', async () => {
    const r = await rig(['--wrong-reads', '6']);
    try {
      await connect(r.prog);
      const seq = await lastSeq(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
      assert.equal(got.status, 400);
      assert.deepEqual(got.json, { code: 'unverified', error: verifyFailed, ok: false });
      assert.deepEqual(await logTexts(r.prog, '--', seq),
        [`AUTO RETRY APPLY 2/3: ${verifyFailed}`, `AUTO RETRY APPLY 3/3: ${verifyFailed}`]);
      const sent = received(r.sim);
      assert.equal(sent.filter((c) => c === 'AT+SETCFG=9,0,1,1').length, 3);
      assert.ok(!sent.includes('AT+SAVE') && !sent.includes('AT+SETRPT=1'));
      const status = await call(r.prog, '/api/status');
      assert.deepEqual([status.json.connected, status.json.port], [true, 'COM7']);
      assertAirAndFilterKept(r.sim, { air: 1, filter: 1 });
    } finally {
      r.stop();
    }
  });

  test('a tag that takes another air rate on AT+SETCFG fails verification, nothing saved', async () => {
    // It reads 6800 (code 1) first; every SETCFG writes code 1 and the tag stores 850.
    const r = await rig(['--setcfg-air', '850']);
    try {
      await connect(r.prog);
      const seq = await lastSeq(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
      const airChanged = 'verification failed: received Tag 9 / Network 0042 / Air rate 0 / Filter 1';
      assert.equal(got.status, 400, got.text);
      assert.deepEqual(got.json, { code: 'unverified', error: airChanged, ok: false });
      assert.deepEqual(await logTexts(r.prog, '--', seq),
        [`AUTO RETRY APPLY 2/3: ${airChanged}`, `AUTO RETRY APPLY 3/3: ${airChanged}`]);
      const sent = received(r.sim);
      assert.deepEqual(sent.filter((c) => c.startsWith('AT+SETCFG')),
        ['AT+SETCFG=9,0,1,1', 'AT+SETCFG=9,0,1,1', 'AT+SETCFG=9,0,1,1']);
      assert.ok(!sent.includes('AT+SAVE') && !sent.includes('AT+SETRPT=1'));
      assert.equal((await call(r.prog, '/api/status')).json.connected, true);
    } finally {
      r.stop();
    }
  });

  test('a tag that refuses AT+SETCFG: three attempts, SETCFG failed, no network written', async () => {
    const r = await rig(['--error-on', 'AT+SETCFG', '--air', '850', '--filter', '1']);
    try {
      await connect(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
      assert.equal(got.status, 400);
      assert.deepEqual(got.json, { code: 'refused', error: 'SETCFG failed: ERROR', ok: false });
      const sent = received(r.sim);
      assert.deepEqual(sent.filter((c) => c.startsWith('AT+SET')),
        ['AT+SETCFG=9,0,0,1', 'AT+SETCFG=9,0,0,1', 'AT+SETCFG=9,0,0,1']);
      assert.deepEqual(await logTexts(r.prog), ['COM OPEN COM7 115200 8N1',
        'AUTO RETRY APPLY 2/3: SETCFG failed: ERROR', 'AUTO RETRY APPLY 3/3: SETCFG failed: ERROR']);
      assert.equal((await call(r.prog, '/api/status')).json.connected, true);
      assertAirAndFilterKept(r.sim, { air: 0, filter: 1 });
    } finally {
      r.stop();
    }
  });
});
