// The page's pure functions behind provisioning, the log and the downloads,
// as tables of cases, in node: no browser and no program needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  csvField, earlierGrant, historyCsv, logDownloadText, lostRestart, nextFreeId, provisionPlan, restartPending,
  restartState, stampedName,
} from '../../src/web/page/logic.js';

// A record entry as /api/history gives it.
const entry = (toId, toNetwork, ok = true, extra = {}) => ({
  seq: 0, time: '10:00:00', port: 'COM7', fromId: 1, fromNetwork: '0001', toId, toNetwork, ok, error: ok ? '' : 'SAVE failed: ERROR', ...extra,
});
const ids = (list, network = '0077') => list.map((id) => entry(id, network));
const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

test('the next free Tag ID: above the last one, skipping taken ones, wrapping at 63', () => {
  // [what the record holds, network asked about, last ID given, expected]
  const cases = [
    [[], '0077', 5, 6],
    [ids([5]), '0077', 5, 6],
    [ids([5, 6, 7]), '0077', 5, 8],
    [ids([62]), '0077', 62, 63],
    [ids([63]), '0077', 63, 0],
    [ids([63, 0, 1]), '0077', 63, 2],
    [ids([0, 1, 2, 63]), '0077', 63, 3],
    // The smallest free ID above, not the smallest free one overall.
    [ids([10, 20]), '0077', 20, 21],
    [ids([10, 20, 21, 22]), '0077', 10, 11],
    // Only successful applies on the same network take an ID.
    [[...ids([6]), entry(7, '0077', false)], '0077', 5, 7],
    [[entry(6, '0078'), entry(7, '0078')], '0077', 5, 6],
    // Network IDs compare as numbers, as the tag does.
    [ids([6], '77'), '0077', 5, 7],
    // All 64 taken: none; 63 taken: the one left, wherever it is.
    [ids(range(0, 63)), '0077', 40, null],
    [ids(range(0, 63).filter((i) => i !== 3)), '0077', 40, 3],
    [ids(range(0, 63).filter((i) => i !== 41)), '0077', 40, 41],
  ];
  cases.forEach(([record, network, after, want], i) =>
    assert.equal(nextFreeId(record, network, after), want,
      `case ${i}: after ${after} on ${network}, taken ${record.filter((e) => e.ok).map((e) => e.toId).join(',')}`));
});

test('the plan for a tag just read: nothing, the next ID, everything taken, or recognised', () => {
  const cases = [
    ['no apply yet', [], { id: 5, network: '0042' }, null],
    ['only a failed apply', [entry(9, '0077', false)], { id: 5, network: '0042' }, null],
    ['the next ID on the last network', [entry(3, '0011'), entry(12, '0077')], { id: 5, network: '0042' }, { network: '0077', id: 13 }],
    ['all taken', ids(range(0, 63)), { id: 70, network: '0001' }, { network: '0077', id: null }],
    ['a tag this run configured', [entry(12, '0077', true, { time: '10:32:05' }), entry(13, '0077')], { id: 12, network: '0077' },
      { recognised: entry(12, '0077', true, { time: '10:32:05' }) }],
    ['the same ID on another network is a new tag', [entry(12, '0077')], { id: 12, network: '0078' }, { network: '0077', id: 13 }],
    ['a failed apply to these values does not recognise', [entry(12, '0077', false), entry(3, '0077')], { id: 12, network: '0077' },
      { network: '0077', id: 4 }],
  ];
  for (const [what, record, cfg, want] of cases) assert.deepEqual(provisionPlan(record, cfg), want, what);

  // The latest of several grants of one ID names the time.
  const latest = earlierGrant(
    [entry(4, '0009', true, { time: '09:00:00' }), entry(4, '0009', true, { time: '09:30:00' }), entry(4, '0009', false, { time: '09:45:00' })], 4, '0009');
  assert.equal(latest.time, '09:30:00');
});

