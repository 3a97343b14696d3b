// What a day of batches leaves behind: one program, a few simulated tags,
// batch after batch on the same ports (plan, start, until every tag is
// confirmed), and after each the program's threads and its virtual size
// (VmSize: a thread kept unjoined keeps its 8 MiB stack mapped) and RSS.
// Target: VmSize after the last batch within 16 MiB of its size half-way
// (a stack or two of slack); the exit status is 1 when missed.
//
//   node bench/batch_threads.mjs --build BUILD [--batches 10] [--ports 4]
// or with PV_EXE and PV_TAGSIM set instead of --build.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string' },
    batches: { type: 'string', default: '10' },
    ports: { type: 'string', default: '4' },
  },
});
if (opt.build) {
  process.env.PV_EXE ??= join(opt.build, 'pv-tag-configurator');
  process.env.PV_TAGSIM ??= join(opt.build, 'tools/tagsim/tagsim');
}
if (!process.env.PV_EXE || !process.env.PV_TAGSIM) {
  console.error('usage: node bench/batch_threads.mjs --build BUILD_DIR (or set PV_EXE and PV_TAGSIM)');
  process.exit(2);
}
const { startProgram, startTagsim, call, tempDir, waitFor } = await import('../tests/support/harness.mjs');
const post = (prog, path, body) => call(prog, path, { method: 'POST', body });

const status = (pid) => readFileSync(`/proc/${pid}/status`, 'utf8');
const kib = (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status(pid))[1]);
const threads = (pid) => readdirSync(`/proc/${pid}/task`).length;

const comDir = tempDir('pv-com-');
const sims = [];
for (let i = 0; i < Number(opt.ports); i++)
  sims.push(await startTagsim(comDir, ['--serial', `SN${i}`], { name: `COM${10 + i}` }));
const prog = await startProgram({ comDir });
const pid = prog.proc.pid;
const ports = sims.map((s) => s.name);
const rows = [];
try {
  const at = (label) => rows.push({ label, threads: threads(pid), vmMiB: kib(pid, 'VmSize') / 1024, rssMiB: kib(pid, 'VmRSS') / 1024 });
  at('before the first batch');
  for (let b = 1; b <= Number(opt.batches); b++) {
    // Each batch on a network of its own: a tag already configured as
    // planned would be skipped. The tags are back from the last batch's
    // restarts before the plan reads them.
    const network = String(300 + b).padStart(4, '0');
    let last = null;
    const plan = await waitFor(async () => {
      last = await post(prog, '/api/batch/plan', { ports, network, from: 0, to: 63 });
      return last.status === 200 && last.json.plan.items.every((i) => i.state === 'planned') ? last.json.plan : null;
    }, { timeout: 30000, interval: 200, what: `the plan of batch ${b}` }).catch((e) => { throw new Error(`${e.message}: ${last?.text}`); });
    const started = await post(prog, '/api/batch/start', { plan: plan.id, keepGoing: false });
    if (started.status !== 200) throw new Error(started.text);
    await waitFor(async () => !(await call(prog, '/api/batch')).json.running, { timeout: 60000, interval: 100, what: `batch ${b} to end` });
    at(`after batch ${b}`);
  }
} finally {
  prog.kill();
  for (const s of sims) s.stop();
}
for (const r of rows)
  console.log(`${r.label.padEnd(24)} threads ${String(r.threads).padStart(3)}, VmSize ${r.vmMiB.toFixed(1).padStart(7)} MiB, RSS ${r.rssMiB.toFixed(1)} MiB`);
// The first batches may add the allocator's per-thread arenas (64 MiB of
// address space each, kept for the threads to come); from the middle on,
// only what is held for good would still add up.
const mid = Math.ceil(rows.length / 2);
const grew = rows.at(-1).vmMiB - rows[mid].vmMiB;
const met = grew <= 16;
console.log(`VmSize after batch ${rows.length - 1} against batch ${mid}: ${grew >= 0 ? '+' : ''}${grew.toFixed(1)} MiB (target <= 16 MiB): ${met ? 'met' : 'MISSED'}`);
process.exit(met ? 0 : 1);
