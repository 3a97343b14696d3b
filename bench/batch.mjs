// Several tags at once against one at a time, with the simulated tag, side
// by side in one run:
//   - the wall time of a batch of 1, 8 and 32 tags (plan excluded: from the
//     start until every port's apply has ended, and until every tag is
//     confirmed after its restart), as ratios to a single apply of the page
//     (/api/apply) and to that apply with its confirmation;
//   - during the 32-port batch: the program's CPU time, its threads and RSS
//     at their highest, and /api/status latency (p50, p99, max) polled
//     without pause;
//   - tags per hour for the whole job with a fixed unplug-and-plug time per
//     tag: the one-at-a-time flow of the page (plug, connect, read, apply,
//     the tag recognised after its restart, unplug) against a batch that
//     keeps going (each tag plugged in while the others work, confirmed and
//     let go).
// Targets: 8 tags within 1.3 x the single apply, 32 within 1.5 x (apply
// phase), /api/status p99 within 5 ms. The exit status is 1 when one is
// missed.
//
//   node bench/batch.mjs --build BUILD [--plug-seconds 4] [--job-tags 8]
// or with PV_EXE and PV_TAGSIM set instead of --build.
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string' },
    'plug-seconds': { type: 'string', default: '4' },
    'job-tags': { type: 'string', default: '8' },
  },
});
if (opt.build) {
  process.env.PV_EXE ??= join(opt.build, 'pv-tag-configurator');
  process.env.PV_TAGSIM ??= join(opt.build, 'tools/tagsim/tagsim');
}
if (!process.env.PV_EXE || !process.env.PV_TAGSIM) {
  console.error('usage: node bench/batch.mjs --build BUILD_DIR (or set PV_EXE and PV_TAGSIM)');
  process.exit(2);
}
const { startProgram, startTagsim, call, tempDir, waitFor } = await import('../tests/support/harness.mjs');
const post = (prog, path, body) => call(prog, path, { method: 'POST', body });
const plugMs = Number(opt['plug-seconds']) * 1000;
const jobTags = Number(opt['job-tags']);

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;
}
const threads = (pid) => readdirSync(`/proc/${pid}/task`).length;
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

async function rig(n) {
  const comDir = tempDir('pv-com-');
  const sims = [];
  for (let i = 0; i < n; i++)
    sims.push(await startTagsim(comDir, ['--serial', `SN${i}`, '--vid', '1A86', '--pid', '7523'], { name: `COM${10 + i}` }));
  const prog = await startProgram({ comDir });
  return { comDir, sims, prog, stop() { prog.kill(); for (const s of sims) s.stop(); } };
}

// One apply of the page: its request time, and the time until the record
// has its restart outcome.
async function singleApply() {
  const r = await rig(1);
  try {
    if ((await post(r.prog, '/api/connect', { port: 'COM10' })).status !== 200) throw new Error('connect');
    const t0 = Date.now();
    const a = await post(r.prog, '/api/apply', { id: 9, network: '0300', expectedId: 5 });
    if (a.status !== 200) throw new Error(a.text);
    const apply = Date.now() - t0;
    await waitFor(async () => (await call(r.prog, '/api/history')).json.entries[0]?.restart, { timeout: 30000, what: 'restart outcome' });
    return { apply, confirmed: Date.now() - t0 };
  } finally { r.stop(); }
}

async function batchOf(n, { watch = false } = {}) {
  const r = await rig(n);
  try {
    const ports = r.sims.map((s) => s.name);
    const plan = (await post(r.prog, '/api/batch/plan', { ports, network: '0300', from: 0, to: 63 })).json.plan;
    const pid = r.prog.proc.pid;
    const cpu0 = cpuSeconds(pid);
    let maxThreads = threads(pid), maxRss = rssKiB(pid);
    const latencies = [];
    let polling = watch;
    // The same polling before the start, with every tag idle: the yardstick
    // for the latency during the batch.
    let idle = null;
    if (watch) {
      const before = [];
      const until = Date.now() + 5000;
      while (Date.now() < until) {
        const s = process.hrtime.bigint();
        await call(r.prog, '/api/status');
        before.push(Number(process.hrtime.bigint() - s) / 1e6);
      }
      before.sort((a, b) => a - b);
      idle = { p50: pct(before, 50), p99: pct(before, 99), max: before.at(-1), count: before.length };
    }
    const poller = (async () => {
      while (polling) {
        const s = process.hrtime.bigint();
        await call(r.prog, '/api/status');
        latencies.push(Number(process.hrtime.bigint() - s) / 1e6);
      }
    })();
    const t0 = Date.now();
    if ((await post(r.prog, '/api/batch/start', { plan: plan.id, keepGoing: false })).status !== 200) throw new Error('start');
    let applied = 0, confirmed = 0, items = [];
    for (;;) {
      const b = (await call(r.prog, '/api/batch')).json;
      items = b.items;
      maxThreads = Math.max(maxThreads, threads(pid));
      maxRss = Math.max(maxRss, rssKiB(pid));
      if (!applied && b.items.every((i) => i.ok !== null)) applied = Date.now() - t0;
      if (!b.running) { confirmed = Date.now() - t0; break; }
      await sleep(50);
    }
    polling = false;
    await poller;
    const ok = items.filter((i) => i.restart === 'confirmed').length;
    latencies.sort((a, b) => a - b);
    return { n, applied, confirmed, ok, cpu: cpuSeconds(pid) - cpu0, maxThreads, maxRssMiB: maxRss / 1024,
      idle, status: watch ? { p50: pct(latencies, 50), p99: pct(latencies, 99), max: latencies.at(-1), count: latencies.length } : null };
  } finally { r.stop(); }
}

