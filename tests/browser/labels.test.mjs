// The labels' document in the browser: as many labels as tags, each with a
// QR code that decodes back to its network/tagId/serial; laid out on the
// sheet when printed; and the All records view's link to it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import jsQR from 'jsqr';
import AxeBuilder from '@axe-core/playwright';
import { withWorld, engineTest, waitFor, readPng } from './harness.mjs';

// A plan of 26 rows (two sheets of 3 x 8), one serial not ASCII, and the
// record of another station where three of its tags hold their IDs on 0300.
function writeFolder(folder) {
  fs.mkdirSync(path.join(folder, 'plans'), { recursive: true });
  const rows = Array.from({ length: 26 }, (_, i) => `SN-${1000 + i},${i},${i < 20 ? '0300' : '0301'},Forklift ${i}`);
  rows[5] = 'Ünï-5,5,0300,Kran "5"';
  fs.writeFileSync(path.join(folder, 'plans', 'site.csv'), `serial,tagId,network,label\n${rows.join('\n')}\n`);
  let seq = 0;
  const lines = [];
  for (const [serial, toId] of [['SN-1007', 7], ['SN-1011', 11], ['Ünï-5', 5]]) {
    seq += 1;
    lines.push(JSON.stringify({
      at: `2026-12-18T09:0${seq}:00+02:00`, station: 'LAB-2', run: 'k3v9x2qa', seq, port: 'COM4', description: '',
      serial, fromId: 0, fromNetwork: '0001', toId, toNetwork: '0300', ok: true, error: '', version: '1.0.2',
    }));
    lines.push(JSON.stringify({ at: `2026-12-18T09:0${seq}:30+02:00`, station: 'LAB-2', run: 'k3v9x2qa', seq, restart: 'confirmed' }));
  }
  fs.writeFileSync(path.join(folder, 'LAB-2.jsonl'), lines.join('\n') + '\n');
}

async function openLabels(world, browser, query) {
  const page = await world.page(browser, { url: `${world.origin}/labels?${query}&token=${world.token}` });
  await page.waitForSelector('html[data-drawn="true"]');
  return page;
}

// The QR code the document drew on the label at index, decoded from a
// screenshot of it drawn large on a page of its own (the decoder wants a
// few pixels a module).
async function decode(page, index) {
  const svg = await page.locator('.label .qr svg').nth(index).evaluate((e) => e.outerHTML);
  const alone = await page.context().newPage();
  try {
    await alone.setContent(`<body style="margin:0;background:#fff">${svg}</body>`);
    const drawn = alone.locator('svg');
    await drawn.evaluate((e) => { e.style.display = 'block'; e.style.width = '400px'; e.style.height = '400px'; });
    const png = readPng(await drawn.screenshot());
    const rgba = new Uint8ClampedArray(png.width * png.height * 4);
    for (let y = 0; y < png.height; y++) {
      for (let x = 0; x < png.width; x++) rgba.set([...png.at(x, y), 255], (y * png.width + x) * 4);
    }
    const found = jsQR(rgba, png.width, png.height);
    assert.ok(found, `label ${index}: no QR code found`);
    return new TextDecoder().decode(new Uint8Array(found.binaryData));
  } finally {
    await alone.close();
  }
}

