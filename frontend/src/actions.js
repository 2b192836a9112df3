// What each action button does. Every action runs inside the dispatcher:
// program calls are awaited in turn, and a failure skips the rest.
import { captureAllowed, captureTexts, grantCommand } from './capture-access.js';
import {
  DEVELOPER_UNLOCK_CLICKS,
  DOWNLOAD_PAGE_URL,
  LINK_PAGE_URL,
  NPCAP_DOWNLOAD_URL,
  PRIVACY_PAGE_URL,
  SAMPLE_LINK_LIFETIME_MS,
  SAMPLE_USER_CODE,
} from './config.js';
import { unlockHint } from './developer-unlock.js';
import { t } from './i18n.js';
import { SCANNER_READY_DETAIL } from './preview.js';
import { isPlainObject, section } from './state.js';


// `app` holds the page variables (state, page, step, link, buildClicks, loadedAt, platform);
// `bridge`, `poll` and `clipboard` are the page's connections to the outside.
export function createActions({ app, bridge, poll, clipboard, takeState, traceTimer }) {
  const call = (name, ...args) => bridge.call(name, ...args);
  const preview = () => !bridge.present();

  // Without the program, a driver check always finds the driver.
  function previewDriverFound() {
    const capture = section(app.state, 'capture');
    capture.npcapInstalled = true;
    capture.status = 'waiting';
    capture.detail = SCANNER_READY_DETAIL;
  }

  function sampleLink() {
    return {
      userCode: SAMPLE_USER_CODE,
      verificationUrl: LINK_PAGE_URL,
      expiresAt: new Date(app.loadedAt + SAMPLE_LINK_LIFETIME_MS).toISOString().replace(/\.\d{3}Z$/, 'Z'),
    };
  }

  async function requestLink() {
    if (preview()) {
      app.link = sampleLink();
      app.linkEnded = '';
      app.linking = true;
      return app.link;
    }
    const result = await call('BeginDeviceLink');
    app.link = isPlainObject(result) ? result : null;
    if (app.link) app.linkEnded = '';
    // The program publishes the linked state before it answers the poll; the
    // wizard stays until the user opens the scanner, which starts capture.
    if (app.link) app.linking = true;
    return app.link;
  }

  async function requestLinkAndPoll() {
    if (!(await requestLink())) throw new Error(t('error.noCode'));
    if (bridge.present()) poll.start();
  }

  // The program's own label for this computer wins over the page's placeholder.
  function markApproved() {
    app.state.linked = true;
    if (!app.state.accountLabel) app.state.accountLabel = t('account.thisComputer');
    return reachReady();
  }

  // The guide's last step says the scanner listens, so reaching it starts
  // capture, once per link; a failure shows in the banner and the step says
  // that it is not listening.
  function reachReady() {
    app.step = 3;
    if (app.readyStart !== 'idle') return Promise.resolve();
    app.readyStart = 'starting';
    return call('Start').then(
      () => {
        app.readyStart = 'started';
        app.state.phase = 'scanning';
        Object.assign(section(app.state, 'capture'), { status: 'running', action: 'pause' });
      },
      (failure) => {
        app.readyStart = 'failed';
        throw failure;
      },
    );
  }

  // The code went out of use in the browser: it is taken off the screen.
  function endLink(status) {
    app.link = null;
    app.linkEnded = status;
    if (app.error === t('error.notApproved')) app.error = '';
  }

  const actions = {
    // Asks again for the state after the first request failed.
    async 'reload-state'() {
      const value = await call('Snapshot');
      if (!takeState(value)) throw new Error(t('error.noState'));
    },
    async start() {
      await call('Start');
      app.state.phase = 'scanning';
      Object.assign(section(app.state, 'capture'), { status: 'running', action: 'pause' });
    },
    async pause() {
      await call('Pause');
      app.state.phase = 'paused';
      section(app.state, 'capture').status = 'paused';
    },
    async resume() {
      await call('Resume');
      app.state.phase = 'scanning';
      section(app.state, 'capture').status = 'running';
    },
    async recheck() {
      const previewing = preview();
      await call('Recheck');
      if (previewing) previewDriverFound();
    },
    'get-npcap': () => call('OpenExternal', NPCAP_DOWNLOAD_URL),
    // The same command that the page shows, from the program's latest detail.
    async 'copy-grant-command'() {
      await clipboard(grantCommand((app.state.capture || {}).detail));
      app.feedback = t('feedback.commandCopied');
    },
    async 'confirm-region'() {
      const previewing = preview();
      await call('ConfirmRegion');
      if (previewing) {
        const capture = section(app.state, 'capture');
        app.state.region = capture.detectedRegion;
        capture.regionConflict = false;
        // The program would now send what waited for the confirmation.
        Object.assign(section(app.state, 'delivery'), { queuedBatches: 0, queuedObservations: 0 });
      }
    },

    // The token was refused: this computer is logged out and linked anew
    // through the wizard's Connect step.
    async reconnect() {
      await call('Logout');
      app.state.linked = false;
      app.state.phase = 'first_run';
      app.linking = false;
      app.link = null;
      app.linkEnded = '';
      app.readyStart = 'idle';
      app.step = 2;
      await requestLinkAndPoll();
    },
    'ask-logout': () => {
      app.confirmLogout = true;
    },
    'cancel-logout': () => {
      app.confirmLogout = false;
    },
    async logout() {
      app.confirmLogout = false;
      await call('Logout');
      app.state.linked = false;
      app.state.phase = 'first_run';
      app.step = 0;
      app.linking = false;
      // The old code was spent on the last link; linking again needs a new one.
      app.link = null;
      app.linkEnded = '';
      app.readyStart = 'idle';
    },
    async 'check-updates'() {
      const version = await call('CheckForUpdates');
      if (isPlainObject(version)) app.state.version = version;
    },
    'get-update': () => {
      const url = (app.state.version && app.state.version.downloadUrl) || DOWNLOAD_PAGE_URL;
      return call('OpenExternal', url);
    },
    'open-download': () => call('OpenExternal', DOWNLOAD_PAGE_URL),
    'open-privacy': () => call('OpenExternal', PRIVACY_PAGE_URL),
    'open-licenses': () => {
      app.page = 'licenses';
    },
    // The about page shows how many presses are left; the announcer says it.
    'build-click': () => {
      app.buildClicks += 1;
      app.announcement = unlockHint(app.buildClicks);
      if (app.buildClicks >= DEVELOPER_UNLOCK_CLICKS) {
        app.state.developer.enabled = true;
        app.page = 'developer';
      }
    },
    async 'copy-diagnostics'() {
      const previewing = preview();
      const text = await call('CopyDiagnostics');
      await clipboard(previewing ? JSON.stringify(app.state.developer, null, 2) : String(text ?? ''));
      app.feedback = t('feedback.diagnosticsCopied');
    },
    // A cancelled dialog says nothing; the preview has no dialog to cancel.
    async 'export-diagnostics'() {
      const result = await call('ExportDiagnosticsWithDialog');
      if (isPlainObject(result) && result.saved === true) app.feedback = t('feedback.bundleSaved');
    },
    async 'record-trace'() {
      const result = await call('RecordProtocolTraceWithDialog');
      if (!isPlainObject(result) || result.recording !== true) return;
      const seconds = Number.isInteger(result.seconds) && result.seconds > 0 ? result.seconds : 60;
      traceTimer.start(seconds);
    },

    async 'onboarding-next'() {
      const next = Math.min(app.step + 1, 3);
      if (next === 2 && !app.link) await requestLinkAndPoll();
      app.step = next;
    },
    'onboarding-back': () => {
      app.step = Math.max(app.step - 1, 0);
    },
    'retry-link': () => requestLinkAndPoll(),
    // The step is done only when the check found what capture needs; then
    // the guide goes on as "Continue" would.
    async 'recheck-npcap'() {
      const previewing = preview();
      await call('Recheck');
      if (previewing) previewDriverFound();
      if (!captureAllowed(app.state)) throw new Error(captureTexts(app.platform).stillMissing);
      if (!app.link) await requestLinkAndPoll();
      app.step = 2;
    },
    async 'open-link'() {
      if (!app.link) await requestLink();
      if (app.link) await call('OpenExternal', app.link.verificationUrl);
    },
    async 'poll-link'() {
      const previewing = preview();
      const result = await call('PollDeviceLink');
      const status = isPlainObject(result) ? result.status : undefined;
      if (status === 'approved' || (previewing && (result === undefined || result === null))) {
        poll.stop();
        await markApproved();
      } else if (status === 'pending' || status === 'authorization_pending') {
        throw new Error(t('error.notApproved'));
      } else if (status === 'expired' || status === 'denied') {
        poll.stop();
        endLink(status);
      }
    },
    async 'copy-code'() {
      if (!app.link || !app.link.userCode) return;
      await clipboard(String(app.link.userCode));
      app.feedback = t('feedback.codeCopied');
    },
    // Capture was started on reaching the last step; this only opens the scanner.
    'finish-onboarding'() {
      poll.stop();
      app.linking = false;
      app.state.linked = true;
      if (app.state.phase === 'first_run') app.state.phase = 'ready';
      if (!app.state.accountLabel) app.state.accountLabel = t('account.thisComputer');
      app.page = 'scanner';
    },
  };

  return { actions, markApproved, reachReady, endLink };
}
