// The page's wording: every catalogue text in both languages, the fixed
// texts around it, and how texts are filled in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { World, launchBrowser } from './harness.mjs';

// [English, Hebrew] for every key, exactly as the page must show them,
// typographic characters included.
const EXPECTED = {
  subtitle: [
    "Standalone Tag ID and Network ID configuration through a computer COM port",
    "אפליקציה עצמאית להגדרת Tag ID ו־Network ID דרך יציאת COM"],
  connection: [
    "Tag Connection",
    "חיבור לתג"],
  disconnected: [
    "Disconnected",
    "מנותק"],
  connected: [
    "Connected to {port}",
    "מחובר ל־{port}"],
  busy: [
    "Working…",
    "מבצע פעולה…"],
  port: [
    "COM Port",
    "יציאת COM"],
  refresh: [
    "Refresh Ports",
    "רענן יציאות"],
  connect: [
    "Connect Tag",
    "חבר תג"],
  disconnect: [
    "Disconnect",
    "נתק"],
  connectNote: [
    "Connect the tag directly to the computer, choose its COM port, and press Connect Tag. No special browser, BAT file, installation, or A0 connection is required.",
    "חבר את התג ישירות למחשב, בחר את יציאת ה־COM ולחץ “חבר תג”. אין צורך בדפדפן מיוחד, BAT, התקנה או חיבור ל־A0."],
  settings: [
    "Tag Settings",
    "הגדרות תג"],
  read: [
    "Read Tag",
    "קרא מהתג"],
  apply: [
    "Apply, Verify & Restart",
    "החל, אמת ואתחל"],
  settingsNote: [
    "The existing state is read automatically when the tag connects. Network ID is always four digits, from 0000 to 9999. Changing Tag ID requires an explicit warning and confirmation. Read does not disable reporting. Apply preserves Air Rate and Filter, verifies the values, enables reporting, saves, and restarts.",
    "המצב הקיים נקרא אוטומטית בעת החיבור. Network ID תמיד מכיל 4 ספרות, מ־0000 עד 9999. לפני שינוי Tag ID תופיע אזהרה ואישור. הקריאה אינה מכבה Reporting. הכתיבה שומרת Air Rate ו־Filter, מאמתת את הערכים, מפעילה Reporting, שומרת ומאתחלת."],
  notRead: [
    "Tag settings have not been read yet — defaults cannot be written.",
    "הגדרות התג טרם נקראו — לא ניתן לכתוב ערכי ברירת מחדל."],
  current: [
    "Tag {id} / Network {network} / Air {air} / Filter {filter}",
    "תג {id} / רשת {network} / Air {air} / Filter {filter}"],
  updated: [
    "Tag updated and verified: Tag {id}, Network {network}",
    "התג עודכן ואומת: Tag {id}, Network {network}"],
  logTitle: [
    "Communication Log",
    "לוג תקשורת"],
  clear: [
    "Clear Log",
    "נקה לוג"],
  showRanges: [
    "Show RANGE lines too",
    "הצג גם שורות RANGE"],
  exit: [
    "Exit Application",
    "סגור אפליקציה"],
  invalid: [
    "Tag ID must be 0–63 and Network ID must contain exactly four digits, from 0000 to 9999.",
    "Tag ID חייב להיות 0–63 ו־Network ID חייב להכיל בדיוק 4 ספרות, בין 0000 ל־9999."],
  noPorts: [
    "No COM ports found",
    "לא נמצאו יציאות COM"],
  requestFailed: [
    "Operation failed",
    "הפעולה נכשלה"],
  connectedReadFailed: [
    "The tag is connected, but its settings could not be read: {error}. Press Read Tag to retry.",
    "התג מחובר, אך קריאת ההגדרות נכשלה: {error}. לחץ “קרא מהתג” כדי לנסות שוב."],
  readBeforeApply: [
    "The tag’s existing state must be read successfully before settings can be changed.",
    "יש לקרוא בהצלחה את המצב הקיים של התג לפני שניתן לשנות הגדרות."],
  idChangeWarning: [
    "Warning: you are about to change Tag ID from {old} to {next}. Mappings that use T{old} will not recognize this tag until they are updated. Continue?",
    "אזהרה: אתה עומד לשנות את Tag ID מ־{old} ל־{next}. שיוכים המשתמשים ב־T{old} לא יזהו את התג עד שיעודכנו. להמשיך?"],
};

