// Two stations on one record folder whose applies overlap: each claims the
// ID it is giving, the other's next-free passes over it, and an apply that
// finds the same ID claimed earlier by the other station stops before its
// first write. No ID is given twice.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { atEnd, call, startProgram, startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { post, received } from './tag_support.mjs';

const writes = (sim) => received(sim).filter((c) => /^AT\+SET(CFG|PAN)=/.test(c));
const claimed = /^Tag ID (\d+) on network 0300 was just claimed by station (LAB-[12]); the next free one is (\d+)$/;

async function station(folder, name, simArgs = []) {
  const comDir = tempDir('pv-com-');
  const sim = await startTagsim(comDir, ['--id', '63', '--network', '1', '--restart-delay', '100', ...simArgs]);
  atEnd(() => sim.stop());
  const prog = await startProgram({ comDir, env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: name } });
  atEnd(() => prog.kill());
  return { name, sim, prog, last: -1, given: [], refused: [] };
}

async function connectAndRead(s) {
  await waitFor(async () => (await post(s.prog, '/api/connect', { port: 'com7' })).status === 200,
    { what: `${s.name}'s tag back from its restart`, interval: 50 });
  const read = await post(s.prog, '/api/read');
  assert.equal(read.status, 200, read.text);
  return read.json.config;
}

// One round of a script on the API: the next free ID, then the apply of it.
async function nextThenApply(s) {
  const next = await call(s.prog, `/api/next-free?network=0300&after=${s.last}`);
  assert.equal(next.status, 200, next.text);
  assert.notEqual(next.json.id, null, 'IDs left');
  const cfg = await connectAndRead(s);
  const before = writes(s.sim).length;
  const applied = await post(s.prog, '/api/apply', { id: next.json.id, network: '0300', expectedId: cfg.id });
  if (applied.status === 200) {
    s.given.push(next.json.id);
    s.last = next.json.id;
    return;
  }
  assert.equal(applied.status, 400, applied.text);
  const m = claimed.exec(applied.json.error);
  assert.ok(m, `refused for another reason: ${applied.json.error}`);
  assert.equal(Number(m[1]), next.json.id);
  assert.notEqual(m[2], s.name, 'refused by its own claim');
  assert.equal(writes(s.sim).length, before, 'a refused apply wrote to its tag');
  s.refused.push({ id: next.json.id, next: Number(m[3]) });
}

function assertNoneTwice(a, b) {
  const all = [...a.given, ...b.given];
  assert.equal(new Set(all).size, all.length, `an ID given twice: ${a.name} ${a.given} / ${b.name} ${b.given}`);
}

describe('claims', { concurrency: true }, () => {
  test('two stations asking next-free and applying at the same moment give no ID twice', async () => {
    const folder = tempDir('pv-shared-');
    const a = await station(folder, 'LAB-1');
    const b = await station(folder, 'LAB-2');
    for (let round = 0; round < 4; round++) await Promise.all([nextThenApply(a), nextThenApply(b)]);
    assertNoneTwice(a, b);
    // A refusal is on record as a failed apply, so the ID counts as not given.
    for (const s of [a, b]) {
      const lines = readFileSync(join(folder, `${s.name}.jsonl`), 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l)).filter((l) => 'toId' in l);
      assert.deepEqual(lines.filter((l) => l.ok).map((l) => l.toId), s.given);
      assert.deepEqual(lines.filter((l) => !l.ok).map((l) => [l.toId, claimed.test(l.error)]), s.refused.map((r) => [r.id, true]));
    }
    // Every claim ends with its apply's line: none is left behind.
    assert.deepEqual(readdirSync(folder).sort(), ['LAB-1.jsonl', 'LAB-2.jsonl']);
  });

  test('an ID claimed by an apply under way is passed over by the other station\'s next-free', async () => {
    const folder = tempDir('pv-shared-');
    // LAB-1's tag takes its time over the first write: its apply is under
    // way, its line not yet written, while LAB-2 asks.
    const a = await station(folder, 'LAB-1', ['--delay', 'AT+SETCFG', '3000']);
    const b = await station(folder, 'LAB-2');
    const first = (await call(a.prog, '/api/next-free?network=0300')).json.id;
    assert.equal(first, 0);
    const cfg = await connectAndRead(a);
    const applying = post(a.prog, '/api/apply', { id: first, network: '0300', expectedId: cfg.id });
    await waitFor(async () => (await call(a.prog, '/api/status')).json.step === 'writing', { what: 'LAB-1 writing' });
    const file = readFileSync(join(folder, 'LAB-1.claims'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    const now = Date.now();
    // Made at the apply's start, renewed for two minutes at its check.
    assert.deepEqual(file.map((c) => [Object.keys(c), c.network, c.id, c.station, c.at <= now, c.until - c.at >= 120000, c.until <= now + 120000]),
      [[['network', 'id', 'station', 'run', 'at', 'until'], '0300', 0, 'LAB-1', true, true, true]]);
    const next = await call(b.prog, '/api/next-free?network=0300');
    assert.ok(!existsSync(join(folder, 'LAB-1.jsonl')), 'LAB-1\'s line came first');
    assert.equal(next.json.id, 1, 'LAB-2 is offered the ID LAB-1 is giving');
    assert.deepEqual(next.json.taken, [], 'a claim is not an ID given');
    assert.equal((await applying).status, 200);
    assert.deepEqual(readdirSync(folder).sort(), ['LAB-1.jsonl']);
    assert.equal((await call(b.prog, '/api/next-free?network=0300')).json.id, 1, 'the ID is given now');
  });

  test('a batch plan claims its IDs: the other station\'s plan takes the next ones', async () => {
    const folder = tempDir('pv-shared-');
    const a = await station(folder, 'LAB-1');
    const b = await station(folder, 'LAB-2');
    const plan = async (s) => {
      const r = await post(s.prog, '/api/batch/plan', { ports: ['COM7'], network: '0300', from: 10, to: 20 });
      assert.equal(r.status, 200, r.text);
      return r.json.plan;
    };
    const pa = await plan(a);
    const pb = await plan(b);
    assert.deepEqual([pa.items[0].toId, pb.items[0].toId], [10, 11]);
    // A new plan replaces the station's earlier one, and its claims.
    const again = await plan(a);
    assert.equal(again.items[0].toId, 10);
    for (const [s, p] of [[a, again], [b, pb]]) {
      const started = await post(s.prog, '/api/batch/start', { plan: p.id, keepGoing: false });
      assert.equal(started.status, 200, started.text);
    }
    for (const s of [a, b]) {
      const done = await waitFor(async () => {
        const st = (await call(s.prog, '/api/batch')).json;
        return st.running ? null : st;
      }, { timeout: 60000, what: `${s.name}'s batch to end` });
      assert.equal(done.items[0].ok, true, JSON.stringify(done.items[0]));
    }
    assert.deepEqual(readdirSync(folder).sort(), ['LAB-1.jsonl', 'LAB-2.jsonl']);
  });
});
