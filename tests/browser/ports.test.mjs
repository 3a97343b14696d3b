// Telling ports apart on the page: the line under the port list describes
// the chosen port, and while nothing is connected the list follows plug and
// unplug on the page's own tick, without rebuilding itself when nothing
// changed.
import assert from 'node:assert/strict';
import { withWorld, engineTest, waitFor, sleep } from './harness.mjs';

const TICK = 1500;
const CH340 = ['--description', 'USB-SERIAL CH340', '--manufacturer', 'wch.cn',
  '--vid', '1a86', '--pid', '7523', '--serial', 'A50285BI'];
const FTDI = ['--description', 'FT232R USB UART', '--manufacturer', 'FTDI',
  '--vid', '0403', '--pid', '6001', '--serial', 'A9XK21QZ'];
const CH340_LINE = 'USB-SERIAL CH340 · 1A86:7523 · SN A50285BI';
const FTDI_LINE = 'FT232R USB UART · 0403:6001 · SN A9XK21QZ';

async function portList(page) {
  return page.$$eval('#port option', (os) => os.map((o) => [o.value, o.textContent, o.selected]));
}
const chosen = (page) => page.$eval('#port', (el) => el.value);
const infoLine = (page) => page.$eval('#portInfo', (el) => el.textContent);

// Unplugging: the simulated tag removes its link and its device as it ends.
async function unplug(tag) {
  tag.proc.kill('SIGTERM');
  await tag.exited;
}

engineTest('the line under the list describes the chosen port, in the page\'s language', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  await w.startTag('COM3', CH340);
  await w.startTag('COM7', FTDI);
  await w.startTag('COM9');
  const page = await w.page(browser);
  await waitFor(async () => (await infoLine(page)) === CH340_LINE, { timeout: 5000, what: 'the first port described' });
  // The entries stay the bare COM names.
  assert.deepEqual(await portList(page), [['COM3', 'COM3', true], ['COM7', 'COM7', false], ['COM9', 'COM9', false]]);
  await page.selectOption('#port', 'COM7');
  assert.equal(await infoLine(page), FTDI_LINE);
  await page.selectOption('#port', 'COM9');
  assert.equal(await infoLine(page), '', 'a pseudo-terminal with no details');
  await page.selectOption('#port', 'COM7');
  await page.click('[data-lang="he"]');
  assert.equal(await infoLine(page), 'FT232R USB UART · 0403:6001 · מס׳ סידורי A9XK21QZ');
  await page.click('[data-lang="en"]');
  assert.equal(await infoLine(page), FTDI_LINE);
  // The Refresh Ports button keeps the choice and the description.
  await page.click('#refresh');
  await page.waitForTimeout(300);
  assert.deepEqual([await chosen(page), await infoLine(page)], ['COM7', FTDI_LINE]);
  assert.deepEqual(page.errors, []);
}));

engineTest('a tag plugged in while the page is open is chosen within two ticks; unplugging it moves the choice to the first', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  await w.startTag('COM3', CH340);
  const page = await w.page(browser);
  await waitFor(async () => (await infoLine(page)) === CH340_LINE, { timeout: 5000, what: 'COM3 described' });

  const plugged = Date.now();
  const second = await w.startTag('COM7', FTDI);
  await waitFor(async () => (await chosen(page)) === 'COM7', { timeout: 2 * TICK + 1000, what: 'COM7 chosen' });
  const took = Date.now() - plugged;
  assert.deepEqual(await portList(page), [['COM3', 'COM3', false], ['COM7', 'COM7', true]]);
  await waitFor(async () => (await infoLine(page)) === FTDI_LINE, { timeout: TICK + 1000, what: 'COM7 described' });
  assert.equal(await page.$eval('#connect', (b) => b.disabled), false, 'ready to connect the new tag');

  // A port that is not the chosen one goes and comes: the choice stays.
  const third = await w.startTag('COM5');
  await waitFor(async () => (await portList(page)).length === 3 && (await chosen(page)) === 'COM5', { timeout: 2 * TICK + 1000, what: 'COM5 listed' });
  await page.selectOption('#port', 'COM7');
  await unplug(third);
  await waitFor(async () => (await portList(page)).length === 2, { timeout: 2 * TICK + 1000, what: 'COM5 gone' });
  assert.equal(await chosen(page), 'COM7');

  // The chosen one goes: the first port becomes the choice, with its line.
  await unplug(second);
  await waitFor(async () => (await portList(page)).length === 1, { timeout: 2 * TICK + 1000, what: 'COM7 gone' });
  assert.deepEqual(await portList(page), [['COM3', 'COM3', true]]);
  await waitFor(async () => (await infoLine(page)) === CH340_LINE, { timeout: TICK + 1000, what: 'COM3 described again' });
  assert.deepEqual(page.errors, []);
  console.log(`# a plugged-in tag was chosen ${took} ms after its port appeared`);
}));

