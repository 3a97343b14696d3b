// The labels' document through the real executable: only with the token in
// its address, refused as the API refuses; one label per tag the record
// shows holding an ID of the network (or per row of a plan, or per tag a
// program run configured), every text of the record and the plan escaped;
// the sheet it is laid out on.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { atEnd, call, startProgram, tempDir } from '../support/harness.mjs';

let seq = 0;
function line(fields) {
  seq += 1;
  return `${JSON.stringify({
    at: `2026-12-18T09:${String(seq % 60).padStart(2, '0')}:00+02:00`, station: 'LAB-2', run: 'k3v9x2qa', seq,
    port: 'COM4', description: '', serial: '', fromId: 0, fromNetwork: '0001', toId: 0, toNetwork: '0300', ok: true,
    error: '', version: '1.0.2', ...fields,
  })}\n`;
}
const restart = (s, outcome) =>
  `${JSON.stringify({ at: '2026-12-18T10:00:00+02:00', station: 'LAB-2', run: 'k3v9x2qa', seq: s, restart: outcome })}\n`;

const HOSTILE = `<img src=x onerror="alert(1)">&'`;

// Network 0300 of another station's file: ID 1 given and confirmed (its
// serial hostile), ID 2 given and not confirmed yet, ID 3 held by two
// serials, ID 4 by a tag without a serial, ID 5 given on 0301; SN-F's
// failure that wrote nothing holds nothing. All of it one program run.
function writeFolder(folder) {
  mkdirSync(join(folder, 'plans'), { recursive: true });
  let text = '';
  text += line({ serial: HOSTILE, toId: 1 }); text += restart(seq, 'confirmed');
  text += line({ serial: 'SN-B', toId: 2 });
  text += line({ serial: 'SN-C', toId: 3 }); text += restart(seq, 'confirmed');
  text += line({ serial: 'SN-D', toId: 3 }); text += restart(seq, 'confirmed');
  text += line({ toId: 4 }); text += restart(seq, 'confirmed');
  text += line({ serial: 'SN-E', toId: 5, toNetwork: '0301' }); text += restart(seq, 'confirmed');
  text += line({ serial: 'SN-F', toId: 6, ok: false, error: 'SAVE failed: ERROR', tag: 'unchanged' });
  // Another run, on 0302: SN-G's restart came back with other values, SN-H
  // was given 9 then 10, SN-J 11 and then a failure that wrote nothing.
  const other = { run: 'z2z2z2z2', toNetwork: '0302' };
  text += line({ ...other, serial: 'SN-G', toId: 8 });
  text += `${JSON.stringify({ at: '2026-12-18T10:00:00+02:00', station: 'LAB-2', run: 'z2z2z2z2', seq, restart: 'lost' })}\n`;
  text += line({ ...other, serial: 'SN-H', toId: 9 });
  text += line({ ...other, serial: 'SN-H', toId: 10 });
  text += line({ ...other, serial: 'SN-J', toId: 11 });
  text += line({ ...other, serial: 'SN-J', toId: 12, ok: false, error: 'SAVE failed: ERROR', tag: 'unchanged' });
  writeFileSync(join(folder, 'LAB-2.jsonl'), text);
  // The plan in use names the hostile tag's label; a second plan of 30 rows.
  writeFileSync(join(folder, 'plans', 'hall.csv'),
    `serial,tagId,network,label\n"${HOSTILE.replaceAll('"', '""')}",1,0300,"</div><script>alert(2)</script>"\nSN-B,2,0300,Crane\n`);
  writeFileSync(join(folder, 'plans', 'LAB-1.use'), 'hall\n');
  const rows = Array.from({ length: 30 }, (_, i) => `P-${i},${i},${i < 20 ? '0400' : '0401'},Asset ${i}`);
  writeFileSync(join(folder, 'plans', 'big.csv'), `serial,tagId,network,label\n${rows.join('\n')}\n`);
}

