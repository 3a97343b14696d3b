// The run's record on the page: the card, the duplicate-ID sentence in the
// confirmation, the CSV and log downloads read back, and provisioning's
// proposals and recognition of a tag this run configured.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withWorld, engineTest, box, waitFor, requestBodies, download, startBatch, setLang } from './harness.mjs';

const warning = (old, next) => `Warning: you are about to change Tag ID from ${old} to ${next}. Mappings that use T${old} will not recognize this tag until they are updated. Continue?`;
const warningHe = (old, next) => `אזהרה: אתה עומד לשנות את Tag ID מ־${old} ל־${next}. שיוכים המשתמשים ב־T${old} לא יזהו את התג עד שיעודכנו. להמשיך?`;

// RFC 4180: fields split at commas, quoted fields may hold commas, doubled
// quotes and line breaks; every record ends in CR LF.
function parseCsv(text) {
  const rows = [];
  let row = [], field = '', i = 0, quoted = false;
  while (i < text.length) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i += 2; continue; }
      if (c === '"') { quoted = false; i++; continue; }
      field += c; i++; continue;
    }
    if (c === '"' && field === '') { quoted = true; i++; continue; }
    if (c === ',') { row.push(field); field = ''; i++; continue; }
    if (c === '\r' && text[i + 1] === '\n') { row.push(field); rows.push(row); row = []; field = ''; i += 2; continue; }
    assert.ok(c !== '\r' && c !== '\n' && c !== '"', `a bare ${JSON.stringify(c)} at ${i}`);
    field += c; i++;
  }
  assert.equal(field + row.join(''), '', 'the last record ends in CR LF');
  return rows;
}

// The page with every dialog recorded and answered by answer(message).
async function openPage(w, browser, answer, options) {
  const page = await w.page(browser, options);
  page.dialogs = [];
  page.on('dialog', async (d) => {
    page.dialogs.push(d.message());
    await (answer(d.message()) ? d.accept() : d.dismiss());
  });
  page.applies = requestBodies(page, '/api/apply');
  return page;
}

async function connectTo(page, port) {
  await waitFor(async () => page.$eval('#port', (s, p) => [...s.options].some((o) => o.value === p), port), { timeout: 10000, what: `${port} listed` });
  await page.selectOption('#port', port);
  await page.click('#connect');
  await waitFor(async () => !(await page.$eval('#connect', (b) => b.disabled)) || !(await page.$eval('#apply', (b) => b.disabled)), { timeout: 20000, what: 'the connect' });
}

// Clicks Apply and gives the apply's outcome in the state box: the first
// state after the click that is not the box as it stood before (a green
// "Connected to ...", or the last apply's outcome) and not the neutral
// "Working…" in between.
async function applyAndWait(page) {
  const before = await box(page, 'state');
  await page.click('#apply');
  await waitFor(async () => {
    const s = await box(page, 'state');
    if (s.text === before.text) return false;
    return (s.look !== 'neutral' && !/^Connected to /.test(s.text)) || /^This tag/.test(s.text);
  }, { timeout: 60000, what: 'the apply' });
  return box(page, 'state');
}

