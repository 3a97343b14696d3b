// pv-tag, the command line, against the simulated tag: every command, its
// JSON parsed back, and each exit status from a real case: a refused
// command, a vanished port, a bad argument, a silent tag, a port another
// program holds, Ctrl+C and SIGTERM in the middle of an apply.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { call, startProgram, startTagsim, tempDir, waitFor } from '../support/harness.mjs';
import { connect, received } from './tag_support.mjs';

const CLI = process.env.PV_CLI;

// Runs pv-tag to its end: {code, signal, stdout, stderr, ms}. `whileRunning`
// gets the child (to interrupt it) once it has started.
function runCli(args, { comDir, env = {}, whileRunning, program = CLI } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const proc = spawn(program, args, {
      env: { ...process.env, LANG: 'C.UTF-8', LC_ALL: '', LC_MESSAGES: '', ZORIVANTEL_PV_COM_DIR: comDir ?? tempDir('pv-com-'), ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => { stdout += d; });
    proc.stderr.on('data', (d) => { stderr += d; });
    proc.on('error', reject);
    // 'close', not 'exit': the output may still be on its way at exit.
    proc.on('close', (code, signal) => resolve({ code, signal, stdout, stderr, ms: Date.now() - started }));
    const killer = setTimeout(() => proc.kill('SIGKILL'), 120000);
    proc.on('close', () => clearTimeout(killer));
    whileRunning?.(proc);
  });
}

// The one JSON object of standard output.
function parsed(run) {
  const lines = run.stdout.split('\n').filter((l) => l.length);
  assert.equal(lines.length, 1, `one line of JSON on standard output: ${JSON.stringify(run.stdout)}`);
  return JSON.parse(lines[0]);
}

// A simulated tag in a COM folder of its own.
async function tagOn(simArgs = []) {
  const comDir = tempDir('pv-com-');
  const sim = await startTagsim(comDir, simArgs);
  return { comDir, sim };
}

const setCommands = (sim) => received(sim).filter((c) => /^AT\+SET(CFG|PAN)=/.test(c));
const apply = (...more) => ['apply', 'COM7', '--id', '12', '--network', '0042', ...more];

// Interrupts the child with sig once the simulated tag has received `after`.
const interruptAfter = (sim, after, sig) => async (proc) => {
  await waitFor(() => received(sim).some((c) => c.startsWith(after)), { timeout: 20000, what: after });
  proc.kill(sig);
};

