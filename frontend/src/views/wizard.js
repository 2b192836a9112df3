// The first-run wizard: welcome, capture driver, account link, ready.
import { PLATFORM } from '../config.js';
import { captureAllowed, captureTexts, grantCommand } from '../capture-access.js';
import { CAPTURE_ENDED, captureDetailText, escapeHtml as esc, serverLabel } from '../format.js';
import { captureRunning, needsAttention } from '../status.js';
import { t } from '../i18n.js';
import { autostartLabel, banner, brand, button, feedbackLine, grantCommandBox, switchRow } from './common.js';

function stepList(current, platform) {
  const steps = [t('wizard.step.welcome'), captureTexts(platform).stepName, t('wizard.step.connect'), t('wizard.step.ready')];
  const items = steps.map((name, index) => {
    const state = index < current ? 'is-done' : index === current ? 'is-current' : 'is-next';
    const badge = index < current ? '✓' : String(index + 1);
    return `<li class="step ${state}"${index === current ? ' aria-current="step"' : ''}>
  <span class="step-badge" aria-hidden="true">${badge}</span><span class="step-name">${esc(name)}</span>${
    index < current ? `<span class="visually-hidden">${esc(t('wizard.stepDone'))}</span>` : ''
  }
</li>`;
  }).join('');
  return `<ol class="steps" aria-label="${esc(t('wizard.steps'))}">${items}</ol>`;
}

function intro(label, title, lead) {
  return `<div class="wizard-intro">
<p class="section-label">${esc(label)}</p>
<h1 class="page-title" tabindex="-1">${esc(title)}</h1>
<p class="lead">${esc(lead)}</p>
</div>`;
}

function welcome() {
  const promise = (title, text) =>
    `<li><span class="promise-mark" aria-hidden="true">✓</span><div><strong>${esc(t(title))}</strong><span>${esc(t(text))}</span></div></li>`;
  return `${intro(t('wizard.welcome.label'), t('wizard.welcome.title'), t('wizard.welcome.lead'))}
<ul class="promises">
  ${promise('wizard.welcome.readOnly', 'wizard.welcome.readOnlyText')}
  ${promise('wizard.welcome.account', 'wizard.welcome.accountText')}
</ul>
<div class="wizard-actions">${button(t('wizard.welcome.next'), 'onboarding-next', 'primary', 'btn-wide')}</div>`;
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
  let actions = button(t('wizard.continue'), 'onboarding-next', 'primary');
  if (!installed) {
    actions = linux
      ? button(t('common.checkAgain'), 'recheck-npcap', 'primary')
      : `${button(t('common.getNpcap'), 'get-npcap', 'primary')}${button(t('common.checkAgain'), 'recheck-npcap', 'ghost')}`;
  }
  return `${intro(texts.label, installed ? texts.readyTitle : texts.missingTitle, texts.lead)}
${check}
${command}
<div class="wizard-actions">${actions}${button(t('common.back'), 'onboarding-back', 'text')}</div>`;
}

// An approved link that the program is still saving: it waits while the
// desktop's keyring asks to be unlocked, and a save that failed is tried again
// by the user (a keyring that asked would ask again at every background poll).
function savingLink(linkSave) {
  if (linkSave === 'failed') {
    return `${intro(t('wizard.connect.label'), t('wizard.save.title'), t('wizard.save.lead'))}
<div class="wizard-actions">${button(t('common.tryAgain'), 'poll-link', 'primary')}</div>`;
  }
  return `${intro(t('wizard.connect.label'), t('wizard.keyring.title'), t('wizard.keyring.lead'))}
<div role="status">${checkLine('aging', '!', t('wizard.keyring.asking'), t('wizard.keyring.askingText'))}</div>`;
}

// Why there is no code to show: it expired, it was denied in the browser,
// or asking for one failed (the banner says why).
const NO_CODE = {
  expired: ['wizard.expired.title', 'wizard.expired.lead', 'wizard.newCode'],
  denied: ['wizard.denied.title', 'wizard.denied.lead', 'wizard.newCode'],
  '': ['wizard.noCode.title', 'wizard.noCode.lead', 'common.tryAgain'],
};

