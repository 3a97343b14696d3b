// The include rule itself, on small trees made for each case: what it lets
// through and what it reports. The real tree is checked by the CTest entry
// layers.includes (tests/layers/CMakeLists.txt).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkLayers } from './include_rule.mjs';

const layers = ['core', 'serial', 'tag', 'record', 'web'];
const rule = join(dirname(fileURLToPath(import.meta.url)), 'include_rule.mjs');

// A tree with a header in every layer, the given files added to it.
function tree(files) {
  const root = mkdtempSync(join(tmpdir(), 'pv-layers-'));
  const all = {
    'src/core/log.hpp': '#pragma once\n',
    'src/serial/serial_port.hpp': '#pragma once\n#include "core/log.hpp"\n',
    'src/tag/exchange.hpp': '#pragma once\n#include "serial/serial_port.hpp"\n',
    'src/record/store.hpp': '#pragma once\n#include <vector>\n#include "core/log.hpp"\n',
    'src/web/json.hpp': '#pragma once\n#include <boost/json.hpp>\n#include "record/store.hpp"\n',
    'src/startup.hpp': '#pragma once\n',
    ...files,
  };
  for (const [path, text] of Object.entries(all)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
  return root;
}

function check(files) {
  const root = tree(files);
  try {
    return checkLayers(root, layers).map((f) => `${f.file}:${f.line}`);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

test('includes of the own layer and the layers below pass', () => {
  assert.deepEqual(check({
    'src/web/routes.cpp': '#include "web/json.hpp"\n#include "tag/exchange.hpp"\n#include "core/log.hpp"\n',
    // Beside the including file, as the compiler finds it first.
    'src/serial/serial_port.cpp': '#include "serial_port.hpp"\n',
    // Start-up, on top, may include every layer.
    'src/startup.cpp': '#include "startup.hpp"\n#include "web/json.hpp"\n#include "core/log.hpp"\n',
    'src/tag/parser/parser.cpp': '#include "tag/exchange.hpp"\n#include "serial/serial_port.hpp"\n',
  }), []);
});

test('an include of a layer above is reported with its file and line', () => {
  // [the files added, what is reported]
  const cases = [
    [{ 'src/core/app.cpp': '#include <string>\n\n#include "serial/serial_port.hpp"\n' }, ['src/core/app.cpp:3']],
    [{ 'src/tag/exchange.cpp': '#include "web/json.hpp"\n#include "record/store.hpp"\n' },
      ['src/tag/exchange.cpp:1', 'src/tag/exchange.cpp:2']],
    // A folder inside a layer is that layer.
    [{ 'src/tag/parser/parser.cpp': '#include "record/store.hpp"\n' }, ['src/tag/parser/parser.cpp:1']],
    // A header, not only a source file.
    [{ 'src/serial/port_info.hpp': '#pragma once\n#include "tag/exchange.hpp"\n' }, ['src/serial/port_info.hpp:2']],
    // Start-up is above every layer.
    [{ 'src/web/server.cpp': '#include "startup.hpp"\n' }, ['src/web/server.cpp:1']],
    // The other spellings of the same include.
    [{ 'src/core/a.cpp': '#include <web/json.hpp>\n' }, ['src/core/a.cpp:1']],
    [{ 'src/core/b.cpp': '  #  include "web/json.hpp"  // why not\n' }, ['src/core/b.cpp:1']],
    [{ 'src/core/c.cpp': '#include "../web/json.hpp"\n' }, ['src/core/c.cpp:1']],
    [{ 'src/record/d.cpp': '#include "../../src/web/json.hpp"\n' }, ['src/record/d.cpp:1']],
  ];
  for (const [files, want] of cases) assert.deepEqual(check(files), want, JSON.stringify(files));
});

test('a layer apart from one below it includes nothing of it, and the rest as before', () => {
  const all = [...layers, 'cli'];
  const root = tree({
    'src/cli/run.cpp': '#include "record/store.hpp"\n#include "web/json.hpp"\n#include "core/log.hpp"\n',
    'src/web/routes.cpp': '#include "record/store.hpp"\n',
  });
  try {
    assert.deepEqual(checkLayers(root, all).map((f) => `${f.file}:${f.line}`), []);
    assert.deepEqual(checkLayers(root, all, [['cli', 'web']]).map((f) => `${f.file}:${f.line}: ${f.message}`),
      ['src/cli/run.cpp:2: cli includes "web/json.hpp" of web, which stands beside it, not below']);
    // Apart is one way: web below still may not include cli above it.
    assert.deepEqual(checkLayers(root, all, [['web', 'cli']]).map((f) => f.file), []);
    const cli = spawnSync(process.execPath, [rule, '--root', root, '--apart', 'cli:web', ...all], { encoding: 'utf8' });
    assert.equal(cli.status, 1, cli.stdout + cli.stderr);
    assert.match(cli.stdout, /^src\/cli\/run\.cpp:2: cli includes "web\/json\.hpp" of web, which stands beside it/m);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('what the rule cannot place is reported too', () => {
  // A folder that is in no layer, and the includes in it.
  assert.deepEqual(check({ 'src/cli/main.cpp': '#include "web/json.hpp"\n' }), ['src/cli:0']);
  // A quoted include that is no file of src/: outside the tree, or nowhere.
  assert.deepEqual(check({
    'src/tag/a.cpp': '#include "tests/support/harness.hpp"\n#include "tag/missing.hpp"\n',
  }), ['src/tag/a.cpp:1', 'src/tag/a.cpp:2']);
  const root = tree({ 'tests/support/http.hpp': '#pragma once\n', 'src/web/b.cpp': '#include "../../tests/support/http.hpp"\n' });
  try {
    assert.deepEqual(checkLayers(root, layers).map((f) => f.message), ['includes "../../tests/support/http.hpp", which is outside src/']);
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('lines that only mention an include are not includes', () => {
  assert.deepEqual(check({
    'src/core/e.cpp': '// #include "web/json.hpp"\nconst char* s = "#include \\"web/json.hpp\\"";\n#include <boost/asio.hpp>\n',
  }), []);
});

test('the command line prints each finding and fails only when there is one', () => {
  const run = (files) => {
    const root = tree(files);
    try {
      return spawnSync(process.execPath, [rule, '--root', root, ...layers], { encoding: 'utf8' });
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  };
  const clean = run({});
  assert.equal(clean.status, 0, clean.stdout + clean.stderr);
  const upward = run({ 'src/core/app.cpp': '#include "serial/serial_port.hpp"\n' });
  assert.equal(upward.status, 1);
  assert.match(upward.stdout,
    /^src\/core\/app\.cpp:1: core includes "serial\/serial_port\.hpp" of serial, a layer above it \(bottom first: core, serial, tag, record, web, start-up\)$/m);
  assert.match(upward.stdout, /^layers: 1 include against the rule$/m);
  assert.equal(spawnSync(process.execPath, [rule], { encoding: 'utf8' }).status, 2);
});
