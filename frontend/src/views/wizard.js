// The first-run wizard: welcome, capture driver, account link, ready.
import { AUTOSTART_LABEL, SETUP_TITLE } from '../config.js';
import { captureAllowed, captureTexts, grantCommand } from '../capture-access.js';
import { CAPTURE_ENDED, captureDetailText, escapeHtml as esc, serverLabel } from '../format.js';
import { captureRunning, needsAttention } from '../status.js';
import { banner, brand, button, feedbackLine, grantCommandBox, switchRow } from './common.js';

function stepList(current, platform) {
  const steps = ['Welcome', captureTexts(platform).stepName, 'Connect', 'Ready'];
  const items = steps.map((name, index) => {
    const state = index < current ? 'is-done' : index === current ? 'is-current' : 'is-next';
    const badge = index < current ? '✓' : String(index + 1);
    return `<li class="step ${state}"${index === current ? ' aria-current="step"' : ''}>
  <span class="step-badge" aria-hidden="true">${badge}</span><span class="step-name">${name}</span>${
    index < current ? '<span class="visually-hidden">, done</span>' : ''
  }
</li>`;
  }).join('');
  return `<ol class="steps" aria-label="Setup steps">${items}</ol>`;
}

function intro(label, title, lead) {
  return `<div class="wizard-intro">
<p class="section-label">${esc(label)}</p>
<h1 class="page-title" tabindex="-1">${esc(title)}</h1>
<p class="lead">${esc(lead)}</p>
</div>`;
}

function welcome() {
  return `${intro(
    'Welcome',
    'Keep Albion prices moving',
    'The Companion reads market prices from your own game traffic and sends them to Ardvale while you play.',
  )}
<ul class="promises">
  <li><span class="promise-mark" aria-hidden="true">✓</span><div><strong>Read-only capture</strong><span>It never reads memory, changes packets, or plays for you.</span></div></li>
  <li><span class="promise-mark" aria-hidden="true">✓</span><div><strong>Your account stays in the browser</strong><span>The app receives a revocable device link, never your password.</span></div></li>
</ul>
<div class="wizard-actions">${button('Set up the scanner', 'onboarding-next', 'primary', 'btn-wide')}</div>`;
}

function checkLine(tone, mark, title, text) {
  return `<div class="check is-${tone}"><span class="check-mark" aria-hidden="true">${mark}</span><div><strong>${esc(
    title,
  )}</strong><span>${esc(text)}</span></div></div>`;
}

function driver(state, platform) {
  const texts = captureTexts(platform);
  const installed = captureAllowed(state);
  const linux = platform !== 'windows';
  const check = installed
    ? checkLine('fresh', '✓', texts.found, texts.foundText)
    : checkLine('aging', '!', texts.missing, texts.missingText);
  const command = !installed && linux ? grantCommandBox(grantCommand((state.capture || {}).detail)) : '';
  let actions = button('Continue', 'onboarding-next', 'primary');
  if (!installed) {
    actions = linux
      ? button('Check again', 'recheck-npcap', 'primary')
      : `${button('Get Npcap', 'get-npcap', 'primary')}${button('Check again', 'recheck-npcap', 'ghost')}`;
  }
  return `${intro(texts.label, installed ? texts.readyTitle : texts.missingTitle, texts.lead)}
${check}
${command}
<div class="wizard-actions">${actions}${button('Back', 'onboarding-back', 'text')}</div>`;
}

// An approved link that the program is still saving: it waits while the
// desktop's keyring asks to be unlocked, and a save that failed is tried again
// by the user (a keyring that asked would ask again at every background poll).
function savingLink(linkSave) {
  if (linkSave === 'failed') {
    return `${intro(
      'Connect your account',
      'Save the link to this computer',
      "Ardvale approved this computer, but the Companion could not keep the link yet. If your desktop's keyring asks to be unlocked, unlock it, then try again.",
    )}
<div class="wizard-actions">${button('Try again', 'poll-link', 'primary')}</div>`;
  }
  return `${intro(
    'Connect your account',
    'Unlock your keyring',
    "Ardvale approved this computer. The Companion keeps the link in your desktop's keyring.",
  )}
<div role="status">${checkLine(
    'aging',
    '!',
    "Your desktop's keyring is asking to be unlocked",
    'Unlock it in the window your desktop shows to finish linking this computer.',
  )}</div>`;
}

// Why there is no code to show: it expired, it was denied in the browser,
// or asking for one failed (the banner says why).
const NO_CODE = {
  expired: ['This code expired', 'The code was not approved in time. Get a new code, then approve it in your browser.', 'Get a new code'],
  denied: ['This code was denied', 'The code was turned down in the browser. Get a new code if you want to link this computer.', 'Get a new code'],
  '': ['Get a new connection code', 'The Companion could not create a code yet. Check your connection, then try again.', 'Try again'],
};

