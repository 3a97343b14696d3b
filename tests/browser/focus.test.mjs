// Where the focus goes while a batch connects a tag by itself, when the
// status poll is slow: a poll's reply that was taken while the server stood
// idle between the connect and the read, and arrives in the middle of the
// page's operation, must not enable Read and hand it the focus (Enter would
// then read the tag and put its factory values into the fields). And a Read
// during a batch keeps the batch's proposal.
import assert from 'node:assert/strict';
import { withWorld, engineTest, box, waitFor, requestBodies, sleep, startBatch } from './harness.mjs';

// Every reply to path reaches the page `ms` late: the server answers at
// once, so the reply tells of the moment it was asked.
async function slow(page, path, ms) {
  await page.route('**' + path, async (route) => {
    try {
      const response = await route.fetch();
      await sleep(ms);
      await route.fulfill({ response });
    } catch { /* the page closed meanwhile */ }
  });
}

// Notes every control that takes the focus, from now on.
async function recordFocus(page) {
  await page.evaluate(() => {
    window.__focus = [];
    document.addEventListener('focusin', (e) => window.__focus.push(e.target.id || e.target.tagName));
  });
  return () => page.evaluate(() => window.__focus);
}

for (const [lang, locale] of [['en', 'en-US'], ['he', 'he-IL']]) {
  engineTest(`a tag connected by the batch under a slow status poll: the focus goes to Apply, never to Read (${lang})`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    const page = await w.page(browser, { locale });
    const reads = requestBodies(page, '/api/read');
    const applies = requestBodies(page, '/api/apply');
    await startBatch(page, '730', 44, 50);
    // Status replies come 1.2 s late and the record 1.6 s late, so that
    // polls asked while the server is idle in the middle of the connect
    // land while the page's operation is still under way.
    await slow(page, '/api/status', 1200);
    await slow(page, '/api/history', 1600);
    const focus = await recordFocus(page);
    for (const [i, name] of ['COM7', 'COM8', 'COM9'].entries()) {
      const tag = await w.startTag(name, ['--id', '0', '--network', '0', '--restart-delay', '3500']);
      await waitFor(async () => page.evaluate(() => document.activeElement?.id === 'apply'), { timeout: 20000, what: `${name} proposed` });
      assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], [String(44 + i), '0730']);
      // Poll replies still arriving change nothing.
      await page.waitForTimeout(1700);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'apply');
      await page.keyboard.press('Enter');
      await waitFor(async () => (await applies()).length === i + 1, { timeout: 5000, what: `${name} applied` });
      await waitFor(async () => (await box(page, 'current')).look === 'act', { timeout: 40000, what: `${name} let go` });
      tag.proc.kill('SIGTERM');
      await tag.exited;
    }
    assert.ok(!(await focus()).includes('read'), `the focus went: ${(await focus()).join(' ')}`);
    // Each tag was read once on its connect and once back from its restart: no Enter landed on Read.
    assert.equal((await reads()).length, 6);
    assert.deepEqual((await applies()).map((b) => JSON.parse(b)), [
      { id: 44, network: '0730', expectedId: 0 },
      { id: 45, network: '0730', expectedId: 0 },
      { id: 46, network: '0730', expectedId: 0 },
    ]);
    assert.deepEqual(page.errors, []);
  }));
}

engineTest('a Read during a batch shows the tag afresh and keeps the proposal, saying so', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  await startBatch(page, '730', 44, 50);
  await w.startTag('COM7', ['--id', '0', '--network', '0']);
  await waitFor(async () => page.evaluate(() => document.activeElement?.id === 'apply'), { timeout: 10000, what: 'the proposal' });
  await page.click('#read');
  await waitFor(async () => /^Read again/.test((await box(page, 'state')).text), { timeout: 10000, what: 'the read' });
  assert.deepEqual(await box(page, 'state'), {
    text: 'Read again: the tag holds Tag 0 / Network 0000. The fields keep this batch’s proposal, Tag 44 / Network 0730.',
    look: 'ok',
  });
  assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], ['44', '0730']);
  assert.match((await box(page, 'current')).text, /^Tag 0 \/ Network 0000 \/ Air 1 \/ Filter 1$/);
  // The codes in words beside the box.
  assert.equal(await page.textContent('#currentWords'), 'Air 1 = air rate 6.8 Mb/s, written back as it is, as code 1; Filter 1 = range filter on.');
  // The message is not taken away by the next poll.
  await page.waitForTimeout(1700);
  assert.match((await box(page, 'state')).text, /^Read again/);
}));
