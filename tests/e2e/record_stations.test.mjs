// Two stations on one shared record folder: two programs with their own
// station names and tags, configuring tags on one network by turns, as two
// technicians do. No ID is given twice, and each sees the other's entries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { call, startProgram, startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { post } from './tag_support.mjs';

async function station(folder, name) {
  const comDir = tempDir('pv-com-');
  const sim = await startTagsim(comDir, ['--id', '63', '--network', '1', '--restart-delay', '100']);
  const prog = await startProgram({ comDir, env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: name } });
  return { name, sim, prog, last: -1, given: [] };
}

// The page's round for one tag: the proposal, then connect, read and apply it.
async function configureNext(s) {
  const next = await call(s.prog, `/api/next-free?network=0300&after=${s.last}`);
  assert.equal(next.status, 200, next.text);
  assert.notEqual(next.json.id, null, 'IDs left');
  await waitFor(async () => (await post(s.prog, '/api/connect', { port: 'com7' })).status === 200,
    { what: `${s.name}'s tag back from its restart`, interval: 50 });
  const read = await post(s.prog, '/api/read');
  assert.equal(read.status, 200, read.text);
  const applied = await post(s.prog, '/api/apply', { id: next.json.id, network: '0300', expectedId: read.json.config.id });
  assert.equal(applied.status, 200, applied.text);
  assert.equal(applied.json.record, '');
  s.last = next.json.id;
  s.given.push(next.json.id);
}

test('two stations on one folder give no ID twice and each sees the other\'s entries', async () => {
  const folder = tempDir('pv-shared-');
  const a = await station(folder, 'LAB-1');
  const b = await station(folder, 'LAB-2');
  // Each station's next proposal comes after the other's apply has
  // replied, the pace of two technicians on one site; the proposals of a
  // station that has not given an ID yet start from the lowest.
  for (let round = 0; round < 3; round++) {
    await configureNext(a);
    await configureNext(b);
  }
  const all = [...a.given, ...b.given];
  assert.equal(new Set(all).size, all.length, `an ID given twice: ${a.given} / ${b.given}`);
  assert.deepEqual(a.given, [0, 2, 4]);
  assert.deepEqual(b.given, [1, 3, 5]);
  assert.deepEqual(readdirSync(folder).sort(), ['LAB-1.jsonl', 'LAB-2.jsonl']);
  for (const s of [a, b]) {
    const r = await waitFor(async () => {
      const got = (await call(s.prog, '/api/records?network=0300')).json;
      return got.entries.length === 6 ? got : null;
    }, { what: `${s.name} seeing every entry`, timeout: 6000 });
    assert.deepEqual(r.stations, ['LAB-1', 'LAB-2']);
    assert.deepEqual(r.entries.map((e) => [e.station, e.toId]).reverse(),
      all.map((_, i) => (i % 2 ? ['LAB-2', b.given[(i - 1) / 2]] : ['LAB-1', a.given[i / 2]])));
    // Only this run's own applies in the run's record.
    assert.deepEqual((await call(s.prog, '/api/history')).json.entries.map((e) => e.toId), s.given);
  }
});
