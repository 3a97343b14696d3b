// pv-tag batch, the real executable, against simulated tags on
// pseudo-terminals of one COM directory: eight tags at once with --yes and
// --json, one refusing SETCFG and one vanishing on SAVE, the JSON parsed
// back, the exit status, the record, and the batch's time beside one
// apply's; the refusal without a terminal, the question on one, the usage
// errors; keep going with a tag plugged in meanwhile, and Ctrl+C in the
// middle of the work.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { atEnd, startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { received } from './tag_support.mjs';

const CLI = process.env.PV_CLI;

// Runs pv-tag to its end: {code, stdout, stderr, ms}. `input`: what standard
// input gives (else nothing: not a terminal); `whileRunning` gets the child
// and a function giving its standard error so far.
function runCli(args, { comDir, env = {}, whileRunning, program = CLI, input } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const proc = spawn(program, args, {
      env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: '', LC_MESSAGES: '', ZORIVANTEL_PV_COM_DIR: comDir, ...env },
      stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    proc.on('close', (code, signal) => resolve({ code, signal, stdout, stderr, ms: Date.now() - started }));
    const killer = setTimeout(() => proc.kill('SIGKILL'), 90000);
    proc.on('close', () => clearTimeout(killer));
    if (input !== undefined) proc.stdin.end(input);
    whileRunning?.(proc, () => stderr);
  });
}

const parsed = (run) => {
  const lines = run.stdout.split('\n').filter((l) => l.length);
  assert.equal(lines.length, 1, `one line of JSON on standard output: ${JSON.stringify(run.stdout)}`);
  return JSON.parse(lines[0]);
};

// Simulated tags COM<n> with a USB VID:PID and serial number each, Tag 5 on
// network 0042 unless told otherwise.
async function tags(comDir, specs) {
  const sims = {};
  await Promise.all(specs.map(async ([name, options = []]) => {
    sims[name] = await startTagsim(comDir, ['--vid', '1A86', '--pid', '7523', '--serial', `SN-${name}`, ...options], { name });
    atEnd(() => sims[name].stop());
  }));
  return sims;
}

function recordAt() {
  const folder = tempDir('pv-records-');
  return { folder, env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'LAB-1' } };
}
const recordLines = (folder) => {
  const file = join(folder, 'LAB-1.jsonl');
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
};
const sets = (sim) => received(sim).filter((c) => c.startsWith('AT+SET'));
const batch = (ports, ...more) => ['batch', '--ports', ports.join(','), '--network', '0300', '--ids', '20-40', ...more];

