// Text formats shared by every view.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', "'": '&#39;', '"': '&quot;' };

export function escapeHtml(value) {
  if (value === undefined || value === null) return '';
  return String(value).replace(/[&<>'"]/g, (ch) => ENTITIES[ch]);
}

const grouping = new Intl.NumberFormat('en-US');

// 1842 -> "1 842" with a thin space (U+2009) between the groups.
export function formatNumber(value) {
  const n = typeof value === 'number' ? value : Number(value);
  return grouping.format(Number.isFinite(n) ? n : 0).replace(/,/g, '\u2009');
}

export const NO_UPLOAD_YET = 'No prices sent yet';

export function relativeTime(at, now = Date.now()) {
  if (typeof at !== 'string' || at === '') return NO_UPLOAD_YET;
  const then = Date.parse(at);
  if (Number.isNaN(then)) return NO_UPLOAD_YET;
  const seconds = Math.max(0, Math.floor((now - then) / 1000));
  if (seconds < 60) return `${seconds} s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} m ago`;
  return `${Math.floor(seconds / 3600)} h ago`;
}

export const FALLBACK_ERROR = 'Something went wrong. Check your connection and try again.';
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
  if (message === '') return FALLBACK_ERROR;
  return Array.from(message).slice(0, MAX_ERROR_LENGTH).join('');
}

export function regionKnown(region) {
  return typeof region === 'string' && region !== '' && region !== 'unknown';
}

export function regionLabel(region) {
  return regionKnown(region) ? region : 'not detected yet';
}

export function serverLabel(region) {
  return regionKnown(region) ? `${region} server` : 'Server not detected yet';
}
