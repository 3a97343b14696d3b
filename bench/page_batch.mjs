// A batch of simulated tags through the page, as a technician at the bench
// does it: plug a tag into the socket, press what the page asks for, wait
// until the page says the next tag can come, unplug it, and plug in the
// next one into the same socket (the same COM name) `gap` seconds later.
// It reports, for each gap, the seconds per tag (from plugging in to the
// page saying the next tag can come), the keys per tag (every key pressed,
// click and dialog answer counts one; the batch's set-up is counted apart)
// and how many tags the page took up by itself (connected and proposed
// without a click; a tag it missed costs a press of Connect).
//
// Run (after building into BUILD, for example build/default):
//   node bench/page_batch.mjs --build BUILD [--tags 10] [--gaps 0.3,0.8,2.5]
//     [--engine chromium] [--serials]
// or with PV_EXE and PV_TAGSIM set instead of --build. Every tag comes as
// the factory left it (Tag 0, Network 0000), without a USB serial number
// unless --serials gives each its own (without one, only the page's look
// at the port tells a swapped tag from the one before); its restart keeps
// the line down 3.5 s. The batch gives Tag IDs from 20 on network 0300; a
// fresh program for each gap.
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string' },
    tags: { type: 'string', default: '10' },
    gaps: { type: 'string', default: '0.3,0.8,2.5' },
    engine: { type: 'string', default: 'chromium' },
    serials: { type: 'boolean', default: false },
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
const { World, launchBrowser, waitFor, sleep } = await import('../tests/browser/harness.mjs');

const count = Number(opt.tags);
const gaps = opt.gaps.split(',').map(Number);
const first = 20;
const NEXT = /You can plug in the next tag\.$/;
const browser = await launchBrowser(opt.engine);
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;

async function day(gap) {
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

  // Set-up: provisioning on, and the batch's plan.
  await click('#provision');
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
  const setupKeys = keys;

  const times = [];
  const keysPerTag = [];
  let missed = 0;
  let tag = null;
  for (let i = 0; i < count; i++) {
    const k0 = keys;
    const args = ['--id', '0', '--network', '0', '--restart-delay', '3500'];
    if (opt.serials) args.push('--serial', `SN-${gap}-${i}`);
    const t0 = Date.now();
    tag = await w.startTag('COM7', args);
    const proposed = async () => !(await page.$eval('#apply', (b) => b.disabled)) && (await focused()) === 'apply';
    try {
      await waitFor(proposed, { timeout: 10000, what: `tag ${i + 1} taken up` });
    } catch {
      // Not taken up: the technician presses Connect.
      missed++;
      await click('#connect');
      await waitFor(proposed, { timeout: 15000, what: `tag ${i + 1} connected by hand` });
    }
    // Give the page the moment a person would take to look at it.
    await page.waitForTimeout(300);
    const values = [await page.inputValue('#tagId'), await page.inputValue('#networkId')];
    if (values[0] !== String(first + i) || values[1] !== '0300') throw new Error(`tag ${i + 1} proposed ${values.join(' / ')}`);
    await press('Enter');
    await waitFor(async () => /^Tag updated/.test(await stateText()), { timeout: 60000, what: `tag ${i + 1} applied` });
    // Back from its restart and checked: the page asks for the next tag.
    await waitFor(async () => !(await w.api('/api/status')).connected && NEXT.test(await stateText()),
      { timeout: 40000, what: `tag ${i + 1} let go` });
    times.push(Date.now() - t0);
    keysPerTag.push(keys - k0);
    // Unplugged, and the next one plugged into the same socket.
    tag.proc.kill('SIGTERM');
    await tag.exited;
    await sleep(gap * 1000);
  }
  const record = (await w.api('/api/history')).entries.map((e) => `${e.toId}/${e.toNetwork}${e.ok ? '' : '!'}:${e.restart}`);
  await w.close();
  return { gap, setupKeys, times, keysPerTag, missed, record };
}

console.log(`${count} tags, one socket (COM7), ${opt.serials ? 'each with its own serial number' : 'no serial numbers'}, ${opt.engine}`);
for (const gap of gaps) {
  const r = await day(gap);
  console.log(`gap ${r.gap} s: taken up by itself ${count - r.missed} of ${count}; seconds per tag mean ${(mean(r.times) / 1000).toFixed(2)} ` +
    `(each ${r.times.map((t) => (t / 1000).toFixed(1)).join(' ')}); keys per tag mean ${mean(r.keysPerTag).toFixed(2)} ` +
    `(each ${r.keysPerTag.join(' ')}); set-up keys ${r.setupKeys}`);
  console.log(`  record: ${r.record.join(' ')}`);
}
await browser.close();
