// Silent clients past the descriptor limit, measured: the program runs under
// a 2,048-descriptor limit while N clients (3,000) connect, send nothing and
// connect again whenever the server closes them. Meanwhile the page polls
// /api/status as it does (on a kept-alive connection, with its session
// open), and a second poller opens a fresh connection for every request.
// Prints the p50/p99/max of both, how many polls were answered, and how
// often the silent clients were closed.
//
//   node bench/descriptor_flood.mjs --build BUILD [--clients 3000]
//        [--seconds 20] [--nofile 2048] [--before OLD_BUILD]
// The bound: the page's polls (kept-alive) answer within 50 ms at the p99,
// and every poll is answered. The exit status is 1 when it is missed.
// --before runs the same against an earlier build (no bound).
import { spawn } from 'node:child_process';
import { readFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import http from 'node:http';
import net from 'node:net';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

if (!isMainThread) {
  // The flood, on its own event loop so that it does not delay the polls.
  const { port, clients } = workerData;
  let closes = 0;
  let stopping = false;
  const socks = new Set();
  const open = () => {
    if (stopping) return;
    const s = net.connect(port, '127.0.0.1');
    socks.add(s);
    s.on('error', () => {});
    s.on('close', () => { socks.delete(s); closes++; setImmediate(open); });
  };
  for (let i = 0; i < clients; i++) open();
  parentPort.on('message', (m) => {
    if (m === 'count') parentPort.postMessage({ closes, open: socks.size });
    if (m === 'stop') {
      stopping = true;
      for (const s of socks) s.destroy();
      parentPort.postMessage({ closes, open: 0, stopped: true });
    }
  });
} else {
  const { values: opt } = parseArgs({
    options: {
      build: { type: 'string' },
      before: { type: 'string' },
      clients: { type: 'string', default: '3000' },
      seconds: { type: 'string', default: '20' },
      nofile: { type: 'string', default: '2048' },
    },
  });
  if (!opt.build) throw new Error('give --build BUILD');
  const boundMs = 50;

  const start = async (build) => {
    const dir = mkdtempSync(join(tmpdir(), 'pv-fds-'));
    const urlFile = join(dir, 'url');
    const proc = spawn('prlimit', [`--nofile=${opt.nofile}:${opt.nofile}`, join(build, 'pv-tag-configurator')], {
      env: { ...process.env, ZORIVANTEL_PV_TEST_URL_FILE: urlFile, ZORIVANTEL_PV_NO_BROWSER: '1', ZORIVANTEL_PV_COM_DIR: join(dir, 'com'), ZORIVANTEL_PV_RECORD_DIR: join(dir, 'records') },
      stdio: 'ignore',
    });
    for (let i = 0; i < 300 && !(existsSync(urlFile) && readFileSync(urlFile, 'utf8').includes('token=')); i++) await sleep(20);
    const u = new URL(readFileSync(urlFile, 'utf8'));
    return { proc, dir, port: Number(u.port), token: u.searchParams.get('token') };
  };

  // One status request; its time in ms, or null when it got no answer within 5 s.
  const poll = (p, agent) => new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const req = http.get({ host: '127.0.0.1', port: p.port, path: '/api/status', agent,
      headers: { 'X-Pellavorn-Token': p.token, ...(agent ? {} : { Connection: 'close' }) } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode === 200 ? Number(process.hrtime.bigint() - t0) / 1e6 : null));
    });
    req.setTimeout(5000, () => { req.destroy(); });
    req.on('error', () => resolve(null));
  });

  const pct = (xs, q) => {
    if (!xs.length) return NaN;
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  };

  async function run(build) {
    const p = await start(build);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    // The page's session, open for the whole run.
    const session = http.get({ host: '127.0.0.1', port: p.port, path: '/api/session', headers: { 'X-Pellavorn-Token': p.token } });
    session.on('error', () => {});
    await poll(p, agent);
    const flood = new Worker(new URL(import.meta.url), { workerData: { port: p.port, clients: Number(opt.clients) } });
    const ask = (m) => new Promise((resolve) => { flood.once('message', resolve); flood.postMessage(m); });
    await sleep(2000);  // the flood is at full strength
    const kept = [], fresh = [];
    let keptMissed = 0, freshMissed = 0;
    const end = Date.now() + Number(opt.seconds) * 1000;
    const before = await ask('count');
    await Promise.all([
      (async () => {
        while (Date.now() < end) {
          const t = await poll(p, agent);
          if (t === null) keptMissed++; else kept.push(t);
          await sleep(50);
        }
      })(),
      (async () => {
        while (Date.now() < end) {
          const t = await poll(p, undefined);
          if (t === null) freshMissed++; else fresh.push(t);
          await sleep(50);
        }
      })(),
    ]);
    const after = await ask('count');
    await ask('stop');
    await flood.terminate();
    session.destroy();
    agent.destroy();
    p.proc.kill('SIGKILL');
    rmSync(p.dir, { recursive: true, force: true });
    return { kept, fresh, keptMissed, freshMissed, closes: after.closes - before.closes };
  }

  let missed = false;
  const builds = [['this build', opt.build], ...(opt.before ? [['before', opt.before]] : [])];
  for (const [name, build] of builds) {
    const r = await run(build);
    const line = (what, xs, miss) => `${what}: ${xs.length}/${xs.length + miss} answered, ` +
      `p50 ${pct(xs, 0.5).toFixed(2)} ms, p99 ${pct(xs, 0.99).toFixed(2)} ms, max ${Math.max(...xs).toFixed(2)} ms`;
    const holds = r.keptMissed === 0 && pct(r.kept, 0.99) <= boundMs;
    if (name === 'this build' && !holds) missed = true;
    console.log(`${name}, ${opt.clients} silent clients, ${opt.nofile} descriptors, ${opt.seconds} s ` +
      `(silent clients closed by the server meanwhile: ${r.closes})`);
    console.log(`  page polls, kept alive  ${line('', r.kept, r.keptMissed)}` +
      (name === 'this build' ? ` (bound p99 <= ${boundMs} ms, all answered: ${holds ? 'holds' : 'MISSED'})` : ''));
    console.log(`  fresh connections       ${line('', r.fresh, r.freshMissed)}`);
  }
  process.exit(missed ? 1 : 0);
}