// The table as shown: [time, port, change, result] per row, newest first.
function tableRows(page) {
  return page.$$eval('#history tbody tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 4).map((c) => c.textContent)));
}

// The restart column as shown, newest first: its text, its colour, and
// whether its row is marked as lost.
function restartCells(page) {
  return page.$$eval('#history tbody tr', (trs) => trs.map((tr) => {
    const cell = tr.cells[4];
    return { text: cell.textContent, color: getComputedStyle(cell).color, lostRow: tr.classList.contains('lost') };
  }));
}

// The alert at the top of the page: shown or not, its text and colour.
function restartAlert(page) {
  return page.$eval('#restartLost', (el) => ({
    shown: !el.hidden && el.getBoundingClientRect().height > 0, text: el.textContent,
    color: getComputedStyle(el).color, role: el.getAttribute('role'),
  }));
}

const RED = 'rgb(255, 107, 107)';
const GREEN = 'rgb(55, 214, 122)';

engineTest('the card, the duplicate sentence, and downloads that read back as the page showed them', ({ browser }) => withWorld(async (w) => {
  await w.startApp({ station: 'LAB-7' });
  await w.startTag('COM7', ['--id', '5', '--network', '1234', '--ranging', '250']);
  await w.startTag('COM8', ['--id', '5', '--network', '1234', '--error-on', 'AT+SAVE']);
  let accept = true;
  const page = await openPage(w, browser, () => accept);
  assert.equal(await page.isVisible('#history'), false, 'no table while the record is empty');
  assert.equal(await page.textContent('#historyEmpty'), 'No tag has been configured in this run yet.');

  await connectTo(page, 'COM7');
  await page.fill('#tagId', '12');
  await page.fill('#networkId', '77');
  assert.deepEqual(await applyAndWait(page), { text: 'Tag updated and verified: Tag 12, Network 0077', look: 'ok' });
  await waitFor(async () => (await tableRows(page)).length === 1, { timeout: 5000, what: 'the first row' });
  const first = (await w.api('/api/history')).entries[0];
  assert.deepEqual(await tableRows(page), [[first.time, 'COM7', '5 / 1234 → 12 / 0077', '✓ Verified']]);
  assert.equal(await page.isVisible('#historyEmpty'), false);

  // Tag ID 12 on 0077 again, on another tag: the confirmation says when it was given.
  await connectTo(page, 'COM8');
  accept = false;
  await page.fill('#tagId', '12');
  await page.fill('#networkId', '0077');
  await page.click('#apply');
  // This run's sentence, and beside it where and when the record has it.
  const date = first.date;
  const note = `Note: Tag ID 12 was already given to a tag on Network 0077 at ${first.time} in this run. It was given at station LAB-7 on ${date}.`;
  await waitFor(() => page.dialogs.length === 2, { timeout: 5000, what: 'the confirmation' });
  assert.deepEqual(page.dialogs.at(-1), `${note}\n\n${warning(5, 12)}`);
  // Declined: nothing sent, and the focus is back on the Tag ID.
  await waitFor(async () => (await page.evaluate(() => document.activeElement.id)) === 'tagId', { timeout: 2000, what: 'the focus on the Tag ID' });
  await setLang(page, 'he');
  await page.click('#apply');
  await waitFor(() => page.dialogs.length === 3, { timeout: 5000, what: 'the confirmation' });
  assert.deepEqual(page.dialogs.at(-1), `שים לב: בהרצה זו כבר ניתן Tag ID 12 לתג ב־Network 0077, בשעה ${first.time}. הוא ניתן בעמדה LAB-7 בתאריך ${date}.\n\n${warningHe(5, 12)}`);
  await setLang(page, 'en');
  // Another network, or another ID: the plain warning.
  await page.fill('#networkId', '0078');
  await page.click('#apply');
  await waitFor(() => page.dialogs.length === 4, { timeout: 5000, what: 'the confirmation' });
  assert.equal(page.dialogs.at(-1), warning(5, 12));
  assert.equal((await page.applies()).length, 1, 'only the first apply was sent');

  // A failing apply is recorded too (once the first tag is back from its
  // restart and read, so that the record holds still).
  await waitFor(async () => (await w.api('/api/history')).entries[0].restart === 'confirmed', { timeout: 25000, what: 'COM7 confirmed' });
  accept = true;
  await page.fill('#tagId', '6');
  await page.fill('#networkId', '0100');
  assert.deepEqual(await applyAndWait(page), { text: 'SAVE failed: ERROR', look: 'bad' });
  await waitFor(async () => (await tableRows(page)).length === 2, { timeout: 5000, what: 'the second row' });
  const record = (await w.api('/api/history')).entries;
  const shown = await tableRows(page);
  // The failure says it in the page's own words first, the program's text
  // under them, and what the tag may hold (on a line of its own): the save
  // refused, not saved.
  assert.deepEqual(shown, [
    [record[1].time, 'COM8', '5 / 1234 → 6 / 0100', '✗ The tag refused the value sent to it.SAVE failed: ERRORNot saved on the tag'],
    [record[0].time, 'COM7', '5 / 1234 → 12 / 0077', '✓ Verified'],
  ]);
  assert.deepEqual(record.map((e) => e.tag), ['', 'unsaved']);
  // In Hebrew the table's texts follow; the values stay.
  await setLang(page, 'he');
  assert.deepEqual((await tableRows(page)).map((r) => r[3]), ['✗ התג דחה את הערך שנשלח אליו.SAVE failed: ERRORלא נשמר בתג', '✓ אומת']);
  assert.deepEqual((await restartCells(page)).map((c) => c.text), ['', '✓ ההגדרות נשמרו'], 'no restart after a failed apply');
  assert.deepEqual(await page.$$eval('#history th', (ths) => ths.map((t) => [t.textContent, t.scope])),
    [['שעה', 'col'], ['יציאה', 'col'], ['שינוי (תג / רשת)', 'col'], ['תוצאה', 'col'], ['אחרי האתחול', 'col'], ['תאריך', 'col'], ['התקן', 'col']]);
  // The change reads the way its header does: in Hebrew the Tag ID stands
  // right of the network, as "תג" stands right of "רשת", and before right
  // of after; in English all of it the other way round.
  const sides = () => page.evaluate(() => {
    const x = (node, text) => {
      const r = document.createRange();
      const at = node.textContent.indexOf(text);
      r.setStart(node, at);
      r.setEnd(node, at + text.length);
      return r.getBoundingClientRect().left;
    };
    const head = document.querySelectorAll('#history th')[2].firstChild;
    const [before, after] = document.querySelectorAll('#history tbody tr')[1].cells[2].querySelectorAll('span');
    const lang = document.documentElement.lang;
    return {
      head: lang === 'he' ? x(head, 'תג') > x(head, 'רשת') : x(head, 'Tag') < x(head, 'Network'),
      values: x(before.firstChild, '5') > x(before.firstChild, '1234'),
      beforeFirst: before.getBoundingClientRect().left > after.getBoundingClientRect().left,
      text: before.parentElement.textContent,
    };
  });
  assert.deepEqual(await sides(), { head: true, values: true, beforeFirst: true, text: '5 / 1234 ← 12 / 0077' });
  await setLang(page, 'en');
  assert.deepEqual(await sides(), { head: true, values: false, beforeFirst: false, text: '5 / 1234 → 12 / 0077' });

  // CSV: the header, then the record oldest first, exactly what the table showed.
  const { name: csvName, text: csv } = await download(page, () => page.click('#downloadCsv'));
  assert.match(csvName, /^tags-\d{4}-\d\d-\d\d-\d{4}\.csv$/);
  const rows = parseCsv(csv);
  assert.deepEqual(rows[0], ['seq', 'time', 'port', 'fromId', 'fromNetwork', 'toId', 'toNetwork', 'ok', 'error', 'restart', 'date', 'description', 'serial', 'tag']);
  assert.deepEqual(rows.slice(1), record.map((e) => [e.seq, e.time, e.port, e.fromId, e.fromNetwork, e.toId, e.toNetwork, e.ok, e.error, e.restart, e.date, e.description, e.serial, e.tag].map(String)));
  assert.deepEqual(rows.slice(1).map((r) => r[9]), ['confirmed', '']);
  const heldWords = { unsaved: 'Not saved on the tag' };
  const refused = 'The tag refused the value sent to it.';
  const asShown = rows.slice(1).reverse().map(([, time, port, fromId, fromNetwork, toId, toNetwork, ok, error, , , , , tag]) =>
    [time, port, `${fromId} / ${fromNetwork} → ${toId} / ${toNetwork}`, ok === 'true' ? '✓ Verified' : `✗ ${refused}${error}${heldWords[tag]}`]);
  assert.deepEqual(asShown, shown);

  // Log: with ranging lines shown the download is the log area, line for line.
  await page.check('#showRanges');
  await waitFor(async () => (await page.textContent('#log')).includes('RANGE: T'), { timeout: 5000, what: 'the ranging lines' });
  const { name: logName, text: logText, result: area } = await download(page, () =>
    page.evaluate(() => { document.getElementById('downloadLog').click(); return document.getElementById('log').textContent; }));
  assert.match(logName, /^log-\d{4}-\d\d-\d\d-\d{4}\.txt$/);
  assert.equal(logText, area);
  for (const line of ['TX AT+SETCFG=12,0,1,1', 'TX AT+SETPAN=0077', '-- TAG UPDATED AND VERIFIED: TAG 12 / NETWORK 0077', 'TX AT+SAVE'])
    assert.ok(logText.includes(line), line);
  for (const line of logText.split('\n').filter(Boolean)) assert.match(line, /^(\[\d\d:\d\d:\d\d\] (TX|RX|--) |(?!\[))/);

  // Filtered and cleared on the page, the download still holds every line.
  await page.uncheck('#showRanges');
  await page.click('#clearLog');
  const { text: later } = await download(page, () => page.click('#downloadLog'));
  assert.ok(later.startsWith(logText), 'nothing lost by the filter or Clear Log');
  assert.ok(later.includes('RANGE: T'), 'ranging lines included');
  assert.equal(await page.textContent('#log').then((t) => t.includes('RANGE: T')), false);
  assert.deepEqual(page.errors, []);
}));

engineTest('a tag that did not keep its settings over the restart: red in the row and the alert, in English and Hebrew', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  // Its AT+SAVE stores nothing; it stays away 3 s, so the wait is seen.
  await w.startTag('COM7', ['--id', '5', '--network', '1234', '--forget-on-restart', '--restart-delay', '3000']);
  await w.startTag('COM8', ['--id', '6', '--network', '1234']);
  const page = await openPage(w, browser, () => true);
  assert.equal((await restartAlert(page)).shown, false, 'no alert before anything is lost');

  await connectTo(page, 'COM7');
  await page.fill('#tagId', '12');
  await page.fill('#networkId', '77');
  assert.deepEqual(await applyAndWait(page), { text: 'Tag updated and verified: Tag 12, Network 0077', look: 'ok' });
  await waitFor(async () => (await restartCells(page))[0]?.text === 'Waiting for the tag…', { timeout: 3000, what: 'the wait for the tag' });
  const lost = await waitFor(async () => { const [c] = await restartCells(page); return c.text !== 'Waiting for the tag…' && c; },
    { timeout: 25000, what: 'the restart outcome on the page' });
  assert.deepEqual(lost, { text: '✗ The tag did not keep its new settings', color: RED, lostRow: true });
  assert.deepEqual((await tableRows(page))[0].slice(1), ['COM7', '5 / 1234 → 12 / 0077', '✓ Verified'], 'the apply itself stays verified');
  const english = 'The tag on COM7 did not keep its new settings (Tag 12, Network 0077): after its restart it read back other values.';
  assert.deepEqual(await restartAlert(page), { shown: true, text: english, color: RED, role: 'alert' });

  await setLang(page, 'he');
  assert.deepEqual(await restartCells(page), [{ text: '✗ התג לא שמר את ההגדרות החדשות', color: RED, lostRow: true }]);
  assert.deepEqual(await restartAlert(page), {
    shown: true, text: 'התג ב־COM7 לא שמר את ההגדרות החדשות (Tag 12, Network 0077): אחרי האתחול נקראו ממנו ערכים אחרים.', color: RED, role: 'alert',
  });
  assert.equal(await page.textContent('#history th:nth-child(5)'), 'אחרי האתחול');
  await setLang(page, 'en');

  // A good tag after it: confirmed in green; the alert goes, the lost row stays red.
  await connectTo(page, 'COM8');
  await page.fill('#tagId', '13');
  await page.fill('#networkId', '0077');
  assert.deepEqual(await applyAndWait(page), { text: 'Tag updated and verified: Tag 13, Network 0077', look: 'ok' });
  await waitFor(async () => (await restartCells(page))[0]?.text === '✓ Settings kept', { timeout: 25000, what: 'COM8 confirmed on the page' });
  assert.deepEqual(await restartCells(page), [
    { text: '✓ Settings kept', color: GREEN, lostRow: false },
    { text: '✗ The tag did not keep its new settings', color: RED, lostRow: true },
  ]);
  assert.equal((await restartAlert(page)).shown, false);

  const { text: csv } = await download(page, () => page.click('#downloadCsv'));
  assert.deepEqual(parseCsv(csv).map((r) => r[9]), ['restart', 'lost', 'confirmed']);
  assert.deepEqual(page.errors, []);
}));

