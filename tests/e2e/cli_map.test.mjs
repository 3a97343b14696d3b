// pv-tag map through the real executable: the grid of a network's IDs from
// another station's record and the plan this station uses, its JSON (the
// API's form), a station with no record yet, and the usage errors.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir } from '../support/harness.mjs';

const CLI = process.env.PV_CLI;

function runCli(args, env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(CLI, args, {
      env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: '', ZORIVANTEL_PV_COM_DIR: tempDir('pv-com-'), ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    const killer = setTimeout(() => proc.kill('SIGKILL'), 60000);
    proc.on('close', (code) => { clearTimeout(killer); resolve({ code, stdout, stderr }); });
  });
}

const apply = (seq, fields) => `${JSON.stringify({
  at: `2026-12-18T09:0${seq}:00+02:00`, station: 'LAB-2', run: 'k3v9x2qa', seq, port: 'COM4', serial: '', toId: 0,
  toNetwork: '0300', ok: true, error: '', ...fields,
})}\n`;
const restart = (seq, outcome) => `${JSON.stringify({ station: 'LAB-2', run: 'k3v9x2qa', seq, restart: outcome })}\n`;

describe('cli map', { concurrency: true }, () => {
  test('the grid and its JSON from the record and the plan in use', async () => {
    const folder = tempDir('pv-records-');
    writeFileSync(join(folder, 'LAB-2.jsonl'), apply(1, { serial: 'SN-1', toId: 1 }) + restart(1, 'confirmed')
      + apply(2, { serial: 'SN-2', toId: 2 }) + apply(3, { serial: 'SN-3', toId: 2 }) + restart(3, 'confirmed'));
    mkdirSync(join(folder, 'plans'));
    writeFileSync(join(folder, 'plans', 'site.csv'), 'serial;tagId;network;label\nSN-9;9;0300;Forklift 12\n');
    writeFileSync(join(folder, 'plans', 'LAB-1.use'), 'site\n');
    const env = { ZORIVANTEL_PV_STATION: 'LAB-1' };

    const text = await runCli(['map', '--network', '0300', '--record-dir', folder], env);
    assert.equal(text.code, 0, text.stderr);
    const lines = text.stdout.split('\n');
    assert.equal(lines[0], 'Network 0300 (plan: site)');
    assert.equal(lines[1], '  00.  01#  02!  03.  04.  05.  06.  07.');
    assert.equal(lines[2], '  08.  09+  10.  11.  12.  13.  14.  15.');
    assert.equal(lines[9], '. free 61  # given 1  ? unconfirmed 0  ! conflict 1  + planned 1');
    assert.ok(lines.includes('02 conflict SN-2, SN-3 (LAB-2, 2026-12-18)'), text.stdout);
    assert.ok(lines.includes('09 planned "Forklift 12"'), text.stdout);

    const json = await runCli(['map', '--network', '0300', '--record-dir', folder, '--json'], env);
    assert.equal(json.code, 0, json.stderr);
    const got = JSON.parse(json.stdout);
    assert.equal(got.plan, 'site');
    assert.deepEqual(got.ids.filter((c) => c.state !== 'free').map((c) => [c.id, c.state, c.serials]),
      [[1, 'given', ['SN-1']], [2, 'conflict', ['SN-2', 'SN-3']], [9, 'planned', []]]);

    // Another station uses no plan: nothing planned there.
    const other = await runCli(['map', '--network', '0300', '--record-dir', folder, '--json'], { ZORIVANTEL_PV_STATION: 'LAB-3' });
    assert.equal(JSON.parse(other.stdout).plan, null);
    assert.equal(JSON.parse(other.stdout).ids[9].state, 'free');
  });

  test('no record yet: every ID free, and no folder made', async () => {
    const folder = join(tempDir('pv-records-'), 'not-yet');
    const r = await runCli(['map', '--network', '0042', '--record-dir', folder, '--json']);
    assert.equal(r.code, 0, r.stderr);
    const got = JSON.parse(r.stdout);
    assert.deepEqual([got.network, got.ids.length, got.ids.every((c) => c.state === 'free')], ['0042', 64, true]);
    assert.ok(!existsSync(folder));
  });

  test('usage errors exit 2 and name the argument', async () => {
    for (const [args, named] of [
      [['map'], '--network'],
      [['map', '--network', '42'], '42'],
      [['map', '--network', '0042', '--csv'], '--csv'],
    ]) {
      const r = await runCli(args);
      assert.equal(r.code, 2, args.join(' '));
      assert.ok(r.stderr.includes(named), r.stderr);
    }
    const help = await runCli(['map', '--help']);
    assert.deepEqual([help.code, help.stdout.split('\n')[0]], [0, 'Usage: pv-tag map --network NNNN [--json] [--record-dir DIR]']);
  });
});
