// The HTTP cost of the program against a yardstick: a minimal Go net/http
// server with the same /api/status body, headers and token check. Both run
// side by side in one run, under the same wrk load, alternating, for several
// rounds; medians are compared.
//
//   node bench/http_cost.mjs --build BUILD [--rounds 5] [--duration 4]
//        [--go-status DIR] [--core 3] [--idle-seconds 60] [--before BUILD]
// The yardstick's sources: --go-status, else $PV_GO_STATUS, else
// ../shared/bench/go-status beside the repository. Needs go and wrk
// (Debian's golang-go and wrk) and taskset.
//
// Figures and bounds:
//   throughput, wrk -t2 -c8, all cores        ours / Go >= 1.0
//   throughput, both servers on one core      ours / Go >= 1.0   (taskset, GOMAXPROCS=1)
//   /api/status p99 during an apply on the simulated tag, under the load: <= 5 ms
//   idle CPU with the page's polling          no worse than before
//   RSS idle, RSS after the load              no worse than before (+ 10 %)
// "Before" is the build given by --before, measured in the same run (idle
// CPU, RSS and its throughput against the same yardstick rounds); without
// it, the figures measured before the request path was reworked: 0.07 % of
// a core, 3.4 MB and 4.2 MB.
// The exit status is 1 when a bound is missed.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
// Children and folders are ended and removed with the process, however it ends.
import { sleep, startChild, tempDir, waitFor } from '../tests/support/harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { values: opt } = parseArgs({
  options: {
    build: { type: 'string' },
    rounds: { type: 'string', default: '5' },
    duration: { type: 'string', default: '4' },
    'go-status': { type: 'string' },
    core: { type: 'string', default: '3' },
    'idle-seconds': { type: 'string', default: '60' },
    before: { type: 'string' },
  },
});
let exe = opt.build ? join(opt.build, 'pv-tag-configurator') : process.env.PV_EXE;
const ourExe = exe;
const tagsim = opt.build ? join(opt.build, 'tools/tagsim/tagsim') : process.env.PV_TAGSIM;
if (!exe || !existsSync(exe)) throw new Error('give --build BUILD (or PV_EXE and PV_TAGSIM)');
let goDir = resolve(opt['go-status'] ?? process.env.PV_GO_STATUS ?? join(repo, '../shared/bench/go-status'));
const rounds = Number(opt.rounds);
const duration = Number(opt.duration);
const core = opt.core;
const goToken = '0123456789abcdef0123456789abcdef0123456789abcdef';

const work = tempDir('pv-http-cost-');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const cpuTicks = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(f[11]) + Number(f[12]);  // utime + stime
};
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

