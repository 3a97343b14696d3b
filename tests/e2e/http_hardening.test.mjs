// The HTTP server against clients that misbehave, on raw sockets against the
// real executable: bytes after a request, bodies that are huge, stalled or
// never read, and unusual request forms.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { execFileSync } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, startTagsim, call, rawRequest, waitFor, tempDir, openSession, logs } from '../support/harness.mjs';

// A raw connection that collects what the server sends and tells how it ended.
function rawConn(prog) {
  const sock = net.connect(prog.port, '127.0.0.1');
  const c = { sock, got: '', ended: false, error: null };
  sock.on('data', (d) => { c.got += d.toString('latin1'); });
  sock.on('end', () => { c.ended = true; });
  sock.on('close', () => { c.ended = true; });
  sock.on('error', (e) => { c.error = e; });
  c.ready = new Promise((resolve) => sock.on('connect', resolve));
  c.until = (what, timeout = 5000) => waitFor(() => (typeof what === 'function' ? what() : c.got.includes(what)),
    { timeout, what: String(what) });
  c.closed = (timeout = 5000) => waitFor(() => c.ended, { timeout, what: 'the close' });
  return c;
}

const sessionRequest = (p, version = '1.1') =>
  `GET /api/session HTTP/${version}\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\n\r\n`;

test('a session ends when its client goes, whatever the client sent after its request', async () => {
  for (const after of ['\r\n', 'GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n']) {
    const p = await startProgram();
    const c = rawConn(p);
    await c.ready;
    c.sock.write(sessionRequest(p) + after);
    await c.until(': connected\n\n');
    await sleep(200);
    c.sock.destroy();
    const closedAt = Date.now();
    const end = await Promise.race([p.exited, sleep(6000).then(() => null)]);
    assert.ok(end, `the program ends after the only session closed (sent after it: ${JSON.stringify(after)})`);
    assert.ok(end.at - closedAt < 4000);
    assert.deepEqual(p.output(), { stdout: '', stderr: '' });
  }
});

test('a flood after a request closes the connection; the request stops', async () => {
  const p = await startProgram();
  const keep = rawConn(p);  // a second session keeps the program alive
  await keep.ready;
  keep.sock.write(sessionRequest(p));
  await keep.until(': connected\n\n');
  const c = rawConn(p);
  await c.ready;
  c.sock.write(sessionRequest(p));
  await c.until(': connected\n\n');
  c.sock.write('x'.repeat(256 << 10));
  await c.closed();
  await waitFor(async () => (await call(p, '/api/status')).status === 200, { what: 'the page still answers' });
  p.kill();
});

test('the guard and the route run on the headers: a body is never waited for unless read', async () => {
  const p = await startProgram();
  const cases = [
    { what: 'no token, body read by the route', path: '/api/connect', token: null, status: 403 },
    { what: 'no token, body never read', path: '/api/status', token: null, status: 403 },
    { what: 'token, route reads no body', path: '/api/status', token: p.token, status: 200 },
    { what: 'the page', path: '/', token: null, status: 200 },
  ];
  for (const k of cases) {
    const c = rawConn(p);
    await c.ready;
    const auth = k.token ? `X-Pellavorn-Token: ${k.token}\r\n` : '';
    // 16 MiB promised, a few bytes sent, the rest held back.
    c.sock.write(`POST ${k.path} HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n${auth}Content-Length: ${16 << 20}\r\n\r\n{"port":`);
    const t0 = Date.now();
    await c.until('\r\n\r\n', 3000);
    assert.match(c.got, new RegExp(`^HTTP/1.1 ${k.status} `), k.what);
    assert.match(c.got, /\r\nConnection: close\r\n/i, `${k.what}: the unread body ends the connection`);
    if (k.path.startsWith('/api/')) {
      await c.until(() => c.got.endsWith('\n') && c.got.includes('"ok":'), 3000);
      const body = c.got.slice(c.got.indexOf('\r\n\r\n') + 4);
      assert.equal(JSON.parse(body).ok, k.status === 200, k.what);
    }
    await c.closed(3000);
    assert.ok(Date.now() - t0 < 3000, `${k.what}: answered and closed at once`);
  }
  p.kill();
});

