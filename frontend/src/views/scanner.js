// The scanner page: status stage, notices, facts and the market visits.
import { captureAllowed, captureTexts, grantCommand } from '../capture-access.js';
import {
  captureDetailText,
  escapeHtml as esc,
  regionLabel,
  relativeTime,
  serverLabel,
} from '../format.js';
import { captureRunning, headerAction, lastErrorParts, needsAttention, positive, selectStatus, waitingReason } from '../status.js';
import { button, grantCommandBox, pageHeader } from './common.js';
import { t } from '../i18n.js';

// `detail` is the technical end of the text, shown after it and smaller.
function notice(mark, tone, title, text, detail = '') {
  const small = detail ? `<p class="notice-detail">${esc(detail)}</p>` : '';
  return `<li class="notice is-${tone}">
  <span class="notice-mark" aria-hidden="true">${mark}</span>
  <div><strong>${esc(title)}</strong><p>${esc(text)}</p>${small}</div>
</li>`;
}


function notices(state) {
  const capture = state.capture || {};
  const delivery = state.delivery || {};
  const items = [];
  if (delivery.lastError && !capture.regionConflict) {
    const parts = lastErrorParts(delivery);
    items.push(notice('×', 'danger', t('scanner.lastSendFailed'), parts.text, parts.detail));
  }
  if (positive(delivery.queuedBatches)) {
    const reason = waitingReason(state);
    items.push(
      notice(
        '↻',
        'aging',
        t('scanner.pricesWaiting', { count: delivery.queuedObservations }),
        reason.held || !captureRunning(state) ? reason.text : t('scanner.scanningContinues', { reason: reason.text }),
      ),
    );
  }
  if (positive(delivery.droppedObservations)) {
    items.push(
      notice(
        '×',
        'danger',
        t('scanner.discarded', { count: delivery.droppedObservations }),
        t('scanner.discardedText'),
      ),
    );
  }
  if (items.length === 0) return '';
  return `<ul class="notices" aria-label="${esc(t('scanner.notices'))}">${items.join('')}</ul>`;
}

// On Linux a program without the capture right gets no traffic whatever its
// status says, so the way to grant it is shown whenever the right is missing.
function grantNotice(capture) {
  const texts = captureTexts('linux');
  return `<div class="grant">
  <strong>${esc(texts.missing)}</strong>
  <p>${esc(texts.missingText)}</p>
  ${grantCommandBox(grantCommand(capture.detail))}
</div>
<div class="stage-actions">${button(t('common.checkAgain'), 'recheck', 'primary')}</div>`;
}

function stage(state, now, platform) {
  const capture = state.capture || {};
  const status = selectStatus(state);
  let detail = `<p class="status-detail">${esc(status.detail)}</p>`;
  let actions = '';
  if (platform !== 'windows' && !captureAllowed(state)) {
    // The notice explains the cause; the program's own line would repeat it.
    if (status.detail === captureDetailText(capture.detail)) detail = '';
    actions = grantNotice(capture);
  } else if (needsAttention(state)) {
    actions =
      platform === 'windows'
        ? `<div class="stage-actions">${button(t('common.getNpcap'), 'get-npcap', 'primary')}${button(t('common.checkAgain'), 'recheck')}</div>`
        : `<div class="stage-actions">${button(t('common.checkAgain'), 'recheck')}</div>`;
  } else if (capture.regionConflict) {
    actions = `<div class="stage-actions">${button(t('scanner.useRegion', { region: regionLabel(capture.detectedRegion) }), 'confirm-region', 'primary')}</div>`;
  }
  const delivery = state.delivery || {};
  const session = state.session || {};
  return `<section class="stage-wrap" aria-labelledby="status-headline">
  <div class="stage is-${status.tone}">
    <div class="orbit" aria-hidden="true"><span class="orbit-ring"></span><span class="orbit-core"></span><span class="orbit-satellite"></span></div>
    <div class="stage-text">
      <p class="chip is-${status.tone}"><span class="dot is-${status.tone}" aria-hidden="true"></span>${esc(status.label)}</p>
      <h2 class="status-headline" id="status-headline">${esc(status.headline)}</h2>
      ${detail}
      ${actions}
    </div>
  </div>
  <dl class="facts">
    <div class="fact"><dt>${esc(t('scanner.lastSent'))}</dt><dd>${esc(relativeTime(delivery.lastUploadAt, now))}</dd></div>
    <div class="fact"><dt>${esc(t('scanner.sentThisSession'))}</dt><dd>${esc(t('scanner.sentPrices', { count: session.uploaded }))}</dd></div>
    <div class="fact"><dt>${esc(t('scanner.region'))}</dt><dd>${esc(regionLabel(state.region))}</dd></div>
  </dl>
</section>`;
}