function run(cmd, args, env = {}) {
  const proc = startChild(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  return { proc, output: () => out };
}

// Servers: both answer GET /api/status with the token header.
async function startGo(pinned) {
  const bin = join(work, 'go-status');
  const args = pinned ? ['-c', core, bin] : [bin];
  const s = run(pinned ? 'taskset' : bin, pinned ? args : [], pinned ? { GOMAXPROCS: '1' } : {});
  const port = await waitFor(() => Number(s.output().trim().split('\n')[0]) || null, { timeout: 15000, what: 'the Go server' });
  return { ...s, name: 'go', url: `http://127.0.0.1:${port}/api/status`, token: goToken, base: `http://127.0.0.1:${port}` };
}

async function startOurs(pinned, comDir = join(work, 'com')) {
  const urlFile = join(work, `url-${Date.now()}-${Math.random()}`);
  const env = { ZORIVANTEL_PV_TEST_URL_FILE: urlFile, ZORIVANTEL_PV_NO_BROWSER: '1', ZORIVANTEL_PV_COM_DIR: comDir, ZORIVANTEL_PV_RECORD_DIR: join(work, 'records') };
  const s = pinned ? run('taskset', ['-c', core, exe], env) : run(exe, [], env);
  const text = await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').includes('token=') && readFileSync(urlFile, 'utf8'), { timeout: 15000, what: 'the program' });
  const u = new URL(text);
  const base = `${u.protocol}//${u.host}`;
  // A page session keeps the program alive between the loads, as the page does.
  const ac = new AbortController();
  const token = u.searchParams.get('token');
  const session = await fetch(`${base}/api/session`, { headers: { 'X-Pellavorn-Token': token }, signal: ac.signal });
  session.body.getReader().read().catch(() => {});
  return { ...s, name: 'ours', url: `${base}/api/status`, token, base, endSession: () => ac.abort() };
}

function stop(s) {
  s.endSession?.();
  s.proc.kill('SIGKILL');
}

// One wrk load; requests/s and the 99th percentile in ms.
function wrk(s, seconds = duration, pinnedClient = false) {
  const args = ['-t2', '-c8', `-d${seconds}s`, '--latency', '-H', `X-Pellavorn-Token: ${s.token}`, s.url];
  // On the one-core runs the client keeps off the server's core.
  const allButCore = cpus().map((_, i) => i).filter((i) => String(i) !== core).join(',');
  const out = pinnedClient
    ? execFileSync('taskset', ['-c', allButCore, 'wrk', ...args]).toString()
    : execFileSync('wrk', args).toString();
  const rps = Number(/Requests\/sec:\s+([\d.]+)/.exec(out)[1]);
  const p99 = /99%\s+([\d.]+)(us|ms|s)/.exec(out);
  const ms = Number(p99[1]) * { us: 0.001, ms: 1, s: 1000 }[p99[2]];
  const non2xx = /Non-2xx or 3xx responses:\s+(\d+)/.exec(out);
  if (non2xx) throw new Error(`${s.name}: ${non2xx[1]} failed replies under load`);
  return { rps, p99: ms };
}

async function throughput(pinned) {
  const ours = [], go = [];
  const a = await startOurs(pinned);
  const b = await startGo(pinned);
  wrk(a, 1, pinned);  // warm both up
  wrk(b, 1, pinned);
  for (let r = 0; r < rounds; r++) {
    // Alternate which one goes first, so that neither always meets the same
    // moment of the machine's other load.
    if (r % 2 === 0) { ours.push(wrk(a, duration, pinned).rps); go.push(wrk(b, duration, pinned).rps); }
    else { go.push(wrk(b, duration, pinned).rps); ours.push(wrk(a, duration, pinned).rps); }
  }
  const rssAfter = pinned ? null : rssKiB(a.proc.pid) / 1024;
  stop(a);
  stop(b);
  return { ours: median(ours), go: median(go), oursAll: ours, goAll: go, rssAfter };
}

// /api/status p99 under the load while an apply runs on the simulated tag.
// Each call (one per build measured) has a folder of its own: a COM folder
// and ready file left by the one before would be taken for this tag's.
async function p99DuringApply() {
  const dir = mkdtempSync(join(work, 'apply-'));
  const comDir = join(dir, 'com');
  const sim = run(tagsim, ['--com-dir', comDir, '--name', 'COM7', '--ready-file', join(dir, 'sim-ready'), '--state-file', join(dir, 'sim-state')]);
  await waitFor(() => existsSync(join(dir, 'sim-ready')), { timeout: 15000, what: 'the simulated tag' });
  const s = await startOurs(false, comDir);
  const api = (path, body) => fetch(s.base + path, { method: 'POST', headers: { 'X-Pellavorn-Token': s.token, 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json());
  const p99s = [];
  for (let r = 0; r < Math.max(1, Math.min(rounds, 3)); r++) {
    const c = await api('/api/connect', { port: 'COM7' });
    if (!c.ok) throw new Error(`connect: ${c.error}`);
    const read = await api('/api/read', {});
    if (!read.ok) throw new Error(`read: ${read.error}`);
    const apply = api('/api/apply', { id: (r + 5) % 64, network: '0042', expectedId: read.config.id });
    await sleep(200);
    // An apply takes more than five seconds; the load runs inside it.
    p99s.push(wrk(s, 4).p99);
    const done = await apply;
    if (!done.ok) throw new Error(`apply: ${done.error}`);
    await sleep(1500);  // the tag restarts
  }
  stop(s);
  sim.proc.kill('SIGTERM');
  return median(p99s);
}

// Idle: the page's polling (heartbeat, status and log every 1.5 s, one open
// session), CPU over the window as % of one core, and the resident memory.
async function idle() {
  const s = await startOurs(false);
  await sleep(500);
  const rssIdle = rssKiB(s.proc.pid) / 1024;
  const h = { 'X-Pellavorn-Token': s.token };
  const t0 = cpuTicks(s.proc.pid);
  const start = Date.now();
  const end = start + Number(opt['idle-seconds']) * 1000;
  let after = 0;
  while (Date.now() < end) {
    await fetch(`${s.base}/api/heartbeat`, { method: 'POST', headers: h }).then((r) => r.text());
    await fetch(`${s.base}/api/status`, { headers: h }).then((r) => r.text());
    const logs = await fetch(`${s.base}/api/logs?after=${after}`, { headers: h }).then((r) => r.json());
    for (const e of logs.entries) after = Math.max(after, e.seq);
    await sleep(1500);
  }
  const cpu = ((cpuTicks(s.proc.pid) - t0) / ticksPerSecond) / ((Date.now() - start) / 1000) * 100;
  stop(s);
  return { cpu, rssIdle };
}

console.log(`yardstick: ${goDir}`);
execFileSync('go', ['build', '-o', join(work, 'go-status'), '.'], {
  cwd: goDir, env: { ...process.env, GOCACHE: process.env.GOCACHE ?? join(work, 'gocache'), GOFLAGS: '-mod=mod' }, stdio: 'inherit',
});
const load0 = loadavg()[0];
console.log(`machine: ${cpus().length} cores, load average ${load0.toFixed(2)} at start; ${rounds} rounds of ${duration} s each`);

// The build measured, then (with --before) the earlier one, in one run.
async function measure(path) {
  exe = path;
  const all = await throughput(false);
  const one = await throughput(true);
  const p99 = await p99DuringApply();
  const quiet = await idle();
  return { all, one, p99, quiet };
}
const now = await measure(ourExe);
const then = opt.before ? await measure(join(opt.before, 'pv-tag-configurator')) : null;
const load1 = loadavg()[0];

const ref = then
  ? { cpu: then.quiet.cpu, rssIdle: then.quiet.rssIdle, rssAfter: then.all.rssAfter, p99: then.p99 }
  : { cpu: 0.07, rssIdle: 3.4, rssAfter: 4.2, p99: 0.5 };
const ratio = (m, k) => m[k].ours / m[k].go;
// CPU is counted in clock ticks: allow one tick of the window as noise.
const tickPct = 100 / ticksPerSecond / Number(opt['idle-seconds']);
const rows = [
  ['throughput, all cores (req/s)', now.all.ours.toFixed(0), now.all.go.toFixed(0), ratio(now, 'all').toFixed(2), ratio(now, 'all') >= 1.0, '>= 1.0', then ? ratio(then, 'all').toFixed(2) : ''],
  ['throughput, one core (req/s)', now.one.ours.toFixed(0), now.one.go.toFixed(0), ratio(now, 'one').toFixed(2), ratio(now, 'one') >= 1.0, '>= 1.0', then ? ratio(then, 'one').toFixed(2) : ''],
  ['status p99 during an apply (ms)', now.p99.toFixed(2), '', '', now.p99 <= 5, '<= 5 ms', then ? then.p99.toFixed(2) : ''],
  ['idle CPU, page polling (% core)', now.quiet.cpu.toFixed(3), '', '', now.quiet.cpu <= ref.cpu + tickPct, `<= ${ref.cpu.toFixed(3)} (+1 tick)`, then ? then.quiet.cpu.toFixed(3) : ''],
  ['RSS idle (MB)', now.quiet.rssIdle.toFixed(1), '', '', now.quiet.rssIdle <= ref.rssIdle * 1.1, `<= ${ref.rssIdle.toFixed(1)} (+10 %)`, then ? then.quiet.rssIdle.toFixed(1) : ''],
  ['RSS after the load (MB)', now.all.rssAfter.toFixed(1), '', '', now.all.rssAfter <= ref.rssAfter * 1.1, `<= ${ref.rssAfter.toFixed(1)} (+10 %)`, then ? then.all.rssAfter.toFixed(1) : ''],
];
const w = [32, 8, 8, 6, 5, 20, 8];
const line = (cells) => cells.map((c, i) => String(c).padEnd(w[i])).join(' | ');
console.log(line(['figure', 'ours', 'Go', 'ratio', 'holds', 'bound', 'before']));
console.log(w.map((n) => '-'.repeat(n)).join('-|-'));
for (const r of rows) console.log(line(r.map((c) => (c === true ? 'yes' : c === false ? 'NO' : c))));
for (const [name, m] of [['ours', now], ...(then ? [['before', then]] : [])]) {
  console.log(`${name}: rounds (req/s), all cores: ${m.all.oursAll.map(Math.round).join(' ')}; Go ${m.all.goAll.map(Math.round).join(' ')}`);
  console.log(`${name}: rounds (req/s), one core:  ${m.one.oursAll.map(Math.round).join(' ')}; Go ${m.one.goAll.map(Math.round).join(' ')}`);
}
console.log(`load average at the end ${load1.toFixed(2)}`);
process.exitCode = rows.every((r) => r[4]) ? 0 : 1;
