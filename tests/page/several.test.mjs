// The card "Several tags at once" without the page: the ports it offers,
// its fields, the plan's table, the rows of a running batch, the summary
// and its two questions, as tables of cases in node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  batchCounts, exitQuestion, idList, planRows, planStartable, plannedIds, rowView, SEVERAL_STEPS, severalFields,
  severalPorts, startQuestion, stepPercent, summaryText,
} from '../../src/web/page/several_logic.js';

// Ports as /api/port-info gives them.
const hub = [
  { name: 'COM3', description: 'Communications Port', manufacturer: '', vid: '', pid: '', serial: '' },
  { name: 'COM7', description: 'USB-SERIAL CH340', manufacturer: 'wch.cn', vid: '1A86', pid: '7523', serial: 'A1' },
  { name: 'COM8', description: 'USB-SERIAL CH340', manufacturer: 'wch.cn', vid: '1A86', pid: '7523', serial: 'A2' },
  { name: 'COM9', description: '', manufacturer: '', vid: '0403', pid: '6001', serial: '' },
];

test('the ports offered: tags ticked by default, the connected port shown but never tickable, own ticks kept', () => {
  const view = (connected, chosen) => severalPorts(hub, connected, chosen).map((p) => [p.name, p.tickable, p.ticked, p.reasonKey]);
  // [connected port, the technician's own ticks, expected]
  const cases = [
    ['', new Map(), [['COM3', true, false, ''], ['COM7', true, true, ''], ['COM8', true, true, ''], ['COM9', true, true, '']]],
    ['COM7', new Map(), [['COM3', true, false, ''], ['COM7', false, false, 'sevPortConnected'], ['COM8', true, true, ''], ['COM9', true, true, '']]],
    // A tick the technician gave or took away holds against the default, but
    // not for the connected port.
    ['COM7', new Map([['COM3', true], ['COM8', false], ['COM7', true]]),
      [['COM3', true, true, ''], ['COM7', false, false, 'sevPortConnected'], ['COM8', true, false, ''], ['COM9', true, true, '']]],
  ];
  for (const [connected, chosen, want] of cases) assert.deepEqual(view(connected, chosen), want, `${connected} ${[...chosen]}`);
  // What is said of each port: description and VID:PID, the serial number apart.
  assert.deepEqual(severalPorts(hub, '', new Map()).map((p) => [p.about, p.serial]),
    [['Communications Port', ''], ['USB-SERIAL CH340 · 1A86:7523', 'A1'], ['USB-SERIAL CH340 · 1A86:7523', 'A2'], ['0403:6001', '']]);
  assert.deepEqual(severalPorts(undefined, '', new Map()), []);
});

test('the fields: the network zero-filled, the range 0 to 63 and in order, at least one port', () => {
  // [network, from, to, ports, expected]
  const cases = [
    ['300', '20', '40', ['COM8', 'COM9'], { ports: ['COM8', 'COM9'], network: '0300', from: 20, to: 40 }],
    ['0300', '7', '7', ['COM8'], { ports: ['COM8'], network: '0300', from: 7, to: 7 }],
    ['0300', '0', '63', ['COM8'], { ports: ['COM8'], network: '0300', from: 0, to: 63 }],
    ['', '20', '40', ['COM8'], { error: ['sevNetwork'], key: 'batchInvalid' }],
    ['0300', '40', '20', ['COM8'], { error: ['sevTo'], key: 'batchInvalid' }],
    ['0300', '64', '63', ['COM8'], { error: ['sevFrom'], key: 'batchInvalid' }],
    ['0300', '0', '64', ['COM8'], { error: ['sevTo'], key: 'batchInvalid' }],
    ['0300', '-1', '5', ['COM8'], { error: ['sevFrom'], key: 'batchInvalid' }],
    ['0300', '2.5', '', ['COM8'], { error: ['sevFrom', 'sevTo'], key: 'batchInvalid' }],
    ['x', '1', '2', [], { error: ['sevNetwork'], key: 'batchInvalid' }],
    ['0300', '20', '40', [], { error: ['sevPorts'], key: 'sevNoneChosen' }],
  ];
  for (const [network, from, to, ports, want] of cases) {
    assert.deepEqual(severalFields(network, from, to, ports), want, `${network} ${from} ${to} ${ports}`);
  }
});

