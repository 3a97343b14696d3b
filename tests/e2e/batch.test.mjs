// Several tags at once, through the real executable and simulated tags on
// pseudo-terminals of one COM directory: a plan for eight ports, four of
// them troubled in their own ways, started once; each port ends with its own
// outcome and message, the healthy ones confirmed after their restart, the
// wire holds nothing outside the single apply's rules, and the record holds
// every apply. Then the refusals of the interface, and keep going.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { call, logs, sleep, startProgram, startTagsim, tempDir, waitFor, atEnd } from '../support/harness.mjs';
import { post, connect, assertAirAndFilterKept, received } from './tag_support.mjs';

const batchState = async (prog) => (await call(prog, '/api/batch')).json;

// Waits until the batch has ended and gives its state.
async function ended(prog, timeout = 60000) {
  return waitFor(async () => {
    const b = await batchState(prog);
    return b.running ? null : b;
  }, { timeout, what: 'the batch to end' });
}

// Simulated tags COM<n> with a USB serial number each, all Tag 5 on network
// 0042 unless told otherwise.
async function tags(comDir, specs) {
  const sims = {};
  for (const [name, options = []] of specs) {
    sims[name] = await startTagsim(comDir, ['--vid', '1A86', '--pid', '7523', '--serial', `SN-${name}`,
      '--description', 'USB Serial', ...options], { name });
    atEnd(() => sims[name].stop());
  }
  return sims;
}

// Every command a tag of the batch received is one the single apply sends:
// the reads, SETCFG with the planned ID and the tag's own role, air rate
// and filter, SETPAN with the batch's network, SETRPT=1, SAVE, RESTART.
function assertOnlyApplyCommands(sim, toId, network) {
  for (const c of received(sim)) {
    if (['AT+GETCFG?', 'AT+GETCFG', 'AT+GETPAN?', 'AT+GETPAN', 'AT+SETRPT=1', 'AT+SAVE', 'AT+RESTART'].includes(c)) continue;
    if (c === `AT+SETPAN=${network}`) continue;
    if (c.startsWith(`AT+SETCFG=${toId},0,`)) continue;
    assert.fail(`${sim.name} received ${c}`);
  }
}