// Texts the page adds beside those 27, for the features that come next to
// them (port details, the run's record, provisioning); the same exactness
// and typographic care hold for these.
const ADDED = {
  portSerial: [
    "SN {serial}",
    "מס׳ סידורי {serial}"],
  provision: ["Provision several tags", "הגדרת כמה תגים ברצף"],
  historyTitle: ["Tags configured this run", "תגים שהוגדרו בהרצה זו"],
  historyEmpty: ["No tag has been configured in this run yet.", "עדיין לא הוגדר אף תג בהרצה זו."],
  downloadCsv: ["Download CSV", "הורד CSV"],
  downloadLog: ["Download log", "הורד לוג"],
  colTime: ["Time", "שעה"],
  colPort: ["Port", "יציאה"],
  colChange: ["Change (Tag / Network)", "שינוי (תג / רשת)"],
  colResult: ["Result", "תוצאה"],
  historyOk: ["✓ Verified", "✓ אומת"],
  duplicateId: [
    "Note: Tag ID {next} was already given to a tag on Network {network} at {time} in this run.",
    "שים לב: בהרצה זו כבר ניתן Tag ID {next} לתג ב־Network {network}, בשעה {time}."],
  alreadyConfigured: [
    "This tag (Tag {id}, Network {network}) was configured at {time} and has been disconnected. You can plug in the next tag.",
    "תג זה (Tag {id}, Network {network}) הוגדר בשעה {time} ונותק. אפשר לחבר את התג הבא."],
  allTaken: [
    "All 64 Tag IDs on Network {network} were already given in this run; the fields show the tag’s own values.",
    "כל 64 ערכי ה־Tag ID ב־Network {network} כבר ניתנו בהרצה זו; בשדות מוצגים ערכי התג עצמו."],
};

// Which element shows which key while nothing has happened yet.
const ELEMENT_KEYS = [
  ['.subtitle', 'subtitle'],
  ['section:nth-of-type(1) h2', 'connection'],
  ['section:nth-of-type(2) h2', 'settings'],
  ['section:nth-of-type(3) h2', 'logTitle'],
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
  ['section:nth-of-type(4) h2', 'historyTitle'],
  ['#downloadCsv', 'downloadCsv'],
  ['#downloadLog', 'downloadLog'],
  ['#historyEmpty', 'historyEmpty'],
  ['#history th:nth-child(1)', 'colTime'],
  ['#history th:nth-child(2)', 'colPort'],
  ['#history th:nth-child(3)', 'colChange'],
  ['#history th:nth-child(4)', 'colResult'],
];
const TEXT = { ...EXPECTED, ...ADDED };

let browser;
const world = new World();
before(async () => {
  browser = await launchBrowser();
  await world.startApp();
});
after(async () => {
  await world.close();
  await browser?.close();
});

test('the served page holds the 27 catalogue texts in both languages exactly, and the added ones', async () => {
  const res = await fetch(world.url);
  assert.equal(res.status, 200);
  const html = await res.text();
  for (const [key, [en, he]] of Object.entries(TEXT)) {
    assert.ok(html.includes(en), `English text of ${key} is in the page`);
    assert.ok(html.includes(he), `Hebrew text of ${key} is in the page`);
  }

  const page = await world.page(browser);
  // T is the page's own catalogue, a top-level binding of its script.
  const catalogue = await page.evaluate(() => T);
  assert.deepEqual(Object.keys(catalogue).sort(), ['en', 'he']);
  const want = { en: {}, he: {} };
  for (const [key, [en, he]] of Object.entries(EXPECTED)) {
    want.en[key] = en;
    want.he[key] = he;
  }
  assert.equal(Object.keys(want.en).length, 27);
  for (const [key, [en, he]] of Object.entries(ADDED)) {
    assert.ok(!(key in want.en), `${key} is an added key`);
    want.en[key] = en;
    want.he[key] = he;
  }
  assert.deepEqual(catalogue.en, want.en);
  assert.deepEqual(catalogue.he, want.he);
});

