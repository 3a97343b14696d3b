// The windowless program is started without arguments. --help and --version
// answer on standard output and end at once, any other argument is refused
// with status 2, and an address file (ZORIVANTEL_PV_TEST_URL_FILE) that
// cannot be written ends the program with status 1 and says why on standard
// error, rather than leaving a page that nobody can find. None of them
// serves a page: the address file stays unwritten.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { EXE, VERSION, startChild, startProgram, tempDir, waitFor } from '../support/harness.mjs';

// Runs the program with args to its end (15 s at most) in a folder of its
// own, with a record folder, a COM folder and an address file of its own.
async function run(args, { urlFile } = {}) {
  const dir = tempDir('pv-args-');
  urlFile ??= join(dir, 'url');
  const proc = startChild(EXE, args, {
    env: {
      ...process.env,
      ZORIVANTEL_PV_TEST_URL_FILE: urlFile,
      ZORIVANTEL_PV_RECORD_DIR: join(dir, 'records'),
      ZORIVANTEL_PV_COM_DIR: join(dir, 'com'),
      ZORIVANTEL_PV_NO_BROWSER: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const ended = new Promise((resolve) => proc.on('close', (code, signal) => resolve({ code, signal })));
  let end = null;
  ended.then((e) => { end = e; });
  try {
    await waitFor(() => end, { what: `the end of pv-tag-configurator ${args.join(' ')}`, timeout: 15000 });
  } finally {
    if (!end) proc.kill('SIGKILL');
  }
  return { ...end, stdout, stderr, urlFile, served: existsSync(urlFile) };
}

// --version: tests/e2e/version.test.mjs, which the release check also runs
// against the installed program.
test('--help answers on standard output and ends with status 0', async () => {
  const help = await run(['--help']);
  assert.equal(help.code, 0, help.stderr);
  assert.equal(help.stderr, '');
  assert.equal(help.served, false, 'the program started all the same');
  assert.ok(help.stdout.startsWith(`pv-tag-configurator ${VERSION}: `), help.stdout);
  for (const word of ['--help', '--version', 'ZORIVANTEL_PV_RECORD_DIR', 'ZORIVANTEL_PV_STATION', 'pv-tag --help'])
    assert.ok(help.stdout.includes(word), `the help lacks ${word}`);
  // Both together: the help.
  const both = await run(['--version', '--help']);
  assert.equal(both.code, 0);
  assert.equal(both.stdout, help.stdout);
});

test('any other argument is refused with status 2, and nothing starts', async () => {
  for (const arg of ['-h', '--verbose', 'COM7', '']) {
    const r = await run([arg]);
    assert.equal(r.code, 2, `${JSON.stringify(arg)}: ${r.stderr}`);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, `pv-tag-configurator: unknown argument "${arg}": it takes none, or --help or --version (the command line is pv-tag)\n`);
    assert.equal(r.served, false, `${JSON.stringify(arg)}: the program started all the same`);
  }
  // A known option beside an unknown one answers nothing.
  const mixed = await run(['--version', 'extra']);
  assert.equal(mixed.code, 2);
  assert.equal(mixed.stdout, '');
});

test('an address file that cannot be written ends the program with status 1 and says why', async () => {
  const dir = tempDir('pv-urlfile-');
  mkdirSync(join(dir, 'a-folder'));
  const cases = [
    { file: join(dir, 'missing', 'url'), why: 'No such file or directory' },
    { file: join(dir, 'a-folder'), why: 'Is a directory' },
  ];
  for (const c of cases) {
    const r = await run([], { urlFile: c.file });
    assert.equal(r.code, 1, `${c.file}: ${r.stderr}`);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, `pv-tag-configurator: cannot write the page's address to ${c.file} (ZORIVANTEL_PV_TEST_URL_FILE): ${c.why}\n`);
  }
});

test('without arguments and with a writable address file it starts and says nothing', async () => {
  const p = await startProgram();
  try {
    assert.match(p.url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{48}$/);
    const page = await fetch(p.url);
    assert.equal(page.status, 200);
    assert.deepEqual(p.output(), { stdout: '', stderr: '' });
  } finally {
    p.kill();
  }
});
