// A batch knows a tag by its USB serial number when the port has one: a
// recycled tag that holds the values another tag was given, but has
// another serial number, is a new tag. A port without one whose tag holds
// values the record shows is asked about, never let go in silence.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withWorld, engineTest, box, waitFor, startBatch } from './harness.mjs';

const focused = (page) => page.evaluate(() => document.activeElement?.id);

for (const [lang, locale, letGo] of [
  ['en', 'en-US', /^This tag \(Tag\s20,\sNetwork\s0300\) was configured at /],
  ['he', 'he-IL', /^תג זה \(Tag\s20,\sNetwork\s0300\) הוגדר בשעה /],
]) {
  engineTest(`a tag with the same values but another serial number gets the next free ID (${lang})`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    const page = await w.page(browser, { locale });
    await startBatch(page, '300', 20, 30);
    const first = await w.startTag('COM7', ['--serial', 'SN-A', '--id', '0', '--network', '0', '--restart-delay', '3500']);
    await waitFor(async () => (await focused(page)) === 'apply', { timeout: 15000, what: 'SN-A proposed' });
    assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], ['20', '0300']);
    await page.click('#apply');
    // Back from its restart under its own serial number: known, and let go.
    await waitFor(async () => letGo.test((await box(page, 'state')).text), { timeout: 60000, what: 'SN-A let go' });
    assert.equal((await w.api('/api/status')).connected, false);
    first.proc.kill('SIGTERM');
    await first.exited;
    await waitFor(async () => !(await page.$$eval('#port option', (os) => os.map((o) => o.value))).includes('COM7'), { timeout: 5000, what: 'COM7 gone' });

    // Another tag on the same COM name, holding 20 / 0300 too: a new tag.
    await w.startTag('COM7', ['--serial', 'SN-B', '--id', '20', '--network', '300']);
    await waitFor(async () => (await focused(page)) === 'apply', { timeout: 15000, what: 'SN-B proposed' });
    assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], ['21', '0300']);
    assert.equal((await w.api('/api/status')).connected, true);
    assert.equal(await page.$eval('#tagDialog', (d) => d.open), false, 'a serial number leaves nothing to ask');
    assert.deepEqual(page.errors, []);
  }));
}

for (const [lang, locale, question, letGo] of [
  ['en', 'en-US', 'Tag 44 / 0730 was given to a tag at 06:32:00 — is this the same tag?',
    'This tag (Tag\u00a044,\u00a0Network\u00a00730) was configured at 06:32:00 and has been disconnected. You can plug in the next tag.'],
  ['he', 'he-IL', 'Tag 44 / 0730 ניתן לתג בשעה 06:32:00 — האם זה אותו תג?',
    'תג זה (Tag\u00a044,\u00a0Network\u00a00730) הוגדר בשעה 06:32:00 ונותק. אפשר לחבר את התג הבא.'],
]) {
  engineTest(`a tag without a serial number whose values the record shows is asked about (${lang})`, ({ browser }) => withWorld(async (w) => {
    // Another station's line in the folder: Tag 44 on 0730, this morning.
    const folder = path.join(w.dir, 'records');
    fs.mkdirSync(folder);
    fs.writeFileSync(path.join(folder, 'LAB-9.jsonl'),
      JSON.stringify({ at: '2026-12-19T06:32:00+02:00', station: 'LAB-9', run: 'abcdefgh', seq: 1, port: 'COM3', toId: 44, toNetwork: '0730', ok: true }) + '\n');
    await w.startApp();
    const page = await w.page(browser, { locale });
    const applies = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/apply') applies.push(r.url()); });
    await startBatch(page, '730', 40, 50);

    for (const answer of ['sameTag', 'anotherTag']) {
      const tag = await w.startTag('COM7', ['--id', '44', '--network', '730']);
      await waitFor(() => page.$eval('#tagDialog', (d) => d.open), { timeout: 15000, what: 'the question' });
      assert.equal(await page.textContent('#sameTagText'), question);
      assert.equal(await focused(page), 'anotherTag');
      assert.equal(await page.textContent('#sameTag'), lang === 'en' ? 'Same tag' : 'אותו תג');
      await page.click('#' + answer);
      assert.equal(await page.$eval('#tagDialog', (d) => d.open), false);
      if (answer === 'sameTag') {
        // The same tag: let go, nothing written.
        await waitFor(async () => (await box(page, 'state')).text === letGo, { timeout: 5000, what: 'let go' });
        assert.equal((await w.api('/api/status')).connected, false);
        tag.proc.kill('SIGTERM');
        await tag.exited;
        await waitFor(async () => !(await page.$$eval('#port option', (os) => os.map((o) => o.value))).includes('COM7'), { timeout: 5000, what: 'COM7 gone' });
      } else {
        // Another tag: the batch's next free ID, 40 (44 is taken).
        await waitFor(async () => (await focused(page)) === 'apply', { timeout: 5000, what: 'the proposal' });
        assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], ['40', '0730']);
        assert.equal((await w.api('/api/status')).connected, true);
      }
    }
    assert.deepEqual(applies, []);
    assert.deepEqual(page.errors, []);
  }));
}