// A plan as /api/batch/plan gives it.
const plan = {
  id: 'p1', network: '0300', from: 20, to: 40,
  items: [
    { port: 'COM8', description: 'USB-SERIAL CH340', serial: 'A2', fromId: 5, fromNetwork: '0042', toId: 20, state: 'planned', reason: '' },
    { port: 'COM9', description: '', serial: '', fromId: 21, fromNetwork: '0300', toId: -1, state: 'skipped', reason: 'the record already shows this tag with Tag 21, Network 0300' },
    { port: 'COM10', description: '', serial: 'B7', fromId: 0, fromNetwork: '0000', toId: -1, state: 'unplanned', reason: 'no free Tag ID is left from 20 to 40' },
    { port: 'COM11', description: '', serial: '', fromId: -1, fromNetwork: '', toId: -1, state: 'failed', reason: 'GETCFG failed: no valid response was received', kind: 'no-answer' },
    { port: 'COM12', description: '', serial: '', fromId: -1, fromNetwork: '', toId: -1, state: 'failed', reason: 'something the page has no words for' },
    { port: 'COM13', description: '', serial: '', fromId: 0, fromNetwork: '0000', toId: 22, state: 'planned', reason: '' },
    // Its tag said nothing in time: not planned, by the kind, not for want of an ID.
    { port: 'COM14', description: '', serial: 'B8', fromId: -1, fromNetwork: '', toId: -1, state: 'unplanned', reason: 'no answer', kind: 'no-answer' },
  ],
};

test('the plan as a table: what each port holds, what it becomes, or why not', () => {
  assert.deepEqual(planRows(plan).map((r) => [r.port, r.serial, r.now, r.next, r.look, r.key, r.server]), [
    ['COM8', 'A2', '5 / 0042', '20 / 0300', 'ok', '', ''],
    ['COM9', '', '21 / 0300', '', 'warn', 'sevSkipped', 'the record already shows this tag with Tag 21, Network 0300'],
    ['COM10', 'B7', '0 / 0000', '', 'warn', 'sevUnplanned', 'no free Tag ID is left from 20 to 40'],
    // A port that could not be read: the page's words for the failure when it has some.
    ['COM11', '', '—', '', 'bad', 'failNoAnswer', 'GETCFG failed: no valid response was received'],
    ['COM12', '', '—', '', 'bad', 'sevReadFailed', 'something the page has no words for'],
    ['COM13', '', '0 / 0000', '22 / 0300', 'ok', '', ''],
    ['COM14', 'B8', '—', '', 'warn', 'sevNoAnswer', 'no answer'],
  ]);
  assert.deepEqual(planRows({ network: '0300', items: [] }), []);
  assert.deepEqual(plannedIds(plan), [20, 22]);
});

test('IDs in words: runs of three or more joined with an en dash', () => {
  // [ids, expected]
  const cases = [
    [[], ''],
    [[20], '20'],
    [[20, 21], '20, 21'],
    [[22, 20, 21], '20–22'],
    [[20, 21, 22, 25, 27, 28, 29, 30], '20–22, 25, 27–30'],
    [[0, 63, 1, 2], '0–2, 63'],
  ];
  for (const [ids, want] of cases) assert.equal(idList(ids), want, String(ids));
});

