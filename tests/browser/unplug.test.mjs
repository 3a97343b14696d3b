// A tag unplugged while the page is connected to it: the next exchange
// finds its line gone, the page says the tag was disconnected instead of
// showing it connected, and with provisioning on the next tag, on another
// port, is connected by itself.
import assert from 'node:assert/strict';
import { withWorld, engineTest, box, waitFor, recordStates, requestBodies } from './harness.mjs';

engineTest('an unplugged tag shows as disconnected, and provisioning connects the next one by itself', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  const connects = requestBodies(page, '/api/connect');
  await page.check('#provision');
  const first = await w.startTag('COM7', ['--id', '5', '--network', '42']);
  await waitFor(async () => (await box(page, 'state')).text === 'Connected to COM7', { timeout: 10000, what: 'COM7 connected by itself' });
  assert.match((await box(page, 'current')).text, /^Tag 5 \/ Network 0042 /);

  // Unplugged: the simulated tag's line and link go. Nothing notices until
  // the next exchange, here the technician's Read.
  first.proc.kill('SIGTERM');
  await first.exited;
  const states = await recordStates(page);
  await page.click('#read');
  await waitFor(async () => (await box(page, 'state')).text === 'Disconnected', { timeout: 5000, what: 'the page to say disconnected' });
  assert.deepEqual(await box(page, 'state'), { text: 'Disconnected', look: 'bad' });
  const seen = await states();
  const failed = seen.findIndex((t) => /^GETCFG failed: the tag was disconnected \(/.test(t));
  assert.ok(failed >= 0, `the read's failure was shown: ${JSON.stringify(seen)}`);
  assert.ok(!seen.slice(failed).includes('Connected to COM7'), `never shown connected after it: ${JSON.stringify(seen)}`);
  assert.equal((await w.api('/api/status')).connected, false);
  assert.equal(await page.$eval('#read', (b) => b.disabled), true);
  const log = (await w.api('/api/logs?after=0')).entries.map((e) => e.text);
  assert.ok(log.some((t) => /^COM CLOSED \(the tag was disconnected: /.test(t)), log.join(' | '));

  // The next tag, on another port: provisioning connects and reads it without a click.
  await w.startTag('COM8', ['--id', '7', '--network', '42']);
  await waitFor(async () => (await box(page, 'state')).text === 'Connected to COM8', { timeout: 10000, what: 'COM8 connected by itself' });
  assert.match((await box(page, 'current')).text, /^Tag 7 \/ Network 0042 /);
  assert.deepEqual((await connects()).map((b) => JSON.parse(b).port), ['COM7', 'COM8']);
  assert.equal((await w.api('/api/status')).port, 'COM8');
  assert.deepEqual(page.errors, []);
}));
