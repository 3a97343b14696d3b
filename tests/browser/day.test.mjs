// The station's day as a technician walks it: tags one after another in
// the same socket, unplugged early or swapped at once; a second tab opened
// to look at the record; the tab closed or reloaded while an apply runs or
// a batch is set up; a tag that another site configured; two Enters at
// once; a narrow screen. In both languages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withWorld, engineTest, box, waitFor, sleep, startBatch, requestBodies } from './harness.mjs';
import { T, translate } from '../../src/web/page/texts.js';

const LANGS = [['en', 'en-US'], ['he', 'he-IL']];
const focused = (page) => page.evaluate(() => document.activeElement?.id);
const proposal = async (page) => [await page.inputValue('#tagId'), await page.inputValue('#networkId')];
const shown = (page, id) => page.$eval('#' + id, (el) => !el.hidden && el.textContent);

// The apply lines of the world's record folder (this station's file).
function recordLines(w) {
  const folder = path.join(w.dir, 'records');
  return fs.readdirSync(folder).filter((f) => f.endsWith('.jsonl'))
    .flatMap((f) => fs.readFileSync(path.join(folder, f), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)))
    .filter((l) => l.toId !== undefined);
}

// The local date, as the page compares a record's date with today's.
function today() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

for (const [lang, locale] of LANGS) {
  const t = (key, values) => translate(T, lang, key, values);

  engineTest(`unplugged right after its apply, the next tag in its socket 2.5 s later: not back, its ID kept, and the page said to wait (${lang})`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    const page = await w.page(browser, { locale });
    await startBatch(page, '300', 20, 40);
    const first = await w.startTag('COM7', ['--serial', 'SN-A', '--id', '0', '--network', '0', '--restart-delay', '3500']);
    await waitFor(async () => (await focused(page)) === 'apply', { timeout: 15000, what: 'SN-A proposed' });
    await page.keyboard.press('Enter');
    await waitFor(async () => (await box(page, 'state')).text === t('updated', { id: 20, network: '0300' }), { timeout: 30000, what: 'the apply' });
    // From the apply's reply on: wait until the check after the restart is
    // done, with the time left, and what an early unplug gets.
    const wait = await shown(page, 'checkText');
    assert.match(wait, new RegExp('^' + t('checkWait', { id: 20, network: '0300', port: 'COM7', seconds: 'SECONDS' }).replace('SECONDS', '\\d+') + '$'));
    assert.equal(await shown(page, 'checkNote'), t('checkNote'));

    // Unplugged at once, and the next tag in the same socket 2.5 s later.
    first.proc.kill('SIGTERM');
    await first.exited;
    await sleep(2500);
    await w.startTag('COM7', ['--serial', 'SN-B', '--id', '0', '--network', '0']);
    await waitFor(async () => (await focused(page)) === 'apply', { timeout: 15000, what: 'SN-B taken up' });
    assert.deepEqual(await proposal(page), ['21', '0300'], 'Tag ID 20 stays given');
    assert.equal(await page.$eval('#restartLost', (a) => a.hidden), true);

    // The first tag is never read as the second: not back, never lost.
    const decided = await waitFor(async () => (await w.api('/api/history')).entries[0].restart, { timeout: 30000, what: 'the first check decided' });
    assert.equal(decided, 'unseen');
    await waitFor(() => page.$eval('#checkRow', (r) => r.hidden), { timeout: 5000, what: 'the check row gone' });
    assert.equal(await page.textContent('#history tbody tr:last-child td.restart'), t('restartUnseen'));
    assert.equal(await page.$eval('#restartLost', (a) => a.hidden), true);
    assert.deepEqual(await proposal(page), ['21', '0300']);
    assert.equal((await w.api('/api/status')).port, 'COM7');
    assert.deepEqual(page.errors, []);
  }));

  engineTest(`a tag swapped in the same socket within 0.3 s is taken up; the done texts keep their parentheses whole (${lang})`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    const page = await w.page(browser, { locale, width: 1280 });
    await startBatch(page, '300', 20, 40);
    // No serial numbers: the names and the details stay as they were.
    const first = await w.startTag('COM7', ['--id', '0', '--network', '0', '--restart-delay', '3500']);
    await waitFor(async () => (await focused(page)) === 'apply', { timeout: 15000, what: 'the first tag proposed' });
    await page.keyboard.press('Enter');
    const next = t('alreadyConfigured', { id: 20, network: '0300', time: 'TIME' }).split('TIME')[1];
    await waitFor(async () => (await box(page, 'state')).text.endsWith(next), { timeout: 40000, what: 'the first tag let go and checked' });
    assert.equal((await w.api('/api/history')).entries[0].restart, 'confirmed');

    // Each "(Tag 20, Network 0300)" stands on one line of its box, which
    // runs over more than one.
    const lines = await page.evaluate(() => ['state', 'current'].map((id) => {
      const node = document.getElementById(id).firstChild;
      const text = node.textContent;
      if (!text.includes('(')) return null;
      const r = document.createRange();
      r.setStart(node, text.indexOf('('));
      r.setEnd(node, text.indexOf(')') + 1);
      const tops = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
      const all = document.createRange();
      all.selectNodeContents(node);
      return [tops.size, new Set([...all.getClientRects()].map((x) => Math.round(x.top))).size];
    }));
    for (const got of lines.filter(Boolean)) {
      assert.equal(got[0], 1, `the parentheses on one line: ${JSON.stringify(lines)}`);
      assert.ok(got[1] > 1, `the box runs over lines: ${JSON.stringify(lines)}`);
    }
    assert.ok(lines.some(Boolean), 'a box with parentheses');

    // Unplugged, and the next tag in the same socket 0.3 s later.
    first.proc.kill('SIGTERM');
    await first.exited;
    await sleep(300);
    await w.startTag('COM7', ['--id', '0', '--network', '0']);
    await waitFor(async () => (await focused(page)) === 'apply', { timeout: 10000, what: 'the swapped tag taken up' });
    assert.deepEqual(await proposal(page), ['21', '0300']);
    assert.deepEqual(page.errors, []);
  }));

  engineTest(`a second tab shows the record only, and closing it leaves the program running (${lang})`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    await w.startTag('COM7', ['--id', '5', '--network', '42']);
    const station = await w.page(browser, { locale });
    await waitFor(() => station.evaluate(async () => !!(await import('/page/app.js')).lifetime.session), { timeout: 5000, what: 'the station page\'s session' });
    const second = await w.page(browser, { locale });
    await waitFor(() => shown(second, 'otherTab'), { timeout: 5000, what: 'the second tab\'s note' });
    assert.equal(await shown(second, 'otherTab'), t('otherTab'));
    const visible = (page, ids) => Promise.all(ids.map((id) => page.isVisible('#' + id)));
    assert.deepEqual(await visible(second, ['connect', 'apply', 'exit', 'log', 'several', 'downloadLog']), [false, false, false, false, false, false]);
    assert.deepEqual(await visible(second, ['historyTitle', 'recordViewAll', 'downloadCsv']), [true, true, true]);
    // All records works there.
    await second.check('#recordViewAll');
    await waitFor(async () => (await second.textContent('#recordsStatus')) === t('recordsEmpty'), { timeout: 5000, what: 'All records' });
    // The station's page is the station's: all of it shown, no note.
    assert.equal(await station.isVisible('#otherTab'), false);
    assert.deepEqual(await visible(station, ['connect', 'apply', 'exit', 'log']), [true, true, true, true]);

    // Closed: the program goes on, under the station's page.
    await second.context().close();
    await sleep(3000);
    assert.equal(w.app.running, true);
    await station.click('#connect');
    await waitFor(async () => (await box(station, 'state')).text === t('connected', { port: 'COM7' }), { timeout: 10000, what: 'a connect after the second tab went' });
    // The station's page closed ends it, as it always did.
    await station.context().close();
    await Promise.race([w.app.exited, sleep(8000).then(() => { throw new Error('the program did not end'); })]);
  }));

  engineTest(`a tag the record shows on another network is asked about first, Enter saying no (${lang})`, ({ browser }) => withWorld(async (w) => {
    // Another station gave this tag (by its serial number) 7 / 0500 today at 09:12.
    fs.mkdirSync(path.join(w.dir, 'records'));
    fs.writeFileSync(path.join(w.dir, 'records', 'LAB-2.jsonl'), JSON.stringify({
      at: `${today()}T09:12:30+00:00`, station: 'LAB-2', run: 'abcdefgh', seq: 1, port: 'COM3', description: '', serial: 'SN-F',
      fromId: 0, fromNetwork: '0000', toId: 7, toNetwork: '0500', ok: true, error: '',
    }) + '\n');
    await w.startApp();
    const page = await w.page(browser, { locale });
    const applies = requestBodies(page, '/api/apply');
    await startBatch(page, '300', 20, 40);
    await w.startTag('COM7', ['--serial', 'SN-F', '--id', '7', '--network', '500']);
    await waitFor(async () => (await focused(page)) === 'apply', { timeout: 15000, what: 'the proposal' });
    assert.deepEqual(await proposal(page), ['20', '0300']);
    const question = t('foreignQuestion', { id: 7, network: '0500', station: 'LAB-2', time: '09:12', next: 20, nextNetwork: '0300' });
    if (lang === 'en') assert.equal(question, 'This tag was given Tag 7 / Network 0500 by LAB-2 at 09:12. Give it Tag 20 / Network 0300?');

    // Enter applies, and the page asks in its own dialog; Enter again says no.
    await page.keyboard.press('Enter');
    await waitFor(() => page.$eval('#foreignDialog', (d) => d.open), { timeout: 5000, what: 'the question' });
    assert.equal(await page.textContent('#foreignText'), question);
    assert.equal(await focused(page), 'foreignNo');
    await page.keyboard.press('Enter');
    await waitFor(async () => !(await page.$eval('#foreignDialog', (d) => d.open)), { timeout: 5000, what: 'the answer' });
    assert.deepEqual(await box(page, 'state'), { text: t('foreignKept', { id: 7, network: '0500' }), look: 'warn' });
    await page.waitForTimeout(500);
    assert.deepEqual(await applies(), []);
    assert.equal((await w.api('/api/status')).connected, true);

    // Asked again, and this time yes: written.
    await page.click('#apply');
    await waitFor(() => page.$eval('#foreignDialog', (d) => d.open), { timeout: 5000, what: 'the question again' });
    await page.click('#foreignYes');
    await waitFor(async () => (await box(page, 'state')).text === t('updated', { id: 20, network: '0300' }), { timeout: 30000, what: 'the apply' });
    assert.deepEqual((await applies()).map((b) => JSON.parse(b)), [{ id: 20, network: '0300', expectedId: 7 }]);
    assert.deepEqual(page.errors, []);
  }));
}