engineTest('nothing is rebuilt or rewritten while the ports stay the same', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  await w.startTag('COM3', CH340);
  await w.startTag('COM7', FTDI);
  const page = await w.page(browser);
  await waitFor(async () => (await infoLine(page)) === CH340_LINE, { timeout: 5000, what: 'the first port described' });
  await page.selectOption('#port', 'COM7');
  await waitFor(async () => (await infoLine(page)) === FTDI_LINE, { timeout: 1000, what: 'COM7 described' });

  let asked = 0;
  page.on('request', (r) => { if (/\/api\/(ports|port-info)$/.test(new URL(r.url()).pathname)) asked++; });
  await page.evaluate(() => {
    window.__portMutations = [];
    window.__select = document.getElementById('port');
    window.__options = [...window.__select.options];
    const note = (records) => { for (const r of records) window.__portMutations.push(`${r.type} on ${r.target.id || r.target.nodeName}`); };
    new MutationObserver(note).observe(window.__select, { childList: true, subtree: true, characterData: true });
    new MutationObserver(note).observe(document.getElementById('portInfo'), { childList: true, subtree: true, characterData: true });
  });
  await sleep(3 * TICK + 300);
  const after = await page.evaluate(() => ({
    mutations: window.__portMutations,
    sameSelect: document.getElementById('port') === window.__select,
    sameOptions: [...document.getElementById('port').options].every((o, i) => o === window.__options[i]),
    value: document.getElementById('port').value,
  }));
  assert.ok(asked >= 4, `the ticks asked for the ports and their details (${asked} requests)`);
  assert.deepEqual(after, { mutations: [], sameSelect: true, sameOptions: true, value: 'COM7' });
  assert.equal(await infoLine(page), FTDI_LINE);
}));

engineTest('while a port is connected the list stands still; after the disconnect it follows again', ({ browser }) => withWorld(async (w) => {
  await w.startApp();
  await w.startTag('COM3', CH340);
  const page = await w.page(browser);
  await waitFor(async () => (await infoLine(page)) === CH340_LINE, { timeout: 5000, what: 'COM3 described' });
  await page.click('#connect');
  await waitFor(() => page.$eval('#disconnect', (b) => !b.disabled), { timeout: 10000, what: 'connected' });
  await w.startTag('COM7', FTDI);
  await sleep(2 * TICK + 500);
  assert.deepEqual(await portList(page), [['COM3', 'COM3', true]], 'no change while connected');
  assert.equal(await infoLine(page), CH340_LINE, 'the line still describes the connected port');
  await page.click('#disconnect');
  await waitFor(async () => (await chosen(page)) === 'COM7', { timeout: 2 * TICK + 1000, what: 'COM7 chosen after the disconnect' });
  assert.deepEqual(await portList(page), [['COM3', 'COM3', false], ['COM7', 'COM7', true]]);
  assert.deepEqual(page.errors, []);
}));
