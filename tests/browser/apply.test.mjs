// Applying new settings: the Network ID field, validation, the confirmation
// of a Tag ID change, and the success message that is held for 10 s.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withWorld, engineTest, box, waitFor, recordStates, enabled, clickAndLook, requestBodies, readPng, setLang } from './harness.mjs';

const INVALID = 'Tag ID must be 0–63 and Network ID must contain exactly four digits, from 0000 to 9999.';
const warning = (old, next) => `Warning: you are about to change Tag ID from ${old} to ${next}. Mappings that use T${old} will not recognize this tag until they are updated. Continue?`;

// A page connected to a simulated tag 5 on network 1234, settings read. It
// records every dialog and every apply request it sends.
async function connectedPage(w, browser, dialogAnswer) {
  await w.startApp();
  await w.startTag('COM7', ['--id', '5', '--network', '1234']);
  const page = await w.page(browser);
  page.dialogs = [];
  page.on('dialog', async (d) => {
    page.dialogs.push([d.type(), d.message()]);
    await (dialogAnswer() ? d.accept() : d.dismiss());
  });
  page.applies = requestBodies(page, '/api/apply');
  await waitFor(async () => page.$eval('#port', (s) => s.value === 'COM7'), { timeout: 5000, what: 'COM7 in the list' });
  await page.click('#connect');
  await waitFor(() => page.$eval('#apply', (b) => !b.disabled), { timeout: 15000, what: 'the settings read' });
  return page;
}

// The confirmation comes once the record has told of earlier applies.
async function asked(page, count) {
  await waitFor(() => page.dialogs.length >= count, { timeout: 5000, what: `confirmation ${count}` });
}

async function enter(page, tagId, networkId) {
  await page.fill('#tagId', tagId);
  await page.fill('#networkId', networkId);
}

engineTest('the Network ID field keeps only digits, at most four, and zero-fills on leaving', ({ browser }) => withWorld(async (w) => {
  const page = await connectedPage(w, browser, () => false);
  const field = page.locator('#networkId');
  // [how the text arrives, the text, value while typing, value after leaving the field]
  const cases = [
    ['typed', 'a1b2c3d4e5', '1234', '1234'],
    ['typed', '7', '7', '0007'],
    ['typed', '12345', '1234', '1234'],
    ['typed', 'x-0.4', '04', '0004'],
    // Pasted text loses its non-digits before the cut to four, so a
    // number pasted with a space in it is not silently shortened.
    ['pasted', '12 34', '1234', '1234'],
    ['pasted', '98765432', '9876', '9876'],
    ['pasted', 'a9 1', '91', '0091'],
    ['pasted', 'abc', '', ''],
    ['typed', '', '', ''],
  ];
  for (const [how, text, typing, left] of cases) {
    await field.fill('');
    if (how === 'typed') await field.pressSequentially(text);
    else await field.fill(text);
    assert.equal(await field.inputValue(), typing, `${how} ${JSON.stringify(text)} while typing`);
    await page.focus('#tagId');
    assert.equal(await field.inputValue(), left, `${how} ${JSON.stringify(text)} after leaving`);
  }
  assert.deepEqual(await page.applies(), []);
}));

engineTest('invalid values show the invalid text and send nothing', ({ browser }) => withWorld(async (w) => {
  const page = await connectedPage(w, browser, () => true);
  for (const [tagId, networkId] of [['64', '1234'], ['-1', '1234'], ['2.5', '1234'], ['5', ''], ['5', 'abcd']]) {
    await enter(page, tagId, networkId);
    assert.deepEqual((await clickAndLook(page, 'apply')).state, { text: INVALID, look: 'bad' }, `${tagId} / ${networkId}`);
  }
  // Text that the number field cannot read is not taken for an empty field (Tag ID 0).
  await page.fill('#tagId', '');
  await page.locator('#tagId').pressSequentially('5e');
  await page.fill('#networkId', '1234');
  assert.deepEqual((await clickAndLook(page, 'apply')).state, { text: INVALID, look: 'bad' }, 'unreadable Tag ID');
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(await page.applies(), []);
  // The message stays through the status polls until the user acts; then
  // the connected text comes back at the next poll.
  await page.waitForTimeout(1700);
  assert.deepEqual(await box(page, 'state'), { text: INVALID, look: 'bad' });
  await page.fill('#tagId', '5');
  await waitFor(async () => (await box(page, 'state')).look === 'ok', { timeout: 3000, what: 'the connected text' });
  // Switching the language while it is shown says the same in the other
  // language, in the same look, and keeps it through the polls; the user's
  // next input lets the connected text come back.
  await page.fill('#tagId', '64');
  await page.click('#apply');
  await setLang(page, 'he');
  const hebrew = 'Tag ID חייב להיות 0–63 ו־Network ID חייב להכיל בדיוק 4 ספרות, בין 0000 ל־9999.';
  assert.deepEqual(await box(page, 'state'), { text: hebrew, look: 'bad' });
  await page.waitForTimeout(1700);
  assert.deepEqual(await box(page, 'state'), { text: hebrew, look: 'bad' });
  await page.fill('#tagId', '5');
  await waitFor(async () => (await box(page, 'state')).text === 'מחובר ל־COM7', { timeout: 3000, what: 'the connected text in Hebrew' });
}));