// "market" is the program's delivered batch; "upload" and "region" are the preview's.
const MARK_TONES = { market: 'fresh', upload: 'fresh', region: 'accent' };

function activityRow(row, now) {
  const item = row && typeof row === 'object' ? row : {};
  const tone = MARK_TONES[item.kind] || 'muted';
  return `<li class="visit">
  <span class="visit-mark is-${tone}" aria-hidden="true"></span>
  <div class="visit-text"><strong>${esc(item.title)}</strong><span>${esc(item.detail)}</span></div>
  <time datetime="${esc(item.at)}">${esc(relativeTime(item.at, now))}</time>
</li>`;
}

function emptyRow(title, text) {
  return `<li class="visit is-empty">
  <span class="visit-mark is-muted" aria-hidden="true"></span>
  <div class="visit-text"><strong>${esc(title)}</strong><span>${esc(text)}</span></div>
</li>`;
}

// Visits show once their batch is sent; until then the empty list says that
// prices wait, and for what, rather than that nothing was seen.
function noVisitsRow(state) {
  const delivery = state.delivery || {};
  if (positive(delivery.queuedBatches)) {
    return emptyRow(
      t('scanner.visitsWaiting'),
      t('scanner.visitsWaitingText', { count: delivery.queuedObservations, reason: waitingReason(state).text }),
    );
  }
  return emptyRow(t('scanner.noVisits'), t('scanner.noVisitsText'));
}

// The sums of the delivered visits below: what was sent, and how much of it
// the service holds for review. Prices still waiting are counted in their notice.
function activityTotal(session) {
  if (positive(session.quarantined)) {
    return t('scanner.deliveredHeld', { delivered: session.observations, held: session.quarantined });
  }
  return t('scanner.delivered', { delivered: session.observations });
}

function activity(state, now) {
  const rows = state.activity.length ? state.activity.map((row) => activityRow(row, now)).join('') : noVisitsRow(state);
  const session = state.session || {};
  return `<section class="activity" aria-labelledby="activity-heading">
  <div class="activity-head">
    <div><p class="section-label">${esc(t('scanner.thisSession'))}</p><h2 class="section-title" id="activity-heading">${esc(t('scanner.marketVisits'))}</h2></div>
    <p class="activity-total">${esc(activityTotal(session))}</p>
  </div>
  <ol class="visits">${rows}</ol>
</section>`;
}

export function scannerPage({ state, now, platform }) {
  const head = headerAction(state);
  // The stage offers the check itself, beside the explanation of what is wrong.
  const offersCheck = needsAttention(state) || (platform !== 'windows' && !captureAllowed(state));
  const headButton = head.action === 'recheck' && offersCheck ? '' : button(head.label, head.action, 'ghost', 'header-action', ' data-key="header-action"');
  return `<div class="page page-scanner">
${pageHeader(serverLabel(state.region), t('scanner.title'), headButton)}
${notices(state)}
${stage(state, now, platform)}
${activity(state, now)}
</div>`;
}
