// The card Map of a network's Tag IDs: an 8 x 8 grid of the network's 64
// IDs from every station's record and the plan in use, every state with
// its colour and its symbol, each square's details on focus and on click,
// the arrow keys round the grid (mirrored in Hebrew), the link to the
// labels, a conflict said in the record card, axe clean in both languages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import AxeBuilder from '@axe-core/playwright';
import { withWorld, engineTest, waitFor, setLang, artifactPath } from './harness.mjs';
import { T } from '../../src/web/page/texts.js';

// Another station's file and a plan: ID 1 given (SN-1, confirmed), 2
// unconfirmed (its restart unseen), 3 in conflict (SN-3 and SN-4), 8
// planned and held by none, the rest free.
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
  fs.mkdirSync(path.join(folder, 'plans'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'LAB-2.jsonl'), rec);
}
const PLAN = 'serial,tagId,network,label\nSN-1,1,0300,Forklift 12\nSN-8,8,0300,Crane 2\n';

const WANT = { 0: 'free', 1: 'given', 2: 'unconfirmed', 3: 'conflict', 8: 'planned', 63: 'free' };
const SYMBOLS = { free: '·', given: '✓', unconfirmed: '?', conflict: '!', planned: '+' };

async function mapPage(w, browser, locale) {
  const folder = path.join(w.dir, 'records');
  writeFolder(folder);
  await w.startApp({ recordDir: folder, station: 'LAB-1' });
  const sent = await fetch(`${w.origin}/api/site-plan?name=hall-1`, {
    method: 'POST', body: PLAN, headers: { 'X-Pellavorn-Token': w.token, 'Content-Type': 'text/csv' },
  });
  assert.equal(sent.status, 200, await sent.text());
  const page = await w.page(browser, { locale });
  // The network of the newest apply is mapped without being typed.
  await waitFor(async () => (await page.$$('#idMapGrid [role=gridcell][data-state=conflict]')).length === 1,
    { timeout: 10000, what: 'the map of 0300' });
  return page;
}

// Every square as shown: [id, state, symbol, colour, the words said] in DOM order.
const cells = (page) => page.$$eval('#idMapGrid [role=gridcell]', (els) => els.map((e) => ({
  id: Number(e.dataset.id), state: e.dataset.state, symbol: e.querySelector('.sym').textContent,
  color: getComputedStyle(e).color, said: e.textContent, x: e.getBoundingClientRect().left, y: e.getBoundingClientRect().top,
})));

