// Shared pieces of the browser tests: a static server over the built page,
// Debian's Chromium driven by playwright-core, and a test bridge installed
// under the names the desktop shell uses.
import { createReadStream, existsSync, mkdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll, expect } from 'vitest';

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const DIST = join(frontend, 'dist');
// The same page built for the Windows program (VITE_ARDVALE_PLATFORM=windows).
export const DIST_WINDOWS = join(frontend, 'dist-windows');
export const ARTIFACTS = join(frontend, 'test-artifacts');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

export async function serveDist(dist = DIST) {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`${dist}/index.html is missing: build the page first`);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    createReadStream(file).pipe(res);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Opens a fresh page; with `bridge`, the test bridge is installed before the
// page's script runs. `bridge.answers` maps operation names to outcomes:
// { value } resolves, { error } rejects, { hold: true } stays pending until
// the test settles it, an array is used one entry per call (the last repeats).
// Serves dist/ (or the given build) and launches one browser for the calling
// test file, closing both after its last test. Use env.server and env.browser
// inside tests.
export function useBrowser({ dist = DIST } = {}) {
  const env = {};
  beforeAll(async () => {
    env.server = await serveDist(dist);
    env.browser = await launchBrowser();
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

export async function openPage(browser, server, { query = '', bridge, viewport, colorScheme = 'dark', reducedMotion } = {}) {
  const context = await browser.newContext({
    viewport: viewport || { width: 1180, height: 760 },
    colorScheme,
    reducedMotion,
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  if (bridge) await page.addInitScript(installTestBridge, bridge.answers || {});
  if (bridge && bridge.clock) await page.clock.install();
  await page.goto(`${server.url}${query}`);
  await page.locator('#app > *').first().waitFor();
  return { page, context, errors, close: () => context.close() };
}

// Runs inside the page.
function installTestBridge(answers) {
  const record = { calls: [], listeners: {}, held: [], answers };
  const next = (name) => {
    const answer = record.answers[name];
    if (!Array.isArray(answer)) return answer;
    return answer.length > 1 ? answer.shift() : answer[0];
  };
  window.__bridge = record;
  window.__push = (value) => (record.listeners['companion:state'] || []).forEach((handler) => handler(value));
  window.__settle = (name, outcome) => {
    const index = record.held.findIndex((entry) => entry.name === name);
    const [entry] = record.held.splice(index, 1);
    if (outcome && 'error' in outcome) entry.reject(outcome.error);
    else entry.resolve(outcome && outcome.value);
  };
  window.ardvale = {
    call(name, ...args) {
      record.calls.push({ name, args });
      const answer = next(name);
      if (!answer) return Promise.resolve(undefined);
      if (answer.hold) return new Promise((resolve, reject) => record.held.push({ name, resolve, reject }));
      if ('error' in answer) return Promise.reject(answer.error);
      return Promise.resolve(answer.value);
    },
    on(event, handler) {
      (record.listeners[event] ||= []).push(handler);
    },
  };
}

// Opens the page, runs `body` on it and checks that the page logged no
// errors meanwhile.
export async function withOpenPage(env, options, body) {
  const view = await openPage(env.browser, env.server, options);
  try {
    await body(view.page);
    expect(view.errors).toEqual([]);
  } finally {
    await view.close();
  }
}

// The page's visible text.
export const pageText = (page) => page.locator('#app').innerText();

export async function calls(page, name) {
  const all = await page.evaluate(() => window.__bridge.calls);
  return name ? all.filter((call) => call.name === name) : all;
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}

// A state in the shape the program pushes.
export function programState(overrides = {}) {
  const { capture, delivery, preferences, developer, ...rest } = overrides;
  return {
    phase: 'scanning',
    linked: true,
    accountLabel: 'workbench',
    region: 'west',
    capture: {
      status: 'running',
      adapter: '',
      npcapInstalled: true,
      gameDetected: true,
      encrypted: false,
      detail: 'listening for Albion traffic',
      action: 'pause',
      detectedRegion: 'west',
      regionConflict: false,
      ...capture,
    },
    delivery: {
      queuedBatches: 0,
      queuedObservations: 0,
      droppedBatches: 0,
      droppedObservations: 0,
      lastUploadAt: '',
      lastError: '',
      ...delivery,
    },
    session: { startedAt: '2026-07-19T10:00:00Z', observations: 12, uploaded: 10, quarantined: 2 },
    version: { current: '0.64.0', latest: '', updateAvailable: false, downloadUrl: '', checkedAt: '', error: '' },
    preferences: { startWithWindows: false, closeToTray: true, theme: 'system', trayAvailable: true, ...preferences },
    activity: [
      {
        id: 'market-1',
        at: '2026-07-19T11:59:00Z',
        kind: 'market',
        title: 'Market scan delivered',
        detail: '10 accepted, 2 held for review',
        count: 12,
      },
    ],
    developer: {
      enabled: false,
      decoderVersion: 'ardvale-photon',
      webviewVersion: '',
      npcapVersion: '',
      operationCounts: {},
      mappingFailures: 0,
      recentLogs: [],
      ...developer,
    },
    ...rest,
  };
}
