// The site's picture over a large record, through the real program: the map
// of a 64-ID network (/api/id-map), a plan's progress
// (/api/site-plan/progress) and the check of a 64-row plan (POST
// /api/site-plan), each asked `--calls` times one after another, the times
// taken at the client (the whole HTTP answer). The record folder holds
// `--applies` applies from 4 stations (each but every tenth with its restart
// line), over 100 networks of 64 tags each, every tag applied again and
// again, so each map and each progress reads the whole record; the plan
// names the 64 tags of network 0300. The bound: p99 <= 50 ms for each.
//
//   node bench/site_map.mjs --build BUILD [--applies 100000] [--calls 200]
// or with PV_EXE set instead of --build.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    build: { type: 'string' },
    applies: { type: 'string', default: '100000' },
    calls: { type: 'string', default: '200' },
  },
});
if (opt.build) process.env.PV_EXE ??= join(opt.build, 'pv-tag-configurator');
if (!process.env.PV_EXE) {
  console.error('usage: node bench/site_map.mjs --build BUILD_DIR (or set PV_EXE)');
  process.exit(2);
}
const { startProgram, call, tempDir } = await import('../tests/support/harness.mjs');
const applies = Number(opt.applies);
const calls = Number(opt.calls);
const bound = 50;

const stations = ['LAB-1', 'LAB-2', 'LAB-3', 'LAB-4'];
const networks = 100;
const serialOf = (net, id) => `SN-${String(net).padStart(4, '0')}-${id}`;

// The record: apply k goes to station k % 4, tag k % 6400 (network, id).
const folder = tempDir('pv-bench-site-');
const texts = Object.fromEntries(stations.map((s) => [s, []]));
const seqs = Object.fromEntries(stations.map((s) => [s, 0]));
const start = Date.UTC(2026, 0, 1) / 1000;
for (let k = 0; k < applies; k++) {
  const station = stations[k % 4];
  const tagNo = k % (networks * 64);
  const net = Math.floor(tagNo / 64);
  const id = tagNo % 64;
  // Networks 0000, 0100, ... 9900: network 0300 is net 3.
  const network = String(net * 100).padStart(4, '0');
  const seq = ++seqs[station];
  const at = new Date((start + k * 30) * 1000).toISOString().slice(0, 19) + '+00:00';
  texts[station].push(JSON.stringify({
    at, station, run: 'benchrun', seq, port: 'COM7', description: 'USB-SERIAL CH340', serial: serialOf(net, id),
    fromId: id, fromNetwork: network, toId: id, toNetwork: network, ok: true, error: '', version: '1.0.2',
  }));
  if (k % 10 !== 9) texts[station].push(JSON.stringify({ at, station, run: 'benchrun', seq, restart: 'confirmed' }));
}
for (const s of stations) writeFileSync(join(folder, `${s}.jsonl`), `${texts[s].join('\n')}\n`);
// Network 0300 is net 3: its 64 tags, planned as they are.
const plan = `serial,tagId,network,label\n${[...Array(64).keys()].map((id) => `${serialOf(3, id)},${id},0300,Asset ${id}`).join('\n')}\n`;
mkdirSync(join(folder, 'plans'), { recursive: true });

const prog = await startProgram({ env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'LAB-1' } });
try {
  const sendPlan = () => call(prog, '/api/site-plan?name=site', { method: 'POST', body: plan, headers: { 'Content-Type': 'text/csv' } });
  // The first answers wait for the record's first read.
  for (;;) {
    const r = await call(prog, '/api/records?limit=1');
    if (r.status === 200 && r.json.entries.length) break;
  }
  const first = await sendPlan();
  if (first.status !== 200) throw new Error(`the plan was refused: ${first.text}`);

  const measure = async (what, f, check) => {
    for (let i = 0; i < 5; i++) check(await f()); // warm
    const ms = [];
    for (let i = 0; i < calls; i++) {
      const t0 = process.hrtime.bigint();
      const r = await f();
      ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
      check(r);
    }
    ms.sort((a, b) => a - b);
    const p = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))];
    const p99 = p(0.99);
    console.log(`${what.padEnd(28)} median ${p(0.5).toFixed(2)} ms  p99 ${p99.toFixed(2)} ms  max ${ms.at(-1).toFixed(2)} ms  ` +
      `bound ${bound} ms: ${p99 <= bound ? 'holds' : 'MISSED'}`);
    return p99 <= bound;
  };
  const ok = (r) => { if (r.status !== 200) throw new Error(`${r.status} ${r.text}`); };
  const results = [
    await measure('map of network 0300', () => call(prog, '/api/id-map?network=0300'), (r) => {
      ok(r);
      if (r.json.ids.filter((c) => c.state === 'given' || c.state === 'unconfirmed').length !== 64) throw new Error('the map lost a tag');
    }),
    await measure('progress of a 64-row plan', () => call(prog, '/api/site-plan/progress?name=site'), (r) => {
      ok(r);
      if (r.json.rows.length !== 64) throw new Error('the progress lost a row');
    }),
    await measure('check of a 64-row plan', sendPlan, ok),
  ];
  console.log(`record: ${applies} applies in ${folder}; ${calls} calls each`);
  process.exitCode = results.every(Boolean) ? 0 : 1;
} finally {
  prog.kill();
}
