// Connecting and reading the tag through the real executable and the
// simulated tag, as the page does it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { connect as tcpConnect } from 'node:net';
import { VERSION, call, startProgram, tempDir } from '../support/harness.mjs';
import { rig, post, connect, logTexts, lastSeq, received, timed } from './tag_support.mjs';

// One request written by hand (fetch would upper-case a method such as
// "post"); resolves with the status and the JSON body.
function rawCall(prog, method, path, body) {
  return new Promise((resolve, reject) => {
    const sock = tcpConnect(prog.port, '127.0.0.1', () => {
      sock.write(`${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${prog.port}\r\nX-Pellavorn-Token: ${prog.token}\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    });
    let raw = '';
    sock.on('data', (d) => { raw += d; });
    sock.on('error', reject);
    sock.on('close', () => {
      const [head, rest] = raw.split('\r\n\r\n');
      resolve({ status: Number(head.split(' ')[1]), json: JSON.parse(rest) });
    });
  });
}

describe('connect and read', { concurrency: true }, () => {
  test('connect: lower-case name, COM OPEN note, reconnect closes first; refusals keep the port', async () => {
    const r = await rig();
    try {
      const first = await connect(r.prog, 'com7');
      assert.deepEqual(first.json, { ok: true, port: 'COM7' });
      assert.deepEqual(await logTexts(r.prog), ['COM OPEN COM7 115200 8N1']);
      let status = await call(r.prog, '/api/status');
      assert.deepEqual(status.json, { busy: false, connected: true, ok: true, port: 'COM7', step: '', version: VERSION });

      const seq = await lastSeq(r.prog);
      await connect(r.prog, 'COM7');
      assert.deepEqual(await logTexts(r.prog, '--', seq), ['COM CLOSED', 'COM OPEN COM7 115200 8N1']);

      // Wrong method or a body the record lacks: refused before anything happens.
      for (const method of ['GET', 'PUT', 'post']) {
        const bad = await rawCall(r.prog, method, '/api/connect', '{"port":"COM7"}');
        assert.equal(bad.status, 405, method);
        assert.deepEqual(bad.json, { code: 'wrong-method', error: 'POST required', ok: false });
      }
      const extra = await post(r.prog, '/api/connect', { port: 'COM7', baud: 9600 });
      assert.equal(extra.status, 400);
      assert.deepEqual(extra.json, { code: 'bad-request', error: 'json: unknown field "baud"', ok: false });
      status = await call(r.prog, '/api/status');
      assert.equal(status.json.connected, true);

      // A port that cannot be opened leaves the program disconnected.
      const seq2 = await lastSeq(r.prog);
      const missing = await post(r.prog, '/api/connect', { port: 'COM9' });
      assert.equal(missing.status, 400);
      assert.match(missing.json.error, /^cannot open COM9: /);
      assert.deepEqual(await logTexts(r.prog, '--', seq2), ['COM CLOSED']);
      status = await call(r.prog, '/api/status');
      assert.deepEqual([status.json.connected, status.json.port], [false, '']);

      // Disconnect with nothing open answers and logs nothing.
      const seq3 = await lastSeq(r.prog);
      const d = await post(r.prog, '/api/disconnect');
      assert.deepEqual([d.status, d.json], [200, { ok: true }]);
      assert.equal(await lastSeq(r.prog), seq3);
      assert.deepEqual(received(r.sim), []);
    } finally {
      r.stop();
    }
  });

  // units: "Air Rate: 850K" with "Report Freq: 1 Hz" after it (air 0, not 1).
  for (const [form, args] of [['compact', []], ['labelled', ['--form', 'labelled']],
    ['labelled with units', ['--form', 'units']]]) {
    test(`read in the ${form} form, with ranging noise`, async () => {
      const r = await rig([...args, '--id', '12', '--air', '850', '--filter', '0', '--network', '7',
        '--ranging', '40', '--echo']);
      try {
        await connect(r.prog);
        // Any method reads, as the page's POST does.
        const got = await call(r.prog, '/api/read', { method: 'GET' });
        assert.equal(got.status, 200, got.text);
        assert.deepEqual(got.json, {
          config: { air: 0, filter: 0, id: 12, network: '0007', role: 0 }, ok: true, port: 'COM7',
        });
        assert.deepEqual(await logTexts(r.prog, 'TX'), ['AT+GETCFG?', 'AT+GETPAN?']);
        assert.deepEqual(await logTexts(r.prog), ['COM OPEN COM7 115200 8N1']);
        assert.equal((await call(r.prog, '/api/status')).json.connected, true);
      } finally {
        r.stop();
      }
    });
  }

  test('a tag that answers only the plain form is read without a retry note', async () => {
    const r = await rig(['--only-plain']);
    try {
      await connect(r.prog);
      const got = await post(r.prog, '/api/read');
      assert.equal(got.status, 200, got.text);
      assert.deepEqual(got.json.config, { air: 1, filter: 1, id: 5, network: '0042', role: 0 });
      assert.deepEqual(received(r.sim), ['AT+GETCFG?', 'AT+GETCFG', 'AT+GETPAN?', 'AT+GETPAN']);
      assert.deepEqual(await logTexts(r.prog), ['COM OPEN COM7 115200 8N1']);
    } finally {
      r.stop();
    }
  });

  test('an anchor (role 1) is refused at once, with no network query', async () => {
    const r = await rig(['--role', '1']);
    try {
      await connect(r.prog);
      const got = await post(r.prog, '/api/read');
      assert.equal(got.status, 400);
      assert.deepEqual(got.json, { code: 'not-a-tag', error: 'GETCFG failed: connected device is not configured as a tag', ok: false });
      assert.deepEqual(received(r.sim), ['AT+GETCFG?']);
      assert.deepEqual(await logTexts(r.prog), ['COM OPEN COM7 115200 8N1']);
      assert.equal((await call(r.prog, '/api/status')).json.connected, true);
    } finally {
      r.stop();
    }
  });

  test('a silent tag: three passes over both forms, the retry notes, then no valid response', async () => {
    const r = await rig(['--silent']);
    try {
      await connect(r.prog);
      const { value: got, ms } = await timed(() => post(r.prog, '/api/read'));
      assert.equal(got.status, 400);
      assert.deepEqual(got.json, { code: 'no-answer', error: 'GETCFG failed: no valid response was received from the tag', ok: false });
      assert.deepEqual(received(r.sim), ['AT+GETCFG?', 'AT+GETCFG', 'AT+GETCFG?', 'AT+GETCFG', 'AT+GETCFG?', 'AT+GETCFG']);
      assert.deepEqual(await logTexts(r.prog),
        ['COM OPEN COM7 115200 8N1', 'AUTO RETRY GETCFG 2/3', 'AUTO RETRY GETCFG 3/3']);
      // Six exchanges of 1.4 s, six pauses of 100 ms and two of 300 ms.
      assert.ok(ms >= 9600, `took ${ms} ms`);
      assert.equal((await call(r.prog, '/api/status')).json.connected, true);
    } finally {
      r.stop();
    }
  });

  test('read with no port open: only the pauses, then tag is not connected', async () => {
    const prog = await startProgram({ comDir: tempDir('pv-com-') });
    try {
      const { value: got, ms } = await timed(() => post(prog, '/api/read'));
      assert.equal(got.status, 400);
      assert.deepEqual(got.json, { code: 'not-connected', error: 'GETCFG failed: tag is not connected', ok: false });
      assert.deepEqual(await logTexts(prog), ['AUTO RETRY GETCFG 2/3', 'AUTO RETRY GETCFG 3/3']);
      assert.deepEqual(await logTexts(prog, 'TX'), []);
      // 6 x 100 ms + 2 x 300 ms of pauses; no exchange waits out its limit.
      assert.ok(ms >= 1200 && ms < 3000, `took ${ms} ms`);
    } finally {
      prog.kill();
    }
  });
});
