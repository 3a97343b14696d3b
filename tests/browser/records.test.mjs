// The record card's All records view: every station's applies from one
// shared folder, with the station and the date, a page at a time; its
// downloads hold every matching entry; This run stays the run's alone; and
// the view says plainly when the record is empty or cannot be had.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withWorld, engineTest, waitFor, download, artifactPath, setLang } from './harness.mjs';

// "at" as a station writes it, d days and m minutes before the test began, in UTC.
const NOW = Date.now();
const at = (d, m = 0) => new Date(NOW - d * 86400000 - m * 60000).toISOString().slice(0, 19) + '+00:00';

// LAB-2's file, as another station on the share left it: 150 applies on
// Network 0300 over two days, three on 0400 (a failure, a lost restart, one
// that never came back), two lines nobody can read. LAB-1's file holds an
// apply of an earlier run of its own.
function writeFolder(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const apply = (o) => JSON.stringify({
    station: 'LAB-2', run: 'b2b2b2b2', port: 'COM3', description: 'USB-SERIAL CH340', serial: 'B0000001',
    fromId: 1, fromNetwork: '0042', ok: true, error: '', version: '0.9.0', ...o,
  });
  const lines = [];
  for (let i = 0; i < 150; i++) lines.push(apply({ at: at(i < 75 ? 20 : 10, 150 - i), seq: i + 1, toId: i % 64, toNetwork: '0300' }));
  lines.push(apply({ at: at(8, 3), seq: 151, toId: 7, toNetwork: '0400', ok: false, error: 'SAVE failed: ERROR', tag: 'unsaved' }));
  lines.push(apply({ at: at(8, 2), seq: 152, toId: 8, toNetwork: '0400' }));
  lines.push(JSON.stringify({ at: at(8, 1), station: 'LAB-2', run: 'b2b2b2b2', seq: 152, restart: 'lost' }));
  lines.push(apply({ at: at(8, 1), seq: 153, toId: 9, toNetwork: '0400', fromId: -1, fromNetwork: '' }));
  lines.push(JSON.stringify({ at: at(8, 0), station: 'LAB-2', run: 'b2b2b2b2', seq: 153, restart: 'unseen' }));
  lines.push('{"at":"torn', 'not json at all');
  fs.writeFileSync(path.join(folder, 'LAB-2.jsonl'), lines.join('\n') + '\n');
  fs.writeFileSync(path.join(folder, 'LAB-1.jsonl'), apply({
    at: at(5), station: 'LAB-1', run: 'a1a1a1a1', seq: 1, port: 'COM9', toId: 30, toNetwork: '0400',
  }) + '\n');
}

// The All records table as shown: [station, date, time, port, change, result, restart, device].
const rows = (page) => page.$$eval('#recordsTable tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));

// RFC 4180: quoted fields may hold commas and doubled quotes; every record ends in CR LF.
function csvRows(text) {
  const out = [];
  let row = [], field = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"' && field === '') quoted = true;
    else if (c === ',') { row.push(field); field = ''; }
    else if (c === '\r' && text[i + 1] === '\n') { row.push(field); out.push(row); row = []; field = ''; i++; }
    else field += c;
  }
  assert.equal(field + row.join(''), '', 'the last record ends in CR LF');
  return out;
}

const RUN_CSV_HEADER = 'seq,time,port,fromId,fromNetwork,toId,toNetwork,ok,error,restart,date,description,serial';

async function showAll(page) {
  await page.check('#recordViewAll');
  await waitFor(async () => (await page.$$('#recordsTable tbody tr')).length > 0, { timeout: 5000, what: 'All records' });
}

