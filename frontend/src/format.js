// Text formats shared by every view.
import { formatNumber, t } from './i18n.js';
import english from './locales/en.json';

export { formatNumber };

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', "'": '&#39;', '"': '&quot;' };

export function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>'"]/g, (ch) => ENTITIES[ch]);
}

// Intl.RelativeTimeFormat writes "59s ago" and "1 min. ago" in English; the
// page's short form ("59 s ago", "1 m ago") is the catalog's.
export function relativeTime(at, now = Date.now()) {
  if (typeof at !== 'string' || at === '') return t('time.noUpload');
  const then = Date.parse(at);
  if (Number.isNaN(then)) return t('time.noUpload');
  const seconds = Math.max(0, Math.floor((now - then) / 1000));
  if (seconds < 60) return t('time.secondsAgo', { seconds });
  if (seconds < 3600) return t('time.minutesAgo', { minutes: Math.floor(seconds / 60) });
  return t('time.hoursAgo', { hours: Math.floor(seconds / 3600) });
}

// The English banner text for a failure that came without words.
export const FALLBACK_ERROR = english['error.fallback'];
const MAX_ERROR_LENGTH = 240;

function messageOf(failure) {
  if (failure === undefined || failure === null) return '';
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

// The text shown in the error banner for a failed call.
export function errorText(failure) {
  const message = messageOf(failure)
    .trim()
    .replace(/^error:\s*/i, '')
    .trim();
  if (message === '') return t('error.fallback');
  const characters = Array.from(message);
  if (characters.length <= MAX_ERROR_LENGTH) return message;
  // A cut text says that it goes on.
  return `${characters.slice(0, MAX_ERROR_LENGTH - 1).join('')}…`;
}

export function regionKnown(region) {
  return typeof region === 'string' && region !== '' && region !== 'unknown';
}

// The program sends regions in lower case ("europe"); names read better capitalised.
function regionName(region) {
  return region.charAt(0).toUpperCase() + region.slice(1);
}

export function regionLabel(region) {
  return regionKnown(region) ? regionName(region) : t('region.notDetected');
}

export function serverLabel(region) {
  return regionKnown(region) ? t('region.server', { region: regionName(region) }) : t('region.serverNotDetected');
}

// The capture details that the program writes for its console, in the
// window's words: no keys to press, sentences that start with a capital.
export const CAPTURE_ENDED = 'capture ended; press r to start again';
const CAPTURE_DETAILS = {
  [CAPTURE_ENDED]: 'capture.detail.ended',
  'listening for Albion traffic': 'capture.detail.listening',
  'capture is already running': 'capture.detail.alreadyRunning',
  'scanning; uploads paused for region confirmation': 'capture.detail.uploadsWait',
  'waiting for Npcap': 'capture.detail.waitingNpcap',
};

export function captureDetailText(detail) {
  if (typeof detail !== 'string') return '';
  const text = detail.trim();
  if (Object.hasOwn(CAPTURE_DETAILS, text)) return t(CAPTURE_DETAILS[text]);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// Why queued batches wait when the service is not the reason, as the program
// writes it for its console ("2 batch(es) held until …"), in the window's words.
const HELD_REASONS = {
  'game traffic identifies the server region': 'delivery.heldFor.region',
  'this computer is linked': 'delivery.heldFor.linked',
  'their server region is detected and confirmed': 'delivery.heldFor.confirmed',
};

export function deliveryDetailText(detail) {
  if (typeof detail !== 'string') return '';
  const text = detail.trim();
  const held = /^(\d+) batch\(es\) held until (.+)$/.exec(text);
  if (!held) return captureDetailText(text);
  const count = Number(held[1]);
  // A reason the page does not know yet is shown as the program wrote it.
  const reason = Object.hasOwn(HELD_REASONS, held[2]) ? t(HELD_REASONS[held[2]]) : held[2];
  return t('delivery.held', { count, reason });
}
