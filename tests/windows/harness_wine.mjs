// Starts the Windows executable under Wine, in the shape of startProgram in
// ../support/harness.mjs, so that its call(), logs() and startTagsim() work
// on it unchanged; what it starts is ended with the test file, as everything
// that module starts. scripts/test-windows.sh sets the environment:
//   PV_WINDOWS_EXE   the .exe
//   PV_WINE_COM_DIR  the directory whose COM7 link Wine knows as COM7
//   WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES  for wine itself
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startChild, tempDir, waitFor } from '../support/harness.mjs';

export const EXE = process.env.PV_WINDOWS_EXE;
export const COM_DIR = process.env.PV_WINE_COM_DIR;
const WINE = process.env.PV_WINE ?? 'wine';

// Wine's drive Z: is the Unix root.
export function windowsPath(path) {
  return `Z:${resolve(path).replaceAll('/', '\\')}`;
}

// Resolves once the start URL is in the URL file. The program gets the URL
// file as a Windows path and no COM directory: under Wine it finds its ports
// the Windows way. `exe` runs another copy of the program, `cwd` starts it
// in another folder.
export async function startWineProgram({ env = {}, exe = EXE, cwd } = {}) {
  const dir = tempDir('pv-wine-');
  const urlFile = join(dir, 'url');
  const childEnv = {
    ...process.env,
    ZORIVANTEL_PV_TEST_URL_FILE: windowsPath(urlFile),
    ZORIVANTEL_PV_NO_BROWSER: '1',
    ...env,
  };
  delete childEnv.ZORIVANTEL_PV_COM_DIR;
  const proc = startChild(WINE, [exe], { env: childEnv, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((res) => {
    proc.on('exit', (code, signal) => res({ code, signal, at: Date.now() }));
  });
  const kill = () => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL'); };
  // Wine starts slower than a native program, most of all on a cold prefix.
  const url = await Promise.race([
    waitFor(() => {
      if (!existsSync(urlFile)) return null;
      const t = readFileSync(urlFile, 'utf8');
      return t.includes('token=') ? t : null;
    }, { what: 'the start URL from the program under Wine', timeout: 60000, interval: 50 }),
    exited.then((e) => { throw new Error(`program ended early: ${JSON.stringify(e)} ${stderr}`); }),
  ]);
  const u = new URL(url);
  return {
    proc, url, urlFile, exited, kill,
    base: `${u.protocol}//${u.host}`,
    port: Number(u.port),
    token: u.searchParams.get('token'),
    output: () => ({ stdout, stderr }),
  };
}

// The DLLs a PE file names in its import table and in its delay-load table,
// each with the functions taken from it (by name, or "#<ordinal>"), read
// from the file itself.
export function peImports(path) {
  const b = readFileSync(path);
  const pe = b.readUInt32LE(0x3c);
  if (b.toString('latin1', pe, pe + 4) !== 'PE\0\0') throw new Error(`${path}: not a PE file`);
  const sections = b.readUInt16LE(pe + 6);
  const optionalSize = b.readUInt16LE(pe + 20);
  const opt = pe + 24;
  if (b.readUInt16LE(opt) !== 0x20b) throw new Error(`${path}: not a 64-bit PE file`);
  const directory = (i) => ({ rva: b.readUInt32LE(opt + 112 + 8 * i), size: b.readUInt32LE(opt + 116 + 8 * i) });
  const table = [];
  for (let i = 0, at = opt + optionalSize; i < sections; i++, at += 40) {
    table.push({ va: b.readUInt32LE(at + 12), size: Math.max(b.readUInt32LE(at + 8), b.readUInt32LE(at + 16)),
      raw: b.readUInt32LE(at + 20) });
  }
  const offset = (rva) => {
    const s = table.find((t) => rva >= t.va && rva < t.va + t.size);
    if (!s) throw new Error(`${path}: RVA ${rva} lies in no section`);
    return rva - s.va + s.raw;
  };
  const text = (rva) => {
    const o = offset(rva);
    return b.toString('latin1', o, b.indexOf(0, o));
  };
  const functions = (thunkRva) => {
    const names = [];
    for (let o = offset(thunkRva); ; o += 8) {
      const entry = b.readBigUInt64LE(o);
      if (entry === 0n) return names;
      names.push(entry >> 63n ? `#${entry & 0xffffn}` : text(Number(entry & 0x7fffffffn) + 2));
    }
  };
  // Import descriptors: 20 bytes each (names first, then the bound thunks),
  // delay-load descriptors: 32 bytes each; both end with an all-zero entry.
  const read = (dir, size, nameAt, thunkAt) => {
    const out = [];
    if (dir.rva === 0) return out;
    for (let o = offset(dir.rva); b.readUInt32LE(o + nameAt) !== 0; o += size) {
      const lookup = b.readUInt32LE(o + thunkAt) || b.readUInt32LE(o + 16);
      out.push({ dll: text(b.readUInt32LE(o + nameAt)), functions: functions(lookup) });
    }
    return out;
  };
  return { imports: read(directory(1), 20, 12, 0), delayImports: read(directory(13), 32, 4, 16) };
}
