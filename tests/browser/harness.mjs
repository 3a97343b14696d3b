// The browser part of the test support: the real executable on a private
// COM directory, the simulated tag attached to it, and the browsers that
// open the page. Everything else (starting children, folders, waitFor, the
// ending of all of it when the test file ends or is interrupted) comes from
// ../support/harness.mjs, which this module builds on and re-exports.
//
// Two engines: Chromium (Debian's `chromium`, driven by playwright-core over
// CDP) and Firefox (Debian's `firefox-esr`, driven over WebDriver BiDi by a
// second, older playwright-core: see the README's browser-test section for
// why). A test that should hold in both is written once with engineTest();
// PV_ENGINE=firefox (or chromium, or both with a comma) narrows a run to one
// engine, which is how CTest runs each file once per engine.
import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import zlib from 'node:zlib';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { EXE, TAGSIM, atEnd, sleep, startChild, tempDir, waitFor } from '../support/harness.mjs';

export { EXE, TAGSIM, sleep, waitFor };

export const ARTIFACTS = process.env.PV_ARTIFACTS || path.resolve('test-artifacts');

const ALL_ENGINES = ['chromium', 'firefox'];

// The engines of this run: all of them, or those PV_ENGINE names.
export const ENGINES = (() => {
  const chosen = (process.env.PV_ENGINE ?? '').split(',').map((e) => e.trim()).filter(Boolean);
  for (const e of chosen) {
    if (!ALL_ENGINES.includes(e)) throw new Error(`PV_ENGINE names an unknown engine "${e}" (known: ${ALL_ENGINES.join(', ')})`);
  }
  return chosen.length ? ALL_ENGINES.filter((e) => chosen.includes(e)) : ALL_ENGINES;
})();

// A run narrowed to engines for which a file defines no test would pass
// having tested nothing: that is a mistake in how the file is run.
const defined = new Set();
process.on('exit', (code) => {
  if (code === 0 && process.env.PV_ENGINE && defined.size === 0) {
    console.error(`no test of this file runs in ${process.env.PV_ENGINE}`);
    process.exitCode = 1;
  }
});

function onPath(names, what, variable) {
  if (process.env[variable]) return process.env[variable];
  for (const name of names) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  throw new Error(`${what} not found on PATH (${names.join(' or ')}; scripts/install-deps.sh installs it, ${variable} names another)`);
}

// Starts a headless browser of the given engine, ended with the test file
// at the latest. A missing browser fails the test that asked for it.
export async function launchBrowser(engine = 'chromium') {
  let browser;
  if (engine === 'chromium') {
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    browser = await chromium.launch({ executablePath: onPath(['chromium', 'chromium-browser'], 'chromium', 'PV_CHROMIUM'), headless: true, args });
  } else if (engine === 'firefox') {
    // Firefox run by root refuses a HOME it does not own, and keeps caches
    // and a profile list under HOME: each launch gets a fresh one of its
    // own (Playwright makes the fresh profile itself, beside it in the temp
    // folder, and removes it when the browser closes).
    // Its Playwright is loaded only here, so a Chromium run needs nothing of it.
    const { firefox } = await import('playwright-core-firefox-esr');
    const home = tempDir('pv-firefox-home-');
    const downloads = tempDir('pv-firefox-downloads-');
    browser = await firefox.launch({
      channel: 'moz-firefox',
      executablePath: onPath(['firefox-esr', 'firefox'], 'firefox-esr', 'PV_FIREFOX'),
      headless: true,
      downloadsPath: downloads,
      env: { ...process.env, HOME: home, XDG_CACHE_HOME: path.join(home, '.cache'), XDG_CONFIG_HOME: path.join(home, '.config') },
    });
    browser.downloads = downloads;
  } else {
    throw new Error(`unknown engine "${engine}"`);
  }
  browser.engine = engine;
  const unregister = atEnd(() => browser.close());
  browser.on('disconnected', unregister);
  return browser;
}

// One browser per engine for the whole test file, started when a test first
// asks for it.
const shared = new Map();
export function browserFor(engine) {
  if (!shared.has(engine)) {
    const launched = launchBrowser(engine);
    // A failed launch fails every test that asks, not only the first.
    shared.set(engine, launched);
  }
  return shared.get(engine);
}

// Defines the test once per engine of the run (or of `engines`, for a test
// that only one engine can run, with the reason beside it). The title gets
// the engine's name; body receives { browser, engine }.
export function engineTest(title, body, { engines = ALL_ENGINES } = {}) {
  for (const engine of ENGINES.filter((e) => engines.includes(e))) {
    defined.add(engine);
    test(`${title} [${engine}]`, async (t) => body({ browser: await browserFor(engine), engine, t }));
  }
}

// A running child process that remembers how it ended.
class Child {
  constructor(file, args, env) {
    this.proc = startChild(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.output = '';
    this.proc.stdout.on('data', (d) => { this.output += d; });
    this.proc.stderr.on('data', (d) => { this.output += d; });
    this.exitCode = undefined;
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        this.exitCode = code ?? signal;
        this.exitedAt = Date.now();
        resolve(this.exitCode);
      });
    });
  }
  get running() { return this.exitCode === undefined; }
  kill() { if (this.running) this.proc.kill('SIGKILL'); }
}