for (const [lang, locale, texts] of [
  ['en', 'en-US', ['Enter a Tag ID from 0 to 63.', 'Enter a Network ID of four digits.']],
  ['he', 'he-IL', ['יש להזין Tag ID בין 0 ל־63.', 'יש להזין Network ID בן 4 ספרות.']],
]) {
  engineTest(`an empty field is an error shown at the field, never Tag ID 0 (${lang})`, ({ browser }) => withWorld(async (w) => {
    // The tag already holds Tag ID 0: an empty field taken for 0 would
    // apply without any question.
    await w.startApp();
    await w.startTag('COM7', ['--id', '0', '--network', '1234']);
    const page = await w.page(browser, { locale });
    page.on('dialog', (d) => d.accept());
    const applies = requestBodies(page, '/api/apply');
    await waitFor(async () => page.$eval('#port', (s) => s.value === 'COM7'), { timeout: 5000, what: 'COM7 in the list' });
    await page.click('#connect');
    await waitFor(() => page.$eval('#apply', (b) => !b.disabled), { timeout: 15000, what: 'the settings read' });
    const fieldError = (id) => page.$eval('#' + id, (f) => {
      const line = document.getElementById(f.id + 'Error');
      return [f.getAttribute('aria-invalid'), line.hidden ? null : line.textContent, f.getAttribute('aria-describedby')];
    });
    // [Tag ID, Network ID, the Tag ID's error, the Network ID's error, where the focus goes]
    const cases = [
      ['', '1234', texts[0], null, 'tagId'],
      ['0', '', null, texts[1], 'networkId'],
      ['', '', texts[0], texts[1], 'tagId'],
    ];
    for (const [tagId, networkId, idError, networkError, focus] of cases) {
      await page.fill('#tagId', tagId);
      await page.fill('#networkId', networkId);
      await page.click('#apply');
      assert.deepEqual(await fieldError('tagId'), idError ? ['true', idError, 'tagIdError'] : [null, null, null], `${tagId} / ${networkId}`);
      assert.deepEqual(await fieldError('networkId'), networkError ? ['true', networkError, 'networkIdError'] : [null, null, null], `${tagId} / ${networkId}`);
      assert.equal((await box(page, 'state')).look, 'bad');
      assert.equal(await page.evaluate(() => document.activeElement.id), focus);
    }
    // Typing into a field clears its error.
    await page.locator('#tagId').pressSequentially('7');
    assert.deepEqual(await fieldError('tagId'), [null, null, null]);
    await page.waitForTimeout(300);
    assert.deepEqual(await applies(), []);
  }));
}

engineTest('the wheel never changes a value, and Enter in either field applies', ({ browser }) => withWorld(async (w) => {
  const page = await connectedPage(w, browser, () => true);
  await enter(page, '12', '0042');
  // Two notches of the wheel over each focused field, both ways.
  for (const id of ['tagId', 'networkId']) {
    await page.focus('#' + id);
    await page.hover('#' + id);
    for (const dy of [120, 120, -120, -120, -120]) {
      await page.mouse.wheel(0, dy);
      await page.waitForTimeout(50);
    }
  }
  assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], ['12', '0042']);

  // Enter in the Network ID field: the same as Apply (it asks first, since the Tag ID changes).
  await page.focus('#networkId');
  await page.keyboard.press('Enter');
  await waitFor(async () => page.dialogs.length === 1, { timeout: 2000, what: 'the confirmation' });
  assert.deepEqual(page.dialogs, [['confirm', warning(5, 12)]]);
  await waitFor(async () => /^Tag updated|^\S+ failed/.test((await box(page, 'state')).text), { timeout: 60000, what: 'the apply' });
  assert.deepEqual(await page.applies(), ['{"id":12,"network":"0042","expectedId":5}']);

  // Enter in the Tag ID field, on the tag back from its restart.
  await waitFor(async () => !fs.existsSync(path.join(w.comDir, 'COM7')), { timeout: 5000, what: 'COM7 restarting' });
  await waitFor(async () => fs.existsSync(path.join(w.comDir, 'COM7')), { timeout: 10000, what: 'COM7 back' });
  await page.click('#connect');
  await waitFor(() => page.$eval('#apply', (b) => !b.disabled), { timeout: 15000, what: 'the new read' });
  await page.fill('#networkId', '0043');
  await page.focus('#tagId');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await page.applies()).length === 2, { timeout: 3000, what: 'the second apply' });
  assert.deepEqual((await page.applies())[1], '{"id":12,"network":"0043","expectedId":12}');
}));

