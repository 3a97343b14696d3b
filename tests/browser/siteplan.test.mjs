// The card Site plan: a plan file refused with each problem on its line and
// nothing kept, a sound one kept and in use, the choice of plan, and the
// progress of the plan in use from another station's record, with the
// count of each state and the filter by state, in both languages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import { withWorld, engineTest, waitFor, artifactPath } from './harness.mjs';
import { T } from '../../src/web/page/texts.js';

// LAB-2's record: SN-1 given 1 (confirmed), SN-2 given 2 (unseen), SN-3 and
// SN-4 both given 3, SN-5 given 5 and lost, SN-6 given 6 then moved to 9 on 0301.
let seq = 0;
const apply = (fields) => `${JSON.stringify({
  at: `2026-12-18T09:${String(++seq).padStart(2, '0')}:00+02:00`, station: 'LAB-2', run: 'k3v9x2qa', seq,
  port: 'COM4', description: '', serial: '', fromId: 0, fromNetwork: '0001', toId: 0, toNetwork: '0300', ok: true,
  error: '', version: '1.0.2', ...fields,
})}\n`;
const restart = (outcome) => `${JSON.stringify({ at: '2026-12-18T10:00:00+02:00', station: 'LAB-2', run: 'k3v9x2qa', seq, restart: outcome })}\n`;

function writeFolder(folder) {
  seq = 0;
  let rec = '';
  rec += apply({ serial: 'SN-1', toId: 1 }) + restart('confirmed');
  rec += apply({ serial: 'SN-2', toId: 2 }) + restart('unseen');
  rec += apply({ serial: 'SN-3', toId: 3 }) + restart('confirmed');
  rec += apply({ serial: 'SN-4', toId: 3 }) + restart('confirmed');
  rec += apply({ serial: 'SN-5', toId: 5 }) + restart('lost');
  rec += apply({ serial: 'SN-6', toId: 6 }) + restart('confirmed');
  rec += apply({ serial: 'SN-6', toId: 9, toNetwork: '0301' }) + restart('confirmed');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'LAB-2.jsonl'), rec);
}

const GOOD = 'serial;tagId;network;label\nSN-1;1;0300;One\nSN-2;2;0300;Two\nSN-3;3;0300;Three\nSN-5;5;0300;Five\nSN-6;6;0300;Six\nSN-8;8;0300;Eight\n';
const BAD = 'serial,tagId,network\nSN-1,64,0300\nSN-2,2,300\nSN-3,4,0300\n';

const rows = (page) => page.$$eval('#planRows tbody tr', (trs) => trs.map((tr) => [tr.dataset.state, ...[...tr.cells].map((c) => c.textContent)]));

