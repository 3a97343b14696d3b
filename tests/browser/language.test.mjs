// Language choice and direction, the wide and the narrow layout, and a page
// opened without its token.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { World, engineTest, box, waitFor, withWorld, setLang } from './harness.mjs';

// One program for most of the file: these tests only look and switch (the
// pages after the first are second tabs on it, which look the same but
// show the record only).
const world = new World();
before(() => world.startApp());
after(() => world.close());

function langView(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    connect: document.getElementById('connect').textContent,
    heDisabled: document.querySelector('[data-lang=he]').disabled,
    enDisabled: document.querySelector('[data-lang=en]').disabled,
  }));
}

const HEBREW = { lang: 'he', dir: 'rtl', connect: 'חבר תג', heDisabled: true, enDisabled: false };
const ENGLISH = { lang: 'en', dir: 'ltr', connect: 'Connect Tag', heDisabled: false, enDisabled: true };

for (const [locale, want] of [['he-IL', HEBREW], ['he', HEBREW], ['en-US', ENGLISH], ['fr-FR', ENGLISH]]) {
  engineTest(`a browser in ${locale} starts the page in ${want.lang}`, async ({ browser }) => {
    const page = await world.page(browser, { locale });
    assert.deepEqual(await langView(page), want);
  });
}

engineTest('the language buttons switch the whole page, and the current one is disabled', async ({ browser }) => {
  const page = await world.page(browser, { locale: 'en-US' });
  await page.click('[data-lang=he]');
  assert.deepEqual(await langView(page), HEBREW);
  assert.equal((await box(page, 'current')).text, 'הגדרות התג טרם נקראו — לא ניתן לכתוב ערכי ברירת מחדל.');
  assert.equal(await page.textContent('label.check span'), 'הצג גם שורות RANGE');
  // A disabled button does nothing when pressed.
  await page.click('[data-lang=he]', { force: true });
  assert.deepEqual(await langView(page), HEBREW);
  await page.click('[data-lang=en]');
  assert.deepEqual(await langView(page), ENGLISH);
  assert.equal((await box(page, 'current')).text, 'Tag settings have not been read yet — defaults cannot be written.');
});

engineTest('in Hebrew the log and the language buttons still run left to right', async ({ browser }) => {
  const page = await world.page(browser, { locale: 'he-IL' });
  for (const lang of ['he', 'en']) {
    await setLang(page, lang);
    const got = await page.evaluate(() => {
      const log = getComputedStyle(document.getElementById('log'));
      const [he, en] = [...document.querySelectorAll('[data-lang]')].map((b) => b.getBoundingClientRect().left);
      return { direction: log.direction, align: log.textAlign, hebrewFirst: he < en };
    });
    assert.deepEqual(got, { direction: 'ltr', align: 'left', hebrewFirst: true }, lang);
  }
});

// The log, the two boxes and the record's times and changes are set in a
// monospace font in either language: twenty narrow letters take the room of
// twenty wide ones. (Firefox resolves the generic monospace by language,
// and for Hebrew that may be a proportional font.)
engineTest('the log, the boxes and the record keep a monospace font in both languages', async ({ browser }) => {
  const page = await world.page(browser, { locale: 'he-IL' });
  for (const lang of ['he', 'en']) {
    await setLang(page, lang);
    const widths = await page.evaluate(() => Object.fromEntries(['log', 'state', 'current', 'history'].map((id) => {
      const host = id === 'history' ? document.createElement('td') : document.getElementById(id);
      if (id === 'history') {
        host.className = 'when';
        document.getElementById('history').hidden = false;
        document.querySelector('#history tbody').append(document.createElement('tr'));
        document.querySelector('#history tbody tr').append(host);
      }
      const measure = (text) => {
        const span = document.createElement('span');
        span.textContent = text;
        host.append(span);
        const w = span.getBoundingClientRect().width;
        span.remove();
        return w;
      };
      return [id, [measure('i'.repeat(20)), measure('M'.repeat(20))]];
    })));
    for (const [id, [narrow, wide]] of Object.entries(widths)) {
      assert.ok(Math.abs(narrow - wide) < 1, `${lang} ${id}: 20 × i is ${narrow} px, 20 × M ${wide} px`);
    }
  }
});

