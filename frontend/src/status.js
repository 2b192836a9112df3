// Which status the scanner stage shows. The first matching row wins.
import { CAPTURE_ENDED, captureDetailText, deliveryDetailText, regionKnown, regionLabel } from './format.js';
import { t } from './i18n.js';

function capture(state) {
  return (state && state.capture) || {};
}

function delivery(state) {
  return (state && state.delivery) || {};
}

// Capture cannot work: it failed, or it waits for the driver or the right to
// capture that is missing (a capture file replays without either).
export function needsAttention(state) {
  const cap = capture(state);
  return cap.status === 'unavailable' || cap.status === 'error' || waitsForDriver(state);
}

// A run that ended by itself (a capture file replayed to its end) did not
// need the driver, and Start runs it again.
function waitsForDriver(state) {
  const cap = capture(state);
  return cap.npcapInstalled === false && !captureRunning(state) && cap.detail !== CAPTURE_ENDED;
}

// Capture reads traffic now ("waiting" is the preview's word for a running
// capture that has not seen the game yet).
export function captureRunning(state) {
  const status = capture(state).status;
  return status === 'running' || status === 'waiting';
}

// The service refused this computer's token: nothing sends until it is linked again.
export function tokenRefused(state) {
  return capture(state).action === 'reconnect';
}

export function positive(value) {
  return typeof value === 'number' && value > 0;
}

export function selectStatus(state) {
  const cap = capture(state);
  if (needsAttention(state)) {
    return { tone: 'danger', label: t('status.attention.label'), headline: t('status.attention.headline'), detail: captureDetailText(cap.detail) };
  }
  if (tokenRefused(state)) {
    return {
      tone: 'danger',
      label: t('status.refused.label'),
      headline: t('status.refused.headline'),
      detail: captureRunning(state) ? t('status.refused.running') : t('status.refused.off'),
    };
  }
  if (cap.regionConflict) {
    const regions = { saved: regionLabel(state.region), detected: regionLabel(cap.detectedRegion) };
    return {
      tone: 'danger',
      label: t('status.conflict.label'),
      headline: t('status.conflict.headline'),
      detail: t(captureRunning(state) ? 'status.conflict.running' : 'status.conflict.off', regions),
    };
  }
  if (positive(delivery(state).queuedBatches) && delivery(state).detail) {
    // They wait for something that comes by itself, not for Ardvale.
    return {
      tone: 'aging',
      label: t('status.held.label'),
      headline: t('status.waiting.headline'),
      detail: deliveryDetailText(delivery(state).detail),
    };
  }
  // Only while capture runs is traffic still read; otherwise the paused or
  // stopped status below says what is true, and the notice counts what waits.
  if (positive(delivery(state).queuedBatches) && captureRunning(state)) {
    return {
      tone: 'aging',
      label: t('status.offline.label'),
      headline: t('status.waiting.headline'),
      detail: t('status.offline.detail'),
    };
  }
  if (state.phase === 'paused' || cap.status === 'paused') {
    return {
      tone: 'muted',
      label: t('status.paused.label'),
      headline: t('status.paused.headline'),
      detail: t('status.paused.detail'),
    };
  }
  if (captureStopped(state)) {
    return {
      tone: 'muted',
      label: t('status.stopped.label'),
      headline: t('status.stopped.headline'),
      detail: cap.detail === CAPTURE_ENDED ? captureDetailText(cap.detail) : t('status.stopped.detail'),
    };
  }
  if (!cap.gameDetected || cap.status === 'waiting') {
    return {
      tone: 'aging',
      label: t('status.waitingGame.label'),
      headline: t('status.waitingGame.headline'),
      detail: captureDetailText(cap.detail),
    };
  }
  return {
    tone: 'fresh',
    label: t('status.scanning.label'),
    headline: t('status.scanning.headline'),
    detail: captureDetailText(cap.detail),
  };
}

// What queued prices wait for, as the state tells it: the user's confirmation
// of the detected server, a new link for a refused computer, the program's
// own reason for holding them, or else the service.
export function waitingReason(state) {
  const cap = capture(state);
  if (cap.regionConflict) {
    const region = regionKnown(cap.detectedRegion) ? regionLabel(cap.detectedRegion) : t('region.theServer');
    return { held: false, text: t('waiting.confirm', { region }) };
  }
  if (tokenRefused(state)) return { held: false, text: t('waiting.reconnect') };
  const detail = delivery(state).detail;
  if (detail) return { held: true, text: deliveryDetailText(detail) };
  return { held: false, text: t('waiting.reachable') };
}

// Nothing listens: the program has not started capture, or a run ended by itself.
// The program suggests "start" then; a stopped status counts too, for states without an action.
export function captureStopped(state) {
  const cap = capture(state);
  return cap.action === 'start' || cap.status === 'stopped';
}

// The scanner header's one button follows the action the program suggests,
// so that a stopped capture offers Start and never Pause.
export function headerAction(state) {
  // Without the driver or the right to capture, resuming would capture nothing.
  if (waitsForDriver(state)) return { action: 'recheck', label: t('common.checkAgain') };
  if (state.phase === 'paused' || capture(state).action === 'resume') return { action: 'resume', label: t('action.resume') };
  // The service refused this computer's token: only a new link helps.
  if (tokenRefused(state)) return { action: 'reconnect', label: t('action.reconnect') };
  if (needsAttention(state)) return { action: 'recheck', label: t('common.checkAgain') };
  if (captureStopped(state)) return { action: 'start', label: t('action.start') };
  return { action: 'pause', label: t('action.pause') };
}

// The program's sentence for the kind of failure first, in words a player
// understands; the error's own technical message after it.
export function lastErrorParts(delivery) {
  const text = typeof delivery.lastError === 'string' ? delivery.lastError : '';
  const detail = typeof delivery.lastErrorDetail === 'string' ? delivery.lastErrorDetail : '';
  if (!detail || !text.endsWith(detail) || text.length === detail.length) return { text, detail: '' };
  return { text: text.slice(0, text.length - detail.length).trim(), detail };
}
