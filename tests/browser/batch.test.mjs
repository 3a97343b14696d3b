// A batch with provisioning on: three simulated tags plugged in one after
// the other get Tag IDs n, n+1, n+2 on one network, with one confirmation
// each and nothing typed after the first; each tag, back from its restart,
// is recognised and let go.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withWorld, engineTest, box, waitFor, recordStates, requestBodies } from './harness.mjs';

const recognised = (id, time) => `This tag (Tag ${id}, Network 0300) was configured at ${time} and has been disconnected. You can plug in the next tag.`;

engineTest('three tags in a row: n, n+1, n+2 on one network, one confirmation each, no typing after the first', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  const applies = requestBodies(page, '/api/apply');
  await page.check('#provision');
  const states = await recordStates(page);
  const focused = () => page.evaluate(() => document.activeElement?.id);
  const startedAt = Date.now();
  const perTag = [];

  for (const [i, name] of ['COM7', 'COM8', 'COM9'].entries()) {
    const t0 = Date.now();
    // Plugged in: every tag comes as the factory left it. Its restart keeps
    // the line down for 3.5 s, as a USB device takes a while to come back,
    // so that a 1.5-s tick sees it gone.
    const stateFile = path.join(w.dir, `${name}.json`);
    const tag = await w.startTag(name, ['--id', '0', '--network', '0', '--restart-delay', '3500', '--state-file', stateFile]);
    // Connected and read without a click.
    await waitFor(async () => !(await page.$eval('#apply', (b) => b.disabled)), { timeout: 10000, what: `${name} connected by itself` });
    assert.equal(await page.$eval('#port', (s) => s.value), name);
    assert.match((await box(page, 'current')).text, /^Tag 0 \/ Network 0000 /, 'the box shows what the tag holds');
    if (i === 0) {
      // Before the run's first apply the fields show the tag's own values; the one time anything is typed.
      assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], ['0', '0000']);
      await page.fill('#tagId', '20');
      await page.fill('#networkId', '300');
      await page.click('#apply');
    } else {
      assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], [String(20 + i), '0300']);
      // The focus waits on Apply: Enter is all it takes.
      assert.equal(await focused(), 'apply');
      await page.keyboard.press('Enter');
    }
    await waitFor(async () => (await box(page, 'state')).text.startsWith('Tag updated'), { timeout: 60000, what: `${name} applied` });
    assert.equal(dialogs.length, i + 1, 'one confirmation for this tag');
    const entry = (await w.api('/api/history')).entries.at(-1);
    assert.deepEqual([entry.port, entry.toId, entry.toNetwork, entry.ok], [name, 20 + i, '0300', true]);

    // Back from its restart, the tag is connected again, recognised and let go.
    await waitFor(async () => (await box(page, 'state')).text === recognised(20 + i, entry.time), { timeout: 20000, what: `${name} recognised` });
    assert.equal((await w.api('/api/status')).connected, false);
    assert.equal(await page.$eval('#apply', (b) => b.disabled), true);
    const saved = JSON.parse(fs.readFileSync(stateFile, 'utf8')).saved;
    assert.deepEqual([saved.id, saved.network], [20 + i, 300]);

    // Unplugged: the simulated tag removes its link as it ends.
    tag.proc.kill('SIGTERM');
    await tag.exited;
    await waitFor(async () => !(await page.$$eval('#port option', (os) => os.map((o) => o.value))).includes(name), { timeout: 5000, what: `${name} gone from the list` });
    perTag.push(Date.now() - t0);
  }
  const total = Date.now() - startedAt;
  console.log(`batch of three: ${total} ms in all; per tag ${perTag.join(', ')} ms`);

  assert.deepEqual((await applies()).map((b) => JSON.parse(b)), [
    { id: 20, network: '0300', expectedId: 0 },
    { id: 21, network: '0300', expectedId: 0 },
    { id: 22, network: '0300', expectedId: 0 },
  ]);
  // No ID was given twice, so no confirmation carried the duplicate sentence.
  assert.ok(dialogs.every((d) => d.startsWith('Warning: you are about to change Tag ID from 0 to ')), dialogs.join(' | '));
  assert.equal((await states()).filter((s) => s.startsWith('This tag')).length, 3);
  const record = (await w.api('/api/history')).entries;
  assert.deepEqual(record.map((e) => [e.seq, e.port, e.fromId, e.fromNetwork, e.toId, e.toNetwork, e.ok]), [
    [1, 'COM7', 0, '0000', 20, '0300', true],
    [2, 'COM8', 0, '0000', 21, '0300', true],
    [3, 'COM9', 0, '0000', 22, '0300', true],
  ]);
  assert.deepEqual(page.errors, []);
}));

engineTest('with the box off, a port that appears is only chosen, never connected', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  const connects = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/connect') connects.push(r.url()); });
  await page.waitForTimeout(300);
  await w.startTag('COM7', ['--id', '5', '--network', '1234']);
  await waitFor(async () => (await page.$eval('#port', (s) => s.value)) === 'COM7', { timeout: 5000, what: 'COM7 chosen' });
  await page.waitForTimeout(3200);
  assert.deepEqual(connects, []);
  assert.equal((await w.api('/api/status')).connected, false);
  assert.deepEqual(await box(page, 'state'), { text: 'Disconnected', look: 'warn' });
}));
