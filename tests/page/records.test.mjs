// The All records view's pure part in node: the rows of its downloads and
// the paging over /api/records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  fetchAllRecords, newRecordsList, recordsBefore, recordsCsv, recordsJson, recordsPath, recordsWhen, takeRecordsPage,
} from '../../src/web/page/records.js';

// An entry as /api/records gives it.
const entry = (id, extra = {}) => ({
  at: '2026-12-19T10:32:05+02:00', station: 'LAB-1', run: 'k3v9x2qa', seq: 1, port: 'COM7',
  description: 'USB-SERIAL CH340', serial: 'A50285BI', fromId: 5, fromNetwork: '0042', toId: 12, toNetwork: '0300',
  ok: true, error: '', restart: 'confirmed', id: String(id), saved: true, ...extra,
});

test('the date and time of an entry are the ones its station wrote, whatever this computer\'s zone', () => {
  // [at, expected]
  const cases = [
    ['2026-12-19T10:32:05+02:00', { date: '2026-12-19', time: '10:32:05' }],
    ['2026-12-31T23:59:59-05:00', { date: '2026-12-31', time: '23:59:59' }],
    ['2026-01-02T00:00:00Z', { date: '2026-01-02', time: '00:00:00' }],
    // A line written by hand, or by something else: nothing made up.
    ['yesterday', { date: '', time: '' }],
    ['', { date: '', time: '' }],
    [undefined, { date: '', time: '' }],
  ];
  for (const [at, want] of cases) assert.deepEqual(recordsWhen(at), want, String(at));
});

test('the All records CSV: the run\'s columns in their places, then station, run and at, newest first', () => {
  const csv = recordsCsv([
    entry(2, { station: 'LAB-2', seq: 7, at: '2026-12-20T08:01:02+01:00', ok: false, error: 'SAVE failed: "ERROR", twice', restart: '', tag: 'unsaved' }),
    entry(1, { fromId: -1, fromNetwork: '', description: '', serial: '', restart: 'lost' }),
  ]);
  const lines = csv.split('\r\n');
  assert.equal(lines.length, 4, 'header, two rows, and the CR LF ending the last');
  assert.equal(lines[3], '');
  assert.equal(lines[0], 'seq,time,port,fromId,fromNetwork,toId,toNetwork,ok,error,restart,date,description,serial,station,run,at,tag');
  // The run's CSV begins with the same ten, then date, description and serial.
  assert.ok(lines[0].startsWith('seq,time,port,fromId,fromNetwork,toId,toNetwork,ok,error,restart,date,description,serial,'));
  assert.equal(lines[1], '7,08:01:02,COM7,5,0042,12,0300,false,"SAVE failed: ""ERROR"", twice",,2026-12-20,USB-SERIAL CH340,A50285BI,LAB-2,k3v9x2qa,2026-12-20T08:01:02+01:00,unsaved');
  assert.equal(lines[2], '1,10:32:05,COM7,-1,,12,0300,true,,lost,2026-12-19,,,LAB-1,k3v9x2qa,2026-12-19T10:32:05+02:00,');
  assert.equal(recordsCsv([]), 'seq,time,port,fromId,fromNetwork,toId,toNetwork,ok,error,restart,date,description,serial,station,run,at,tag\r\n');

  // Texts that a sheet would run as formulas, from any station's line, get
  // the ' guard; -1 stays the number it is.
  const guarded = recordsCsv([entry(3, { fromId: -1, fromNetwork: '', description: '=HYPERLINK("http://x")', serial: '+1',
    error: '@A1', station: '-LAB', ok: false })]).split('\r\n')[1];
  assert.equal(guarded, '1,10:32:05,COM7,-1,,12,0300,false,\'@A1,confirmed,2026-12-19,"\'=HYPERLINK(""http://x"")",\'+1,\'-LAB,k3v9x2qa,2026-12-19T10:32:05+02:00,');
});

test('the All records JSON holds the CSV\'s columns, numbers and outcomes as themselves', () => {
  const rows = JSON.parse(recordsJson([entry(1), entry(2, { ok: 'yes', toId: '12', fromId: null, station: undefined })]));
  assert.deepEqual(rows[0], {
    seq: 1, time: '10:32:05', port: 'COM7', fromId: 5, fromNetwork: '0042', toId: 12, toNetwork: '0300', ok: true, error: '',
    restart: 'confirmed', date: '2026-12-19', description: 'USB-SERIAL CH340', serial: 'A50285BI', station: 'LAB-1',
    run: 'k3v9x2qa', at: '2026-12-19T10:32:05+02:00', tag: '',
  });
  // Fields of another type (a line someone else wrote) take their defaults: only true is a success.
  assert.equal(rows[1].ok, false);
  assert.equal(rows[1].toId, -1);
  assert.equal(rows[1].fromId, -1);
  assert.equal(rows[1].station, '');
});

