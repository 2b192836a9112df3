// What assistive technology is told as the program's state changes: one
// polite region for news (a market visit sent, a failed send, scanning again)
// and one assertive region for a failure that stops delivery. Both live
// outside the redrawn mount, so a redraw never replaces or re-reads them, and
// each change is said once: the announcer compares what it saw last with the
// state just taken in, not the whole page.
import { captureDetailText } from './format.js';
import { t } from './i18n.js';
import { lastErrorParts } from './status.js';

// Time between two messages of one region, so that each is a change of its
// own for the screen reader, and a repeated text is heard again.
export const MESSAGE_GAP_MS = 400;

function capture(state) {
  return (state && state.capture) || {};
}

// The members the announcements depend on, copied: actions change the shown
// state in place, and a later comparison must see the old values. `paused`
// holds from a pause until capture runs again, whatever the program reports
// on the way back.
function digest(state, last) {
  const cap = capture(state);
  const rows = Array.isArray(state.activity) ? state.activity : [];
  return {
    linked: state.linked === true,
    status: cap.status,
    paused: cap.status === 'paused' || (last !== null && last.paused && cap.status !== 'running'),
    action: cap.action,
    detail: cap.detail,
    lastError: (state.delivery && state.delivery.lastError) || '',
    // The failure's kind in words; its technical end is for the screen.
    lastErrorText: lastErrorParts((state && state.delivery) || {}).text,
    rows: rows.filter((row) => row && typeof row === 'object' && typeof row.id === 'string' && row.id !== ''),
  };
}

const STOPPED_BY_ITSELF = ['stopped', 'unavailable', 'error'];

// The messages that the step from `before` to `after` calls for.
export function changeMessages(before, after, seen) {
  const polite = [];
  const assertive = [];
  if (after.linked && after.action === 'reconnect' && before.action !== 'reconnect') {
    assertive.push(t('announce.refused'));
  }
  // A capture that ended or became unavailable while it was reading; a pause is the user's own.
  if (after.linked && STOPPED_BY_ITSELF.includes(after.status) && ['running', 'waiting'].includes(before.status)) {
    const detail = captureDetailText(after.detail);
    assertive.push(detail ? t('announce.stoppedBecause', { detail }) : t('announce.stopped'));
  }
  if (after.status === 'running' && before.status !== undefined && before.status !== 'running') {
    polite.push(t(before.paused ? 'announce.resumed' : 'announce.scanning'));
  } else if (after.status === 'paused' && !before.paused) {
    polite.push(t('announce.paused'));
  }
  // The failure of a refused link is told by the alert already.
  if (after.lastError !== '' && after.lastError !== before.lastError && assertive.length === 0) {
    polite.push(t('announce.sendFailed', { error: after.lastErrorText }));
  }
  // New rows oldest first, so that the newest visit is the last word.
  const newest = after.rows[0];
  if (newest && !seen.has(newest.id)) {
    const fresh = after.rows.filter((row) => !seen.has(row.id)).reverse();
    for (const row of fresh) polite.push(t('announce.visitSent', { count: row.count ?? 0 }));
  }
  return { polite, assertive };
}

// One live region that says its messages one after the other. A newer
// confirmation replaces one still waiting: only the latest is still true.
function liveRegion(element, timers) {
  const queue = [];
  let timer = null;
  function next() {
    timer = null;
    if (queue.length === 0) return;
    // The same text again is only news after the region was empty a moment.
    if (element.textContent === queue[0].text) element.textContent = '';
    else element.textContent = queue.shift().text;
    timer = timers.setTimeout(next, MESSAGE_GAP_MS);
  }
  return {
    say(text, kind = 'change') {
      if (kind === 'confirmation') {
        for (let i = queue.length - 1; i >= 0; i -= 1) if (queue[i].kind === kind) queue.splice(i, 1);
      }
      queue.push({ text, kind });
      if (timer === null) next();
    },
  };
}

function regionElement(doc, id, live) {
  let element = doc.getElementById(id);
  if (!element) {
    element = doc.createElement('div');
    element.id = id;
    element.className = 'visually-hidden';
    if (live === 'polite') element.setAttribute('role', 'status');
    element.setAttribute('aria-live', live);
    doc.body.append(element);
  }
  return element;
}

export function createAnnouncer(doc, timers = { setTimeout: (fn, ms) => doc.defaultView.setTimeout(fn, ms) }) {
  const polite = liveRegion(regionElement(doc, 'announcer', 'polite'), timers);
  const assertive = liveRegion(regionElement(doc, 'alerts', 'assertive'), timers);
  // The rows of the list last shown: a row that left the list never comes
  // back as the newest, so these are all the ids worth remembering.
  let seen = new Set();
  let last = null;
  return {
    // A short confirmation of the user's own action ("Code copied").
    say: (message) => polite.say(message, 'confirmation'),
    // Takes the state the page now shows; the first one is only remembered.
    observe(state) {
      const now = digest(state, last);
      if (last !== null) {
        const messages = changeMessages(last, now, seen);
        for (const message of messages.assertive) assertive.say(message);
        for (const message of messages.polite) polite.say(message);
      }
      seen = new Set(now.rows.map((row) => row.id));
      last = now;
    },
  };
}
