// The run's record of applies through the real executable and the simulated
// tag: what each way an apply ends leaves in it, what leaves nothing, and
// the guard and method of /api/history.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call } from '../support/harness.mjs';
import { rig, post, connect } from './tag_support.mjs';

const TIME = /^([01]\d|2[0-3]):[0-5]\d:[0-5]\d$/;
const DATE = /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$/;

async function history(prog) {
  const r = await call(prog, '/api/history');
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.ok, true);
  for (const e of r.json.entries) {
    assert.match(e.time, TIME);
    assert.match(e.date, DATE);
  }
  return r;
}

// The entries without their time stamps, which the check above has seen.
const untimed = (entries) => entries.map(({ time, date, ...rest }) => rest);

describe('history', { concurrency: true }, () => {
  test('a successful apply is recorded with the values read before the first write', async () => {
    const r = await rig(['--id', '5', '--network', '42']);
    try {
      assert.equal((await history(r.prog)).text, '{"ok":true,"entries":[]}\n');
      await connect(r.prog);
      const got = await post(r.prog, '/api/apply', { id: 12, network: '0077', expectedId: 5 });
      assert.equal(got.status, 200, got.text);
      const h = await history(r.prog);
      assert.deepEqual(untimed(h.json.entries), [{
        seq: 1, port: 'COM7', fromId: 5, fromNetwork: '0042', toId: 12, toNetwork: '0077', ok: true, error: '', restart: '', description: '', serial: '', tag: '', code: '',
      }]);
      // The wire form: members in this order, Network IDs as four-digit
      // texts; the restart's outcome is not known yet; the date, the
      // port's details, the tag's word and the failure's code (none on
      // success) last.
      assert.match(h.text, /^\{"ok":true,"entries":\[\{"seq":1,"time":"[0-9:]{8}","port":"COM7","fromId":5,"fromNetwork":"0042","toId":12,"toNetwork":"0077","ok":true,"error":"","restart":"","date":"[0-9-]{10}","description":"","serial":"","tag":"","code":""\}\]\}\n$/);
    } finally {
      r.stop();
    }
  });

  test('a refused SETCFG and a failed verification are recorded with their messages', async () => {
    const refused = await rig(['--id', '5', '--network', '42', '--error-on', 'AT+SETCFG']);
    const wrong = await rig(['--id', '9', '--network', '1234', '--wrong-reads', '99']);
    try {
      await Promise.all([connect(refused.prog), connect(wrong.prog)]);
      const [a, b] = await Promise.all([
        post(refused.prog, '/api/apply', { id: 6, network: '0042', expectedId: 5 }),
        post(wrong.prog, '/api/apply', { id: 9, network: '0100', expectedId: 9 }),
      ]);
      assert.deepEqual(a.json, { code: 'refused', error: 'SETCFG failed: ERROR', ok: false });
      assert.equal(b.status, 400);
      assert.match(b.json.error, /^verification failed: received Tag \d+ \/ Network \d{4}$/);
      assert.deepEqual(untimed((await history(refused.prog)).json.entries), [{
        seq: 1, port: 'COM7', fromId: 5, fromNetwork: '0042', toId: 6, toNetwork: '0042', ok: false, error: 'SETCFG failed: ERROR', restart: '', description: '', serial: '', tag: 'unsaved', code: 'refused',
      }]);
      assert.deepEqual(untimed((await history(wrong.prog)).json.entries), [{
        seq: 1, port: 'COM7', fromId: 9, fromNetwork: '1234', toId: 9, toNetwork: '0100', ok: false, error: b.json.error, restart: '', description: '', serial: '', tag: 'unsaved', code: 'unverified',
      }]);
    } finally {
      refused.stop();
      wrong.stop();
    }
  });

  test('a failed first read is recorded with -1 and an empty network; a replaced tag with what it read', async () => {
    const silent = await rig(['--silent']);
    const other = await rig(['--id', '7', '--network', '3']);
    try {
      await Promise.all([connect(silent.prog), connect(other.prog)]);
      const [a, b] = await Promise.all([
        post(silent.prog, '/api/apply', { id: 1, network: '0001', expectedId: 5 }),
        post(other.prog, '/api/apply', { id: 8, network: '0003', expectedId: 5 }),
      ]);
      assert.equal(a.json.error, 'GETCFG failed: no valid response was received from the tag');
      assert.match(b.json.error, /^the connected Tag changed or was replaced \(expected Tag 5, read Tag 7\)/);
      assert.deepEqual(untimed((await history(silent.prog)).json.entries), [{
        seq: 1, port: 'COM7', fromId: -1, fromNetwork: '', toId: 1, toNetwork: '0001', ok: false, error: a.json.error, restart: '', description: '', serial: '', tag: 'unchanged', code: 'no-answer',
      }]);
      assert.deepEqual(untimed((await history(other.prog)).json.entries), [{
        seq: 1, port: 'COM7', fromId: 7, fromNetwork: '0003', toId: 8, toNetwork: '0003', ok: false, error: b.json.error, restart: '', description: '', serial: '', tag: 'unchanged', code: 'replaced',
      }]);
    } finally {
      silent.stop();
      other.stop();
    }
  });

  test('an apply refused by its values or its body, or with no port open, is or is not recorded', async () => {
    const r = await rig(['--id', '5']);
    try {
      // No port open: the values pass, the first read fails; recorded without a port.
      const none = await post(r.prog, '/api/apply', { id: 3, network: '0042', expectedId: 5 });
      assert.equal(none.json.error, 'GETCFG failed: tag is not connected');
      await connect(r.prog);
      for (const body of [{ id: 64, network: '0042', expectedId: 5 }, { id: 5, network: '42', expectedId: 5 },
        { id: 5, network: 42, expectedId: 5 }, '']) {
        const got = await post(r.prog, '/api/apply', body);
        assert.equal(got.status, 400, JSON.stringify(body));
      }
      assert.deepEqual(untimed((await history(r.prog)).json.entries), [{
        seq: 1, port: '', fromId: -1, fromNetwork: '', toId: 3, toNetwork: '0042', ok: false, error: none.json.error, restart: '', description: '', serial: '', tag: 'unchanged', code: 'not-connected',
      }]);
    } finally {
      r.stop();
    }
  });

  test('/api/history needs the token and GET', async () => {
    const r = await rig();
    try {
      for (const token of [null, 'wrong']) {
        const got = await call(r.prog, '/api/history', { token });
        assert.equal(got.status, 403);
        assert.deepEqual(got.json, { code: 'unauthorized', error: 'unauthorized local request', ok: false });
      }
      for (const method of ['POST', 'PUT', 'PATCH', 'DELETE']) {
        const got = await call(r.prog, '/api/history', { method });
        assert.equal(got.status, 405, method);
        assert.deepEqual(got.json, { code: 'wrong-method', error: 'GET required', ok: false });
      }
      assert.equal((await call(r.prog, '/api/history')).status, 200);
    } finally {
      r.stop();
    }
  });
});