describe('batch', { concurrency: true }, () => {
  test('eight tags: the healthy ones confirmed, each trouble with its own message, all recorded', async () => {
    const comDir = tempDir('pv-com-');
    const healthy = ['COM8', 'COM9', 'COM10', 'COM11'];
    const sims = await tags(comDir, [
      ...healthy.map((n) => [n]),
      ['COM12', ['--error-on', 'AT+SETCFG']],
      ['COM13', ['--unplug-on', 'AT+SAVE']],
      ['COM14', ['--ranging', '15']],
      ['COM15', ['--delay', 'AT+GETPAN', '1600']],
    ]);
    const prog = await startProgram({ comDir, env: { ZORIVANTEL_PV_STATION: 'LAB-1' } });
    atEnd(() => prog.kill());
    const ports = Object.keys(sims);

    const planned = await post(prog, '/api/batch/plan', { ports, network: '0300', from: 20, to: 40 });
    assert.equal(planned.status, 200, planned.text);
    const { plan } = planned.json;
    assert.deepEqual(plan.items.map((i) => [i.port, i.serial, i.fromId, i.fromNetwork, i.toId, i.state]),
      ports.map((p, k) => [p, `SN-${p}`, 5, '0042', 20 + k, 'planned']));
    // Nothing is written before the start.
    for (const sim of Object.values(sims))
      assert.ok(received(sim).every((c) => !c.startsWith('AT+SET')), `${sim.name} was written before the start`);

    const t0 = Date.now();
    const started = await post(prog, '/api/batch/start', { plan: plan.id, keepGoing: false });
    assert.equal(started.status, 200, started.text);
    const again = await post(prog, '/api/batch/start', { plan: plan.id, keepGoing: false });
    assert.equal(again.status, 409, 'a second start while it runs');
    const done = await ended(prog);
    const wall = Date.now() - t0;

    const byPort = Object.fromEntries(done.items.map((i) => [i.port, i]));
    for (const p of [...healthy, 'COM14']) {
      const it = byPort[p];
      assert.deepEqual([it.state, it.ok, it.error, it.restart], ['done', true, '', 'confirmed'], `${p}: ${JSON.stringify(it)}`);
      const s = sims[p].state();
      assert.deepEqual([s.id, s.network, s.saved.id, s.saved.network], [it.toId, 300, it.toId, 300], `${p} holds its planned values`);
      assertOnlyApplyCommands(sims[p], it.toId, '0300');
      assertAirAndFilterKept(sims[p], { air: 1, filter: 1 });
    }
    assert.deepEqual([byPort.COM12.state, byPort.COM12.ok], ['failed', false]);
    assert.match(byPort.COM12.error, /^SETCFG failed/);
    assert.deepEqual([sims.COM12.state().id, sims.COM12.state().network], [5, 42], 'the refusing tag kept its values');
    assert.deepEqual([byPort.COM13.state, byPort.COM13.ok], ['failed', false]);
    assert.match(byPort.COM13.error, /^SAVE failed: .*disconnected/);
    // The late tag: its own outcome, never a value nobody asked for.
    const late = byPort.COM15;
    assert.ok(['done', 'failed'].includes(late.state), JSON.stringify(late));
    if (late.ok) assert.deepEqual([sims.COM15.state().id, sims.COM15.state().network], [late.toId, 300]);
    else assert.deepEqual([sims.COM15.state().id, sims.COM15.state().network], [5, 42]);
    for (const p of ['COM12', 'COM13', 'COM15']) assertOnlyApplyCommands(sims[p], byPort[p].toId, '0300');

    // Every apply is an entry of the record on disk and of this run's record,
    // with its port's serial number and outcome.
    const records = (await call(prog, '/api/records?network=0300')).json.entries;
    assert.deepEqual(records.map((e) => [e.port, e.serial, e.toId, e.ok]).sort(),
      done.items.map((i) => [i.port, `SN-${i.port}`, i.toId, i.ok]).sort());
    const history = (await call(prog, '/api/history')).json.entries;
    assert.equal(history.length, 8);

    // Every line of the batch names its port, and a port's lines are its own.
    const lines = (await logs(prog, 0)).filter((e) => e.port);
    for (const p of ports) {
      const tx = lines.filter((e) => e.port === p && e.kind === 'TX').map((e) => e.text);
      assert.ok(tx.length > 0, `${p} has log lines`);
      assert.deepEqual(tx.filter((c) => c.startsWith('AT+SETCFG=')).map((c) => c.split(',')[0]),
        tx.filter((c) => c.startsWith('AT+SETCFG=')).map(() => `AT+SETCFG=${byPort[p].toId}`), `${p}'s own commands`);
    }
    assert.ok(lines.some((e) => e.port === 'COM8' && e.text === `RESTART CONFIRMED: TAG ${byPort.COM8.toId} / NETWORK 0300 ON COM8`));
    console.log(`eight ports, wall ${wall} ms`);

    console.log(`the late tag: ${JSON.stringify(late)}`);

    // The vanished port is gone from the system's list; a second plan on the
    // same network skips what the record now knows, and the refusing tag
    // gets the one ID of the range that no apply gave: its own, which it
    // never took.
    const gone = await post(prog, '/api/batch/plan', { ports, network: '0300', from: 20, to: 40 });
    assert.deepEqual([gone.status, gone.json.error], [400, 'COM13 is not a COM port of this computer']);
    const rest = ports.filter((p) => p !== 'COM13');
    const second = (await post(prog, '/api/batch/plan', { ports: rest, network: '0300', from: 20, to: 40 })).json.plan;
    const states = Object.fromEntries(second.items.map((i) => [i.port, [i.state, i.toId]]));
    for (const p of [...healthy, 'COM14']) assert.equal(states[p][0], 'skipped', `${p}: ${JSON.stringify(states[p])}`);
    assert.deepEqual(states.COM12, ['planned', byPort.COM12.toId]);
  });

  test('the program ending while a batch writes: each port cut off, its failed apply on record with what its tag may hold', async () => {
    const comDir = tempDir('pv-com-');
    // COM9 answers its reads slowly: still reading when the end comes.
    const sims = await tags(comDir, [['COM8'], ['COM9', ['--delay', 'AT+GETPAN?', '1300']]]);
    const prog = await startProgram({ comDir, env: { ZORIVANTEL_PV_STATION: 'LAB-1' } });
    atEnd(() => prog.kill());
    const planned = await post(prog, '/api/batch/plan', { ports: ['COM8', 'COM9'], network: '0300', from: 20, to: 40 });
    assert.equal(planned.status, 200, planned.text);
    assert.equal((await post(prog, '/api/batch/start', { plan: planned.json.plan.id, keepGoing: false })).status, 200);
    await waitFor(() => received(sims.COM8).some((c) => c.startsWith('AT+SETPAN=')), { timeout: 20000, what: 'SETPAN' });
    assert.equal((await post(prog, '/api/exit')).status, 200);
    await prog.exited;
    // Cut during SETPAN: no second attempt's SETCFG, and the line says it was cut.
    assert.deepEqual(received(sims.COM8).filter((c) => c.startsWith('AT+SETCFG')), ['AT+SETCFG=20,0,1,1']);
    const lines = readFileSync(join(prog.recordDir, 'LAB-1.jsonl'), 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
    assert.deepEqual(lines.map((l) => [l.port, l.toId, l.ok, l.error, l.tag]).sort(), [
      ['COM8', 20, false, 'interrupted while writing the new values (the program was ending)', 'unsaved'],
      ['COM9', 21, false, 'interrupted while reading the tag (the program was ending)', 'unchanged'],
    ]);
  });

  // The restart check of each port against a hostile tag, by the page's
  // rule: two agreeing reads a second apart, the tag known by its serial
  // number, and an error line in the restart left to the reads after it.
  test('hostile tags: stale answers, banners, an ERROR after the echo, another tag in the socket', async () => {
    const comDir = tempDir('pv-com-');
    const sims = await tags(comDir, [
      // Kept nothing; answers the values asked for 2.4 s after it is back.
      ['COM20', ['--forget-on-restart', '--restart-delay', '100', '--stale-after-restart', '2400']],
      // Saved; answers its old values for 2.4 s after it is back.
      ['COM21', ['--restart-delay', '100', '--stale-after-restart', '2400']],
      // Saved, restarted with the port up, a banner with an error word.
      ['COM22', ['--boot-text', 'boot v2\\nselftest FAIL=0', '--restart-delay', '300']],
      // Nothing saved, ERROR after the echo of AT+RESTART, back with its old values.
      ['COM23', ['--echo', '--forget-on-restart', '--boot-text', 'ERROR', '--restart-delay', '300']],
      // Unplugged during its restart; another tag plugged into the socket.
      ['COM24', ['--restart-delay', '60000']],
    ]);
    const prog = await startProgram({ comDir, env: { ZORIVANTEL_PV_STATION: 'LAB-1' } });
    atEnd(() => prog.kill());
    const ports = Object.keys(sims);
    const { plan } = (await post(prog, '/api/batch/plan', { ports, network: '0300', from: 20, to: 40 })).json;
    assert.equal((await post(prog, '/api/batch/start', { plan: plan.id, keepGoing: false })).status, 200);
    await waitFor(() => received(sims.COM24).includes('AT+RESTART'), { timeout: 30000, what: 'COM24 restarting' });
    sims.COM24.stop();
    await sims.COM24.exited;
    const other = await startTagsim(comDir, ['--serial', 'SN-OTHER', '--vid', '1A86', '--pid', '7523', '--id', '7'], { name: 'COM24' });
    atEnd(() => other.stop());
    const done = await ended(prog);
    const byPort = Object.fromEntries(done.items.map((i) => [i.port, [i.state, i.ok, i.error, i.restart]]));
    assert.deepEqual(byPort, {
      COM20: ['failed', true, 'the tag lost its new settings over the restart', 'lost'],
      COM21: ['done', true, '', 'confirmed'],
      COM22: ['done', true, '', 'confirmed'],
      COM23: ['failed', false, 'RESTART failed: ERROR', 'lost'],
      COM24: ['done', true, '', 'unseen'],
    });
    assert.ok(!received(other).some((c) => c.startsWith('AT+GET')), 'the other tag was not read');
    // The record says the same: the uncertain applies by what the check found.
    const records = (await call(prog, '/api/records?network=0300')).json.entries;
    assert.deepEqual(Object.fromEntries(records.map((e) => [e.port, [e.ok, e.error, e.restart]])), {
      COM20: [true, '', 'lost'],
      COM21: [true, '', 'confirmed'],
      COM22: [true, '', 'confirmed'],
      COM23: [false, 'RESTART failed: ERROR', 'lost'],
      COM24: [true, '', 'unseen'],
    });
  });

  test('refusals: bad input, unknown ports, the connected port, a stale plan', async () => {
    const comDir = tempDir('pv-com-');
    const sims = await tags(comDir, [['COM7'], ['COM8']]);
    const prog = await startProgram({ comDir });
    atEnd(() => prog.kill());
    const cases = [
      [{ ports: [], network: '0300', from: 0, to: 63 }, 400, 'bad-request', 'ports must list at least one COM port'],
      [{ ports: ['COM8'], network: '300', from: 0, to: 63 }, 400, 'bad-request', 'network must be a Network ID of four digits'],
      [{ ports: ['COM8'], network: '0300', from: 40, to: 20 }, 400, 'bad-request', 'from and to must be Tag IDs 0-63, from not above to'],
      [{ ports: ['COM8'], network: '0300', from: 0, to: 64 }, 400, 'bad-request', 'from and to must be Tag IDs 0-63, from not above to'],
      [{ ports: ['COM8', 'com8'], network: '0300', from: 0, to: 63 }, 400, 'bad-request', 'COM8 is listed twice'],
      [{ ports: ['COM99'], network: '0300', from: 0, to: 63 }, 400, 'bad-request', 'COM99 is not a COM port of this computer'],
      [{ ports: 'COM8', network: '0300' }, 400, 'bad-request', 'json: cannot decode string into field "ports" (a list of texts required)'],
    ];
    for (const [body, status, code, error] of cases) {
      const r = await post(prog, '/api/batch/plan', body);
      assert.deepEqual([r.status, r.json], [status, { code, error, ok: false }], JSON.stringify(body));
    }
    await connect(prog, 'COM7');
    const page = await post(prog, '/api/batch/plan', { ports: ['COM7', 'COM8'], network: '0300', from: 0, to: 63 });
    assert.deepEqual([page.status, page.json], [409, { code: 'busy', error: 'COM7 is connected; disconnect it first', ok: false }]);
    const stale = await post(prog, '/api/batch/start', { plan: 'nothing', keepGoing: false });
    assert.deepEqual([stale.status, stale.json], [400, { code: 'bad-request', error: 'no such plan; make the plan again', ok: false }]);
    assert.ok(received(sims.COM8).every((c) => !c.startsWith('AT+SET')), 'nothing was written');
    const idle = await batchState(prog);
    assert.deepEqual([idle.running, idle.items], [false, []]);
  });

  test('a tag swapped between plan and start is not written, the others go on; a silent port is not planned', async () => {
    const comDir = tempDir('pv-com-');
    const sims = await tags(comDir, [['COM8'], ['COM9'], ['COM10', ['--silent']]]);
    const prog = await startProgram({ comDir });
    atEnd(() => prog.kill());
    const planned = await post(prog, '/api/batch/plan', { ports: ['COM8', 'COM9', 'COM10'], network: '0300', from: 20, to: 40 });
    assert.equal(planned.status, 200, planned.text);
    const { plan } = planned.json;
    // The silent port: no answer in time, not planned, read no further.
    assert.deepEqual(plan.items.map((i) => [i.port, i.fromId, i.toId, i.state, i.reason, i.kind]), [
      ['COM8', 5, 20, 'planned', '', ''],
      ['COM9', 5, 21, 'planned', '', ''],
      ['COM10', -1, -1, 'unplanned', 'no answer', 'no-answer'],
    ]);
    // COM8's tag is unplugged and another with the same values plugged in.
    sims.COM8.stop();
    await sims.COM8.exited;
    const other = await tags(comDir, [['COM8', ['--serial', 'SN-OTHER']]]);
    assert.equal((await post(prog, '/api/batch/start', { plan: plan.id, keepGoing: false })).status, 200);
    const done = await ended(prog);
    const byPort = Object.fromEntries(done.items.map((i) => [i.port, i]));
    assert.deepEqual([byPort.COM8.state, byPort.COM8.ok, byPort.COM8.error, byPort.COM8.kind],
      ['failed', null, 'the tag on COM8 is not the planned one (SN-COM8 planned, SN-OTHER there)', 'other-tag']);
    assert.deepEqual(received(other.COM8).filter((c) => c.startsWith('AT+SET')), [], 'nothing written to the other tag');
    assert.deepEqual([other.COM8.state().id, other.COM8.state().network], [5, 42]);
    assert.deepEqual([byPort.COM9.state, byPort.COM9.restart, sims.COM9.state().id], ['done', 'confirmed', 21]);
    assert.equal(byPort.COM10.state, 'unplanned');
    assert.deepEqual(received(sims.COM10).filter((c) => c.startsWith('AT+SET')), []);
    // On record: COM9's apply alone; neither tag on COM8 is said to hold 20 / 0300.
    const records = (await call(prog, '/api/records?network=0300')).json.entries;
    assert.deepEqual(records.map((e) => [e.port, e.serial, e.toId]), [['COM9', 'SN-COM9', 21]]);
    for (const q of ['serial=SN-COM8', 'serial=SN-OTHER', 'port=COM8'])
      assert.equal((await call(prog, `/api/known-tag?${q}`)).json.entry, null, q);
  });

  test('keep going: a tag plugged in during the batch is planned and configured without asking', async () => {
    const comDir = tempDir('pv-com-');
    const sims = await tags(comDir, [['COM8']]);
    const prog = await startProgram({ comDir });
    atEnd(() => prog.kill());
    const { plan } = (await post(prog, '/api/batch/plan', { ports: ['COM8'], network: '0450', from: 3, to: 5 })).json;
    assert.equal((await post(prog, '/api/batch/start', { plan: plan.id, keepGoing: true })).status, 200);
    const later = await tags(comDir, [['COM9', ['--id', '12', '--network', '7']]]);
    const b = await waitFor(async () => {
      const s = await batchState(prog);
      return s.items.length === 2 && s.items.every((i) => i.restart) ? s : null;
    }, { timeout: 40000, what: 'both tags confirmed' });
    assert.equal(b.running, true, 'still taking new tags');
    assert.deepEqual(b.items.map((i) => [i.port, i.fromId, i.fromNetwork, i.toId, i.state, i.restart]),
      [['COM8', 5, '0042', 3, 'done', 'confirmed'], ['COM9', 12, '0007', 4, 'done', 'confirmed']]);
    assert.deepEqual([later.COM9.state().id, later.COM9.state().network], [4, 450]);
    assert.equal(sims.COM8.state().id, 3);
    // The finished tag on COM8 is unplugged and another plugged into the
    // same socket: a new tag under the same name, given the last free ID.
    sims.COM8.stop();
    await sims.COM8.exited;
    await waitFor(async () => !(await call(prog, '/api/ports')).json.ports.includes('COM8'), { timeout: 10000, what: 'COM8 gone' });
    await sleep(1500);  // the batch's look at the port list sees it gone
    const again = await tags(comDir, [['COM8', ['--id', '30', '--serial', 'SN-OTHER']]]);
    const third = await waitFor(async () => {
      const s = await batchState(prog);
      return s.items.length === 3 && s.items[2].restart ? s : null;
    }, { timeout: 40000, what: 'the new tag on COM8 confirmed' });
    assert.deepEqual(third.items.map((i) => [i.port, i.serial, i.fromId, i.toId, i.state, i.restart]).at(-1),
      ['COM8', 'SN-OTHER', 30, 5, 'done', 'confirmed']);
    assert.equal(again.COM8.state().id, 5);
    assert.equal((await post(prog, '/api/batch/stop', {})).status, 200);
    assert.equal((await ended(prog, 10000)).running, false);
  });
});
