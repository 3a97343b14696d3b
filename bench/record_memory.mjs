// The memory of a large record, measured: a record folder of 1,000,000
// lines (4 stations, applies and their restart lines, files rotated at
// 16 MiB, about 215 MB) is written to a temporary folder, the program is
// started on it, and its resident memory (VmRSS, and the peak VmHWM, reset
// before each step) is read:
//
//   empty        the program idle on an empty record folder
//   loaded       idle once the record is read: what the store itself holds
//   fast read    GET /api/records?limit=0 read as fast as it comes: the
//                peak while it is answered, and the memory a few seconds
//                after it ended
//   slow read    the same, by a client that does not read for 5 s and then
//                reads at 20 MB/s; meanwhile /api/status, a first page of
//                /api/records and the next free ID must be answered at once
//   four at once four fast reads side by side (not for --before, which
//                would need four times its peak of one)
//   pv-tag       `pv-tag record --json`, `--csv` and the table, written to
//                /dev/null: the peak of each (/usr/bin/time -v), beside
//                `--network 9999` (no entry), which is the load alone
//
// Bounds (of the program): the peak while answering at most 512 MB above
// `loaded`, and at most 64 MB above it once done; the same 512 MB for
// pv-tag's peak above its load alone. The body's length and SHA-256 are
// printed, so that two builds can be held to the same bytes (within one
// run: the reply names the folder, a new one each run).
//
//   node bench/record_memory.mjs --build BUILD [--lines 1000000] [--before BUILD]
//
// --before measures an older build on the same folder in the same run.
// The exit status is 1 when a bound of --build is missed.
import { createHash } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { parseArgs } from 'node:util';
import { sleep, startChild, tempDir, waitFor } from '../tests/support/harness.mjs';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string' },
    before: { type: 'string' },
    lines: { type: 'string', default: '1000000' },
  },
});
if (!opt.build) throw new Error('give --build BUILD');
const totalLines = Number(opt.lines);

const status = (pid) => readFileSync(`/proc/${pid}/status`, 'utf8');
const kib = (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status(pid))[1]);
const mb = (k) => `${(k / 1024).toFixed(0)} MB`;
const plus = (k) => (k < 0 ? `-${mb(-k)}` : `+${mb(k)}`);
// Resets the peak (VmHWM) to the memory in use now.
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, '5');

// The lines as the stores write them: applies with a restart line after
// every third one, 30 s apart on each station, Hebrew in some descriptions.
async function writeFolder(folder) {
  const stations = ['LAB-1', 'LAB-2', 'VAN-3', 'SITE-OFFICE'];
  const rotate = 16 * 1024 * 1024;
  const pad = (n, w) => String(n).padStart(w, '0');
  const stamp = (t) => {
    const d = new Date((t + 7200) * 1000);
    return `${d.toISOString().slice(0, 19)}+02:00`;
  };
  let bytes = 0;
  const perStation = Math.ceil(totalLines / stations.length);
  for (const [si, station] of stations.entries()) {
    const files = [];
    let chunk = [];
    let size = 0;
    // A fixed time, so that two runs write the same bytes.
    let t = Date.UTC(2026, 11, 1) / 1000 - perStation * 30 + si * 7;
    let lines = 0;
    for (let k = 0; lines < perStation; k++) {
      const i = k * 4 + si;
      const ok = i % 33 !== 0;
      const run = `r${pad(Math.floor(k / 50), 7)}`;
      const seq = (k % 50) + 1;
      const apply = JSON.stringify({
        at: stamp(t), station, run, seq, port: `COM${3 + (i % 4)}`,
        description: i % 5 === 0 ? 'מתאם USB טורי' : 'USB-SERIAL CH340', serial: `SN${pad(i, 8)}`,
        fromId: (i + 17) % 64, fromNetwork: '0042', toId: i % 64, toNetwork: pad(Math.floor(i / 64) % 1500, 4),
        ok, error: ok ? '' : 'SETCFG failed: ERROR', version: '0.9.0',
      });
      let text = `${apply}\n`;
      lines++;
      if (k % 3 === 0 && lines < perStation) {
        text += `${JSON.stringify({ at: stamp(t + 14), station, run, seq, restart: i % 50 === 0 ? 'lost' : 'confirmed' })}\n`;
        lines++;
      }
      if (size + text.length > rotate) {
        files.push(chunk.join(''));
        chunk = [];
        size = 0;
      }
      chunk.push(text);
      size += Buffer.byteLength(text);
      t += 30;
    }
    files.push(chunk.join(''));
    for (const [n, text] of files.entries()) {
      const name = n + 1 < files.length ? `${station}.2026-11-${pad(n + 1, 2)}.jsonl` : `${station}.jsonl`;
      writeFileSync(join(folder, name), text);
      bytes += Buffer.byteLength(text);
    }
  }
  return bytes;
}

