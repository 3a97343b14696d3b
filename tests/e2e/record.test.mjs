// The record on disk through the real executable and the simulated tag: the
// line an apply writes and when, what a later run and another station see
// of it, the queries of /api/records, the next free ID and the earlier
// apply, and a folder that cannot be written.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, chmodSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { call, startProgram, startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { post, logTexts } from './tag_support.mjs';

const AT = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/;
const FIELDS = ['at', 'station', 'run', 'seq', 'port', 'description', 'serial', 'fromId', 'fromNetwork',
  'toId', 'toNetwork', 'ok', 'error', 'version'];

const linesOf = (path) => readFileSync(path, 'utf8').split('\n').filter((l) => l !== '');

// A program of station `station` on the record folder, with a simulated tag
// of its own (simArgs) as COM7.
async function station(folder, name, simArgs = [], { wrap, dirMode } = {}) {
  const comDir = tempDir('pv-com-');
  const sim = await startTagsim(comDir, ['--restart-delay', '100', ...simArgs]);
  const prog = await startProgram({
    comDir, wrap, dirMode, env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: name },
  });
  return { sim, prog, comDir, stop() { prog.kill(); sim.stop(); } };
}

// Connects as soon as the tag is there (back from the restart of the apply
// before), reads its ID and applies id/network over it. `openUp`: the
// tag's line, new after each restart, is made open to every user first.
async function applyOn(prog, id, network, { comDir, openUp = false } = {}) {
  await waitFor(async () => {
    if (openUp) {
      try { chmodSync(realpathSync(join(comDir, 'COM7')), 0o666); } catch { /* not back yet */ }
    }
    return (await post(prog, '/api/connect', { port: 'com7' })).status === 200;
  }, { what: 'the tag on COM7', interval: 50 });
  const read = await post(prog, '/api/read');
  assert.equal(read.status, 200, read.text);
  return post(prog, '/api/apply', { id, network, expectedId: read.json.config.id });
}

async function records(prog, query = '') {
  const r = await call(prog, `/api/records${query}`);
  assert.equal(r.status, 200, r.text);
  return r.json;
}

// A line of another station, as that station's program writes it.
function foreign(fields) {
  return `${JSON.stringify({
    at: '2026-12-18T09:00:00+02:00', station: 'LAB-2', run: 'k3v9x2qa', seq: 1, port: 'COM4', description: '',
    serial: '', fromId: 0, fromNetwork: '0001', toId: 0, toNetwork: '0300', ok: true, error: '', version: '1.0.2',
    ...fields,
  })}\n`;
}

