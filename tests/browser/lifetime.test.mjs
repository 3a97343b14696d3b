// The page keeps the program alive, and ends it when the user exits or the
// page goes away.
import assert from 'node:assert/strict';
import path from 'node:path';
import { withWorld, engineTest, waitFor, sleep, box } from './harness.mjs';

function watchRequests(page) {
  const seen = [];
  page.on('request', (r) => seen.push({ at: Date.now(), method: r.method(), url: new URL(r.url()), type: r.resourceType(), contentType: r.headers()['content-type'] }));
  return seen;
}

async function exitWithin(app, ms) {
  const code = await Promise.race([app.exited, sleep(ms).then(() => 'still running')]);
  return code;
}

engineTest('Exit Application shows the closed screen and ends the program', ({ browser }) => withWorld(async (w) => {
  const app = await w.startApp();
  await w.startTag('COM7');
  const page = await w.page(browser, { locale: 'he-IL' });
  const requests = watchRequests(page);
  await page.waitForTimeout(1700); // past the first timer tick: heartbeats keep coming while open
  const clicked = Date.now();
  await page.click('#exit');

  const screen = await page.evaluate(() => ({
    cards: document.querySelectorAll('.card').length,
    heading: document.querySelector('h1')?.textContent,
    text: document.body.innerText.trim(),
    controls: ['state', 'port', 'connect', 'exit', 'log'].filter((id) => document.getElementById(id)),
    badge: !!document.querySelector('.badge'),
  }));
  assert.deepEqual(screen, {
    cards: 1,
    heading: 'ZORIVANTEL PV Tag Configurator',
    // The record of the applies outlives the program, and the screen says where.
    text: `ZORIVANTEL PV Tag Configurator\n\nApplication closed. You may close this window.\n\nThe record of the applies is kept in ${path.join(w.dir, 'records')}.`,
    controls: [],
    badge: false,
  });

  assert.equal(await exitWithin(app, 1500), 0, 'the program ended with status 0');
  const ended = app.exitedAt - clicked;
  assert.ok(ended >= 100, `ended ${ended} ms after the click, not before the exit delay`);

  const exits = requests.filter((r) => r.url.pathname === '/api/exit');
  assert.equal(exits.length, 1);
  assert.equal(exits[0].method, 'POST');
  assert.match(exits[0].contentType ?? '', /^text\/plain\b/, 'the beacon says its empty body is text');
  assert.equal(exits[0].url.searchParams.get('token'), w.token);
  await page.waitForTimeout(800);
  // Nothing reopens the session or keeps polling after the exit, and a later pagehide sends nothing more.
  const late = requests.filter((r) => r.at > clicked && r.url.pathname !== '/api/exit');
  assert.deepEqual(late.map((r) => r.url.pathname), []);
  await page.close();
  assert.equal(requests.filter((r) => r.url.pathname === '/api/exit').length, 1);
}));

// Three tabs one after the other: a page that loses its exit request now
// and then (in Firefox about every second one, while the beacon's body was
// a Blob) fails here nearly every time.
// The token opens the program: once the page has read it, neither its
// address (bar and history) nor a Referer of its requests shows it, and
// everything the page does with it goes on as before.
engineTest('the page takes the token out of its address and works on with it', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  await w.startTag('COM7', ['--id', '5', '--network', '1234']);
  const page = await w.page(browser);
  const requests = [];
  page.on('request', (r) => requests.push({ url: new URL(r.url()), headers: r.headers() }));
  await waitFor(async () => !page.url().includes('token'), { timeout: 5000, what: 'the address without the token' });
  assert.equal(page.url(), w.origin + '/');
  // Replaced, not pushed: no entry of the history holds the old address.
  assert.equal(await page.evaluate(() => location.href), w.origin + '/');
  // The API answers the token kept in memory: connect, read, apply.
  await waitFor(async () => (await page.$$eval('#port option', (os) => os.map((o) => o.value))).includes('COM7'), { timeout: 5000, what: 'COM7 in the list' });
  page.on('dialog', (d) => d.accept());
  await page.click('#connect');
  await waitFor(() => page.$eval('#apply', (b) => !b.disabled), { timeout: 15000, what: 'the settings read' });
  await page.fill('#tagId', '9');
  await page.click('#apply');
  await waitFor(async () => (await w.api('/api/history')).entries?.length === 1, { timeout: 30000, what: 'the apply on record' });
  assert.equal((await w.api('/api/history')).entries[0].toId, 9);
  const api = requests.filter((r) => r.url.pathname.startsWith('/api/'));
  assert.ok(api.length > 0);
  assert.deepEqual(api.filter((r) => r.headers.referer).map((r) => r.headers.referer), [], 'no request names the page');
  assert.equal(requests.filter((r) => r.url.search.includes(w.token) && r.url.pathname !== '/api/exit').length, 0);
  // The exit still carries the token, and the closed screen follows.
  await page.click('#exit');
  assert.equal(await page.$eval('.note', (n) => n.textContent), 'Application closed. You may close this window.');
  const exits = requests.filter((r) => r.url.pathname === '/api/exit');
  assert.equal(exits.length, 1);
  assert.equal(exits[0].url.searchParams.get('token'), w.token);
}));