test('the one question before a batch starts, in both languages, with and without keep-going', () => {
  const one = { ...plan, items: plan.items.slice(0, 2) };
  const none = { ...plan, items: plan.items.slice(1, 3) };
  // [plan, keep going, language, expected]
  const cases = [
    [plan, false, 'en', '2 tags on network 0300 get Tag IDs 20, 22: each is written, verified, saved and restarted, all at once.'],
    [one, false, 'en', '1 tag on network 0300 gets Tag ID 20: it is written, verified, saved and restarted.'],
    [plan, true, 'en', '2 tags on network 0300 get Tag IDs 20, 22: each is written, verified, saved and restarted, all at once. '
      + 'Keep going is on: every tag plugged in while the batch runs is configured on network 0300 with the next free Tag ID from 20 to 40, without asking again.'],
    [none, true, 'en', 'No tag of the plan is configured now. '
      + 'Keep going is on: every tag plugged in while the batch runs is configured on network 0300 with the next free Tag ID from 20 to 40, without asking again.'],
    [plan, false, 'he', '2 תגים ברשת 0300 יקבלו את ה־Tag ID 20, 22: כל אחד ייכתב, יאומת, יישמר ויאותחל, כולם במקביל.'],
    [one, true, 'he', 'תג אחד ברשת 0300 יקבל את Tag ID 20: הוא ייכתב, יאומת, יישמר ויאותחל. '
      + '“המשך ברצף” פעיל: כל תג שיחובר בזמן שהאצווה רצה יוגדר ברשת 0300 עם ה־Tag ID הפנוי הבא מ־20 עד 40, בלי לשאול שוב.'],
  ];
  for (const [p, keepGoing, lang, want] of cases) assert.equal(startQuestion(p, keepGoing, lang), want, `${p.items.length} ${keepGoing} ${lang}`);
  // Nothing planned and nobody to wait for: Start has nothing to do.
  assert.deepEqual([planStartable(plan, false), planStartable(none, false), planStartable(none, true), planStartable(null, true)], [true, false, true, false]);
});

test('a port\'s progress: each step in order a larger share, nothing while waiting, all once ended', () => {
  const shares = SEVERAL_STEPS.map((s) => stepPercent('running', s));
  assert.deepEqual(SEVERAL_STEPS, ['reading', 'writing', 'verifying', 'saving', 'restarting', 'confirming']);
  for (let i = 1; i < shares.length; i++) assert.ok(shares[i] > shares[i - 1], `${SEVERAL_STEPS[i]} after ${SEVERAL_STEPS[i - 1]}`);
  assert.ok(shares[0] > 0 && shares.at(-1) < 100, String(shares));
  // Running before the program names a step: begun, but no further than that.
  assert.equal(stepPercent('running', ''), 0);
  assert.equal(stepPercent('planned', ''), 0);
  for (const state of ['done', 'failed', 'skipped', 'unplanned']) assert.equal(stepPercent(state, ''), 100, state);
});

// A row of GET /api/batch.
const row = (state, extra = {}) => ({
  port: 'COM8', description: '', serial: '', fromId: 5, fromNetwork: '0042', toId: 20, toNetwork: '0300',
  state, reason: '', step: '', ok: null, error: '', restart: '', ...extra,
});

