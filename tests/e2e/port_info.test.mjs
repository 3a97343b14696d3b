// What is behind each port, through the real executable: simulated tags
// that publish USB details the way the kernel does for a real adapter, a
// pseudo-terminal that has none, and ports that come and go between calls.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { call, sleep, startProgram, startTagsim, tempDir, waitFor } from '../support/harness.mjs';

const none = (name) => ({ name, description: '', manufacturer: '', vid: '', pid: '', serial: '' });

const ch340 = ['--description', 'USB-SERIAL CH340', '--manufacturer', 'wch.cn',
  '--vid', '1a86', '--pid', '7523', '--serial', 'A50285BI'];
const ftdi = ['--description', 'FT232R USB UART', '--manufacturer', 'FTDI',
  '--vid', '0403', '--pid', '6001', '--serial', 'A9XK21QZ'];

async function portInfo(prog) {
  const r = await call(prog, '/api/port-info');
  assert.equal(r.status, 200, r.text);
  return r;
}

// The ports without their generations (which the swap tests below look at).
async function details(prog) {
  const r = await portInfo(prog);
  return { ...r, json: { ...r.json, ports: r.json.ports.map(({ generation, ...p }) => p) } };
}

// The generation of each port, by name.
async function generations(prog) {
  return Object.fromEntries((await portInfo(prog)).json.ports.map((p) => [p.name, p.generation]));
}

