// Shared pieces of the tag end-to-end tests: a program with its own COM
// directory and simulated tag, and the checks every apply test makes.
import assert from 'node:assert/strict';
import { startProgram, call, startTagsim, tempDir, logs } from '../support/harness.mjs';

// A simulated tag (started with simArgs) and the program, sharing a COM
// directory of their own, so tests can run side by side.
export async function rig(simArgs = []) {
  const comDir = tempDir('pv-com-');
  const sim = await startTagsim(comDir, simArgs);
  const prog = await startProgram({ comDir });
  return {
    comDir, sim, prog,
    stop() { prog.kill(); sim.stop(); },
  };
}

export const post = (prog, path, body) => call(prog, path, { method: 'POST', body });

export async function connect(prog, port = 'com7') {
  const r = await post(prog, '/api/connect', { port });
  assert.equal(r.status, 200, r.text);
  return r;
}

// The texts of the log entries after `after`, of one kind ('--' notes by default).
export async function logTexts(prog, kind = '--', after = 0) {
  return (await logs(prog, after)).filter((e) => e.kind === kind).map((e) => e.text);
}

export async function lastSeq(prog) {
  const all = await logs(prog, 0);
  return all.length ? all[all.length - 1].seq : 0;
}

// The command lines the simulated tag has received.
export function received(sim) {
  return sim.state()?.commands ?? [];
}

// The air-rate code of a raw rate, as the tag may report it.
export function airCode(raw) {
  return [0, 850, 850000].includes(raw) ? 0 : 1;
}

// The data that must never be lost: every AT+SETCFG the tag ever received
// carried the air rate and filter it had before, and it still has them.
export function assertAirAndFilterKept(sim, { air, filter }) {
  const state = sim.state();
  assert.ok(state, 'the simulated tag wrote its state');
  for (const c of state.commands.filter((c) => c.startsWith('AT+SETCFG='))) {
    const [, , a, f] = c.slice('AT+SETCFG='.length).split(',').map(Number);
    assert.deepEqual({ air: a, filter: f }, { air, filter }, `${c} changed the air rate or filter`);
  }
  assert.equal(airCode(state.air), air, 'air rate now');
  assert.equal(state.filter, filter, 'filter now');
}

export async function timed(f) {
  const start = Date.now();
  const value = await f();
  return { value, ms: Date.now() - start };
}