describe('record', { concurrency: true }, () => {
  test('an apply is one line in the station\'s file, flushed before its reply, with the port\'s details', async () => {
    const folder = tempDir('pv-records-');
    const s = await station(folder, 'LAB-1', ['--id', '5', '--network', '42', '--description', 'USB-SERIAL CH340',
      '--vid', '1A86', '--pid', '7523', '--serial', 'A50285BI']);
    try {
      const got = await applyOn(s.prog, 12, '0300');
      assert.equal(got.status, 200, got.text);
      assert.equal(got.json.record, '');
      // The reply came after the line: it is in the file now, whole.
      const lines = linesOf(join(folder, 'LAB-1.jsonl'));
      assert.equal(lines.length, 1);
      const line = JSON.parse(lines[0]);
      assert.deepEqual(Object.keys(line), FIELDS);
      assert.match(line.at, AT);
      assert.match(line.run, /^[a-km-np-z2-9]{8}$/);
      assert.deepEqual({ ...line, at: '', run: '' }, {
        at: '', station: 'LAB-1', run: '', seq: 1, port: 'COM7', description: 'USB-SERIAL CH340', serial: 'A50285BI',
        fromId: 5, fromNetwork: '0042', toId: 12, toNetwork: '0300', ok: true, error: '', version: process.env.PV_VERSION,
      });
      // The run's record has the port's details too, and the same date.
      const h = (await call(s.prog, '/api/history')).json.entries;
      assert.deepEqual([h[0].date, h[0].description, h[0].serial], [line.at.slice(0, 10), 'USB-SERIAL CH340', 'A50285BI']);
      // A failed apply is an entry too, with its message.
      const failed = await post(s.prog, '/api/apply', { id: 3, network: '0300', expectedId: 12 });
      assert.equal(failed.status, 400);
      const second = JSON.parse(linesOf(join(folder, 'LAB-1.jsonl'))[1]);
      assert.deepEqual([second.seq, second.port, second.ok, second.error, second.tag, second.run],
        [2, '', false, failed.json.error, 'unchanged', line.run]);
      // The run's record numbers its entries as the lines do.
      assert.deepEqual((await call(s.prog, '/api/history')).json.entries.map((e) => e.seq), [1, 2]);
      const r = await records(s.prog);
      assert.equal(r.folder, folder);
      assert.deepEqual([r.station, r.stations, r.unreadable, r.more, r.kept, r.problem], ['LAB-1', ['LAB-1'], 0, false, 0, '']);
      assert.deepEqual(r.entries.map((e) => [e.seq, e.ok, e.restart, e.saved]), [[2, false, '', true], [1, true, '', true]]);
      // The API's entry has the tag's word right after the error ("" on success).
      assert.deepEqual(Object.keys(r.entries[0]), [...FIELDS.slice(0, -1), 'tag', 'version', 'restart', 'id', 'saved']);
      assert.deepEqual(r.entries.map((e) => e.tag), ['unchanged', '']);
    } finally {
      s.stop();
    }
  });

  test('a later run and another station see the entries: next free ID, the earlier apply, the known tag', async () => {
    const folder = tempDir('pv-records-');
    const first = await station(folder, 'LAB-1', ['--id', '5', '--serial', 'A50285BI']);
    let run;
    try {
      assert.equal((await applyOn(first.prog, 0, '0300')).status, 200);
      run = JSON.parse(linesOf(join(folder, 'LAB-1.jsonl'))[0]).run;
    } finally {
      first.stop();
    }
    // Another station, another day, by hand: ID 1 given, ID 2 given but lost
    // over its restart (so free again), ID 3 given on another network.
    writeFileSync(join(folder, 'LAB-2.jsonl'), foreign({ toId: 1 }) + foreign({ seq: 2, toId: 2 })
      + `${JSON.stringify({ at: '2026-12-18T09:01:00+02:00', station: 'LAB-2', run: 'k3v9x2qa', seq: 2, restart: 'lost' })}\n`
      + foreign({ seq: 3, toId: 3, toNetwork: '0301' }));
    const later = await station(folder, 'LAB-3', ['--id', '9', '--serial', 'A50285BI']);
    try {
      const next = await call(later.prog, '/api/next-free?network=0300');
      assert.deepEqual(next.json, { id: 2, ok: true, taken: [0, 1] });
      const cases = [
        ['?network=0300&from=0&to=63&after=2', 3],
        ['?network=0300&from=1&to=2', 2],
        ['?network=0300&from=0&to=1', null],
        ['?network=0301&after=63', 0],
        ['?network=0300&from=5&to=9&after=60', 5],
      ];
      for (const [q, id] of cases) assert.equal((await call(later.prog, `/api/next-free${q}`)).json.id, id, q);
      for (const q of ['', '?network=300', '?network=0300&from=9&to=3', '?network=0300&to=64', '?network=0300&after=x']) {
        const bad = await call(later.prog, `/api/next-free${q}`);
        assert.equal(bad.status, 400, q);
        assert.equal(bad.json.ok, false);
      }
      // The duplicate warning's facts: which station gave the ID, and when.
      const earlier = (await call(later.prog, '/api/earlier-apply?network=0300&id=1')).json.entry;
      assert.deepEqual([earlier.station, earlier.at, earlier.toId], ['LAB-2', '2026-12-18T09:00:00+02:00', 1]);
      assert.equal((await call(later.prog, '/api/earlier-apply?network=0300&id=0')).json.entry.run, run);
      assert.equal((await call(later.prog, '/api/earlier-apply?network=0300&id=2')).json.entry, null, 'lost is not given');
      // The tag behind COM7 is the one LAB-1 configured in the earlier run.
      for (const q of ['?port=com7', '?serial=A50285BI']) {
        const known = (await call(later.prog, `/api/known-tag${q}`)).json;
        assert.deepEqual([known.serial, known.entry?.station, known.entry?.run, known.entry?.toId], ['A50285BI', 'LAB-1', run, 0], q);
      }
      assert.deepEqual((await call(later.prog, '/api/known-tag?serial=NOPE')).json, { entry: null, ok: true, serial: 'NOPE' });
      assert.equal((await call(later.prog, '/api/known-tag?port=..%2Fx')).status, 400);
      const r = await records(later.prog);
      assert.deepEqual(r.stations, ['LAB-1', 'LAB-2']);
      assert.deepEqual(r.entries.map((e) => [e.station, e.toId, e.restart]),
        [['LAB-1', 0, ''], ['LAB-2', 3, ''], ['LAB-2', 2, 'lost'], ['LAB-2', 1, '']]);
    } finally {
      later.stop();
    }
  });

  test('/api/records filters by network, date and station, and pages newest first', async () => {
    const folder = tempDir('pv-records-');
    let text = '';
    for (let i = 1; i <= 7; i++) {
      text += foreign({ seq: i, toId: i, toNetwork: i % 2 ? '0300' : '0301', at: `2026-12-1${i}T09:00:00+02:00` });
    }
    writeFileSync(join(folder, 'LAB-2.jsonl'), text);
    writeFileSync(join(folder, 'LAB-4.jsonl'), foreign({ station: 'LAB-4', toId: 40, at: '2026-12-15T10:00:00+02:00' })
      + '{"toId": 41, "to\n' + 'not json at all\n');
    const prog = await startProgram({ env: { ZORIVANTEL_PV_RECORD_DIR: folder } });
    const ids = async (q) => (await records(prog, q)).entries.map((e) => e.toId);
    assert.deepEqual(await ids(''), [7, 6, 40, 5, 4, 3, 2, 1]);
    assert.deepEqual(await ids('?network=0300'), [7, 40, 5, 3, 1]);
    assert.deepEqual(await ids('?network=300'), [7, 40, 5, 3, 1], 'up to four digits, as the record compares them');
    assert.deepEqual(await ids('?since=2026-12-15'), [7, 6, 40, 5]);
    assert.deepEqual(await ids('?station=LAB-4'), [40]);
    assert.deepEqual(await ids('?network=0301&since=2026-12-13&station=LAB-2'), [6, 4]);
    assert.equal((await records(prog)).unreadable, 2, 'the two damaged lines are counted and skipped');
    // Pages of three, each from the last entry of the one before.
    const seen = [];
    let before = '';
    for (;;) {
      const page = await records(prog, `?limit=3${before}`);
      seen.push(page.entries.map((e) => e.toId));
      if (!page.more) break;
      before = `&before=${page.entries.at(-1).id}`;
    }
    assert.deepEqual(seen, [[7, 6, 40], [5, 4, 3], [2, 1]]);
    for (const q of ['?network=03000', '?since=2026-13-01', '?limit=x', '?before=12', '?before=-1']) {
      const bad = await call(prog, `/api/records${q}`);
      assert.equal(bad.status, 400, q);
      assert.equal(bad.json.ok, false, q);
    }
    const notes = await waitFor(async () => {
      const t = await logTexts(prog);
      return t.length ? t : null;
    }, { what: 'the note of the unreadable lines' });
    assert.deepEqual(notes, ['record: 2 lines of LAB-4.jsonl could not be read (skipped)']);
    for (const path of ['/api/records', '/api/next-free?network=0300', '/api/earlier-apply?network=0300&id=1', '/api/known-tag']) {
      assert.equal((await call(prog, path, { token: null })).status, 403, path);
      assert.equal((await call(prog, path, { method: 'POST' })).status, 405, path);
    }
  });

  test('a long /api/records reply goes out in pieces, and a client that does not read it holds up no apply', async () => {
    // 20,000 entries of about 1.8 KB each: far more than the sockets' buffers hold.
    const folder = tempDir('pv-records-');
    let text = '';
    for (let i = 1; i <= 20000; i++) {
      text += foreign({ seq: i, toId: i % 64, description: `${'מתאם '.repeat(150)}${i}`, at: '2026-12-18T09:00:00+02:00' });
    }
    writeFileSync(join(folder, 'LAB-2.jsonl'), text);
    const s = await station(folder, 'LAB-1', ['--id', '5']);
    // The held reply: read at 160 KB/s until `fast` is set, then at once.
    const sock = net.connect(s.prog.port, '127.0.0.1');
    const pieces = [];
    let got = 0;
    let fast = false;
    let ended = false;
    const start = Date.now();
    sock.on('data', (d) => {
      pieces.push(d);
      got += d.length;
      const ahead = got / 160 - (Date.now() - start);
      if (!fast && ahead > 0) {
        sock.pause();
        setTimeout(() => sock.resume(), ahead);
      }
    });
    const closed = new Promise((resolve, reject) => {
      sock.on('close', () => { ended = true; resolve(); });
      sock.on('error', reject);
    });
    sock.write(`GET /api/records?limit=0 HTTP/1.1\r\nHost: 127.0.0.1:${s.prog.port}\r\nX-Pellavorn-Token: ${s.prog.token}\r\nConnection: close\r\n\r\n`);
    try {
      const applied = await applyOn(s.prog, 12, '0300');
      assert.equal(applied.status, 200, applied.text);
      const newest = await records(s.prog, '?limit=1');
      assert.deepEqual([newest.entries[0].station, newest.entries[0].toId], ['LAB-1', 12]);
      assert.equal(ended, false, 'the held reply is still being sent');
      fast = true;
      sock.resume();
      await closed;
      const raw = Buffer.concat(pieces);
      const head = raw.subarray(0, raw.indexOf('\r\n\r\n') + 2).toString();
      assert.match(head, /^HTTP\/1\.1 200 /);
      assert.match(head, /\r\nTransfer-Encoding: chunked\r\n/i);
      // The chunks, each "<hex size>\r\n<bytes>\r\n", up to the empty one.
      const body = [];
      let at = raw.indexOf('\r\n\r\n') + 4;
      for (;;) {
        const eol = raw.indexOf('\r\n', at);
        const size = parseInt(raw.subarray(at, eol).toString(), 16);
        if (size === 0) break;
        body.push(raw.subarray(eol + 2, eol + 2 + size));
        at = eol + 2 + size + 2;
      }
      assert.ok(body.length > 100, `${body.length} chunks`);
      const held = JSON.parse(Buffer.concat(body).toString());
      // The list as it was asked for: without the apply made meanwhile.
      const now = await records(s.prog, '?limit=0');
      assert.equal(held.entries.length, 20000);
      assert.deepEqual(now.entries.slice(1), held.entries);
      assert.deepEqual({ ...now, entries: [] }, { ...held, entries: [] });
    } finally {
      sock.destroy();
      s.stop();
    }
  });

  test('another station\'s file is read again when it changes, without a request asking', async () => {
    const folder = tempDir('pv-records-');
    writeFileSync(join(folder, 'LAB-2.jsonl'), foreign({ toId: 1 }));
    const prog = await startProgram({ env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'LAB-1' } });
    assert.deepEqual((await records(prog)).entries.map((e) => e.toId), [1]);
    appendFileSync(join(folder, 'LAB-2.jsonl'), foreign({ seq: 2, toId: 2, at: '2026-12-18T09:05:00+02:00' }));
    writeFileSync(join(folder, 'LAB-5 (1).jsonl'), foreign({ station: 'LAB-5', toId: 5 }));
    // The keeper's next look (every 2 s) takes both in.
    await waitFor(async () => (await records(prog)).entries.length === 3, { what: 'the new lines', timeout: 6000 });
    assert.deepEqual((await records(prog)).entries.map((e) => [e.station, e.toId]),
      [['LAB-2', 2], ['LAB-5', 5], ['LAB-2', 1]]);
  });

  test('a folder that cannot be written: the apply works, says why, and the entries are written later', async () => {
    // The program runs as nobody when the tests run as root, whom no mode
    // keeps from writing.
    const isRoot = process.getuid?.() === 0;
    const wrap = isRoot ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] : [];
    const folder = tempDir('pv-records-');
    chmodSync(folder, 0o555);
    const comDir = tempDir('pv-com-');
    chmodSync(comDir, 0o755);
    const sim = await startTagsim(comDir, ['--id', '5', '--restart-delay', '100']);
    const prog = await startProgram({ comDir, wrap, dirMode: 0o777, env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'LAB-1' } });
    try {
      const first = await applyOn(prog, 6, '0300', { comDir, openUp: isRoot });
      assert.equal(first.status, 200, first.text);
      assert.match(first.json.record, /LAB-1\.jsonl.*(Permission denied|Read-only)/);
      assert.equal(first.json.config.id, 6, 'the tag got its values all the same');
      const second = await applyOn(prog, 7, '0300', { comDir, openUp: isRoot });
      assert.equal(second.status, 200, second.text);
      assert.notEqual(second.json.record, '');
      assert.deepEqual(readdirSync(folder), []);
      // One note for each apply (and one for each restart outcome decided
      // meanwhile, whose line is kept as well).
      const notes = (await logTexts(prog)).filter((t) => t.startsWith('record'));
      assert.ok(notes.length >= 2, notes.join('\n'));
      for (const n of notes) assert.match(n, /^record not saved: .*LAB-1\.jsonl.*; the entry is kept in memory and written when the folder works again$/);
      const kept = await records(prog);
      assert.deepEqual(kept.entries.map((e) => [e.toId, e.saved]), [[7, false], [6, false]]);
      assert.ok(kept.kept >= 2, `${kept.kept} lines kept`);
      assert.match(kept.problem, /LAB-1\.jsonl/);
      // The next free ID knows the kept entries as well.
      assert.equal((await call(prog, '/api/next-free?network=0300&from=5&to=9&after=5')).json.id, 8);

      chmodSync(folder, 0o777);
      await waitFor(async () => (await records(prog)).kept === 0, { what: 'the kept entries written', timeout: 6000 });
      const applies = linesOf(join(folder, 'LAB-1.jsonl')).map((l) => JSON.parse(l)).filter((l) => 'toId' in l);
      assert.deepEqual(applies.map((l) => [l.seq, l.toId]), [[1, 6], [2, 7]]);
      const after = await records(prog);
      assert.deepEqual([after.problem, after.entries.map((e) => e.saved)], ['', [true, true]]);
      assert.equal((await logTexts(prog)).at(-1), `record saved again: the entries kept in memory are written to ${folder}`);
    } finally {
      prog.kill();
      sim.stop();
    }
  });
});
