// The version is written once, as the CMake project version; the program's
// page badge and /api/status carry it, and the page's icon is the
// application icon drawn in packaging/. No other file of the tree states it:
// the tests take it from PV_VERSION or CMakeLists.txt, the documents say
// <version>. Also run by scripts/release-check.sh
// against the program installed from the .deb (PV_EXE=/usr/bin/...).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { EXE, call, startTagsim, startProgram, tempDir } from '../support/harness.mjs';

const projectVersion = readFileSync('CMakeLists.txt', 'utf8').match(/^project\(\S+ VERSION (\d+\.\d+\.\d+)/m)?.[1];

test('badge, status and icon agree with the project version; the tag is listed', async () => {
  assert.ok(projectVersion, 'no project version in CMakeLists.txt');
  assert.equal(process.env.PV_VERSION ?? projectVersion, projectVersion, 'the build was configured from another version');
  const comDir = tempDir('pv-com-');
  const sim = await startTagsim(comDir);
  const prog = await startProgram({ comDir });
  try {
    const page = await fetch(prog.url);
    assert.equal(page.status, 200);
    const html = await page.text();
    assert.deepEqual(html.match(/<span class="badge">([^<]*)<\/span>/)?.[1], `v${projectVersion}`);
    assert.doesNotMatch(html, /@PV_[A-Z_]+@/, 'a build-time placeholder was left in the page');

    const icon = html.match(/<link rel="icon" href="data:image\/svg\+xml,([^"]*)">/)?.[1];
    assert.ok(icon, 'no inline SVG icon');
    const svg = readFileSync('packaging/pv-tag-configurator.svg', 'utf8').replace(/[\r\n]+ */g, ' ').trim();
    assert.equal(decodeURIComponent(icon), svg);

    const status = await call(prog, '/api/status');
    assert.equal(status.json.version, projectVersion);
    assert.deepEqual((await call(prog, '/api/ports')).json, { ok: true, ports: ['COM7'] });
  } finally {
    prog.kill();
    sim.stop();
  }
});

test('--version prints the project version and ends with status 0, starting nothing', () => {
  const dir = tempDir('pv-version-');
  const env = { ...process.env, ZORIVANTEL_PV_TEST_URL_FILE: join(dir, 'url'), ZORIVANTEL_PV_NO_BROWSER: '1', ZORIVANTEL_PV_RECORD_DIR: join(dir, 'records') };
  const r = spawnSync(EXE, ['--version'], { env, encoding: 'utf8', timeout: 15000 });
  assert.equal(r.error, undefined);
  assert.deepEqual({ status: r.status, stdout: r.stdout, stderr: r.stderr }, { status: 0, stdout: `pv-tag-configurator ${projectVersion}\n`, stderr: '' });
  assert.equal(existsSync(join(dir, 'url')), false, 'the program started all the same');
});

// A record line carries the version of the program that wrote it: these
// files hold sample lines, whose version is data, not the program's.
const SAMPLE_DATA = [/^src\/record\//, /^tests\/record\//, /^bench\/record_bench\.cpp$/];

test('no file but CMakeLists.txt states the project version', () => {
  const files = execFileSync('git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'], { encoding: 'utf8' })
    .split('\0').filter(Boolean);
  assert.ok(files.includes('CMakeLists.txt'), 'run from the top of the source tree');
  const version = new RegExp(`(?<![0-9.])${projectVersion.replaceAll('.', '\\.')}(?![0-9])`);
  const stated = [];
  for (const f of files) {
    if (SAMPLE_DATA.some((re) => re.test(f))) continue;
    let text;
    try { text = readFileSync(f, 'latin1'); } catch { continue; }  // listed, but deleted in the tree
    if (text.includes('\0')) continue;  // not text
    text.split('\n').forEach((line, i) => {
      if (version.test(line) && !(f === 'CMakeLists.txt' && /^project\(/.test(line))) stated.push(`${f}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(stated, [], 'take the version from PV_VERSION or CMakeLists.txt (VERSION in tests/support/harness.mjs), or write <version>');
});
