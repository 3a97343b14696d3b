// Start-up, the access guard, the page route and the three ways the program
// ends, checked from outside on the real executable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { startProgram, call, openSession, fileMode, rawRequest, tempDir } from '../support/harness.mjs';

// The page's sources, and the policy its document and scripts are served with.
const PAGE_DIR = fileURLToPath(new URL('../../src/web/page/', import.meta.url));
const PAGE_POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'";

test('start URL: file holds exactly the URL, owner-only, with the real port and a 48-hex token', async () => {
  const p = await startProgram();
  const text = readFileSync(p.urlFile, 'utf8');
  assert.match(text, /^http:\/\/127\.0\.0\.1:[0-9]+\/\?token=[0-9a-f]{48}$/);
  assert.notEqual(p.port, 0);
  assert.equal(fileMode(p.urlFile), 0o600);
  const page = await call(p, '/');
  assert.equal(page.status, 200);
  p.kill();
});

test('an existing URL file is truncated and made owner-only', async () => {
  const dir = tempDir();
  const urlFile = join(dir, 'url');
  writeFileSync(urlFile, 'x'.repeat(500), { mode: 0o644 });
  const p = await startProgram({ env: { ZORIVANTEL_PV_TEST_URL_FILE: urlFile } });
  assert.equal(readFileSync(urlFile, 'utf8'), p.url);
  assert.equal(fileMode(urlFile), 0o600);
  p.kill();
});

test('two copies side by side: different ports and tokens, neither accepts the other', async () => {
  const [a, b] = await Promise.all([startProgram(), startProgram()]);
  assert.notEqual(a.port, b.port);
  assert.notEqual(a.token, b.token);
  assert.equal((await call(a, '/api/status', { token: b.token })).status, 403);
  assert.equal((await call(b, '/api/status', { token: a.token })).status, 403);
  assert.equal((await call(a, '/api/status')).status, 200);
  a.kill();
  b.kill();
});

test('the guard refuses every guarded path without the exact token', async () => {
  const p = await startProgram();
  const cases = [
    { what: 'no header', token: null },
    { what: 'empty header', token: '' },
    { what: 'upper-cased token', token: p.token.toUpperCase() },
    { what: 'token with a byte more', token: p.token + '0' },
  ];
  for (const path of ['/api/ports', '/api/status', '/api/logs', '/api/heartbeat', '/api/session', '/api/read']) {
    for (const c of cases) {
      const r = await call(p, path, { token: c.token });
      assert.equal(r.status, 403, `${path} ${c.what}`);
      assert.equal(r.text, '{"code":"unauthorized","error":"unauthorized local request","ok":false}\n', `${path} ${c.what}`);
    }
    const q = await call(p, `${path}?token=${p.token}`, { token: null });
    assert.equal(q.status, 403, `${path} token only in the query`);
  }
  const lower = await call(p, '/api/heartbeat', { token: null, headers: { 'x-pellavorn-token': p.token } });
  assert.equal(lower.status, 200);
  assert.equal(lower.text, '{"ok":true}\n');
  assert.equal(lower.headers.get('content-type'), 'application/json; charset=utf-8');
  assert.equal(lower.headers.get('cache-control'), 'no-store');
  p.kill();
});