// Each exit status from a case that really produces it. `check` looks at
// the run, the JSON object and the simulated tag afterwards.
const cases = [
  {
    name: '0: read gives the tag\'s values',
    args: ['read', 'com7', '--json'],
    code: 0,
    check: (run, json) => {
      assert.deepEqual(json, { config: { air: 1, filter: 1, id: 5, network: '0042', role: 0 }, ok: true, port: 'COM7' });
      assert.equal(run.stderr, '', 'nothing on standard error without --log, and no progress on a pipe');
    },
  },
  {
    name: '0: apply writes, verifies, saves and restarts; the air rate and filter kept',
    sim: ['--air', '850', '--filter', '0'],
    args: apply('--expect-id', '5', '--json'),
    code: 0,
    check: (run, json, sim) => {
      assert.deepEqual(json, { config: { air: 0, filter: 0, id: 12, network: '0042', role: 0 }, ok: true, port: 'COM7' });
      assert.equal(run.stderr, '', 'no progress line on a pipe');
      const s = sim.state();
      assert.deepEqual([s.saved.id, s.saved.network, s.reporting], [12, 42, 1]);
      assert.deepEqual(setCommands(sim), ['AT+SETCFG=12,0,0,0', 'AT+SETPAN=0042']);
      assert.deepEqual(received(sim).slice(-3), ['AT+SETRPT=1', 'AT+SAVE', 'AT+RESTART']);
    },
  },
  {
    name: '0: apply --yes changes the ID from whatever the tag has',
    sim: ['--id', '33'],
    args: apply('--yes'),
    code: 0,
    check: (run, json, sim) => {
      assert.equal(run.stdout, 'Tag updated and verified: Tag 12, Network 0042\n');
      assert.equal(sim.state().saved.id, 12);
    },
  },
  {
    name: '0: a new Network ID for the same Tag ID needs no confirmation',
    sim: ['--id', '12', '--network', '7'],
    args: apply('--json'),
    code: 0,
    check: (run, json, sim) => {
      assert.equal(json.config.network, '0042');
      assert.equal(sim.state().saved.network, 42);
    },
  },
  {
    name: '1: the tag refuses SETCFG on every attempt',
    sim: ['--error-on', 'AT+SETCFG'],
    args: apply('--expect-id', '5', '--json'),
    code: 1,
    check: (run, json, sim) => {
      assert.deepEqual(json, { error: 'SETCFG failed: ERROR', exit: 1, ok: false, tag: 'unsaved' });
      assert.match(run.stderr, /^Apply failed: SETCFG failed: ERROR\n.*not saved/s);
      assert.equal(received(sim).filter((c) => c.startsWith('AT+SETCFG=')).length, 3, 'three attempts');
      assert.ok(!received(sim).includes('AT+SAVE'));
    },
  },
  {
    name: '1: the tag reads back other values three times',
    sim: ['--wrong-reads', '100'],
    args: apply('--expect-id', '5', '--json'),
    code: 1,
    check: (run, json, sim) => {
      assert.deepEqual(json, { error: 'verification failed: received Tag 13 / Network 0043', exit: 1, ok: false, tag: 'unsaved' });
      assert.ok(!received(sim).includes('AT+SAVE'));
    },
  },
  {
    name: '1: the tag has another ID than --expect-id: nothing written',
    args: apply('--expect-id', '7', '--json'),
    code: 1,
    check: (run, json, sim) => {
      assert.deepEqual(json, {
        error: 'the connected Tag changed or was replaced (expected Tag 7, read Tag 5); read it again before applying',
        exit: 1, ok: false, tag: 'unchanged',
      });
      assert.match(run.stderr, /Nothing was written to the tag/);
      assert.deepEqual(setCommands(sim), []);
    },
  },
  {
    name: '1: the restart refused after the save: the values are saved',
    sim: ['--answer', 'AT+RESTART', 'ERROR: busy'],
    args: apply('--expect-id', '5', '--json'),
    code: 1,
    check: (run, json, sim) => {
      assert.deepEqual(json, { error: 'RESTART failed: ERROR: busy', exit: 1, ok: false, tag: 'saved' });
      assert.equal(sim.state().saved.id, 12);
    },
  },
  {
    name: '1: the device on the port is an anchor, not a tag',
    sim: ['--role', '1'],
    args: ['read', 'COM7', '--json'],
    code: 1,
    check: (run, json) => {
      assert.deepEqual(json, { error: 'GETCFG failed: connected device is not configured as a tag', exit: 1, ok: false });
    },
    noReread: true, // it stays an anchor: a second read is refused the same way
  },
  {
    name: '2: a Tag ID out of range, named, before any port is opened',
    noTag: true,
    args: ['apply', 'COM7', '--id', '64', '--network', '0042', '--json'],
    code: 2,
    check: (run, json) => {
      assert.deepEqual(json, { error: '--id: "64" is not a Tag ID; it must be a whole number from 0 to 63', exit: 2, ok: false });
      assert.match(run.stderr, /^pv-tag: --id: "64" is not a Tag ID.*\nSee 'pv-tag apply --help'\.\n$/s);
    },
  },
  {
    name: '2: a Network ID of three digits, named',
    noTag: true,
    args: ['apply', 'COM7', '--id', '5', '--network', '123'],
    code: 2,
    check: (run) => {
      assert.equal(run.stdout, '');
      assert.match(run.stderr, /--network: "123" is not a Network ID/);
    },
  },
  {
    name: '2: a change of Tag ID without --expect-id or --yes: refused, nothing written',
    args: apply('--json'),
    code: 2,
    check: (run, json, sim) => {
      assert.equal(json.exit, 2);
      assert.equal(json.tag, 'unchanged');
      assert.match(json.error, /--expect-id 5/);
      assert.match(run.stderr, /changing it to 12 needs --expect-id 5 \(or --yes\)/);
      assert.deepEqual(setCommands(sim), []);
    },
  },
  {
    name: '3: a port that does not exist',
    args: ['read', 'COM9', '--json'],
    code: 3,
    check: (run, json) => {
      assert.equal(json.exit, 3);
      assert.match(json.error, /^cannot open COM9: the port is gone or not answering/);
      assert.match(run.stderr, /^Port error: cannot open COM9/);
    },
  },
  {
    name: '3: the port vanishes during the apply',
    sim: ['--unplug-on', 'AT+SETPAN'],
    noReread: true, // the link is gone for good
    args: apply('--expect-id', '5', '--json'),
    code: 3,
    check: (run, json) => {
      assert.match(json.error, /^SETPAN failed: the tag was disconnected/);
      assert.equal(json.tag, 'unsaved');
    },
  },
  {
    name: '4: a silent tag',
    sim: ['--silent'],
    noReread: true, // it stays silent: a second read would only wait again
    args: ['read', 'COM7', '--json'],
    code: 4,
    check: (run, json) => {
      assert.deepEqual(json, { error: 'GETCFG failed: no valid response was received from the tag', exit: 4, ok: false });
      // Three passes over both forms: six time limits and their pauses.
      assert.ok(run.ms > 9000, `${run.ms} ms`);
    },
  },
  {
    name: '130: Ctrl+C after the first write: the port closed, the values not saved',
    args: apply('--expect-id', '5', '--json'),
    interrupt: (sim) => interruptAfter(sim, 'AT+SETCFG=', 'SIGINT'),
    code: 130,
    check: (run, json, sim) => {
      assert.deepEqual(json, { error: 'interrupted', exit: 130, ok: false, tag: 'unsaved' });
      assert.match(run.stderr, /^Interrupted: the port is closed\.\n.*not saved/s);
      assert.ok(!received(sim).includes('AT+SAVE'), 'nothing after the interrupt');
    },
  },
  {
    name: '130: SIGTERM while reading before any write: the tag unchanged',
    sim: ['--delay', 'AT+GETPAN?', '3000'],
    slow: true, // every GETPAN? keeps taking its 3 s: a read after it may find no answer, but opens
    args: apply('--expect-id', '5', '--json'),
    interrupt: (sim) => interruptAfter(sim, 'AT+GETPAN?', 'SIGTERM'),
    code: 130,
    check: (run, json, sim) => {
      assert.deepEqual(json, { error: 'interrupted', exit: 130, ok: false, tag: 'unchanged' });
      assert.match(run.stderr, /Nothing was written to the tag/);
      assert.deepEqual(setCommands(sim), []);
    },
  },
  {
    name: '130: SIGTERM while saving: the save may or may not have happened',
    sim: ['--delay', 'AT+SAVE', '1000'],
    args: apply('--expect-id', '5', '--json'),
    interrupt: (sim) => interruptAfter(sim, 'AT+SAVE', 'SIGTERM'),
    code: 130,
    check: (run, json) => {
      assert.deepEqual(json, { error: 'interrupted', exit: 130, ok: false, tag: 'maybe-saved' });
      assert.match(run.stderr, /whether the tag saved them is not known/);
    },
  },
];

