// The page's pure functions behind provisioning, the log and the downloads,
// as tables of cases, in node: no browser and no program needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  airWords, batchFields, batchNextId, beyondReach, batchPlan, csvField, earlierGrant, failureWords, heldKey, heldLogEntries, historyCsv,
  holdLogEntry, logBlock, logDownloadText, lostRestart, newLogCopy, nextFreeId, operationProgress, restartPending, restartState,
  stampedName, STEP_MS, restartCheckLeft, CHECK_USUAL_MS, CHECK_LIMIT_MS, pageWords, foreignTag,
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

test('a batch gives the next free Tag ID of its own range on its own network', () => {
  // [what the record holds, network, from, to, the ID the batch gave last, expected]
  const cases = [
    [[], '0300', 20, 40, null, 20],
    [ids([20], '0300'), '0300', 20, 40, null, 21],
    [ids([20, 21], '0300'), '0300', 20, 40, 21, 22],
    // IDs given before (by hand, or by an earlier batch) are skipped.
    [ids([20, 22, 23], '0300'), '0300', 20, 40, 20, 21],
    [ids([21, 22, 23], '0300'), '0300', 20, 40, 20, 24],
    // From the last, wrapping at the end of the range, not at 63.
    [ids([40], '0300'), '0300', 20, 40, 40, 20],
    [ids([20, 40], '0300'), '0300', 20, 40, 40, 21],
    // A last ID outside the range starts at its beginning.
    [[], '0300', 20, 40, 7, 20],
    // A range of one ID, free or taken; the whole range used up.
    [[], '0300', 5, 5, null, 5],
    [ids([5], '0300'), '0300', 5, 5, 5, null],
    [ids(range(20, 40), '0300'), '0300', 20, 40, 40, null],
    [ids(range(0, 63), '0300'), '0300', 0, 63, 63, null],
    // Grants on other networks and failed applies take nothing.
    [[...ids([20, 21], '0000'), entry(22, '0300', false)], '0300', 20, 40, null, 20],
    // Network IDs compare as numbers.
    [ids([20], '300'), '0300', 20, 40, null, 21],
  ];
  cases.forEach(([record, network, from, to, last, want], i) =>
    assert.equal(batchNextId(record, network, from, to, last), want, `case ${i}`));
});

test('the batch plan for a tag just read: the next ID, the range used up, or recognised', () => {
  const batch = { network: '0300', from: 20, to: 40, last: null };
  const cases = [
    ['a factory tag, nothing given yet', [], { id: 0, network: '0000' }, batch, { network: '0300', id: 20 }],
    // The batch's network, never the tag's or the last apply's.
    ['after an apply on another network', [entry(44, '0730')], { id: 0, network: '0000' }, batch, { network: '0300', id: 20 }],
    ['a factory tag after factory values were written', [entry(0, '0000')], { id: 0, network: '0000' }, batch, { network: '0300', id: 20 }],
    ['the next after the last given', ids([20, 21], '0300'), { id: 0, network: '0000' }, { ...batch, last: 21 }, { network: '0300', id: 22 }],
    ['used up', ids(range(20, 40), '0300'), { id: 0, network: '0000' }, { ...batch, last: 40 }, { network: '0300', id: null }],
    ['a tag this run configured on the batch network',
      [entry(21, '0300', true, { time: '10:32:05' })], { id: 21, network: '0300' }, batch,
      { recognised: entry(21, '0300', true, { time: '10:32:05' }) }],
    ['recognised outside the range too', [entry(3, '0300')], { id: 3, network: '0300' }, batch, { recognised: entry(3, '0300') }],
    ['configured on another network: a new tag for this batch', [entry(21, '0077')], { id: 21, network: '0077' }, batch,
      { network: '0300', id: 20 }],
    ['a failed apply to these values does not recognise', [entry(21, '0300', false)], { id: 21, network: '0300' }, batch,
      { network: '0300', id: 20 }],
  ];
  for (const [what, record, cfg, b, want] of cases) assert.deepEqual(batchPlan(record, cfg, b), want, what);

  // The latest of several grants of one ID names the time.
  const latest = earlierGrant(
    [entry(4, '0009', true, { time: '09:00:00' }), entry(4, '0009', true, { time: '09:30:00' }), entry(4, '0009', false, { time: '09:45:00' })], 4, '0009');
  assert.equal(latest.time, '09:30:00');
});