// One test's world: a temp folder, the program, any simulated tags, and
// browser contexts in any engine. close() ends all of it; when a test
// leaves it open, the end of the file does.
export class World {
  constructor() {
    this.dir = tempDir('pv-browser-');
    this.comDir = path.join(this.dir, 'com');
    fs.mkdirSync(this.comDir);
    this.children = [];
    this.contexts = [];
    this.unregister = atEnd(() => this.close());
  }

  // recordDir: the record folder (the world's own by default; two programs
  // given one share it); station: the program's station name.
  async startApp({ recordDir, station } = {}) {
    if (!EXE) throw new Error('PV_EXE is not set');
    const urlFile = path.join(this.dir, 'url');
    this.app = new Child(EXE, [], {
      ZORIVANTEL_PV_NO_BROWSER: '1',
      ZORIVANTEL_PV_TEST_URL_FILE: urlFile,
      ZORIVANTEL_PV_COM_DIR: this.comDir,
      // A record of the world's own, never the user's.
      ZORIVANTEL_PV_RECORD_DIR: recordDir ?? path.join(this.dir, 'records'),
      ...(station ? { ZORIVANTEL_PV_STATION: station } : {}),
    });
    this.children.push(this.app);
    this.url = await waitFor(() => {
      if (!this.app.running) throw new Error(`the program ended early: ${this.app.exitCode} ${this.app.output}`);
      try {
        const text = fs.readFileSync(urlFile, 'utf8').trim();
        return /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{48}$/.test(text) ? text : null;
      } catch { return null; }
    }, { timeout: 10000, what: 'the start URL' });
    const u = new URL(this.url);
    this.origin = u.origin;
    this.token = u.searchParams.get('token');
    return this.app;
  }

  // Attaches a simulated tag under the given COM name; extra options as tagsim takes them.
  async startTag(name = 'COM7', args = []) {
    if (!TAGSIM) throw new Error('PV_TAGSIM is not set');
    const tag = new Child(TAGSIM, ['--com-dir', this.comDir, '--name', name, ...args], {});
    this.children.push(tag);
    const entry = path.join(this.comDir, name);
    await waitFor(() => {
      if (!tag.running) throw new Error(`tagsim ended early: ${tag.exitCode} ${tag.output}`);
      return fs.existsSync(entry);
    }, { timeout: 10000, what: `the simulated tag at ${name}` });
    return tag;
  }

  // The program's own API, as the page calls it.
  async api(p, init = {}) {
    const res = await fetch(this.origin + p, {
      ...init,
      headers: { 'X-Pellavorn-Token': this.token, ...(init.headers || {}) },
    });
    return res.json();
  }

  // A page of its own context in the given browser, on the start URL.
  // page.errors collects script errors and refused content.
  async page(browser, { locale = 'en-US', width = 1280, height = 900, url } = {}) {
    const context = await browser.newContext({ locale, viewport: { width, height } });
    this.contexts.push(context);
    // Over BiDi, Firefox ESR tells Playwright no request's body: the page
    // notes what it hands to fetch (see requestBodies).
    if (browser.engine === 'firefox') await context.addInitScript(noteFetchBodies);
    const page = await context.newPage();
    page.engine = browser.engine;
    page.downloads = browser.downloads;
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    // Chromium says "Refused to ... Content Security Policy", Firefox
    // "Content-Security-Policy: The page's settings blocked ...".
    page.on('console', (m) => { if (/Content[- ]Security[- ]Policy|Refused to/i.test(m.text())) page.errors.push(m.text()); });
    await page.goto(url ?? this.url);
    return page;
  }

  async close() {
    this.unregister();
    for (const c of this.contexts) await c.close().catch(() => {});
    for (const c of this.children) c.kill();
    await Promise.all(this.children.map((c) => c.exited));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Runs body with a fresh World and always tears it down.
export async function withWorld(body) {
  const world = new World();
  try {
    return await body(world);
  } finally {
    await world.close();
  }
}

function noteFetchBodies() {
  const sent = [];
  const original = window.fetch;
  Object.defineProperty(window, '__pvSent', { value: sent });
  window.fetch = function fetch(input, init) {
    sent.push([new URL(input instanceof Request ? input.url : String(input), location.href).pathname, init?.body ?? null]);
    return original.apply(this, arguments);
  };
}

// The bodies of the requests the page sends to `pathname`, in the order
// sent: `await bodies()` gives the list so far. Chromium's come from the
// network, from the call on; Firefox's from what the page gave fetch since
// it loaded (there is no other way to them).
export function requestBodies(page, pathname) {
  if (page.engine === 'firefox') {
    return () => page.evaluate((p) => window.__pvSent.filter(([q]) => q === p).map(([, b]) => b), pathname);
  }
  const bodies = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === pathname) bodies.push(r.postData()); });
  return async () => [...bodies];
}

