// What is left of the window in which two stations give one Tag ID twice:
// two programs (LAB-1, LAB-2), each with its own simulated tag, each asking
// /api/next-free and applying the ID at once, LAB-2 starting `offset` ms
// after LAB-1. Each trial is one pair of applies on a network of its own,
// so the trials do not see each other's IDs. Two set-ups:
//   - one folder: both programs on one record folder;
//   - synced: each program on a folder of its own, and a copier that brings
//     each station's files (its record and its claims) to the other folder
//     --delay ms after they changed, as a sync tool does (written under a
//     temporary name, then renamed; a removed file is removed there too).
// Per set-up and offset: how many trials gave one ID twice, how many ended
// with one apply refused ("just claimed"), how many gave two IDs at once.
// Also the time from an apply's start (its claim) to its first write (its
// check), polled on /api/status, which the window on a synced folder is
// short of the delay by.
//
//   node bench/claims.mjs --build BUILD [--trials 4] [--delay 1650]
//     [--offsets 0,250,500,1000,1500,2000,3000] [--setups one,synced]
// or with PV_EXE and PV_TAGSIM set instead of --build.
import { copyFileSync, readdirSync, renameSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string' },
    trials: { type: 'string', default: '4' },
    delay: { type: 'string', default: '1650' },
    offsets: { type: 'string', default: '0,250,500,1000,1500,2000,3000' },
    setups: { type: 'string', default: 'one,synced' },
  },
});
if (opt.build) {
  process.env.PV_EXE ??= join(opt.build, 'pv-tag-configurator');
  process.env.PV_TAGSIM ??= join(opt.build, 'tools/tagsim/tagsim');
}
if (!process.env.PV_EXE || !process.env.PV_TAGSIM) {
  console.error('usage: node bench/claims.mjs --build BUILD_DIR (or set PV_EXE and PV_TAGSIM)');
  process.exit(2);
}
const { startProgram, startTagsim, call, tempDir, waitFor } = await import('../tests/support/harness.mjs');
const post = (prog, path, body) => call(prog, path, { method: 'POST', body });
const trials = Number(opt.trials);
const delayMs = Number(opt.delay);
const offsets = opt.offsets.split(',').map(Number);

// Copies the files of `station` from one folder to the other, each change
// arriving delayMs after the copier saw it (looked at every 20 ms).
function copier(from, to, station) {
  const seen = new Map(); // name: "size/mtime" last seen
  const timers = new Set();
  const later = (f) => {
    const t = setTimeout(() => { timers.delete(t); try { f(); } catch { /* gone meanwhile: the next change brings it */ } }, delayMs);
    timers.add(t);
  };
  const look = setInterval(() => {
    const now = new Map();
    for (const name of readdirSync(from)) {
      if (!name.startsWith(`${station}.`) || name.endsWith('.tmp')) continue;
      try {
        const st = statSync(join(from, name));
        now.set(name, `${st.size}/${st.mtimeMs}`);
      } catch { /* removed while listed */ }
    }
    for (const [name, v] of now) {
      if (seen.get(name) === v) continue;
      const tmp = join(to, `.${name}.sync`);
      // The content as it is now, sent on its way.
      const held = join(from, `.${name}.held`);
      try { copyFileSync(join(from, name), held); } catch { continue; }
      later(() => { copyFileSync(held, tmp); renameSync(tmp, join(to, name)); rmSync(held, { force: true }); });
    }
    for (const name of seen.keys()) if (!now.has(name)) later(() => rmSync(join(to, name), { force: true }));
    seen.clear();
    for (const [k, v] of now) seen.set(k, v);
  }, 20);
  return { stop() { clearInterval(look); for (const t of timers) clearTimeout(t); } };
}

async function station(folder, name) {
  const comDir = tempDir('pv-com-');
  const sim = await startTagsim(comDir, ['--id', '63', '--network', '1', '--restart-delay', '100']);
  const prog = await startProgram({ comDir, env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: name } });
  return { name, sim, prog, stop() { prog.kill(); sim.stop(); } };
}

async function ready(s) {
  await waitFor(async () => (await post(s.prog, '/api/connect', { port: 'COM7' })).status === 200,
    { timeout: 20000, interval: 50, what: `${s.name}'s tag` });
  const read = await post(s.prog, '/api/read');
  if (read.status !== 200) throw new Error(read.text);
  s.expected = read.json.config.id;
}

async function nextThenApply(s, network) {
  const next = await call(s.prog, `/api/next-free?network=${network}`);
  const id = next.json.id;
  const r = await post(s.prog, '/api/apply', { id, network, expectedId: s.expected });
  return { id, ok: r.status === 200, refused: r.status !== 200 && /was just claimed/.test(r.json?.error ?? ''), error: r.json?.error };
}

// From the apply's start to the step "writing": the claim to the check.
async function claimToCheck(s, network) {
  await ready(s);
  const t0 = Date.now();
  const applying = post(s.prog, '/api/apply', { id: 0, network, expectedId: s.expected });
  let at = null;
  while (at === null) {
    const st = (await call(s.prog, '/api/status')).json;
    if (st.step === 'writing') at = Date.now() - t0;
    if (!st.busy && Date.now() - t0 > 500) break;
  }
  await applying;
  return at;
}

let network = 100;
async function setup(kind) {
  let folders;
  let sync = [];
  if (kind === 'one') {
    const f = tempDir('pv-shared-');
    folders = [f, f];
  } else {
    folders = [tempDir('pv-sync-a-'), tempDir('pv-sync-b-')];
    sync = [copier(folders[0], folders[1], 'LAB-1'), copier(folders[1], folders[0], 'LAB-2')];
  }
  const a = await station(folders[0], 'LAB-1');
  const b = await station(folders[1], 'LAB-2');
  const rows = [];
  try {
    const c = await claimToCheck(a, String(network++).padStart(4, '0'));
    for (const offset of offsets) {
      const row = { offset, twice: 0, refused: 0, apart: 0, other: 0 };
      for (let i = 0; i < trials; i++) {
        await Promise.all([ready(a), ready(b)]);
        const net = String(network++).padStart(4, '0');
        const [ra, rb] = await Promise.all([
          nextThenApply(a, net),
          offset ? sleep(offset).then(() => nextThenApply(b, net)) : nextThenApply(b, net),
        ]);
        if (ra.ok && rb.ok) row[ra.id === rb.id ? 'twice' : 'apart']++;
        else if ((ra.ok && rb.refused) || (rb.ok && ra.refused)) row.refused++;
        else { row.other++; console.error(`${kind} +${offset} ms: ${ra.error ?? 'ok'} / ${rb.error ?? 'ok'}`); }
      }
      rows.push(row);
      console.error(`${kind} +${offset} ms: ${JSON.stringify(row)}`);
    }
    return { kind, claimToCheck: c, rows };
  } finally {
    a.stop();
    b.stop();
    for (const s of sync) s.stop();
  }
}

const results = [];
for (const kind of opt.setups.split(',')) results.push(await setup(kind));
console.log(`${trials} trials per offset; synced delay ${delayMs} ms`);
for (const r of results) {
  console.log(`\n${r.kind === 'one' ? 'one folder' : `synced folder (${delayMs} ms)`}: claim to check ${r.claimToCheck ?? '?'} ms`);
  console.log('offset ms  twice  refused  apart  other');
  for (const row of r.rows)
    console.log(`${String(row.offset).padStart(9)}  ${String(row.twice).padStart(5)}  ${String(row.refused).padStart(7)}  ${String(row.apart).padStart(5)}  ${String(row.other).padStart(5)}`);
}