test('page route: the page with its headers, a plain 404 elsewhere, redirects for unclean paths', async () => {
  const p = await startProgram();
  for (const path of ['/', '/?token=nonsense', '/?']) {
    const r = await call(p, path, { token: null });
    assert.equal(r.status, 200, path);
    assert.equal(r.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(r.headers.get('cache-control'), 'no-store');
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(r.headers.get('content-security-policy'), PAGE_POLICY);
    assert.match(r.text, /<html/i);
    assert.doesNotMatch(r.text, /<script(?![^>]*\bsrc=)/i, 'no script inline');
  }
  // The page's scripts, byte for byte as in the sources, with the page's
  // headers and without the token, as the document is served.
  const scripts = readdirSync(PAGE_DIR).filter((n) => n.endsWith('.js'));
  assert.ok(scripts.includes('app.js'));
  for (const name of scripts) {
    const r = await call(p, `/page/${name}`, { token: null });
    assert.equal(r.status, 200, name);
    assert.equal(r.headers.get('content-type'), 'text/javascript; charset=utf-8', name);
    assert.equal(r.headers.get('cache-control'), 'no-store', name);
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff', name);
    assert.equal(r.headers.get('referrer-policy'), 'no-referrer', name);
    assert.equal(r.headers.get('content-security-policy'), PAGE_POLICY, name);
    assert.ok(r.text === readFileSync(join(PAGE_DIR, name), 'utf8'), `${name} is served as it is in the sources`);
  }
  for (const path of ['/index.html', '/api/status/', '/api/nothing', '/API/STATUS', '/page/', '/page/nothing.js', '/page/App.js',
    '/page/index.html', '/page/style.css', '/page/page_data.hpp', '/app.js', '/page/app.js/', '/page/app.js.map']) {
    const r = await call(p, path);
    assert.equal(r.status, 404, path);
    assert.equal(r.text, '404 page not found\n');
    assert.equal(r.headers.get('content-type'), 'text/plain; charset=utf-8');
    assert.equal(r.headers.get('x-content-type-options'), 'nosniff');
  }
  const redirects = [
    ['/api/./status?x=1', '/api/status?x=1'],
    ['/api//status', '/api/status'],
    ['/api/x/../status', '/api/status'],
    ['/a/b/../', '/a/'],
  ];
  for (const [from, to] of redirects) {
    const r = await rawRequest(p, `GET ${from} HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nConnection: close\r\n\r\n`);
    assert.equal(r.status, 301, from);
    assert.equal(r.headers.location, to, from);
  }
  p.kill();
});

test('unclean paths do not count as activity; guarded refusals do', async () => {
  // The idle rule is exercised elsewhere; here only that the redirect runs
  // no handler: a redirected exit request shuts nothing down.
  const p = await startProgram();
  const r = await rawRequest(p, `POST /api/./exit?token=${p.token} HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  assert.equal(r.status, 301);
  assert.equal(r.headers.location, `/api/exit?token=${p.token}`);
  await sleep(400);
  assert.equal((await call(p, '/api/status')).status, 200);
  p.kill();
});

test('exit: method before token, header or query token, then the end 150 ms after the reply', async () => {
  const p = await startProgram();
  const get = await call(p, '/api/exit');
  assert.equal(get.status, 405);
  assert.equal(get.text, '{"code":"wrong-method","error":"POST required","ok":false}\n');
  const wrong = await call(p, '/api/exit', { method: 'POST', token: 'nope' });
  assert.equal(wrong.status, 403);
  await sleep(300);
  assert.equal((await call(p, '/api/status')).status, 200, 'still running after refused exits');

  const ok = await call(p, `/api/exit?token=${p.token}`, { method: 'POST', token: 'wrong' });
  const repliedAt = Date.now();
  assert.equal(ok.status, 200);
  assert.equal(ok.text, '{"ok":true}\n');
  // Still serving for a moment after the reply.
  assert.equal((await call(p, '/api/status')).status, 200);
  const end = await p.exited;
  assert.equal(end.code, 0);
  const after = end.at - repliedAt;
  assert.ok(after >= 100 && after < 1500, `ended ${after} ms after the reply`);
  assert.deepEqual(p.output(), { stdout: '', stderr: '' });
});

test('session: the stream opens at once; closing the only one ends the program 2 s later', async () => {
  const p = await startProgram();
  const s = await openSession(p);
  assert.equal(s.res.status, 200);
  assert.equal(s.res.headers.get('content-type'), 'text/event-stream');
  assert.equal(s.res.headers.get('cache-control'), 'no-store');
  assert.equal(s.res.headers.get('x-content-type-options'), 'nosniff');
  assert.equal(s.first, ': connected\n\n');
  for (const method of ['POST', 'HEAD']) {
    const r = await call(p, '/api/session', { method });
    assert.equal(r.status, 405, method);
    if (method !== 'HEAD') assert.equal(r.text, '{"code":"wrong-method","error":"GET required","ok":false}\n');
  }
  // The method is compared exactly (fetch would upper-case this one).
  const lower = await rawRequest(p, `get /api/session HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\nConnection: close\r\n\r\n`);
  assert.equal(lower.status, 405);
  await sleep(300);
  s.close();
  const closedAt = Date.now();
  const end = await p.exited;
  assert.equal(end.code, 0);
  const after = end.at - closedAt;
  assert.ok(after >= 1800 && after < 4000, `ended ${after} ms after the session closed`);
});

test('session: a new session within 2 s, or a second open one, keeps the program alive', async () => {
  const p = await startProgram();
  const a = await openSession(p);
  const b = await openSession(p);
  a.close();
  await sleep(2600);
  assert.equal((await call(p, '/api/status')).status, 200, 'one of two sessions closed');

  const c = await openSession(p);
  b.close();
  await sleep(500);
  const d = await openSession(p);
  c.close();
  await sleep(2600);
  assert.equal((await call(p, '/api/status')).status, 200, 'a session reopened within the grace');

  // Opened and closed again within the grace: only the last close counts.
  d.close();
  await sleep(800);
  const e = await openSession(p);
  e.close();
  const lastClose = Date.now();
  const end = await p.exited;
  assert.ok(end.at - lastClose >= 1800, 'the first check saw the newer session');
});

// A page asks how many sessions are open before it opens its own: one that
// finds another's open is a second tab, not the station's page.
test('sessions: the count of open page sessions, guarded, GET only', async () => {
  const p = await startProgram();
  try {
    const count = async () => {
      const r = await call(p, '/api/sessions');
      assert.equal(r.status, 200, r.text);
      return r.json;
    };
    assert.deepEqual(await count(), { ok: true, sessions: 0 });
    const a = await openSession(p);
    const b = await openSession(p);
    assert.deepEqual(await count(), { ok: true, sessions: 2 });
    a.close();
    await a.ended;
    let left;
    for (let i = 0; i < 100 && (left = (await count()).sessions) !== 1; i++) await sleep(20);
    assert.equal(left, 1);
    assert.equal((await call(p, '/api/sessions', { token: null })).status, 403);
    assert.equal((await call(p, '/api/sessions', { method: 'POST' })).status, 405);
    b.close();
  } finally {
    p.kill();
  }
});

test('logs: empty at first, every method answered', async () => {
  const p = await startProgram();
  for (const method of ['GET', 'POST']) {
    const r = await call(p, '/api/logs?after=abc', { method });
    assert.equal(r.status, 200);
    assert.equal(r.text, '{"entries":[],"ok":true}\n');
  }
  p.kill();
});