// Runs action (a click that starts a download) and gives back what the
// browser saved: { name, text, result } with the action's own result.
// Chromium's downloads come through Playwright. Firefox ESR announces its
// downloads without the id that Playwright follows them by, so they are
// taken from the browser's download folder, read and removed (so that the
// next one of the same name keeps its name); an empty file is never taken
// for a finished one.
export async function download(page, action) {
  if (page.engine === 'firefox') {
    const before = new Set(fs.readdirSync(page.downloads));
    const result = await action();
    // Firefox puts an empty file under the final name at once and writes
    // NAME.part beside it, which takes the final name when done: the new
    // file is complete once no .part is left and its size holds.
    let seen = { name: null, size: -1 };
    const name = await waitFor(() => {
      const files = fs.readdirSync(page.downloads);
      const f = files.find((n) => !before.has(n) && !n.endsWith('.part'));
      if (!f || files.some((n) => n.endsWith('.part'))) return null;
      const size = fs.statSync(path.join(page.downloads, f)).size;
      const done = size > 0 && seen.name === f && seen.size === size;
      seen = { name: f, size };
      return done ? f : null;
    }, { timeout: 10000, interval: 100, what: 'the downloaded file' });
    const file = path.join(page.downloads, name);
    const text = fs.readFileSync(file, 'utf8');
    fs.rmSync(file);
    return { name, text, result };
  }
  const [saved, result] = await Promise.all([page.waitForEvent('download'), action()]);
  return { name: saved.suggestedFilename(), text: fs.readFileSync(await saved.path(), 'utf8'), result };
}

// The file name of a picture of the page: browser-NAME.png from Chromium,
// as always, and ENGINE-NAME.png from the other engines.
export function artifactPath(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const engine = page.engine ?? 'chromium';
  return path.join(ARTIFACTS, `${engine === 'chromium' ? 'browser' : engine}-${name}.png`);
}

export async function screenshot(page, name) {
  const file = artifactPath(page, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// The pixels of a PNG as Playwright writes them (8 bits a channel, RGB or
// RGBA, not interlaced): { width, height, at(x, y) -> [r, g, b] }.
export function readPng(png) {
  let pos = 8;
  let width, height, channels;
  const data = [];
  while (pos < png.length) {
    const len = png.readUInt32BE(pos);
    const type = png.toString('latin1', pos + 4, pos + 8);
    const body = png.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0 || ![2, 6].includes(body[9])) throw new Error('a PNG of a form readPng does not read');
      channels = body[9] === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    }
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const px = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= channels ? px[y * stride + i - channels] : 0;
      const b = y > 0 ? px[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? px[(y - 1) * stride + i - channels] : 0;
      const p = a + b - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      px[y * stride + i] = (x + [0, a, b, (a + b) >> 1, paeth][filter]) & 0xff;
    }
  }
  return { width, height, at: (x, y) => [...px.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}

// The page's language, switched as its buttons switch it, through the
// page's own module (an import of the same address is the same module).
export function setLang(page, lang) {
  return page.evaluate(async (l) => (await import('/page/app.js')).setLang(l), lang);
}

// What the page shows in a box: its text and its look (ok, warn, bad, neutral).
export async function box(page, id) {
  return page.$eval('#' + id, (el) => ({
    text: el.textContent,
    look: ['ok', 'warn', 'bad', 'neutral', 'act'].find((c) => el.classList.contains(c)) ?? '',
  }));
}

// Provisioning on, and a batch started with the given plan: the batch's
// fields typed, Start batch pressed, the plan confirmed in the page's own
// dialog (whose text it gives back).
export async function startBatch(page, network, from, to) {
  await page.check('#provision');
  await page.fill('#batchNetwork', network);
  await page.fill('#batchFrom', String(from));
  await page.fill('#batchTo', String(to));
  await page.click('#batchStart');
  await waitFor(() => page.$eval('#planDialog', (d) => d.open), { timeout: 2000, what: 'the plan dialog' });
  const text = await page.$eval('#planText', (p) => p.textContent);
  await page.click('#planOk');
  return text;
}

// Records every text the state box takes from now on.
export async function recordStates(page) {
  await page.evaluate(() => {
    const el = document.getElementById('state');
    window.__states = [el.textContent];
    new MutationObserver(() => window.__states.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  });
  return () => page.evaluate(() => window.__states);
}

export async function enabled(page, ids) {
  return page.evaluate((list) => Object.fromEntries(list.map((id) => [id, !document.getElementById(id).disabled])), ids);
}

// Clicks a control inside the page and reads the state box and the given
// controls in the same turn of its event loop, before any poll reply can
// change them.
export async function clickAndLook(page, id, ids = []) {
  return page.evaluate(([target, list]) => {
    document.getElementById(target).click();
    const el = document.getElementById('state');
    return {
      state: { text: el.textContent, look: ['ok', 'warn', 'bad', 'neutral', 'act'].find((c) => el.classList.contains(c)) ?? '' },
      enabled: Object.fromEntries(list.map((x) => [x, !document.getElementById(x).disabled])),
    };
  }, [id, ids]);
}