async function start(build, folder) {
  const dir = tempDir('pv-recmem-');
  const urlFile = join(dir, 'url');
  const proc = startChild(join(build, 'pv-tag-configurator'), [], {
    env: {
      ...process.env, ZORIVANTEL_PV_TEST_URL_FILE: urlFile, ZORIVANTEL_PV_NO_BROWSER: '1',
      ZORIVANTEL_PV_COM_DIR: join(dir, 'com'), ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'BENCH',
    },
    stdio: 'ignore',
  });
  const url = await waitFor(() => existsSync(urlFile) && readFileSync(urlFile, 'utf8').includes('token=')
    && readFileSync(urlFile, 'utf8'), { timeout: 120000, what: 'the start URL' });
  const u = new URL(url);
  const prog = { proc, base: `${u.protocol}//${u.host}`, port: Number(u.port), token: u.searchParams.get('token') };
  // A page session keeps the program from ending while it idles.
  const ac = new AbortController();
  const res = await fetch(`${prog.base}/api/session`, { headers: { 'X-Pellavorn-Token': prog.token }, signal: ac.signal });
  res.body.getReader().read().catch(() => {});
  prog.stop = () => { ac.abort(); proc.kill('SIGKILL'); };
  return prog;
}

const get = (prog, path) => fetch(prog.base + path, { headers: { 'X-Pellavorn-Token': prog.token } });

// The memory once it has settled: the lowest of a few looks over 3 s.
async function settled(pid) {
  let low = Infinity;
  for (let i = 0; i < 6; i++) {
    await sleep(500);
    low = Math.min(low, kib(pid, 'VmRSS'));
  }
  return low;
}

// Samples VmRSS while `work` runs; the peak is VmHWM (reset first).
async function peakDuring(pid, work) {
  resetPeak(pid);
  let sampled = 0;
  const timer = setInterval(() => { try { sampled = Math.max(sampled, kib(pid, 'VmRSS')); } catch { /* gone */ } }, 10);
  try {
    const out = await work();
    return { ...out, peak: Math.max(kib(pid, 'VmHWM'), sampled) };
  } finally {
    clearInterval(timer);
  }
}

async function fastRead(prog) {
  const t0 = Date.now();
  const res = await get(prog, '/api/records?limit=0');
  const hash = createHash('sha256');
  let length = 0;
  for await (const piece of res.body) {
    hash.update(piece);
    length += piece.length;
  }
  return { length, sha: hash.digest('hex').slice(0, 16), seconds: (Date.now() - t0) / 1000, chunked: res.headers.get('transfer-encoding') === 'chunked' };
}

// A client that sends the request and does not read for 5 s, then reads
// at 20 MB/s at most. While it does not read, the status, a first page of
// the record and the next free ID must be answered.
async function slowRead(prog) {
  const rate = 20e6;
  const sock = net.connect(prog.port, '127.0.0.1');
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  sock.write(`GET /api/records?limit=0 HTTP/1.1\r\nHost: 127.0.0.1:${prog.port}\r\nX-Pellavorn-Token: ${prog.token}\r\nConnection: close\r\n\r\n`);
  sock.pause();
  let length = 0;
  let t0 = 0;
  sock.on('data', (d) => {
    length += d.length;
    const ahead = length / rate * 1000 - (Date.now() - t0);
    if (ahead > 0) {
      sock.pause();
      setTimeout(() => sock.resume(), ahead);
    }
  });
  const closed = new Promise((resolve) => sock.on('close', resolve));
  await sleep(5000);
  const waits = [];
  for (const path of ['/api/status', '/api/records?limit=1', '/api/next-free?network=0300']) {
    const w0 = Date.now();
    const r = await get(prog, path);
    await r.text();
    waits.push(`${path} ${r.status} in ${Date.now() - w0} ms`);
  }
  t0 = Date.now();
  sock.resume();
  await Promise.race([closed, sleep(300000)]);
  return { length, waits, seconds: (Date.now() - t0) / 1000 };
}

