// A tag unplugged while the page is connected to it: the page says the tag
// went instead of showing it connected, the settings shown say they are the
// gone tag's, and a batch connects the next tag by itself, also under the
// same COM name.
import assert from 'node:assert/strict';
import { withWorld, engineTest, box, waitFor, recordStates, requestBodies, startBatch } from './harness.mjs';

engineTest('an unplugged tag shows as disconnected, and the batch connects the next one by itself', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  const connects = requestBodies(page, '/api/connect');
  await startBatch(page, '42', 0, 63);
  const first = await w.startTag('COM7', ['--id', '5', '--network', '42']);
  await waitFor(async () => (await box(page, 'state')).text === 'Connected to COM7', { timeout: 10000, what: 'COM7 connected by itself' });
  // The connect ends once the batch has its proposal (the focus waits on Apply).
  await waitFor(async () => (await page.evaluate(() => document.activeElement?.id)) === 'apply', { timeout: 10000, what: 'the proposal' });
  assert.match((await box(page, 'current')).text, /^Tag 5 \/ Network 0042 /);

  // Unplugged, and the technician's Read is the first to find out.
  first.proc.kill('SIGTERM');
  await first.exited;
  const states = await recordStates(page);
  await page.click('#read');
  // Said as the disconnected text in the box, or under the Read's failure,
  // which stays.
  const gone = () => page.evaluate(() => {
    const under = document.getElementById('stateGone');
    return document.getElementById('state').textContent === 'Disconnected' || (!under.hidden && under.textContent === 'Disconnected');
  });
  await waitFor(gone, { timeout: 5000, what: 'the page to say disconnected' });
  assert.equal((await box(page, 'state')).look, 'bad');
  const seen = await states();
  // Whoever finds out first says so: the Read on the gone line; the
  // program's own look at its idle line, which closes the port (then the
  // Read, clicked before the page's next poll has seen it, finds no port);
  // or the page's own look at the port list when its tick sees COM7 go
  // before the click lands (then Read is disabled and never runs).
  const failed = seen.findIndex((t) => /^GETCFG failed: (the tag was disconnected \(|tag is not connected$)/.test(t));
  const found = failed >= 0 ? failed : seen.indexOf('Disconnected');
  assert.ok(found >= 0, `the loss was shown: ${JSON.stringify(seen)}`);
  assert.ok(!seen.slice(found).includes('Connected to COM7'), `never shown connected after it: ${JSON.stringify(seen)}`);
  assert.equal((await w.api('/api/status')).connected, false);
  assert.equal(await page.$eval('#read', (b) => b.disabled), true);
  const log = (await w.api('/api/logs?after=0')).entries.map((e) => e.text);
  assert.ok(log.some((t) => /^COM CLOSED/.test(t)), log.join(' | '));

  // The next tag, on another port: connected and read without a click.
  await w.startTag('COM8', ['--id', '7', '--network', '42']);
  await waitFor(async () => (await box(page, 'state')).text === 'Connected to COM8', { timeout: 10000, what: 'COM8 connected by itself' });
  assert.match((await box(page, 'current')).text, /^Tag 7 \/ Network 0042 /);
  assert.deepEqual((await connects()).map((b) => JSON.parse(b).port), ['COM7', 'COM8']);
  assert.equal((await w.api('/api/status')).port, 'COM8');
  assert.deepEqual(page.errors, []);
}));

// [language, locale, the page's words for a failed verification, the stale note, the gone note]
const LANGS = [
  ['en', 'en-US', 'The tag did not keep the values written to it.',
    'These values were read before the operation that failed; the tag may hold others now. Read Tag reads it again.',
    'COM7 is no longer connected: these values were read before.'],
  ['he', 'he-IL', 'התג לא שמר את הערכים שנכתבו אליו.',
    'ערכים אלה נקראו לפני הפעולה שנכשלה; ייתכן שבתג שמורים כעת ערכים אחרים. “קרא מהתג” יקרא אותו שוב.',
    'היציאה COM7 אינה מחוברת עוד: ערכים אלה נקראו קודם לכן.'],
];

for (const [lang, locale, words, staleNote, goneNote] of LANGS) {
  engineTest(`a failed apply stays on screen; the failed tag unplugged, the next one under the same name is taken up (${lang})`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    const page = await w.page(browser, { locale });
    await startBatch(page, '300', 20, 40);
    // A tag that never keeps what it is given: every verification fails.
    const failing = await w.startTag('COM7', ['--id', '0', '--network', '0', '--wrong-reads', '1000']);
    await waitFor(async () => page.evaluate(() => document.activeElement?.id === 'apply'), { timeout: 10000, what: 'the proposal' });
    await page.keyboard.press('Enter');
    const failure = await waitFor(async () => { const s = await box(page, 'state'); return s.look === 'bad' && s; }, { timeout: 60000, what: 'the failed apply' });
    assert.match(failure.text, /^verification failed: received Tag 21 \/ Network 0301/, 'the server\'s own text, kept as it came');
    assert.equal(await page.$eval('#failWords', (p) => !p.hidden && p.textContent), words);
    const current = await box(page, 'current');
    assert.equal(current.look, 'warn');
    assert.equal(current.text.split('\n')[1], staleNote);
    // Several status polls later the failure is still there, red.
    await page.waitForTimeout(3500);
    assert.deepEqual(await box(page, 'state'), failure);

    // Unplugged with no exchange under way: the page follows the port list.
    // The failure stays, with its words; the disconnected text goes under it.
    failing.proc.kill('SIGTERM');
    await failing.exited;
    const under = () => page.$eval('#stateGone', (p) => !p.hidden && p.textContent);
    await waitFor(under, { timeout: 5000, what: 'the page to see the tag gone' });
    assert.equal(await under(), lang === 'en' ? 'Disconnected' : 'מנותק');
    assert.deepEqual(await box(page, 'state'), failure);
    assert.equal(await page.$eval('#failWords', (p) => !p.hidden && p.textContent), words);
    // Still there several polls later.
    await page.waitForTimeout(3200);
    assert.deepEqual(await box(page, 'state'), failure);
    assert.equal(await under(), lang === 'en' ? 'Disconnected' : 'מנותק');
    assert.equal((await box(page, 'current')).text.split('\n')[1], goneNote);
    assert.equal((await w.api('/api/status')).connected, false);
    assert.deepEqual(await page.$$eval('#apply, #tagId, #read', (els) => els.map((e) => e.disabled)), [true, true, true]);
    assert.notEqual(await page.evaluate(() => document.activeElement?.id), 'apply');

    // The next tag, in the same socket, so under the same COM name: its
    // connect is the next operation, and the failure gives way.
    await w.startTag('COM7', ['--id', '0', '--network', '0']);
    await waitFor(async () => page.evaluate(() => document.activeElement?.id === 'apply'), { timeout: 10000, what: 'the next tag taken up' });
    assert.equal(await page.$eval('#stateGone', (p) => p.hidden), true);
    assert.equal(await page.$eval('#failWords', (p) => p.hidden), true);
    // It gets the ID the failed one did not take.
    assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], ['20', '0300']);
    assert.equal((await box(page, 'current')).look, 'ok');
    assert.deepEqual(page.errors, []);
  }));
}
