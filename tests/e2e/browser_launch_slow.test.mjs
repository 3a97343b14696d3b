// An opener that succeeds says only that it started: the desktop may have
// no browser for http, or one that shows nothing. When no page session has
// come 15 s after the opener started, the address goes to the user (the
// terminal here) as when the opener failed; a page that came keeps it
// quiet. Slow: the rule waits its 15 s.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { call, startProgram, tempDir, waitFor } from '../support/harness.mjs';

// Standard error on a pseudo-terminal of its own (util-linux `script`).
const onTerminal = ['/bin/sh', '-c', 'exec /usr/bin/script -qec "exec \\"$0\\" >/dev/null" /dev/null'];

test('the opener succeeds and no page comes: the address goes to the terminal 15 s later', async () => {
  const dir = tempDir('pv-opener-');
  writeFileSync(join(dir, 'xdg-open'), `#!/bin/sh\necho "$@" > '${dir}/called'\nexit 0\n`);
  chmodSync(join(dir, 'xdg-open'), 0o755);
  const p = await startProgram({ wrap: onTerminal, noBrowser: false,
    env: { PATH: dir, ZORIVANTEL_PV_NO_BROWSER: undefined } });
  try {
    await waitFor(() => existsSync(join(dir, 'called')), { what: 'the opener', timeout: 5000 });
    const calledAt = Date.now();
    const said = await waitFor(() => p.output().stdout.includes('seconds after it started') && p.output().stdout,
      { what: 'the notice on the terminal', timeout: 40000 });
    assert.ok(Date.now() - calledAt >= 14000, `told ${Date.now() - calledAt} ms after the opener ran`);
    assert.equal(said.replaceAll('\r\n', '\n'),
      'No browser showed the program\'s page within 15 seconds of being asked to open it.\n' +
      `Open this address in a browser on this computer:\n\n${p.url}\n\n` +
      'Until the page is open, the program ends by itself 60 to 90 seconds after it started.\n');
    const bye = await call(p, '/api/exit', { method: 'POST' });
    assert.equal(bye.status, 200, bye.text);
  } finally {
    p.kill();
  }
});