engineTest('two Enters at once send one apply, and the record holds it once', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  const applies = requestBodies(page, '/api/apply');
  await startBatch(page, '300', 20, 40);
  await w.startTag('COM7', ['--id', '0', '--network', '0']);
  await waitFor(async () => (await focused(page)) === 'apply', { timeout: 15000, what: 'the proposal' });
  // Two presses in the same instant, while the batch checks that its
  // proposal is still free.
  await page.evaluate(() => { const b = document.getElementById('apply'); b.click(); b.click(); });
  await waitFor(async () => /^Tag updated/.test((await box(page, 'state')).text), { timeout: 30000, what: 'the apply' });
  await page.waitForTimeout(800);
  assert.equal((await applies()).length, 1);
  const record = (await w.api('/api/history')).entries;
  assert.deepEqual(record.map((e) => [e.port, e.toId, e.ok]), [['COM7', 20, true]]);
  assert.deepEqual(page.errors, []);
}));

engineTest('closing the tab during an apply asks first; the apply cut short is on record', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  await w.startTag('COM7', ['--id', '5', '--network', '42', '--delay', 'AT+SAVE', '4000']);
  const page = await w.page(browser);
  const dialogs = [];
  let leave = false;
  page.on('dialog', (d) => { dialogs.push(d.type()); if (leave) d.accept(); else d.dismiss(); });
  await waitFor(async () => (await page.$eval('#port', (s) => s.value)) === 'COM7', { timeout: 5000, what: 'COM7 listed' });
  await page.click('#connect');
  await waitFor(async () => !(await page.$eval('#apply', (b) => b.disabled)), { timeout: 10000, what: 'the read' });
  await page.fill('#networkId', '0077');
  await page.click('#apply');
  await waitFor(async () => (await page.textContent('#progressText')).startsWith('Saving'), { timeout: 15000, what: 'the save' });
  // Asked, and the technician stays: the apply goes on.
  await page.close({ runBeforeUnload: true });
  await waitFor(() => dialogs.length === 1, { timeout: 5000, what: 'the question' });
  assert.deepEqual(dialogs, ['beforeunload']);
  assert.equal(w.app.running, true);
  assert.equal(page.isClosed(), false);
  // Asked again, and the technician leaves: the program ends with the
  // page, and the apply cut short has its line.
  leave = true;
  await page.close({ runBeforeUnload: true });
  await Promise.race([w.app.exited, sleep(8000).then(() => { throw new Error('the program did not end'); })]);
  assert.deepEqual(dialogs, ['beforeunload', 'beforeunload']);
  const lines = recordLines(w);
  assert.deepEqual(lines.map((l) => [l.toNetwork, l.ok, l.tag]), [['0077', false, 'maybe-saved']]);
  assert.match(lines[0].error, /^interrupted while saving/);
}));