test('a row of a running batch: its step while it runs, then green, red or yellow with its reason', () => {
  const view = (item) => { const v = rowView(item); return [v.look, v.key, v.server, v.ended]; };
  // [item, expected look, key, server text, ended]
  const cases = [
    [row('planned'), ['', 'sevWaiting', '', false]],
    [row('running', { step: 'writing' }), ['', 'stepWriting', '', false]],
    [row('running', { step: 'confirming' }), ['', 'stepConfirming', '', false]],
    [row('running'), ['', 'busy', '', false]],
    [row('done', { ok: true }), ['ok', 'sevDone', '', true]],
    [row('done', { ok: true, restart: 'confirmed' }), ['ok', 'sevConfirmed', '', true]],
    [row('done', { ok: true, restart: 'unseen' }), ['warn', 'sevUnseen', '', true]],
    // Verified and saved, but after its restart the tag held other values:
    // the program calls the port failed and says why.
    [row('done', { ok: true, restart: 'lost' }), ['bad', 'restartLost', '', true]],
    [row('failed', { ok: true, restart: 'lost', error: 'the tag lost its new settings over the restart' }),
      ['bad', 'restartLost', 'the tag lost its new settings over the restart', true]],
    [row('failed', { ok: false, error: 'SETPAN failed: ERROR', kind: 'refused' }), ['bad', 'failRefused', 'SETPAN failed: ERROR', true]],
    [row('failed', { ok: false, error: 'verification failed: Network ID is 0042, expected 0300', kind: 'unverified' }),
      ['bad', 'failVerify', 'verification failed: Network ID is 0042, expected 0300', true]],
    [row('failed', { ok: false, error: 'something new' }), ['bad', 'sevFailed', 'something new', true]],
    // The words come from the kind, never from the text.
    [row('failed', { ok: false, error: 'verification failed: but the kind says other', kind: 'other' }),
      ['bad', 'sevFailed', 'verification failed: but the kind says other', true]],
    // Failed before an apply began (the port could not be read): its reason.
    [row('failed', { reason: 'COM8: the tag was disconnected (read: EIO)', kind: 'port-gone' }), ['bad', 'failGone', 'COM8: the tag was disconnected (read: EIO)', true]],
    [row('done', { ok: false, error: 'SAVE failed: FAIL', kind: 'refused' }), ['bad', 'failRefused', 'SAVE failed: FAIL', true]],
    [row('skipped', { toId: -1, reason: 'already configured' }), ['warn', 'sevSkipped', 'already configured', true]],
    [row('unplanned', { toId: -1, reason: 'range used up', kind: 'refused' }), ['warn', 'sevUnplanned', 'range used up', true]],
    [row('unplanned', { fromId: -1, fromNetwork: '', toId: -1, reason: 'no answer', kind: 'no-answer' }), ['warn', 'sevNoAnswer', 'no answer', true]],
    // Another tag on the port at the start: its own words, by the kind.
    [row('failed', { error: 'the tag on COM8 is not the planned one (SN-A planned, SN-B there)', kind: 'other-tag' }),
      ['bad', 'sevOtherTag', 'the tag on COM8 is not the planned one (SN-A planned, SN-B there)', true]],
  ];
  for (const [item, want] of cases) assert.deepEqual(view(item), want, `${item.state} ${item.step} ${item.restart} ${item.error}${item.reason}`);
});

test('the summary and the exit question count what each row shows', () => {
  const items = [
    row('done', { ok: true, restart: 'confirmed' }), row('done', { ok: true }), row('done', { ok: true, restart: 'unseen' }),
    row('failed', { ok: true, restart: 'lost' }), row('failed', { ok: false, error: 'x' }),
    row('skipped'), row('unplanned'), row('running', { step: 'saving' }), row('planned'),
  ];
  assert.deepEqual(batchCounts(items), { done: 3, failed: 2, skipped: 2, unseen: 1, running: 1, waiting: 1 });
  // [items, running, language, summary]
  const cases = [
    [items, true, 'en', '2 under way, 3 done, 2 failed, 2 skipped'],
    [items, true, 'he', '2 בתהליך, 3 הושלמו, 2 נכשלו, 2 דולגו'],
    [items.slice(0, 7), true, 'en', '3 done, 2 failed, 2 skipped'],
    [items.slice(0, 7), false, 'en', '3 done, 2 failed, 2 skipped'],
    [[], false, 'he', '0 הושלמו, 0 נכשלו, 0 דולגו'],
  ];
  for (const [list, running, lang, want] of cases) assert.equal(summaryText(list, running, lang), want, `${list.length} ${running} ${lang}`);

  // The exit asks while a tag is under way or waits its turn, naming how many.
  assert.equal(exitQuestion(items.slice(0, 7), 'en'), '');
  assert.equal(exitQuestion(items, 'en'),
    '2 tags are being configured right now. Exiting now cuts them off in the middle, and they may be left with part of their new settings. Exit anyway?');
  assert.equal(exitQuestion([row('running', { step: 'writing' })], 'en'),
    '1 tag is being configured right now. Exiting now cuts it off in the middle, and it may be left with part of its new settings. Exit anyway?');
  assert.equal(exitQuestion([row('running'), row('planned'), row('running')], 'he'),
    '3 תגים מוגדרים ברגע זה. יציאה עכשיו תקטע אותם באמצע, והם עלולים להישאר עם חלק מההגדרות החדשות. לצאת בכל זאת?');
});