describe('port details', { concurrency: true }, () => {
  test('two simulated tags with their own details and a pseudo-terminal with none; ports come and go', async () => {
    const comDir = tempDir('pv-com-');
    const first = await startTagsim(comDir, ch340, { name: 'COM12' });
    const plain = await startTagsim(comDir, [], { name: 'COM3' });
    const prog = await startProgram({ comDir });
    try {
      let r = await portInfo(prog);
      // The exact wire form: members in this order, every field present.
      assert.equal(r.text, '{"ok":true,"ports":[' +
        '{"name":"COM3","description":"","manufacturer":"","vid":"","pid":"","serial":"","generation":1},' +
        '{"name":"COM12","description":"USB-SERIAL CH340","manufacturer":"wch.cn","vid":"1A86",' +
        '"pid":"7523","serial":"A50285BI","generation":2}]}\n');

      // Plugged in between two calls: a second tag with other details.
      const second = await startTagsim(comDir, ftdi, { name: 'com5' });
      r = await details(prog);
      assert.deepEqual(r.json.ports, [
        none('COM3'),
        { name: 'COM5', description: 'FT232R USB UART', manufacturer: 'FTDI', vid: '0403', pid: '6001', serial: 'A9XK21QZ' },
        { name: 'COM12', description: 'USB-SERIAL CH340', manufacturer: 'wch.cn', vid: '1A86', pid: '7523', serial: 'A50285BI' },
      ]);
      const names = (await call(prog, '/api/ports')).json.ports;
      assert.deepEqual(r.json.ports.map((p) => p.name), names, 'the names and order of /api/ports');

      // Unplugged between two calls: gone from the list, its details too.
      first.stop();
      await first.exited;
      r = await details(prog);
      assert.deepEqual(r.json.ports.map((p) => p.name), ['COM3', 'COM5']);
      assert.equal(r.json.ports[1].serial, 'A9XK21QZ');
      assert.ok(!existsSync(join(comDir, 'sys', 'devices', 'tagsim', 'COM12')), 'its device left the tree');
      second.stop();
      plain.stop();
      await Promise.all([second.exited, plain.exited]);
      r = await portInfo(prog);
      assert.deepEqual(r.json, { ok: true, ports: [] });
    } finally {
      prog.kill();
      first.stop();
    }
  });

  test('device text is cleaned: controls dropped, cut to 128 bytes', async () => {
    const comDir = tempDir('pv-com-');
    const long = 'ä'.repeat(100); // 200 bytes
    const sim = await startTagsim(comDir, ['--description', `\u0007Tag\tSim ${long}`,
      '--serial', ' SN\u001b[2J42 ']);
    const prog = await startProgram({ comDir });
    try {
      const [p] = (await details(prog)).json.ports;
      // "TagSim " is 7 bytes; 60 two-byte letters fill 127 of the 128.
      assert.equal(p.description, `TagSim ${'ä'.repeat(60)}`);
      assert.equal(Buffer.byteLength(p.description), 127);
      assert.equal(p.serial, 'SN[2J42');
      assert.deepEqual([p.vid, p.pid, p.manufacturer], ['', '', '']);
    } finally {
      prog.kill();
      sim.stop();
    }
  });

  test('the details survive the tag restarting on a new pseudo-terminal', async () => {
    const comDir = tempDir('pv-com-');
    const sim = await startTagsim(comDir, [...ch340, '--restart-delay', '300']);
    const prog = await startProgram({ comDir });
    try {
      assert.equal((await call(prog, '/api/connect', { method: 'POST', body: { port: 'COM7' } })).status, 200);
      const applied = await call(prog, '/api/apply', { method: 'POST', body: { id: 5, network: '0042', expectedId: 5 } });
      assert.equal(applied.status, 200, applied.text);
      await waitFor(async () => {
        const [p] = (await portInfo(prog)).json.ports ?? [];
        return p?.serial === 'A50285BI';
      }, { what: 'the details after the restart' });
    } finally {
      prog.kill();
      sim.stop();
    }
  });

  // A tag swapped in the same socket between two looks of the page leaves
  // the names as they were: its port's generation tells. Plain ports (no
  // details) and ports with serial numbers alike; a port that stays, and
  // one that the connected page holds open, keep theirs.
  const swaps = [
    ['a port without details, gone for 0.3 s', [], [], 300],
    ['a USB tag, gone for 0.3 s, back with another serial number', ch340, [...ch340.slice(0, -1), 'B7'], 300],
    ['a USB tag swapped at once for one with another serial number', ch340, [...ch340.slice(0, -1), 'B7'], 0],
  ];
  for (const [what, before, after, gap] of swaps) {
    test(`a swap in the same socket is a new generation: ${what}`, async () => {
      const comDir = tempDir('pv-com-');
      const stays = await startTagsim(comDir, ftdi, { name: 'COM5' });
      let sim = await startTagsim(comDir, before, { name: 'COM7' });
      const prog = await startProgram({ comDir });
      try {
        const first = await generations(prog);
        assert.deepEqual(Object.keys(first), ['COM5', 'COM7']);
        assert.deepEqual(await generations(prog), first, 'nothing changed, nothing new');
        sim.stop();
        await sim.exited;
        await sleep(gap);
        sim = await startTagsim(comDir, after, { name: 'COM7' });
        const next = await generations(prog);
        assert.equal(next.COM5, first.COM5);
        assert.ok(next.COM7 > first.COM7, `COM7 ${first.COM7} then ${next.COM7}`);
        assert.deepEqual(await generations(prog), next);
        // The page connected to it: the port stays, and so does its generation.
        assert.equal((await call(prog, '/api/connect', { method: 'POST', body: { port: 'COM7' } })).status, 200);
        assert.deepEqual(await generations(prog), next);
      } finally {
        prog.kill();
        sim.stop();
        stays.stop();
      }
    });
  }

  test('guarded, GET only, and refused like /api/ports when the list cannot be made', async () => {
    const comDir = tempDir('pv-com-');
    const sim = await startTagsim(comDir, ch340);
    const prog = await startProgram({ comDir });
    try {
      for (const token of [null, '', prog.token.toUpperCase()]) {
        const r = await call(prog, '/api/port-info', { token });
        assert.deepEqual([r.status, r.text], [403, '{"code":"unauthorized","error":"unauthorized local request","ok":false}\n']);
      }
      for (const method of ['POST', 'PUT', 'DELETE', 'HEAD']) {
        const r = await call(prog, '/api/port-info', { method });
        assert.equal(r.status, 405, method);
        if (method !== 'HEAD') assert.equal(r.text, '{"code":"wrong-method","error":"GET required","ok":false}\n');
      }
    } finally {
      prog.kill();
      sim.stop();
    }
    // A COM directory whose name is too long to open: the list cannot be
    // made, and both routes give the same failure.
    const broken = await startProgram({ comDir: `/tmp/${'d'.repeat(5000)}` });
    try {
      const ports = await call(broken, '/api/ports');
      const info = await call(broken, '/api/port-info');
      assert.equal(ports.status, 500, ports.text);
      assert.deepEqual([info.status, info.text], [ports.status, ports.text]);
    } finally {
      broken.kill();
    }
  });
});
