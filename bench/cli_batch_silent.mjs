// pv-tag batch of one good and one silent port against one pv-tag apply,
// with the simulated tag, a few rounds side by side: the silent port is
// left unplanned once the plan's answer time (3 s) has passed, so the batch
// takes about one apply plus that time, not one apply plus the silent
// port's read with all its retries.
// Target: the batch within one apply + 3.5 s in every round (the answer
// time, and the plan's own read of the good port, which a single apply
// does not make). The exit status is 1 when it is missed.
//
//   node bench/cli_batch_silent.mjs --build BUILD [--rounds 3]
// or with PV_CLI and PV_TAGSIM set instead of --build.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: { build: { type: 'string' }, rounds: { type: 'string', default: '3' } },
});
if (opt.build) {
  process.env.PV_CLI ??= join(opt.build, 'pv-tag');
  process.env.PV_TAGSIM ??= join(opt.build, 'tools/tagsim/tagsim');
}
if (!process.env.PV_CLI || !process.env.PV_TAGSIM) {
  console.error('usage: node bench/cli_batch_silent.mjs --build BUILD_DIR (or set PV_CLI and PV_TAGSIM)');
  process.exit(2);
}
const { startTagsim, tempDir } = await import('../tests/support/harness.mjs');
const usb = (serial) => ['--vid', '1A86', '--pid', '7523', '--serial', serial];

// pv-tag to its end: {ms, code, stdout}.
function run(args, comDir) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const env = { ...process.env, ZORIVANTEL_PV_COM_DIR: comDir, ZORIVANTEL_PV_RECORD_DIR: tempDir('pv-rec-'), ZORIVANTEL_PV_STATION: 'BENCH' };
    const proc = spawn(process.env.PV_CLI, args, { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let stdout = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.on('error', reject);
    proc.on('close', (code) => resolve({ ms: Date.now() - t0, code, stdout }));
  });
}

let met = true;
for (let round = 1; round <= Number(opt.rounds); round++) {
  const pair = tempDir('pv-com-');
  const good = await startTagsim(pair, usb('SN-GOOD'), { name: 'COM8' });
  const silent = await startTagsim(pair, [...usb('SN-SILENT'), '--silent'], { name: 'COM9' });
  const batch = await run(['batch', '--ports', 'COM8,COM9', '--network', '0300', '--ids', '20-40', '--yes', '--json'], pair);
  good.stop();
  silent.stop();
  const alone = tempDir('pv-com-');
  const single = await startTagsim(alone, usb('SN-ONE'), { name: 'COM7' });
  const one = await run(['apply', 'COM7', '--id', '20', '--network', '0300', '--yes', '--json'], alone);
  single.stop();
  const items = JSON.parse(batch.stdout.trim().split('\n').at(-1)).items.map((i) => `${i.port} ${i.state}${i.reason ? ` (${i.reason})` : ''}`);
  console.log(`round ${round}: pv-tag batch of one good and one silent port ${batch.ms} ms (exit ${batch.code}: ${items.join(', ')}); ` +
    `one pv-tag apply ${one.ms} ms (exit ${one.code}); ${((batch.ms - one.ms) / 1000).toFixed(1)} s more`);
  if (batch.ms > one.ms + 3500) met = false;
}
console.log(met ? 'target met' : 'the target was missed');
process.exit(met ? 0 : 1);
