// The settings page: start-up and tray switches, theme, account.
import { AUTOSTART_LABEL } from '../config.js';
import { escapeHtml as esc } from '../format.js';
import { button, pageHeader, switchRow } from './common.js';

// Closing to the tray needs an icon to come back from: on a desktop that
// shows none, the program ends when its window closes.
const TRAY_HINT = 'Closing this window leaves the scanner running.';
const NO_TRAY_HINT = 'This desktop shows no tray icon, so closing this window ends the program.';

const THEMES = [
  ['system', 'System'],
  ['light', 'Light'],
  ['dark', 'Dark'],
];

// Logging out asks once more: the link can only be made again in the browser.
function accountRow(confirming, label) {
  if (confirming) {
    return `<div class="split-row logout-confirm" role="group" aria-labelledby="logout-question">
    <p id="logout-question"><strong>Log out this computer?</strong> Scanning stops until this computer is linked again.</p>
    <div class="row-actions">${button('Log out', 'logout', 'danger')}${button('Cancel', 'cancel-logout', 'ghost', '', ' data-autofocus')}</div>
  </div>`;
  }
  return `<div class="split-row">
    <p>${esc(label)} on Ardvale. Logging out stops scanning until this computer is linked again.</p>
    ${button('Log out this computer', 'ask-logout', 'ghost')}
  </div>`;
}

export function settingsPage({ state, confirmLogout }) {
  const prefs = state.preferences || {};
  const radios = THEMES.map(
    ([value, label]) => `<label class="radio"><input type="radio" name="theme" value="${value}"${
      prefs.theme === value ? ' checked' : ''
    } /><span>${label}</span></label>`,
  ).join('');
  return `<div class="page page-settings">
${pageHeader('On this computer', 'Settings')}
<section class="block" aria-labelledby="block-startup">
  <h2 class="section-title" id="block-startup">Startup and tray</h2>
  ${switchRow('autostart', AUTOSTART_LABEL, 'Begin listening after you sign in to this computer.', prefs.startWithWindows)}
  ${
    prefs.trayAvailable === false
      ? switchRow('tray', 'Keep scanning in the tray', NO_TRAY_HINT, false, true)
      : switchRow('tray', 'Keep scanning in the tray', TRAY_HINT, prefs.closeToTray)
  }
</section>
<section class="block" aria-labelledby="block-appearance">
  <h2 class="section-title" id="block-appearance">Appearance</h2>
  <fieldset class="radios"><legend class="visually-hidden">Theme</legend>${radios}</fieldset>
</section>
<section class="block" aria-labelledby="block-account">
  <h2 class="section-title" id="block-account">Connected account</h2>
  ${accountRow(confirmLogout, state.accountLabel)}
</section>
</div>`;
}
