// Pictures of the main states in both languages, wide and narrow, saved as
// test artifacts; at every one of them nothing may stick out or be cut off.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withWorld, engineTest, waitFor, screenshot, artifactPath, box } from './harness.mjs';

const WIDTHS = [1280, 390];

// Text that does not fit its button or box, and a page wider than the window.
function overflow(page) {
  return page.evaluate(() => {
    const bad = [];
    if (document.documentElement.scrollWidth > innerWidth) bad.push(`page ${document.documentElement.scrollWidth} > ${innerWidth}`);
    for (const el of document.querySelectorAll('button, .box, select, input, h1, h2, .note, label')) {
      if (el.scrollWidth > el.clientWidth + 1) bad.push(`${el.id || el.tagName}: ${el.scrollWidth} > ${el.clientWidth}`);
    }
    return bad;
  });
}

async function shoot(page, lang, state) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    await page.waitForTimeout(100);
    assert.deepEqual(await overflow(page), [], `${lang} ${state} at ${width} px`);
    const file = await screenshot(page, `${lang}-${state}-${width}`);
    assert.ok(fs.statSync(file).size > 5000, `${path.basename(file)} holds a picture`);
  }
}

for (const [lang, locale] of [['en', 'en-US'], ['he', 'he-IL']]) {
  engineTest(`the main states in ${lang}, at ${WIDTHS.join(' and ')} px`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    await w.startTag('COM7', ['--id', '5', '--network', '1234', '--ranging', '40']);
    fs.symlinkSync(path.join(w.dir, 'no-such-device'), path.join(w.comDir, 'COM9'));
    const page = await w.page(browser, { locale, width: WIDTHS[0] });
    await waitFor(async () => (await page.$$('#port option')).length === 2, { timeout: 5000, what: 'the port list' });
    await shoot(page, lang, 'start');

    await page.selectOption('#port', 'COM9');
    await page.click('#connect');
    await waitFor(async () => (await box(page, 'state')).look === 'bad', { timeout: 10000, what: 'the failed connect' });
    await shoot(page, lang, 'error');

    await page.selectOption('#port', 'COM7');
    await page.click('#connect');
    await waitFor(() => page.$eval('#apply', (b) => !b.disabled), { timeout: 15000, what: 'the settings read' });
    await page.check('#showRanges');
    await page.waitForTimeout(1700);
    await shoot(page, lang, 'connected');

    await page.fill('#networkId', '77');
    await page.click('#apply');
    await page.waitForTimeout(300);
    await shoot(page, lang, 'working');
    await waitFor(async () => (await box(page, 'state')).text.includes('0077'), { timeout: 60000, what: 'the apply' });
    await shoot(page, lang, 'updated');

    // The run's record with a failure beside the success (no port is open
    // now, so this apply fails at its first read).
    await w.api('/api/apply', { method: 'POST', body: JSON.stringify({ id: 9, network: '0077', expectedId: 5 }) });
    await page.evaluate(async () => (await import('/page/record.js')).refreshHistory());
    await waitFor(async () => (await page.$$('#history tbody tr')).length === 2, { timeout: 5000, what: 'two rows' });
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(100);
      assert.deepEqual(await overflow(page), [], `${lang} record at ${width} px`);
      const card = page.locator('section[aria-labelledby=historyTitle]');
      const fits = await card.evaluate((c) => [...c.querySelectorAll('td, th')].every((td) => td.scrollWidth <= td.clientWidth + 1));
      assert.ok(fits, `${lang} record cells fit at ${width} px`);
      await card.screenshot({ path: artifactPath(page, `${lang}-record-${width}`) });
    }

    await page.click('#exit');
    await shoot(page, lang, 'closed');
  }));
}

