// A batch of simulated tags through the page, as a technician at the bench
// does it: plug a tag in, press what the page asks for, wait until the
// page lets the tag go, unplug it, plug in the next. It reports the seconds
// per tag (from plugging in to the page saying the next tag can come) and
// the keys per tag (every key pressed, click and dialog answer counts one;
// the batch's set-up is counted apart).
//
// Run (after building into BUILD, for example build/default):
//   node bench/page_batch.mjs --build BUILD [--tags 10] [--engine chromium]
// or with PV_EXE and PV_TAGSIM set instead of --build. Every tag comes as
// the factory left it (Tag 0, Network 0000); the batch gives Tag IDs from
// 20 on network 0300.
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string' },
    tags: { type: 'string', default: '10' },
    engine: { type: 'string', default: 'chromium' },
  },
});
if (opt.build) {
  process.env.PV_EXE ??= join(opt.build, 'pv-tag-configurator');
  process.env.PV_TAGSIM ??= join(opt.build, 'tools/tagsim/tagsim');
}
if (!process.env.PV_EXE || !process.env.PV_TAGSIM) {
  console.error('usage: node bench/page_batch.mjs --build BUILD_DIR (or set PV_EXE and PV_TAGSIM)');
  process.exit(2);
}
const { World, launchBrowser, waitFor } = await import('../tests/browser/harness.mjs');

const count = Number(opt.tags);
const first = 20;
const browser = await launchBrowser(opt.engine);
const w = new World();
await w.startApp();
const page = await w.page(browser);

let keys = 0;
const press = async (key) => { keys++; await page.keyboard.press(key); };
const type = async (text) => { keys += text.length; await page.keyboard.type(text); };
const click = async (selector) => { keys++; await page.click(selector); };
// A dialog of the browser is answered with Enter: one key.
page.on('dialog', (d) => { keys++; d.accept(); });
const stateText = () => page.$eval('#state', (el) => el.textContent);
const focused = () => page.evaluate(() => document.activeElement?.id ?? '');

// Set-up: provisioning on, and the batch's plan where the page has one.
await click('#provision');
const hasPlan = await page.$('#batchNetwork') !== null;
if (hasPlan) {
  await click('#batchNetwork');
  await type('0300');
  await click('#batchFrom');
  await press('Control+A');
  await type(String(first));
  await click('#batchTo');
  await press('Control+A');
  await type(String(first + count - 1));
  await press('Enter');
  await waitFor(() => page.$eval('#planDialog', (d) => d.open), { timeout: 5000, what: 'the plan dialog' });
  await press('Enter');
}
const setupKeys = keys;

const times = [];
const keysPerTag = [];
for (let i = 0; i < count; i++) {
  const name = 'COM' + (7 + (i % 2));
  const k0 = keys;
  const t0 = Date.now();
  const tag = await w.startTag(name, ['--id', '0', '--network', '0', '--restart-delay', '3500']);
  await waitFor(async () => !(await page.$eval('#apply', (b) => b.disabled)) && (await focused()) !== '',
    { timeout: 15000, what: `${name} connected by itself` });
  // Give the page the moment a person would take to look at it.
  await page.waitForTimeout(300);
  const proposed = [await page.inputValue('#tagId'), await page.inputValue('#networkId')];
  if (proposed[0] !== String(first + i) || proposed[1] !== '0300') {
    // The page proposes something else: type the values over it, from the
    // field where the focus is, and press Apply.
    if ((await focused()) !== 'tagId') await click('#tagId');
    await press('Control+A');
    await type(String(first + i));
    await press('Tab');
    await press('Control+A');
    await type('0300');
    await click('#apply');
  } else if ((await focused()) === 'apply') {
    await press('Enter');
  } else {
    await click('#apply');
  }
  await waitFor(async () => /^Tag updated/.test(await stateText()), { timeout: 60000, what: `${name} applied` });
  // Back from its restart, the tag is recognised and let go.
  await waitFor(async () => !(await w.api('/api/status')).connected && /^This tag/.test(await stateText()),
    { timeout: 30000, what: `${name} let go` });
  times.push(Date.now() - t0);
  keysPerTag.push(keys - k0);
  tag.proc.kill('SIGTERM');
  await tag.exited;
  await waitFor(async () => !(await page.$$eval('#port option', (os) => os.map((o) => o.value))).includes(name),
    { timeout: 5000, what: `${name} gone from the list` });
}
const record = (await w.api('/api/history')).entries.map((e) => `${e.toId}/${e.toNetwork}${e.ok ? '' : '!'}`);
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
console.log(`tags: ${count}  set-up keys: ${setupKeys}`);
console.log(`seconds per tag: mean ${(mean(times) / 1000).toFixed(2)}  each ${times.map((t) => (t / 1000).toFixed(1)).join(' ')}`);
console.log(`keys per tag: mean ${mean(keysPerTag).toFixed(2)}  each ${keysPerTag.join(' ')}`);
console.log(`keys per tag with the set-up shared out: ${((setupKeys + keysPerTag.reduce((a, b) => a + b, 0)) / count).toFixed(2)}`);
console.log(`record: ${record.join(' ')}`);
await w.close();
await browser.close();
