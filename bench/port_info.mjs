// How long GET /api/port-info takes (and /api/ports beside it), for the
// ports of this machine or of a COM directory, measured over loopback as the
// page calls it. No target: the page asks once per 1.5 s tick while nothing
// is connected, so anything well under that is fine.
//
//   node bench/port_info.mjs --exe build/default/pv-tag-configurator [--calls 200]
//   node bench/port_info.mjs --exe build/windows/project/pv-tag-configurator.exe --wine
// With --wine the program runs under wine with the environment's WINEPREFIX.
// ZORIVANTEL_PV_COM_DIR is passed on when set (else the machine's own ports).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const { values: opt } = parseArgs({
  options: {
    exe: { type: 'string' },
    wine: { type: 'boolean', default: false },
    calls: { type: 'string', default: '200' },
  },
});
if (!opt.exe) {
  console.error('usage: node bench/port_info.mjs --exe PROGRAM [--wine] [--calls N]');
  process.exit(2);
}

const dir = mkdtempSync(join(tmpdir(), 'pv-bench-'));
const urlFile = join(dir, 'url');
const env = { ...process.env, ZORIVANTEL_PV_NO_BROWSER: '1' };
env.ZORIVANTEL_PV_TEST_URL_FILE = opt.wine ? `Z:${resolve(urlFile).replaceAll('/', '\\')}` : urlFile;
const proc = opt.wine
  ? spawn('wine', [opt.exe], { env: { WINEDEBUG: '-all', ...env }, stdio: 'ignore' })
  : spawn(opt.exe, [], { env, stdio: 'ignore' });
process.on('exit', () => { proc.kill('SIGKILL'); rmSync(dir, { recursive: true, force: true }); });

const end = Date.now() + 60000;
while (!(existsSync(urlFile) && readFileSync(urlFile, 'utf8').includes('token='))) {
  if (Date.now() > end) throw new Error('no start URL');
  await sleep(50);
}
const url = new URL(readFileSync(urlFile, 'utf8'));
const headers = { 'X-Pellavorn-Token': url.searchParams.get('token') };

async function measure(path) {
  const times = [];
  let body;
  for (let i = 0; i < Number(opt.calls); i++) {
    const t = process.hrtime.bigint();
    const res = await fetch(`${url.origin}${path}`, { headers });
    body = await res.json();
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(2);
  return { body, median: at(0.5), p95: at(0.95), max: times.at(-1).toFixed(2) };
}

for (const path of ['/api/ports', '/api/port-info']) await measure(path); // warm up
const ports = await measure('/api/ports');
const info = await measure('/api/port-info');
console.log(`ports: ${JSON.stringify(info.body.ports)}`);
console.log(`${opt.calls} calls each, ms: /api/ports median ${ports.median} p95 ${ports.p95} max ${ports.max}; ` +
  `/api/port-info median ${info.median} p95 ${info.p95} max ${info.max}`);
await fetch(`${url.origin}/api/exit?token=${url.searchParams.get('token')}`, { method: 'POST' });
process.exit(0);
