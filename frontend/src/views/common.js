// Markup pieces used by more than one view.
import { PLATFORM } from '../config.js';
import { t } from '../i18n.js';
import { escapeHtml as esc } from '../format.js';

export function brand() {
  return `<div class="brand" role="group" aria-label="Ardvale Companion">
  <span class="brand-mark" aria-hidden="true">A</span>
  <span class="brand-words" aria-hidden="true"><span class="brand-name">Ardvale</span><span class="brand-sub">Companion</span></span>
</div>`;
}

export function banner(error) {
  if (!error) return '';
  return `<div class="banner" role="alert">
  <div class="banner-text"><strong>${esc(t('common.bannerTitle'))}</strong><p>${esc(error)}</p></div>
  <button type="button" class="btn btn-text" data-action="dismiss-error" aria-label="${esc(t('common.dismissError'))}">${esc(t('common.dismiss'))}</button>
</div>`;
}

// The status line for confirmations, for the eye; the page's announcer
// (announce.js) says the same text to assistive technology.
export function feedbackLine(text) {
  return `<p class="feedback" data-key="feedback">${esc(text)}</p>`;
}

// `attributes` is fixed markup from the views, never a value from outside.
export function button(label, action, kind = 'ghost', extra = '', attributes = '') {
  return `<button type="button" class="btn btn-${kind}${extra ? ` ${extra}` : ''}" data-action="${esc(action)}"${attributes}>${esc(label)}</button>`;
}

export function pageHeader(label, title, aside = '') {
  return `<header class="page-header">
  <div><p class="section-label">${esc(label)}</p><h1 class="page-title" tabindex="-1">${esc(title)}</h1></div>
  ${aside}
</header>`;
}

// How the page names starting with the operating system.
export function autostartLabel(platform = PLATFORM) {
  return t(platform === 'windows' ? 'settings.autostart.windows' : 'settings.autostart.linux');
}

// A checkbox drawn as a switch, inside a row with a title and a hint: the
// title names the switch, the hint describes it. A disabled switch is off
// and says why in its hint.
export function switchRow(id, title, hint, checked, disabled = false) {
  return `<div class="switch-row${disabled ? ' is-disabled' : ''}">
  <div class="switch-text"><label for="${esc(id)}">${esc(title)}</label><span id="${esc(id)}-hint">${esc(hint)}</span></div>
  <input type="checkbox" class="switch" role="switch" id="${esc(id)}" aria-describedby="${esc(id)}-hint"${checked ? ' checked' : ''}${disabled ? ' disabled' : ''} />
</div>`;
}

// The command that grants this program the right to capture, with a button
// that copies exactly that text.
export function grantCommandBox(command) {
  return `<div class="command">
  <code class="command-text">${esc(command)}</code>
  <button type="button" class="btn btn-ghost command-copy" data-action="copy-grant-command" aria-label="${esc(t('common.copyCommand'))}">${esc(t('common.copy'))}</button>
</div>`;
}
