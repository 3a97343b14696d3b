// Every failed reply of the API names its failure's kind ("code") beside
// the English text ("error"): the page and scripts decide by the code, and
// the status and the text stay as they were. Through the real executable
// and the simulated tag.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, rawRequest } from '../support/harness.mjs';
import { rig, post, connect, received } from './tag_support.mjs';

const failed = (code, error) => ({ code, error, ok: false });

describe('the code of a failed reply', { concurrency: true }, () => {
  test('each failure of a request, not connected and then connected, has the code of its kind', async () => {
    const r = await rig();
    try {
      const apply = { id: 9, network: '0042', expectedId: 7 };
      const notConnected = [
        ['wrong method', () => call(r.prog, '/api/connect'), 405, failed('wrong-method', 'POST required')],
        ['no token', () => call(r.prog, '/api/read', { method: 'POST', token: null }), 403,
          failed('unauthorized', 'unauthorized local request')],
        ['unknown field', () => post(r.prog, '/api/connect', { port: 'COM7', baud: 9600 }), 400,
          failed('bad-request', 'json: unknown field "baud"')],
        ['empty body', () => post(r.prog, '/api/connect', ''), 400, failed('bad-request', 'EOF')],
        ['no such port', () => post(r.prog, '/api/connect', { port: 'COM9' }), 400,
          failed('port-missing', 'cannot open COM9: the port is gone or not answering; check that the tag is plugged in, then pick its port again: No such file or directory')],
        ['read without a port', () => post(r.prog, '/api/read'), 400,
          failed('not-connected', 'GETCFG failed: tag is not connected')],
        ['a limit that is no number', () => call(r.prog, '/api/records?limit=many'), 400,
          failed('bad-request', 'limit must be a whole number (0 for every entry)')],
        ['a range the wrong way round', () => call(r.prog, '/api/next-free?network=0042&from=9&to=3'), 400,
          failed('bad-request', 'the Tag ID range must lie within 0 to 63')],
        ['an unknown plan', () => post(r.prog, '/api/batch/start', { plan: 'none', keepGoing: false }), 400,
          failed('bad-request', 'no such plan; make the plan again')],
      ];
      const connected = [
        ['a plan on the page\'s port', () => post(r.prog, '/api/batch/plan', { ports: ['COM7'], network: '0300', from: 0, to: 63 }),
          409, failed('busy', 'COM7 is connected; disconnect it first')],
        ['another tag than the one read', () => post(r.prog, '/api/apply', apply), 400,
          failed('replaced', 'the connected Tag changed or was replaced (expected Tag 7, read Tag 5); read it again before applying')],
      ];
      const run = async (cases) => {
        for (const [what, send, status, body] of cases) {
          const got = await send();
          assert.deepEqual([got.status, got.json], [status, body], what);
        }
      };
      await run(notConnected);
      await connect(r.prog);
      await run(connected);
      assert.ok(received(r.sim).every((c) => !c.startsWith('AT+SET')), 'nothing was written');
    } finally {
      r.stop();
    }
  });

  test('a request to another host name, or to none, is refused with its code before any route', async () => {
    const r = await rig();
    try {
      const auth = `X-Pellavorn-Token: ${r.prog.token}\r\nConnection: close\r\n\r\n`;
      const cases = [
        [`Host: elsewhere.example:${r.prog.port}`, 421, failed('misdirected', "misdirected request: not this program's address")],
        ['Host: ', 400, failed('misdirected', 'bad request: empty Host')],
      ];
      for (const [host, status, body] of cases) {
        const got = await rawRequest(r.prog, `GET /api/status HTTP/1.1\r\n${host}\r\n${auth}`);
        assert.deepEqual([got.status, JSON.parse(got.raw.split('\r\n\r\n')[1])], [status, body], host);
      }
    } finally {
      r.stop();
    }
  });
});