for (const [lang, locale] of [['en', 'en-US'], ['he', 'he-IL']]) {
  const t = (key, values = {}) => Object.entries(values).reduce((s, [k, v]) => s.split(`{${k}}`).join(String(v)), T[lang][key]);

  engineTest(`the map shows every state with a colour and a symbol, in ${lang}, ${lang === 'he' ? 'right to left' : 'left to right'}`, ({ browser }) => withWorld(async (w) => {
    const page = await mapPage(w, browser, locale);
    assert.equal(await page.inputValue('#idMapNetwork'), '0300');
    assert.equal(await page.textContent('#idMapTitle'), t('idMapTitle'));
    assert.equal(await page.textContent('label[for=idMapNetwork]'), t('idMapNetwork'));
    assert.equal(await page.textContent('#idMapStatus'), t('idMapPlan', { plan: 'hall-1' }));

    const shown = await cells(page);
    assert.deepEqual(shown.map((c) => c.id), [...Array(64).keys()]);
    for (const [id, state] of Object.entries(WANT)) {
      const c = shown[id];
      assert.equal(c.state, state, `ID ${id}`);
      assert.equal(c.symbol, SYMBOLS[state], `ID ${id}'s symbol`);
      assert.ok(c.said.includes(t(`idMap${state[0].toUpperCase()}${state.slice(1)}`)), `ID ${id} says its state: ${c.said}`);
    }
    assert.equal(shown.filter((c) => c.state === 'free').length, 60);
    // One colour a state, no two alike; a conflict in red.
    const colours = Object.keys(SYMBOLS).map((s) => shown.find((c) => c.state === s).color);
    assert.equal(new Set(colours).size, 5, `colours ${colours}`);
    const [r, g, b] = shown[3].color.match(/\d+/g).map(Number);
    assert.ok(r > 200 && r > g + 40 && r > b + 40, `a conflict is red: ${shown[3].color}`);
    // The legend counts each state.
    assert.deepEqual(await page.$$eval('#idMapLegend li', (els) => els.map((e) => [e.dataset.state, e.textContent])), [
      ['free', `· ${t('idMapFree')}: 60`], ['given', `✓ ${t('idMapGiven')}: 1`], ['unconfirmed', `? ${t('idMapUnconfirmed')}: 1`],
      ['conflict', `! ${t('idMapConflict')}: 1`], ['planned', `+ ${t('idMapPlanned')}: 1`],
    ]);

    // 8 x 8, ID 0 where the page's reading begins: left in English, right in Hebrew.
    const rows = [...new Set(shown.map((c) => Math.round(c.y)))];
    assert.equal(rows.length, 8);
    for (let i = 0; i < 64; i++) assert.equal(Math.round(shown[i].y), rows[Math.floor(i / 8)], `ID ${i}'s row`);
    const rtl = lang === 'he';
    for (let i = 1; i < 8; i++) assert.ok(rtl ? shown[i].x < shown[i - 1].x : shown[i].x > shown[i - 1].x, `ID ${i} follows ID ${i - 1}`);
    assert.equal(await page.$eval('#idMap', (e) => getComputedStyle(e).direction), rtl ? 'rtl' : 'ltr');

    // The record card says the conflict.
    await waitFor(() => page.isVisible('#recordConflict'), { timeout: 10000, what: 'the conflict in the record card' });
    assert.equal(await page.textContent('#recordConflict'), t('recordConflict', { id: 3, network: '0300', serials: 'SN-3, SN-4' }));

    // The labels of the network, in a tab of their own, with the page's token.
    const link = await page.$eval('#idMapLabels', (a) => ({ href: a.getAttribute('href'), target: a.target, text: a.textContent }));
    assert.deepEqual(link, { href: `/labels?network=0300&token=${w.token}`, target: '_blank', text: t('idMapLabels') });
    await page.locator('#idMap').screenshot({ path: artifactPath(page, `idmap-${lang}`) });
    // A phone's width: the grid narrows with the window, 8 x 8 still, nothing wider than it.
    await page.setViewportSize({ width: 390, height: 800 });
    await waitFor(async () => (await cells(page))[7].x + 30 < 390, { timeout: 2000, what: 'the narrow grid' });
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, 'nothing wider than the window');
    const narrow = await cells(page);
    assert.equal(new Set(narrow.map((c) => Math.round(c.y))).size, 8);
    await page.locator('#idMap').screenshot({ path: artifactPath(page, `idmap-${lang}-390`) });
    await page.setViewportSize({ width: 1280, height: 900 });

    // Another network typed: its own map, all free but for what it holds.
    await page.fill('#idMapNetwork', '0301');
    await waitFor(async () => (await page.$$eval('#idMapGrid [data-state=free]', (e) => e.length)) === 64 &&
      (await page.$eval('#idMapLabels', (a) => a.getAttribute('href'))).includes('network=0301'), { timeout: 5000, what: 'the map of 0301' });
    assert.equal(await page.isVisible('#recordConflict'), true, 'the conflict of 0300 stays said');
    assert.deepEqual(page.errors, []);
  }));

  engineTest(`the map from the keyboard: one Tab stop, the arrows, details on focus and on click (${lang})`, ({ browser }) => withWorld(async (w) => {
    const page = await mapPage(w, browser, locale);
    const rtl = lang === 'he';
    const [next, back] = rtl ? ['ArrowLeft', 'ArrowRight'] : ['ArrowRight', 'ArrowLeft'];
    // From the network field, Tab goes to the labels link, then into the grid on ID 0.
    await page.focus('#idMapNetwork');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'idMapLabels');
    await page.keyboard.press('Tab');
    const focused = () => page.evaluate(() => document.activeElement.dataset.id ?? document.activeElement.id);
    assert.equal(await focused(), '0');
    assert.equal(await page.$eval('#idMapDetails', (d) => d.dataset.id), '0');
    assert.equal(await page.textContent('#idMapDetails'), `· ${t('idMapCellTitle', { id: 0, network: '0300', state: t('idMapFree') })}${t('idMapNobody')}`);

    // [key, the square it reaches]
    for (const [key, want] of [
      [next, '1'], [next, '2'], ['ArrowDown', '10'], [back, '9'], ['ArrowUp', '1'], ['ArrowUp', '1'],
      ['End', '7'], [next, '7'], ['Home', '0'], [back, '0'], ['Control+End', '63'], ['ArrowDown', '63'], ['Control+Home', '0'],
      [next, '1'], [next, '2'], [next, '3'],
    ]) {
      await page.keyboard.press(key);
      assert.equal(await focused(), want, `${key} reaches ${want}`);
    }
    // One square only takes the Tab: Tab leaves the grid, Shift+Tab comes back to it.
    assert.deepEqual(await page.$$eval('#idMapGrid [tabindex="0"]', (e) => e.map((c) => c.dataset.id)), ['3']);

    // The conflict's details: both serials, the station, when, the plan's label.
    const details = () => page.$eval('#idMapDetails', (d) => ({
      id: d.dataset.id,
      head: d.querySelector('.head').textContent,
      fields: Object.fromEntries([...d.querySelectorAll('dd')].map((dd) => [dd.dataset.field, dd.textContent])),
      terms: [...d.querySelectorAll('dt')].map((dt) => dt.textContent),
    }));
    assert.deepEqual(await details(), {
      id: '3',
      head: `! ${t('idMapCellTitle', { id: 3, network: '0300', state: t('idMapConflict') })}`,
      fields: { serials: 'SN-3, SN-4', station: 'LAB-2', at: '2026-12-18 09:04:00' },
      terms: [t('idMapSerials'), t('idMapStation'), t('idMapAt')],
    });

    // A click chooses a square; its details stay once the focus goes elsewhere.
    await page.click('#idMapGrid [data-id="8"]');
    assert.equal(await focused(), '8');
    assert.deepEqual((await details()).fields, { label: 'Crane 2' });
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'idMapLabels');
    assert.equal(await page.$eval('#idMapDetails', (d) => d.dataset.id), '8');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), '8', 'the grid is re-entered on the square left');
    // Enter chooses the square with the focus.
    await page.keyboard.press(next);
    await page.keyboard.press(next);
    await page.keyboard.press('Enter');
    assert.equal(await page.$eval('#idMapGrid [aria-selected=true]', (c) => c.dataset.id), '10');
    await page.click('#idMapNetwork');
    assert.equal(await page.$eval('#idMapDetails', (d) => d.dataset.id), '10');
    assert.deepEqual((await details()).fields, {});

    // The given square, in the other language after a switch.
    const other = rtl ? 'en' : 'he';
    await setLang(page, other);
    await page.click('#idMapGrid [data-id="1"]');
    const o = (key, values = {}) => Object.entries(values).reduce((s, [k, v]) => s.split(`{${k}}`).join(String(v)), T[other][key]);
    assert.deepEqual(await details(), {
      id: '1',
      head: `✓ ${o('idMapCellTitle', { id: 1, network: '0300', state: o('idMapGiven') })}`,
      fields: { serials: 'SN-1', station: 'LAB-2', at: '2026-12-18 09:01:00', label: 'Forklift 12' },
      terms: [o('idMapSerials'), o('idMapStation'), o('idMapAt'), o('idMapLabel')],
    });
    assert.equal(await page.textContent('#idMapTitle'), o('idMapTitle'));
    assert.deepEqual(page.errors, []);
  }));

  engineTest(`axe finds nothing serious in the map (${lang})`, ({ browser }) => withWorld(async (w) => {
    const page = await mapPage(w, browser, locale);
    await waitFor(() => page.isVisible('#recordConflict'), { timeout: 10000, what: 'the conflict in the record card' });
    await page.click('#idMapGrid [data-id="3"]');
    const { violations } = await new AxeBuilder({ page }).include('#idMap').include('#recordConflict').analyze();
    const grave = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
    assert.deepEqual(grave.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), []);
  }));
}

