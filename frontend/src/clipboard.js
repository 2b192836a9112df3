// Writes text to the clipboard: the asynchronous clipboard first, the older
// copy command when that is missing or refused.
import { t } from './i18n.js';

function copyCommand(doc, text) {
  if (!doc || typeof doc.execCommand !== 'function') return false;
  const area = doc.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.setAttribute('aria-hidden', 'true');
  area.className = 'clipboard-buffer';
  doc.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = doc.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

export function createClipboard(win) {
  return async function writeText(text) {
    const clipboard = win.navigator && win.navigator.clipboard;
    if (clipboard && typeof clipboard.writeText === 'function') {
      try {
        await clipboard.writeText(text);
        return;
      } catch (failure) {
        if (copyCommand(win.document, text)) return;
        throw failure;
      }
    }
    if (!copyCommand(win.document, text)) throw new Error(t('error.noClipboard'));
  };
}
