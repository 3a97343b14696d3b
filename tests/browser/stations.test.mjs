// Two stations on one record folder: the batch's next Tag ID is the
// record's, so that neither station gives an ID the other gave or has
// proposed (a proposal is claimed), nor one a station without claims gave
// meanwhile; a full range says so; and the confirmation outside a batch
// names the station and date of an earlier apply.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withWorld, engineTest, box, waitFor, requestBodies, startBatch } from './harness.mjs';

// A tag plugged into world w's own COM directory, connected by the batch,
// with the fields showing the proposal; gives [Tag ID, Network ID] proposed.
async function plugged(w, page, name) {
  await w.startTag(name, ['--id', '0', '--network', '0', '--restart-delay', '3500']);
  await waitFor(async () => (await page.evaluate(() => document.activeElement?.id)) === 'apply' || (await box(page, 'state')).look === 'warn',
    { timeout: 15000, what: `${name} connected by itself` });
  return [await page.inputValue('#tagId'), await page.inputValue('#networkId')];
}

// Applied, and the tag back from its restart, recognised and let go.
async function appliedOk(page) {
  await waitFor(async () => /^(Tag updated|התג עודכן)/.test((await box(page, 'state')).text), { timeout: 60000, what: 'the apply' });
  await waitFor(async () => /^(This tag|תג זה)/.test((await box(page, 'state')).text), { timeout: 30000, what: 'the tag let go' });
}

const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

for (const [lang, locale, taken, full] of [
  ['en', 'en-US',
    'Tag ID 21 was given meanwhile at another station; the fields now propose Tag 23 / Network 0300. Press again to apply.',
    'Every Tag ID from 20 to 23 on Network 0300 was already given, as the record shows; the fields show the tag’s own values.'],
  ['he', 'he-IL',
    'Tag ID 21 ניתן בינתיים בעמדה אחרת; בשדות מוצע כעת Tag 23 / Network 0300. לחץ שוב כדי להחיל.',
    'כל ערכי ה־Tag ID מ־20 עד 23 ב־Network 0300 כבר ניתנו לפי הרשומה; בשדות מוצגים ערכי התג עצמו.'],
]) {
  engineTest(`two stations on one folder give no Tag ID twice (${lang})`, ({ browser }) => withWorld(async (a) => withWorld(async (b) => {
    const folder = path.join(a.dir, 'records');
    await a.startApp({ recordDir: folder, station: 'LAB-1' });
    await b.startApp({ recordDir: folder, station: 'LAB-2' });
    const pa = await a.page(browser, { locale });
    const pb = await b.page(browser, { locale });
    const appliesA = requestBodies(pa, '/api/apply');
    const appliesB = requestBodies(pb, '/api/apply');
    await startBatch(pa, '300', 20, 23);
    await startBatch(pb, '300', 20, 23);

    // LAB-1 gives 20, and its next tag is proposed 21.
    assert.deepEqual(await plugged(a, pa, 'COM7'), ['20', '0300']);
    await pa.click('#apply');
    await appliedOk(pa);
    const tagA = await plugged(a, pa, 'COM8');
    assert.deepEqual(tagA, ['21', '0300']);
    // LAB-2's first tag gets 22: not the 20 LAB-1 gave, nor the 21 it claims.
    assert.deepEqual(await plugged(b, pb, 'COM7'), ['22', '0300'], 'LAB-2 skips the 20 LAB-1 gave and the 21 it proposes');
    await pb.click('#apply');
    await appliedOk(pb);
    // A station of an older version, which claims nothing, gives 21
    // meanwhile. LAB-1 presses Apply on its 21: nothing is written, and the
    // fields move on to 23.
    fs.appendFileSync(path.join(folder, 'LAB-3.jsonl'), JSON.stringify({
      at: new Date().toISOString(), station: 'LAB-3', run: 'oldvers2', seq: 1, toId: 21, toNetwork: '0300', ok: true,
    }) + '\n');
    await pa.click('#apply');
    await waitFor(async () => (await box(pa, 'state')).text === taken, { timeout: 5000, what: 'the proposal moved on' });
    assert.equal(await pa.inputValue('#tagId'), '23');
    assert.equal((await appliesA()).length, 1, 'the taken 21 was not sent');
    await pa.click('#apply');
    await appliedOk(pa);

    // The range is full now: LAB-2's next tag is told so, and keeps its own values.
    assert.deepEqual(await plugged(b, pb, 'COM8'), ['0', '0000']);
    assert.deepEqual(await box(pb, 'state'), { text: full, look: 'warn' });

    const ids = [...await appliesA(), ...await appliesB()].map((x) => JSON.parse(x).id).sort();
    assert.deepEqual(ids, [20, 22, 23]);
    assert.deepEqual([...pa.errors, ...pb.errors], []);
  })));
}