// The code's lifetime as the service gave it.
export function codeLifetime(link) {
  const seconds = Number.isInteger(link.expiresIn) && link.expiresIn > 0 ? link.expiresIn : 600;
  if (seconds < 60) return `${seconds} ${seconds === 1 ? 'second' : 'seconds'}`;
  const minutes = Math.round(seconds / 60);
  return `${minutes} ${minutes === 1 ? 'minute' : 'minutes'}`;
}

function connect(link, linkSave, linkEnded) {
  if (linkSave === 'keyring-asking' || linkSave === 'failed') return savingLink(linkSave);
  if (!link) {
    const [title, lead, retry] = NO_CODE[Object.hasOwn(NO_CODE, linkEnded) ? linkEnded : ''];
    return `${intro('Connect your account', title, lead)}
<div class="wizard-actions">${button(retry, 'retry-link', 'primary')}${button('Back', 'onboarding-back', 'text')}</div>`;
  }
  // The button's name is the code, which is all of its visible text (the hint
  // is drawn from its attribute); the hint, lifetime included, is its description.
  const hint = `Click to copy · good for ${codeLifetime(link)}`;
  return `${intro(
    'Connect your account',
    'Approve this computer',
    'Ardvale opens in your browser. Sign in there, check this code, and approve it.',
  )}
<button type="button" class="code-button" data-action="copy-code" aria-label="Copy device code ${esc(link.userCode)}" aria-describedby="code-hint">
  <span class="device-code">${esc(link.userCode)}</span>
  <span class="code-hint" aria-hidden="true" data-hint="${esc(hint)}"></span>
</button>
<span class="visually-hidden" id="code-hint">${esc(hint)}</span>
<div class="wizard-actions">${button('Open Ardvale', 'open-link', 'primary')}${button('I approved it', 'poll-link', 'ghost')}${button(
    'Back',
    'onboarding-back',
    'text',
  )}</div>`;
}

// What the scanner does now that the guide started it: listening only while
// capture runs.
function scannerNow(state, readyStart) {
  if (needsAttention(state)) {
    return { tone: 'danger', title: 'Scanner needs a hand', text: captureDetailText((state.capture || {}).detail), pulse: false };
  }
  if (captureRunning(state)) return { tone: 'fresh', title: 'Listening for Albion', text: serverLabel(state.region), pulse: true };
  if (readyStart === 'starting' || readyStart === 'idle') {
    return { tone: 'muted', title: 'Starting the scanner', text: serverLabel(state.region), pulse: false };
  }
  const cap = state.capture || {};
  const text = cap.detail === CAPTURE_ENDED ? captureDetailText(cap.detail) : 'Open the scanner and start scanning there.';
  return { tone: 'muted', title: 'Scanning is off', text, pulse: false };
}

function ready(state, readyStart) {
  const autostart = Boolean(state.preferences && state.preferences.startWithWindows);
  const now = scannerNow(state, readyStart);
  const lead = now.pulse
    ? 'Leave the Companion running, open Albion, and view any city market. The first prices will appear here when traffic is found.'
    : 'The scanner is not reading Albion traffic now. Open the scanner to see why and to start it.';
  return `${intro('Scanner ready', 'Visit an Albion market', lead)}
<div class="listening is-${now.tone}">
  <span class="dot is-${now.tone}${now.pulse ? ' pulse' : ''}" aria-hidden="true"></span>
  <div><strong>${esc(now.title)}</strong><span>${esc(now.text)}</span></div>
</div>
${switchRow('onboard-autostart', AUTOSTART_LABEL, 'Keep the scanner available after you sign in.', autostart)}
<div class="wizard-actions">${button('Open the scanner', 'finish-onboarding', 'primary', 'btn-wide')}</div>`;
}

export function wizard({ state, step, link, linkEnded, readyStart, error, feedback, platform }) {
  const views = [
    welcome,
    () => driver(state, platform),
    () => connect(link, state.linkSave, linkEnded),
    () => ready(state, readyStart),
  ];
  const current = Math.min(Math.max(step, 0), 3);
  return `<div class="wizard">
<header class="wizard-header">${brand()}<span class="wizard-title">${SETUP_TITLE}</span></header>
<div class="wizard-card">
  <aside class="wizard-side">
    ${stepList(current, platform)}
    <p class="wizard-time">About 2 minutes</p>
  </aside>
  <main id="main" class="wizard-panel" tabindex="-1">
    <div class="wizard-content">
    ${banner(error)}
    ${views[current]()}
    </div>
    ${feedbackLine(feedback)}
  </main>
</div>
</div>`;
}
