// The bridges the desktop programs add to each document (window.ardvale), run
// from the very files they compile in, over a stand-in for each web view's
// messages: a reply is taken only by the document whose call it answers.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser } from './harness.js';

const shell = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', 'src', 'shell');
const WINDOWS_BRIDGE = readFileSync(resolve(shell, 'windows', 'bridge_win.js'), 'utf8');
const LINUX_BRIDGE = readFileSync(resolve(shell, 'linux_window', 'bridge.js'), 'utf8');
const DOCUMENT = 'http://bridge.test/';
// What the programs accept as a bridge id (page_messages.h).
const BRIDGE_ID = /^[A-Za-z0-9_-]{8,64}$/;

// WebView2's window.chrome.webview: posted texts are kept for the test, and
// a reply is a message event.
function installWebView() {
  window.__posted = [];
  const webview = new EventTarget();
  webview.postMessage = (text) => window.__posted.push(text);
  window.chrome = { webview };
  window.__reply = (message) => webview.dispatchEvent(new MessageEvent('message', { data: message }));
}

// WebKit's script message handler with a reply: each posted text waits for
// the reply the test gives it.
function installWebKit() {
  window.__posted = [];
  const waiting = [];
  const postMessage = (text) => {
    window.__posted.push(text);
    return new Promise((resolve) => waiting.push(resolve));
  };
  window.webkit = { messageHandlers: { ardvale: { postMessage } } };
  window.__reply = (index, message) => waiting[index](JSON.stringify(message));
}

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

// A page whose every document gets the stand-in and then the bridge.
async function openDocument(transport, bridge) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.route(DOCUMENT, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>bridge</title>' }));
  await page.addInitScript(transport);
  await page.addInitScript({ content: bridge });
  await page.goto(DOCUMENT);
  return { page, close: () => context.close() };
}

// Starts call `name`; its outcome is kept under window.__outcomes[name].
const startCall = (page, name) =>
  page.evaluate((name) => {
    window.__outcomes ||= {};
    window.__calls ||= {};
    window.__calls[name] = window.ardvale.call(name).then(
      (value) => (window.__outcomes[name] = { value }),
      (error) => (window.__outcomes[name] = { error }),
    );
  }, name);
const outcomeOf = (page, name) => page.evaluate((name) => window.__calls[name], name);
const posted = (page) => page.evaluate(() => window.__posted.map((text) => JSON.parse(text)));

describe.each([
  ['Windows', installWebView, WINDOWS_BRIDGE],
  ['Linux', installWebKit, LINUX_BRIDGE],
])('the %s bridge', (system, transport, bridge) => {
  it("sends its document's own bridge id with every call, right after the call's id", async () => {
    const first = await openDocument(transport, bridge);
    const second = await openDocument(transport, bridge);
    try {
      const ids = [];
      for (const { page } of [first, second]) {
        await startCall(page, 'Snapshot');
        await startCall(page, 'Recheck');
        const texts = await page.evaluate(() => window.__posted);
        const calls = texts.map((text) => JSON.parse(text));
        expect(calls.map((call) => call.name)).toEqual(['Snapshot', 'Recheck']);
        expect(calls[0].bridge).toMatch(BRIDGE_ID);
        expect(calls[1].bridge).toBe(calls[0].bridge);
        // The programs read a refused call's id and bridge from the start of its text.
        expect(texts[0].startsWith(`{"id":${calls[0].id},"bridge":"${calls[0].bridge}",`)).toBe(true);
        ids.push(calls[0].bridge);
      }
      expect(ids[1]).not.toBe(ids[0]);
    } finally {
      await first.close();
      await second.close();
    }
  });
});

describe('the Windows bridge', () => {
  it("leaves a call pending past an earlier document's reply of the same id, and takes its own", async () => {
    const { page, close } = await openDocument(installWebView, WINDOWS_BRIDGE);
    try {
      await startCall(page, 'Snapshot');
      const [earlier] = await posted(page);
      await page.reload();
      await startCall(page, 'Snapshot');
      const [current] = await posted(page);
      expect(current.id).toBe(earlier.id);

      await page.evaluate(
        ([earlier, current]) => {
          window.__reply({ id: earlier.id, bridge: earlier.bridge, ok: true, result: 'for the earlier document' });
          window.__reply({ id: current.id, bridge: 'someOtherBridge', ok: false, error: 'for another bridge' });
          window.__reply({ id: current.id, ok: true, result: 'without a bridge' });
          window.__reply({ id: current.id, bridge: current.bridge, ok: true, result: 'its own' });
        },
        [earlier, current],
      );
      expect(await outcomeOf(page, 'Snapshot')).toEqual({ value: 'its own' });
    } finally {
      await close();
    }
  });

  it('rejects with the text of a refusal that names its bridge', async () => {
    const { page, close } = await openDocument(installWebView, WINDOWS_BRIDGE);
    try {
      await startCall(page, 'Nothing');
      const [call] = await posted(page);
      await page.evaluate((call) => window.__reply({ id: call.id, bridge: call.bridge, ok: false, error: 'unknown operation' }), call);
      expect(await outcomeOf(page, 'Nothing')).toEqual({ error: 'unknown operation' });
    } finally {
      await close();
    }
  });
});

describe('the Linux bridge', () => {
  it("takes no reply that names another bridge, and its own replies and refusals", async () => {
    const { page, close } = await openDocument(installWebKit, LINUX_BRIDGE);
    try {
      for (const name of ['Snapshot', 'Recheck', 'Nothing']) await startCall(page, name);
      const [snapshot, recheck, nothing] = await posted(page);
      await page.evaluate(
        ([snapshot, recheck, nothing]) => {
          window.__reply(0, { id: snapshot.id, bridge: 'someOtherBridge', ok: true, result: 'for another bridge' });
          window.__reply(1, { id: recheck.id, bridge: recheck.bridge, ok: true, result: 'its own' });
          window.__reply(2, { id: nothing.id, bridge: nothing.bridge, ok: false, error: 'unknown operation' });
        },
        [snapshot, recheck, nothing],
      );
      expect(await outcomeOf(page, 'Recheck')).toEqual({ value: 'its own' });
      expect(await outcomeOf(page, 'Nothing')).toEqual({ error: 'unknown operation' });
      // Answered first, so it would have settled by now had it been taken.
      expect(await page.evaluate(() => window.__outcomes.Snapshot)).toBeUndefined();
    } finally {
      await close();
    }
  });
});