function cliPeak(build, folder, args) {
  const r = spawnSync('/usr/bin/time', ['-v', join(build, 'pv-tag'), 'record', ...args], {
    env: { ...process.env, ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'BENCH' },
    stdio: ['ignore', 'ignore', 'pipe'], maxBuffer: 1 << 26,
  });
  const peak = Number(/Maximum resident set size \(kbytes\): (\d+)/.exec(r.stderr.toString())[1]);
  const wall = /Elapsed \(wall clock\) time.*: (\S+)/.exec(r.stderr.toString())[1];
  return { peak, wall, code: r.status };
}

async function measure(build, folder, empty, { four = true } = {}) {
  const out = { build };
  const blank = await start(build, empty);
  out.empty = await settled(blank.proc.pid);
  blank.stop();

  const t0 = Date.now();
  const prog = await start(build, folder);
  try {
    out.loadSeconds = (Date.now() - t0) / 1000;
    const first = await (await get(prog, '/api/records?limit=1')).json();
    if (first.entries.length !== 1) throw new Error('the record did not load');
    out.loaded = await settled(prog.proc.pid);
    const pid = prog.proc.pid;
    const fast = await peakDuring(pid, () => fastRead(prog));
    out.fast = { ...fast, after: await settled(pid) };
    const slow = await peakDuring(pid, () => slowRead(prog));
    out.slow = { ...slow, after: await settled(pid) };
    if (four) out.four = await peakDuring(pid, async () => {
      const t1 = Date.now();
      const all = await Promise.all([0, 1, 2, 3].map(() => fastRead(prog)));
      return { length: all.reduce((n, r) => n + r.length, 0), seconds: (Date.now() - t1) / 1000 };
    });
    if (four) out.four.after = await settled(pid);
  } finally {
    prog.stop();
  }
  out.cli = {};
  for (const [name, args] of [['load alone', ['--network', '9999', '--json']], ['--json', ['--json']], ['--csv', ['--csv']], ['table', []]]) {
    out.cli[name] = cliPeak(build, folder, args);
  }
  return out;
}

function report(m) {
  const lines = [`${m.build}`];
  lines.push(`  RSS empty record ${mb(m.empty)}; loaded (${m.loadSeconds.toFixed(1)} s to start) ${mb(m.loaded)}: the store holds ${mb(m.loaded - m.empty)}`);
  for (const [name, r] of [['fast read', m.fast], ['slow read', m.slow], ['four at once', m.four]]) {
    if (!r) continue;
    lines.push(`  ${name}: peak ${mb(r.peak)} (${plus(r.peak - m.loaded)}), after ${mb(r.after)} (${plus(r.after - m.loaded)}); `
      + `${r.length} bytes in ${r.seconds.toFixed(1)} s${r.sha ? `, sha256 ${r.sha}, chunked ${r.chunked}` : ''}`);
    if (r.waits) lines.push(`    while it did not read: ${r.waits.join('; ')}`);
  }
  const load = m.cli['load alone'].peak;
  for (const [name, r] of Object.entries(m.cli)) {
    lines.push(`  pv-tag record ${name}: peak ${mb(r.peak)}${name === 'load alone' ? '' : ` (${plus(r.peak - load)})`}, ${r.wall}, exit ${r.code}`);
  }
  console.log(lines.join('\n'));
}

const folder = tempDir('pv-recmem-folder-');
const empty = tempDir('pv-recmem-empty-');
const bytes = await writeFolder(folder);
console.log(`record folder: ${totalLines} lines, ${(bytes / 1e6).toFixed(0)} MB, ${execFileSync('ls', [folder]).toString().split('\n').filter(Boolean).length} files`);

const results = [];
if (opt.before) {
  const b = await measure(opt.before, folder, empty, { four: false });
  report(b);
  results.push(b);
}
const m = await measure(opt.build, folder, empty);
report(m);
const cliLoad = m.cli['load alone'].peak;
const holds = [m.fast, m.slow, m.four].every((r) => r.peak - m.loaded <= 512 * 1024 && r.after - m.loaded <= 64 * 1024)
  && Object.entries(m.cli).every(([, r]) => r.code === 0 && r.peak - cliLoad <= 512 * 1024);
console.log(holds ? 'bounds hold' : 'a bound is missed');
process.exitCode = holds ? 0 : 1;