for (const [lang, locale, note] of [
  ['en', 'en-US', (time) => `Note: the record shows Tag ID 12 was already given to a tag on Network 0077 at station LAB-1 on ${today()} at ${time}.`],
  ['he', 'he-IL', (time) => `שים לב: לפי הרשומה כבר ניתן Tag ID 12 לתג ב־Network 0077, בעמדה LAB-1 בתאריך ${today()}, בשעה ${time}.`],
]) {
  engineTest(`the confirmation names the station and date of another station's earlier apply (${lang})`, ({ browser }) => withWorld(async (a) => withWorld(async (b) => {
    const folder = path.join(a.dir, 'records');
    await a.startApp({ recordDir: folder, station: 'LAB-1' });
    await b.startApp({ recordDir: folder, station: 'LAB-2' });
    await a.startTag('COM7', ['--id', '5', '--network', '1234']);
    await a.api('/api/connect', { method: 'POST', body: JSON.stringify({ port: 'COM7' }) });
    await a.api('/api/read', { method: 'POST' });
    const done = await a.api('/api/apply', { method: 'POST', body: JSON.stringify({ id: 12, network: '0077', expectedId: 5 }) });
    assert.equal(done.ok, true, JSON.stringify(done));
    const at = (await a.api('/api/records')).entries[0].at.slice(11, 19);

    await b.startTag('COM7', ['--id', '5', '--network', '1234']);
    const page = await b.page(browser, { locale });
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await waitFor(async () => page.$eval('#port', (s) => [...s.options].some((o) => o.value === 'COM7')), { timeout: 10000, what: 'COM7 listed' });
    await page.selectOption('#port', 'COM7');
    await page.click('#connect');
    await waitFor(async () => !(await page.$eval('#apply', (x) => x.disabled)), { timeout: 20000, what: 'the connect' });
    await page.fill('#tagId', '12');
    await page.fill('#networkId', '0077');
    await page.click('#apply');
    await waitFor(() => dialogs.length === 1, { timeout: 5000, what: 'the confirmation' });
    assert.equal(dialogs[0].split('\n\n')[0], note(at));
    assert.deepEqual(page.errors, []);
  })));
}

engineTest('the card says where the record lives and which other stations share it', ({ browser }) => withWorld(async (a) => withWorld(async (b) => {
  const folder = path.join(a.dir, 'records');
  await a.startApp({ recordDir: folder, station: 'LAB-1' });
  const page = await a.page(browser);
  await waitFor(async () => (await page.textContent('#recordWhere')) === `The record is kept in ${folder} (station LAB-1).`, { timeout: 5000, what: 'the folder' });
  // LAB-2 writes its first line there: LAB-1's page names it.
  await b.startApp({ recordDir: folder, station: 'LAB-2' });
  await b.startTag('COM7', ['--id', '5', '--network', '1234']);
  await b.api('/api/connect', { method: 'POST', body: JSON.stringify({ port: 'COM7' }) });
  await b.api('/api/read', { method: 'POST' });
  await b.api('/api/apply', { method: 'POST', body: JSON.stringify({ id: 9, network: '0077', expectedId: 5 }) });
  await waitFor(async () => (await page.textContent('#recordWhere')) === `The record is kept in ${folder} (station LAB-1). Other stations share it: LAB-2.`, { timeout: 15000, what: 'LAB-2 named' });
  assert.equal(await page.isVisible('#recordProblem'), false);
  // Closed, the page says the record stays.
  await page.click('#exit');
  assert.equal(await page.textContent('#closedRecord'), `The record of the applies is kept in ${folder}.`);
  assert.deepEqual(page.errors, []);
})));

