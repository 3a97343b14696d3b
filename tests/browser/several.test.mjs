// Several tags at once, on the page, against the real program and simulated
// tags on a hub of their own: the ports offered and the fields checked; a
// plan for four ports, one skipped because the record knows its tag,
// confirmed once; the rows walk their steps in order and end green, the
// refusing tag red with its reason; with keep going a tag plugged in
// meanwhile gets a row of its own and ends green; outcomes are said once in
// the live region; the log names each batch line's port and filters by
// port; the exit asks while tags are being configured; stop keep-going.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import { withWorld, engineTest, box, waitFor, requestBodies, artifactPath } from './harness.mjs';
import { T, translate } from '../../src/web/page/texts.js';

// A tag on the hub: USB IDs and a serial number of its own.
const usb = (serial) => ['--vid', '1A86', '--pid', '7523', '--serial', serial, '--description', 'USB-SERIAL CH340'];

// What the card's tables and lists show, row by row.
const portRows = (page) => page.$$eval('#sevPortList li[data-port]', (lis) => lis.map((li) => {
  const box = li.querySelector('input');
  const why = li.querySelector('.why');
  return [li.dataset.port, !box.disabled, box.checked, why.hidden ? '' : why.textContent];
}));
const tableRows = (page, id) => page.$$eval(`#${id} tbody tr`, (trs) => trs.map((tr) => [tr.className, ...[...tr.cells].map((c) => c.textContent)]));

