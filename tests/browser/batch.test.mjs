// A batch with provisioning on: the technician sets the batch's network and
// range once and confirms its plan once, in the page's own dialog; three
// simulated tags plugged in one after the other then get Tag IDs 20, 21, 22
// on that network with one Enter each and nothing typed; each tag, back
// from its restart, is recognised and let go.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { withWorld, engineTest, box, waitFor, recordStates, requestBodies, startBatch } from './harness.mjs';

// The values in parentheses stay on one line (no-break spaces).
const recognised = (id, time) => `This tag (Tag\u00a0${id},\u00a0Network\u00a00300) was configured at ${time} and has been disconnected. You can plug in the next tag.`;

for (const [lang, locale, plan] of [
  ['en', 'en-US', 'Each tag plugged in gets the next free Tag ID from 20 to 40 on network 0300; IDs already given are skipped.'],
  ['he', 'he-IL', 'כל תג שיחובר יקבל את ה־Tag ID הפנוי הבא מ־20 עד 40 ברשת 0300; מספרים שכבר ניתנו ידולגו.'],
]) {
  engineTest(`three tags in a row (${lang}): the plan confirmed once, then one Enter a tag`, ({ browser }) => withWorld(async (w) => {
    await w.startApp();
    const page = await w.page(browser, { locale });
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    const applies = requestBodies(page, '/api/apply');
    const focused = () => page.evaluate(() => document.activeElement?.id);
    // Before the plan is confirmed, a tag that appears is not connected.
    assert.equal(await startBatch(page, '300', 20, 40), plan);
    assert.equal(await page.$eval('#planDialog', (d) => d.open), false);
    assert.deepEqual(await page.$$eval('#batch input', (is) => is.map((i) => [i.value, i.disabled])), [['0300', true], ['20', true], ['40', true]]);
    assert.equal((await box(page, 'state')).look, 'act', 'the page waits for a tag');
    const states = await recordStates(page);
    const perTag = [];

    for (const [i, name] of ['COM7', 'COM8', 'COM9'].entries()) {
      const t0 = Date.now();
      // Plugged in: every tag comes as the factory left it. Its restart keeps
      // the line down for 3.5 s, as a USB device takes a while to come back,
      // so that a 1.5-s tick sees it gone.
      const stateFile = path.join(w.dir, `${name}.json`);
      const tag = await w.startTag(name, ['--id', '0', '--network', '0', '--restart-delay', '3500', '--state-file', stateFile]);
      // Connected, read and given its proposal without a click; the focus waits on Apply.
      await waitFor(async () => (await focused()) === 'apply', { timeout: 10000, what: `${name} connected by itself` });
      assert.equal(await page.$eval('#port', (s) => s.value), name);
      assert.match((await box(page, 'current')).text, lang === 'en' ? /^Tag 0 \/ Network 0000 / : /^תג 0 \/ רשת 0000 /, 'the box shows what the tag holds');
      assert.deepEqual([await page.inputValue('#tagId'), await page.inputValue('#networkId')], [String(20 + i), '0300']);
      await page.keyboard.press('Enter');
      await waitFor(async () => /^(Tag updated|התג עודכן)/.test((await box(page, 'state')).text), { timeout: 60000, what: `${name} applied` });
      assert.equal(await focused(), 'state', 'while the tag restarts nothing invites a press');
      const entry = (await w.api('/api/history')).entries.at(-1);
      assert.deepEqual([entry.port, entry.toId, entry.toNetwork, entry.ok], [name, 20 + i, '0300', true]);

      // From the apply on, until the check after the restart is done, the
      // page says to leave the tag plugged in, with the time left.
      assert.equal(await page.$eval('#checkRow', (r) => r.hidden), false);
      assert.match(await page.textContent('#checkText'), lang === 'en'
        ? new RegExp(`^Checking Tag ${20 + i} / Network 0300 on ${name} after its restart — (about|at most) \\d+ s left$`)
        : new RegExp(`^בודק את Tag ${20 + i} / Network 0300 ב־${name} לאחר האתחול — נותרו (כ־|לכל היותר )\\d+ שניות$`));
      // Back from its restart, the tag is connected again, recognised and
      // let go; the next tag is asked for once the check is done.
      await waitFor(async () => /(You can plug in the next tag|אפשר לחבר את התג הבא)\.$/.test((await box(page, 'state')).text),
        { timeout: 25000, what: `${name} recognised and checked` });
      assert.equal((await box(page, 'state')).look, 'act');
      assert.equal(await page.$eval('#checkRow', (r) => r.hidden), true);
      assert.equal((await w.api('/api/history')).entries.at(-1).restart, 'confirmed');
      if (lang === 'en') {
        assert.equal((await box(page, 'state')).text, recognised(20 + i, entry.time));
        assert.deepEqual(await box(page, 'current'), {
          text: `Tag\u00a0${20 + i}\u00a0/\u00a0Network\u00a00300 was configured and verified at ${entry.time}, and the tag has been let go. Plug in the next tag.`,
          look: 'act',
        });
      }
      assert.equal((await w.api('/api/status')).connected, false);
      assert.equal(await page.$eval('#apply', (b) => b.disabled), true);
      assert.notEqual(await focused(), 'connect', 'the focus does not invite connecting the finished tag again');
      const saved = JSON.parse(fs.readFileSync(stateFile, 'utf8')).saved;
      assert.deepEqual([saved.id, saved.network], [20 + i, 300]);

      // Unplugged: the simulated tag removes its link as it ends.
      tag.proc.kill('SIGTERM');
      await tag.exited;
      await waitFor(async () => !(await page.$$eval('#port option', (os) => os.map((o) => o.value))).includes(name), { timeout: 5000, what: `${name} gone from the list` });
      perTag.push(Date.now() - t0);
    }
    console.log(`batch of three: per tag ${perTag.join(', ')} ms`);

    assert.deepEqual((await applies()).map((b) => JSON.parse(b)), [
      { id: 20, network: '0300', expectedId: 0 },
      { id: 21, network: '0300', expectedId: 0 },
      { id: 22, network: '0300', expectedId: 0 },
    ]);
    // The plan covered every change of Tag ID: no browser dialog at all.
    assert.deepEqual(dialogs, []);
    assert.equal((await states()).filter((s) => /^(This tag|תג זה).*(You can plug in the next tag|אפשר לחבר את התג הבא)\.$/.test(s)).length, 3);
    const record = (await w.api('/api/history')).entries;
    assert.deepEqual(record.map((e) => [e.seq, e.port, e.fromId, e.fromNetwork, e.toId, e.toNetwork, e.ok]), [
      [1, 'COM7', 0, '0000', 20, '0300', true],
      [2, 'COM8', 0, '0000', 21, '0300', true],
      [3, 'COM9', 0, '0000', 22, '0300', true],
    ]);
    assert.deepEqual(page.errors, []);
  }));
}

