// Site plans through the real executable: a plan sent as CSV is checked,
// kept in the record folder's plans/ and chosen for this station; a plan
// with problems is refused whole and nothing is kept; the choice, the list
// and the removal; the map of a network's IDs and a plan's progress from
// the lines of other stations' record files.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { atEnd, call, startProgram, tempDir } from '../support/harness.mjs';
import { post } from './tag_support.mjs';

const sendPlan = (prog, text, { name, type = 'text/csv; charset=utf-8' } = {}) =>
  call(prog, `/api/site-plan${name === undefined ? '' : `?name=${encodeURIComponent(name)}`}`, {
    method: 'POST', body: text, headers: { 'Content-Type': type },
  });

// An apply line of another station, as its program writes it.
let seq = 0;
function line(fields) {
  seq += 1;
  return `${JSON.stringify({
    at: `2026-12-18T09:${String(seq % 60).padStart(2, '0')}:00+02:00`, station: 'LAB-2', run: 'k3v9x2qa', seq,
    port: 'COM4', description: '', serial: '', fromId: 0, fromNetwork: '0001', toId: 0, toNetwork: '0300', ok: true,
    error: '', version: '1.0.2', ...fields,
  })}\n`;
}
const restart = (s, outcome) =>
  `${JSON.stringify({ at: '2026-12-18T10:00:00+02:00', station: 'LAB-2', run: 'k3v9x2qa', seq: s, restart: outcome })}\n`;

async function program(folder) {
  const prog = await startProgram({ env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'LAB-1' } });
  atEnd(() => prog.kill());
  return prog;
}