engineTest("a plan's labels: one per row, each QR code its network/tagId/serial, laid out on A4 in print", async ({ browser }) => {
  await withWorld(async (world) => {
    const records = path.join(world.dir, 'records');
    writeFolder(records);
    await world.startApp({ recordDir: records });
    const page = await openLabels(world, browser, 'plan=site');
    assert.equal(await page.locator('.label').count(), 26);
    assert.equal(await page.locator('.label .qr svg').count(), 26, 'every label has its code');
    assert.equal(await page.locator('.sheet').count(), 2);
    const texts = await page.$$eval('.label', (ls) => ls.map((l) => [l.dataset.qr, l.querySelector('.id').textContent, l.querySelector('.text').textContent]));
    assert.deepEqual(texts[5], ['0300/5/Ünï-5', '5', 'Kran "5"']);
    assert.deepEqual(texts[25], ['0301/25/SN-1025', '25', 'Forklift 25']);
    for (const i of [0, 5, 25]) assert.equal(await decode(page, i), texts[i][0], `label ${i}`);
    assert.deepEqual(page.errors, []);

    // Each label 70 x 37 mm, three to a row, eight rows to a sheet.
    const mmPx = 96 / 25.4;
    const box = await page.locator('.label').first().boundingBox();
    assert.ok(Math.abs(box.width - 70 * mmPx) < 1 && Math.abs(box.height - 37 * mmPx) < 1, JSON.stringify(box));
    const corners = await page.$$eval('.sheet', (sheets) => [...sheets[0].querySelectorAll('.label')].map((l) => {
      const r = l.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.top)];
    }));
    assert.equal(corners.length, 24);
    assert.equal(new Set(corners.map(([x]) => x)).size, 3, 'three columns');
    assert.equal(new Set(corners.map(([, y]) => y)).size, 8, 'eight rows');
    // In Chromium alone: axe, and printing (Playwright emulates the print
    // medium in Chromium alone; Firefox over BiDi keeps the screen's).
    if (page.engine === 'chromium') {
      // axe's rules, as for the page: nothing serious or critical.
      const { violations } = await new AxeBuilder({ page }).analyze();
      assert.deepEqual(violations.filter((v) => ['serious', 'critical'].includes(v.impact)).map((v) => v.id), []);
      // Printed, the note above the sheets goes.
      assert.equal(await page.locator('.about').isVisible(), true);
      await page.emulateMedia({ media: 'print' });
      assert.equal(await page.locator('.about').isVisible(), false);
      assert.equal(await page.locator('.label').count(), 26);
      // Printed to PDF, as the print dialog would: a sheet an A4 page.
      const pdf = (await page.pdf({ preferCSSPageSize: true })).toString('latin1');
      const pages = [...pdf.matchAll(/\/MediaBox\s*\[\s*0 0 ([\d.]+) ([\d.]+)\s*\]/g)].map((m) => [Math.round(m[1]), Math.round(m[2])]);
      assert.deepEqual(pages, [[595, 842], [595, 842]], 'two A4 pages (points)');
    }
  });
});

engineTest("a network's labels from the record, opened by the All records view's link", async ({ browser }) => {
  await withWorld(async (world) => {
    const records = path.join(world.dir, 'records');
    writeFolder(records);
    fs.writeFileSync(path.join(records, 'plans', 'LAB-1.use'), 'site\n');
    await world.startApp({ recordDir: records, station: 'LAB-1' });
    const page = await world.page(browser);
    await page.click('#recordViewAll');
    assert.equal(await page.locator('#labelsLink').isVisible(), false, 'no link before a network is chosen');
    await page.fill('#recordsNetwork', '0300');
    await waitFor(() => page.locator('#labelsLink').isVisible(), { what: 'the labels link' });
    const [labels] = await Promise.all([page.context().waitForEvent('page'), page.click('#labelsLink')]);
    await labels.waitForSelector('html[data-drawn="true"]');
    assert.equal(new URL(labels.url()).searchParams.get('network'), '0300');
    assert.equal(await labels.getAttribute('html', 'dir'), 'ltr');
    // The plan of the station is in use: its labels stand beside the tags.
    const got = await labels.$$eval('.label', (ls) => ls.map((l) => [l.dataset.qr, l.querySelector('.text')?.textContent ?? '']));
    assert.deepEqual(got, [['0300/5/Ünï-5', 'Kran "5"'], ['0300/7/SN-1007', 'Forklift 7'], ['0300/11/SN-1011', 'Forklift 11']]);
    assert.equal(await decode(labels, 2), '0300/11/SN-1011');

    // In Hebrew the link opens the document in Hebrew, right to left.
    await page.click('[data-lang=he]');
    await waitFor(async () => new URL(await page.locator('#labelsLink').evaluate((a) => a.href)).searchParams.get('lang') === 'he', { what: 'the link in Hebrew' });
    const [inHebrew] = await Promise.all([page.context().waitForEvent('page'), page.click('#labelsLink')]);
    await inHebrew.waitForSelector('html[data-drawn="true"]');
    assert.equal(await inHebrew.getAttribute('html', 'dir'), 'rtl');
    assert.equal(await inHebrew.locator('.label').count(), 3);
  });
});
