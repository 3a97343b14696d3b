// The page's pure functions are tested in node (tests/page); this makes sure
// that what the page runs is those very modules: same names, same source
// text, in the very module instances the page itself loaded.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { World, engineTest } from './harness.mjs';
import * as logic from '../../src/web/page/logic.js';
import * as texts from '../../src/web/page/texts.js';
import * as several from '../../src/web/page/several_logic.js';

const world = new World();
before(() => world.startApp());
after(() => world.close());

engineTest('every function that logic.js, several_logic.js and texts.js export runs in the page as written', async ({ browser }) => {
  const page = await world.page(browser);
  const modules = { 'logic.js': logic, 'several_logic.js': several, 'texts.js': texts };
  const functions = Object.fromEntries(Object.entries(modules).map(([file, m]) => [file,
    Object.entries(m).filter(([, f]) => typeof f === 'function').map(([name, f]) => [name, f.toString()])]));
  const names = Object.values(functions).flat().map(([name]) => name);
  for (const name of ['nextFreeId', 'batchPlan', 'historyCsv', 'translate', 'rowView']) assert.ok(names.includes(name), `${name} is exported`);
  const inPage = await page.evaluate(async (wanted) => {
    const out = {};
    for (const [file, list] of Object.entries(wanted)) {
      const m = await import('/page/' + file);
      out[file] = list.map(([name]) => [name, typeof m[name] === 'function' ? m[name].toString() : null]);
    }
    return out;
  }, functions);
  assert.deepEqual(inPage, functions);
  // The document loads its one script from the program's files, none inline.
  const scripts = await page.evaluate(() => [...document.scripts].map((s) => [s.type, s.getAttribute('src'), s.text]));
  assert.deepEqual(scripts, [['module', '/page/app.js', '']]);
  assert.deepEqual(page.errors, []);
});
