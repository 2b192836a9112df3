// The sample state the page shows without the program, and until the
// program's first state arrives. Query parameters pick a variant.
import { PRODUCT_VERSION } from './config.js';
import { t } from './i18n.js';

const THEMES = ['light', 'dark', 'system'];
const PAGES = ['settings', 'about', 'developer'];

function ago(now, seconds) {
  return new Date(Math.floor(now / 1000) * 1000 - seconds * 1000).toISOString().replace('.000Z', 'Z');
}

export const SCANNER_READY_DETAIL = 'Scanner is ready. Open Albion and visit any market.';

// What the program says on Linux when it may not capture, with a sample install path.
export const SAMPLE_NO_CAPTURE_RIGHT_DETAIL =
  'this program may not capture network traffic; start it again after granting it the right once with: ' +
  "sudo setcap cap_net_raw,cap_net_admin=eip '/home/mira/.local/opt/ardvale-companion-0.64.0/bin/ardvale-companion'";

// The texts of a missing capture driver (Windows) or capture right (Linux).
const MISSING_CAPTURE = {
  windows: { detail: 'Npcap is missing. The scanner cannot read Albion traffic yet.', lastError: 'Npcap was not found' },
  linux: { detail: SAMPLE_NO_CAPTURE_RIGHT_DETAIL, lastError: 'capture is not allowed for this program' },
};

export function sampleState(now) {
  return {
    phase: 'scanning',
    linked: true,
    accountLabel: "Mira's desktop",
    region: 'europe',
    capture: {
      status: 'running',
      adapter: 'Ethernet',
      npcapInstalled: true,
      gameDetected: true,
      encrypted: false,
      detail: 'Albion traffic found. Market visits are being counted.',
      action: 'pause',
      detectedRegion: 'europe',
      regionConflict: false,
    },
    delivery: {
      queuedBatches: 0,
      queuedObservations: 0,
      droppedBatches: 0,
      droppedObservations: 0,
      lastUploadAt: ago(now, 78),
      lastError: '',
    },
    session: { startedAt: ago(now, 2780), observations: 1842, uploaded: 1842, quarantined: 3 },
    version: {
      current: PRODUCT_VERSION,
      latest: PRODUCT_VERSION,
      updateAvailable: false,
      downloadUrl: '',
      // The sample's latest version is the result of a check at start.
      checkedAt: ago(now, 2780),
      error: '',
      canCheck: true,
    },
    preferences: { startWithWindows: true, closeToTray: true, theme: 'dark' },
    activity: [
      { id: 'sample-4', kind: 'upload', title: 'Bridgewatch market sent', detail: '642 prices', count: 642, city: 'Bridgewatch', at: ago(now, 78) },
      { id: 'sample-3', kind: 'upload', title: 'Martlock market sent', detail: '518 prices', count: 518, city: 'Martlock', at: ago(now, 720) },
      { id: 'sample-2', kind: 'region', title: 'Europe confirmed', detail: 'Matched from Albion traffic', at: ago(now, 1560) },
      { id: 'sample-1', kind: 'capture', title: 'Scanner started', detail: 'Listening on Ethernet', at: ago(now, 2780) },
    ],
    developer: {
      enabled: false,
      decoderVersion: '2026.07.19',
      webviewVersion: '151.0.7922',
      npcapVersion: '1.83',
      operationCounts: { marketOrders: 1842, marketHistory: 48, bankCandidates: 2, unknown: 0 },
      mappingFailures: 0,
      recentLogs: [
        '00:42:18 upload accepted batch=49 rows=642',
        '00:42:17 decoded marketOrders rows=642 region=europe',
        '00:41:56 game traffic active adapter=Ethernet',
      ],
    },
  };
}