engineTest('a batch with connects by hand: its own range and network, and a tag already configured let go', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  // COM7's restart keeps its line down long enough for a tick to see it go.
  await w.startTag('COM7', ['--id', '5', '--network', '1234', '--restart-delay', '3500']);
  await w.startTag('COM8', ['--id', '5', '--network', '1234']);
  const page = await openPage(w, browser, () => true);
  await startBatch(page, '300', 62, 63);

  // The batch proposes from its own range on its own network, from the first tag on.
  await connectTo(page, 'COM7');
  assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], ['62', '0300']);
  assert.match((await box(page, 'current')).text, /^Tag 5 \/ Network 1234 /, 'the box shows what the tag holds');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'apply', 'the focus waits on Apply');
  assert.deepEqual(await applyAndWait(page), { text: 'Tag updated and verified: Tag 62, Network 0300', look: 'ok' });
  const given = (await w.api('/api/history')).entries[0];

  // The next tag: the next free ID of the range.
  await connectTo(page, 'COM8');
  assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], ['63', '0300']);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'apply', 'the focus waits on Apply');

  // The first tag went (its restart) and came back while COM8 was
  // connected; once COM8 is let go it is connected by itself, recognised
  // and let go.
  await waitFor(() => fs.existsSync(path.join(w.comDir, 'COM7')), { timeout: 10000, what: 'COM7 back from its restart' });
  await page.waitForTimeout(1700);
  assert.equal((await w.api('/api/status')).port, 'COM8', 'still connected to COM8');
  await page.click('#disconnect');
  await waitFor(async () => /^This tag/.test((await box(page, 'state')).text), { timeout: 10000, what: 'the recognition' });
  assert.deepEqual(await box(page, 'state'), {
    text: `This tag (Tag\u00a062,\u00a0Network\u00a00300) was configured at ${given.time} and has been disconnected. You can plug in the next tag.`,
    look: 'act',
  });
  assert.equal((await w.api('/api/status')).connected, false);
  assert.deepEqual(await box(page, 'current'), {
    text: `Tag\u00a062\u00a0/\u00a0Network\u00a00300 was configured and verified at ${given.time}, and the tag has been let go. Plug in the next tag.`,
    look: 'act',
  });
  // The message stays: no status poll takes it away.
  await page.waitForTimeout(3200);
  assert.match((await box(page, 'state')).text, /^This tag/);
  // The plan covered the change of Tag ID: no browser dialog.
  assert.equal(page.dialogs.length, 0);
  assert.deepEqual(page.errors, []);
}));
