// The page's pure functions are tested in node (tests/page); this makes sure
// that what the page runs is those very functions, as the build inlined
// them: same names, same source text.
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
  const functions = Object.entries({ ...logic, ...several, ...texts }).filter(([, f]) => typeof f === 'function');
  const names = functions.map(([name]) => name);
  for (const name of ['nextFreeId', 'batchPlan', 'historyCsv', 'translate', 'rowView']) assert.ok(names.includes(name), `${name} is exported`);
  const inPage = await page.evaluate((list) => list.map((name) => {
    // A top-level function of the page's script is a property of its window.
    const f = window[name];
    return typeof f === 'function' ? f.toString() : null;
  }), names);
  functions.forEach(([name, f], i) => assert.equal(inPage[i], f.toString(), `${name} in the page`));
  assert.deepEqual(page.errors, []);
});
