// cmake/InlinePage.cmake on small made-up page sources: how it puts a page
// together, and that every form it does not take fails the build with a
// message that names the file and the line, instead of a page that breaks
// in the browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const CMAKE = process.env.PV_CMAKE || 'cmake';
const SCRIPT = path.resolve('cmake/InlinePage.cmake');

const ICON = '<svg xmlns="http://www.w3.org/2000/svg">\n  <rect fill="#123"/>\n</svg>\n';
const SOURCES = {
  'index.html': '<!doctype html>\n<html>\n<head>\n<link rel="icon" href="@PV_ICON@">\n<link rel="stylesheet" href="style.css">\n</head>\n'
    + '<body>\n<span>v@PV_VERSION@</span>\n<script type="module" src="app.js"></script>\n</body>\n</html>\n',
  'style.css': 'body{margin:0}\n',
  'app.js': '// The app.\nimport {\n  twice,\n  NAME,\n} from "./logic.js";\nimport { hello } from "./texts.js";\n\nconst $ = (id) => id;\nhello(twice(2), NAME, $);\n',
  'logic.js': 'import { hello } from "./texts.js";\nexport const NAME = "x; y";\nexport function twice(n) {\n  return hello(n) * 2;\n}\n',
  'texts.js': 'export function hello(n) { return n; }\n',
};

// Writes the sources (with changes: a file's new text, or null to leave it
// out) and runs the script on them; SOURCES lists what is written unless
// listed says otherwise.
function inline(changes = {}, listed) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pv-inline-'));
  try {
    const files = { ...SOURCES, ...changes };
    for (const [name, text] of Object.entries(files)) if (text !== null) fs.writeFileSync(path.join(dir, name), text);
    fs.writeFileSync(path.join(dir, 'icon.svg'), ICON);
    const names = listed ?? Object.keys(files).filter((n) => files[n] !== null);
    const out = path.join(dir, 'page.html');
    const run = spawnSync(CMAKE, [`-DDIR=${dir}`, `-DSOURCES=${names.join(',')}`, `-DOUT=${out}`, '-DVERSION=9.8.7',
      `-DICON=${path.join(dir, 'icon.svg')}`, '-P', SCRIPT], { encoding: 'utf8' });
    return { status: run.status, message: run.stderr.replace(/\s+/g, ' '), page: fs.existsSync(out) ? fs.readFileSync(out, 'utf8') : null };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('one document: the style inline, the script loaded from the program\'s files, the placeholders filled', () => {
  const { status, message, page } = inline();
  assert.equal(status, 0, message);
  assert.equal(page, '<!doctype html>\n<html>\n<head>\n'
    + '<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns=%22http://www.w3.org/2000/svg%22%3E %3Crect fill=%22%23123%22/%3E %3C/svg%3E">\n'
    + '<style>\nbody{margin:0}\n</style>\n</head>\n<body>\n<span>v9.8.7</span>\n'
    + '<script type="module" src="/page/app.js"></script>\n</body>\n</html>\n');
});

test('what modules of their own may hold: the same top-level name, a cycle, "</script" in a string', () => {
  // [what, changes]
  const cases = [
    ['one name in two modules', { 'app.js': 'import { NAME } from "./logic.js";\nimport { hello } from "./texts.js";\nasync function twice() {}\nhello(twice, NAME);\n' }],
    ['a cycle', { 'texts.js': 'import { twice } from "./logic.js";\nexport function hello(n) { return n > 9 ? n : twice(n); }\n' }],
    ['"</script" in a script', { 'texts.js': 'export function hello() { return "</SCRIPT>"; }\n' }],
  ];
  for (const [what, changes] of cases) {
    const { status, message, page } = inline(changes);
    assert.equal(status, 0, `${what}: ${message}`);
    assert.match(page, /<script type="module" src="\/page\/app\.js"><\/script>/, what);
  }
});

test('forms the build does not take, and sources it does not watch, fail it', () => {
  // [what, changes, the message names this, SOURCES when not what is written]
  const cases = [
    ['a default export', { 'texts.js': 'export default function hello() {}\n' }, 'texts.js: line 1: an export of a form'],
    ['an export list', { 'texts.js': 'function hello() {}\nexport { hello };\n' }, 'texts.js: line 2: an export of a form'],
    ['an indented export', { 'texts.js': 'export function hello(n) { return n; }\n  export const x = 1;\n' }, 'texts.js: line 2: an import or export'],
    ['a default import', { 'app.js': 'import hello from "./texts.js";\n' }, 'app.js: line 1: an import of a form'],
    ['a renaming import', { 'app.js': 'import { hello as hi } from "./texts.js";\n' }, 'app.js: line 1: an import of a form'],
    ['a namespace import', { 'app.js': 'import * as texts from "./texts.js";\n' }, 'app.js: line 1: an import of a form'],
    ['an import from elsewhere', { 'app.js': 'import { hello } from "../texts.js";\n' }, 'app.js: line 1: an import of a form'],
    ['an import that does not end', { 'app.js': 'import {\n  hello,\n' }, 'app.js: line 1: an import that does not end'],
    ['a name not exported', { 'app.js': 'import { goodbye } from "./texts.js";\n' }, 'app.js: line 1: texts.js does not export goodbye'],
    ['a dynamic import', { 'app.js': 'const m = await import("./texts.js");\n' }, 'app.js: line 1: an import or export'],
    ['import.meta', { 'app.js': 'const here = import.meta.url;\n' }, 'app.js: line 1: an import or export'],
    ['a name not exported, in a cycle', { 'texts.js': 'import { twice, thrice } from "./logic.js";\nexport function hello(n) { return n; }\n' },
      'texts.js: line 1: logic.js does not export thrice'],
    ['"</style" in the style', { 'style.css': 'body{margin:0}</style>\n' }, 'style.css: "</style" would end'],
    ['a module not listed', { 'texts.js': 'import { x } from "./more.js";\nexport function hello() {}\n', 'more.js': 'export const x = 1;\n' },
      'more.js: not listed in SOURCES', ['index.html', 'style.css', 'app.js', 'logic.js', 'texts.js']],
    ['a source listed but not used', { 'spare.js': 'export const x = 1;\n' }, 'spare.js: listed in SOURCES but not used'],
    ['an unknown placeholder', { 'index.html': SOURCES['index.html'].replace('v@PV_VERSION@', '@PV_DATE@') }, '@PV_DATE@ is not a placeholder'],
    ['a second script', { 'index.html': SOURCES['index.html'].replace('</body>', '<script type="module" src="texts.js"></script>\n</body>') },
      'index.html: more than one script'],
    ['an inline script', { 'index.html': SOURCES['index.html'].replace('</body>', '<script>alert(1)</script>\n</body>') },
      'index.html: a script or style this build does not take'],
    ['a style sheet in another form', { 'index.html': SOURCES['index.html'].replace('<link rel="stylesheet" href="style.css">', '<link href="style.css" rel="stylesheet">') },
      'index.html: a script or style this build does not take'],
  ];
  for (const [what, changes, named, listed] of cases) {
    const { status, message, page } = inline(changes, listed);
    assert.notEqual(status, 0, `${what}: the build fails`);
    assert.ok(message.includes(named), `${what}: the message says "${named}": ${message}`);
    assert.equal(page, null, `${what}: no page is written`);
  }
});