test('the batch fields: a four-digit network, a range within 0 to 63, or the fields at fault', () => {
  // [network, from, to, expected]
  const cases = [
    ['0300', '20', '40', { network: '0300', from: 20, to: 40 }],
    ['300', '0', '63', { network: '0300', from: 0, to: 63 }],
    ['7', '5', '5', { network: '0007', from: 5, to: 5 }],
    [' 0300 ', ' 20 ', '40', { network: '0300', from: 20, to: 40 }],
    ['', '0', '63', { error: ['batchNetwork'] }],
    ['abc', '0', '63', { error: ['batchNetwork'] }],
    ['0300', '', '63', { error: ['batchFrom'] }],
    ['0300', '64', '63', { error: ['batchFrom'] }],
    ['0300', '0', '64', { error: ['batchTo'] }],
    ['0300', '-1', '63', { error: ['batchFrom'] }],
    ['0300', '2.5', '63', { error: ['batchFrom'] }],
    ['0300', '40', '20', { error: ['batchTo'] }],
    ['', '', '', { error: ['batchNetwork', 'batchFrom', 'batchTo'] }],
  ];
  for (const [network, from, to, want] of cases) assert.deepEqual(batchFields(network, from, to), want, `${network} ${from} ${to}`);
});

test('the page keeps its copy of the log within its bytes and entries, oldest dropped first', () => {
  // A tag that floods ranging text: each entry some 4 KB.
  const flood = (seq) => ({ seq, time: '10:00:00', kind: 'RX', text: 'RANGE: T5 A0 1234mm\r\n'.repeat(190) });
  const copy = newLogCopy(100000, 64 * 1024);
  for (let seq = 1; seq <= 5000; seq++) {
    holdLogEntry(copy, flood(seq));
    assert.ok(copy.bytes <= 64 * 1024, `after ${seq} entries: ${copy.bytes} bytes`);
  }
  const kept = heldLogEntries(copy);
  assert.equal(kept.at(-1).seq, 5000, 'the newest stays');
  assert.equal(kept[0].seq, 5001 - kept.length, 'what stays is the newest run of entries');
  assert.equal(copy.dropped, 5000 - kept.length);
  assert.ok(kept.length > 10 && kept.length < 17, `${kept.length} entries of about 4 KB in 64 KB`);
  // Text beyond ASCII counts as UTF-8 bytes.
  const wide = newLogCopy(100000, 1000);
  for (let seq = 1; seq <= 50; seq++) holdLogEntry(wide, { seq, time: 't', kind: '--', text: 'מ'.repeat(100) });
  assert.equal(heldLogEntries(wide).length, 4, '4 entries of some 240 bytes in 1000');
  // The count bounds it too; one entry larger than the bound stays alone.
  const few = newLogCopy(3, 1 << 20);
  for (let seq = 1; seq <= 10; seq++) holdLogEntry(few, { seq, time: 't', kind: 'TX', text: 'AT' });
  assert.deepEqual(heldLogEntries(few).map((e) => e.seq), [8, 9, 10]);
  const big = newLogCopy(10, 100);
  holdLogEntry(big, { seq: 1, time: 't', kind: 'RX', text: 'x'.repeat(500) });
  assert.equal(heldLogEntries(big).length, 1);

  // The download says where it starts when entries were dropped.
  const text = logDownloadText(heldLogEntries(few), few.dropped);
  assert.equal(text.split('\n')[0],
    "[t] -- The log as this page holds it starts here, at entry 8: the 7 entries before it were dropped to keep the copy within its size.");
  assert.equal(text.split('\n').slice(1).join('\n'), '[t] TX AT\n[t] TX AT\n[t] TX AT\n');
  assert.ok(!logDownloadText(heldLogEntries(few), 0).includes('starts here'));
});

