// The page: holds the state and the page variables, draws the current view
// and routes the user's input to the dispatcher, the switches and the theme.
import { createActions } from './actions.js';
import { createAnnouncer } from './announce.js';
import { createBridge } from './bridge.js';
import { createClipboard } from './clipboard.js';
import { FEEDBACK_MS, LINK_POLL_INTERVAL_MS, PLATFORM } from './config.js';
import { createDispatcher } from './dispatcher.js';
import { errorText } from './format.js';
import { createLinkPoll } from './link-poll.js';
import { chooseLanguage, setLanguage, t, textLanguage } from './i18n.js';
import { previewFromQuery, previewLanguage } from './preview.js';
import { morph } from './morph.js';
import { createTopBarWatch } from './top-bar.js';
import { isStaleCopy, normaliseState, section } from './state.js';
import { aboutPage } from './views/about.js';
import { developerPage } from './views/developer.js';
import { frame } from './views/frame.js';
import { loadingView } from './views/loading.js';
import { licenceNotices, licensesPage } from './views/licenses.js';
import { scannerPage } from './views/scanner.js';
import { settingsPage } from './views/settings.js';
import { wizard } from './views/wizard.js';

const PAGES = { settings: settingsPage, about: aboutPage, licenses: licensesPage, developer: developerPage };

// Content that a view leaves to a kept slot (data-keep), drawn when the slot is new.
const KEPT = { licences: licenceNotices };

// Where focus goes back to when an action took the focused control away in
// the same view: a closed question hands it back to the button that asked.
const FOCUS_AFTER = { 'cancel-logout': '[data-action="ask-logout"]' };

// Switches that store a preference and tell the program about it.
const SWITCHES = {
  autostart: { member: 'startWithWindows', operation: 'SetStartWithWindows' },
  'onboard-autostart': { member: 'startWithWindows', operation: 'SetStartWithWindows' },
  tray: { member: 'closeToTray', operation: 'SetCloseToTray' },
};

// The document speaks the page's language: its `lang`, its title and the
// skip link, which sit outside the redrawn mount.
function showLanguage(doc, language) {
  doc.documentElement.setAttribute('lang', language);
  doc.title = t('document.title');
  const skip = doc.querySelector('.skip-link');
  if (skip) skip.textContent = t('document.skipLink');
}

