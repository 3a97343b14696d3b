// The record survives the program being killed: 50 applies on the
// simulated tag, the program killed (SIGKILL) at a random moment of each,
// from before its first write to after its reply. Every apply that got its
// 200 reply is in the station's file, and the file reads back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { call, sleep, startProgram, startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { post, logTexts } from './tag_support.mjs';

const APPLIES = 50;

const fileOf = (folder) => join(folder, 'LAB-1.jsonl');

function readBack(folder) {
  const text = existsSync(fileOf(folder)) ? readFileSync(fileOf(folder), 'utf8') : '';
  const good = [];
  const bad = [];
  for (const line of text.split('\n')) {
    if (line === '') continue;
    try { good.push(JSON.parse(line)); } catch { bad.push(line); }
  }
  return { good, bad };
}

test('killed at random moments during 50 applies, every apply that got its reply is in the file', async (t) => {
  const folder = tempDir('pv-records-');
  const comDir = tempDir('pv-com-');
  const sim = await startTagsim(comDir, ['--id', '0', '--restart-delay', '100']);
  const env = { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'LAB-1' };
  const replied = [];  // the networks of the applies that got a 200 reply
  let applyMs = 0;
  let killedBefore = 0;
  try {
    for (let i = 0; i < APPLIES; i++) {
      const prog = await startProgram({ comDir, env });
      await waitFor(async () => (await post(prog, '/api/connect', { port: 'com7' })).status === 200,
        { what: 'the tag on COM7', interval: 50 });
      const read = await post(prog, '/api/read');
      assert.equal(read.status, 200, read.text);
      // Each apply has a network of its own, so that its line is known.
      const network = String(1000 + i);
      const started = Date.now();
      const reply = post(prog, '/api/apply', { id: i % 64, network, expectedId: read.json.config.id })
        .then((r) => ({ r, ms: Date.now() - started }), () => null);
      if (i === 0) {
        // The first runs to its end: how long an apply takes here.
        const got = await reply;
        assert.equal(got.r.status, 200, got.r.text);
        applyMs = got.ms;
        replied.push(network);
        prog.kill();
      } else {
        // Anywhere from the first read to a little after the reply.
        await sleep(Math.random() * applyMs * 1.2);
        prog.kill();
        const got = await reply;
        if (got?.r.status === 200) replied.push(network);
        else killedBefore++;
      }
      await prog.exited;
    }
    const { good, bad } = readBack(folder);
    t.diagnostic(`${replied.length} applies replied 200, ${killedBefore} killed first; ${good.length} lines, ${bad.length} torn; an apply takes ${applyMs} ms`);
    assert.ok(bad.length <= 1, `torn lines: ${JSON.stringify(bad)}`);
    const written = new Set(good.filter((l) => l.ok).map((l) => l.toNetwork));
    for (const n of replied) assert.ok(written.has(n), `the apply on network ${n} got its reply but is not in the file`);
    assert.ok(replied.length > 1 && killedBefore > 0,
      `the kills fell both before and after replies (${replied.length} replied, ${killedBefore} killed first)`);

    // A kill cannot tear one small write on Linux; a lost power can. Such a
    // torn last line is reported, skipped, and ended by the next append.
    if (bad.length === 0) appendFileSync(fileOf(folder), '{"at":"2026-12-19T10:32:05+02:00","station":"LAB-1","ru');
    const prog = await startProgram({ comDir, env });
    const all = (await call(prog, '/api/records?limit=0')).json;
    assert.equal(all.unreadable, 1);
    const listed = new Set(all.entries.filter((e) => e.ok).map((e) => e.toNetwork));
    for (const n of replied) assert.ok(listed.has(n), `network ${n} read back`);
    await waitFor(async () => (await logTexts(prog)).includes('record: 1 line of LAB-1.jsonl could not be read (skipped)'),
      { what: 'the report of the torn line' });
    await waitFor(async () => (await post(prog, '/api/connect', { port: 'com7' })).status === 200,
      { what: 'the tag on COM7', interval: 50 });
    const id = (await post(prog, '/api/read')).json.config.id;
    assert.equal((await post(prog, '/api/apply', { id: 1, network: '0999', expectedId: id })).status, 200);
    const after = readBack(folder);
    assert.equal(after.bad.length, 1, 'the torn line stays as it is, never rewritten');
    assert.equal(after.good.at(-1).toNetwork, '0999', 'the next line starts on a line of its own');
    prog.kill();
  } finally {
    sim.stop();
  }
});
