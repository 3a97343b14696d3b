// The page for everyone: axe-core finds nothing serious or critical in any
// of the page's states in either language, the boxes speak politely, and
// the whole road from connect to exit works from the keyboard alone, in
// visual order (mirrored in Hebrew) with the focus always visible.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import { withWorld, engineTest, box, waitFor, ARTIFACTS, setLang } from './harness.mjs';

const LANGS = [['en', 'en-US'], ['he', 'he-IL']];

// Violations of serious or critical impact fail; the others are written to
// test-artifacts for a person to weigh.
async function scan(page, lang, state, lesser) {
  const { violations } = await new AxeBuilder({ page }).analyze();
  const grave = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(grave.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), [],
    `${lang} ${state}`);
  for (const v of violations) lesser.push(`${lang} ${state}: ${v.id} (${v.impact}) ${v.help} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

for (const [lang, locale] of LANGS) {
  engineTest(`axe finds nothing serious in any state (${lang})`, ({ browser, engine }) => withWorld(async (w) => {
    await w.startApp();
    await w.startTag('COM7', ['--id', '5', '--network', '1234', '--ranging', '200']);
    fs.symlinkSync(path.join(w.dir, 'no-such-device'), path.join(w.comDir, 'COM9'));
    const page = await w.page(browser, { locale });
    page.on('dialog', (d) => d.accept());
    const lesser = [];
    await waitFor(async () => (await page.$$('#port option')).length === 2, { timeout: 5000, what: 'the port list' });
    await scan(page, lang, 'start', lesser);

    // The batch's fields and its plan in the page's own dialog; cancelled.
    await page.check('#provision');
    await page.fill('#batchNetwork', '300');
    await scan(page, lang, 'batch fields', lesser);
    await page.click('#batchStart');
    await waitFor(() => page.$eval('#planDialog', (d) => d.open), { timeout: 2000, what: 'the plan dialog' });
    await scan(page, lang, 'plan dialog', lesser);
    await page.click('#planCancel');
    await page.uncheck('#provision');

    await page.selectOption('#port', 'COM9');
    await page.click('#connect');
    await waitFor(async () => (await box(page, 'state')).look === 'bad', { timeout: 10000, what: 'the failed connect' });
    await scan(page, lang, 'error', lesser);

    await page.selectOption('#port', 'COM7');
    await page.click('#connect');
    await waitFor(() => page.$eval('#apply', (b) => !b.disabled), { timeout: 15000, what: 'the settings read' });
    await page.check('#showRanges');
    // A second read fills the log further (ranging lines arrive during exchanges).
    await page.click('#read');
    await waitFor(async () => (await box(page, 'state')).look === 'ok', { timeout: 15000, what: 'the second read' });
    await scan(page, lang, 'connected', lesser);
    // An empty field says so under itself.
    await page.fill('#tagId', '');
    await page.click('#apply');
    await waitFor(() => page.isVisible('#tagIdError'), { timeout: 2000, what: 'the field error' });
    await scan(page, lang, 'field error', lesser);

    await page.fill('#tagId', '9');
    await page.click('#apply');
    await waitFor(async () => (await box(page, 'state')).look === 'neutral' && page.isVisible('#progress'), { timeout: 2000, what: 'the apply under way' });
    await scan(page, lang, 'working', lesser);
    await waitFor(async () => (await box(page, 'state')).look === 'ok', { timeout: 60000, what: 'the apply' });
    await waitFor(async () => page.isVisible('#history'), { timeout: 5000, what: 'the record' });
    await scan(page, lang, 'updated', lesser);
    // The record card's All records view, with the apply just made.
    await page.check('#recordViewAll');
    await waitFor(async () => (await page.$$('#recordsTable tbody tr')).length === 1, { timeout: 5000, what: 'All records' });
    await scan(page, lang, 'all records', lesser);
    await page.check('#recordViewRun');

    await page.click('#exit');
    await scan(page, lang, 'closed', lesser);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    fs.writeFileSync(path.join(ARTIFACTS, `axe-lesser-${engine === 'chromium' ? '' : engine + '-'}${lang}.txt`), lesser.join('\n') + '\n');
  }));
}

engineTest('every control has a name in both languages; the boxes are polite live regions; the table has header cells', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  const names = {};
  for (const lang of ['en', 'he']) {
    await setLang(page, lang);
    const snapshot = await page.locator('body').ariaSnapshot();
    names[lang] = snapshot;
    for (const id of ['port', 'refresh', 'connect', 'disconnect', 'provision', 'tagId', 'networkId', 'read', 'apply',
      'clearLog', 'showRanges', 'exit', 'log', 'downloadCsv', 'downloadLog', 'recordViewRun', 'recordViewAll', 'downloadJson',
      'recordsNetwork', 'recordsOlder']) {
      const el = page.locator('#' + id);
      const name = await el.evaluate((e) => {
        const labelled = e.getAttribute('aria-labelledby');
        if (labelled) return document.getElementById(labelled).textContent;
        if (e.labels && e.labels.length) return e.labels[0].textContent;
        return e.textContent;
      });
      assert.ok(name.trim().length > 0, `${id} has a name in ${lang}`);
    }
  }
  assert.match(names.en, /button "Download CSV"/);
  assert.match(names.he, /button "הורד CSV"/);
  assert.match(names.en, /checkbox "Provision several tags"/);
  assert.match(names.he, /checkbox "הגדרת כמה תגים ברצף"/);
  assert.match(names.he, /combobox "יציאת COM"/);
  // The record card's two views, one radio group named by its legend.
  assert.match(names.en, /group "Show"[^]*radio "This run" \[checked\][^]*radio "All records"/);
  assert.match(names.he, /group "הצג"[^]*radio "הרצה זו" \[checked\][^]*radio "כל הרשומה"/);
  const live = await page.$$eval('#state, #current', (els) => els.map((e) => [e.id, e.getAttribute('aria-live'), e.getAttribute('role')]));
  assert.deepEqual(live, [['state', 'polite', 'status'], ['current', 'polite', 'status']]);
  // The alert of a tag that lost its settings speaks at once.
  assert.equal(await page.$eval('#restartLost', (e) => e.getAttribute('role')), 'alert');
  assert.deepEqual(await page.$$eval('#history thead th', (ths) => ths.map((t) => t.scope)), ['col', 'col', 'col', 'col', 'col', 'col', 'col']);
}));

// Presses Tab from the top of the page to its last control; gives each
// stop's id (or language), its box and whether a focus ring shows.
//
// The walk ends at a stop of its own put after the page's last control, so
// that the focus never leaves the page: past the last control Chromium goes
// round to the first, while headless Firefox hands the focus to its toolbar
// and, driven as it is here, never gives the page back the keyboard focus
// that Enter on a button needs.
async function tabStops(page) {
  // A click on the title starts the Tab sequence from the top of the page.
  await page.click('h1');
  await page.evaluate(() => {
    document.activeElement?.blur();
    const end = document.createElement('span');
    end.id = 'walk-end';
    end.tabIndex = 0;
    document.body.append(end);
  });
  const stops = [];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      if (e.id === 'walk-end') return { key: e.id };
      const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 + window.scrollY, h: r.height }; };
      const s = getComputedStyle(e);
      const card = e.closest('section, header');
      return {
        key: e.id || 'lang-' + e.dataset.lang,
        ...box(e),
        card: card.tagName === 'HEADER' ? 'header' : [...document.querySelectorAll('section')].indexOf(card),
        cardBox: box(card),
        ring: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2,
        visible: e.matches(':focus-visible'),
      };
    });
    if (!stop || stop.key === 'walk-end' || (stops.length && stop.key === stops[0].key)) break;
    stops.push(stop);
  }
  await page.evaluate(() => document.getElementById('walk-end').remove());
  return stops;
}

for (const [lang, locale] of LANGS) {
  engineTest(`from the keyboard alone (${lang}): Tab in visual order, connect, read, apply, exit`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    await w.startTag('COM7', ['--id', '5', '--network', '1234']);
    const page = await w.page(browser, { locale });
    let dialogs = 0;
    // The confirmation is the browser's own; accepting it is its Enter.
    page.on('dialog', (d) => { dialogs++; d.accept(); });
    await waitFor(async () => page.$eval('#port', (s) => s.value === 'COM7'), { timeout: 5000, what: 'COM7 listed' });

    const other = lang === 'he' ? 'en' : 'he';
    const stops = await tabStops(page);
    assert.deepEqual(stops.map((s) => s.key), [`lang-${other}`, 'port', 'refresh', 'connect', 'provision',
      'recordViewRun', 'downloadCsv', 'downloadJson', 'downloadLog', 'several', 'clearLog', 'showRanges', 'exit', 'log']);
    for (const s of stops) assert.ok(s.ring && s.visible, `${s.key} shows where the focus is`);
    // The next stop comes after in reading order: within a card, along the
    // row (rightwards in English, leftwards in Hebrew) or on a lower row;
    // between cards side by side the same way, else the lower card.
    const after = (a, b) => (Math.abs(a.y - b.y) < Math.min(a.h, b.h) / 2 ? (lang === 'en' ? b.x > a.x : b.x < a.x) : b.y > a.y);
    for (let i = 1; i < stops.length; i++) {
      const [a, b] = [stops[i - 1], stops[i]];
      if (a.card === 'header') continue;
      const ok = a.card === b.card ? after(a, b) : after(a.cardBox, b.cardBox);
      assert.ok(ok, `${b.key} comes after ${a.key} in ${lang} reading order`);
    }

    // Connect with Enter: the settings are read and the focus waits on the Tag ID.
    await page.focus('#port');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'connect');
    await page.keyboard.press('Enter');
    await waitFor(async () => page.evaluate(() => document.activeElement.id === 'tagId'), { timeout: 15000, what: 'the focus on the Tag ID' });
    const connectedStops = (await tabStops(page)).map((s) => s.key);
    assert.deepEqual(connectedStops.slice(1, 12), ['refresh', 'disconnect', 'provision', 'tagId', 'networkId', 'read', 'apply',
      'recordViewRun', 'downloadCsv', 'downloadJson', 'downloadLog']);

    // Type the new values, read again with Space, then apply with Enter.
    await page.focus('#tagId');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('12');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('77');
    await page.keyboard.press('Tab');
    assert.equal(await page.inputValue('#networkId'), '0077', 'zero-filled on leaving the field');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'read');
    await page.keyboard.press('Space');
    await waitFor(async () => (await box(page, 'state')).look === 'ok' && page.evaluate(() => document.activeElement.id === 'read'), { timeout: 15000, what: 'the read' });
    // Reading put the tag's values back; type the new ones once more.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('12');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('0077');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'apply');
    await page.keyboard.press('Enter');
    await waitFor(async () => dialogs === 1 && (await box(page, 'state')).look === 'ok' && /12.*0077/.test((await box(page, 'state')).text), { timeout: 60000, what: 'the apply' });
    assert.equal(dialogs, 1);
    assert.match((await box(page, 'state')).text, /12.*0077/);
    // After the confirmation and the apply the focus is on Connect, the next
    // step; on the port list when the restarting tag's port is gone meanwhile
    // and Connect with it.
    assert.ok(['connect', 'port'].includes(await page.evaluate(() => document.activeElement.id)));

    // On to Exit and press it.
    for (let i = 0; i < 20 && await page.evaluate(() => document.activeElement.id) !== 'exit'; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'exit');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await page.textContent('body')).includes('Application closed.'), { timeout: 3000, what: 'the closed screen' });
    await waitFor(() => !w.app.running, { timeout: 5000, what: 'the program to end' });
    assert.deepEqual(page.errors, []);
  }));
}

engineTest('a port that vanishes under the focused Connect button hands the focus to the port list', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const tag = await w.startTag('COM7');
  const page = await w.page(browser);
  await waitFor(async () => !(await page.$eval('#connect', (b) => b.disabled)), { timeout: 5000, what: 'Connect enabled' });
  await page.focus('#connect');
  tag.proc.kill('SIGTERM');
  await tag.exited;
  await waitFor(async () => page.$eval('#connect', (b) => b.disabled), { timeout: 5000, what: 'Connect disabled with its port gone' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'port', 'the focus is not dropped to the page');
  assert.deepEqual(page.errors, []);
}));