// First and alone, so that its times are not another test's load.
describe('eight tags at once', () => {
  test('six confirmed, one refusing SETCFG, one vanishing on SAVE: the JSON, the exit status, the record, the time', async () => {
    const comDir = tempDir('pv-com-');
    const healthy = ['COM8', 'COM9', 'COM10', 'COM11', 'COM14', 'COM15'];
    const sims = await tags(comDir, [
      ...healthy.map((n) => [n]),
      ['COM12', ['--error-on', 'AT+SETCFG']],
      ['COM13', ['--unplug-on', 'AT+SAVE']],
    ]);
    const ports = ['COM8', 'COM9', 'COM10', 'COM11', 'COM12', 'COM13', 'COM14', 'COM15'];
    const rec = recordAt();
    const run = await runCli(batch(ports, '--yes', '--json'), { comDir, env: rec.env });

    // The worst of its ports: the vanished one (3) over the refusal (1).
    assert.equal(run.code, 3, run.stderr);
    const json = parsed(run);
    assert.deepEqual(Object.keys(json), ['ok', 'network', 'from', 'to', 'items', 'counts', 'record', 'exit']);
    assert.deepEqual([json.ok, json.network, json.from, json.to, json.exit, json.record], [false, '0300', 20, 40, 3, '']);
    assert.deepEqual(json.counts, { done: 6, failed: 2, skipped: 0, unplanned: 0 });
    // The items in the plan's order, the IDs given in it, each item with
    // the fields of GET /api/batch and its own exit status.
    assert.deepEqual(json.items.map((i) => [i.port, i.serial, i.fromId, i.fromNetwork, i.toId, i.toNetwork]),
      ports.map((p, k) => [p, `SN-${p}`, 5, '0042', 20 + k, '0300']));
    assert.deepEqual(Object.keys(json.items[0]), ['port', 'description', 'serial', 'fromId', 'fromNetwork', 'toId',
      'toNetwork', 'state', 'reason', 'step', 'ok', 'error', 'restart', 'tag', 'kind', 'exit']);
    const byPort = Object.fromEntries(json.items.map((i) => [i.port, i]));
    for (const p of healthy) {
      const it = byPort[p];
      assert.deepEqual([it.state, it.ok, it.error, it.restart, it.tag, it.exit], ['done', true, '', 'confirmed', '', 0], p);
      const s = sims[p].state();
      assert.deepEqual([s.saved.id, s.saved.network], [it.toId, 300], `${p} holds its planned values`);
    }
    // A failure says what its tag may hold, as its record line does.
    assert.deepEqual([byPort.COM12.state, byPort.COM12.ok, byPort.COM12.error, byPort.COM12.tag, byPort.COM12.exit],
      ['failed', false, 'SETCFG failed: ERROR', 'unsaved', 1]);
    assert.deepEqual([sims.COM12.state().saved.id, sims.COM12.state().saved.network], [5, 42], 'the refusing tag kept its values');
    assert.deepEqual([byPort.COM13.state, byPort.COM13.ok, byPort.COM13.tag, byPort.COM13.exit], ['failed', false, 'unsaved', 3]);
    assert.match(byPort.COM13.error, /^SAVE failed: .*disconnected/);

    // Standard error: the plan (beside --json), a line per change, the summary.
    const err = run.stderr.split('\n');
    assert.match(err[0], /^PORT +SERIAL +NOW +WILL BECOME$/);
    assert.match(err[1], /^COM8 +SN-COM8 +Tag 5 \/ Network 0042 +Tag 20 \/ Network 0300$/);
    for (const line of ['COM8 writing', 'COM8 done: Tag 20 / Network 0300, confirmed after restart',
      'COM12 failed: SETCFG failed: ERROR', '6 done, 2 failed, 0 skipped (1 port error (3), 1 refused or not kept (1))']) {
      assert.ok(err.includes(line), `${line} in ${run.stderr}`);
    }
    assert.ok(err.filter((l) => l.startsWith('COM13 ')).at(-1).startsWith('COM13 failed: SAVE failed: '));

    // The record holds all eight applies, each with its serial number and
    // outcome, and the six restarts confirmed.
    const lines = recordLines(rec.folder);
    const applies = lines.filter((l) => 'toId' in l);
    assert.deepEqual(applies.map((l) => [l.port, l.serial, l.toId, l.toNetwork, l.ok, l.tag]).sort(),
      json.items.map((i) => [i.port, i.serial, i.toId, '0300', i.ok, i.ok ? undefined : i.tag]).sort());
    const restarts = lines.filter((l) => 'restart' in l);
    assert.deepEqual(restarts.map((l) => l.restart), healthy.map(() => 'confirmed'));
    const seqOf = Object.fromEntries(applies.map((l) => [l.seq, l.port]));
    assert.deepEqual(restarts.map((l) => seqOf[l.seq]).sort(), [...healthy].sort());

    // One apply of one tag, on its own: the batch of eight takes little
    // more than it does.
    const alone = tempDir('pv-com-');
    const single = await tags(alone, [['COM7']]);
    const one = await runCli(['apply', 'COM7', '--id', '20', '--network', '0300', '--yes', '--json'],
      { comDir: alone, env: recordAt().env });
    assert.equal(one.code, 0, one.stderr);
    assert.equal(single.COM7.state().saved.id, 20);
    console.log(`pv-tag batch of eight tags: ${run.ms} ms; one pv-tag apply: ${one.ms} ms (${(run.ms / one.ms).toFixed(2)}x)`);
    assert.ok(run.ms <= 1.3 * one.ms, `the batch took ${run.ms} ms, one apply ${one.ms} ms`);
  });
});

