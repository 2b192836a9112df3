// The settings page: start-up and tray switches, theme, account.
import { t } from '../i18n.js';
import { escapeHtml as esc } from '../format.js';
import { autostartLabel, button, pageHeader, switchRow } from './common.js';

// Closing to the tray needs an icon to come back from: on a desktop that
// shows none, the program ends when its window closes.
const THEMES = [
  ['system', 'settings.themeSystem'],
  ['light', 'settings.themeLight'],
  ['dark', 'settings.themeDark'],
];

// Logging out asks once more: the link can only be made again in the browser.
function accountRow(confirming, label) {
  if (confirming) {
    return `<div class="split-row logout-confirm" role="group" aria-labelledby="logout-question">
    <p id="logout-question"><strong>${esc(t('settings.logoutQuestion'))}</strong> ${esc(t('settings.logoutQuestionText'))}</p>
    <div class="row-actions">${button(t('settings.logout'), 'logout', 'danger')}${button(t('settings.cancel'), 'cancel-logout', 'ghost', '', ' data-autofocus')}</div>
  </div>`;
  }
  return `<div class="split-row">
    <p>${esc(t('settings.account', { account: label ?? '' }))}</p>
    ${button(t('settings.askLogout'), 'ask-logout', 'ghost')}
  </div>`;
}

export function settingsPage({ state, confirmLogout }) {
  const prefs = state.preferences || {};
  const radios = THEMES.map(
    ([value, label]) => `<label class="radio"><input type="radio" name="theme" value="${value}"${
      prefs.theme === value ? ' checked' : ''
    } /><span>${esc(t(label))}</span></label>`,
  ).join('');
  return `<div class="page page-settings">
${pageHeader(t('settings.label'), t('settings.title'))}
<section class="block" aria-labelledby="block-startup">
  <h2 class="section-title" id="block-startup">${esc(t('settings.startup'))}</h2>
  ${switchRow('autostart', autostartLabel(), t('settings.autostartHint'), prefs.startWithWindows)}
  ${
    prefs.trayAvailable === false
      ? switchRow('tray', t('settings.tray'), t('settings.noTrayHint'), false, true)
      : switchRow('tray', t('settings.tray'), t('settings.trayHint'), prefs.closeToTray)
  }
</section>
<section class="block" aria-labelledby="block-appearance">
  <h2 class="section-title" id="block-appearance">${esc(t('settings.appearance'))}</h2>
  <fieldset class="radios"><legend class="visually-hidden">${esc(t('settings.theme'))}</legend>${radios}</fieldset>
</section>
<section class="block" aria-labelledby="block-account">
  <h2 class="section-title" id="block-account">${esc(t('settings.connectedAccount'))}</h2>
  ${accountRow(confirmLogout, state.accountLabel)}
</section>
</div>`;
}
