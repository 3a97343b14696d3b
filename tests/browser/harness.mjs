// The browser part of the test support: the real executable on a private
// COM directory, the simulated tag attached to it, and a headless Chromium.
// Everything else (starting children, folders, waitFor, the ending of all
// of it when the test file ends or is interrupted) comes from
// ../support/harness.mjs, which this module builds on and re-exports.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { EXE, TAGSIM, atEnd, sleep, startChild, tempDir, waitFor } from '../support/harness.mjs';

export { EXE, TAGSIM, sleep, waitFor };

export const ARTIFACTS = process.env.PV_ARTIFACTS || path.resolve('test-artifacts');

function onPath(names, what, variable) {
  if (process.env[variable]) return process.env[variable];
  for (const name of names) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  throw new Error(`${what} not found on PATH (${names.join(' or ')}; scripts/install-deps.sh installs it, ${variable} names another)`);
}

// Starts a headless Chromium, ended with the test file at the latest.
export async function launchBrowser() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: onPath(['chromium', 'chromium-browser'], 'chromium', 'PV_CHROMIUM'), headless: true, args });
  const unregister = atEnd(() => browser.close());
  browser.on('disconnected', unregister);
  return browser;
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
// browser contexts. close() ends all of it; when a test leaves it open, the
// end of the file does.
export class World {
  constructor() {
    this.dir = tempDir('pv-browser-');
    this.comDir = path.join(this.dir, 'com');
    fs.mkdirSync(this.comDir);
    this.children = [];
    this.contexts = [];
    this.unregister = atEnd(() => this.close());
  }

  async startApp() {
    if (!EXE) throw new Error('PV_EXE is not set');
    const urlFile = path.join(this.dir, 'url');
    this.app = new Child(EXE, [], {
      ZORIVANTEL_PV_NO_BROWSER: '1',
      ZORIVANTEL_PV_TEST_URL_FILE: urlFile,
      ZORIVANTEL_PV_COM_DIR: this.comDir,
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
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    page.on('console', (m) => { if (/Content Security Policy|Refused to/i.test(m.text())) page.errors.push(m.text()); });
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

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `browser-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// What the page shows in a box: its text and its look (ok, warn, bad, neutral).
export async function box(page, id) {
  return page.$eval('#' + id, (el) => ({
    text: el.textContent,
    look: ['ok', 'warn', 'bad', 'neutral'].find((c) => el.classList.contains(c)) ?? '',
  }));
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
      state: { text: el.textContent, look: ['ok', 'warn', 'bad', 'neutral'].find((c) => el.classList.contains(c)) ?? '' },
      enabled: Object.fromEntries(list.map((x) => [x, !document.getElementById(x).disabled])),
    };
  }, [id, ids]);
}
