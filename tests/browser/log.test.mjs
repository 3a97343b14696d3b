// The communication log: prefixes, the ranging-line filter, Clear Log, and
// how the area is kept to its size.
import assert from 'node:assert/strict';
import { withWorld, engineTest, waitFor, readPng } from './harness.mjs';

const logText = (page) => page.$eval('#log', (el) => el.textContent);
const PREFIX = /^\[\d\d:\d\d:\d\d\] (?:TX|RX|--) /;

async function connected(w, browser, tagArgs = []) {
  await w.startApp();
  await w.startTag('COM7', tagArgs);
  const page = await w.page(browser);
  await waitFor(async () => page.$eval('#port', (s) => s.value === 'COM7'), { timeout: 5000, what: 'COM7 in the list' });
  await page.click('#connect');
  await waitFor(() => page.$eval('#current', (el) => el.classList.contains('ok')), { timeout: 15000, what: 'the settings read' });
  return page;
}

engineTest('TX, RX and note lines carry their time and kind; a reply of several lines is prefixed once', ({ browser }) => withWorld(async (w) => {
  const page = await connected(w, browser, ['--form', 'labelled']);
  await waitFor(async () => /\] RX /.test(await logText(page)), { timeout: 5000, what: 'the read in the log' });
  await page.waitForTimeout(3200); // a few more polls, which must add nothing twice
  const text = await logText(page);
  const lines = text.split('\n');
  assert.equal(lines.pop(), '', 'the log ends with a line feed');
  assert.match(text, /^\[\d\d:\d\d:\d\d\] -- COM OPEN COM7 115200 8N1$/m);
  assert.match(text, /^\[\d\d:\d\d:\d\d\] TX AT\+GETCFG\?$/m);
  assert.match(text, /^\[\d\d:\d\d:\d\d\] TX AT\+GETPAN\?$/m);
  assert.ok(!text.includes('\r'));
  assert.ok(lines.every((l) => l.length > 0), 'no empty line');
  assert.equal(text.split('COM OPEN').length, 2, 'the note is shown once');

  // The area shows exactly the server's entries up to the page's lastSeq.
  const lastSeq = await page.evaluate(async () => (await import('/page/log.js')).log.lastSeq);
  const { entries } = await w.api('/api/logs?after=0');
  const want = entries.filter((e) => e.seq <= lastSeq).map((e) => {
    const kept = e.text.replaceAll('\r', '').split('\n').filter((l) => l !== '');
    return `[${e.time}] ${e.kind} ${kept.join('\n')}\n`;
  }).join('');
  assert.equal(text, want);
  // The labelled reply comes in several lines: the first is prefixed, the others are not.
  const rx = lines.findIndex((l) => /\] RX /.test(l));
  assert.ok(rx >= 0 && lines[rx + 1] && !PREFIX.test(lines[rx + 1]), lines.slice(rx, rx + 3).join(' | '));
}));

engineTest('ranging lines stay hidden until "Show RANGE lines too" is ticked', ({ browser }) => withWorld(async (w) => {
  const page = await connected(w, browser, ['--ranging', '25']);
  // Ranging lines reach the log inside replies; read again until some did.
  const withRange = async () => (await w.api('/api/logs?after=0')).entries.some((e) => /RANGE:/.test(e.text));
  for (let i = 0; i < 5 && !(await withRange()); i++) {
    await page.click('#read');
    await waitFor(() => page.$eval('#read', (b) => !b.disabled), { timeout: 15000, what: 'the read' });
  }
  assert.ok(await withRange(), 'the tag did send ranging lines');
  await page.waitForTimeout(1600);
  let text = await logText(page);
  assert.doesNotMatch(text, /RANGE/);
  assert.match(text, /^\[\d\d:\d\d:\d\d\] RX GETCFG: /m, 'the other lines of a reply stay');

  await page.check('#showRanges');
  await waitFor(async () => /RANGE:/.test(await logText(page)), { timeout: 3000, what: 'ranging lines' });
  text = await logText(page);
  assert.match(text, /^(?:\[\d\d:\d\d:\d\d\] RX )?RANGE: T5 /m);
  assert.equal(text.split('COM OPEN').length, 2, 'fetched again from the start, once');

  await page.uncheck('#showRanges');
  await waitFor(async () => /COM OPEN/.test(await logText(page)), { timeout: 3000, what: 'the log fetched again' });
  await page.waitForTimeout(1600);
  text = await logText(page);
  assert.doesNotMatch(text, /RANGE/);
  assert.equal(text.split('COM OPEN').length, 2);
}));

