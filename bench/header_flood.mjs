// The many-headers attack, measured: N clients without the token each send a
// request whose header block is within the byte limit but made of thousands
// of tiny fields (13,000 of "a:b", 65,000 bytes), and send it again whenever
// the server closes the connection. Prints the program's resident memory
// idle, at its peak while they do, and after they have gone; a second form
// sends 99 fields of 650 bytes (a block just under the limit, which the
// server serves) and holds the connection idle.
//
//   node bench/header_flood.mjs --build BUILD [--clients 2000] [--hold 10]
//        [--before OLD_BUILD]
// The bound: the tiny-fields attack keeps the program under 64 MB at its
// peak. The exit status is 1 when it is missed. --before runs the same
// against an earlier build, for comparison (no bound).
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
    before: { type: 'string' },
    clients: { type: 'string', default: '2000' },
    hold: { type: 'string', default: '10' },
  },
});
if (!opt.build) throw new Error('give --build BUILD');
const boundMB = 64;

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

async function start(build) {
  const dir = mkdtempSync(join(tmpdir(), 'pv-headers-'));
  const urlFile = join(dir, 'url');
  const proc = spawn(join(build, 'pv-tag-configurator'), [], {
    env: { ...process.env, ZORIVANTEL_PV_TEST_URL_FILE: urlFile, ZORIVANTEL_PV_NO_BROWSER: '1', ZORIVANTEL_PV_COM_DIR: join(dir, 'com'), ZORIVANTEL_PV_RECORD_DIR: join(dir, 'records') },
    stdio: 'ignore',
  });
  for (let i = 0; i < 300 && !(existsSync(urlFile) && readFileSync(urlFile, 'utf8').includes('token=')); i++) await sleep(20);
  const u = new URL(readFileSync(urlFile, 'utf8'));
  return { proc, dir, port: Number(u.port) };
}

// Each form for the listener on port (its own Host: another is refused).
const forms = {
  'tiny fields': (port) => `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` + 'a:b\r\n'.repeat(13000) + '\r\n',
  'large fields': (port) => `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
    Array.from({ length: 99 }, (_, i) => `x${String(i).padStart(2, '0')}: ${'v'.repeat(645)}\r\n`).join('') + '\r\n',
};

async function attack(build, form, n) {
  const p = await start(build);
  await sleep(300);
  const idle = rssKiB(p.proc.pid);
  let peak = idle;
  let sent = 0;
  let stopping = false;
  const sampler = setInterval(() => { try { peak = Math.max(peak, rssKiB(p.proc.pid)); } catch { /* gone */ } }, 50);
  const socks = new Set();
  const bytes = Buffer.from(forms[form](p.port), 'latin1');
  const open = () => {
    if (stopping) return;
    const s = net.connect(p.port, '127.0.0.1');
    socks.add(s);
    s.on('error', () => {});
    s.on('data', () => {});
    s.on('connect', () => { s.write(bytes); sent++; });
    s.on('close', () => { socks.delete(s); setImmediate(open); });
  };
  for (let i = 0; i < n; i++) open();
  await sleep(Number(opt.hold) * 1000);
  stopping = true;
  clearInterval(sampler);
  const held = socks.size;
  for (const s of socks) s.destroy();
  await sleep(2000);
  const after = rssKiB(p.proc.pid);
  p.proc.kill('SIGKILL');
  rmSync(p.dir, { recursive: true, force: true });
  return { idleMB: idle / 1024, peakMB: peak / 1024, afterMB: after / 1024, sent, held };
}

let missed = false;
const builds = [['this build', opt.build], ...(opt.before ? [['before', opt.before]] : [])];
for (const form of Object.keys(forms)) {
  for (const [name, build] of builds) {
    const r = await attack(build, form, Number(opt.clients));
    const bound = name === 'this build' && form === 'tiny fields';
    const holds = r.peakMB < boundMB;
    if (bound && !holds) missed = true;
    console.log(`${form}, ${opt.clients} clients, ${name}: RSS idle ${r.idleMB.toFixed(1)} MB, ` +
      `peak ${r.peakMB.toFixed(1)} MB, after ${r.afterMB.toFixed(1)} MB; ${r.sent} requests sent, ` +
      `${r.held} connections open at the end` + (bound ? ` (bound < ${boundMB} MB: ${holds ? 'holds' : 'MISSED'})` : ''));
  }
}
process.exit(missed ? 1 : 0);