test('CSV fields are quoted only where needed, rows end in CR LF', () => {
  const cases = [
    ['plain', 'plain'],
    ['', ''],
    [12, '12'],
    [-1, '-1'],
    [true, 'true'],
    [null, ''],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['cr\rhere', '"cr\rhere"'],
    [' padded ', ' padded '],
    ['עברית ו־COM7', 'עברית ו־COM7'],
  ];
  for (const [v, want] of cases) assert.equal(csvField(v), want, JSON.stringify(v));

  // The restart's outcome is the last column.
  const csv = historyCsv([
    { seq: 1, time: '10:32:05', port: 'COM7', fromId: 5, fromNetwork: '0042', toId: 12, toNetwork: '0077', ok: true, error: '', restart: 'lost' },
    { seq: 2, time: '10:33:00', port: 'COM8', fromId: -1, fromNetwork: '', toId: 13, toNetwork: '0077', ok: false, error: 'x, "y"', restart: '' },
    { seq: 3, time: '10:34:00', port: 'COM7', fromId: 12, fromNetwork: '0077', toId: 14, toNetwork: '0077', ok: true, error: '', restart: 'confirmed' },
  ]);
  assert.equal(csv, 'seq,time,port,fromId,fromNetwork,toId,toNetwork,ok,error,restart\r\n'
    + '1,10:32:05,COM7,5,0042,12,0077,true,,lost\r\n'
    + '2,10:33:00,COM8,-1,,13,0077,false,"x, ""y""",\r\n'
    + '3,10:34:00,COM7,12,0077,14,0077,true,,confirmed\r\n');
  assert.equal(historyCsv([]), 'seq,time,port,fromId,fromNetwork,toId,toNetwork,ok,error,restart\r\n');
});

test('the restart column: waiting, then its outcome; nothing for an apply without a restart', () => {
  // [what, entry, state shown]
  const cases = [
    ['a successful apply not read back yet', entry(9, '0042', true, { restart: '' }), 'waiting'],
    ['read back with the new values', entry(9, '0042', true, { restart: 'confirmed' }), 'confirmed'],
    ['read back with anything else', entry(9, '0042', true, { restart: 'lost' }), 'lost'],
    ['not back in time', entry(9, '0042', true, { restart: 'unseen' }), 'unseen'],
    ['a failed apply', entry(9, '0042', false, { restart: '' }), ''],
    ['an outcome the page does not know', entry(9, '0042', true, { restart: 'later' }), ''],
    ['no restart member at all', entry(9, '0042', true), ''],
    ['no entry', null, ''],
  ];
  for (const [what, e, want] of cases) assert.equal(restartState(e), want, what);

  const waiting = entry(9, '0042', true, { seq: 2, restart: '' });
  assert.equal(restartPending([entry(1, '0042', true, { seq: 1, restart: 'confirmed' }), waiting]), true);
  assert.equal(restartPending([entry(1, '0042', true, { seq: 1, restart: 'lost' }), entry(2, '0042', false, { seq: 2, restart: '' })]), false);
  assert.equal(restartPending(undefined), false);
});

test('the alert tells of a lost restart until a later restart has another outcome', () => {
  const at = (seq, restart, ok = true) => entry(seq, '0042', ok, { seq, restart });
  // [what, record, seq of the entry told of or null]
  const cases = [
    ['nothing lost', [at(1, 'confirmed'), at(2, 'unseen')], null],
    ['the latest outcome is lost', [at(1, 'confirmed'), at(2, 'lost')], 2],
    ['a later apply still waiting keeps it', [at(1, 'lost'), at(2, '')], 1],
    ['a failed apply after it keeps it', [at(1, 'lost'), at(2, '', false)], 1],
    ['a later confirmed one takes it away', [at(1, 'lost'), at(2, 'confirmed')], null],
    ['a later unseen one takes it away', [at(1, 'lost'), at(2, 'unseen')], null],
    ['by number, not by place in the list', [at(3, 'lost'), at(2, 'confirmed')], 3],
    ['the newest of two lost ones', [at(1, 'lost'), at(2, 'lost')], 2],
    ['an empty record', [], null],
  ];
  for (const [what, record, want] of cases) assert.equal(lostRestart(record)?.seq ?? null, want, what);
});

test('download names carry the local date and time; the log text keeps ranging lines', () => {
  const names = [
    stampedName('tags', 'csv', new Date(2026, 11, 19, 10, 32, 59)),
    stampedName('log', 'txt', new Date(2027, 0, 2, 3, 4, 5)),
  ];
  assert.deepEqual(names, ['tags-2026-12-19-1032.csv', 'log-2027-01-02-0304.txt']);
  const text = logDownloadText([
    { seq: 1, time: '10:00:00', kind: 'TX', text: 'AT+GETCFG?' },
    { seq: 2, time: '10:00:01', kind: 'RX', text: 'RANGE: T5 A0 1234mm\r\nGETCFG: 5,0,6800,1\r\n\r\nOK' },
    { seq: 3, time: '10:00:02', kind: 'RX', text: '\r\n' },
  ]);
  assert.equal(text, '[10:00:00] TX AT+GETCFG?\n[10:00:01] RX RANGE: T5 A0 1234mm\nGETCFG: 5,0,6800,1\nOK\n');
});