engineTest('closing the tab ends the program about 150 ms later, every time', async ({ browser }) => {
  for (let i = 0; i < 3; i++) {
    await withWorld(async (w) => {
      const app = await w.startApp();
      const page = await w.page(browser);
      await page.waitForTimeout(500);
      const closed = Date.now();
      await page.close();
      assert.equal(await exitWithin(app, 3000), 0);
      const ended = app.exitedAt - closed;
      // Without the exit request the program would wait out the 2 s grace of a lost session.
      assert.ok(ended < 1500, `tab ${i + 1}: ended ${ended} ms after the tab closed`);
    });
  }
});

engineTest('a reload sends the exit request, and the reloaded page is left without a server', ({ browser }) => withWorld(async (w) => {
  const app = await w.startApp();
  const page = await w.page(browser);
  await page.waitForTimeout(500);
  const reloaded = Date.now();
  await page.reload();
  assert.equal(await exitWithin(app, 3000), 0);
  assert.ok(app.exitedAt - reloaded < 1500, `ended ${app.exitedAt - reloaded} ms after the reload`);
  const res = await fetch(w.origin + '/').catch((e) => e);
  assert.ok(res instanceof Error, 'nothing answers any more');
  assert.equal(page.url(), w.origin + '/', 'the reloaded address has no token either');
  // The reloaded page (served in the program's last moments) says plainly
  // that the program has ended and how to start it again, in the bad look,
  // with the browser's own words after it.
  const ended = 'The program is no longer running, so this page cannot reach it (reloading or closing the page ends it). To go on, start ZORIVANTEL PV Tag Configurator again: it opens a new page of its own. (';
  const shown = await waitFor(async () => { const s = await box(page, 'state'); return s.text.startsWith(ended) && s; }, { timeout: 5000, what: 'the ended text' });
  assert.equal(shown.look, 'bad');
  assert.match(shown.text, /\(.+\)$/);
}));

engineTest('the session stays open while the page lives, so the program keeps running', ({ browser }) => withWorld(async (w) => {
  const app = await w.startApp();
  const page = await w.page(browser);
  // The page opens its session once it knows that no other page holds one.
  await waitFor(() => page.evaluate(async () => !!(await import('/page/app.js')).lifetime.session), { timeout: 5000, what: 'the session' });
  const requests = watchRequests(page);
  await page.waitForTimeout(5000);
  assert.ok(app.running);
  const paths = requests.map((r) => r.url.pathname);
  assert.equal(paths.filter((p) => p === '/api/session').length, 0, 'the first session is still open');
  for (const p of ['/api/heartbeat', '/api/status', '/api/logs']) {
    const n = paths.filter((x) => x === p).length;
    assert.ok(n >= 3 && n <= 4, `${p} polled ${n} times in 5 s`);
  }
  // A session that the server drops is opened again at once (300 ms later).
  const sessions = () => requests.filter((r) => r.url.pathname === '/api/session').length;
  await page.evaluate(async () => (await import('/page/app.js')).lifetime.session.abort());
  await waitFor(() => sessions() === 1, { timeout: 2000, what: 'a new session' });
  await page.waitForTimeout(2500);
  assert.ok(app.running, 'the program outlived the dropped session');
  assert.equal(sessions(), 1);
}));