// The code's lifetime as the service gave it.
export function codeLifetime(link) {
  const seconds = Number.isInteger(link.expiresIn) && link.expiresIn > 0 ? link.expiresIn : 600;
  if (seconds < 60) return t('wizard.lifetime.seconds', { seconds });
  return t('wizard.lifetime.minutes', { minutes: Math.round(seconds / 60) });
}

function connect(link, linkSave, linkEnded) {
  if (linkSave === 'keyring-asking' || linkSave === 'failed') return savingLink(linkSave);
  if (!link) {
    const [title, lead, retry] = NO_CODE[Object.hasOwn(NO_CODE, linkEnded) ? linkEnded : ''];
    return `${intro(t('wizard.connect.label'), t(title), t(lead))}
<div class="wizard-actions">${button(t(retry), 'retry-link', 'primary')}${button(t('common.back'), 'onboarding-back', 'text')}</div>`;
  }
  // The button's name is the code, which is all of its visible text (the hint
  // is drawn from its attribute); the hint, lifetime included, is its description.
  const hint = t('wizard.code.hint', { lifetime: codeLifetime(link) });
  return `${intro(t('wizard.connect.label'), t('wizard.code.title'), t('wizard.code.lead'))}
<button type="button" class="code-button" data-action="copy-code" aria-label="${esc(t('wizard.code.copy', { code: link.userCode ?? '' }))}" aria-describedby="code-hint">
  <span class="device-code">${esc(link.userCode)}</span>
  <span class="code-hint" aria-hidden="true" data-hint="${esc(hint)}"></span>
</button>
<span class="visually-hidden" id="code-hint">${esc(hint)}</span>
<div class="wizard-actions">${button(t('wizard.code.open'), 'open-link', 'primary')}${button(t('wizard.code.approved'), 'poll-link', 'ghost')}${button(
    t('common.back'),
    'onboarding-back',
    'text',
  )}</div>`;
}

// What the scanner does now that the guide started it: listening only while
// capture runs.
function scannerNow(state, readyStart) {
  if (needsAttention(state)) {
    return { tone: 'danger', title: t('status.attention.headline'), text: captureDetailText((state.capture || {}).detail), pulse: false };
  }
  if (captureRunning(state)) return { tone: 'fresh', title: t('wizard.now.listening'), text: serverLabel(state.region), pulse: true };
  if (readyStart === 'starting' || readyStart === 'idle') {
    return { tone: 'muted', title: t('wizard.now.starting'), text: serverLabel(state.region), pulse: false };
  }
  const cap = state.capture || {};
  const text = cap.detail === CAPTURE_ENDED ? captureDetailText(cap.detail) : t('wizard.now.offText');
  return { tone: 'muted', title: t('wizard.now.off'), text, pulse: false };
}

function ready(state, readyStart) {
  const autostart = Boolean(state.preferences && state.preferences.startWithWindows);
  const now = scannerNow(state, readyStart);
  const lead = now.pulse
    ? t('wizard.ready.listeningLead')
    : t('wizard.ready.offLead');
  return `${intro(t('wizard.ready.label'), t('wizard.ready.title'), lead)}
<div class="listening is-${now.tone}">
  <span class="dot is-${now.tone}${now.pulse ? ' pulse' : ''}" aria-hidden="true"></span>
  <div><strong>${esc(now.title)}</strong><span>${esc(now.text)}</span></div>
</div>
${switchRow('onboard-autostart', autostartLabel(), t('wizard.ready.autostartHint'), autostart)}
<div class="wizard-actions">${button(t('wizard.ready.open'), 'finish-onboarding', 'primary', 'btn-wide')}</div>`;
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
<header class="wizard-header">${brand()}<span class="wizard-title">${esc(t(PLATFORM === 'windows' ? 'wizard.setupTitle.windows' : 'wizard.setupTitle.linux'))}</span></header>
<div class="wizard-card">
  <aside class="wizard-side">
    ${stepList(current, platform)}
    <p class="wizard-time">${esc(t('wizard.time'))}</p>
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