describe('a silent port', () => {
  test('one good and one silent port: the silent one not planned once the answer time is up, the good one configured', async () => {
    const comDir = tempDir('pv-com-');
    const sims = await tags(comDir, [['COM8'], ['COM9', ['--silent']]]);
    const rec = recordAt();
    const run = await runCli(batch(['COM8', 'COM9'], '--yes', '--json'), { comDir, env: rec.env });
    // The silent port's status: no answer (4).
    assert.equal(run.code, 4, run.stderr);
    const json = parsed(run);
    assert.deepEqual(json.items.map((i) => [i.port, i.fromId, i.toId, i.state, i.reason, i.kind, i.restart, i.exit]), [
      ['COM8', 5, 20, 'done', '', '', 'confirmed', 0],
      ['COM9', -1, -1, 'unplanned', 'no answer', 'no-answer', '', 4],
    ]);
    assert.deepEqual(json.counts, { done: 1, failed: 0, skipped: 0, unplanned: 1 });
    const err = run.stderr.split('\n');
    assert.match(err[2], /^COM9 +SN-COM9 +- +not planned: no answer$/);
    assert.ok(err.includes('1 done, 0 failed, 0 skipped, 1 not planned (1 no answer (4))'), run.stderr);
    assert.deepEqual(sets(sims.COM9), [], 'nothing written to the silent tag');
    assert.equal(sims.COM8.state().saved.id, 20);
    console.log(`pv-tag batch of one good and one silent port: ${run.ms} ms`);
  });
});

describe('asking, refusing and the usage', { concurrency: true }, () => {
  test('without a terminal and without --yes: the plan shown, refused with exit 2, nothing written', async () => {
    const comDir = tempDir('pv-com-');
    const sims = await tags(comDir, [['COM8'], ['COM9', ['--id', '30', '--network', '300']]]);
    for (const json of [false, true]) {
      const rec = recordAt();
      const run = await runCli(batch(['COM8', 'COM9'], ...(json ? ['--json'] : [])), { comDir, env: rec.env });
      assert.equal(run.code, 2, run.stderr);
      assert.match(run.stderr, /^--yes is needed when standard input is not a terminal\nNothing was written to the tag/m);
      if (json) {
        assert.deepEqual(parsed(run), { error: '--yes is needed when standard input is not a terminal', exit: 2, ok: false });
      } else {
        // The plan is the text result: what each tag holds and will become.
        assert.deepEqual(run.stdout.trimEnd().split('\n').map((l) => l.split(/ {2,}/)), [
          ['PORT', 'SERIAL', 'NOW', 'WILL BECOME'],
          ['COM8', 'SN-COM8', 'Tag 5 / Network 0042', 'Tag 20 / Network 0300'],
          // Tag 30 of the batch's network and range is COM9's own: it keeps it.
          ['COM9', 'SN-COM9', 'Tag 30 / Network 0300', 'Tag 30 / Network 0300'],
        ]);
      }
      assert.deepEqual(recordLines(rec.folder), [], 'nothing on record');
    }
    for (const sim of Object.values(sims)) assert.deepEqual(sets(sim), [], `${sim.name} was written`);
  });

  test('on a terminal the question is asked once, in the chosen language; no is nothing written, yes configures', async () => {
    const comDir = tempDir('pv-com-');
    const sims = await tags(comDir, [['COM8']]);
    // script(1) gives pv-tag a terminal of its own, fed with the answer.
    const onTerminal = (args, answer) => runCli(['-qefc', [CLI, ...args].map((a) => `'${a}'`).join(' '), '/dev/null'],
      { comDir, env: recordAt().env, program: 'script', input: answer });
    const no = await onTerminal(batch(['COM8'], '--lang', 'he', '--keep-going'), 'n\n');
    assert.equal(no.code, 2, no.stdout);
    assert.ok(no.stdout.includes('להגדיר 1 תגים ברשת 0300? כל תג חדש שיחובר יוגדר אחר כך ללא שאלה, עד Ctrl+C. [y/N]'), no.stdout);
    assert.match(no.stdout, /לא אושר: דבר לא נכתב\./);
    assert.deepEqual(sets(sims.COM8), []);
    const yes = await onTerminal(batch(['COM8']), 'y\n');
    assert.equal(yes.code, 0, yes.stdout);
    assert.ok(yes.stdout.includes('Configure 1 tags on network 0300? [y/N]'), yes.stdout);
    assert.match(yes.stdout, /COM8 done: Tag 20 \/ Network 0300, confirmed after restart/);
    assert.match(yes.stdout, /\r1 at work, 0 done, 0 failed… \d+ s/, 'the progress line, redrawn');
    assert.equal(sims.COM8.state().saved.id, 20);
  });

  test('usage errors name the argument, before any port is opened', async () => {
    const cases = [
      [['batch', '--all', '--ids', '1-5'], /^pv-tag: batch needs --network\n/],
      [['batch', '--all', '--network', '0300'], /^pv-tag: batch needs --ids\n/],
      [['batch', '--all', '--ports', 'COM8', '--network', '0300', '--ids', '1-5'], /^pv-tag: batch needs one of --ports COM8,COM9 or --all, not both\n/],
      [['batch', '--network', '0300', '--ids', '1-5'], /^pv-tag: batch needs one of --ports COM8,COM9 or --all/],
      [['batch', '--all', '--network', '0300', '--ids', '40-20'], /^pv-tag: --ids: "40-20" is not a range of Tag IDs; it must be FROM-TO within 0 to 63/],
      [['batch', '--all', '--network', '0300', '--ids', '0-64'], /--ids: "0-64" is not a range of Tag IDs/],
      [['batch', '--all', '--network', '30a0', '--ids', '1-5'], /^pv-tag: --network: "30a0" is not a Network ID; it must be exactly four digits/],
      [['batch', '--ports', 'COM8,ttyUSB0', '--network', '0300', '--ids', '1-5'], /^pv-tag: --ports: "ttyUSB0" is not a COM port name \(COM1 to COM999\)/],
      [['batch', '--ports', 'COM8,com8', '--network', '0300', '--ids', '1-5'], /^pv-tag: --ports: "com8" is listed twice/],
    ];
    const comDir = tempDir('pv-com-');
    for (const [args, message] of cases) {
      const r = await runCli(args, { comDir });
      assert.deepEqual([r.code, r.stdout], [2, ''], args.join(' '));
      assert.match(r.stderr, message);
      assert.match(r.stderr, /See 'pv-tag batch --help'\.\n$/);
    }
    const json = await runCli(['batch', '--all', '--network', '0300', '--ids', '9-8', '--json'], { comDir });
    assert.deepEqual(parsed(json), { error: '--ids: "9-8" is not a range of Tag IDs; it must be FROM-TO within 0 to 63, FROM not above TO (or one number)', exit: 2, ok: false });
  });

  test('--help of batch for a person, and the program\'s help lists it', async () => {
    const help = await runCli(['batch', '--help'], { comDir: tempDir('pv-com-') });
    assert.equal(help.code, 0);
    assert.match(help.stdout, /^Usage: pv-tag batch \(--ports COM8,COM9,\.\.\. \| --all\) --network NNNN\n/);
    for (const part of ['--keep-going', '--yes', '"counts"', 'in this order: 3', '130']) assert.ok(help.stdout.includes(part), part);
    const top = await runCli(['--help'], { comDir: tempDir('pv-com-') });
    assert.match(top.stdout, /\n {2}batch \(--ports COM8,COM9,\.\.\. \| --all\) --network NNNN --ids FROM-TO\n/);
  });
});

