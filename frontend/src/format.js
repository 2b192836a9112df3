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
  return regionKnown(region) ? regionName(region) : 'not detected yet';
}

export function serverLabel(region) {
  return regionKnown(region) ? `${regionName(region)} server` : 'Server not detected yet';
}

// The capture details that the program writes for its console, in the
// window's words: no keys to press, sentences that start with a capital.
export const CAPTURE_ENDED = 'capture ended; press r to start again';
const CAPTURE_DETAILS = {
  [CAPTURE_ENDED]: 'Capture ended. Start scanning to read Albion traffic again.',
  'listening for Albion traffic': 'Listening for Albion traffic.',
  'capture is already running': 'Scanning is already running.',
  'scanning; uploads paused for region confirmation': 'Scanning continues; uploads wait until you confirm the server.',
  'waiting for Npcap': 'Waiting for Npcap.',
};

export function captureDetailText(detail) {
  if (typeof detail !== 'string') return '';
  const text = detail.trim();
  if (Object.hasOwn(CAPTURE_DETAILS, text)) return CAPTURE_DETAILS[text];
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// Why queued batches wait when the service is not the reason, as the program
// writes it for its console ("2 batch(es) held until …"), in the window's words.
const HELD_REASONS = {
  'game traffic identifies the server region': 'Albion traffic shows which server you play on',
  'this computer is linked': 'this computer is linked to your account',
  'their server region is detected and confirmed': 'you confirm the server they were scanned on',
};

export function deliveryDetailText(detail) {
  if (typeof detail !== 'string') return '';
  const text = detail.trim();
  const held = /^(\d+) batch\(es\) held until (.+)$/.exec(text);
  if (!held) return captureDetailText(text);
  const count = Number(held[1]);
  const reason = Object.hasOwn(HELD_REASONS, held[2]) ? HELD_REASONS[held[2]] : held[2];
  return `${formatNumber(count)} ${count === 1 ? 'batch' : 'batches'} held until ${reason}.`;
}