const VARIANTS = {
  scanning() {},
  onboarding(s, params, view, platform) {
    Object.assign(s, { phase: 'first_run', linked: false, accountLabel: '', activity: [] });
    const missing = params.get('npcap') === 'missing';
    Object.assign(s.capture, { status: 'stopped', npcapInstalled: !missing, gameDetected: false });
    if (missing && platform !== 'windows') s.capture.detail = SAMPLE_NO_CAPTURE_RIGHT_DETAIL;
  },
  linkerror(s, params, view) {
    Object.assign(s, { phase: 'first_run', linked: false, accountLabel: '' });
    s.capture.npcapInstalled = true;
    view.step = 2;
    view.error = t('error.noCode');
  },
  waiting(s) {
    s.phase = 'ready';
    Object.assign(s.capture, { status: 'waiting', gameDetected: false, detail: SCANNER_READY_DETAIL });
    s.delivery.lastUploadAt = '';
    s.activity = s.activity.slice(2);
  },
  paused(s) {
    s.phase = 'paused';
    Object.assign(s.capture, { status: 'paused', detail: 'Scanning paused on this computer.', action: 'resume' });
  },
  attention(s, params, view, platform) {
    const texts = platform === 'windows' ? MISSING_CAPTURE.windows : MISSING_CAPTURE.linux;
    s.phase = 'attention';
    Object.assign(s.capture, { status: 'error', npcapInstalled: false, detail: texts.detail, action: 'recheck' });
    s.delivery.lastError = texts.lastError;
  },
  offline(s) {
    s.phase = 'attention';
    Object.assign(s.capture, { status: 'running', detail: 'Albion traffic is still being read.' });
    Object.assign(s.delivery, {
      queuedBatches: 4,
      queuedObservations: 1260,
      lastError: 'Ardvale could not be reached. Prices are waiting on this computer.',
    });
  },
  expired(s) {
    s.phase = 'scanning';
    s.capture.status = 'running';
    Object.assign(s.delivery, { droppedBatches: 2, droppedObservations: 320 });
  },
  // The texts the program really sends: console details and delivered batches.
  realtext(s) {
    s.capture.detail = 'listening for Albion traffic';
    s.activity = [
      { id: 'market-2', kind: 'market', title: 'Market scan delivered', detail: '642 accepted, 0 held for review', count: 642, at: s.activity[0].at },
      { id: 'market-1', kind: 'market', title: 'Market scan delivered', detail: '515 accepted, 3 held for review', count: 518, at: s.activity[1].at },
    ];
  },
  // A capture run that ended by itself; the program suggests starting again.
  stopped(s) {
    s.phase = 'ready';
    Object.assign(s.capture, { status: 'stopped', gameDetected: false, detail: 'capture ended; press r to start again', action: 'start' });
  },
  conflict(s) {
    s.region = 'west';
    Object.assign(s.capture, {
      detail: 'scanning; uploads paused for region confirmation',
      action: 'confirm-region',
      detectedRegion: 'europe',
      regionConflict: true,
    });
    // Batches scanned since the conflict began wait for the confirmation.
    Object.assign(s.delivery, { queuedBatches: 3, queuedObservations: 75 });
  },
  // Values without break points, as long as a user or the program may make
  // them: account label, regions, operation names, error and log lines.
  long(s) {
    const word = (stem, times) => stem.repeat(times);
    s.accountLabel = word('MiraWorkstationInTheAttic', 5);
    s.region = word('westeuropeanmarkets', 4);
    Object.assign(s.capture, {
      detail: word('waitingForTheCaptureBackend', 6),
      action: 'confirm-region',
      detectedRegion: word('northamericanmarkets', 4),
      regionConflict: true,
    });
    s.delivery.lastError = `upload rejected: ${word('x', 400)}`;
    s.activity[0] = { ...s.activity[0], title: word('FortSterlingPortalMarket', 5), detail: word('642accepted', 12) };
    s.developer.enabled = true;
    s.developer.operationCounts = { [word('marketOrdersFromTheAuctionHouse', 4)]: 123456789, marketHistory: 48 };
    s.developer.recentLogs = [`00:42:18 ${word('uploadAcceptedBatch49Rows642', 8)}`];
  },
  // Shown on the about page (page=about).
  update(s) {
    Object.assign(s.version, { latest: '0.99.0', updateAvailable: true, checkedAt: s.session.startedAt });
  },
  developer(s, params, view) {
    s.developer.enabled = true;
    view.page = 'developer';
  },
};

// The language the preview is asked for (`?lang=en-XA`), or ''.
export function previewLanguage(search) {
  return new URLSearchParams(search || '').get('lang') || '';
}

// Builds the preview from the page address's query string. Returns the state
// and the page variables that a variant sets (page, wizard step, error text).
export function previewFromQuery(search, now, platform = 'linux') {
  const params = new URLSearchParams(search || '');
  const state = sampleState(now);
  if (platform !== 'windows') state.developer.npcapVersion = '1.10.3';
  const page = params.get('page');
  const view = { page: PAGES.includes(page) ? page : 'scanner', step: 0, error: '' };
  const theme = params.get('theme');
  if (THEMES.includes(theme)) state.preferences.theme = theme;
  const variant = Object.hasOwn(VARIANTS, params.get('state')) ? params.get('state') : 'scanning';
  VARIANTS[variant](state, params, view, platform);
  return { state, ...view };
}
