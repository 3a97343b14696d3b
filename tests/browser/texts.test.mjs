// The page's wording as served: the catalogue (whose texts tests/page checks
// exactly) in the page and in its elements, the fixed texts around it, and
// the page's own lookup, which follows the language the page shows.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { World, engineTest } from './harness.mjs';
import { VERSION } from '../support/harness.mjs';
import fs from 'node:fs';
import { T } from '../../src/web/page/texts.js';

// The page's scripts, as the program serves them from /page/ (labels.js is
// the labels' document's, which the page does not load).
const SCRIPTS = fs.readdirSync(new URL('../../src/web/page/', import.meta.url))
  .filter((n) => n.endsWith('.js') && n !== 'labels.js').sort();

// Which element shows which key while nothing has happened yet.
const ELEMENT_KEYS = [
  ['.subtitle', 'subtitle'],
  ['section:nth-of-type(1) h2', 'connection'],
  ['section:nth-of-type(2) h2', 'settings'],
  ['#logTitle', 'logTitle'],
  ['label[for=port]', 'port'],
  ['#state', 'disconnected'],
  ['#refresh', 'refresh'],
  ['#connect', 'connect'],
  ['#disconnect', 'disconnect'],
  ['section:nth-of-type(1) .note', 'connectNote'],
  ['#read', 'read'],
  ['#apply', 'apply'],
  ['section:nth-of-type(2) .note', 'settingsNote'],
  ['#current', 'notRead'],
  ['#clearLog', 'clear'],
  ['label.check span', 'showRanges'],
  ['#exit', 'exit'],
  ['label.toggle span', 'provision'],
  ['#historyTitle', 'historyTitle'],
  ['#downloadCsv', 'downloadCsv'],
  ['#downloadLog', 'downloadLog'],
  ['#historyEmpty', 'historyEmpty'],
  ['#history th:nth-child(1)', 'colTime'],
  ['#history th:nth-child(2)', 'colPort'],
  ['#history th:nth-child(3)', 'colChange'],
  ['#history th:nth-child(4)', 'colResult'],
  ['label[for=batchNetwork]', 'batchNetwork'],
  ['label[for=batchFrom]', 'batchFrom'],
  ['label[for=batchTo]', 'batchTo'],
  ['#batchStart', 'batchStart'],
  ['#planTitle', 'planTitle'],
  ['#planOk', 'planOk'],
  ['#planCancel', 'planCancel'],
  ['#history th:nth-child(5)', 'colRestart'],
  ['#history th:nth-child(6)', 'colDate'],
  ['#history th:nth-child(7)', 'colDevice'],
  // The record card's two views and All records.
  ['.views legend', 'recordView'],
  ['label:has(#recordViewRun) span', 'viewThisRun'],
  ['label:has(#recordViewAll) span', 'viewAllRecords'],
  ['#downloadJson', 'downloadJson'],
  ['label[for=recordsNetwork]', 'recordsNetwork'],
  ['#recordsOlder', 'recordsOlder'],
  ['#labelsLink', 'labelsLink'],
  ...['colStation', 'colDate', 'colTime', 'colPort', 'colChange', 'colResult', 'colRestart', 'colDevice']
    .map((key, i) => [`#recordsTable th:nth-child(${i + 1})`, key]),
  ['#sameTagTitle', 'sameTagTitle'],
  ['#sameTag', 'sameTag'],
  ['#anotherTag', 'anotherTag'],
  // Several tags at once, and the log's filter by port.
  ['#severalTitle', 'severalTitle'],
  ['#severalCard label.toggle span', 'severalOpen'],
  ['#severalPanel > .note', 'severalNote'],
  ['#sevPorts legend', 'sevPorts'],
  ['label[for=sevNetwork]', 'sevNetwork'],
  ['label[for=sevFrom]', 'batchFrom'],
  ['label[for=sevTo]', 'batchTo'],
  ['label.sevcheck span', 'sevKeepGoing'],
  ['#sevPlan', 'sevPlan'],
  ['#sevPlanTable th:nth-child(1)', 'colPort'],
  ['#sevPlanTable th:nth-child(2)', 'sevColSerial'],
  ['#sevPlanTable th:nth-child(3)', 'sevColNow'],
  ['#sevPlanTable th:nth-child(4)', 'sevColNext'],
  ['#sevNothing', 'sevNothing'],
  ['#sevStart', 'sevStart'],
  ['#sevRun th:nth-child(1)', 'colPort'],
  ['#sevRun th:nth-child(2)', 'colChange'],
  ['#sevRun th:nth-child(3)', 'sevColProgress'],
  ['#sevStop', 'sevStop'],
  ['#sevConfirmTitle', 'sevConfirmTitle'],
  ['#sevCancel', 'planCancel'],
  ['#sevOk', 'sevStart'],
  ['label.logport span', 'logPort'],
  ['#logPort option[value=""]', 'logPortAll'],
  // The question before a tag configured elsewhere is rewritten.
  ['#foreignTitle', 'foreignTitle'],
  ['#foreignYes', 'foreignYes'],
  ['#foreignNo', 'foreignNo'],
];