// Nothing wider than the window, no cell whose text it cuts; the card's picture.
async function shootCard(page, name) {
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 800 });
    await page.waitForTimeout(100);
    const bad = await page.evaluate(() => {
      const out = [];
      if (document.documentElement.scrollWidth > innerWidth) out.push(`page ${document.documentElement.scrollWidth} > ${innerWidth}`);
      for (const el of document.querySelectorAll('section[aria-labelledby=historyTitle] :is(button, label, legend, .note, .box, input, td, th)')) {
        if (el.offsetParent && el.scrollWidth > el.clientWidth + 1) out.push(`${el.id || el.className || el.tagName}: ${el.scrollWidth} > ${el.clientWidth}`);
      }
      // The table scrolls within its region; the region stays within the card.
      const region = document.getElementById('recordsScroll').getBoundingClientRect();
      const card = document.querySelector('section[aria-labelledby=historyTitle]').getBoundingClientRect();
      if (region.left < card.left - 1 || region.right > card.right + 1) out.push('the table region leaves the card');
      return out;
    });
    assert.deepEqual(bad, [], `${name} at ${width} px`);
    await page.locator('section[aria-labelledby=historyTitle]').screenshot({ path: artifactPath(page, `${name}-${width}`) });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

engineTest('All records: both stations with station and date, older pages, full downloads; This run stays the run\'s', ({ browser }) => withWorld(async (w) => {
  const folder = path.join(w.dir, 'records');
  writeFolder(folder);
  await w.startApp({ recordDir: folder, station: 'LAB-1' });
  // This run's one apply, LAB-1's newest entry.
  await w.startTag('COM7', ['--id', '5', '--network', '1234']);
  await w.api('/api/connect', { method: 'POST', body: JSON.stringify({ port: 'COM7' }) });
  await w.api('/api/read', { method: 'POST' });
  const done = await w.api('/api/apply', { method: 'POST', body: JSON.stringify({ id: 12, network: '0400', expectedId: 5 }) });
  assert.equal(done.ok, true, JSON.stringify(done));
  // Its tag back from the restart, so that the record says so.
  const mine = await waitFor(async () => {
    const e = (await w.api('/api/history')).entries[0];
    return e.restart ? e : null;
  }, { timeout: 30000, what: 'the restart confirmed' });
  assert.equal(mine.restart, 'confirmed');

  const page = await w.page(browser);
  const asked = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/records') asked.push(new URL(r.url()).search); });
  await waitFor(async () => (await page.$$('#history tbody tr')).length === 1, { timeout: 5000, what: 'This run' });
  assert.equal(await page.isChecked('#recordViewRun'), true, 'This run is the default');
  assert.equal(await page.isVisible('#records'), false);

  // Chosen from the keyboard: the radio group moves with the arrow keys.
  await page.focus('#recordViewRun');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.isChecked('#recordViewAll'), true);
  await waitFor(async () => (await page.$$('#recordsTable tbody tr')).length === 100, { timeout: 5000, what: 'the first page' });
  assert.equal(await page.isVisible('#history'), false, 'the run\'s table gives way');
  const first = await rows(page);
  assert.deepEqual(first[0].slice(0, 7), ['LAB-1', mine.date, mine.time, 'COM7', '5 / 1234 → 12 / 0400', '✓ Verified', '✓ Settings kept']);
  assert.deepEqual(first[1].slice(0, 7), ['LAB-1', at(5).slice(0, 10), at(5).slice(11, 19), 'COM9', '1 / 0042 → 30 / 0400', '✓ Verified', '']);
  assert.deepEqual(first[2].slice(0, 7), ['LAB-2', at(8, 1).slice(0, 10), at(8, 1).slice(11, 19), 'COM3', '— → 9 / 0400', '✓ Verified', 'Not back within 20 s']);
  assert.equal(first[3][6], '✗ The tag did not keep its new settings');
  // The record on disk keeps no kind: the page's words are the apply's, the
  // program's text under them.
  assert.equal(first[4][5], '✗ The tag could not be configured.SAVE failed: ERRORNot saved on the tag');
  assert.equal(first[2][7], 'USB-SERIAL CH340 · SN B0000001');
  assert.equal(await page.textContent('#recordsStatus'), '100 applies of every station shown, newest first.');
  assert.equal(await page.textContent('#recordsUnreadable'), '2 lines of the record’s files could not be read and are not shown.');

  // The older ones, asked for past the last entry shown.
  await page.click('#recordsOlder');
  await waitFor(async () => (await page.$$('#recordsTable tbody tr')).length === 155, { timeout: 5000, what: 'the older page' });
  const all = await rows(page);
  assert.equal(await page.isVisible('#recordsOlder'), false, 'nothing older is left');
  assert.deepEqual(all.slice(0, 100), first);
  assert.deepEqual(all.at(-1).slice(0, 5), ['LAB-2', at(20, 150).slice(0, 10), at(20, 150).slice(11, 19), 'COM3', '1 / 0042 → 0 / 0300']);
  assert.ok(asked.some((q) => /[?&]before=\d+/.test(q)), `a page asked with before: ${asked}`);
  const times = all.map((r) => r[1] + 'T' + r[2]);
  assert.deepEqual(times, [...times].sort().reverse(), 'newest first');

  // Both downloads hold every entry, not only the pages shown, with the station and the date.
  await page.click('#recordViewRun');
  await page.click('#recordViewAll');
  await waitFor(async () => (await page.$$('#recordsTable tbody tr')).length === 100, { timeout: 5000, what: 'the first page again' });
  const { name: csvName, text: csv } = await download(page, () => page.click('#downloadCsv'));
  assert.match(csvName, /^records-\d{4}-\d{2}-\d{2}-\d{4}\.csv$/);
  const table = csvRows(csv);
  assert.equal(table[0].join(','), RUN_CSV_HEADER + ',station,run,at,tag');
  assert.equal(table.length, 1 + 155);
  const col = (name) => table[0].indexOf(name);
  assert.deepEqual(table.slice(1).map((r) => [r[col('station')], r[col('date')], r[col('time')]]), all.map((r) => [r[0], r[1], r[2]]));
  assert.deepEqual(new Set(table.slice(1).map((r) => r[col('station')])), new Set(['LAB-1', 'LAB-2']));
  assert.deepEqual(table[1].slice(0, 10), [String(mine.seq), mine.time, 'COM7', '5', '1234', '12', '0400', 'true', '', 'confirmed']);
  assert.equal(table[5][col('error')], 'SAVE failed: ERROR');
  assert.equal(table[5][col('tag')], 'unsaved');
  const { name: jsonName, text: json } = await download(page, () => page.click('#downloadJson'));
  assert.match(jsonName, /^records-\d{4}-\d{2}-\d{2}-\d{4}\.json$/);
  const objects = JSON.parse(json);
  assert.equal(objects.length, 155);
  assert.deepEqual(Object.keys(objects[0]), table[0]);
  assert.deepEqual(objects.map((o) => o.station + ' ' + o.at), table.slice(1).map((r) => r[col('station')] + ' ' + r[col('at')]));

  // The network filter: LAB-2's three on 0400 and LAB-1's two.
  await page.fill('#recordsNetwork', '400');
  await page.press('#recordsNetwork', 'Enter');
  await waitFor(async () => (await page.$$('#recordsTable tbody tr')).length === 5, { timeout: 5000, what: 'the filtered list' });
  assert.equal(await page.inputValue('#recordsNetwork'), '0400', 'zero-filled');
  assert.deepEqual((await rows(page)).map((r) => r[0]), ['LAB-1', 'LAB-1', 'LAB-2', 'LAB-2', 'LAB-2']);
  await shootCard(page, 'en-records');

  assert.equal(await page.textContent('#recordsStatus'), '5 applies on network 0400, every station, newest first.');
  // The filter is taken as it is typed, at its fourth digit, and emptied
  // it shows every network again: no Enter, no leaving the field.
  await page.fill('#recordsNetwork', '');
  await waitFor(async () => (await page.$$('#recordsTable tbody tr')).length > 5, { timeout: 5000, what: 'every network again' });
  await page.locator('#recordsNetwork').pressSequentially('040');
  await page.waitForTimeout(300);
  assert.ok((await page.$$('#recordsTable tbody tr')).length > 5, 'three digits filter nothing yet');
  // The keyboard, not the locator: the field has the focus, and a
  // locator's own focus step may put Firefox's caret first.
  await page.keyboard.type('0');
  await waitFor(async () => (await page.$$('#recordsTable tbody tr')).length === 5, { timeout: 5000, what: 'the list filtered as typed' });
  assert.equal(await page.textContent('#recordsStatus'), '5 applies on network 0400, every station, newest first.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'recordsNetwork');

  // In Hebrew: the same list, right to left, its own words.
  await setLang(page, 'he');
  assert.equal(await page.textContent('#recordsStatus'), 'מוצגות 5 פעולות ב־Network 0400, של כל העמדות, מהחדשה לישנה.');
  assert.deepEqual(await page.$$eval('#recordsTable thead th', (ths) => ths.map((t) => t.textContent)),
    ['עמדה', 'תאריך', 'שעה', 'יציאה', 'שינוי (תג / רשת)', 'תוצאה', 'אחרי האתחול', 'התקן']);
  assert.equal(await page.$eval('#recordsTable', (t) => getComputedStyle(t).direction), 'rtl');
  assert.equal((await rows(page))[0][4], '5 / 1234 ← 12 / 0400');
  await shootCard(page, 'he-records');
  await setLang(page, 'en');

  // Back to This run: the run's one apply, and its CSV as it always was.
  await page.check('#recordViewRun');
  assert.equal(await page.isVisible('#records'), false);
  assert.equal((await page.$$('#history tbody tr')).length, 1);
  const { name: runName, text: runCsv } = await download(page, () => page.click('#downloadCsv'));
  assert.match(runName, /^tags-\d{4}-\d{2}-\d{2}-\d{4}\.csv$/);
  assert.deepEqual(runCsv.split('\r\n').map((l) => l.split(',').slice(0, 8).join(',')),
    [RUN_CSV_HEADER.split(',').slice(0, 8).join(','), `${mine.seq},${mine.time},COM7,5,1234,12,0400,true`, '']);
  const { text: runJson } = await download(page, () => page.click('#downloadJson'));
  assert.deepEqual(JSON.parse(runJson), (await w.api('/api/history')).entries);
  assert.deepEqual(page.errors, []);
}));

