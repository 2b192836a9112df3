// Which status the scanner stage shows. The first matching row wins.
import { CAPTURE_ENDED, captureDetailText, deliveryDetailText, regionKnown, regionLabel } from './format.js';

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
    return { tone: 'danger', label: 'Needs attention', headline: 'Scanner needs a hand', detail: captureDetailText(cap.detail) };
  }
  if (tokenRefused(state)) {
    return {
      tone: 'danger',
      label: 'Not sending',
      headline: 'Ardvale refused this computer',
      detail: captureRunning(state)
        ? 'Scanning continues and prices wait on this computer. Reconnect this computer to send them.'
        : 'Nothing is sent until you reconnect this computer.',
    };
  }
  if (cap.regionConflict) {
    const detected = regionLabel(cap.detectedRegion);
    return {
      tone: 'danger',
      label: 'Uploads paused',
      headline: 'Saved server does not match Albion',
      detail:
        `This computer is saved as ${regionLabel(state.region)}, and Albion is running on ${detected}. ` +
        (captureRunning(state)
          ? `Scanning continues, and nothing is sent until you confirm ${detected}.`
          : `Scanning is off, and nothing is sent until you confirm ${detected}.`),
    };
  }
  if (positive(delivery(state).queuedBatches) && delivery(state).detail) {
    // They wait for something that comes by itself, not for Ardvale.
    return {
      tone: 'aging',
      label: 'Waiting to send',
      headline: 'Recent prices are waiting',
      detail: deliveryDetailText(delivery(state).detail),
    };
  }
  // Only while capture runs is traffic still read; otherwise the paused or
  // stopped status below says what is true, and the notice counts what waits.
  if (positive(delivery(state).queuedBatches) && captureRunning(state)) {
    return {
      tone: 'aging',
      label: 'Sending when online',
      headline: 'Recent prices are waiting',
      detail:
        'Albion traffic is still being read. Useful batches retry for 15 minutes; ' +
        'older prices are discarded instead of being sent as current.',
    };
  }
  if (state.phase === 'paused' || cap.status === 'paused') {
    return {
      tone: 'muted',
      label: 'Paused',
      headline: 'Market scanning is paused',
      detail: 'Resume when you want to share market visits again.',
    };
  }
  if (captureStopped(state)) {
    return {
      tone: 'muted',
      label: 'Stopped',
      headline: 'Scanning is off',
      detail:
        cap.detail === CAPTURE_ENDED
          ? captureDetailText(cap.detail)
          : 'Start scanning to read market prices from Albion while you play.',
    };
  }
  if (!cap.gameDetected || cap.status === 'waiting') {
    return { tone: 'aging', label: 'Waiting for Albion', headline: 'Ready for your next market visit', detail: captureDetailText(cap.detail) };
  }
  return { tone: 'fresh', label: 'Scanning', headline: 'Your market visits are flowing', detail: captureDetailText(cap.detail) };
}

// What queued prices wait for, as the state tells it: the user's confirmation
// of the detected server, a new link for a refused computer, the program's
// own reason for holding them, or else the service.
export function waitingReason(state) {
  const cap = capture(state);
  if (cap.regionConflict) {
    const detected = regionKnown(cap.detectedRegion) ? regionLabel(cap.detectedRegion) : 'the server';
    return { held: false, text: `They will send when you confirm ${detected}.` };
  }
  if (tokenRefused(state)) return { held: false, text: 'They will send when you reconnect this computer.' };
  const detail = delivery(state).detail;
  if (detail) return { held: true, text: deliveryDetailText(detail) };
  return { held: false, text: 'They will send when Ardvale is reachable.' };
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
  if (waitsForDriver(state)) return { action: 'recheck', label: 'Check again' };
  if (state.phase === 'paused' || capture(state).action === 'resume') return { action: 'resume', label: 'Resume scanning' };
  // The service refused this computer's token: only a new link helps.
  if (tokenRefused(state)) return { action: 'reconnect', label: 'Reconnect this computer' };
  if (needsAttention(state)) return { action: 'recheck', label: 'Check again' };
  if (captureStopped(state)) return { action: 'start', label: 'Start scanning' };
  return { action: 'pause', label: 'Pause scanning' };
}

// The program's sentence for the kind of failure first, in words a player
// understands; the error's own technical message after it.
export function lastErrorParts(delivery) {
  const text = typeof delivery.lastError === 'string' ? delivery.lastError : '';
  const detail = typeof delivery.lastErrorDetail === 'string' ? delivery.lastErrorDetail : '';
  if (!detail || !text.endsWith(detail) || text.length === detail.length) return { text, detail: '' };
  return { text: text.slice(0, text.length - detail.length).trim(), detail };
}
