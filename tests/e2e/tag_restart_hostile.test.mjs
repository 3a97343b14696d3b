// The page's restart check against a hostile tag, through the real
// executable and the simulated tag: one that kept nothing but answers the
// values asked for a moment after its restart (a stale cache), one whose
// acknowledgements of SETRPT and SAVE come seconds late carrying them, one
// that saved but answers its old values at first, boot banners with error
// words while the port stays up through the restart, and a tag that comes
// back silent while the page works on another port.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { call, startTagsim, waitFor, logs } from '../support/harness.mjs';
import { rig, post, connect, logTexts, lastSeq, received, timed } from './tag_support.mjs';

const history = async (prog) => (await call(prog, '/api/history')).json.entries;

// Waits until the record's only entry has a restart outcome and gives it.
async function outcome(prog) {
  const [e] = await waitFor(async () => {
    const entries = await history(prog);
    return entries.length === 1 && entries[0].restart !== '' ? entries : null;
  }, { timeout: 25000, what: 'the restart outcome' });
  return e.restart;
}

// The lines of the record on disk, parsed.
function recordLines(prog) {
  const [file] = readdirSync(prog.recordDir);
  return readFileSync(join(prog.recordDir, file), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
}

// Tag 5 on network 0017, air rate code 1, filter 0; the apply asks for 9 / 0042.
const TAG_FIVE = ['--id', '5', '--network', '17', '--air', '6800', '--filter', '0'];
const APPLY = { id: 9, network: '0042', expectedId: 5 };
const NINE = { air: 1, filter: 0, id: 9, network: '0042', role: 0 };
const nextFree = async (prog) => (await call(prog, '/api/next-free?network=0042&from=9&to=20')).json.id;

describe('the restart check against a hostile tag', { concurrency: true }, () => {
  // [what, tagsim options, outcome]
  const cases = [
    // It stored nothing; back 0.1 s after AT+RESTART, for 2.4 s it answers
    // 9 / 0042: the check's first look (a second after the reply, which
    // comes after the restart exchange's 0.6 s) sees them, and the next
    // one, a second after the first, no longer.
    ['a stale cache of the values asked after a restart that kept nothing: lost',
      ['--forget-on-restart', '--restart-delay', '100', '--stale-after-restart', '2400'], 'lost', ['GETCFG: 9,0,1,0']],
    // It saved them, but answers 5 / 0017 for 2.4 s after it is back.
    ['its old values for a moment, then the new ones it saved: confirmed',
      ['--restart-delay', '100', '--stale-after-restart', '2400'], 'confirmed', ['GETCFG: 5,0,6800,0']],
    // It stored nothing, stays up through the restart and hears nothing for
    // 3.5 s; its acknowledgements of SETRPT and SAVE come 5.6 s and 4.9 s
    // late carrying the values asked, into the check's first look (a
    // second after the reply, some 4.6 s after SETRPT).
    ['late acknowledgements carrying the values asked land in the check: lost',
      ['--forget-on-restart', '--boot-text', 'booting', '--restart-delay', '3500',
        '--late-ack', 'AT+SETRPT', '5600', 'SETRPT OK ID: 9 ROLE: 0 AIR: 1 FILTER: 0',
        '--late-ack', 'AT+SAVE', '4900', 'SAVE OK PAN ID: 0042'], 'lost', ['SETRPT OK ID: 9 ROLE: 0 AIR: 1 FILTER: 0', 'SAVE OK PAN ID: 0042']],
  ];
  for (const [what, options, want, inTheCheck = []] of cases) {
    test(what, async () => {
      const r = await rig([...TAG_FIVE, ...options]);
      try {
        await connect(r.prog);
        const got = await post(r.prog, '/api/apply', APPLY);
        assert.equal(got.status, 200, got.text);
        assert.equal(await outcome(r.prog), want);
        // Two agreeing looks decided, after one that did not agree with them.
        const opens = (await logTexts(r.prog)).filter((n) => n.startsWith('RESTART CHECK: COM OPEN'));
        assert.ok(opens.length >= 3, `${opens.length} looks`);
        // What came in during the looks.
        const all = await logs(r.prog, 0);
        const checking = all.findIndex((e) => e.text.startsWith('RESTART CHECK: COM OPEN'));
        const rx = all.slice(checking).filter((e) => e.kind === 'RX').map((e) => e.text);
        for (const ack of inTheCheck) assert.ok(rx.includes(ack), `${ack} in the check: ${rx.join(' | ')}`);
        assert.deepEqual(recordLines(r.prog).map((l) => l.ok ?? l.restart), [true, want]);
        // A lost ID is given again; a confirmed one is not.
        assert.equal(await nextFree(r.prog), want === 'lost' ? 9 : 10);
      } finally {
        r.stop();
      }
    });
  }

  // Banners with error words while the port stays up (a USB serial bridge),
  // and a ranging line in the restart window: the tag saved and restarted.
  // The apply's reply waits for the check, and is a success on record.
  for (const banner of ['selftest FAIL=0', 'boot ok (no error)', 'RANGE: T5 A0 dist=NaN ERROR_NLOS']) {
    test(`"${banner}" during the restart of a tag that kept its values: a success, confirmed`, async () => {
      const r = await rig([...TAG_FIVE, '--boot-text', `boot v2\\n${banner}`, '--restart-delay', '300']);
      try {
        await connect(r.prog);
        const seq = await lastSeq(r.prog);
        const got = await post(r.prog, '/api/apply', APPLY);
        assert.deepEqual([got.status, got.json], [200, { config: NINE, connected: false, ok: true, record: '' }]);
        // After an error word the reply waits for the check: the entry has
        // its outcome already. A ranging line leaves no doubt to decide.
        if (banner.startsWith('RANGE')) assert.equal(await outcome(r.prog), 'confirmed');
        const [e] = await history(r.prog);
        assert.deepEqual([e.ok, e.error, e.restart], [true, '', 'confirmed']);
        assert.deepEqual(recordLines(r.prog).map((l) => [l.ok ?? l.restart, l.error]), [[true, ''], ['confirmed', undefined]]);
        const notes = await logTexts(r.prog, '--', seq);
        if (banner.startsWith('RANGE')) {
          assert.ok(!notes.some((n) => n.startsWith('RESTART UNCERTAIN')), notes.join('\n'));
        } else {
          assert.ok(notes.includes(`RESTART UNCERTAIN: ${banner} (THE READ AFTER THE RESTART DECIDES)`), notes.join('\n'));
        }
        assert.equal(notes.at(-1), 'RESTART CONFIRMED: TAG 9 / NETWORK 0042 ON COM7');
      } finally {
        r.stop();
      }
    });
  }

  test('the save\'s ERROR after the echo of AT+RESTART, nothing saved: the apply fails with that line, on record', async () => {
    const r = await rig([...TAG_FIVE, '--echo', '--forget-on-restart', '--boot-text', 'ERROR', '--restart-delay', '300']);
    try {
      await connect(r.prog);
      const got = await post(r.prog, '/api/apply', APPLY);
      assert.deepEqual([got.status, got.json], [400, { code: 'refused', error: 'RESTART failed: ERROR', ok: false }]);
      const [e] = await history(r.prog);
      assert.deepEqual([e.ok, e.error, e.restart], [false, 'RESTART failed: ERROR', 'lost']);
      assert.deepEqual(recordLines(r.prog).map((l) => [l.ok ?? l.restart, l.error]),
        [[false, 'RESTART failed: ERROR'], ['lost', undefined]]);
      assert.equal(await nextFree(r.prog), 9, 'the ID was not given');
    } finally {
      r.stop();
    }
  });

  test('a tag back silent holds up no work on another port while the check looks at it', async () => {
    // COM7 stays up through its restart and hears nothing for 15 s: each
    // look at it is a whole read with its retries (some 10 s).
    const r = await rig([...TAG_FIVE, '--boot-text', 'booting', '--restart-delay', '15000']);
    const other = await startTagsim(r.comDir, ['--id', '3'], { name: 'COM8' });
    try {
      await connect(r.prog);
      assert.equal((await post(r.prog, '/api/apply', APPLY)).status, 200);
      // The check's first look is under way: it has written to the silent tag.
      await waitFor(() => received(r.sim).slice(15).includes('AT+GETCFG?'), { timeout: 10000, what: 'the first look' });
      const before = await lastSeq(r.prog);
      const { value: read, ms } = await timed(async () => {
        await connect(r.prog, 'COM8');
        return post(r.prog, '/api/read');
      });
      assert.equal(read.json.config.id, 3);
      // Done while the look at COM7 still runs: it has not closed its port.
      const since = (await logs(r.prog, before)).filter((e) => e.kind === '--').map((e) => e.text);
      assert.ok(!since.includes('RESTART CHECK: COM CLOSED'), `${ms} ms: ${since.join('\n')}`);
      assert.equal((await history(r.prog))[0].restart, '');
    } finally {
      other.stop();
      r.stop();
    }
  });
});
