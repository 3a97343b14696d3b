// Clients that hold the server's connections inside a request, measured:
// N clients (2,000) each send one request and then hold the connection.
// The forms:
//   page        GET / without the token, the reply never read
//   redirect    GET of a 60 KB path that is redirected (a reply of some
//               180 KB), without the token, never read
//   sessions    /api/session with the token, held open
//   stalled     POST /api/apply with the token, headers and "{" of a
//               100-byte body, the rest never sent
//   stalled, no token   the same without the token
// Meanwhile the page polls /api/status on its kept-alive connection with
// its session open (opened before the flood), and opens a second session
// while the flood runs. Prints, for each form, the program's resident
// memory idle, at its peak, and 5 s after the clients have gone, its most
// threads, the polls' p50/p99 and whether both sessions worked.
//
//   node bench/held_connections.mjs --build BUILD [--clients 2000]
//        [--hold 12] [--forms page,redirect,sessions,stalled,stalled-open]
//        [--before OLD_BUILD]
// Bounds (this build; the exit status is 1 when one is missed): the peak
// at most 64 MB above idle (but for the redirect, whose 60 KB requests
// alone are what the header limit lets 2,000 clients make the program
// hold: see header_flood.mjs) and, 5 s after, within 16 MB of idle; at
// most 100 threads; the polls' p99 under 50 ms, every poll answered and
// both sessions open. --before runs the same against an earlier build (no
// bounds). The clients read nothing, so they cannot tell when the server
// closes them: they are not replaced.
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import net from 'node:net';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

