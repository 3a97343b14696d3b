// The layers' include rule: a folder of src/ includes only its own layer and
// those below it. The layers come in CMake's order (PV_LAYERS in the top
// CMakeLists.txt), bottom first; the files directly in src/ (start-up and
// main) sit above them all. Every #include of a project header is read,
// quoted or in angle brackets, as the compiler would find it: beside the
// including file first, then from src/.
//
//   node tests/layers/include_rule.mjs [--root DIR] [--apart A:B]... LAYER...
//
// prints each include that points upward (or that the rule cannot place)
// and exits 1 when there is one. --apart A:B: layer A stands beside layer
// B, not on it, though it comes after it in the order: A includes nothing
// of B (the command line beside the HTTP server).
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const sourceFile = /\.(c|cc|cpp|cxx|h|hh|hpp|hxx|ipp|inl)$/;
const includeLine = /^\s*#\s*include\s*([<"])([^>"]+)[>"]/;
const startUp = 'start-up';

function* filesUnder(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* filesUnder(path);
    else if (entry.isFile() && sourceFile.test(entry.name)) yield path;
  }
}

const isFile = (path) => existsSync(path) && statSync(path).isFile();
const slashed = (path) => path.split(sep).join('/');

// The layer of a path relative to src/: its first folder, or start-up for a
// file that stands directly in src/.
const layerOf = (fromSrc) => (fromSrc.includes('/') ? fromSrc.slice(0, fromSrc.indexOf('/')) : startUp);

// Every include in root/src that breaks the rule, in file order, as
// { file, line, message } with file relative to root. apart: pairs
// [A, B] of layers where A may not include B.
export function checkLayers(root, layers, apart = []) {
  const besides = new Set(apart.map(([a, b]) => `${a}:${b}`));
  const src = join(root, 'src');
  const order = [...layers, startUp];
  const rank = (layer) => order.indexOf(layer);
  const found = [];
  for (const entry of readdirSync(src, { withFileTypes: true })) {
    if (entry.isDirectory() && !layers.includes(entry.name)) {
      found.push({ file: `src/${entry.name}`, line: 0,
        message: `a folder in no layer: place ${entry.name} among the layers (${order.join(', ')})` });
    }
  }
  for (const path of filesUnder(src)) {
    const file = slashed(relative(root, path));
    const layer = layerOf(slashed(relative(src, path)));
    if (rank(layer) < 0) continue; // its folder is reported above
    readFileSync(path, 'latin1').split('\n').forEach((text, i) => {
      const m = includeLine.exec(text);
      if (!m) return;
      const [, form, name] = m;
      const candidates = form === '"' ? [join(dirname(path), name), join(src, name)] : [join(src, name)];
      const target = candidates.find(isFile);
      if (!target) {
        // An angle-bracket name that is no file of src/ is a system or a
        // library header; a quoted one that is none is a fault of its own.
        if (form === '"') found.push({ file, line: i + 1, message: `includes "${name}", which is no file of src/` });
        return;
      }
      const fromSrc = slashed(relative(src, resolve(target)));
      if (fromSrc.startsWith('../')) {
        found.push({ file, line: i + 1, message: `includes "${name}", which is outside src/` });
        return;
      }
      const to = layerOf(fromSrc);
      if (rank(to) > rank(layer)) {
        found.push({ file, line: i + 1,
          message: `${layer} includes "${name}" of ${to}, a layer above it (bottom first: ${order.join(', ')})` });
      } else if (besides.has(`${layer}:${to}`)) {
        found.push({ file, line: i + 1, message: `${layer} includes "${name}" of ${to}, which stands beside it, not below` });
      }
    });
  }
  return found;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  let root = '.';
  const apart = [];
  for (;;) {
    if (args[0] === '--root') {
      root = args[1];
      args.splice(0, 2);
    } else if (args[0] === '--apart' && /^[^:]+:[^:]+$/.test(args[1] ?? '')) {
      apart.push(args[1].split(':'));
      args.splice(0, 2);
    } else {
      break;
    }
  }
  if (!root || args.length === 0) {
    console.error('usage: include_rule.mjs [--root DIR] [--apart A:B]... LAYER...  (bottom layer first)');
    process.exit(2);
  }
  const found = checkLayers(root, args, apart);
  for (const f of found) console.log(`${f.file}:${f.line}: ${f.message}`);
  console.log(found.length === 0
    ? `layers: every include of src/ keeps to ${[...args, startUp].join(' < ')}`
    : `layers: ${found.length} include${found.length === 1 ? '' : 's'} against the rule`);
  process.exit(found.length === 0 ? 0 : 1);
}
