// A site plan driving a batch, through the real executable and simulated
// tags with USB serial numbers: each tag of the plan gets its planned Tag ID
// and network (two networks in one batch), a tag not in the plan and one
// without a serial number are named and left alone, and the plan's progress
// ends all done; then pv-tag batch --plan over the same kind of folder.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { atEnd, call, startProgram, startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { post, received } from './tag_support.mjs';

const CLI = process.env.PV_CLI;

// Simulated tags COM<n>, Tag 5 on network 0042; `serial` null for one
// without a USB serial number.
async function tags(comDir, specs) {
  const sims = {};
  await Promise.all(specs.map(async ([name, serial]) => {
    const args = ['--vid', '1A86', '--pid', '7523', '--description', 'USB Serial'];
    if (serial) args.push('--serial', serial);
    sims[name] = await startTagsim(comDir, args, { name });
    atEnd(() => sims[name].stop());
  }));
  return sims;
}

const sets = (sim) => received(sim).filter((c) => c.startsWith('AT+SET'));

function runCli(args, env) {
  return new Promise((resolve, reject) => {
    const proc = spawn(CLI, args, { env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: '', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    const killer = setTimeout(() => proc.kill('SIGKILL'), 90000);
    proc.on('close', (code) => { clearTimeout(killer); resolve({ code, stdout, stderr }); });
  });
}

// The plan of eight tags SN-COM8 ... SN-COM15 over two networks.
const PORTS = ['COM8', 'COM9', 'COM10', 'COM11', 'COM12', 'COM13', 'COM14', 'COM15'];
const planned = (port, k) => ({ serial: `SN-${port}`, tagId: 40 - k * 3, network: k % 2 ? '0301' : '0300', label: `Asset ${k}` });
const planText = `label;serial;network;tagId\n${PORTS.map((p, k) => {
  const r = planned(p, k);
  return `${r.label};${r.serial};${r.network};${r.tagId}`;
}).join('\n')}\n`;

describe('site plan batch', { concurrency: true }, () => {
  test('eight tags of the plan each get their planned values; the others are named and left alone', async () => {
    const comDir = tempDir('pv-com-');
    const sims = await tags(comDir, [...PORTS.map((p) => [p, `SN-${p}`]), ['COM16', 'SN-STRAY'], ['COM17', null]]);
    const folder = tempDir('pv-records-');
    const prog = await startProgram({ comDir, env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'LAB-1' } });
    atEnd(() => prog.kill());
    const kept = await call(prog, '/api/site-plan?name=site', { method: 'POST', body: planText, headers: { 'Content-Type': 'text/csv' } });
    assert.equal(kept.status, 200, kept.text);

    const ports = [...PORTS, 'COM16', 'COM17'];
    for (const [what, body, status] of [
      ['a network beside the plan', { ports, sitePlan: 'site', network: '0300' }, 400],
      ['a plan that is not there', { ports, sitePlan: 'nothere' }, 404],
      ['a bad plan name', { ports, sitePlan: '../site' }, 400],
    ]) assert.equal((await post(prog, '/api/batch/plan', body)).status, status, what);

    const made = await post(prog, '/api/batch/plan', { ports, sitePlan: 'site' });
    assert.equal(made.status, 200, made.text);
    const { plan } = made.json;
    assert.equal(plan.sitePlan, 'site');
    assert.deepEqual(plan.items.slice(0, 8).map((i) => [i.port, i.serial, i.toId, i.toNetwork, i.state]),
      PORTS.map((p, k) => [p, `SN-${p}`, planned(p, k).tagId, planned(p, k).network, 'planned']));
    const [stray, blind] = plan.items.slice(8);
    assert.deepEqual([stray.port, stray.state, stray.toId], ['COM16', 'unplanned', -1]);
    assert.match(stray.reason, /SN-STRAY is not in the plan site/);
    assert.deepEqual([blind.port, blind.serial, blind.state, blind.toId], ['COM17', '', 'unplanned', -1]);
    assert.match(blind.reason, /no USB serial number/);

    const started = await post(prog, '/api/batch/start', { plan: plan.id, keepGoing: false });
    assert.equal(started.status, 200, started.text);
    const done = await waitFor(async () => {
      const b = (await call(prog, '/api/batch')).json;
      return b.running ? null : b;
    }, { timeout: 90000, what: 'the batch to end' });
    assert.deepEqual([done.network, done.sitePlan], ['', 'site']);
    for (const [k, p] of PORTS.entries()) {
      const it = done.items[k];
      assert.deepEqual([it.port, it.state, it.ok, it.restart], [p, 'done', true, 'confirmed'], `${p}: ${it.error}`);
      const s = sims[p].state();
      assert.deepEqual([s.saved.id, s.saved.network], [planned(p, k).tagId, Number(planned(p, k).network)], `${p} holds its planned values`);
    }
    for (const p of ['COM16', 'COM17']) assert.deepEqual(sets(sims[p]), [], `${p} was written`);

    const progress = await call(prog, '/api/site-plan/progress?name=site');
    assert.equal(progress.status, 200, progress.text);
    assert.deepEqual(progress.json.counts, { conflict: 0, done: 8, lost: 0, pending: 0, wrong: 0 });
    const map = (await call(prog, '/api/id-map?network=0300')).json;
    assert.deepEqual(map.ids.filter((c) => c.state !== 'free').map((c) => [c.id, c.state, c.serials, c.label]),
      PORTS.map((p, k) => [planned(p, k), p]).filter(([r]) => r.network === '0300')
        .map(([r]) => [r.tagId, 'given', [r.serial], r.label]).sort((a, b) => a[0] - b[0]));
  });

  test('keep going with a plan: a tag plugged in later gets its row\'s values, one not in the plan nothing', async () => {
    const comDir = tempDir('pv-com-');
    await tags(comDir, [['COM8', 'SN-COM8']]);
    const folder = tempDir('pv-records-');
    const prog = await startProgram({ comDir, env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'LAB-1' } });
    atEnd(() => prog.kill());
    const kept = await call(prog, '/api/site-plan?name=site', { method: 'POST', body: planText, headers: { 'Content-Type': 'text/csv' } });
    assert.equal(kept.status, 200, kept.text);
    const { plan } = (await post(prog, '/api/batch/plan', { ports: ['COM8'], sitePlan: 'site' })).json;
    assert.equal((await post(prog, '/api/batch/start', { plan: plan.id, keepGoing: true })).status, 200);
    const later = await tags(comDir, [['COM9', 'SN-COM9'], ['COM10', 'SN-STRAY']]);
    const b = await waitFor(async () => {
      const st = (await call(prog, '/api/batch')).json;
      const byPort = Object.fromEntries(st.items.map((i) => [i.port, i]));
      return byPort.COM8?.restart && byPort.COM9?.restart && byPort.COM10?.state === 'unplanned' ? byPort : null;
    }, { timeout: 60000, what: 'the tags plugged in later taken up' });
    assert.deepEqual([b.COM8.toId, b.COM8.toNetwork, b.COM8.state], [40, '0300', 'done']);
    assert.deepEqual([b.COM9.toId, b.COM9.toNetwork, b.COM9.state, b.COM9.restart], [37, '0301', 'done', 'confirmed']);
    assert.deepEqual([later.COM9.state().saved.id, later.COM9.state().saved.network], [37, 301]);
    assert.match(b.COM10.reason, /SN-STRAY is not in the plan site/);
    assert.deepEqual(sets(later.COM10), []);
    assert.equal((await post(prog, '/api/batch/stop', {})).status, 200);
  });

  test('pv-tag batch --plan: the plan\'s values, and a plan that is not there', async () => {
    const comDir = tempDir('pv-com-');
    const sims = await tags(comDir, [['COM8', 'SN-COM8'], ['COM9', 'SN-COM9'], ['COM10', 'SN-OTHER']]);
    const folder = tempDir('pv-records-');
    mkdirSync(join(folder, 'plans'));
    writeFileSync(join(folder, 'plans', 'site.csv'), planText);
    const env = { ZORIVANTEL_PV_COM_DIR: comDir, ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'LAB-1' };

    const missing = await runCli(['batch', '--ports', 'COM8', '--plan', 'nothere', '--yes'], env);
    assert.equal(missing.code, 2, missing.stderr);
    assert.match(missing.stderr, /no plan nothere/);
    assert.deepEqual(sets(sims.COM8), []);

    const run = await runCli(['batch', '--ports', 'COM8,COM9,COM10', '--plan', 'site', '--yes', '--json'], env);
    // A tag left out counts as one not done, as a tag beyond a range does.
    assert.equal(run.code, 1, run.stderr);
    const json = JSON.parse(run.stdout);
    assert.equal(json.sitePlan, 'site');
    assert.deepEqual(json.items.map((i) => [i.port, i.state, i.toId, i.toNetwork]),
      [['COM8', 'done', 40, '0300'], ['COM9', 'done', 37, '0301'], ['COM10', 'unplanned', -1, '']]);
    assert.deepEqual(json.counts, { done: 2, failed: 0, skipped: 0, unplanned: 1 });
    assert.deepEqual([sims.COM9.state().saved.id, sims.COM9.state().saved.network], [37, 301]);
    assert.match(run.stderr, /COM10 +SN-OTHER +Tag 5 \/ Network 0042 +.*SN-OTHER is not in the plan site/);

    // Run again: the record knows both tags with their planned values.
    const again = await runCli(['batch', '--ports', 'COM8,COM9', '--plan', 'site', '--yes', '--json'], env);
    assert.equal(again.code, 0, again.stderr);
    assert.deepEqual(JSON.parse(again.stdout).items.map((i) => i.state), ['skipped', 'skipped']);
  });
});
