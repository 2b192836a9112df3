// Builds the page inside the test document, with an optional program bridge
// whose operations the test answers.
import { vi } from 'vitest';
import { createApp } from '../../src/app.js';

export async function flush() {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
}

// A state in the shape the program sends.
export function programState(overrides = {}) {
  const { capture, delivery, session, preferences, version, developer, ...rest } = overrides;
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
      detail: '',
      ...delivery,
    },
    session: { startedAt: '2026-07-19T10:00:00Z', observations: 0, uploaded: 0, quarantined: 0, ...session },
    version: { current: '0.64.0', latest: '', updateAvailable: false, downloadUrl: '', checkedAt: '', error: '', ...version },
    preferences: { startWithWindows: false, closeToTray: true, theme: 'system', trayAvailable: true, ...preferences },
    activity: [],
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

// Installs `window.ardvale`. `answers[name]` is called with the operation's
// arguments; what it returns (or throws) becomes the call's outcome.
export function installBridge(answers = {}) {
  const calls = [];
  const listeners = {};
  window.ardvale = {
    call(name, ...args) {
      calls.push([name, ...args]);
      const answer = answers[name];
      return answer ? Promise.resolve().then(() => answer(...args)) : Promise.resolve(undefined);
    },
    on(event, handler) {
      (listeners[event] ||= []).push(handler);
    },
  };
  return {
    calls,
    answers,
    names: () => calls.map(([name]) => name),
    count: (name) => calls.filter(([n]) => n === name).length,
    push: (value) => (listeners['companion:state'] || []).forEach((handler) => handler(value)),
  };
}

export function removeBridge() {
  delete window.ardvale;
}

// `platform` is the build setting the page is drawn for (the build's own when left out).
export async function startPage({ search = '', clipboard = vi.fn(async () => {}), now, platform } = {}) {
  document.documentElement.removeAttribute('data-theme');
  document.body.innerHTML = '<a class="skip-link" href="#main">Skip to main content</a><div id="app"></div>' +
    '<div id="announcer" class="visually-hidden" role="status" aria-live="polite"></div>' +
    '<div id="alerts" class="visually-hidden" aria-live="assertive"></div>';
  const root = document.getElementById('app');
  const page = createApp({
    win: window,
    root,
    search,
    clipboard,
    now,
    platform,
    timers: { setInterval: (fn, ms) => setInterval(fn, ms), clearInterval: (id) => clearInterval(id) },
  });
  page.start();
  await flush();
  const q = (selector) => root.querySelector(selector);
  return {
    app: page.app,
    poll: page.poll,
    render: page.render,
    get busy() {
      return page.busy;
    },
    root,
    clipboard,
    q,
    text: () => root.textContent.replace(/\s+/g, ' ').trim(),
    button: (action) => q(`[data-action="${action}"]`),
    async click(action) {
      const el = q(`[data-action="${action}"]`) || q(`[data-page="${action}"]`);
      if (!el) throw new Error(`no button for ${action}`);
      el.click();
      await flush();
    },
    async toggle(selector, checked) {
      const input = q(selector);
      input.checked = checked;
      input.dispatchEvent(new Event('change', { bubbles: true }));
      await flush();
    },
  };
}