if (!isMainThread) {
  // The flood, on its own event loop so that it does not delay the polls.
  const { port, clients, bytes } = workerData;
  let sent = 0;
  const socks = new Set();
  for (let i = 0; i < clients; i++) {
    const s = net.connect(port, '127.0.0.1');
    socks.add(s);
    s.on('error', () => {});
    s.on('connect', () => {
      s.write(bytes);
      sent++;
      s.pause();  // nothing the server sends is read
    });
  }
  parentPort.on('message', (m) => {
    if (m === 'stop') {
      for (const s of socks) s.destroy();
      parentPort.postMessage({ sent });
    }
  });
} else {
  const { startChild, tempDir, waitFor } = await import('../tests/support/harness.mjs');
  const { values: opt } = parseArgs({
    options: {
      build: { type: 'string' },
      before: { type: 'string' },
      clients: { type: 'string', default: '2000' },
      hold: { type: 'string', default: '12' },
      forms: { type: 'string', default: 'page,redirect,sessions,stalled,stalled-open' },
    },
  });
  if (!opt.build) throw new Error('give --build BUILD');
  const bounds = { peakMB: 64, afterMB: 16, threads: 100, p99: 50 };

  const status = (pid) => readFileSync(`/proc/${pid}/status`, 'utf8');
  const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(status(pid))[1]);
  const threads = (pid) => Number(/Threads:\s+(\d+)/.exec(status(pid))[1]);

  const forms = {
    page: (p) => `GET / HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n\r\n`,
    redirect: (p) => `GET //${'"'.repeat(60000)} HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\n\r\n`,
    sessions: (p) => `GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\n\r\n`,
    stalled: (p) => `POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nX-Pellavorn-Token: ${p.token}\r\n` +
      'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{',
    'stalled-open': (p) => `POST /api/apply HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nContent-Type: application/json\r\n` +
      'Content-Length: 100\r\n\r\n{',
  };

  async function start(build) {
    const dir = tempDir('pv-held-');
    const urlFile = join(dir, 'url');
    const proc = startChild(join(build, 'pv-tag-configurator'), [], {
      env: { ...process.env, ZORIVANTEL_PV_TEST_URL_FILE: urlFile, ZORIVANTEL_PV_NO_BROWSER: '1', ZORIVANTEL_PV_COM_DIR: join(dir, 'com'), ZORIVANTEL_PV_RECORD_DIR: join(dir, 'records') },
      stdio: 'ignore',
    });
    const text = await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').includes('token=') && readFileSync(urlFile, 'utf8'),
      { timeout: 15000, what: 'the program' });
    const u = new URL(text);
    return { proc, port: Number(u.port), token: u.searchParams.get('token') };
  }

  // A page session: resolves with its request once ": connected" came, or
  // with null when it did not within 5 s.
  const session = (p) => new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: p.port, path: '/api/session', agent: false,
      headers: { 'X-Pellavorn-Token': p.token } }, (res) => {
      let got = '';
      res.on('data', (d) => {
        got += d;
        if (got.includes(': connected\n\n')) { clearTimeout(t); resolve(req); }
      });
    });
    const t = setTimeout(() => { req.destroy(); resolve(null); }, 5000);
    req.on('error', () => resolve(null));
  });

  // One status request on the page's kept-alive connection; its time in
  // ms, or null when it got no answer within 5 s.
  const poll = (p, agent) => new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const req = http.get({ host: '127.0.0.1', port: p.port, path: '/api/status', agent,
      headers: { 'X-Pellavorn-Token': p.token } }, (res) => {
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

  async function run(build, form) {
    const p = await start(build);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const own = await session(p);
    await poll(p, agent);
    await sleep(500);
    const idle = rssKiB(p.proc.pid);
    let peak = idle;
    let most = threads(p.proc.pid);
    const sampler = setInterval(() => {
      try {
        peak = Math.max(peak, rssKiB(p.proc.pid));
        most = Math.max(most, threads(p.proc.pid));
      } catch { /* gone */ }
    }, 50);
    const flood = new Worker(new URL(import.meta.url), {
      workerData: { port: p.port, clients: Number(opt.clients), bytes: Buffer.from(forms[form](p), 'latin1') },
    });
    const ask = (m) => new Promise((resolve) => { flood.once('message', resolve); flood.postMessage(m); });
    const times = [];
    let missed = 0;
    let second = null;
    const end = Date.now() + Number(opt.hold) * 1000;
    await Promise.all([
      (async () => {
        while (Date.now() < end) {
          const t = await poll(p, agent);
          if (t === null) missed++; else times.push(t);
          await sleep(50);
        }
      })(),
      (async () => {
        await sleep(Number(opt.hold) * 500);  // the flood is at full strength
        second = await session(p);
      })(),
    ]);
    const ownOpen = own !== null && !own.destroyed && own.socket && !own.socket.destroyed;
    const flooded = await ask('stop');
    await flood.terminate();
    await sleep(5000);
    clearInterval(sampler);
    const after = rssKiB(p.proc.pid);
    const threadsAfter = threads(p.proc.pid);
    own?.destroy();
    second?.destroy();
    agent.destroy();
    p.proc.kill('SIGKILL');
    return {
      idleMB: idle / 1024, peakMB: peak / 1024, afterMB: after / 1024, threads: most, threadsAfter,
      times, missed, sessions: ownOpen && second !== null, ...flooded,
    };
  }

  let failed = false;
  const builds = [['this build', opt.build], ...(opt.before ? [['before', opt.before]] : [])];
  console.log(`${opt.clients} clients, held ${opt.hold} s; the page polls /api/status every 50 ms`);
  for (const form of opt.forms.split(',')) {
    if (!forms[form]) throw new Error(`no form ${form}`);
    for (const [name, build] of builds) {
      const r = await run(build, form);
      const checks = {
        peak: form === 'redirect' || r.peakMB - r.idleMB < bounds.peakMB,
        after: r.afterMB - r.idleMB < bounds.afterMB,
        threads: r.threads <= bounds.threads,
        polls: r.missed === 0 && pct(r.times, 0.99) < bounds.p99,
        sessions: r.sessions,
      };
      const holds = Object.values(checks).every(Boolean);
      if (name === 'this build' && !holds) failed = true;
      console.log(`${form}, ${name}: RSS idle ${r.idleMB.toFixed(1)} MB, peak ${r.peakMB.toFixed(1)} MB, ` +
        `5 s after ${r.afterMB.toFixed(1)} MB; threads at most ${r.threads} (${r.threadsAfter} after); ` +
        `polls ${r.times.length}/${r.times.length + r.missed} answered, p50 ${pct(r.times, 0.5).toFixed(2)} ms, ` +
        `p99 ${pct(r.times, 0.99).toFixed(2)} ms, max ${Math.max(...r.times).toFixed(2)} ms; ` +
        `sessions ${r.sessions ? 'open' : 'FAILED'}; ${r.sent} requests sent` +
        (name === 'this build' ? ` (${holds ? 'bounds hold' : `MISSED: ${Object.keys(checks).filter((k) => !checks[k]).join(', ')}`})` : ''));
    }
  }
  process.exit(failed ? 1 : 0);
}