engineTest('All records says when the record holds nothing, and when it cannot be had (he)', ({ browser }) => withWorld(async (w) => {
  await w.startApp({ station: 'LAB-1' });
  const page = await w.page(browser, { locale: 'he-IL' });
  await page.check('#recordViewAll');
  await waitFor(async () => (await page.textContent('#recordsStatus')) === 'ברשומה עדיין אין אף פעולה.', { timeout: 5000, what: 'the empty record' });
  assert.equal(await page.isVisible('#recordsScroll'), false);
  assert.equal(await page.isVisible('#recordsUnreadable'), false);
  await page.fill('#recordsNetwork', '77');
  await page.locator('#recordsNetwork').blur();
  await waitFor(async () => (await page.textContent('#recordsStatus')) === 'ברשומה אין אף פעולה ב־Network 0077.', { timeout: 5000, what: 'none on the network' });
  // The program gone: the view says the record could not be read, and the downloads save nothing.
  w.app.kill();
  await w.app.exited;
  await page.check('#recordViewRun');
  await page.check('#recordViewAll');
  await waitFor(() => page.isVisible('#recordsProblem'), { timeout: 5000, what: 'the failure' });
  assert.match(await page.textContent('#recordsProblem'), /^לא ניתן היה לקרוא את הרשומה: התוכנה כבר אינה פועלת/);
  assert.equal(await page.textContent('#recordsStatus'), '');
  assert.deepEqual(page.errors, []);
}));