for (const [lang, locale] of [['en', 'en-US'], ['he', 'he-IL']]) {
  const t = (key, values = {}) => Object.entries(values).reduce((s, [k, v]) => s.split(`{${k}}`).join(String(v)), T[lang][key]);

  engineTest(`a plan file sent, refused or kept, chosen, and its progress filtered by state (${lang})`, ({ browser }) => withWorld(async (w) => {
    const folder = path.join(w.dir, 'records');
    writeFolder(folder);
    await w.startApp({ recordDir: folder, station: 'LAB-1' });
    const page = await w.page(browser, { locale });
    await waitFor(() => page.isVisible('#sitePlan'), { timeout: 10000, what: 'the plan card' });
    assert.equal(await page.textContent('#planCardTitle'), t('planCardTitle'));
    assert.deepEqual(await page.$$eval('#planUsing option', (o) => o.map((x) => [x.value, x.textContent])), [['', t('planNone')]]);
    assert.equal(await page.isHidden('#planProgress'), true, 'no plan, no progress');

    // Refused: each problem on its line, nothing kept.
    await page.setInputFiles('#planFile', { name: 'hall 1.csv', mimeType: 'text/csv', buffer: Buffer.from(BAD) });
    await waitFor(() => page.isVisible('#planResult li'), { timeout: 5000, what: 'the problems' });
    assert.equal(await page.$eval('#planResult', (b) => b.classList.contains('bad')), true);
    assert.equal(await page.textContent('#planResult .head'), t('planRefused', { name: 'hall-1' }));
    assert.deepEqual(await page.$$eval('#planResult li', (l) => l.map((x) => x.dataset.line)), ['2', '3']);
    assert.ok(!fs.existsSync(path.join(folder, 'plans', 'hall-1.csv')));

    // Kept, in use, with its warning (SN-4 holds 3 by the record).
    await page.setInputFiles('#planFile', { name: 'hall 1.csv', mimeType: 'text/csv', buffer: Buffer.from(GOOD) });
    await waitFor(async () => (await page.$$('#planRows tbody tr')).length === 6, { timeout: 5000, what: 'the progress' });
    assert.equal(await page.textContent('#planResult .head'), t('planKept', { name: 'hall-1', rows: 6 }));
    assert.deepEqual(await page.$$eval('#planResult li', (l) => l.map((x) => x.dataset.line)), ['4']);
    assert.equal(fs.readFileSync(path.join(folder, 'plans', 'hall-1.csv'), 'utf8'), GOOD);
    assert.equal(await page.inputValue('#planUsing'), 'hall-1');

    assert.deepEqual(await rows(page), [
      ['done', 'SN-1', 'One', '1 / 0300', t('planDone'), '1 / 0300'],
      ['pending', 'SN-2', 'Two', '2 / 0300', t('planPending'), '2 / 0300'],
      ['conflict', 'SN-3', 'Three', '3 / 0300', t('planConflict'), '3 / 0300'],
      ['lost', 'SN-5', 'Five', '5 / 0300', t('planLost'), '—'],
      ['wrong', 'SN-6', 'Six', '6 / 0300', t('planWrong'), '9 / 0301'],
      ['pending', 'SN-8', 'Eight', '8 / 0300', t('planPending'), '—'],
    ]);
    const options = await page.$$eval('#planFilter option', (o) => o.map((x) => [x.value, x.textContent]));
    assert.deepEqual(options, [
      ['', t('planAll', { count: 6 })],
      ['done', t('planStateCount', { state: t('planDone'), count: 1 })],
      ['pending', t('planStateCount', { state: t('planPending'), count: 2 })],
      ['lost', t('planStateCount', { state: t('planLost'), count: 1 })],
      ['wrong', t('planStateCount', { state: t('planWrong'), count: 1 })],
      ['conflict', t('planStateCount', { state: t('planConflict'), count: 1 })],
    ]);
    // [filter, the serials shown]
    for (const [state, serials] of [['pending', ['SN-2', 'SN-8']], ['conflict', ['SN-3']], ['done', ['SN-1']], ['', ['SN-1', 'SN-2', 'SN-3', 'SN-5', 'SN-6', 'SN-8']]]) {
      await page.selectOption('#planFilter', state);
      assert.deepEqual((await rows(page)).map((r) => r[1]), serials, `filter "${state}"`);
    }

    await page.locator('#sitePlan').screenshot({ path: artifactPath(page, `siteplan-${lang}`) });
    const { violations } = await new AxeBuilder({ page }).include('#sitePlan').analyze();
    assert.deepEqual(violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id), []);

    // None chosen: the station uses no plan, and the progress goes.
    await page.selectOption('#planUsing', '');
    await waitFor(() => page.isHidden('#planProgress'), { timeout: 5000, what: 'the progress gone' });
    assert.ok(!fs.existsSync(path.join(folder, 'plans', 'LAB-1.use')), 'the station uses none');
    await page.selectOption('#planUsing', 'hall-1');
    await waitFor(() => page.isVisible('#planProgress'), { timeout: 5000, what: 'the progress back' });
    assert.deepEqual(page.errors, []);
  }));
}