// Where things stand on the screen: the state box and Apply together on a
// phone; at 1280 × 800 the state, the controls and the newest records
// without scrolling; log lines broken at blanks, not inside a word.
async function layout(page) {
  return page.evaluate(() => {
    const rect = (sel) => document.querySelector(sel).getBoundingClientRect();
    const wordsSplit = [];
    const area = document.getElementById('log');
    for (const word of ['VERIFIED', '8N1', 'AT+SETCFG']) {
      const walker = document.createTreeWalker(area, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (let at = n.data.indexOf(word); at >= 0; at = n.data.indexOf(word, at + 1)) {
          const r = document.createRange();
          r.setStart(n, at);
          r.setEnd(n, at + word.length);
          const tops = new Set([...r.getClientRects()].map((c) => Math.round(c.top)));
          if (tops.size > 1) wordsSplit.push(word);
        }
      }
    }
    const verified = [...document.querySelectorAll('#history td.ok')].filter((td) => {
      const r = document.createRange();
      r.selectNodeContents(td);
      return new Set([...r.getClientRects()].map((c) => Math.round(c.top))).size > 1;
    }).length;
    return {
      stateToApply: rect('#apply').bottom - rect('#state').top,
      firstRecordBottom: document.querySelector('#history tbody tr') ? rect('#history tbody tr').bottom + scrollY : null,
      applyBottom: rect('#apply').bottom + scrollY,
      height: innerHeight,
      wordsSplit,
      verifiedWrapped: verified,
    };
  });
}

for (const [lang, locale] of [['en', 'en-US'], ['he', 'he-IL']]) {
  engineTest(`the batch's states in ${lang}, and what fits on one screen`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    const page = await w.page(browser, { locale, width: 1280, height: 800 });
    page.on('dialog', (d) => d.accept());
    await page.check('#provision');
    await page.fill('#batchNetwork', '300');
    await page.fill('#batchFrom', '20');
    await page.fill('#batchTo', '40');
    await page.click('#batchStart');
    await waitFor(() => page.$eval('#planDialog', (d) => d.open), { timeout: 2000, what: 'the plan dialog' });
    await shoot(page, lang, 'batch-plan');
    await page.click('#planOk');
    await shoot(page, lang, 'batch-waiting');

    // A tag that fails its verification: the failure, with the page's words.
    const failing = await w.startTag('COM7', ['--id', '0', '--network', '0', '--wrong-reads', '1000', '--ranging', '300']);
    await waitFor(async () => page.evaluate(() => document.activeElement?.id === 'apply'), { timeout: 10000, what: 'the proposal' });
    await shoot(page, lang, 'batch-proposed');
    await page.keyboard.press('Enter');
    await page.waitForTimeout(1500);
    await shoot(page, lang, 'batch-progress');
    await waitFor(async () => (await box(page, 'state')).look === 'bad', { timeout: 60000, what: 'the failed apply' });
    await shoot(page, lang, 'batch-failed');
    failing.proc.kill('SIGTERM');
    await failing.exited;
    await waitFor(async () => page.$eval('#apply', (b) => b.disabled), { timeout: 5000, what: 'the tag seen gone' });
    await shoot(page, lang, 'batch-gone');

    // The next tag keeps what it is given; back from its restart it is let go.
    await w.startTag('COM7', ['--id', '0', '--network', '0', '--restart-delay', '3500']);
    await waitFor(async () => page.evaluate(() => document.activeElement?.id === 'apply'), { timeout: 10000, what: 'the next proposal' });
    await page.keyboard.press('Enter');
    await waitFor(async () => (await box(page, 'current')).look === 'act', { timeout: 40000, what: 'the tag let go' });
    await shoot(page, lang, 'batch-done');

    // Connected again, with the log full of the apply, and two records.
    await page.uncheck('#provision');
    await page.click('#connect');
    await waitFor(() => page.$eval('#apply', (b) => !b.disabled), { timeout: 15000, what: 'the settings read' });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.evaluate(() => window.scrollTo(0, 0));
    const wide = await layout(page);
    assert.ok(wide.firstRecordBottom !== null && wide.firstRecordBottom <= wide.height, `the newest record on the first screen: ${JSON.stringify(wide)}`);
    assert.ok(wide.applyBottom <= wide.height, `Apply on the first screen: ${JSON.stringify(wide)}`);
    assert.deepEqual([wide.wordsSplit, wide.verifiedWrapped], [[], 0]);
    await page.screenshot({ path: artifactPath(page, `${lang}-station-1280x800`) });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(100);
    assert.deepEqual(await overflow(page), [], `${lang} connected at 390 px`);
    const narrow = await layout(page);
    assert.ok(narrow.stateToApply <= narrow.height, `the state box and Apply on one screen: ${JSON.stringify(narrow)}`);
    assert.deepEqual([narrow.wordsSplit, narrow.verifiedWrapped], [[], 0]);
    await screenshot(page, `${lang}-station-390`);
    assert.deepEqual(page.errors, []);
  }));
}