describe('keep going and Ctrl+C', { concurrency: true }, () => {
  test('--all with --keep-going: a port without a VID:PID left out, a tag plugged in configured, then Ctrl+C ends with 130', async () => {
    const comDir = tempDir('pv-com-');
    const sims = await tags(comDir, [['COM8']]);
    // Not a tag by its details: no USB VID:PID.
    const modem = await startTagsim(comDir, [], { name: 'COM3' });
    atEnd(() => modem.stop());
    const rec = recordAt();
    let later;
    const run = await runCli(['batch', '--all', '--network', '0450', '--ids', '3-5', '--keep-going', '--yes', '--json'], {
      comDir, env: rec.env,
      whileRunning: async (proc, stderr) => {
        await waitFor(() => stderr().includes('COM8 writing'), { timeout: 20000, what: 'the batch at work' });
        later = await tags(comDir, [['COM9', ['--id', '12', '--network', '7']]]);
        await waitFor(() => stderr().includes('COM9 done: '), { timeout: 40000, what: 'the new tag configured' });
        proc.kill('SIGINT');
      },
    });
    assert.equal(run.code, 130, run.stderr);
    assert.match(run.stderr, /^Left out, no USB VID:PID \(not a tag\): COM3\n/);
    assert.match(run.stderr, /\nCOM9 a new tag\n/);
    assert.match(run.stderr, /\nKeep going has ended: no new tag is taken\.\nInterrupted: ports cut off at work: 0\.\n2 done, 0 failed, 0 skipped\n$/);
    const json = parsed(run);
    assert.deepEqual([json.ok, json.exit, json.error, json.cutOff], [false, 130, 'interrupted', []]);
    assert.deepEqual(json.items.map((i) => [i.port, i.fromId, i.fromNetwork, i.toId, i.state, i.restart]),
      [['COM8', 5, '0042', 3, 'done', 'confirmed'], ['COM9', 12, '0007', 4, 'done', 'confirmed']]);
    assert.deepEqual([sims.COM8.state().saved.id, later.COM9.state().saved.id, later.COM9.state().saved.network], [3, 4, 450]);
    assert.deepEqual(sets(modem), [], 'the port left out was not written');
    assert.deepEqual(recordLines(rec.folder).filter((l) => 'toId' in l).map((l) => [l.port, l.toId, l.ok]), [['COM8', 3, true], ['COM9', 4, true]]);
  });

  test('Ctrl+C while the tags are written: every port cut off, what each may hold, the failed applies on record', async () => {
    const comDir = tempDir('pv-com-');
    // COM8 is cut while SETPAN is under way (its 1.2 s wait); COM9 answers
    // its reads slowly, so it is still reading.
    const sims = await tags(comDir, [['COM8'], ['COM9', ['--delay', 'AT+GETPAN?', '1500']]]);
    const rec = recordAt();
    const run = await runCli(batch(['COM8', 'COM9'], '--yes', '--json'), {
      comDir, env: rec.env,
      whileRunning: async (proc) => {
        await waitFor(() => received(sims.COM8).some((c) => c.startsWith('AT+SETPAN=')), { timeout: 20000, what: 'SETPAN' });
        proc.kill('SIGINT');
      },
    });
    assert.equal(run.code, 130, run.stderr);
    const json = parsed(run);
    assert.deepEqual([json.ok, json.exit, json.error], [false, 130, 'interrupted']);
    // COM8 was cut after its first write, COM9 while still reading.
    assert.deepEqual(json.cutOff, [{ port: 'COM8', tag: 'unsaved' }, { port: 'COM9', tag: 'unchanged' }]);
    assert.match(run.stderr, /\nInterrupted: ports cut off at work: 2\.\nCOM8: The tag may hold some of the new values, but they were not saved.*\nCOM9: Nothing was written to the tag: it keeps its settings\.\n/);
    assert.deepEqual(sets(sims.COM9), []);
    assert.ok(!/Keep going has ended/.test(run.stderr), 'no keep going to end');
    // Each item cut off says so, not the next attempt's SETCFG failing on
    // the closed line, and is counted as interrupted, not as a port error.
    const writing = 'interrupted while writing the new values (pv-tag was stopped)';
    const reading = 'interrupted while reading the tag (pv-tag was stopped)';
    assert.ok(run.stderr.includes(`\nCOM8 failed: ${writing}\n`), `the cut-off apply's own end: ${run.stderr}`);
    assert.ok(!run.stderr.includes('SETCFG failed'), run.stderr);
    assert.deepEqual(json.items.map((it) => [it.port, it.state, it.ok, it.error, it.tag, it.exit]),
      [['COM8', 'failed', false, writing, 'unsaved', 130], ['COM9', 'failed', false, reading, 'unchanged', 130]]);
    assert.match(run.stderr, /\n0 done, 2 failed, 0 skipped \(2 interrupted \(130\)\)\n/);
    assert.ok(!run.stderr.includes('port error'), run.stderr);
    assert.deepEqual(received(sims.COM8).filter((c) => c.startsWith('AT+SETCFG')), ['AT+SETCFG=20,0,1,1'], 'no second attempt');
    assert.ok(!received(sims.COM8).includes('AT+SAVE'), 'nothing after the cut');
    assert.deepEqual([sims.COM8.state().saved.id, sims.COM8.state().saved.network], [5, 42]);
    // Both applies had begun: their failures are on record, with the same words.
    const applies = recordLines(rec.folder).filter((l) => 'toId' in l);
    assert.deepEqual(applies.map((l) => [l.port, l.toId, l.ok, l.error, l.tag]).sort(),
      [['COM8', 20, false, writing, 'unsaved'], ['COM9', 21, false, reading, 'unchanged']]);
  });
});
