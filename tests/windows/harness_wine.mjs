// Starts the Windows executable under Wine, in the shape of startProgram in
// ../support/harness.mjs, so that its call(), logs() and startTagsim() work
// on it unchanged. scripts/test-windows.sh sets the environment:
//   PV_WINDOWS_EXE   the .exe
//   PV_WINE_COM_DIR  the directory whose COM7 link Wine knows as COM7
//   WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES  for wine itself
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { tempDir, waitFor } from '../support/harness.mjs';

export const EXE = process.env.PV_WINDOWS_EXE;
export const COM_DIR = process.env.PV_WINE_COM_DIR;
const WINE = process.env.PV_WINE ?? 'wine';

// Wine's drive Z: is the Unix root.
export function windowsPath(path) {
  return `Z:${resolve(path).replaceAll('/', '\\')}`;
}

const running = new Set();
process.on('exit', () => {
  for (const p of running) {
    if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
  }
});

// Resolves once the start URL is in the URL file. The program gets the URL
// file as a Windows path and no COM directory: under Wine it finds its ports
// the Windows way.
export async function startWineProgram({ env = {} } = {}) {
  const dir = tempDir('pv-wine-');
  const urlFile = join(dir, 'url');
  const childEnv = {
    ...process.env,
    ZORIVANTEL_PV_TEST_URL_FILE: windowsPath(urlFile),
    ZORIVANTEL_PV_NO_BROWSER: '1',
    ...env,
  };
  delete childEnv.ZORIVANTEL_PV_COM_DIR;
  const proc = spawn(WINE, [EXE], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(proc);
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
