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
    await page.evaluate(() => refreshHistory());
    await waitFor(async () => (await page.$$('#history tbody tr')).length === 2, { timeout: 5000, what: 'two rows' });
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(100);
      assert.deepEqual(await overflow(page), [], `${lang} record at ${width} px`);
      const card = page.locator('section:nth-of-type(4)');
      const fits = await card.evaluate((c) => [...c.querySelectorAll('td, th')].every((td) => td.scrollWidth <= td.clientWidth + 1));
      assert.ok(fits, `${lang} record cells fit at ${width} px`);
      await card.screenshot({ path: artifactPath(page, `${lang}-record-${width}`) });
    }

    await page.click('#exit');
    await shoot(page, lang, 'closed');
  }));
}