test('an operation\'s progress walks through its steps and counts down', () => {
  const apply = STEP_MS.reading + STEP_MS.writing + STEP_MS.verifying + STEP_MS.saving + STEP_MS.restarting;
  // [operation, step, ms in it, percent, ms left, step shown]
  const cases = [
    ['apply', '', 0, 0, apply, 'reading'],
    ['apply', 'reading', 0, 0, apply, 'reading'],
    ['apply', 'writing', 0, Math.floor((STEP_MS.reading / apply) * 100), apply - STEP_MS.reading, 'writing'],
    ['apply', 'writing', 1200, Math.floor(((STEP_MS.reading + 1200) / apply) * 100), apply - STEP_MS.reading - 1200, 'writing'],
    // A step that runs over its time stays just short of its end.
    ['apply', 'saving', 60000, Math.floor(((apply - STEP_MS.restarting - STEP_MS.saving * 0.05) / apply) * 100),
      STEP_MS.restarting + STEP_MS.saving * 0.05, 'saving'],
    ['apply', 'restarting', 0, Math.floor(((apply - STEP_MS.restarting) / apply) * 100), STEP_MS.restarting, 'restarting'],
    // The read after a restart comes after the listed steps.
    ['apply', 'confirming', 0, Math.floor((apply / (apply + STEP_MS.confirming)) * 100), STEP_MS.confirming, 'confirming'],
    ['connect', 'opening', 100, Math.floor((100 / (STEP_MS.opening + STEP_MS.reading)) * 100), STEP_MS.opening + STEP_MS.reading - 100, 'opening'],
    ['connect', 'reading', 0, Math.floor((STEP_MS.opening / (STEP_MS.opening + STEP_MS.reading)) * 100), STEP_MS.reading, 'reading'],
    ['read', 'nonsense', 0, 0, STEP_MS.reading, 'reading'],
  ];
  for (const [op, step, ms, percent, left, shown] of cases) {
    const p = operationProgress(op, step, ms);
    assert.deepEqual([p.percent, Math.round(p.leftMs), p.step], [percent, Math.round(left), shown], `${op} ${step} ${ms}`);
  }
  // Through an apply the bar never goes back and never reaches 100 while it runs.
  let before = -1;
  for (const step of ['reading', 'writing', 'verifying', 'saving', 'restarting']) {
    for (const ms of [0, 300, 5000]) {
      const { percent } = operationProgress('apply', step, ms);
      assert.ok(percent >= before && percent < 100, `${step} ${ms}: ${percent} after ${before}`);
      before = percent;
    }
  }
});

test('a COM number past COM999 is beyond the program\'s reach, whatever its letter case', () => {
  const cases = [['COM1000', true], ['com4711', true], ['COM0001', true], ['COM999', false], ['COM7', false],
    ['COM', false], ['COM7 ', false], ['LPT1', false], ['', false], [undefined, false]];
  for (const [port, beyond] of cases) assert.equal(beyondReach(port), beyond, String(port));
});

test('the page has words of its own for the failures a technician meets, by their kind', () => {
  // Each kind the program names (error.hpp's kindName), and the page's words.
  const cases = [
    ['unverified', 'failVerify'],
    ['port-in-use', 'failInUse'],
    ['port-gone', 'failGone'],
    ['port-missing', 'failGone'],
    ['not-connected', 'failGone'],
    ['no-answer', 'failNoAnswer'],
    ['refused', 'failRefused'],
    ['invalid-input', 'failRefused'],
    ['replaced', 'failReplaced'],
    // Kinds the page has no words of its own for: the server's text alone.
    ['read-refused', ''], ['disagreed', ''], ['claimed', ''], ['not-a-tag', ''], ['port-no-access', ''],
    ['other', ''], ['', ''], [undefined, ''], ['constructor', ''], ['toString', ''],
    // A message is no kind: words never come from the text.
    ['verification failed: received Tag 12 / Network 4522', ''],
  ];
  for (const [code, key] of cases) assert.equal(failureWords(code), key, String(code));
  assert.deepEqual([airWords(0), airWords(1), airWords('1'), airWords(7)], ['850 kb/s', '6.8 Mb/s', '6.8 Mb/s', '']);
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
    // A text that a sheet would run as a formula gets the ' guard; a number
    // never does.
    ['=HYPERLINK("http://x","click")', '"\'=HYPERLINK(""http://x"",""click"")"'],
    ['+41', "'+41"],
    ['-1', "'-1"],
    ['@SUM(A1)', "'@SUM(A1)"],
    ['\tCOM7', "'\tCOM7"],
    ['\rlost', '"\'\rlost"'],
    ['a=b', 'a=b'],
    [-7, '-7'],
  ];
  for (const [v, want] of cases) assert.equal(csvField(v), want, JSON.stringify(v));

  // The restart's outcome is the tenth column; date, description and
  // serial come after it, then a failed apply's tag (an entry without them
  // leaves them empty).
  const csv = historyCsv([
    { seq: 1, time: '10:32:05', port: 'COM7', fromId: 5, fromNetwork: '0042', toId: 12, toNetwork: '0077', ok: true, error: '', restart: 'lost', date: '2026-12-19', description: 'USB, SERIAL', serial: 'A50285BI', tag: '' },
    { seq: 2, time: '10:33:00', port: 'COM8', fromId: -1, fromNetwork: '', toId: 13, toNetwork: '0077', ok: false, error: 'x, "y"', restart: '', date: '2026-12-19', description: '', serial: '', tag: 'maybe-saved' },
    { seq: 3, time: '10:34:00', port: 'COM7', fromId: 12, fromNetwork: '0077', toId: 14, toNetwork: '0077', ok: true, error: '', restart: 'confirmed' },
    { seq: 4, time: '10:35:00', port: 'COM9', fromId: -1, fromNetwork: '', toId: 15, toNetwork: '0077', ok: false, error: '-ERR', restart: '', date: '2026-12-19', description: '=cmd|" /C calc"!A0', serial: '@x' },
  ]);
  assert.equal(csv, 'seq,time,port,fromId,fromNetwork,toId,toNetwork,ok,error,restart,date,description,serial,tag\r\n'
    + '1,10:32:05,COM7,5,0042,12,0077,true,,lost,2026-12-19,"USB, SERIAL",A50285BI,\r\n'
    + '2,10:33:00,COM8,-1,,13,0077,false,"x, ""y""",,2026-12-19,,,maybe-saved\r\n'
    + '3,10:34:00,COM7,12,0077,14,0077,true,,confirmed,,,,\r\n'
    + '4,10:35:00,COM9,-1,,15,0077,false,\'-ERR,,2026-12-19,"\'=cmd|"" /C calc""!A0",\'@x,\r\n');
  assert.equal(historyCsv([]), 'seq,time,port,fromId,fromNetwork,toId,toNetwork,ok,error,restart,date,description,serial,tag\r\n');
});

