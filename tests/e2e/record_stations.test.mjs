// Two stations on one shared record folder: two programs with their own
// station names and tags, configuring tags on one network by turns, as two
// technicians do. No ID is given twice, and each sees the other's entries.
// And two programs with one station name (two computers of one name on a
// synced folder): the one that finds the other on the station's file says
// so and writes a file of its own, and no apply is lost, not even when the
// sync keeps the other computer's copy of the file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { call, startProgram, startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { logTexts, post } from './tag_support.mjs';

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

// The applies of a record file (its restart lines left out).
const appliesIn = (file) => readFileSync(file, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l))
  .filter((l) => l.toId !== undefined);

test('two programs with one station name part ways, say so, and lose no apply', async () => {
  const folder = tempDir('pv-shared-');
  const a = await station(folder, 'LAB');
  const b = await station(folder, 'LAB');
  try {
    const shared = join(folder, 'LAB.jsonl');
    await configureNext(a);
    const [first] = appliesIn(shared);
    const runA = first.run;
    // B began before A's line was written: its append finds it and goes to
    // a file of B's own (the apply's reply says saved: it is, there).
    await configureNext(b);
    const names = readdirSync(folder).sort();
    assert.equal(names.length, 2, names.join(' '));
    const [, runB] = names[0].match(/^LAB-([a-km-np-z2-9]{8})\.jsonl$/) ?? [];
    assert.ok(runB && runB !== runA, names.join(' '));
    assert.deepEqual(appliesIn(shared).map((l) => [l.run, l.toId]), [[runA, 0]]);
    assert.deepEqual(appliesIn(join(folder, names[0])).map((l) => [l.station, l.run, l.toId]), [['LAB', runB, 1]]);
    const sayB = `another program also writes LAB.jsonl (run ${runA}, writing since ${first.at.slice(11, 16)}); ` +
      `this program now writes LAB-${runB}.jsonl: give each computer its own station name (ZORIVANTEL_PV_STATION)`;
    const seenB = (await call(b.prog, '/api/records')).json;
    assert.deepEqual([seenB.problem, seenB.stationProblem, seenB.saveProblem, seenB.kept], [sayB, sayB, '', 0]);
    assert.ok((await logTexts(b.prog)).includes(`record: ${sayB}`));
    assert.equal((await call(a.prog, '/api/records')).json.problem, '');

    // The sync keeps the other computer's copy of LAB.jsonl, with an apply
    // of a third run and without A's: A's keeper finds it, says so and
    // writes its apply again in a file of its own.
    const theirs = JSON.stringify({ at: '2026-12-19T10:32:05+02:00', station: 'LAB', run: 'x7k2m9qa', seq: 1, port: 'COM3',
      description: '', serial: '', fromId: -1, fromNetwork: '', toId: 2, toNetwork: '0300', ok: true, error: '', version: '1.0.0' }) + '\n';
    writeFileSync(join(folder, 'copy.tmp'), theirs);
    renameSync(join(folder, 'copy.tmp'), shared);
    const sayA = 'another program also writes LAB.jsonl (run x7k2m9qa, writing since 10:32); ' +
      `this program now writes LAB-${runA}.jsonl (its earlier lines again too): give each computer its own station name (ZORIVANTEL_PV_STATION)`;
    await waitFor(async () => (await call(a.prog, '/api/records')).json.problem === sayA, { what: 'A saying so', timeout: 10000 });
    assert.ok((await logTexts(a.prog)).includes(`record: ${sayA}`));
    assert.deepEqual(appliesIn(join(folder, `LAB-${runA}.jsonl`)).map((l) => [l.run, l.seq, l.toId]), [[runA, 1, 0]]);
    assert.equal(readFileSync(shared, 'utf8'), theirs);

    // Each program sees every apply once, all of station LAB, and proposes
    // none of their IDs again.
    for (const s of [a, b]) {
      const r = await waitFor(async () => {
        const got = (await call(s.prog, '/api/records?network=0300')).json;
        return got.entries.length === 3 ? got : null;
      }, { what: 'every apply', timeout: 10000 });
      assert.deepEqual(r.stations, ['LAB']);
      assert.deepEqual(r.entries.map((e) => [e.station, e.run, e.toId, e.saved]).sort(),
        [['LAB', runA, 0, true], ['LAB', runB, 1, true], ['LAB', 'x7k2m9qa', 2, true]].sort());
      const next = (await call(s.prog, '/api/next-free?network=0300&after=-1')).json;
      assert.deepEqual([next.id, next.taken], [3, [0, 1, 2]]);
    }
    // A's next apply goes to its own file too.
    a.last = -1;
    await configureNext(a);
    assert.deepEqual(appliesIn(join(folder, `LAB-${runA}.jsonl`)).map((l) => l.toId), [0, 3]);
    assert.equal(readFileSync(shared, 'utf8'), theirs);
  } finally {
    for (const s of [a, b]) {
      s.prog.kill();
      s.sim.stop();
    }
  }
});