engineTest('a changed Tag ID asks first, with both old IDs filled; Cancel sends nothing', ({ browser }) => withWorld(async (w) => {
  const page = await connectedPage(w, browser, () => false);
  await enter(page, '12', '42');
  await page.click('#apply');
  await asked(page, 1);
  assert.deepEqual(page.dialogs, [['confirm', warning(5, 12)]]);
  assert.equal(await page.inputValue('#networkId'), '0042', 'the zero-filled value stays');
  await enter(page, '0', '1234');
  await page.click('#apply');
  await asked(page, 2);
  assert.deepEqual(page.dialogs[1], ['confirm', warning(5, 0)]);
  await setLang(page, 'he');
  await enter(page, '63', '1234');
  await page.click('#apply');
  await asked(page, 3);
  assert.deepEqual(page.dialogs[2], ['confirm', 'אזהרה: אתה עומד לשנות את Tag ID מ־5 ל־63. שיוכים המשתמשים ב־T5 לא יזהו את התג עד שיעודכנו. להמשיך?']);
  await page.waitForTimeout(200);
  assert.deepEqual(await page.applies(), []);
  assert.equal((await box(page, 'state')).look, 'ok');
  assert.match((await box(page, 'current')).text, /^תג 5 \/ רשת 1234 /);
}));

engineTest('accepting applies, holds the updated text for 10 s, then shows Disconnected', ({ browser }) => withWorld(async (w) => {
  const page = await connectedPage(w, browser, () => true);
  await enter(page, '12', '42');
  const states = await recordStates(page);
  await page.click('#apply');
  await asked(page, 1);
  assert.deepEqual(page.dialogs, [['confirm', warning(5, 12)]]);
  await waitFor(async () => /^Tag updated|^\S+ failed/.test((await box(page, 'state')).text), { timeout: 60000, what: 'the apply' });
  const shownAt = Date.now();
  assert.deepEqual(await page.applies(), ['{"id":12,"network":"0042","expectedId":5}']);
  assert.deepEqual(await box(page, 'state'), { text: 'Tag updated and verified: Tag 12, Network 0042', look: 'ok' });
  assert.match((await box(page, 'current')).text, /^Tag 12 \/ Network 0042 \/ Air \d \/ Filter \d$/);
  // A status poll sent while the apply ran may still answer "busy" just
  // after its reply: the controls follow the next poll.
  const controls = ['connect', 'port', 'refresh', 'read', 'apply', 'tagId'];
  const disconnected = { connect: true, port: true, refresh: true, read: false, apply: false, tagId: false };
  let last;
  await waitFor(async () => {
    last = await enabled(page, controls);
    return JSON.stringify(last) === JSON.stringify(disconnected);
  }, { timeout: 5000, what: 'the disconnected controls' }).catch(() => assert.deepEqual(last, disconnected));

  // Status polls come every 1.5 s; none may replace the message within 10 s.
  await waitFor(async () => (await box(page, 'state')).text === 'Disconnected', { timeout: 14000, what: 'the disconnected text' });
  const heldFor = Date.now() - shownAt;
  assert.ok(heldFor >= 9500 && heldFor < 13000, `held for ${heldFor} ms`);
  assert.deepEqual(await box(page, 'state'), { text: 'Disconnected', look: 'warn' });
  // Working… while the apply ran, then the success message and nothing else until Disconnected.
  const seen = await states();
  const updated = seen.indexOf('Tag updated and verified: Tag 12, Network 0042');
  assert.ok(seen.indexOf('Working…') >= 0 && seen.indexOf('Working…') < updated, seen.join(' | '));
  assert.deepEqual(seen.slice(updated), ['Tag updated and verified: Tag 12, Network 0042', 'Disconnected']);
  assert.match((await box(page, 'current')).text, /^Tag 12 \/ Network 0042 /, 'the new settings stay shown');

  // The next connect clears them at once, and reads what the tag now holds.
  await waitFor(async () => page.$eval('#port', (s) => s.value === 'COM7'), { timeout: 10000, what: 'COM7 back' });
  await page.click('#connect');
  assert.deepEqual(await box(page, 'current'), { text: 'Tag settings have not been read yet — defaults cannot be written.', look: 'neutral' });
  await waitFor(() => page.$eval('#apply', (b) => !b.disabled), { timeout: 20000, what: 'the new read' });
  assert.equal(await page.inputValue('#tagId'), '12');
  assert.equal(await page.inputValue('#networkId'), '0042');
}));