engineTest('with the box off, a port that appears is only chosen, never connected', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  const connects = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/connect') connects.push(r.url()); });
  await page.waitForTimeout(300);
  await w.startTag('COM7', ['--id', '5', '--network', '1234']);
  await waitFor(async () => (await page.$eval('#port', (s) => s.value)) === 'COM7', { timeout: 5000, what: 'COM7 chosen' });
  await page.waitForTimeout(3200);
  assert.deepEqual(connects, []);
  assert.equal((await w.api('/api/status')).connected, false);
  assert.deepEqual(await box(page, 'state'), { text: 'Disconnected', look: 'warn' });
}));

engineTest('the batch plan: fields at fault are refused where they are; Cancel and Escape start nothing', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  const page = await w.page(browser);
  const connects = requestBodies(page, '/api/connect');
  await page.check('#provision');
  assert.deepEqual(await page.$$eval('#batch input', (is) => is.map((i) => i.value)), ['', '0', '63'], 'the range is 0 to 63 by default');
  const invalid = () => page.$$eval('#batch input', (is) => is.filter((i) => i.getAttribute('aria-invalid') === 'true').map((i) => i.id));
  // [network, from, to, the fields at fault]
  for (const [network, from, to, bad] of [['', '0', '63', ['batchNetwork']], ['300', '40', '20', ['batchTo']], ['300', '70', '63', ['batchFrom']]]) {
    await page.fill('#batchNetwork', network);
    await page.fill('#batchFrom', from);
    await page.fill('#batchTo', to);
    // Enter in a field of the batch starts it, as the button does.
    await page.focus('#batchTo');
    await page.keyboard.press('Enter');
    assert.deepEqual(await invalid(), bad, `${network} ${from} ${to}`);
    assert.equal(await page.$eval('#planDialog', (d) => d.open), false);
    assert.deepEqual(await box(page, 'state'), {
      text: 'The batch needs a Network ID of four digits and Tag IDs from 0 to 63, the first no larger than the last.', look: 'bad',
    });
  }
  await page.fill('#batchFrom', '20');
  await page.fill('#batchTo', '40');
  for (const how of ['Cancel', 'Escape']) {
    await page.click('#batchStart');
    assert.equal(await page.$eval('#planDialog', (d) => d.open), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'planOk', 'Enter would confirm');
    if (how === 'Cancel') await page.click('#planCancel');
    else await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#planDialog', (d) => d.open), false, how);
    assert.deepEqual(await page.$$eval('#batch input, #batchStart', (is) => is.map((i) => i.disabled)), [false, false, false, false], `${how}: the fields stay open`);
  }
  // No batch started: a tag that appears is chosen, not connected.
  await w.startTag('COM7', ['--id', '0', '--network', '0']);
  await waitFor(async () => (await page.$eval('#port', (s) => s.value)) === 'COM7', { timeout: 5000, what: 'COM7 chosen' });
  await page.waitForTimeout(1700);
  assert.deepEqual(await connects(), []);
  // The page says translate=no, so no translation offer covers it.
  assert.equal(await page.getAttribute('html', 'translate'), 'no');
  assert.deepEqual(page.errors, []);
}));
