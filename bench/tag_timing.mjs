// Wall times of read and apply over HTTP against the simulated tag, as
// ratios to the floor that the tag's timing sets, and the program's CPU use
// while it sits connected with the page polling.
//
// Run (after building into BUILD, for example /work/build-tag):
//   node bench/tag_timing.mjs --build BUILD [--reads 20] [--applies 3] [--idle-seconds 60]
// or with PV_EXE and PV_TAGSIM set instead of --build.
//
// Floors. Every read exchange ends 20 ms after the tag's last byte (the
// port's quiet interval), and the simulated tag answers at once, so its
// reply time is taken as 0 (which only lowers the floor): a read (GETCFG
// and GETPAN) costs at least 2 x 20 ms. An apply that verifies at its
// first attempt makes the read before its writes twice and its
// verification read three times, as the procedure requires: ten read
// exchanges (10 x 20 ms); then the four set commands that each wait out
// their limit (1.2 + 1.2 + 1.2 + 1.8 s) and the restart exchange, which
// ends at once when the line drops (floor 0).
// Targets: read within 1.2 x, apply within 1.05 x, idle CPU under 1 % of
// one core. The exit status is 1 when a target is missed.
//
// A tag that leaves its replies' last line open is measured beside it, on
// a second simulated tag (--no-line-end): a number at the end of the text
// may still grow, so each read exchange waits for the line to be quiet for
// 400 ms first. No target; the figure is that cost.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string' },
    reads: { type: 'string', default: '20' },
    applies: { type: 'string', default: '3' },
    'idle-seconds': { type: 'string', default: '60' },
    'open-reads': { type: 'string', default: '5' },
  },
});
if (opt.build) {
  process.env.PV_EXE ??= join(opt.build, 'pv-tag-configurator');
  process.env.PV_TAGSIM ??= join(opt.build, 'tools/tagsim/tagsim');
}
if (!process.env.PV_EXE || !process.env.PV_TAGSIM) {
  console.error('usage: node bench/tag_timing.mjs --build BUILD_DIR (or set PV_EXE and PV_TAGSIM)');
  process.exit(2);
}
const { startProgram, startTagsim, call, openSession, tempDir, waitFor } =
  await import('../tests/support/harness.mjs');

const quietMs = 20;
const readFloor = 2 * quietMs;
const applyReadExchanges = 2 * (2 + 3);  // GETCFG and GETPAN: twice before writing, three times to verify
const applyFloor = applyReadExchanges * quietMs + 1200 + 1200 + 1200 + 1800;

const post = (prog, path, body) => call(prog, path, { method: 'POST', body });
async function connect(prog, port = 'COM7') {
  const r = await post(prog, '/api/connect', { port });
  if (r.status !== 200) throw new Error(`connect: ${r.text}`);
}
async function timedOk(f) {
  const start = process.hrtime.bigint();
  const r = await f();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (r.status !== 200) throw new Error(r.text);
  return ms;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// CPU time (user + system) of a process in seconds, from /proc/<pid>/stat.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in USER_HZ (100)
}

const comDir = tempDir('pv-bench-com-');
const sim = await startTagsim(comDir, ['--restart-delay', '100']);
const openSim = await startTagsim(comDir, ['--no-line-end', '--restart-delay', '100'], { name: 'COM8' });
const prog = await startProgram({ comDir });
const session = await openSession(prog);
const results = {};
try {
  await connect(prog);

  const reads = [];
  for (let i = 0; i < Number(opt.reads); i++) reads.push(await timedOk(() => post(prog, '/api/read')));
  results.read = { floorMs: readFloor, medianMs: median(reads), worstMs: Math.max(...reads) };

  const applies = [];
  let id = 5;
  for (let i = 0; i < Number(opt.applies); i++) {
    const next = id === 5 ? 6 : 5;
    applies.push(await timedOk(() => post(prog, '/api/apply', { id: next, network: '0042', expectedId: id })));
    id = next;
    // The tag comes back under the same name after its restart.
    await waitFor(async () => (await post(prog, '/api/connect', { port: 'COM7' })).status === 200,
      { timeout: 10000, interval: 100, what: 'the tag after its restart' });
  }
  results.apply = { floorMs: applyFloor, medianMs: median(applies), worstMs: Math.max(...applies) };

  // The tag that leaves its last line open.
  await connect(prog, 'COM8');
  const openReads = [];
  for (let i = 0; i < Number(opt['open-reads']); i++) openReads.push(await timedOk(() => post(prog, '/api/read')));
  results.openRead = { medianMs: median(openReads), worstMs: Math.max(...openReads) };
  results.openApply = { ms: await timedOk(() => post(prog, '/api/apply', { id: 6, network: '0042', expectedId: 5 })) };
  await connect(prog);

  // Idle and connected, polled as the page polls: heartbeat, status and logs every 1.5 s.
  const idleMs = Number(opt['idle-seconds']) * 1000;
  const cpu0 = cpuSeconds(prog.proc.pid);
  const t0 = Date.now();
  let after = 0;
  while (Date.now() - t0 < idleMs) {
    await post(prog, '/api/heartbeat');
    await call(prog, '/api/status');
    const l = await call(prog, `/api/logs?after=${after}`);
    for (const e of l.json.entries) after = e.seq;
    await sleep(1500);
  }
  const cpu = cpuSeconds(prog.proc.pid) - cpu0;
  results.idle = { seconds: (Date.now() - t0) / 1000, cpuSeconds: cpu, percentOfCore: (100 * cpu * 1000) / (Date.now() - t0) };
} finally {
  session.close();
  prog.kill();
  sim.stop();
  openSim.stop();
}

const readRatio = results.read.medianMs / readFloor;
const applyRatio = results.apply.medianMs / applyFloor;
const lines = [
  `read   median ${results.read.medianMs.toFixed(1)} ms (worst ${results.read.worstMs.toFixed(1)}), floor ${readFloor} ms, ratio ${readRatio.toFixed(3)} (target <= 1.2)`,
  `apply  median ${results.apply.medianMs.toFixed(0)} ms (worst ${results.apply.worstMs.toFixed(0)}), floor ${applyFloor} ms, ratio ${applyRatio.toFixed(4)} (target <= 1.05)`,
  `open   median ${results.openRead.medianMs.toFixed(1)} ms (worst ${results.openRead.worstMs.toFixed(1)}) for a read of a tag that leaves its last line open: ${(results.openRead.medianMs - results.read.medianMs).toFixed(0)} ms more per read (no target)`,
  `open   apply ${results.openApply.ms.toFixed(0)} ms on that tag: ${(results.openApply.ms - results.apply.medianMs).toFixed(0)} ms more than the apply above (no target)`,
  `idle   ${results.idle.cpuSeconds.toFixed(2)} s CPU in ${results.idle.seconds.toFixed(1)} s connected and polled: ${results.idle.percentOfCore.toFixed(3)} % of one core (target < 1 %)`,
];
console.log(lines.join('\n'));
console.log(JSON.stringify(results));
const met = readRatio <= 1.2 && applyRatio <= 1.05 && results.idle.percentOfCore < 1;
process.exit(met ? 0 : 1);