// The whole job, one tag at a time as the page's provisioning does it.
async function oneAtATime(tags) {
  const comDir = tempDir('pv-com-');
  const prog = await startProgram({ comDir });
  const t0 = Date.now();
  try {
    for (let i = 0; i < tags; i++) {
      await sleep(plugMs);  // unplug the last tag, plug this one
      const sim = await startTagsim(comDir, ['--serial', `J${i}`], { name: 'COM10' });
      await waitFor(async () => (await post(prog, '/api/connect', { port: 'COM10' })).status === 200, { timeout: 10000, what: 'connect' });
      const read = await post(prog, '/api/read', {});
      if (read.status !== 200) throw new Error(read.text);
      const a = await post(prog, '/api/apply', { id: i, network: '0300', expectedId: 5 });
      if (a.status !== 200) throw new Error(a.text);
      // Provisioning connects the tag again once it is back and recognises it.
      await waitFor(async () => (await call(prog, '/api/history')).json.entries.find((e) => e.toId === i)?.restart,
        { timeout: 30000, what: 'recognised' });
      await post(prog, '/api/disconnect', {});
      sim.stop();
    }
    return Date.now() - t0;
  } finally { prog.kill(); }
}

// The whole job with a batch that keeps going: the first tag is planned and
// started, each further one plugged in plugMs after the one before.
async function keepGoing(tags) {
  const comDir = tempDir('pv-com-');
  const sims = [];
  const prog = await startProgram({ comDir });
  const t0 = Date.now();
  try {
    await sleep(plugMs);
    sims.push(await startTagsim(comDir, ['--serial', 'K0'], { name: 'COM10' }));
    const plan = (await post(prog, '/api/batch/plan', { ports: ['COM10'], network: '0300', from: 0, to: 63 })).json.plan;
    await post(prog, '/api/batch/start', { plan: plan.id, keepGoing: true });
    for (let i = 1; i < tags; i++) {
      await sleep(plugMs);
      sims.push(await startTagsim(comDir, ['--serial', `K${i}`], { name: `COM${10 + i}` }));
    }
    await waitFor(async () => {
      const b = (await call(prog, '/api/batch')).json;
      return b.items.length === tags && b.items.every((x) => x.restart) ? b : null;
    }, { timeout: 120000, interval: 100, what: 'every tag confirmed' });
    return Date.now() - t0;
  } finally { prog.kill(); for (const s of sims) s.stop(); }
}

const single = await singleApply();
const one = await batchOf(1);
const eight = await batchOf(8);
const big = await batchOf(32, { watch: true });
const seq = await oneAtATime(jobTags);
const kg = await keepGoing(jobTags);

const lines = [
  `single apply (page)   ${single.apply} ms; with its confirmation ${single.confirmed} ms`,
  ...[one, eight, big].map((b) => `batch of ${String(b.n).padStart(2)}          applies ended ${b.applied} ms (${(b.applied / single.apply).toFixed(2)} x), ` +
    `all confirmed ${b.confirmed} ms (${(b.confirmed / single.confirmed).toFixed(2)} x); ${b.ok}/${b.n} confirmed; ` +
    `CPU ${b.cpu.toFixed(2)} s, threads <= ${b.maxThreads}, RSS <= ${b.maxRssMiB.toFixed(1)} MiB`),
  `/api/status in the 32-port batch: p50 ${big.status.p50.toFixed(2)} ms, p99 ${big.status.p99.toFixed(2)} ms, max ${big.status.max.toFixed(2)} ms over ${big.status.count} requests ` +
    `(before its start, the same 32 tags idle: p50 ${big.idle.p50.toFixed(2)} ms, p99 ${big.idle.p99.toFixed(2)} ms, max ${big.idle.max.toFixed(2)} ms over ${big.idle.count})`,
  `the job (${jobTags} tags, ${plugMs / 1000} s to unplug and plug each): one at a time ${(seq / 1000).toFixed(1)} s ` +
    `(${Math.round((jobTags * 3600000) / seq)} tags/h), keep going ${(kg / 1000).toFixed(1)} s (${Math.round((jobTags * 3600000) / kg)} tags/h): ${(seq / kg).toFixed(2)} x`,
];
console.log(lines.join('\n'));
const met = eight.applied <= 1.3 * single.apply && big.applied <= 1.5 * single.apply && big.status.p99 <= 5 &&
  eight.ok === 8 && big.ok === 32;
console.log(met ? 'targets met' : 'a target was missed');
process.exit(met ? 0 : 1);