test('the typographic characters survive serving', async () => {
  const html = await (await fetch(world.url)).text();
  for (const [ch, name] of [['\u05BE', 'maqaf'], ['\u2026', 'ellipsis'], ['\u2013', 'en dash'],
    ['\u2014', 'em dash'], ['\u201C', 'left quote'], ['\u201D', 'right quote'], ['\u2019', 'apostrophe']]) {
    assert.ok(html.includes(ch), `${name} is in the page`);
  }
  // The plain look-alikes must not have crept into the texts that need the real ones.
  assert.ok(!html.includes('0-63'), 'the range is written with an en dash');
  assert.ok(!html.includes("tag's"), 'the apostrophe is typographic');
});

for (const [locale, lang, col] of [['en-US', 'en', 0], ['he-IL', 'he', 1]]) {
  test(`every data-t element shows its ${lang} text, and the fixed texts stay English`, async () => {
    const page = await world.page(browser, { locale });
    const shown = await page.evaluate((list) => list.map(([sel]) => document.querySelector(sel)?.textContent ?? null), ELEMENT_KEYS);
    ELEMENT_KEYS.forEach(([sel, key], i) => assert.equal(shown[i], TEXT[key][col], `${sel} shows ${key}`));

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
      badge: 'v1.0.3',
      tagLabel: 'Tag ID',
      networkLabel: 'Network ID',
      placeholders: ['\u2014', '\u2014'],
      langButtons: [['he', 'עברית'], ['en', 'English']],
    });
    assert.deepEqual(page.errors, []);
  });
}

test('tr fills every placeholder, leaves unknown ones, and falls back to English, then to the key', async () => {
  const page = await world.page(browser, { locale: 'he-IL' });
  const got = await page.evaluate(() => {
    const out = {};
    out.warning = tr('idChangeWarning', { old: 5, next: 12 });
    out.current = tr('current', { id: 0, network: '0042', air: 1, filter: 0 });
    out.partial = tr('updated', { id: 3 });
    out.extra = tr('connected', { port: 'COM7', nothing: 'x' });
    out.dollar = tr('connectedReadFailed', { error: 'bad $& and $1' });
    out.unknown = tr('noSuchKey');
    out.inherited = tr('toString');
    delete T.he.exit;
    out.fallback = tr('exit');
    T.he.clear = '';
    out.empty = tr('clear');
    setLang('en');
    out.english = tr('idChangeWarning', { old: 63, next: 0 });
    return out;
  });
  assert.equal(got.warning, 'אזהרה: אתה עומד לשנות את Tag ID מ־5 ל־12. שיוכים המשתמשים ב־T5 לא יזהו את התג עד שיעודכנו. להמשיך?');
  assert.equal(got.current, 'תג 0 / רשת 0042 / Air 1 / Filter 0');
  assert.equal(got.partial, 'התג עודכן ואומת: Tag 3, Network {network}');
  assert.equal(got.extra, 'מחובר ל־COM7');
  assert.equal(got.dollar, 'התג מחובר, אך קריאת ההגדרות נכשלה: bad $& and $1. לחץ “קרא מהתג” כדי לנסות שוב.');
  assert.equal(got.unknown, 'noSuchKey');
  assert.equal(got.inherited, 'toString');
  assert.equal(got.fallback, 'Exit Application');
  assert.equal(got.empty, 'Clear Log');
  assert.equal(got.english, 'Warning: you are about to change Tag ID from 63 to 0. Mappings that use T63 will not recognize this tag until they are updated. Continue?');
});

test('the controls start in the state and with the attributes the page relies on', async () => {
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
      // Nothing but the page itself and its own API is ever loaded.
      foreign: performance.getEntriesByType('resource').map((r) => r.name).filter((n) => !n.startsWith(location.origin + '/api/')),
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
  });
  const html = await (await fetch(world.url)).text();
  // Only the inline icon, which keeps the browser from asking for /favicon.ico.
  // (\burl\( is CSS's url(, not the URL.createObjectURL of the downloads.)
  const refs = html.match(/\b(?:src|href)\s*=\s*"[^"]*"|@import|\burl\(/gi);
  assert.equal(refs.length, 1, `the page loads nothing else: ${refs}`);
  assert.match(refs[0], /^href="data:image\/svg\+xml,[^"]*"$/, 'the page loads nothing else');
});