test('a failed apply\'s tag word gives the text of what the tag may hold; a success or an unknown word none', () => {
  // [entry, expected key]
  const cases = [
    [{ ok: false, tag: 'unchanged' }, 'heldUnchanged'],
    [{ ok: false, tag: 'unsaved' }, 'heldUnsaved'],
    [{ ok: false, tag: 'maybe-saved' }, 'heldMaybeSaved'],
    [{ ok: false, tag: 'saved' }, 'heldSaved'],
    [{ ok: false, tag: '' }, ''],
    [{ ok: false }, ''],
    [{ ok: false, tag: 'constructor' }, ''],
    [{ ok: false, tag: 'a later word' }, ''],
    [{ ok: true, tag: 'saved' }, ''],
    [null, ''],
  ];
  for (const [e, want] of cases) assert.equal(heldKey(e), want, JSON.stringify(e));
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

test('the alert tells of a lost restart until the next tag is configured', () => {
  const at = (seq, restart, ok = true) => entry(seq, '0042', ok, { seq, restart });
  // [what, record, seq of the entry told of or null]
  const cases = [
    ['nothing lost', [at(1, 'confirmed'), at(2, 'unseen')], null],
    ['the latest outcome is lost', [at(1, 'confirmed'), at(2, 'lost')], 2],
    ['the next tag configured, its restart still to come, takes it away', [at(1, 'lost'), at(2, '')], null],
    ['a failed apply after it keeps it', [at(1, 'lost'), at(2, '', false)], 1],
    ['a later confirmed one takes it away', [at(1, 'lost'), at(2, 'confirmed')], null],
    ['a later unseen one takes it away', [at(1, 'lost'), at(2, 'unseen')], null],
    ['an earlier apply decided later does not bring it back', [at(1, 'lost'), at(2, '')].reverse(), null],
    ['by number, not by place in the list', [at(3, 'lost'), at(2, 'confirmed')], 3],
    ['the newest of two lost ones', [at(1, 'lost'), at(2, 'lost')], 2],
    ['still waiting', [at(1, '')], null],
    ['an empty record', [], null],
  ];
  for (const [what, record, want] of cases) assert.equal(lostRestart(record)?.seq ?? null, want, what);
});

test('the countdown of the check after a restart: about the usual time, then at most the limit', () => {
  // [ms since the apply, key, seconds]
  const cases = [
    [0, 'checkWait', 4],
    [999, 'checkWait', 4],
    [1000, 'checkWait', 3],
    [2999, 'checkWait', 2],
    // Past the usual time the page promises only the limit.
    [3000, 'checkWaitMost', 17],
    [10000, 'checkWaitMost', 10],
    [19500, 'checkWaitMost', 1],
    [25000, 'checkWaitMost', 1],
    [-5, 'checkWait', 4],
  ];
  let percent = -1;
  for (const [ms, key, seconds] of cases) {
    const got = restartCheckLeft(ms);
    assert.deepEqual([got.key, got.seconds], [key, seconds], String(ms));
    assert.ok(got.percent >= 0 && got.percent <= 99, `${ms}: ${got.percent} %`);
    if (ms >= 0 && ms <= 20000) {
      assert.ok(got.percent >= percent, `the bar never goes back at ${ms}`);
      percent = got.percent;
    }
  }
  assert.deepEqual([CHECK_USUAL_MS, CHECK_LIMIT_MS], [4000, 20000]);
});

test('the words a failure shows first: those of its kind, else those of its operation', () => {
  const cases = [
    ['port-gone', 'apply', 'failGone'],
    ['refused', 'read', 'failRefused'],
    ['other', 'apply', 'failApply'],
    ['', 'connect', 'failOpen'],
    [undefined, 'read', 'failRead'],
    ['', 'ports', 'failPorts'],
    ['', 'plan', 'failOther'],
    ['', 'toString', 'failOther'],
  ];
  for (const [code, op, key] of cases) assert.equal(pageWords(code, op), key, `${code} ${op}`);
});

test('a tag the record shows on another network: what the question says of it', () => {
  const rec = (extra) => ({ ok: true, toId: 7, toNetwork: '0500', station: 'LAB-2', at: '2026-12-19T09:12:44+02:00', restart: 'confirmed', ...extra });
  // [what, entry, batch network, expected]
  const cases = [
    ['on another network', rec(), '0300', { id: 7, network: '0500', station: 'LAB-2', date: '2026-12-19', time: '09:12' }],
    ['its restart still to come', rec({ restart: '' }), '0300', { id: 7, network: '0500', station: 'LAB-2', date: '2026-12-19', time: '09:12' }],
    ['on the batch\'s own network', rec(), '0500', null],
    ['the same network written otherwise', rec({ toNetwork: '500' }), '0500', null],
    ['a failed apply', rec({ ok: false }), '0300', null],
    ['settings it did not keep', rec({ restart: 'lost' }), '0300', null],
    ['no record', null, '0300', null],
    ['a line without its time', rec({ at: '' }), '0300', { id: 7, network: '0500', station: 'LAB-2', date: '', time: '' }],
  ];
  for (const [what, e, network, want] of cases) assert.deepEqual(foreignTag(e, network), want, what);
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

test('a line of a batch port names its port before the kind; other lines look as before', () => {
  // [entry, ranging lines shown, expected]
  const cases = [
    [{ time: '10:00:00', kind: 'TX', text: 'AT+SETPAN=0300', port: 'COM8' }, false, '[10:00:00] COM8 TX AT+SETPAN=0300\n'],
    [{ time: '10:00:01', kind: 'RX', text: 'GETPAN: 0300\r\nOK', port: 'COM12' }, false, '[10:00:01] COM12 RX GETPAN: 0300\nOK\n'],
    [{ time: '10:00:02', kind: '--', text: 'COM OPEN COM7' }, false, '[10:00:02] -- COM OPEN COM7\n'],
    [{ time: '10:00:03', kind: 'TX', text: 'AT+GETCFG?', port: '' }, false, '[10:00:03] TX AT+GETCFG?\n'],
    // A port's entry of ranging lines alone adds nothing unless they are shown.
    [{ time: '10:00:04', kind: 'RX', text: 'RANGE: T5 A0 1234mm', port: 'COM8' }, false, ''],
    [{ time: '10:00:04', kind: 'RX', text: 'RANGE: T5 A0 1234mm', port: 'COM8' }, true, '[10:00:04] COM8 RX RANGE: T5 A0 1234mm\n'],
  ];
  for (const [entry, showAll, want] of cases) assert.equal(logBlock(entry, showAll), want, JSON.stringify(entry));
  // The download keeps the port as the area shows it.
  assert.equal(logDownloadText([{ seq: 1, time: '10:00:00', kind: 'TX', text: 'AT+SAVE', port: 'COM9' }]), '[10:00:00] COM9 TX AT+SAVE\n');
});