// Notes, from now on, every step a row of the running batch shows with its
// bar, and every text the live region says.
async function watchRun(page) {
  await page.evaluate(() => {
    window.__steps = {};
    window.__said = [];
    const run = document.getElementById('sevRun');
    const note = () => {
      for (const tr of run.tBodies[0].rows) {
        const bar = tr.querySelector('progress');
        if (!bar) continue;
        const seen = (window.__steps[tr.dataset.port] ??= []);
        const step = [tr.querySelector('.sevstep span').textContent, bar.value];
        if (JSON.stringify(seen.at(-1)) !== JSON.stringify(step)) seen.push(step);
      }
    };
    new MutationObserver(note).observe(run, { childList: true, characterData: true, subtree: true, attributes: true });
    const live = document.getElementById('sevLive');
    new MutationObserver(() => window.__said.push(live.textContent)).observe(live, { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => ({ steps: window.__steps, said: window.__said }));
}

for (const [lang, locale, engines] of [['en', 'en-US', ['chromium', 'firefox']], ['he', 'he-IL', ['chromium']]]) {
  const t = (key, values) => translate(T, lang, key, values);
  engineTest(`several tags at once (${lang}): plan, one confirmation, rows to their outcomes, keep going, stop`, ({ browser, engine }) => withWorld(async (w) => {
    // The record of another station knows COM10's tag, by its serial
    // number, as Tag 25 / Network 0300: the plan leaves it as it is.
    fs.mkdirSync(path.join(w.dir, 'records'));
    fs.writeFileSync(path.join(w.dir, 'records', 'LAB-0.jsonl'), JSON.stringify({
      at: '2026-12-18T09:00:00+00:00', station: 'LAB-0', run: 'abcdefgh', seq: 1, port: 'COM4', description: '', serial: 'SN-10',
      fromId: 0, fromNetwork: '0000', toId: 25, toNetwork: '0300', ok: true, error: '',
    }) + '\n');
    await w.startApp();
    await w.startTag('COM3', ['--description', 'Communications Port']); // no USB IDs: not a tag by the look of it
    await w.startTag('COM7', usb('SN-7')); // the page's own
    const tags = {};
    for (const [name, extra] of [['COM8', []], ['COM9', ['--error-on', 'AT+SETPAN']], ['COM10', ['--id', '25', '--network', '300']], ['COM11', []]]) {
      tags[name] = await w.startTag(name, [...usb('SN-' + name.slice(3)), '--id', '0', '--network', '0', ...extra]);
    }
    const page = await w.page(browser, { locale, width: 1280, height: 800 });
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    const plans = requestBodies(page, '/api/batch/plan');
    const starts = requestBodies(page, '/api/batch/start');
    const focused = () => page.evaluate(() => document.activeElement?.id);

    await waitFor(async () => (await page.$$('#port option')).length === 6, { timeout: 5000, what: 'the port list' });
    await page.selectOption('#port', 'COM7');
    await page.click('#connect');
    await waitFor(async () => (await box(page, 'state')).text === t('connected', { port: 'COM7' }), { timeout: 10000, what: 'COM7 connected' });

    // The ports: tags ticked, the built-in port not, the page's own shown
    // with the reason it cannot take part.
    await page.check('#several');
    assert.equal(await focused(), 'sevNetwork');
    await waitFor(async () => (await portRows(page)).length === 6, { timeout: 5000, what: 'the ports of the card' });
    assert.deepEqual(await portRows(page), [
      ['COM3', true, false, ''], ['COM7', false, false, t('sevPortConnected')],
      ['COM8', true, true, ''], ['COM9', true, true, ''], ['COM10', true, true, ''], ['COM11', true, true, ''],
    ]);
    assert.equal(await page.textContent('#sevPortList li[data-port=COM8] .about'), 'USB-SERIAL CH340 · 1A86:7523 · ' + t('portSerial', { serial: 'SN-8' }));

    // Fields at fault are refused where they are, and nothing is asked of the program.
    const invalid = () => page.$$eval('#severalPanel [aria-invalid=true]', (els) => els.map((e) => e.id));
    // [network, from, to, the fields at fault]
    for (const [network, from, to, bad] of [['', '20', '40', ['sevNetwork']], ['300', '40', '20', ['sevTo']], ['300', '64', '63', ['sevFrom']]]) {
      await page.fill('#sevNetwork', network);
      await page.fill('#sevFrom', from);
      await page.fill('#sevTo', to);
      await page.click('#sevPlan');
      assert.deepEqual(await invalid(), bad, `${network} ${from} ${to}`);
      assert.deepEqual(await box(page, 'sevState'), { text: t('batchInvalid'), look: 'bad' });
      assert.equal(await focused(), bad[0]);
    }
    await page.fill('#sevFrom', '20');
    await page.fill('#sevTo', '40');
    for (const p of ['COM8', 'COM9', 'COM10', 'COM11']) await page.uncheck(`#sevPort-${p}`);
    await page.click('#sevPlan');
    assert.deepEqual([await box(page, 'sevState'), await invalid()], [{ text: t('sevNoneChosen'), look: 'bad' }, ['sevPorts']]);
    assert.equal(await focused(), 'sevPort-COM3');
    assert.deepEqual(await plans(), []);
    for (const p of ['COM8', 'COM9', 'COM10', 'COM11']) await page.check(`#sevPort-${p}`);

    // The plan (Enter in a field asks for it): what each tag holds and what it becomes.
    await page.focus('#sevNetwork');
    await page.keyboard.press('Enter');
    await waitFor(() => page.isVisible('#sevPlanTable'), { timeout: 15000, what: 'the plan' });
    assert.deepEqual((await plans()).map((b) => JSON.parse(b)), [{ ports: ['COM8', 'COM9', 'COM10', 'COM11'], network: '0300', from: 20, to: 40 }]);
    assert.equal(await page.inputValue('#sevNetwork'), '0300');
    const skipped = 'already configured: Tag 25 / Network 0300 (LAB-0, 2026-12-18)';
    assert.deepEqual(await tableRows(page, 'sevPlanTable'), [
      ['', 'COM8', 'SN-8', '0 / 0000', '20 / 0300'],
      ['', 'COM9', 'SN-9', '0 / 0000', '21 / 0300'],
      ['warn', 'COM10', 'SN-10', '25 / 0300', t('sevSkipped') + skipped],
      ['', 'COM11', 'SN-11', '0 / 0000', '22 / 0300'],
    ]);
    assert.equal(await focused(), 'sevStart');
    await page.locator('#severalCard').screenshot({ path: artifactPath(page, `several-${lang}-plan-1280`) });

    // Keep going, Start, and the one question, in the page's language.
    await page.check('#sevKeepGoing');
    await page.click('#sevStart');
    assert.equal(await page.$eval('#sevDialog', (d) => d.open), true);
    assert.equal(await page.textContent('#sevConfirmText'),
      t('sevConfirmMany', { count: 3, network: '0300', ids: '20–22' }) + ' ' + t('sevConfirmKeepGoing', { network: '0300', from: 20, to: 40 }));
    assert.equal(await focused(), 'sevOk');
    const watched = await watchRun(page);
    await page.keyboard.press('Enter');
    await waitFor(() => page.isVisible('#sevRun'), { timeout: 5000, what: 'the rows of the batch' });
    assert.equal(await page.$eval('#sevDialog', (d) => d.open), false);
    assert.equal((await starts()).length, 1);
    assert.deepEqual(JSON.parse((await starts())[0]).keepGoing, true);
    assert.equal(await page.isHidden('#sevPlanTable'), true);
    assert.equal(await focused(), 'sevStop');
    assert.deepEqual(await page.$$eval('#sevNetwork, #sevFrom, #sevTo, #sevKeepGoing, #sevPlan, #sevPortList input', (els) => els.every((e) => e.disabled)), true);

    // The exit asks while tags are being configured; declined, all goes on.
    await page.click('#exit');
    assert.deepEqual(dialogs, [t('sevExitMany', { count: 3 })]);
    assert.equal(w.app.running, true);
    assert.equal(await page.isVisible('#severalCard'), true);

    // Keep going: a tag plugged in meanwhile gets a row and the next free ID.
    await w.startTag('COM12', [...usb('SN-12'), '--id', '0', '--network', '0']);
    await waitFor(async () => (await tableRows(page, 'sevRun')).some((r) => r[1].startsWith('COM12')), { timeout: 10000, what: 'the row of COM12' });

    // Every row to its outcome: green, red with the page's words and the
    // program's, yellow for the one skipped.
    const greens = ['COM8', 'COM11', 'COM12'];
    await waitFor(async () => {
      const rows = await tableRows(page, 'sevRun');
      return rows.length === 5 && rows.every((r) => ['ok', 'bad', 'warn'].includes(r[0])) ? rows : null;
    }, { timeout: 60000, what: 'every row ended' });
    const rows = await tableRows(page, 'sevRun');
    const byPort = Object.fromEntries(rows.map((r) => [r[1].replace(/(SN|מס׳ סידורי).*$/, ''), r]));
    const arrow = lang === 'he' ? ' ← ' : ' → ';
    for (const [p, id] of [['COM8', 20], ['COM11', 22], ['COM12', 23]]) {
      assert.deepEqual(byPort[p].slice(0, 1).concat(byPort[p].slice(2)), ['ok', `0 / 0000${arrow}${id} / 0300`, t('sevConfirmed')], p);
    }
    assert.equal(byPort.COM9[0], 'bad');
    assert.match(byPort.COM9[3], new RegExp('^' + ('✗ ' + t('failRefused')).replace(/[.?]/g, '\\$&') + 'SETPAN failed: .*ERROR'));
    assert.deepEqual(byPort.COM10.slice(0, 1).concat(byPort.COM10.slice(2)), ['warn', '25 / 0300', t('sevSkipped') + skipped]);
    assert.equal(await page.textContent('#sevSummary'), t('sevSummary', { done: 3, failed: 1, skipped: 1 }));
    // The card of this run's tags has the batch's applies as they ended,
    // while keep going still runs, with no download pressed.
    await waitFor(async () => (await page.$$('#history tbody tr')).length === 4, { timeout: 5000, what: 'the batch in the run\'s card' });
    assert.deepEqual((await page.$$eval('#history tbody td.where', (tds) => tds.map((td) => td.textContent))).sort(), ['COM11', 'COM12', 'COM8', 'COM9']);
    assert.equal((await w.api('/api/batch')).running, true);
    const { steps, said } = await watched();
    // The steps in their order, each bar further than the one before.
    const order = ['stepReading', 'stepWriting', 'stepVerifying', 'stepSaving', 'stepRestarting', 'stepConfirming'].map((k) => t(k));
    for (const p of greens) {
      const seen = steps[p].filter(([text]) => order.includes(text));
      assert.ok(seen.length >= 3, `${p} showed its steps: ${JSON.stringify(steps[p])}`);
      for (let i = 1; i < seen.length; i++) {
        assert.ok(order.indexOf(seen[i][0]) > order.indexOf(seen[i - 1][0]) && seen[i][1] > seen[i - 1][1], `${p} in order: ${JSON.stringify(steps[p])}`);
      }
      assert.ok(seen.some(([text]) => text === t('stepWriting')) && seen.some(([text]) => text === t('stepConfirming')), `${p}: ${JSON.stringify(steps[p])}`);
    }
    // The live region said each outcome once, and no step.
    const told = said.join(' | ');
    for (const p of [...greens, 'COM9']) assert.equal(told.split(p + ': ').length - 1, 1, `${p} once: ${told}`);
    assert.ok(told.includes('COM12: ' + t('sevConfirmed')), told);
    assert.ok(!order.some((s) => told.includes(s)), told);

    // The wire: each batch line names its port; the log shows only one port's lines when asked.
    await waitFor(async () => /\] COM8 TX AT\+SETPAN=0300$/m.test(await page.textContent('#log')), { timeout: 5000, what: 'COM8 in the log' });
    assert.match(await page.textContent('#log'), /\] -- COM OPEN COM7 115200 8N1$/m, 'the page\'s own lines name no port');
    await page.selectOption('#logPort', 'COM9');
    await waitFor(async () => /SETPAN/.test(await page.textContent('#log')), { timeout: 5000, what: 'the log of COM9' });
    const only = (await page.textContent('#log')).split('\n').filter((l) => l.startsWith('['));
    assert.ok(only.length > 3 && only.every((l) => /^\[[0-9:]+\] COM9 /.test(l)), only.join('\n'));
    await page.selectOption('#logPort', '');

    // Stop keep-going: the batch ends, the fields open again.
    await page.click('#sevStop');
    await waitFor(async () => !(await w.api('/api/batch')).running, { timeout: 10000, what: 'the batch to end' });
    await waitFor(() => page.isHidden('#sevStop'), { timeout: 5000, what: 'Stop gone' });
    assert.equal(await page.$eval('#sevPlan', (b) => b.disabled), false);
    assert.equal(await focused(), 'sevPlan', 'the focus is not dropped with Stop');
    const record = (await w.api('/api/history')).entries.map((e) => [e.port, e.toId, e.toNetwork, e.ok]).sort();
    assert.deepEqual(record, [['COM11', 22, '0300', true], ['COM12', 23, '0300', true], ['COM8', 20, '0300', true], ['COM9', 21, '0300', false]]);

    // The other language: the rows, the summary and the ports say it all again in it.
    const other = lang === 'he' ? 'en' : 'he';
    await page.click(`[data-lang=${other}]`);
    assert.equal(await page.textContent('#sevSummary'), translate(T, other, 'sevSummary', { done: 3, failed: 1, skipped: 1 }));
    assert.equal(await page.textContent('#sevRun tr[data-port=COM8] td:last-child'), translate(T, other, 'sevConfirmed'));
    assert.equal(await page.textContent('#sevRun tr[data-port=COM9] td:last-child'), '✗ ' + translate(T, other, 'failRefused') + byPort.COM9[3].split(t('failRefused'))[1]);
    assert.equal(await page.textContent('#sevPortList li[data-port=COM7] .why'), translate(T, other, 'sevPortConnected'));
    // The note of the stop gave way to the summary when the batch ended.
    assert.equal(await page.isHidden('#sevState'), true);
    await page.click(`[data-lang=${lang}]`);

    // How the card looks, wide and narrow; nothing runs over its edge.
    await page.locator('#severalCard').screenshot({ path: artifactPath(page, `several-${lang}-1280`) });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(100);
    const over = await page.evaluate(() => [...document.querySelectorAll('#severalCard, #severalCard *')]
      .filter((el) => el.getBoundingClientRect().right > innerWidth + 1 || el.getBoundingClientRect().left < -1).map((el) => el.id || el.tagName));
    assert.deepEqual(over, []);
    await page.locator('#severalCard').screenshot({ path: artifactPath(page, `several-${lang}-390`) });
    if (engine === 'chromium') {
      const { violations } = await new AxeBuilder({ page }).include('#severalCard').analyze();
      assert.deepEqual(violations.filter((v) => ['serious', 'critical'].includes(v.impact)).map((v) => v.id), []);
    }
    assert.deepEqual(page.errors, []);
  }), { engines });
}