test('the paths of the pages: the size, then the filter and the last id held when there are', () => {
  // [network, before, limit, expected]
  const cases = [
    ['', '', 100, '/api/records?limit=100'],
    ['0300', '', 100, '/api/records?limit=100&network=0300'],
    ['', '5012937412345601', 100, '/api/records?limit=100&before=5012937412345601'],
    ['0042', '77', 500, '/api/records?limit=500&network=0042&before=77'],
  ];
  for (const [network, before, limit, want] of cases) assert.equal(recordsPath(network, before, limit), want);
});

test('paging: the first page replaces, an older one follows without repeating an entry, a failure keeps what is held', () => {
  let list = newRecordsList('0300');
  assert.equal(recordsBefore(list), '');
  list = takeRecordsPage(list, { entries: [entry(9), entry(8)], more: true, unreadable: 2 }, false);
  assert.deepEqual(list.entries.map((e) => e.id), ['9', '8']);
  assert.equal(list.more, true);
  assert.equal(list.unreadable, 2);
  assert.equal(list.network, '0300');
  assert.equal(recordsBefore(list), '8');
  // The older page begins with an entry already held (it came in between): taken once.
  list = takeRecordsPage(list, { entries: [entry(8), entry(7)], more: false, unreadable: 3 }, true);
  assert.deepEqual(list.entries.map((e) => e.id), ['9', '8', '7']);
  assert.equal(list.more, false);
  assert.equal(list.unreadable, 3);
  // A failed page: what is held stays, and the failure is said.
  const failed = takeRecordsPage(list, new Error('The program is no longer running'), true);
  assert.deepEqual(failed.entries.map((e) => e.id), ['9', '8', '7']);
  assert.equal(failed.error, 'The program is no longer running');
  // A first page again (the filter changed): it replaces all, and clears the failure.
  const fresh = takeRecordsPage(failed, { entries: [entry(3)], more: false, unreadable: 0 }, false);
  assert.deepEqual(fresh.entries.map((e) => e.id), ['3']);
  assert.equal(fresh.error, '');
  // An empty reply is an empty page, not a failure.
  assert.deepEqual(takeRecordsPage(newRecordsList(''), {}, false).entries, []);
});

// A record of n entries behind a fake /api/records that pages as the
// program does (ids descending, newest first); it notes every path asked.
function pagedRecord(n, { stuck = false } = {}) {
  const all = Array.from({ length: n }, (_, i) => entry(n - i, { toNetwork: (n - i) % 2 ? '0300' : '0400' }));
  const asked = [];
  const getPage = async (p) => {
    asked.push(p);
    // A turn of the event loop, as a request takes: a timeout can then end a loop that never stops.
    await new Promise((resolve) => setImmediate(resolve));
    const q = new URL(p, 'http://x').searchParams;
    const limit = Number(q.get('limit'));
    const before = q.get('before');
    let rest = all.filter((e) => !q.get('network') || e.toNetwork === q.get('network'));
    // A reply that does not move on past before keeps giving its first page.
    if (before && !stuck) rest = rest.filter((e) => Number(e.id) < Number(before));
    return { ok: true, entries: rest.slice(0, limit), more: rest.length > limit, unreadable: 0 };
  };
  return { getPage, asked };
}

// A download that does not stop fails here rather than hanging the run.
test('a download fetches every matching entry page by page, and stops on a reply that does not move on', { timeout: 10000 }, async () => {
  // [entries in the record, filter, page size, entries expected, pages asked]
  const cases = [
    [0, '', 100, 0, 1],
    [100, '', 100, 100, 1],
    [101, '', 100, 101, 2],
    [1234, '', 500, 1234, 3],
    [1234, '0400', 100, 617, 7],
  ];
  for (const [n, network, size, want, pages] of cases) {
    const { getPage, asked } = pagedRecord(n);
    const got = await fetchAllRecords(getPage, network, size);
    assert.equal(got.length, want, `${n} ${network} ${size}`);
    assert.equal(asked.length, pages, `${n} ${network} ${size}: pages`);
    assert.equal(new Set(got.map((e) => e.id)).size, want, 'no entry twice');
    assert.ok(got.every((e, i) => i === 0 || Number(got[i - 1].id) > Number(e.id)), 'newest first');
    assert.ok(asked.every((p) => p.includes(`limit=${size}`) && (!network || p.includes(`network=${network}`))));
  }
  const { getPage, asked } = pagedRecord(300, { stuck: true });
  assert.equal((await fetchAllRecords(getPage, '', 100)).length, 100);
  assert.equal(asked.length, 2);
  // A page that fails fails the download: a part of the list would pass for the whole.
  let calls = 0;
  await assert.rejects(fetchAllRecords(async (p) => {
    if (++calls === 2) throw new Error('The program is no longer running');
    return pagedRecord(300).getPage(p);
  }, '', 100), /no longer running/);
});