for (const [lang, locale, problem, notSaved] of [
  ['en', 'en-US', (f) => `The record cannot be saved: the record folder ${f} is a file, not a folder. 0 lines are kept in memory until the folder works again.`,
    /^The last apply was not saved in the record on disk: .+\.$/],
  ['he', 'he-IL', (f) => `לא ניתן לשמור את הרשומה: the record folder ${f} is a file, not a folder. 0 שורות נשמרות בזיכרון עד שהתיקייה תעבוד שוב.`,
    /^הפעולה האחרונה לא נשמרה ברשומה שבדיסק: .+\.$/],
]) {
  engineTest(`a record that cannot be saved is said plainly, and so is an apply it lost (${lang})`, ({ browser }) => withWorld(async (w) => {
    // A file where the folder should be: nothing can be written there.
    const folder = path.join(w.dir, 'not-a-folder');
    fs.writeFileSync(folder, 'x');
    await w.startApp({ recordDir: folder, station: 'LAB-1' });
    await w.startTag('COM7', ['--id', '5', '--network', '1234']);
    const page = await w.page(browser, { locale });
    await waitFor(async () => (await page.textContent('#recordProblem')).startsWith(problem(folder).slice(0, 12)), { timeout: 5000, what: 'the problem' });
    assert.equal(await page.textContent('#recordProblem'), problem(folder));
    page.on('dialog', (d) => d.accept());
    await waitFor(async () => page.$eval('#port', (s) => [...s.options].some((o) => o.value === 'COM7')), { timeout: 10000, what: 'COM7 listed' });
    await page.selectOption('#port', 'COM7');
    await page.click('#connect');
    await waitFor(async () => !(await page.$eval('#apply', (x) => x.disabled)), { timeout: 20000, what: 'the connect' });
    await page.fill('#networkId', '0077');
    await page.click('#apply');
    await waitFor(async () => notSaved.test(await page.textContent('#recordProblem')), { timeout: 60000, what: 'the apply not saved' });
    assert.ok((await page.textContent('#recordProblem')).includes(problem(folder).slice(0, 20)), 'the folder\'s problem stays beside it');
    assert.ok(await page.isVisible('#recordProblem'));
    assert.deepEqual(page.errors, []);
  }));
}

for (const [lang, locale, lead] of [['en', 'en-US', 'The record on disk: '], ['he', 'he-IL', 'הרשומה שבדיסק: ']]) {
  engineTest(`two programs with one station name: the page of the one that moved to a file of its own says so (${lang})`, ({ browser }) => withWorld(async (a) => withWorld(async (b) => {
    const folder = path.join(a.dir, 'records');
    await a.startApp({ recordDir: folder, station: 'LAB' });
    await b.startApp({ recordDir: folder, station: 'LAB' });
    const page = await b.page(browser, { locale });
    for (const w of [a, b]) {
      await w.startTag('COM7', ['--id', '5', '--network', '1234']);
      await w.api('/api/connect', { method: 'POST', body: JSON.stringify({ port: 'COM7' }) });
      await w.api('/api/read', { method: 'POST' });
      const done = await w.api('/api/apply', { method: 'POST', body: JSON.stringify({ id: w === a ? 8 : 9, network: '0077', expectedId: 5 }) });
      assert.deepEqual([done.ok, done.record], [true, ''], JSON.stringify(done));
    }
    const r = await b.api('/api/records');
    assert.match(r.stationProblem, /^another program also writes LAB\.jsonl \(run [a-z2-9]{8}, writing since \d\d:\d\d\); this program now writes LAB-[a-z2-9]{8}\.jsonl: give each computer its own station name \(ZORIVANTEL_PV_STATION\)$/);
    assert.equal(r.saveProblem, '');
    await waitFor(async () => (await page.textContent('#recordProblem')) === `${lead}${r.stationProblem}.`, { timeout: 15000, what: 'the page saying so' });
    assert.ok(await page.isVisible('#recordProblem'));
    assert.equal((await a.api('/api/records')).stationProblem, '');
    assert.deepEqual(page.errors, []);
  })));
}
