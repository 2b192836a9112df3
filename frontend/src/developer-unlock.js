// The build number on the about page opens the developer page after a few
// presses; each press says how many are left, so that it is never a button
// that does nothing the user can see or hear.
import { DEVELOPER_UNLOCK_CLICKS } from './config.js';
import { t } from './i18n.js';

// What the presses so far leave to say: nothing before the first press and
// once the page is open.
export function unlockHint(presses) {
  const left = DEVELOPER_UNLOCK_CLICKS - presses;
  if (presses <= 0 || left <= 0) return '';
  return t('about.unlockHint', { left });
}
