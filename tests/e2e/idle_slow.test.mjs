// With no request at all the program ends by its idle rule: the watchdog
// looks every 30 s and needs more than 60 s without a request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram } from '../support/harness.mjs';

test('no request at all: the program ends between 60 and 90 s after start', { timeout: 120000 }, async () => {
  const p = await startProgram();
  const end = await p.exited;
  assert.equal(end.code, 0);
  const after = (end.at - p.startedAt) / 1000;
  assert.ok(after > 59.5 && after < 92, `ended ${after} s after start`);
});