export function createApp({
  win = window,
  root,
  search = win.location.search,
  now = () => Date.now(),
  timers = { setInterval: (fn, ms) => win.setInterval(fn, ms), clearInterval: (id) => win.clearInterval(id) },
  clipboard = createClipboard(win),
  platform = PLATFORM,
  language = chooseLanguage(win.navigator && win.navigator.languages),
} = {}) {
  const doc = root.ownerDocument;
  const bridge = createBridge(win);
  // The preview can be asked for a language, the pseudo-language among them.
  setLanguage((!bridge.present() && previewLanguage(search)) || language);
  showLanguage(doc, textLanguage());
  const loadedAt = now();
  const preview = previewFromQuery(search, loadedAt, platform);

  const app = {
    // With the program present, nothing is shown as its state until its own
    // state arrives; the sample state is for preview mode only.
    state: bridge.present() ? normaliseState({}) : normaliseState(preview.state),
    loading: bridge.present(),
    page: preview.page,
    step: preview.step,
    link: null,
    // True from the first connection code until the user opens the scanner.
    linking: false,
    error: preview.error,
    buildClicks: 0,
    // Words for assistive technology about the action that just ended, said once.
    announcement: '',
    // The action that is running, if any.
    pending: null,
    // A confirmation of the last action, for the status line.
    feedback: '',
    // True while the settings page asks whether to log out.
    confirmLogout: false,
    // How the last connection code went out of use: "", "expired" or "denied".
    linkEnded: '',
    // Capture started on reaching the guide's last step: "idle", "starting",
    // "started" or "failed".
    readyStart: 'idle',
    // The protocol trace: "", "recording" or "finished".
    trace: '',
    loadedAt,
    platform,
  };

  let lastView = '';
  const announcer = createAnnouncer(doc);
  const topBar = createTopBarWatch(win);

  // Returns the view's key and markup.
  function view() {
    const { state } = app;
    const ctx = {
      state,
      page: app.page,
      step: app.step,
      link: app.link,
      error: app.error,
      feedback: app.feedback,
      confirmLogout: app.confirmLogout,
      buildClicks: app.buildClicks,
      linkEnded: app.linkEnded,
      readyStart: app.readyStart,
      trace: app.trace,
      now: now(),
      platform: app.platform,
    };
    if (app.loading) return ['loading', loadingView(ctx)];
    if (state.linked !== true || state.phase === 'first_run' || app.linking) {
      return [`wizard-${app.step}`, wizard(ctx)];
    }
    let page = Object.hasOwn(PAGES, app.page) ? app.page : 'scanner';
    if (page === 'developer' && !state.developer.enabled) page = 'scanner';
    const content = page === 'scanner' ? scannerPage(ctx) : PAGES[page](ctx);
    return [page, frame(ctx, page, content)];
  }

  // `returnTo` names the control that takes focus if the focused one went away.
  function render(returnTo = '') {
    const theme = app.state.preferences && app.state.preferences.theme;
    // Until the program's state arrives the document keeps the theme it has:
    // the window names the user's as the document starts.
    if (typeof theme === 'string' && theme) doc.documentElement.setAttribute('data-theme', theme);
    else if (!app.loading) doc.documentElement.setAttribute('data-theme', 'system');
    const focused = root.contains(doc.activeElement) ? doc.activeElement : null;
    const [key, markup] = view();
    morph(root, markup);
    for (const slot of root.querySelectorAll('[data-keep]')) {
      const fill = KEPT[slot.getAttribute('data-keep')];
      if (fill && !slot.firstChild) slot.innerHTML = fill();
    }
    showPending();
    topBar.watch(root.querySelector('.sidebar'));
    if (!app.loading) announcer.observe(app.state);
    const changed = key !== lastView;
    const arrived = lastView === '' || lastView === 'loading';
    if (changed && lastView !== '' && typeof win.scrollTo === 'function') win.scrollTo(0, 0);
    lastView = key;
    // The control in use stays focused while it is still there (a control
    // that changes its label keeps its node, see morph.js). A new view puts
    // focus on its heading, which a screen reader reads out, unless the user
    // is switching pages in the sidebar; a control that went away in the
    // same view hands focus to `returnTo` or the one marked to take it (a
    // question's safe answer), else to the heading.
    const lost = focused !== null && !focused.isConnected;
    const moved = changed && !arrived && !(focused !== null && focused.closest('.nav'));
    if (lost || moved) {
      const back = !changed && ((returnTo && root.querySelector(returnTo)) || root.querySelector('[data-autofocus]'));
      const next = back || root.querySelector('h1[tabindex="-1"]') || doc.getElementById('main');
      if (next) next.focus({ preventScroll: true });
    }
  }

  // While an action runs, every action button says it is unavailable (and
  // stays focusable) and the one that started it shows its progress.
  function showPending() {
    const pending = app.pending;
    for (const button of root.querySelectorAll('button[data-action]')) {
      if (pending === null) continue;
      button.setAttribute('aria-disabled', 'true');
      if (button.getAttribute('data-action') === pending) {
        button.classList.add('is-pending');
        button.setAttribute('aria-busy', 'true');
      }
    }
  }

  // True when `value` is a state, also one dropped because a newer copy is
  // already shown.
  function takeState(value) {
    const state = normaliseState(value);
    if (!state) return false;
    if (isStaleCopy(state, app.state)) return true;
    app.state = state;
    app.loading = false;
    if (state.linkSave === 'keyring-asking' || state.linkSave === 'failed') {
      // An approved link that is not saved yet is finished at the link step.
      app.linking = true;
      app.step = 2;
    } else if (app.linking && state.linked === true && app.step === 2) {
      // A linked state during the link step means the approval went through.
      poll.stop();
      clearPollError();
      startAtReady();
    }
    return true;
  }

  function setError(text) {
    app.error = text;
  }

  // The banner of a failed background poll means nothing once the link went through.
  let pollError = '';
  function clearPollError() {
    if (pollError !== '' && app.error === pollError) app.error = '';
    pollError = '';
  }

  // A short confirmation ("Code copied") in the page's status line, cleared
  // after a few seconds or by the next action.
  let feedbackTimer = null;
  function showFeedback() {
    if (feedbackTimer !== null) win.clearTimeout(feedbackTimer);
    feedbackTimer = null;
    if (!app.feedback) return;
    feedbackTimer = win.setTimeout(() => {
      feedbackTimer = null;
      app.feedback = '';
      render();
    }, FEEDBACK_MS);
  }

  // Reaching the guide's last step outside an action: a failed start shows
  // in the banner.
  function startAtReady(started = reachReady()) {
    started.then(render, (failure) => {
      app.error = errorText(failure);
      render();
    });
  }

  // The protocol trace records for a fixed window from its start; the page
  // says it started, and that it finished once the window has passed.
  let traceTimerId = null;
  const traceTimer = {
    start(seconds) {
      if (traceTimerId !== null) win.clearTimeout(traceTimerId);
      app.trace = 'recording';
      app.feedback = t('feedback.recording', { seconds });
      traceTimerId = win.setTimeout(() => {
        traceTimerId = null;
        app.trace = 'finished';
        app.feedback = t('feedback.recorded');
        showFeedback();
        render();
      }, seconds * 1000);
    },
  };

  const poll = createLinkPoll({
    call: bridge.call,
    timers,
    interval: LINK_POLL_INTERVAL_MS,
    onApproved() {
      clearPollError();
      startAtReady(markApproved());
      render();
    },
    onExpired(status) {
      endLink(status);
      render();
    },
    onFailure(failure) {
      app.error = errorText(failure);
      pollError = app.error;
      // Trying a failed save of the approved link again is the user's call:
      // a keyring that asked would ask again at every poll.
      if (app.state.linkSave === 'failed') poll.stop();
      render();
    },
  });

  const { actions, markApproved, reachReady, endLink } = createActions({ app, bridge, poll, clipboard, takeState, traceTimer });

  const dispatcher = createDispatcher({
    async perform(action) {
      if (Object.hasOwn(actions, action)) await actions[action]();
    },
    setError,
    onStart(action) {
      app.pending = action;
      app.feedback = '';
      render();
    },
    onEnd() {
      const finished = app.pending;
      app.pending = null;
      if (app.feedback) announcer.say(app.feedback);
      if (app.announcement) announcer.say(app.announcement);
      app.announcement = '';
      showFeedback();
      render(FOCUS_AFTER[finished]);
    },
  });

  async function changeSwitch(input) {
    const { member, operation } = SWITCHES[input.id];
    const old = section(app.state, 'preferences')[member];
    const value = input.checked;
    section(app.state, 'preferences')[member] = value;
    try {
      await bridge.call(operation, value);
      app.error = '';
    } catch (failure) {
      section(app.state, 'preferences')[member] = old;
      app.error = errorText(failure);
      render();
    }
  }

  async function changeTheme(value) {
    const old = section(app.state, 'preferences').theme;
    section(app.state, 'preferences').theme = value;
    render();
    try {
      await bridge.call('SetTheme', value);
      app.error = '';
    } catch (failure) {
      section(app.state, 'preferences').theme = old;
      app.error = errorText(failure);
      render();
    }
  }

  function onClick(event) {
    const target = event.target instanceof win.Element ? event.target.closest('[data-action], [data-page]') : null;
    if (!target || !root.contains(target) || target.disabled) return;
    // Clicks during an action are dropped; the buttons show it (see showPending).
    if (target.hasAttribute('data-action') && dispatcher.busy) return;
    if (target.hasAttribute('data-action')) {
      dispatcher.dispatch(target.getAttribute('data-action'));
    } else {
      app.page = target.getAttribute('data-page');
      app.confirmLogout = false;
      render();
    }
  }

  function onChange(event) {
    const input = event.target;
    if (!(input instanceof win.HTMLInputElement)) return;
    if (input.type === 'checkbox' && Object.hasOwn(SWITCHES, input.id)) changeSwitch(input);
    else if (input.type === 'radio' && input.name === 'theme' && input.checked) changeTheme(input.value);
  }

  // Escape answers the log-out question with its safe answer.
  function onKeyDown(event) {
    if (event.key !== 'Escape' || !app.confirmLogout || dispatcher.busy) return;
    event.preventDefault();
    dispatcher.dispatch('cancel-logout');
  }

  function start() {
    root.addEventListener('click', onClick);
    root.addEventListener('change', onChange);
    doc.addEventListener('keydown', onKeyDown);
    const skip = doc.querySelector('.skip-link');
    if (skip) {
      skip.addEventListener('click', (event) => {
        const main = doc.getElementById('main');
        if (!main) return;
        event.preventDefault();
        main.focus();
      });
    }
    bridge.on('companion:state', (value) => {
      takeState(value);
      render();
    });
    bridge.call('Snapshot').then(
      (value) => {
        if (takeState(value)) render();
      },
      (failure) => {
        // A push that arrived meanwhile already shows the program's state.
        app.error = errorText(failure);
        render();
      },
    );
    render();
  }

  return { app, start, render, dispatch: (action) => dispatcher.dispatch(action), get busy() { return dispatcher.busy; }, poll };
}