// One program for the whole file: these tests only look and switch.
const world = new World();
before(() => world.startApp());
after(() => world.close());

// The catalogue as the program serves it, from the page's script texts.js.
const servedTexts = async () => (await fetch(new URL('/page/texts.js', world.url))).text();

engineTest('the served page holds the catalogue of texts.js, every text in both languages', async ({ browser }) => {
  const res = await fetch(new URL('/page/texts.js', world.url));
  assert.equal(res.status, 200);
  const script = await res.text();
  for (const lang of ['en', 'he']) {
    for (const [key, text] of Object.entries(T[lang])) assert.ok(script.includes(text), `the ${lang} text of ${key} is in the page`);
  }

  const page = await world.page(browser);
  // T is the page's own catalogue, as the page's module texts.js holds it.
  assert.deepEqual(await page.evaluate(async () => (await import('/page/texts.js')).T), T);
});

engineTest('the typographic characters survive serving', async ({ browser }) => {
  const html = await servedTexts();
  for (const [ch, name] of [['\u05BE', 'maqaf'], ['\u2026', 'ellipsis'], ['\u2013', 'en dash'],
    ['\u2014', 'em dash'], ['\u201C', 'left quote'], ['\u201D', 'right quote'], ['\u2019', 'apostrophe']]) {
    assert.ok(html.includes(ch), `${name} is in the page`);
  }
  // The plain look-alikes must not have crept into the texts that need the real ones.
  assert.ok(!html.includes('0-63'), 'the range is written with an en dash');
  assert.ok(!html.includes("tag's"), 'the apostrophe is typographic');
});

for (const [locale, lang] of [['en-US', 'en'], ['he-IL', 'he']]) {
  engineTest(`every data-t element shows its ${lang} text, and the fixed texts stay English`, async ({ browser }) => {
    const page = await world.page(browser, { locale });
    const shown = await page.evaluate((list) => list.map(([sel]) => document.querySelector(sel)?.textContent ?? null), ELEMENT_KEYS);
    ELEMENT_KEYS.forEach(([sel, key], i) => assert.equal(shown[i], T[lang][key], `${sel} shows ${key}`));

    // Exactly these elements carry data-t.
    const keys = await page.$$eval('[data-t]', (els) => els.map((e) => e.dataset.t).sort());
    assert.deepEqual(keys, ELEMENT_KEYS.map(([, k]) => k).sort());

    const fixed = await page.evaluate(() => ({
      title: document.title,
      h1: document.querySelector('h1').textContent,
      badge: document.querySelector('.badge').textContent,
      tagLabel: document.querySelector('label[for=tagId]').textContent,
      networkLabel: document.querySelector('label[for=networkId]').textContent,
      placeholders: [document.getElementById('tagId').placeholder, document.getElementById('networkId').placeholder],
      langButtons: [...document.querySelectorAll('[data-lang]')].map((b) => [b.dataset.lang, b.textContent]),
    }));
    assert.deepEqual(fixed, {
      title: 'ZORIVANTEL PV Tag Configurator',
      h1: 'ZORIVANTEL PV Tag Configurator',
      badge: `v${VERSION}`,
      tagLabel: 'Tag ID',
      networkLabel: 'Network ID',
      placeholders: ['\u2014', '\u2014'],
      langButtons: [['he', 'עברית'], ['en', 'English']],
    });
    assert.deepEqual(page.errors, []);
  });
}

