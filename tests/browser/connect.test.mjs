// The port list, connecting (with its automatic read), disconnecting.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withWorld, engineTest, box, waitFor, recordStates, enabled, clickAndLook } from './harness.mjs';

const CONTROLS = ['refresh', 'port', 'connect', 'disconnect', 'read', 'apply', 'tagId', 'networkId', 'clearLog', 'showRanges', 'exit'];
const only = (...on) => Object.fromEntries(CONTROLS.map((id) => [id, on.includes(id) || ['clearLog', 'showRanges', 'exit'].includes(id)]));

async function portList(page) {
  return page.$$eval('#port option', (os) => os.map((o) => [o.value, o.textContent, o.selected]));
}

for (const [locale, text] of [['en-US', 'No COM ports found'], ['he-IL', 'לא נמצאו יציאות COM']]) {
  engineTest(`no COM port (${locale}): one empty entry saying so, and Connect stays disabled`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    const page = await w.page(browser, { locale });
    await waitFor(async () => (await portList(page)).length > 0, { timeout: 5000, what: 'the port list' });
    assert.deepEqual(await portList(page), [['', text, true]]);
    assert.deepEqual(await enabled(page, CONTROLS), only('refresh', 'port'));
    // A refresh builds the same single entry again, not a second one.
    await page.click('#refresh');
    await page.waitForTimeout(300);
    assert.deepEqual(await portList(page), [['', text, true]]);
  }));
}

engineTest('connect shows Working…, then the connected port with the settings read', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  await w.startTag('COM7', ['--id', '5', '--network', '1234']);
  const page = await w.page(browser);
  await waitFor(async () => (await portList(page)).length === 1 && (await portList(page))[0][0] === 'COM7', { timeout: 5000, what: 'COM7 in the list' });
  assert.deepEqual(await enabled(page, CONTROLS), only('refresh', 'port', 'connect'));

  const states = await recordStates(page);
  // While the request runs, nothing but the never-disabled controls can be used.
  assert.deepEqual(await clickAndLook(page, 'connect', CONTROLS), { state: { text: 'Working…', look: 'neutral' }, enabled: only() });
  await waitFor(async () => (await box(page, 'current')).look === 'ok', { timeout: 15000, what: 'the settings read' });

  const seen = await states();
  assert.equal(seen[0], 'Disconnected');
  assert.ok(seen.indexOf('Working…') >= 0 && seen.indexOf('Working…') < seen.indexOf('Connected to COM7'), seen.join(' | '));
  assert.deepEqual(await box(page, 'state'), { text: 'Connected to COM7', look: 'ok' });
  assert.equal(await page.inputValue('#tagId'), '5');
  assert.equal(await page.inputValue('#networkId'), '1234');
  assert.match((await box(page, 'current')).text, /^Tag 5 \/ Network 1234 \/ Air \d \/ Filter \d$/);
  assert.equal((await box(page, 'current')).look, 'ok');
  assert.deepEqual(await enabled(page, CONTROLS), only('refresh', 'disconnect', 'read', 'apply', 'tagId', 'networkId'));

  // Read Tag reads again and stays connected.
  assert.deepEqual(await clickAndLook(page, 'read', CONTROLS), { state: { text: 'Working…', look: 'neutral' }, enabled: only() });
  await waitFor(async () => (await box(page, 'state')).look === 'ok', { timeout: 15000, what: 'the read' });
  assert.deepEqual(await box(page, 'state'), { text: 'Connected to COM7', look: 'ok' });

  await page.click('#disconnect');
  await waitFor(async () => (await box(page, 'state')).text === 'Disconnected', { timeout: 5000, what: 'the disconnect' });
  assert.deepEqual(await box(page, 'state'), { text: 'Disconnected', look: 'warn' });
  assert.deepEqual(await box(page, 'current'), { text: 'Tag settings have not been read yet — defaults cannot be written.', look: 'neutral' });
  assert.deepEqual(await enabled(page, CONTROLS), only('refresh', 'port', 'connect'));
  const status = await w.api('/api/status');
  assert.equal(status.connected, false);
}));

engineTest('a connect whose read fails: the error, Read enabled, Apply and the fields disabled', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  await w.startTag('COM7', ['--silent']);
  const page = await w.page(browser);
  await waitFor(async () => (await portList(page))[0]?.[0] === 'COM7', { timeout: 5000, what: 'COM7 in the list' });
  await page.click('#connect');
  // The read gives up after its retries, about ten seconds.
  const state = await waitFor(async () => { const s = await box(page, 'state'); return s.look === 'bad' && s; }, { timeout: 30000, what: 'the failed read' });
  assert.match(state.text, /^The tag is connected, but its settings could not be read: GETCFG failed: .+\. Press Read Tag to retry\.$/);
  assert.deepEqual(await enabled(page, CONTROLS), only('refresh', 'disconnect', 'read'));
  assert.equal((await box(page, 'current')).look, 'neutral');
  // The failure stays through the status polls, with the page's own words
  // beside the server's, until the user does something.
  await page.waitForTimeout(3400);
  assert.deepEqual(await box(page, 'state'), state);
  assert.equal(await page.$eval('#failWords', (p) => !p.hidden && p.textContent), 'The tag did not answer. Check that it is plugged in firmly, then try again.');
  assert.deepEqual(await enabled(page, CONTROLS), only('refresh', 'disconnect', 'read'));
  // The next operation replaces it.
  await page.click('#read');
  assert.deepEqual(await box(page, 'state'), { text: 'Working…', look: 'neutral' });
  assert.equal(await page.$eval('#failWords', (p) => p.hidden), true);
}));

engineTest('a port that cannot be opened: the server\'s message in the bad look, still disconnected', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  fs.symlinkSync(path.join(w.dir, 'no-such-device'), path.join(w.comDir, 'COM9'));
  const page = await w.page(browser);
  await waitFor(async () => (await portList(page))[0]?.[0] === 'COM9', { timeout: 5000, what: 'COM9 in the list' });
  await page.click('#connect');
  await waitFor(async () => (await box(page, 'state')).look === 'bad', { timeout: 10000, what: 'the failure' });
  const state = await box(page, 'state');
  assert.match(state.text, /com9/i);
  assert.notEqual(state.text, 'Operation failed');
  assert.deepEqual(await enabled(page, CONTROLS), only('refresh', 'port', 'connect'));
  // While disconnected, a message in the bad look stays through the status polls.
  await page.waitForTimeout(1700);
  assert.deepEqual(await box(page, 'state'), state);
}));

engineTest('refresh keeps the chosen port while it is listed, and falls back to the first', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  await w.startTag('COM3');
  const com7 = await w.startTag('COM7');
  const page = await w.page(browser);
  await waitFor(async () => (await portList(page)).length === 2, { timeout: 5000, what: 'two ports' });
  assert.deepEqual(await portList(page), [['COM3', 'COM3', true], ['COM7', 'COM7', false]]);
  await page.selectOption('#port', 'COM7');
  await page.click('#refresh');
  await page.waitForTimeout(300);
  assert.deepEqual(await portList(page), [['COM3', 'COM3', false], ['COM7', 'COM7', true]]);
  com7.kill();
  await com7.exited;
  fs.rmSync(path.join(w.comDir, 'COM7'), { force: true });
  await page.click('#refresh');
  await waitFor(async () => (await portList(page)).length === 1, { timeout: 3000, what: 'COM7 gone' });
  assert.deepEqual(await portList(page), [['COM3', 'COM3', true]]);
}));