describe('exit statuses', { concurrency: true }, () => {
  for (const c of cases) {
    test(c.name, async () => {
      const { comDir, sim } = c.noTag ? { comDir: tempDir('pv-com-') } : await tagOn(c.sim);
      try {
        const run = await runCli(c.args, { comDir, whileRunning: c.interrupt?.(sim) });
        assert.equal(run.code, c.code, `exit status; stderr: ${run.stderr}`);
        const json = c.args.includes('--json') ? parsed(run) : undefined;
        await c.check(run, json, sim);
        if (sim && !c.noReread) {
          // The port is free again (not 3, in use): the command closed it,
          // whatever happened (a restarted tag comes back under the same name).
          const again = await waitFor(async () => {
            const r = await runCli(['read', 'COM7'], { comDir });
            return r.code !== 3 ? r : null;
          }, { timeout: 15000, what: 'the port to open again' });
          if (!c.slow) assert.equal(again.code, 0, again.stderr);
        }
      } finally {
        sim?.stop();
      }
    });
  }
});

describe('ports, the log, the language, help and version', { concurrency: true }, () => {
  test('ports and read give the objects the HTTP API gives', async () => {
    const { comDir, sim } = await tagOn(['--description', 'USB-SERIAL CH340', '--manufacturer', 'QinHeng',
      '--vid', '1a86', '--pid', '7523', '--serial', 'A50285BI']);
    try {
      const ports = await runCli(['ports', '--json'], { comDir });
      assert.equal(ports.code, 0, ports.stderr);
      const want = { name: 'COM7', description: 'USB-SERIAL CH340', manufacturer: 'QinHeng', vid: '1A86', pid: '7523', serial: 'A50285BI' };
      assert.deepEqual(parsed(ports), { ok: true, ports: [want] });
      const text = await runCli(['ports'], { comDir });
      assert.equal(text.stdout,
        'PORT  DESCRIPTION       MANUFACTURER  VID:PID    SERIAL\n' +
        'COM7  USB-SERIAL CH340  QinHeng       1A86:7523  A50285BI\n');

      const read = parsed(await runCli(['read', 'COM7', '--json'], { comDir }));
      const prog = await startProgram({ comDir });
      try {
        assert.deepEqual((await call(prog, '/api/port-info')).json, parsed(ports));
        const connected = await connect(prog);
        assert.equal(connected.json.port, 'COM7');
        const viaApi = (await call(prog, '/api/read', { method: 'POST' })).json;
        assert.deepEqual(read, viaApi);
      } finally {
        prog.kill();
      }
    } finally {
      sim.stop();
    }
  });

  test('ports with none: an empty list, and the words on standard error', async () => {
    const json = await runCli(['ports', '--json']);
    assert.deepEqual([json.code, parsed(json)], [0, { ok: true, ports: [] }]);
    const text = await runCli(['ports']);
    assert.deepEqual([text.code, text.stdout, text.stderr], [0, '', 'No COM ports found\n']);
  });

  test('a port the windowless program holds, or another pv-tag, is refused as in use', async () => {
    const { comDir, sim } = await tagOn();
    try {
      const prog = await startProgram({ comDir });
      try {
        await connect(prog);
        const run = await runCli(['read', 'COM7'], { comDir });
        assert.equal(run.code, 3);
        assert.match(run.stderr, /^Port error: cannot open COM7: the port is in use by another program/);
      } finally {
        prog.kill();
        await prog.exited;
      }
      const [first, second] = await Promise.all([
        runCli(apply('--expect-id', '5'), { comDir }),
        (async () => {
          await waitFor(() => received(sim).length > 0, { what: 'the first pv-tag at work' });
          return runCli(['read', 'COM7', '--json'], { comDir });
        })(),
      ]);
      assert.equal(first.code, 0, first.stderr);
      assert.equal(second.code, 3);
      assert.match(parsed(second).error, /in use by another program/);
    } finally {
      sim.stop();
    }
  });

  test('--log shows the exchange on standard error as the page\'s log does; the result stays alone', async () => {
    const { comDir, sim } = await tagOn(['--ranging', '30']);
    try {
      const run = await runCli(['read', 'COM7', '--log', '--json'], { comDir });
      assert.equal(run.code, 0, run.stderr);
      assert.equal(parsed(run).config.id, 5);
      const lines = run.stderr.trimEnd().split('\n');
      for (const l of lines) assert.match(l, /^\[\d\d:\d\d:\d\d\] (TX|RX|--) \S/, l);
      const bodies = lines.map((l) => l.slice(11));
      assert.equal(bodies[0], '-- COM OPEN COM7 115200 8N1');
      assert.ok(bodies.includes('TX AT+GETCFG?'));
      assert.ok(bodies.includes('RX GETPAN: 0042'));
      assert.equal(bodies.at(-1), '-- COM CLOSED');
      assert.ok(!/RANGE/.test(run.stderr), 'ranging lines hidden, as in the page\'s log');
    } finally {
      sim.stop();
    }
  });

  test('Hebrew from --lang he or the locale; the JSON stays in the system\'s English', async () => {
    const he = await runCli(['read', 'COM9', '--lang', 'he', '--json']);
    assert.equal(he.code, 3);
    assert.match(he.stderr, /^שגיאת יציאה: cannot open COM9/);
    assert.match(parsed(he).error, /^cannot open COM9/);
    const locale = await runCli(['apply', 'COM7', '--id', '70', '--network', '0042'], { env: { LANG: 'he_IL.UTF-8' } });
    assert.equal(locale.code, 2);
    assert.match(locale.stderr, /--id: "70" אינו Tag ID/);
    const english = await runCli(['apply', 'COM7', '--id', '70', '--network', '0042', '--lang', 'en'], { env: { LANG: 'he_IL.UTF-8' } });
    assert.match(english.stderr, /is not a Tag ID/);
    const help = await runCli(['--help', '--lang', 'he']);
    assert.match(help.stdout, /^שימוש: pv-tag COMMAND/);
  });

  test('--help of the program and of each command, --version', async () => {
    const top = await runCli(['--help']);
    assert.equal(top.code, 0);
    for (const c of ['ports', 'read PORT', 'apply PORT --id N --network NNNN', '130']) assert.ok(top.stdout.includes(c), c);
    for (const [cmd, usage] of [['ports', 'Usage: pv-tag ports'], ['read', 'Usage: pv-tag read PORT'], ['apply', 'Usage: pv-tag apply PORT']]) {
      const r = await runCli([cmd, '--help']);
      assert.deepEqual([r.code, r.stdout.split('\n')[0].startsWith(usage)], [0, true], r.stdout);
    }
    const v = await runCli(['--version']);
    assert.deepEqual([v.code, v.stdout], [0, `pv-tag ${process.env.PV_VERSION}\n`]);
    assert.deepEqual(parsed(await runCli(['--version', '--json'])), { ok: true, version: process.env.PV_VERSION });
  });

  test('on a terminal, a progress line names each step of the apply', async () => {
    const { comDir, sim } = await tagOn();
    try {
      // script(1) gives pv-tag a terminal of its own and passes on its exit status.
      const command = [CLI, ...apply('--expect-id', '5')].map((a) => `'${a}'`).join(' ');
      const run = await runCli(['-qefc', command, '/dev/null'], { comDir, program: 'script' });
      assert.equal(run.code, 0, run.stdout);
      for (const step of ['Reading the tag… ', 'Writing the new values… ', 'Verifying… ', 'Saving… ', 'Restarting the tag… ']) {
        assert.ok(run.stdout.includes(`\r${step}`), `${step} in ${JSON.stringify(run.stdout)}`);
      }
      assert.match(run.stdout, /\r +\rTag updated and verified: Tag 12, Network 0042\r?\n$/, 'the line wiped before the result');
    } finally {
      sim.stop();
    }
  });
});
