// Tag operations run one at a time while status, ports and logs keep
// answering; an exit request ends the program even during an apply.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { call, startProgram, waitFor } from '../support/harness.mjs';
import { rig, post, connect, received, timed, assertAirAndFilterKept } from './tag_support.mjs';

const applyBody = (id, expectedId) => ({ id, network: '0042', expectedId });

// The apply lines in a program's record folder (its station's one file).
function recordLines(prog) {
  const files = readdirSync(prog.recordDir).filter((f) => f.endsWith('.jsonl'));
  assert.equal(files.length, 1, `one station's file: ${files}`);
  return readFileSync(join(prog.recordDir, files[0]), 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
}

// Resolves once the simulated tag has received a command starting with prefix.
const tagGot = (sim, prefix) =>
  waitFor(() => received(sim).some((c) => c.startsWith(prefix)), { timeout: 15000, what: prefix });

describe('concurrency', { concurrency: true }, () => {
  test('status, ports and logs answer at once during an apply, with busy true', async () => {
    const r = await rig();
    try {
      await connect(r.prog);
      const applying = timed(() => post(r.prog, '/api/apply', applyBody(9, 5)));
      await tagGot(r.sim, 'AT+SETCFG=');
      for (const path of ['/api/status', '/api/ports', '/api/logs?after=0']) {
        const { value, ms } = await timed(() => call(r.prog, path));
        assert.equal(value.status, 200, path);
        // An answer that waited for the apply would take seconds.
        assert.ok(ms < 1000, `${path} took ${ms} ms`);
        if (path === '/api/status') assert.deepEqual([value.json.busy, value.json.connected], [true, true]);
      }
      const { value: done } = await applying;
      assert.equal(done.status, 200, done.text);
      assert.equal((await call(r.prog, '/api/status')).json.busy, false);
    } finally {
      r.stop();
    }
  });

  // One apply at a time: a second apply while one runs (a key pressed
  // twice) is refused with 409 and never recorded; a read sent meanwhile
  // waits for the apply and then runs, and an apply after it runs too.
  test('a second apply while one runs is refused and not recorded; a read waits and runs', async () => {
    // SAVE is refused, so the first apply fails late and leaves the port open.
    const r = await rig(['--error-on', 'AT+SAVE', '--air', '850', '--filter', '0']);
    try {
      await connect(r.prog);
      const ended = (p) => p.then((reply) => ({ reply, at: Date.now() }));
      const first = ended(post(r.prog, '/api/apply', applyBody(3, 5)));
      await tagGot(r.sim, 'AT+SETCFG=');
      const second = await post(r.prog, '/api/apply', applyBody(4, 3));
      assert.deepEqual([second.status, second.json], [409, { code: 'busy', error: 'an apply is already under way', ok: false }]);
      const reading = ended(post(r.prog, '/api/read'));
      const [a, read] = await Promise.all([first, reading]);
      assert.deepEqual(a.reply.json, { code: 'refused', error: 'SAVE failed: ERROR', ok: false });
      assert.equal(read.reply.status, 200, read.reply.text);
      assert.ok(read.at >= a.at, 'the read ran after the apply');
      // Only the first apply is on record, in the run's record and on disk.
      assert.deepEqual((await call(r.prog, '/api/history')).json.entries.map((e) => [e.toId, e.ok, e.port, e.code]),
        [[3, false, 'COM7', 'refused']]);
      assert.deepEqual(recordLines(r.prog).filter((l) => l.toId !== undefined).map((l) => l.toId), [3]);
      // Once it has ended, the next apply runs, and nothing interleaved on the line.
      const third = await post(r.prog, '/api/apply', applyBody(4, 3));
      assert.deepEqual(third.json, { code: 'refused', error: 'SAVE failed: ERROR', ok: false });
      const sent = received(r.sim);
      const firstSave = sent.indexOf('AT+SAVE');
      assert.deepEqual(sent.slice(0, firstSave + 1).filter((c) => c.startsWith('AT+SETCFG')), ['AT+SETCFG=3,0,0,0']);
      assert.deepEqual(sent.slice(firstSave + 1, firstSave + 3), ['AT+GETCFG?', 'AT+GETPAN?']);
      assert.deepEqual(sent.slice(firstSave + 1).filter((c) => c.startsWith('AT+SET')),
        ['AT+SETCFG=4,0,0,0', 'AT+SETPAN=0042', 'AT+SETRPT=1']);
      assertAirAndFilterKept(r.sim, { air: 0, filter: 0 });
    } finally {
      r.stop();
    }
  });

  test('an exit request during an apply closes the port and ends the program at once', async () => {
    const r = await rig();
    try {
      await connect(r.prog);
      const applying = post(r.prog, '/api/apply', applyBody(9, 5)).catch((e) => e);
      await tagGot(r.sim, 'AT+SETCFG=');
      const exitReply = await post(r.prog, '/api/exit');
      assert.deepEqual(exitReply.json, { ok: true });
      const asked = Date.now();
      const ended = await Promise.race([r.prog.exited, sleep(3000).then(() => null)]);
      assert.ok(ended, 'the program ended');
      assert.equal(ended.code, 0);
      // 150 ms after the reply, not after the apply's remaining seconds.
      assert.ok(ended.at - asked < 1500, `ended ${ended.at - asked} ms after the exit reply`);
      const apply = await applying;
      assert.ok(apply instanceof Error || apply.status !== 200, 'the apply did not report success');
      const sentAtExit = received(r.sim).length;
      await sleep(1500);
      assert.equal(received(r.sim).length, sentAtExit, 'nothing reached the tag after the exit');
      assert.ok(!received(r.sim).includes('AT+SAVE'));
      assertAirAndFilterKept(r.sim, { air: 1, filter: 1 });
      // The apply had passed its check: its failed line was written before the end.
      const [line, ...more] = recordLines(r.prog);
      assert.deepEqual(more, []);
      assert.deepEqual([line.ok, line.error, line.tag, line.fromId, line.toId, line.toNetwork],
        [false, 'interrupted while writing the new values (the program was ending)', 'unsaved', 5, 9, '0042']);
    } finally {
      r.stop();
    }
  });

  // Cut while SETPAN is under way, while verifying (each read slowed down to
  // be cut; one on the closed line still takes its pauses, and the end
  // waits for its line) or while
  // saving: one failed line, saying what the tag may hold by the step, and
  // the next run gives the ID again only when the tag cannot hold it for
  // good.
  const cuts = [
    { during: 'AT+SETPAN=', nth: 1, error: 'interrupted while writing the new values (the program was ending)', tag: 'unsaved', taken: [] },
    { during: 'AT+GETCFG?', nth: 3, sim: ['--delay', 'AT+GETCFG?', '1000'], error: 'interrupted while verifying the new values (the program was ending)', tag: 'unsaved', taken: [] },
    { during: 'AT+SAVE', nth: 1, error: 'interrupted while saving the new values (the program was ending)', tag: 'maybe-saved', taken: [9] },
  ];
  for (const c of cuts) {
    test(`an exit request during ${c.during} (${c.nth}): the line says ${c.tag}, and the next free ID follows it`, async () => {
      const r = await rig(c.sim);
      let later;
      try {
        await connect(r.prog);
        const applying = post(r.prog, '/api/apply', applyBody(9, 5)).catch((e) => e);
        await waitFor(() => received(r.sim).filter((x) => x.startsWith(c.during)).length >= c.nth,
          { timeout: 15000, what: `${c.during} (${c.nth})` });
        const asked = Date.now();
        assert.equal((await post(r.prog, '/api/exit')).status, 200);
        const ended = await Promise.race([r.prog.exited, sleep(6000).then(() => null)]);
        assert.ok(ended, 'the program ended');
        // The exit's 150 ms, then at most the wait for the cut apply's line.
        assert.ok(ended.at - asked < 2500, `ended ${ended.at - asked} ms after the exit reply`);
        await applying;
        const lines = recordLines(r.prog);
        assert.equal(lines.length, 1, JSON.stringify(lines));
        assert.deepEqual([lines[0].ok, lines[0].error, lines[0].tag, lines[0].fromId, lines[0].fromNetwork, lines[0].toId],
          [false, c.error, c.tag, 5, '0042', 9]);
        later = await startProgram({ env: { ZORIVANTEL_PV_RECORD_DIR: r.prog.recordDir } });
        const next = await call(later, '/api/next-free?network=0042&from=9&to=10&after=8');
        assert.deepEqual(next.json, { id: c.taken.length ? 10 : 9, ok: true, taken: c.taken });
        const shown = (await call(later, '/api/records')).json.entries;
        assert.deepEqual(shown.map((e) => [e.ok, e.tag]), [[false, c.tag]]);
      } finally {
        later?.kill();
        r.stop();
      }
    });
  }
});