engineTest('a reload asks first while a batch is set up, and ends the program when none is', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
  await startBatch(page, '300', 20, 40);
  await page.evaluate(() => { location.reload(); });
  await waitFor(() => dialogs.length === 1, { timeout: 5000, what: 'the question' });
  assert.deepEqual(dialogs, ['beforeunload']);
  await sleep(2500);
  assert.equal(w.app.running, true, 'declined: the program goes on');
  assert.equal(await page.evaluate(async () => !!(await import('/page/provisioning.js')).provisioning.batch), true, 'and so does the batch');
  // The batch ended: a reload asks nothing, and ends the program, as it always did.
  await page.uncheck('#provision');
  await page.reload();
  await Promise.race([w.app.exited, sleep(8000).then(() => { throw new Error('the program did not end'); })]);
  assert.equal(dialogs.length, 1);
}));

engineTest('at 390 px an apply brings the state box and its bar into view', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  // A phone-sized window, provisioning on: the batch's fields stand between
  // the state box and Apply.
  const page = await w.page(browser, { width: 390, height: 700 });
  await startBatch(page, '300', 20, 40);
  await w.startTag('COM7', ['--id', '0', '--network', '0']);
  await waitFor(async () => (await focused(page)) === 'apply', { timeout: 15000, what: 'the proposal' });
  await page.$eval('#apply', (b) => b.scrollIntoView({ block: 'end' }));
  const inView = (id) => page.$eval('#' + id, (el) => {
    const r = el.getBoundingClientRect();
    return r.height > 0 && r.top >= -1 && r.bottom <= innerHeight + 1;
  });
  assert.equal(await inView('state'), false, 'Apply in view, the state box not');
  await page.keyboard.press('Enter');
  await waitFor(() => page.isVisible('#progress'), { timeout: 5000, what: 'the bar' });
  assert.deepEqual([await inView('state'), await inView('progress')], [true, true]);
  await page.waitForTimeout(1500);
  assert.deepEqual([await inView('state'), await inView('progress')], [true, true], 'and they stay');
  await waitFor(async () => /^Tag updated/.test((await box(page, 'state')).text), { timeout: 30000, what: 'the apply' });
  // The check after the restart stands right under it.
  assert.equal(await inView('checkRow'), true);
  assert.deepEqual(page.errors, []);
}));