describe('site plan', { concurrency: true }, () => {
  test('a sound plan is kept, used, listed, switched and removed; a bad one is refused whole', async () => {
    const folder = tempDir('pv-records-');
    const prog = await program(folder);

    const text = '\uFEFFlabel;network;serial;tagId\r\n"Forklift 12; north";0300;SN-A;4\r\nCrane;0300;SN-B;5\r\n';
    const kept = await sendPlan(prog, text, { name: 'hall-1' });
    assert.equal(kept.status, 200, kept.text);
    assert.deepEqual(kept.json.plan, {
      name: 'hall-1',
      rows: [
        { serial: 'SN-A', tagId: 4, network: '0300', label: 'Forklift 12; north' },
        { serial: 'SN-B', tagId: 5, network: '0300', label: 'Crane' },
      ],
    });
    assert.deepEqual(kept.json.problems, []);
    assert.equal(readFileSync(join(folder, 'plans', 'hall-1.csv'), 'utf8'), text);
    assert.equal(readFileSync(join(folder, 'plans', 'LAB-1.use'), 'utf8'), 'hall-1\n');

    // Without a name: "plan", which is then the one in use.
    assert.equal((await sendPlan(prog, 'serial,tagId,network\nSN-C,7,0301\n')).status, 200);
    let listed = await call(prog, '/api/site-plan');
    assert.deepEqual(listed.json, { ok: true, plans: ['hall-1', 'plan'], using: 'plan' });

    // Problems: refused as a whole, each named by its line, nothing kept.
    const bad = await sendPlan(prog, 'serial,tagId,network\nSN-D,64,0300\nSN-E,3,300\n', { name: 'bad' });
    assert.equal(bad.status, 400, bad.text);
    assert.equal(bad.json.ok, false);
    assert.deepEqual(bad.json.problems.map((p) => p.line), [2, 3]);
    assert.ok(!existsSync(join(folder, 'plans', 'bad.csv')));
    listed = await call(prog, '/api/site-plan');
    assert.equal(listed.json.using, 'plan', 'a refused plan does not change the plan in use');

    for (const [what, r, status] of [
      ['not CSV', await sendPlan(prog, 'serial,tagId,network\n', { type: 'application/json' }), 415],
      ['a path for a name', await sendPlan(prog, 'serial,tagId,network\nX,1,0001\n', { name: '../x' }), 400],
      ['a folder in the name', await sendPlan(prog, 'serial,tagId,network\nX,1,0001\n', { name: 'a/b' }), 400],
      ['no token', await call(prog, '/api/site-plan', { token: null }), 403],
      ['PUT', await call(prog, '/api/site-plan', { method: 'PUT' }), 405],
      ['using a plan that is not there', await post(prog, '/api/site-plan/use', { name: 'nothere' }), 404],
      ['removing one that is not there', await call(prog, '/api/site-plan?name=nothere', { method: 'DELETE' }), 404],
    ]) assert.equal(r.status, status, `${what}: ${r.text}`);
    assert.deepEqual(readdirSync(join(folder, 'plans')).sort(), ['LAB-1.use', 'hall-1.csv', 'plan.csv']);

    const chosen = await post(prog, '/api/site-plan/use', { name: 'hall-1' });
    assert.equal(chosen.status, 200, chosen.text);
    assert.equal((await call(prog, '/api/site-plan')).json.using, 'hall-1');
    // Removing the plan in use leaves none in use.
    const gone = await call(prog, '/api/site-plan?name=hall-1', { method: 'DELETE' });
    assert.equal(gone.status, 200, gone.text);
    assert.deepEqual((await call(prog, '/api/site-plan')).json, { ok: true, plans: ['plan'], using: '' });
    assert.equal((await post(prog, '/api/site-plan/use', { name: 'plan' })).status, 200);
    assert.equal((await post(prog, '/api/site-plan/use', { name: '' })).json.using, '');
  });

  test('the map and the progress show every state from every station\'s record and the plan', async () => {
    const folder = tempDir('pv-records-');
    // Another station's record: SN-1 given 1 (confirmed), SN-2 given 2 with
    // its restart unseen, SN-3 and SN-4 both given 3, SN-5 given 5 then
    // lost, SN-6 given 6 and later moved to 9 on 0301, SN-7 a failed apply
    // that wrote nothing (it still holds nothing by the record).
    seq = 0;
    let rec = '';
    rec += line({ serial: 'SN-1', toId: 1 }); rec += restart(seq, 'confirmed');
    rec += line({ serial: 'SN-2', toId: 2 }); rec += restart(seq, 'unseen');
    rec += line({ serial: 'SN-3', toId: 3 }); rec += restart(seq, 'confirmed');
    rec += line({ serial: 'SN-4', toId: 3 }); rec += restart(seq, 'confirmed');
    rec += line({ serial: 'SN-5', toId: 5 }); rec += restart(seq, 'lost');
    rec += line({ serial: 'SN-6', toId: 6 }); rec += restart(seq, 'confirmed');
    rec += line({ serial: 'SN-6', toId: 9, toNetwork: '0301' }); rec += restart(seq, 'confirmed');
    rec += line({ serial: 'SN-7', toId: 7, ok: false, error: 'no answer', tag: 'unchanged' });
    writeFileSync(join(folder, 'LAB-2.jsonl'), rec);
    const prog = await program(folder);

    // The plan: done (SN-1), pending (SN-2 unconfirmed; SN-7 nothing yet),
    // conflict (SN-3 with SN-4 on 3), lost (SN-5), wrong (SN-6 moved), and
    // a planned ID nobody holds (SN-8 on 8). SN-9 is planned on 1, which
    // the record gives SN-1: a warning, and a conflict in its progress.
    const plan = ['serial,tagId,network,label', 'SN-1,1,0300,One', 'SN-2,2,0300,Two', 'SN-3,3,0300,Three',
      'SN-5,5,0300,Five', 'SN-6,6,0300,Six', 'SN-7,7,0300,Seven', 'SN-8,8,0300,Eight', 'SN-9,10,0300,Nine'].join('\n');
    const kept = await sendPlan(prog, plan, { name: 'site' });
    assert.equal(kept.status, 200, kept.text);
    // SN-4's apply gave 3 after SN-3's: the record shows it held by SN-4.
    assert.deepEqual(kept.json.warnings.map((w) => w.line), [4]);
    assert.match(kept.json.warnings[0].error, /SN-4/);
    const warned = await sendPlan(prog, 'serial,tagId,network\nSN-9,1,0300\n', { name: 'other' });
    assert.equal(warned.status, 200, warned.text);
    assert.equal(warned.json.warnings.length, 1);
    assert.equal(warned.json.warnings[0].line, 2);
    assert.match(warned.json.warnings[0].error, /SN-1/);
    assert.equal((await post(prog, '/api/site-plan/use', { name: 'site' })).status, 200);

    const map = await call(prog, '/api/id-map?network=0300');
    assert.equal(map.status, 200, map.text);
    assert.equal(map.json.network, '0300');
    assert.equal(map.json.ids.length, 64);
    const cell = (id) => map.json.ids[id];
    assert.deepEqual(map.json.ids.map((c) => c.id), [...Array(64).keys()]);
    for (const [id, state, serials, label] of [
      [0, 'free', [], ''],
      [1, 'given', ['SN-1'], 'One'],
      [2, 'unconfirmed', ['SN-2'], 'Two'],
      [3, 'conflict', ['SN-3', 'SN-4'], 'Three'],
      [5, 'planned', [], 'Five'], // lost: SN-5 holds nothing the record knows
      [6, 'planned', [], 'Six'], // SN-6 went on to 0301
      [7, 'planned', [], 'Seven'], // the failed apply wrote nothing
      [8, 'planned', [], 'Eight'],
      [9, 'free', [], ''],
    ]) assert.deepEqual([cell(id).state, cell(id).serials, cell(id).label], [state, serials, label], `ID ${id}`);
    assert.equal(cell(1).station, 'LAB-2');
    assert.match(cell(1).at, /^2026-12-18T09:/);
    assert.equal((await call(prog, '/api/id-map?network=0301')).json.ids[9].state, 'given');

    const progress = await call(prog, '/api/site-plan/progress?name=site');
    assert.equal(progress.status, 200, progress.text);
    assert.deepEqual(progress.json.rows.map((r) => [r.serial, r.state]), [
      ['SN-1', 'done'], ['SN-2', 'pending'], ['SN-3', 'conflict'], ['SN-5', 'lost'], ['SN-6', 'wrong'],
      ['SN-7', 'pending'], ['SN-8', 'pending'], ['SN-9', 'pending'],
    ]);
    assert.equal(progress.json.rows[4].holds, '0301/9');
    assert.deepEqual(progress.json.counts, { conflict: 1, done: 1, lost: 1, pending: 4, wrong: 1 });
    // Without a name: the plan in use.
    assert.deepEqual((await call(prog, '/api/site-plan/progress')).json.counts, progress.json.counts);

    for (const [what, path, status] of [
      ['a network of three digits', '/api/id-map?network=300', 400],
      ['no network', '/api/id-map', 400],
      ['a plan that is not there', '/api/site-plan/progress?name=nothere', 404],
      ['a bad plan name', '/api/site-plan/progress?name=..', 400],
    ]) assert.equal((await call(prog, path)).status, status, what);
  });
});
