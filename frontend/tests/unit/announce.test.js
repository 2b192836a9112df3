import { afterEach, describe, expect, it } from 'vitest';
import { createAnnouncer } from '../../src/announce.js';
import { installBridge, programState, removeBridge, startPage } from './page-harness.js';

afterEach(() => {
  removeBridge();
  document.body.innerHTML = '';
});

const row = (id, count) => ({ id, at: '2026-07-19T12:00:00Z', kind: 'market', title: 'Market scan delivered', detail: '', ...(count === undefined ? {} : { count }) });

// An announcer over this document whose gaps between messages run when the
// test says; `spoken()` is every text each region showed, in turn.
function announcerUnderTest() {
  document.body.innerHTML = '';
  const waiting = [];
  const announcer = createAnnouncer(document, { setTimeout: (fn) => waiting.push(fn) });
  const heard = { polite: [], assertive: [] };
  const listen = () => {
    for (const [kind, id] of [['polite', 'announcer'], ['assertive', 'alerts']]) {
      const text = document.getElementById(id).textContent;
      if (text !== '' && heard[kind].at(-1) !== text) heard[kind].push(text);
      if (text === '') heard[kind].push('');
    }
  };
  return {
    observe(state) {
      announcer.observe(state);
      listen();
      while (waiting.length) {
        waiting.shift()();
        listen();
      }
    },
    spoken: () => ({ polite: heard.polite.filter(Boolean), assertive: heard.assertive.filter(Boolean) }),
  };
}

const REFUSED = "Ardvale refused this computer's link, so prices are not sent. Reconnect this computer to send them again.";

describe('announcements of a state change', () => {
  it.each([
    ['a new delivery', {}, { activity: [row('market-2', 1842), row('market-1', 12)] }, ['Market visit sent: 1\u2009842 prices.'], []],
    ['a delivery without a count', {}, { activity: [row('market-2'), row('market-1', 12)] }, ['Market visit sent: 0 prices.'], []],
    ['two deliveries in one push, newest last', {}, { activity: [row('market-3', 5), row('market-2', 4), row('market-1', 12)] }, ['Market visit sent: 4 prices.', 'Market visit sent: 5 prices.'], []],
    ['the same visits again', {}, {}, [], []],
    ['an older row dropped from the list', { activity: [row('market-2', 4), row('market-1', 12)] }, { activity: [row('market-2', 4)] }, [], []],
    ['a failed send', {}, { delivery: { lastError: 'Ardvale could not be reached' } }, ['Last send failed: Ardvale could not be reached'], []],
    [
      'a failed send, said without its technical end',
      {},
      { delivery: { lastError: 'Ardvale could not be reached. HTTP 503: injected fault', lastErrorDetail: 'HTTP 503: injected fault' } },
      ['Last send failed: Ardvale could not be reached.'],
      [],
    ],
    ['the same failure kept', { delivery: { lastError: 'timeout' } }, { delivery: { lastError: 'timeout' } }, [], []],
    ['scanning resumed', { capture: { status: 'paused', action: 'resume' } }, {}, ['Scanning resumed.'], []],
    ['scanning started', { capture: { status: 'stopped', action: 'start' } }, {}, ['Scanning for market visits.'], []],
    ['scanning paused', {}, { capture: { status: 'paused', action: 'resume' } }, ['Scanning paused.'], []],
    ['a refused token', {}, { capture: { action: 'reconnect' }, delivery: { lastError: 'the service refused the token' } }, [], [REFUSED]],
    ['capture unavailable', {}, { capture: { status: 'unavailable', detail: 'the capture device went away' } }, [], ['Scanning stopped. The capture device went away']],
    ['capture ended', {}, { capture: { status: 'stopped', action: 'start', detail: 'capture ended; press r to start again' } }, [], ['Scanning stopped. Capture ended. Start scanning to read Albion traffic again.']],
    ['logged out', {}, { linked: false, phase: 'first_run', capture: { status: 'stopped', action: 'start' } }, [], []],
  ])('%s', (_, before, after, polite, assertive) => {
    const announcer = announcerUnderTest();
    const visits = { activity: [row('market-1', 12)] };
    announcer.observe(programState({ ...visits, ...before }));
    expect(announcer.spoken()).toEqual({ polite: [], assertive: [] });
    announcer.observe(programState({ ...visits, ...after }));
    expect(announcer.spoken()).toEqual({ polite, assertive });
  });

  it('says the first state nothing, and each change once however often it is pushed', () => {
    const announcer = announcerUnderTest();
    const delivered = programState({ activity: [row('market-2', 7), row('market-1', 12)] });
    announcer.observe(programState({ activity: [row('market-1', 12)] }));
    for (let i = 0; i < 3; i += 1) announcer.observe(delivered);
    expect(announcer.spoken().polite).toEqual(['Market visit sent: 7 prices.']);
  });

  it('says that scanning resumed when a paused capture comes back through another status', () => {
    const announcer = announcerUnderTest();
    announcer.observe(programState());
    announcer.observe(programState({ capture: { status: 'paused', action: 'resume' } }));
    announcer.observe(programState({ capture: { status: 'stopped', action: 'start' } }));
    announcer.observe(programState());
    expect(announcer.spoken()).toEqual({ polite: ['Scanning paused.', 'Scanning resumed.'], assertive: [] });
  });

  it('says a repeated text again, after a moment of silence', () => {
    const announcer = announcerUnderTest();
    announcer.observe(programState({ activity: [row('market-1', 12)] }));
    announcer.observe(programState({ activity: [row('market-2', 7), row('market-1', 12)] }));
    announcer.observe(programState({ activity: [row('market-3', 7), row('market-2', 7)] }));
    expect(announcer.spoken().polite).toEqual(['Market visit sent: 7 prices.', 'Market visit sent: 7 prices.']);
  });
});

describe('announcements on the page', () => {
  it('speak in the regions outside the mount, never from the mount or the status chip', async () => {
    const bridge = installBridge({ Snapshot: () => programState({ activity: [row('market-1', 12)] }) });
    const page = await startPage();
    const announcer = document.getElementById('announcer');
    expect(announcer.textContent).toBe('');
    bridge.push(programState({ activity: [row('market-2', 30), row('market-1', 12)] }));
    expect(announcer.textContent).toBe('Market visit sent: 30 prices.');
    expect(page.root.contains(announcer)).toBe(false);
    expect(page.root.querySelectorAll('[aria-live], [role="status"], [role="log"]')).toHaveLength(0);
    expect(page.root.hasAttribute('aria-live')).toBe(false);
  });

  it('say the presses left to the developer page, which the page shows beside the build number', async () => {
    installBridge({ Snapshot: () => programState() });
    const page = await startPage();
    await page.click('about');
    await page.click('build-click');
    expect(document.getElementById('announcer').textContent).toBe('Developer tools open after 6 more presses.');
    expect(page.q('.build-hint').textContent).toBe('Developer tools open after 6 more presses.');
  });
});