engineTest('tr speaks the language the page shows and reads the catalogue as it is now', async ({ browser }) => {
  const page = await world.page(browser, { locale: 'he-IL' });
  const got = await page.evaluate(async () => {
    const { setLang } = await import('/page/app.js');
    const { tr } = await import('/page/page.js');
    const { T } = await import('/page/texts.js');
    const out = {};
    out.hebrew = tr('idChangeWarning', { old: 5, next: 12 });
    delete T.he.exit;
    out.fallback = tr('exit');
    setLang('en');
    out.english = tr('idChangeWarning', { old: 63, next: 0 });
    return out;
  });
  assert.deepEqual(got, {
    hebrew: 'אזהרה: אתה עומד לשנות את Tag ID מ־5 ל־12. שיוכים המשתמשים ב־T5 לא יזהו את התג עד שיעודכנו. להמשיך?',
    fallback: 'Exit Application',
    english: 'Warning: you are about to change Tag ID from 63 to 0. Mappings that use T63 will not recognize this tag until they are updated. Continue?',
  });
});

engineTest('the controls start in the state and with the attributes the page relies on', async ({ browser }) => {
  const page = await world.page(browser);
  const got = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const pick = (id, attrs) => Object.fromEntries(attrs.map((a) => [a, $(id).getAttribute(a)]));
    return {
      viewport: document.querySelector('meta[name=viewport]').content,
      charset: document.characterSet,
      tagId: { ...pick('tagId', ['type', 'min', 'max']), disabled: $('tagId').disabled, value: $('tagId').value },
      networkId: { ...pick('networkId', ['type', 'inputmode', 'maxlength', 'pattern']), disabled: $('networkId').disabled, value: $('networkId').value },
      disabled: Object.fromEntries(['refresh', 'disconnect', 'read', 'apply', 'clearLog', 'showRanges', 'exit'].map((id) => [id, $(id).disabled])),
      showRanges: [$('showRanges').type, $('showRanges').checked],
      kinds: ['state', 'port', 'current', 'log'].map((id) => $(id).tagName),
      log: $('log').textContent,
      // Nothing but the page itself, its scripts and its own API is ever loaded.
      foreign: performance.getEntriesByType('resource').map((r) => r.name)
        .filter((n) => !n.startsWith(location.origin + '/api/') && !n.startsWith(location.origin + '/page/')),
      // Every script of the page, each once.
      scripts: performance.getEntriesByType('resource').map((r) => r.name)
        .filter((n) => n.startsWith(location.origin + '/page/')).map((n) => n.slice(location.origin.length + 6)).sort(),
    };
  });
  assert.deepEqual(got, {
    viewport: 'width=device-width,initial-scale=1,viewport-fit=cover',
    charset: 'UTF-8',
    tagId: { type: 'number', min: '0', max: '63', disabled: true, value: '' },
    // No maxlength: the field's script keeps four digits, after dropping the
    // non-digits, so a pasted "12 34" is not cut to "12 3" first.
    networkId: { type: 'text', inputmode: 'numeric', maxlength: null, pattern: '[0-9]{4}', disabled: true, value: '' },
    disabled: { refresh: false, disconnect: true, read: true, apply: true, clearLog: false, showRanges: false, exit: false },
    showRanges: ['checkbox', false],
    kinds: ['DIV', 'SELECT', 'DIV', 'PRE'],
    log: '',
    foreign: [],
    scripts: SCRIPTS,
  });
  const html = await (await fetch(world.url)).text();
  // Only the inline icon, which keeps the browser from asking for
  // /favicon.ico, and the page's script.
  // (\burl\( is CSS's url(, not the URL.createObjectURL of the downloads.)
  const refs = html.match(/\b(?:src|href)\s*=\s*"[^"]*"|@import|\burl\(/gi);
  assert.equal(refs.length, 2, `the page loads nothing else: ${refs}`);
  assert.match(refs[0], /^href="data:image\/svg\+xml,[^"]*"$/, 'the page loads nothing else');
  assert.equal(refs[1], 'src="/page/app.js"', 'the page loads nothing else');
});