test('bodies past the reader\'s MiB get JSON replies, not resets', async () => {
  const p = await startProgram();
  const big = 2 << 20;
  const send = (body) => rawRequest(p,
    `POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
  // A complete first value: the rest is ignored, the connect itself runs.
  const valueFirst = await send('{"port":"NOPE"}' + ' '.repeat(big));
  assert.equal(valueFirst.status, 400);
  const first = JSON.parse(valueFirst.raw.split('\r\n\r\n')[1]);
  assert.equal(first.ok, false);
  assert.notEqual(first.error, 'http: request body too large');
  assert.doesNotMatch(first.error, /^(invalid JSON|unexpected EOF|EOF)/);
  // A value still open at the MiB.
  const open = await send('{"port":"' + 'x'.repeat(big) + '"}');
  assert.equal(open.status, 400);
  assert.equal(open.raw.split('\r\n\r\n')[1], '{"code":"bad-request","error":"http: request body too large","ok":false}\n');
  // A Content-Length far past any limit on a route that reads no body.
  const huge = await rawRequest(p, `GET /api/heartbeat HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\nContent-Length: ${2 ** 40}\r\n\r\n`);
  assert.equal(huge.status, 200);
  assert.equal(huge.raw.split('\r\n\r\n')[1], '{"ok":true}\n');
  p.kill();
});

test('request forms: absolute targets, CONNECT, OPTIONS *, escaped redirects, 431, 501', async () => {
  const p = await startProgram();
  const abs = await rawRequest(p, `GET http://127.0.0.1:${p.port}/api/status HTTP/1.1\r\nHost: x\r\nX-Pellavorn-Token: ${p.token}\r\n\r\n`);
  assert.equal(abs.status, 200);
  assert.equal(JSON.parse(abs.raw.split('\r\n\r\n')[1]).ok, true);

  const connect = await rawRequest(p, `CONNECT 127.0.0.1:${p.port} HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n\r\n`);
  assert.equal(connect.status, 405);
  const star = await rawRequest(p, `OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n\r\n`);
  assert.equal(star.status, 400);
  for (const r of [connect, star]) assert.equal(r.headers.location, undefined);

  const redirect = await rawRequest(p, `GET //x?"><b>hi</b>'& HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n\r\n`);
  assert.equal(redirect.status, 301);
  assert.equal(redirect.headers.location, '/x?"><b>hi</b>\'&');
  assert.equal(redirect.raw.split('\r\n\r\n')[1],
    '<a href="/x?&#34;&gt;&lt;b&gt;hi&lt;/b&gt;&#39;&amp;">Moved Permanently</a>.\n\n');

  const tooBig = await rawRequest(p, `GET / HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Big: ${'a'.repeat(100 << 10)}\r\n\r\n`);
  assert.equal(tooBig.status, 431);
  assert.equal(tooBig.raw.split('\r\n\r\n')[1], '431 Request Header Fields Too Large');

  for (const te of ['gzip, chunked', 'identity']) {
    const r = await rawRequest(p, `POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\nTransfer-Encoding: ${te}\r\n\r\n0\r\n\r\n`);
    assert.equal(r.status, 501, te);
  }
  const chunked = await rawRequest(p, `POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{"p\r\n9\r\nort":"Q"}\r\n0\r\n\r\n`);
  assert.equal(chunked.status, 400, 'a chunked body is read');
  assert.doesNotMatch(JSON.parse(chunked.raw.split('\r\n\r\n')[1]).error, /EOF|JSON|unknown field/);
  p.kill();
});

// A page on another name that resolves to 127.0.0.1 (DNS rebinding) sends
// that name as its Host: only the listener's own names reach a route.
test('only requests to 127.0.0.1 or localhost on the listener\'s port reach a route', async () => {
  const p = await startProgram();
  const auth = `X-Pellavorn-Token: ${p.token}\r\n`;
  const here = `127.0.0.1:${p.port}`;
  const apiRefusal = '{"code":"misdirected","error":"misdirected request: not this program\'s address","ok":false}\n';
  const cases = [
    { what: 'the page at 127.0.0.1', head: `GET / HTTP/1.1\r\nHost: ${here}\r\n`, status: 200 },
    { what: 'the page at LocalHost', head: `GET / HTTP/1.1\r\nHost: LocalHost:${p.port}\r\n`, status: 200 },
    { what: 'the API at localhost', head: `GET /api/status HTTP/1.1\r\nHost: localhost:${p.port}\r\n${auth}`, status: 200 },
    { what: 'an absolute target naming the listener', head: `GET http://${here}/api/status HTTP/1.1\r\nHost: ${here}\r\n${auth}`, status: 200 },
    { what: 'HTTP/1.0 naming nothing', head: `GET /api/status HTTP/1.0\r\n${auth}`, status: 200 },
    { what: 'the page at another name', head: 'GET / HTTP/1.1\r\nHost: evil.example\r\n', status: 421, body: '421 misdirected request\n' },
    { what: 'the API at another name, with the token', head: `GET /api/status HTTP/1.1\r\nHost: evil.example:${p.port}\r\n${auth}`, status: 421, body: apiRefusal },
    { what: 'another name, HTTP/1.0', head: `GET /api/status HTTP/1.0\r\nHost: evil.example\r\n${auth}`, status: 421, body: apiRefusal },
    { what: 'the loopback without the port', head: `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n${auth}`, status: 421, body: apiRefusal },
    { what: 'another port', head: `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${p.port + 1}\r\n${auth}`, status: 421, body: apiRefusal },
    { what: 'another loopback address', head: `GET /api/status HTTP/1.1\r\nHost: 127.0.0.2:${p.port}\r\n${auth}`, status: 421, body: apiRefusal },
    { what: 'a name ending in localhost', head: `GET / HTTP/1.1\r\nHost: evil.localhost:${p.port}\r\n`, status: 421, body: '421 misdirected request\n' },
    { what: 'an absolute target naming another host', head: `GET http://evil.example/api/status HTTP/1.1\r\nHost: ${here}\r\n${auth}`, status: 421, body: apiRefusal },
    { what: 'an unclean path at another name: refused, not redirected', head: 'GET /api//status HTTP/1.1\r\nHost: evil.example\r\n', status: 421, body: apiRefusal },
    { what: 'an empty Host, the page', head: 'GET / HTTP/1.1\r\nHost:\r\n', status: 400, body: '400 bad request: empty Host\n' },
    { what: 'an empty Host, the API', head: `GET /api/status HTTP/1.1\r\nHost: \r\n${auth}`, status: 400, body: '{"code":"misdirected","error":"bad request: empty Host","ok":false}\n' },
    { what: 'the exit, with its token, at another name', head: `POST /api/exit?token=${p.token} HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 0\r\n`, status: 421, body: apiRefusal },
  ];
  for (const k of cases) {
    const r = await rawRequest(p, `${k.head}Connection: close\r\n\r\n`);
    assert.equal(r.status, k.status, k.what);
    if (k.body === undefined) continue;
    assert.equal(r.raw.slice(r.raw.indexOf('\r\n\r\n') + 4), k.body, k.what);
    assert.equal(r.headers.location, undefined, k.what);
    assert.match(r.headers['content-type'], k.body.startsWith('{') ? /^application\/json/ : /^text\/plain/, k.what);
  }
  assert.equal((await call(p, '/api/status')).status, 200, 'the refused exit ended nothing');
  p.kill();
});

// Every reply of the program's own routes says that the browser sends no
// Referer: the page's first address held the token.
test('every reply says Referrer-Policy: no-referrer', async () => {
  const p = await startProgram();
  const replies = {
    page: await call(p, '/?token=' + p.token),
    status: await call(p, '/api/status'),
    refused: await call(p, '/api/status', { token: 'wrong' }),
    missing: await call(p, '/nothing'),
    redirect: await call(p, '/api//status'),
    wrongMethod: await call(p, '/api/exit'),
  };
  const got = Object.fromEntries(Object.entries(replies).map(([k, r]) => [k, [r.status, r.headers.get('referrer-policy')]]));
  const misdirected = await rawRequest(p, 'GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n');
  got.misdirected = [misdirected.status, misdirected.headers['referrer-policy']];
  // The server's own refusal, before any route: two Host fields.
  const twoHosts = await rawRequest(p, `GET / HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nHost: 127.0.0.1:${p.port}\r\n\r\n`);
  got.twoHosts = [twoHosts.status, twoHosts.headers['referrer-policy']];
  assert.deepEqual(got, {
    misdirected: [421, 'no-referrer'],
    twoHosts: [400, 'no-referrer'],
    page: [200, 'no-referrer'],
    status: [200, 'no-referrer'],
    refused: [403, 'no-referrer'],
    missing: [404, 'no-referrer'],
    redirect: [301, 'no-referrer'],
    wrongMethod: [405, 'no-referrer'],
  });
  // The session's head, sent at once while its stream stays open.
  const session = rawConn(p);
  await session.ready;
  session.sock.write(sessionRequest(p));
  await session.until(': connected\n\n');
  assert.match(session.got.split('\r\n\r\n')[0], /\r\nReferrer-Policy: no-referrer\r\n/i);
  session.sock.destroy();
  p.kill();
});

test('an HTTP/1.0 session gets its stream raw and the connection ends with it', async () => {
  const p = await startProgram();
  const c = rawConn(p);
  await c.ready;
  c.sock.write(sessionRequest(p, '1.0'));
  await c.until(': connected\n\n');
  const [head, rest] = c.got.split('\r\n\r\n');
  assert.match(head, /^HTTP\/1.1 200 /);
  assert.doesNotMatch(head, /transfer-encoding/i);
  assert.match(head, /\r\nConnection: close/i);
  assert.equal(rest, ': connected\n\n');
  await call(p, '/api/exit', { method: 'POST' });
  await c.closed();
  assert.equal(c.got.split('\r\n\r\n')[1], ': connected\n\n', 'no chunk framing at the end either');
  await p.exited;
  assert.deepEqual(p.output(), { stdout: '', stderr: '' });
});

test('the page: the same bytes every time, on a kept-alive connection and to HEAD', async () => {
  const page = readFileSync(join(process.env.PV_BUILD_DIR ?? 'build/default', 'src/web/page.html'));
  const p = await startProgram();
  const c = rawConn(p);
  await c.ready;
  c.sock.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n\r\nHEAD / HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n\r\n`);
  const head = (r) => r.slice(0, r.indexOf('\r\n\r\n') + 4);
  const whole = () => {
    const first = c.got.indexOf('\r\n\r\n') + 4;
    const second = c.got.indexOf('HTTP/1.1 ', first + page.length);
    return second > 0 && c.got.indexOf('\r\n\r\n', c.got.indexOf('HTTP/1.1 ', second + 9)) > 0;
  };
  await c.until(whole);
  const replies = [];
  let at = 0;
  for (let i = 0; i < 3; i++) {
    const h = head(c.got.slice(at));
    const length = Number(/\r\nContent-Length: (\d+)\r\n/.exec(h)[1]);
    const body = i < 2 ? c.got.slice(at + h.length, at + h.length + length) : '';
    replies.push({ h, length, body });
    at += h.length + body.length;
  }
  assert.equal(at, c.got.length, 'nothing after the HEAD reply');
  for (const r of replies) {
    assert.match(r.h, /^HTTP\/1.1 200 OK\r\n/);
    assert.equal(r.length, page.length);
  }
  assert.equal(Buffer.from(replies[0].body, 'latin1').equals(page), true, 'the page as built');
  assert.equal(replies[1].body, replies[0].body);
  assert.equal(replies[1].h, replies[0].h);
  assert.equal(replies[2].h, replies[0].h, 'HEAD: the same head');
  c.sock.destroy();
  p.kill();
});

test('a body that comes late is answered with the reason, then the connection closes', async () => {
  const p = await startProgram();
  const c = rawConn(p);
  await c.ready;
  c.sock.write(`POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\n` +
    'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{');
  await c.closed(30000);
  const [head, body] = c.got.split('\r\n\r\n');
  assert.match(head, /^HTTP\/1.1 400 Bad Request\r\n/);
  assert.match(head, /\r\nConnection: close(\r\n|$)/);
  assert.equal(body, '{"code":"bad-request","error":"http: request body not received in time","ok":false}\n');
  assert.equal((await logs(p)).some((e) => /apply/i.test(e.text)), false, 'no apply was begun');
  p.kill();
});

test('thousands of sessions or stalled bodies: at most 100 threads, and the page still works', async () => {
  // Per form: what each of 2,000 clients sends, and the state that says the
  // server has them all (each session open, each stalled body answered).
  const late = '{"code":"bad-request","error":"http: request body not received in time","ok":false}\n';
  const busy = '{"code":"overloaded","error":"the program is too busy to answer; try again","ok":false}\n';
  const stalled = (p, auth) => `POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n${auth}` +
    'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{';
  const forms = [
    { what: 'sessions', bytes: (p) => sessionRequest(p), held: (c) => c.got.includes(': connected\n\n') },
    {
      what: 'stalled applies with the token',
      bytes: (p) => stalled(p, `X-Pellavorn-Token: ${p.token}\r\n`),
      held: (c) => c.ended,
      reply: (c) => c.got.endsWith(late) || c.got.endsWith(busy),
    },
    {
      what: 'stalled applies without the token',
      bytes: (p) => stalled(p, ''),
      held: (c) => c.ended,
      reply: (c) => c.got.startsWith('HTTP/1.1 403 '),
    },
  ];
  const threads = (p) => Number(/Threads:\s+(\d+)/.exec(readFileSync(`/proc/${p.proc.pid}/status`, 'utf8'))[1]);
  for (const f of forms) {
    const p = await startProgram();
    const own = await openSession(p);
    let most = threads(p);
    const sampler = setInterval(() => { try { most = Math.max(most, threads(p)); } catch { /* ended */ } }, 20);
    const flood = [];
    for (let i = 0; i < 2000; i++) {
      const c = rawConn(p);
      c.ready.then(() => c.sock.write(f.bytes(p)));
      flood.push(c);
    }
    // The page meanwhile: its polls, and a session opened now.
    let polls = 0;
    let flooding = true;
    const polling = (async () => {
      while (flooding) {
        assert.equal((await call(p, '/api/status')).status, 200, `${f.what}: a poll`);
        polls++;
        await sleep(50);
      }
    })();
    const second = await openSession(p);
    await waitFor(() => flood.every(f.held), { timeout: 60000, what: `${f.what}: the server to have every client` });
    flooding = false;
    await polling;
    clearInterval(sampler);
    assert.ok(polls > 0, f.what);
    if (f.reply) for (const c of flood) assert.ok(f.reply(c), `${f.what}: answered: ${JSON.stringify(c.got.slice(0, 200))}`);
    assert.ok(most <= 100, `${f.what}: ${most} threads`);
    const third = await openSession(p);
    for (const s of [own, second, third]) {
      assert.equal(await Promise.race([s.ended.then(() => 'ended'), sleep(0).then(() => 'open')]), 'open', f.what);
      s.close();
    }
    for (const c of flood) c.sock.destroy();
    p.kill();
  }
});

// Attacks on the server, one case each: what a client sends, and what must
// hold for the program and the page meanwhile.
const isRoot = process.getuid?.() === 0;
const attacks = [
  {
    what: 'header fields: at most 100, in at most 64 KiB all told, however small each is',
    async run() {
      const p = await startProgram();
      const head = `GET / HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n`;
      const fields = (n) => Array.from({ length: n }, (_, i) => `a${i}:b\r\n`).join('');
      const pad = (total) => {
        const bare = head.length + 'X-Pad: '.length + 4;
        return `${head}X-Pad: ${'a'.repeat(total - bare)}\r\n\r\n`;
      };
      const cases = [
        { what: '13,000 fields of a:b (65,000 bytes)', bytes: head + 'a:b\r\n'.repeat(13000) + '\r\n', status: 431 },
        { what: '101 fields', bytes: head + fields(100) + '\r\n', status: 431 },
        { what: '100 fields', bytes: head + fields(99) + '\r\n', status: 200 },
        { what: 'a block of exactly 64 KiB', bytes: pad(65536), status: 200 },
        { what: 'a block of 64 KiB and a byte', bytes: pad(65537), status: 431 },
      ];
      for (const k of cases) {
        const r = await rawRequest(p, k.bytes);
        assert.equal(r.status, k.status, k.what);
        if (k.status === 431) assert.equal(r.raw.split('\r\n\r\n')[1], '431 Request Header Fields Too Large', k.what);
      }
      assert.equal((await call(p, '/api/status')).status, 200);
      p.kill();
    },
  },
  {
    what: 'a body that arrives after 100-continue, in a later segment, has no time limit once it has ended',
    async run() {
      // On a silent tag a read, and an apply, each take about ten seconds
      // (the read and its retries). The apply waits for the read before it,
      // so it ends well past the body's ten seconds, counted from its first
      // wait for the body.
      const comDir = tempDir('pv-com-');
      await startTagsim(comDir, ['--silent']);
      const p = await startProgram({ comDir });
      assert.equal((await call(p, '/api/connect', { method: 'POST', body: { port: 'COM7' } })).status, 200);
      const first = call(p, '/api/read', { method: 'POST' });
      await sleep(200);
      const body = '{"id":3,"network":"0042","expectedId":5}';
      const c = rawConn(p);
      await c.ready;
      c.sock.write(`POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${body.length}\r\nExpect: 100-continue\r\n\r\n`);
      await c.until('HTTP/1.1 100 Continue\r\n\r\n');
      await sleep(300);
      c.sock.write(body);
      const sentAt = Date.now();
      const rest = () => c.got.slice(c.got.indexOf('100 Continue\r\n\r\n') + 16);
      await c.until(() => c.ended || /\r\n\r\n.*\n$/s.test(rest()), 40000);
      const reply = rest();
      assert.match(reply, /^HTTP\/1.1 400 /, 'the apply is answered');
      assert.match(JSON.parse(reply.split('\r\n\r\n')[1]).error, /no valid response/);
      assert.ok(Date.now() - sentAt > 10500, 'the apply ran past the body\'s time limit');
      await first;
      p.kill();
    },
  },
  {
    what: 'no thread to be had: 503 for a request that needs a worker; exit and the session end still end the program',
    async run() {
      // A user's limit on threads (root is not held to it: the program then
      // runs as nobody), lowered once the program runs, by its own user.
      const wrap = isRoot ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];
      const limitThreads = (p) => execFileSync(wrap[0] ?? 'prlimit',
        [...wrap.slice(1), ...(wrap.length ? ['prlimit'] : []), '--pid', String(p.proc.pid), '--nproc=1:1']);
      for (const end of ['session', 'exit']) {
        const p = await startProgram({ wrap, dirMode: 0o777 });
        const s = rawConn(p);
        await s.ready;
        s.sock.write(sessionRequest(p));
        await s.until(': connected\n\n');
        limitThreads(p);
        // The session's worker is busy: the ports need a new one.
        const refused = await rawRequest(p, `GET /api/ports HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\n\r\n`);
        assert.equal(refused.status, 503, end);
        assert.match(refused.raw, /\r\nConnection: close\r\n/i);
        for (let i = 0; i < 5; i++) {
          assert.equal((await call(p, '/api/status')).status, 200, 'requests served in place still answer');
          await sleep(100);
        }
        if (end === 'exit') {
          const r = await call(p, '/api/exit', { method: 'POST' });
          assert.equal(r.status, 200);
          assert.equal(r.text, '{"ok":true}\n');
        } else {
          s.sock.destroy();
        }
        const ended = await Promise.race([p.exited, sleep(8000).then(() => null)]);
        assert.ok(ended, `${end}: the program ends`);
        assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, end);
        assert.deepEqual(p.output(), { stdout: '', stderr: '' }, end);
      }
    },
  },
  {
    what: 'a session that came with a large body ends when its client goes',
    async run() {
      const size = 70000;
      for (const framing of ['length', 'chunked']) {
        const p = await startProgram();
        const c = rawConn(p);
        await c.ready;
        const head = `GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\n`;
        c.sock.write(framing === 'length'
          ? `${head}Content-Length: ${size}\r\n\r\n${'x'.repeat(size)}`
          : `${head}Transfer-Encoding: chunked\r\n\r\n${size.toString(16)}\r\n${'x'.repeat(size)}\r\n`);
        await c.until(': connected\n\n');
        await sleep(300);
        c.sock.resetAndDestroy();
        const ended = await Promise.race([p.exited, sleep(8000).then(() => null)]);
        assert.ok(ended, `${framing}: the program ends once the only session's client has gone`);
        assert.equal(ended.code, 0);
      }
    },
  },
  {
    what: 'silent clients past the descriptors: the oldest are closed, the page is served',
    async run() {
      const p = await startProgram({ wrap: ['prlimit', '--nofile=256:256'] });
      const session = rawConn(p);
      await session.ready;
      session.sock.write(sessionRequest(p));
      await session.until(': connected\n\n');
      // A kept-alive connection of the page's own, idle between its polls.
      const own = rawConn(p);
      await own.ready;
      const poll = `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\n\r\n`;
      own.sock.write(poll);
      await own.until('"ok":true');
      const silent = [];
      for (let i = 0; i < 400; i++) {
        const c = rawConn(p);
        silent.push(c);
        await c.ready;
      }
      const t0 = Date.now();
      const fresh = await call(p, '/api/status');
      assert.equal(fresh.status, 200);
      assert.ok(Date.now() - t0 < 2000, `a new connection of the page is served at once (${Date.now() - t0} ms)`);
      own.got = '';
      own.sock.write(poll);
      await own.until('"ok":true', 2000);
      assert.equal(session.ended, false, 'the session stays');
      await waitFor(() => silent.slice(0, 20).every((c) => c.ended), { timeout: 3000, what: 'the oldest silent clients to be closed' });
      assert.ok(silent.slice(-20).every((c) => !c.ended), 'the newest silent clients are still connected');
      for (const c of silent) c.sock.destroy();
      p.kill();
    },
  },
  {
    what: 'HTTP/1.1 without exactly one Host is refused',
    async run() {
      const p = await startProgram();
      const auth = `X-Pellavorn-Token: ${p.token}\r\n`;
      const cases = [
        { what: 'no Host', bytes: `GET /api/status HTTP/1.1\r\n${auth}\r\n`, status: 400 },
        { what: 'two Hosts', bytes: `GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nHost: y\r\n${auth}\r\n`, status: 400 },
        { what: 'HTTP/1.0 without Host', bytes: `GET /api/status HTTP/1.0\r\n${auth}\r\n`, status: 200 },
        { what: 'one Host', bytes: `GET /api/status HTTP/1.1\r\nhost: 127.0.0.1:${p.port}\r\n${auth}\r\n`, status: 200 },
      ];
      for (const k of cases) {
        const r = await rawRequest(p, k.bytes);
        assert.equal(r.status, k.status, k.what);
      }
      p.kill();
    },
  },
];
for (const a of attacks) test(a.what, a.run);