// The labels of a document: [qr, id, network, serial, text] as the HTML
// has them (still escaped).
function labelsOf(html) {
  const out = [];
  const re = /<div class="label" data-qr="([^"]*)"><div class="qr"><\/div><div class="texts"><div class="id">([^<]*)<\/div><div class="network">Network ([^<]*)<\/div><div class="serial">S\/N ([^<]*)<\/div>(?:<div class="text">([^<]*)<\/div>)?<\/div><\/div>/g;
  for (const m of html.matchAll(re)) out.push([m[1], m[2], m[3], m[4], m[5] ?? '']);
  return out;
}

async function program(folder) {
  const prog = await startProgram({ env: { ZORIVANTEL_PV_RECORD_DIR: folder, ZORIVANTEL_PV_STATION: 'LAB-1' } });
  atEnd(() => prog.kill());
  return prog;
}

describe('labels', { concurrency: true }, () => {
  test('only the token in the address opens the document, refused as the API refuses', async () => {
    const folder = tempDir('pv-records-');
    writeFolder(folder);
    const prog = await program(folder);
    const apiRefusal = await call(prog, '/api/ports', { token: null });
    assert.equal(apiRefusal.status, 403);
    for (const [what, path, token] of [
      ['no token', '/labels?network=0300', null],
      ['a wrong token', `/labels?network=0300&token=${'0'.repeat(48)}`, null],
      ['the token cut short', `/labels?network=0300&token=${prog.token.slice(0, -1)}`, null],
      ['the token in the header only', '/labels?network=0300', prog.token],
      ['no token, bad arguments', '/labels?sheet=nope', null],
    ]) {
      const r = await call(prog, path, { token });
      assert.equal(r.status, 403, `${what}: ${r.text}`);
      assert.deepEqual(r.json, apiRefusal.json, what);
      assert.doesNotMatch(r.text, /SN-B/, what);
    }
    const ok = await call(prog, `/labels?network=0300&token=${prog.token}`, { token: null });
    assert.equal(ok.status, 200, ok.text);
    assert.match(ok.headers.get('content-type'), /^text\/html/);
    assert.match(ok.headers.get('content-security-policy'), /script-src 'self'/);
    assert.equal(ok.headers.get('referrer-policy'), 'no-referrer');

    // Its module and the QR code library, served byte for byte as the
    // source tree and node_modules hold them.
    for (const [path, file] of [
      ['/page/labels.js', new URL('../../src/web/page/labels.js', import.meta.url)],
      ['/page/qrcode.js', new URL('../../node_modules/qrcode-generator/dist/qrcode.mjs', import.meta.url)],
    ]) {
      const res = await fetch(prog.base + path);
      assert.equal(res.status, 200, path);
      assert.match(res.headers.get('content-type'), /^text\/javascript/, path);
      assert.ok(Buffer.from(await res.arrayBuffer()).equals(readFileSync(file)), `${path} as in the tree`);
    }
  });

  test('one label per tag holding an ID of the network, every text escaped', async () => {
    const folder = tempDir('pv-records-');
    writeFolder(folder);
    const prog = await program(folder);
    const r = await call(prog, `/labels?network=0300&token=${prog.token}`, { token: null });
    assert.equal(r.status, 200, r.text);
    const esc = '&lt;img src=x onerror=&#34;alert(1)&#34;&gt;&amp;&#39;';
    // Neither the conflict of ID 3, nor the tag without a serial, nor what
    // another network or a failure that wrote nothing holds.
    assert.deepEqual(labelsOf(r.text), [
      [`0300/1/${esc}`, '1', '0300', esc, '&lt;/div&gt;&lt;script&gt;alert(2)&lt;/script&gt;'],
      ['0300/2/SN-B', '2', '0300', 'SN-B', 'Crane'],
    ]);
    assert.equal(r.text.split('class="label"').length - 1, 2, 'no label other than those read');
    assert.doesNotMatch(r.text, /<img|<script>alert|onerror="/);
    // The only script is the document's module.
    assert.deepEqual([...r.text.matchAll(/<script[^>]*>/g)].map((m) => m[0]), ['<script type="module" src="/page/labels.js">']);

    const empty = await call(prog, `/labels?network=0999&token=${prog.token}`, { token: null });
    assert.equal(empty.status, 200);
    assert.deepEqual(labelsOf(empty.text), []);
    assert.match(empty.text, /0 labels/);
  });

  test("a plan's rows, of one network when asked, on sheets of the size chosen", async () => {
    const folder = tempDir('pv-records-');
    writeFolder(folder);
    const prog = await program(folder);
    const get = (q) => call(prog, `/labels?${q}&token=${prog.token}`, { token: null });
    const sheets = (html) => html.split('<div class="sheet">').length - 1;
    for (const [query, labels, sheetCount, page] of [
      ['plan=big', 30, 2, 'A4'],
      ['plan=big&network=0401', 10, 1, 'A4'],
      ['plan=big&sheet=a4-2x8', 30, 2, 'A4'],
      ['plan=big&sheet=a4-3x7', 30, 2, 'A4'],
      ['plan=big&sheet=letter-3x10', 30, 1, 'letter'],
      ['plan=big&network=0555', 0, 0, 'A4'],
    ]) {
      const r = await get(query);
      assert.equal(r.status, 200, `${query}: ${r.text}`);
      const got = labelsOf(r.text);
      assert.equal(got.length, labels, query);
      assert.equal(sheets(r.text), sheetCount, query);
      assert.match(r.text, new RegExp(`@page \\{ size: ${page}; `), query);
      for (const [qr, id, network, serial, text] of got) {
        assert.equal(qr, `${network}/${id}/${serial}`, query);
        assert.equal(serial, `P-${id}`, query);
        assert.equal(text, `Asset ${id}`, query);
      }
    }
    // A program run's: each tag its newest apply that changed it gave, by
    // network and ID, both tags of a conflict among them.
    for (const [query, want] of [
      ['run=k3v9x2qa', ['0300/1/', '0300/2/SN-B', '0300/3/SN-C', '0300/3/SN-D', '0301/5/SN-E']],
      ['run=k3v9x2qa&network=0301', ['0301/5/SN-E']],
      ['run=z2z2z2z2', ['0302/10/SN-H', '0302/11/SN-J']],
      ['run=nosuchrun', []],
    ]) {
      const r = await get(query);
      assert.equal(r.status, 200, `${query}: ${r.text}`);
      assert.deepEqual(labelsOf(r.text).map(([qr]) => qr.startsWith('0300/1/') ? '0300/1/' : qr), want, query);
    }

    // The page's two languages; the labels' own words stay.
    for (const [query, head, about] of [
      ['plan=big', '<html lang="en" dir="ltr">', 'Labels of plan big: 30 labels on sheets of 3 x 8'],
      ['plan=big&lang=he', '<html lang="he" dir="rtl">', 'תוויות של התוכנית big: 30 תוויות בגיליונות של 3 x 8'],
      ['plan=big&lang=xx', '<html lang="en" dir="ltr">', 'Labels of plan big: 30 labels'],
    ]) {
      const r = await get(query);
      assert.ok(r.text.includes(head), query);
      assert.ok(r.text.includes(`<p class="about">${about}`), query);
      assert.equal(labelsOf(r.text).length, 30, query);
    }

    // The default sheet: 3 x 8 labels of 70 x 37 mm.
    const plain = await get('plan=big');
    assert.match(plain.text, /grid-template-columns: repeat\(3, 70mm\); grid-auto-rows: 37mm/);

    for (const [query, status] of [
      ['plan=nothere', 404],
      ['plan=../x', 400],
      ['network=300', 400],
      ['network=03000', 400],
      ['sheet=a5', 400],
      ['plan=big&run=k3v9x2qa', 400],
      ['', 400],
    ]) {
      const r = await get(query);
      assert.equal(r.status, status, `${query}: ${r.text}`);
      assert.match(r.headers.get('content-type'), /^text\/plain/, query);
    }
    const post = await call(prog, `/labels?network=0300&token=${prog.token}`, { method: 'POST', token: null });
    assert.equal(post.status, 405);
  });
});
