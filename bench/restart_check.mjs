// What the restart check costs after an apply, with the simulated tag
// (which keeps its values and is back 1.5 s after AT+RESTART): the time
// from the apply's end to the decided outcome, for the page (from the HTTP
// apply's reply to the outcome in /api/history), for pv-tag apply (from its
// result line to its exit, which waits for the check) and for a batch of
// four ports (from an item's ok to its restart outcome). Medians of --runs
// runs. No target: the figures are the cost of two agreeing reads a second
// apart (run it against an earlier build to compare).
//
// Run (after building into BUILD):
//   node bench/restart_check.mjs --build BUILD [--runs 5]
// or with PV_EXE, PV_CLI and PV_TAGSIM set instead of --build.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const { values: opt } = parseArgs({
  options: { build: { type: 'string' }, runs: { type: 'string', default: '5' } },
});
if (opt.build) {
  process.env.PV_EXE ??= join(opt.build, 'pv-tag-configurator');
  process.env.PV_CLI ??= join(opt.build, 'pv-tag');
  process.env.PV_TAGSIM ??= join(opt.build, 'tools/tagsim/tagsim');
}
if (!process.env.PV_EXE || !process.env.PV_CLI || !process.env.PV_TAGSIM) {
  console.error('usage: node bench/restart_check.mjs --build BUILD_DIR (or set PV_EXE, PV_CLI and PV_TAGSIM)');
  process.exit(2);
}
const { startProgram, startTagsim, call, tempDir } = await import('../tests/support/harness.mjs');

const runs = Number(opt.runs);
const post = (prog, path, body) => call(prog, path, { method: 'POST', body });
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

async function page() {
  const out = [];
  for (let i = 0; i < runs; i++) {
    const comDir = tempDir('pv-com-');
    const sim = await startTagsim(comDir, []);
    const prog = await startProgram({ comDir });
    try {
      await post(prog, '/api/connect', { port: 'COM7' });
      const got = await post(prog, '/api/apply', { id: 9, network: '0042', expectedId: 5 });
      if (got.status !== 200) throw new Error(`apply: ${got.text}`);
      const replied = Date.now();
      while (!(await call(prog, '/api/history')).json.entries[0].restart) await sleep(10);
      out.push(Date.now() - replied);
    } finally {
      prog.kill();
      sim.stop();
    }
  }
  return out;
}

async function cli() {
  const out = [];
  for (let i = 0; i < runs; i++) {
    const comDir = tempDir('pv-com-');
    const sim = await startTagsim(comDir, []);
    try {
      out.push(await new Promise((resolve, reject) => {
        const p = spawn(process.env.PV_CLI, ['apply', 'COM7', '--id', '12', '--network', '0042', '--expect-id', '5'], {
          env: { ...process.env, ZORIVANTEL_PV_COM_DIR: comDir, ZORIVANTEL_PV_RECORD_DIR: tempDir('pv-records-') },
          stdio: ['ignore', 'pipe', 'ignore'],
        });
        let result = 0;
        p.stdout.on('data', (d) => { if (!result && String(d).includes('Tag updated')) result = Date.now(); });
        p.on('error', reject);
        p.on('close', (code) => (code === 0 && result ? resolve(Date.now() - result) : reject(new Error(`pv-tag ended ${code}`))));
      }));
    } finally {
      sim.stop();
    }
  }
  return out;
}

async function batch() {
  const out = [];
  const ports = ['COM8', 'COM9', 'COM10', 'COM11'];
  for (let i = 0; i < runs; i++) {
    const comDir = tempDir('pv-com-');
    const sims = [];
    for (const name of ports) sims.push(await startTagsim(comDir, ['--serial', `SN-${name}`, '--vid', '1A86', '--pid', '7523'], { name }));
    const prog = await startProgram({ comDir });
    try {
      const { plan } = (await post(prog, '/api/batch/plan', { ports, network: '0300', from: 20, to: 40 })).json;
      await post(prog, '/api/batch/start', { plan: plan.id, keepGoing: false });
      const okAt = {};
      for (;;) {
        const b = (await call(prog, '/api/batch')).json;
        const now = Date.now();
        for (const it of b.items) {
          if (it.ok && !okAt[it.port]) okAt[it.port] = now;
          if (it.restart && okAt[it.port] > 0) {
            out.push(now - okAt[it.port]);
            okAt[it.port] = -1;
          }
        }
        if (!b.running) break;
        await sleep(10);
      }
    } finally {
      prog.kill();
      sims.forEach((s) => s.stop());
    }
  }
  return out;
}

for (const [what, f] of [['page: apply reply to outcome', page], ['pv-tag apply: result to exit', cli],
  ['batch: apply end to outcome', batch]]) {
  const ms = await f();
  console.log(`${what.padEnd(32)} median ${median(ms)} ms  (${ms.join(', ')})`);
}