engineTest('Clear Log empties the area; entries already seen do not come back, new ones do', ({ browser }) => withWorld(async (w) => {
  const page = await connected(w, browser);
  await waitFor(async () => /RX GETPAN/.test(await logText(page)), { timeout: 5000, what: 'the read in the log' });
  await page.click('#clearLog');
  assert.equal(await logText(page), '');
  await page.waitForTimeout(1700);
  assert.equal(await logText(page), '');
  await page.click('#read');
  await waitFor(async () => /TX AT\+GETPAN/.test(await logText(page)), { timeout: 10000, what: 'the new read' });
  const text = await logText(page);
  assert.match(text, /^\[\d\d:\d\d:\d\d\] TX AT\+GETCFG\?$/m);
  assert.doesNotMatch(text, /COM OPEN/);
}));

// One reply of the real server is replaced by crafted entries, to reach
// texts and sizes that a tag does not produce.
engineTest('the filter rules, line clean-up and the 120000-character cut', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  await page.waitForTimeout(300);
  const crafted = [
    [1, 'RANGE:1 2'], [2, 'dist 5'], [3, 'MR'], [4, '  mi\t'], [5, 'RANGES 1'], [6, 'MRX'],
    [7, 'Mid'], [8, '\r\nfirst\r\n\r\n   \r\nrange 3\r\nlast'], [9, 'RANGE 1\nDIST 2'], [10, '\r\n\r\n'], [11, '<img src=x onerror="window.__hit=1"><b>x</b>'],
  ];
  let body = { ok: true, entries: crafted.map(([seq, text]) => ({ seq: 1000 + seq, time: '10:00:00', kind: 'RX', text })) };
  await page.route('**/api/logs?*', (route) => (body
    ? route.fulfill({ contentType: 'application/json', body: JSON.stringify(body) }).then(() => { body = null; })
    : route.continue()));
  await waitFor(async () => (await logText(page)) !== '', { timeout: 3000, what: 'the crafted entries' });
  assert.equal(await logText(page), [
    '[10:00:00] RX RANGES 1', '[10:00:00] RX MRX', '[10:00:00] RX Mid',
    '[10:00:00] RX first', '   ', 'last',
    '[10:00:00] RX <img src=x onerror="window.__hit=1"><b>x</b>', '',
  ].join('\n'));
  // Text from the tag is shown as text, never read as markup.
  assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('#log *').length, window.__hit]), [0, undefined]);
  assert.equal(await page.evaluate(async () => (await import('/page/log.js')).log.lastSeq), 1011);

  // Past 120000 characters only the last 90000 remain, and the area is scrolled to its end.
  const big = 'x'.repeat(49999);
  body = { ok: true, entries: [1, 2, 3].map((i) => ({ seq: 2000 + i, time: '10:00:01', kind: '--', text: String(i) + big })) };
  await waitFor(async () => (await logText(page)).includes('3x'), { timeout: 4000, what: 'the big entries' });
  const text = await logText(page);
  assert.equal(text.length, 90000);
  assert.ok(text.endsWith('x\n') && text.includes('[10:00:01] -- 3x'));
  const scroll = await page.$eval('#log', (el) => el.scrollHeight - el.clientHeight - el.scrollTop);
  assert.ok(scroll <= 1, `scrolled to the end (${scroll} px left)`);
  // The scroll bar belongs to the dark page: nothing at the area's end edge
  // (the bar where the engine draws one, else the area's padding) is bright.
  const shot = readPng(await page.locator('#log').screenshot());
  let brightest = 0;
  for (let y = 10; y < shot.height - 10; y++) {
    for (let x = shot.width - 11; x < shot.width - 2; x++) {
      const [r, g, b] = shot.at(x, y);
      brightest = Math.max(brightest, Math.round(0.2126 * r + 0.7152 * g + 0.0722 * b));
    }
  }
  assert.ok(brightest < 128, `the scroll bar is dark (its brightest pixel ${brightest} of 255)`);
  // Entries at or below lastSeq, as an overlapping poll would bring them, add nothing.
  body = { ok: true, entries: [{ seq: 2003, time: '10:00:01', kind: '--', text: 'again' }] };
  await page.waitForTimeout(1700);
  assert.equal(await logText(page), text);
}));