engineTest('the card stays hidden while there is nothing to map, and a network that is not four digits maps nothing', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  // The page has asked the record and the plans by now.
  await waitFor(async () => (await page.$eval('#recordWhere', (e) => !e.hidden)), { timeout: 5000, what: 'the record place' });
  await page.evaluate(async () => { await (await import('/page/idmap.js')).refreshIdMap(); });
  assert.equal(await page.isHidden('#idMap'), true);
  // Once a plan is there, the card is shown, with no network to map yet.
  const sent = await fetch(`${w.origin}/api/site-plan`, {
    method: 'POST', body: 'serial,tagId,network\nSN-1,5,0042\n', headers: { 'X-Pellavorn-Token': w.token, 'Content-Type': 'text/csv' },
  });
  assert.equal(sent.status, 200);
  await page.evaluate(async () => (await import('/page/idmap.js')).refreshIdMap());
  assert.equal(await page.isVisible('#idMap'), true);
  assert.equal(await page.textContent('#idMapStatus'), T.en.idMapEnter);
  assert.equal(await page.isHidden('#idMapGrid'), true);
  assert.equal(await page.isHidden('#idMapLabels'), true);
  await page.fill('#idMapNetwork', '4a2');
  assert.equal(await page.inputValue('#idMapNetwork'), '42');
  assert.equal(await page.isHidden('#idMapGrid'), true, 'two digits are not a network yet');
  // Left, it is zero-filled and mapped.
  await page.press('#idMapNetwork', 'Enter');
  assert.equal(await page.inputValue('#idMapNetwork'), '0042');
  await waitFor(async () => (await page.$$('#idMapGrid [data-state=planned]')).length === 1, { timeout: 5000, what: 'the map of 0042' });
  assert.equal(await page.$eval('#idMapGrid [data-state=planned]', (c) => c.dataset.id), '5');
  assert.deepEqual(page.errors, []);
}));
