// The stalled-body attack, measured: N clients without the token each promise
// a 16 MiB body, send all of it but the last byte and hold the connection.
// Prints the program's peak resident memory while they do, and whether the
// page still gets answers (status and the page itself) meanwhile. The
// program runs under a 1,024-descriptor limit, as a desktop session has.
//
//   node bench/stalled_bodies.mjs --build BUILD [--clients 40,1100] [--token]
// --token sends the right token (and a body that is one open JSON text), to
// see what a client that passed the guard can hold.
import { spawn } from 'node:child_process';
import { readFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string' },
    clients: { type: 'string', default: '40,1100' },
    token: { type: 'boolean', default: false },
    hold: { type: 'string', default: '8' },
  },
});
const exe = opt.build ? join(opt.build, 'pv-tag-configurator') : process.env.PV_EXE;
if (!exe) throw new Error('give --build or PV_EXE');

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

async function start() {
  const dir = mkdtempSync(join(tmpdir(), 'pv-stall-'));
  const urlFile = join(dir, 'url');
  const proc = spawn('prlimit', ['--nofile=1024:1024', exe], {
    env: { ...process.env, ZORIVANTEL_PV_TEST_URL_FILE: urlFile, ZORIVANTEL_PV_NO_BROWSER: '1', ZORIVANTEL_PV_COM_DIR: join(dir, 'com'), ZORIVANTEL_PV_RECORD_DIR: join(dir, 'records') },
    stdio: 'ignore',
  });
  for (let i = 0; i < 300 && !(existsSync(urlFile) && readFileSync(urlFile, 'utf8').includes('token=')); i++) await sleep(20);
  const u = new URL(readFileSync(urlFile, 'utf8'));
  return { proc, dir, port: Number(u.port), token: u.searchParams.get('token') };
}

// One page poll: ok when status answers 200 within the time given.
async function pageAnswers(p, ms = 2000) {
  const ac = new AbortController();
  const t = setTimeout(() => ac.abort(), ms);
  try {
    const r = await fetch(`http://127.0.0.1:${p.port}/api/status`, { headers: { 'X-Pellavorn-Token': p.token }, signal: ac.signal });
    const page = await fetch(`http://127.0.0.1:${p.port}/`, { signal: ac.signal });
    await r.text();
    await page.text();
    return r.status === 200 && page.status === 200;
  } catch {
    return false;
  } finally {
    clearTimeout(t);
  }
}

async function attack(n) {
  const p = await start();
  await sleep(300);
  const idle = rssKiB(p.proc.pid);
  const size = 16 << 20;
  const head = `POST /api/connect HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nContent-Length: ${size}\r\n` +
    (opt.token ? `X-Pellavorn-Token: ${p.token}\r\n` : '') + '\r\n';
  const piece = Buffer.alloc(1 << 20, 'x');
  if (opt.token) piece.write('{"port":"');
  const socks = [];
  let peak = idle;
  let answered = 0, polls = 0;
  const missed = [];
  const sampler = setInterval(() => { try { peak = Math.max(peak, rssKiB(p.proc.pid)); } catch { /* gone */ } }, 50);
  for (let i = 0; i < n; i++) {
    const s = net.connect(p.port, '127.0.0.1');
    s.on('error', () => {});
    s.on('connect', async () => {
      s.write(head);
      // 16 MiB less one byte, written as fast as the server takes them.
      for (let k = 0; k < 16 && !s.destroyed; k++) {
        const chunk = k === 15 ? piece.subarray(0, piece.length - 1) : (k === 0 ? piece : Buffer.alloc(1 << 20, 'x'));
        if (!s.write(chunk)) await new Promise((r) => { s.once('drain', r); s.once('close', r); });
      }
    });
    socks.push(s);
  }
  const t0 = Date.now();
  const end = t0 + Number(opt.hold) * 1000;
  while (Date.now() < end) {
    polls++;
    const t = Date.now() - t0;
    if (await pageAnswers(p)) answered++;
    else missed.push(`${(t / 1000).toFixed(1)} s`);
    await sleep(250);
  }
  clearInterval(sampler);
  const open = socks.filter((s) => !s.destroyed && s.readyState === 'open').length;
  for (const s of socks) s.destroy();
  p.proc.kill('SIGKILL');
  rmSync(p.dir, { recursive: true, force: true });
  return { n, idleMB: idle / 1024, peakMB: peak / 1024, answered, polls, open, missed };
}

for (const n of opt.clients.split(',').map(Number)) {
  const r = await attack(n);
  console.log(`${r.n} stalled clients${opt.token ? ' (with token)' : ''}: RSS idle ${r.idleMB.toFixed(1)} MB, ` +
    `peak ${r.peakMB.toFixed(1)} MB; page answered ${r.answered}/${r.polls} polls` +
    (r.missed.length ? ` (missed the ones begun at ${r.missed.join(', ')})` : '') + '; ' +
    `${r.open} attacker connections still open at the end`);
}