for (const [lang, locale, steps] of [
  ['en', 'en-US', ['Reading the tag', 'Writing the settings', 'Verifying', 'Saving', 'Restarting the tag']],
  ['he', 'he-IL', ['קורא מהתג', 'כותב את ההגדרות', 'מאמת', 'שומר', 'מאתחל את התג']],
]) {
  engineTest(`the progress bar walks through the steps of an apply with the time left (${lang})`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    await w.startTag('COM7', ['--id', '5', '--network', '1234']);
    const page = await w.page(browser, { locale });
    await waitFor(async () => page.$eval('#port', (s) => s.value === 'COM7'), { timeout: 5000, what: 'COM7 in the list' });
    await page.click('#connect');
    await waitFor(() => page.$eval('#apply', (b) => !b.disabled), { timeout: 15000, what: 'the settings read' });
    assert.equal(await page.isVisible('#progress'), false, 'no bar while nothing runs');
    await page.fill('#networkId', '0077');
    // Every form the bar takes, noted in the page as it changes.
    await page.evaluate(() => {
      const bar = document.getElementById('progress');
      window.__bar = [];
      new MutationObserver(() => window.__bar.push([Number(bar.getAttribute('aria-valuenow')), bar.getAttribute('aria-valuetext'), document.getElementById('state').className]))
        .observe(bar, { attributes: true, attributeFilter: ['aria-valuenow', 'aria-valuetext'] });
    });
    await page.click('#apply');
    await waitFor(async () => (await box(page, 'state')).look === 'ok', { timeout: 60000, what: 'the apply' });
    const seen = await page.evaluate(() => window.__bar);
    assert.equal(await page.isVisible('#progress'), false, 'the bar goes when the apply ends');
    const names = [];
    for (const [, text] of seen) {
      const step = text.split(' — ')[0];
      if (names.at(-1) !== step) names.push(step);
    }
    // The steps in their order; the short ones may pass between two looks.
    assert.ok(names.every((n) => steps.includes(n)), names.join(' | '));
    assert.deepEqual(names, steps.filter((n) => names.includes(n)), `in order: ${names.join(' | ')}`);
    for (const long of [steps[1], steps[3]]) assert.ok(names.includes(long), `${long} shown: ${names.join(' | ')}`);
    // The bar rises and the time left falls; busy keeps the neutral look.
    const values = seen.map(([v]) => v);
    assert.ok(values.every((v, i) => i === 0 || v >= values[i - 1]) && values.at(-1) > 50 && values.at(-1) < 100, values.join(' '));
    const left = seen.map(([, t]) => Number(t.match(/\d+/)[0]));
    assert.ok(left[0] >= 5 && left.every((v, i) => i === 0 || v <= left[i - 1]), left.join(' '));
    assert.ok(seen.every(([, , look]) => look === 'box neutral'), 'busy is neutral');
  }));
}

engineTest('an unchanged Tag ID with a new Network ID applies without asking', ({ browser }) => withWorld(async (w) => {
  const page = await connectedPage(w, browser, () => false);
  await enter(page, '5', '777');
  await page.click('#apply');
  assert.deepEqual(page.dialogs, []);
  await waitFor(async () => /^Tag updated|^\S+ failed/.test((await box(page, 'state')).text), { timeout: 60000, what: 'the apply' });
  assert.deepEqual(await box(page, 'state'), { text: 'Tag updated and verified: Tag 5, Network 0777', look: 'ok' });
  assert.deepEqual(await page.applies(), ['{"id":5,"network":"0777","expectedId":5}']);
}));

// The Tag ID is typed, never spun: the end of its field (where a number
// field keeps its spinner: the right in English, the left in Hebrew) shows
// nothing but the field's background, also under the mouse, which is when
// Chromium draws a spinner.
engineTest('the Tag ID field shows no spinner, hovered, in either direction', ({ browser }) => withWorld(async (w) => {
  const page = await connectedPage(w, browser, () => false);
  for (const lang of ['en', 'he']) {
    await setLang(page, lang);
    await page.hover('#tagId');
    const { width, height, at } = readPng(await page.locator('#tagId').screenshot());
    const [from, to] = lang === 'en' ? [Math.round(width * 0.6), width - 4] : [4, Math.round(width * 0.4)];
    const background = at(from, height >> 1);
    const odd = [];
    for (let y = 8; y < height - 8; y++) {
      for (let x = from; x < to; x++) {
        if (at(x, y).some((v, i) => Math.abs(v - background[i]) > 12)) odd.push([x, y]);
      }
    }
    assert.equal(odd.length, 0, `${lang}: ${odd.length} pixels at the end of the field differ from its background, the first at ${odd[0]}`);
  }
  assert.equal(await page.inputValue('#tagId'), '5', 'the field still holds the value read');
}));