// Where things stand at a given width: side by side or stacked.
function layout(page) {
  return page.evaluate(() => {
    const r = (sel) => document.querySelector(sel).getBoundingClientRect();
    const cards = [...document.querySelectorAll('section.card')].map((c) => c.getBoundingClientRect());
    return {
      cardsSideBySide: Math.abs(cards[0].top - cards[1].top) < 1,
      logSpans: Math.round(cards[2].width) === Math.round(r('.grid').width),
      fieldsSideBySide: Math.abs(r('#tagId').top - r('#networkId').top) < 1,
      actionsSideBySide: Math.abs(r('#connect').top - r('#disconnect').top) < 1,
      headerStacked: r('.langs').top >= r('.titleblock').bottom,
      overflow: document.documentElement.scrollWidth > innerWidth,
    };
  });
}

// The station's page, the only page of its program.
engineTest('wide and narrow layouts switch at 620 px', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser, { locale: 'en-US', width: 1280 });
  assert.deepEqual(await layout(page), {
    cardsSideBySide: true, logSpans: true, fieldsSideBySide: true, actionsSideBySide: true, headerStacked: false, overflow: false,
  });
  await page.setViewportSize({ width: 621, height: 900 });
  const at621 = await layout(page);
  assert.equal(at621.fieldsSideBySide, true);
  assert.equal(at621.actionsSideBySide, true);
  assert.equal(at621.headerStacked, false);
  // Narrow, the cards and the header stack; the Tag ID and Network ID and
  // the buttons of a row stay side by side while there is room for them (so
  // that the state box and Apply share a phone's screen), and stack below 360 px.
  for (const [width, sideBySide] of [[620, true], [390, true], [360, true], [359, false], [320, false]]) {
    await page.setViewportSize({ width, height: 900 });
    const got = await layout(page);
    assert.deepEqual(got, {
      cardsSideBySide: false, logSpans: true, fieldsSideBySide: sideBySide, actionsSideBySide: sideBySide, headerStacked: true, overflow: false,
    }, `at ${width} px`);
  }
  // Narrow and Hebrew: the language buttons stand under the title at the end side (the left).
  await setLang(page, 'he');
  const side = await page.evaluate(() => {
    const langs = document.querySelector('.langs').getBoundingClientRect();
    const wrap = document.querySelector('.wrap').getBoundingClientRect();
    return { left: langs.left - wrap.left, right: wrap.right - langs.right };
  });
  assert.ok(side.left < side.right, `buttons at the left end: ${JSON.stringify(side)}`);
}));

engineTest('a page opened without the token is refused by the server, and says so', async ({ browser }) => {
  const sessions = [];
  const page = await world.page(browser, { locale: 'en-US', url: world.origin + '/' });
  page.on('request', (r) => { if (r.url().endsWith('/api/session')) sessions.push(Date.now()); });
  await waitFor(async () => (await box(page, 'state')).text === 'unauthorized local request', { timeout: 5000, what: 'the refusal' });
  assert.deepEqual(await box(page, 'state'), { text: 'unauthorized local request', look: 'bad' });
  // The port list never came, so there is nothing to connect to.
  assert.equal(await page.$eval('#connect', (b) => b.disabled), true);
  // The refused session is tried again about every 300 ms.
  await page.waitForTimeout(1600);
  assert.ok(sessions.length >= 3, `session retried ${sessions.length} times`);
  // The page's own words come first, the program's text under them.
  const words = () => page.$eval('#failWords', (p) => !p.hidden && p.textContent);
  assert.equal(await words(), 'The list of COM ports could not be read.');
  // Switching the language says the same failure in the other language.
  await page.click('[data-lang=he]');
  assert.deepEqual(await box(page, 'state'), { text: 'unauthorized local request', look: 'bad' });
  assert.equal(await words(), 'לא ניתן היה לקרוא את רשימת יציאות ה־COM.');
  assert.equal(await page.$eval('#state', (b) => b.dir), 'ltr');
});
