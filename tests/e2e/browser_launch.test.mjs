// The browser is asked to open the start URL 300 ms after start, as one
// argument and never through a shell, unless ZORIVANTEL_PV_NO_BROWSER is
// exactly "1". A stand-in opener on PATH records how it was called.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, chmodSync, existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startProgram, tempDir, waitFor } from '../support/harness.mjs';

function fakeOpener() {
  const dir = tempDir('pv-opener-');
  const record = join(dir, 'called');
  const script = join(dir, 'xdg-open');
  // One line per argument, so a URL split by a shell would show.
  writeFileSync(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done > '${record}'\necho noise; echo noise >&2\n`);
  chmodSync(script, 0o755);
  return { dir, record };
}

const cases = [
  { value: undefined, opens: true },
  { value: '1', opens: false },
  { value: 'true', opens: true },
  { value: '01', opens: true },
  { value: ' 1', opens: true },
  { value: '', opens: true },
];

for (const c of cases) {
  test(`ZORIVANTEL_PV_NO_BROWSER=${JSON.stringify(c.value)}: browser ${c.opens ? 'opens' : 'stays closed'}`, async () => {
    const opener = fakeOpener();
    const env = { PATH: `${opener.dir}:${process.env.PATH}` };
    if (c.value !== undefined) env.ZORIVANTEL_PV_NO_BROWSER = c.value;
    else env.ZORIVANTEL_PV_NO_BROWSER = undefined;
    const p = await startProgram({ env, noBrowser: false });
    if (c.opens) {
      await waitFor(() => existsSync(opener.record), { what: 'the opener', timeout: 5000 });
      await sleep(50);
      const args = readFileSync(opener.record, 'utf8');
      assert.equal(args, `${p.url}\n`);
      assert.ok(Date.now() - p.startedAt >= 250, 'opened only after the delay');
    } else {
      await sleep(1000);
      assert.equal(existsSync(opener.record), false);
    }
    // The opener's chatter never reaches the program's own output.
    assert.deepEqual(p.output(), { stdout: '', stderr: '' });
    p.kill();
  });
}
