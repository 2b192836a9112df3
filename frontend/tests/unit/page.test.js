import { afterEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge, programState, removeBridge, startPage } from './page-harness.js';

afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('state intake', () => {
  it('replaces the sample state with the snapshot and every valid push', async () => {
    const bridge = installBridge({ Snapshot: () => programState({ accountLabel: 'from snapshot' }) });
    const page = await startPage();
    expect(page.text()).toContain('Linked as from snapshot');
    bridge.push(programState({ accountLabel: 'from push', region: 'east' }));
    expect(page.text()).toContain('Linked as from push');
    expect(page.text()).toContain('East server');
  });

  it('keeps the state when a push is not an object', async () => {
    const bridge = installBridge({ Snapshot: () => programState() });
    const page = await startPage();
    bridge.push('companion');
    bridge.push(null);
    expect(page.text()).toContain('Linked as workbench');
  });

  it('shows the failure and a retry, not the sample state, when the snapshot fails', async () => {
    let fail = true;
    const bridge = installBridge({
      Snapshot: () => {
        if (fail) throw new Error('Error: bridge not ready');
        return programState({ accountLabel: 'second try' });
      },
    });
    const page = await startPage();
    expect(page.q('[role="alert"]').textContent).toContain('bridge not ready');
    expect(page.text()).not.toContain("Mira's desktop");
    fail = false;
    await page.click('reload-state');
    expect(page.text()).toContain('Linked as second try');
    expect(bridge.count('Snapshot')).toBe(2);
  });

  it('takes a push that arrives before the snapshot answers', async () => {
    const snapshot = deferred();
    const bridge = installBridge({ Snapshot: () => snapshot.promise });
    const page = await startPage();
    expect(page.text()).toContain('Connecting to the Companion');
    bridge.push(programState({ accountLabel: 'pushed first' }));
    expect(page.text()).toContain('Linked as pushed first');
  });

  it('drops a copy older than the one it shows, whether a late snapshot reply or a push', async () => {
    const snapshot = deferred();
    const bridge = installBridge({ Snapshot: () => snapshot.promise });
    const page = await startPage();
    bridge.push(programState({ stateNumber: 7, accountLabel: 'newer push' }));
    snapshot.resolve(programState({ stateNumber: 5, accountLabel: 'older reply' }));
    await flush();
    expect(page.text()).toContain('Linked as newer push');
    bridge.push(programState({ stateNumber: 6, accountLabel: 'overtaken push' }));
    expect(page.text()).toContain('Linked as newer push');
    bridge.push(programState({ stateNumber: 8, accountLabel: 'next push' }));
    expect(page.text()).toContain('Linked as next push');
  });

  it('keeps a newer push without an error when asking again brings an older reply', async () => {
    const retry = deferred();
    let reply = () => {
      throw new Error('Error: bridge not ready');
    };
    const bridge = installBridge({ Snapshot: () => reply() });
    const page = await startPage();
    reply = () => retry.promise;
    await page.click('reload-state');
    bridge.push(programState({ stateNumber: 9, accountLabel: 'pushed meanwhile' }));
    retry.resolve(programState({ stateNumber: 8, accountLabel: 'taken before the push' }));
    await flush();
    expect(page.text()).toContain('Linked as pushed meanwhile');
    expect(page.q('[role="alert"]')).toBeNull();
  });

  it('draws the empty row when a push carries an activity that is not a list', async () => {
    const bridge = installBridge({ Snapshot: () => programState() });
    const page = await startPage();
    bridge.push({ ...programState(), activity: { kind: 'market' } });
    const rows = page.root.querySelectorAll('.visits li');
    expect(rows).toHaveLength(1);
    expect(rows[0].textContent).toContain('No market visits this session');
    expect(rows[0].textContent).toContain('Open Albion and check a city market. Your first batch will show here.');
  });

  it('says why queued prices wait, and blames the connection only without a reason', async () => {
    const waiting = { queuedBatches: 2, queuedObservations: 14 };
    const held = { ...waiting, detail: '2 batch(es) held until game traffic identifies the server region' };
    const bridge = installBridge({ Snapshot: () => programState({ delivery: held }) });
    const page = await startPage();
    const notice = () => page.q('.notices').textContent;
    expect(notice()).toContain('14 prices waiting');
    expect(notice()).toContain('2 batches held until Albion traffic shows which server you play on.');
    expect(notice()).not.toContain('Ardvale is reachable');
    expect(page.text()).not.toContain('Sending when online');
    bridge.push(programState({ delivery: waiting }));
    expect(notice()).toContain('They will send when Ardvale is reachable.');
    expect(page.text()).toContain('Sending when online');
  });

  // The notice's line, then the empty visit list's two lines.
  const waiting = { queuedBatches: 3, queuedObservations: 75 };
  const conflict = { region: 'west', capture: { regionConflict: true, detectedRegion: 'europe', action: 'confirm-region' } };
  it.each([
    [
      'a region conflict',
      programState({ ...conflict, delivery: { ...waiting, lastError: 'Ardvale rejected the upload. delivery paused until the detected region is confirmed' } }),
      'Albion scanning continues. They will send when you confirm Europe.',
      ['Market visits waiting to send', '75 prices wait on this computer. They will send when you confirm Europe.'],
    ],
    [
      'a refused computer',
      programState({ capture: { action: 'reconnect' }, delivery: { ...waiting, lastError: 'Ardvale rejected the upload. HTTP 401' } }),
      'Albion scanning continues. They will send when you reconnect this computer.',
      ['Market visits waiting to send', '75 prices wait on this computer. They will send when you reconnect this computer.'],
    ],
    [
      'batches the program holds',
      programState({ delivery: { ...waiting, detail: '3 batch(es) held until this computer is linked' } }),
      '3 batches held until this computer is linked to your account.',
      ['Market visits waiting to send', '75 prices wait on this computer. 3 batches held until this computer is linked to your account.'],
    ],
    [
      'an unreachable service',
      programState({ delivery: { ...waiting, lastError: 'Ardvale could not be reached. Check your connection' } }),
      'Albion scanning continues. They will send when Ardvale is reachable.',
      ['Market visits waiting to send', '75 prices wait on this computer. They will send when Ardvale is reachable.'],
    ],
    ['nothing waiting', programState(), null, ['No market visits this session', 'Open Albion and check a city market. Your first batch will show here.']],
  ])('says what waiting prices wait for, in the notice and the empty visit list (%s)', async (_, state, noticeLine, [title, line]) => {
    installBridge({ Snapshot: () => state });
    const page = await startPage();
    const notice = page.q('.notice.is-aging p');
    expect(notice && notice.textContent).toBe(noticeLine);
    const rows = page.root.querySelectorAll('.visits li');
    expect(rows).toHaveLength(1);
    expect(rows[0].querySelector('strong').textContent).toBe(title);
    expect(rows[0].querySelector('span:not(.visit-mark)').textContent).toBe(line);
  });

  it('escapes every value the program sends', async () => {
    const hostile = `<img src=x onerror="window.hacked=1">'&`;
    installBridge({
      Snapshot: () =>
        programState({
          accountLabel: hostile,
          region: hostile,
          capture: { detail: hostile, gameDetected: true },
          delivery: { lastError: hostile },
          activity: [{ kind: hostile, title: hostile, detail: hostile, at: hostile }],
        }),
    });
    const page = await startPage();
    expect(page.root.querySelector('img')).toBeNull();
    expect(page.text()).toContain(`Linked as ${hostile}`);
    expect(page.q('time').getAttribute('datetime')).toBe(hostile);
    await page.click('settings');
    expect(page.root.querySelector('img')).toBeNull();
    expect(page.text()).toContain(`${hostile} on Ardvale.`);
  });
});

describe('action dispatcher', () => {
  it('runs one action at a time and drops clicks while busy, also after a push redraw', async () => {
    const pause = deferred();
    const bridge = installBridge({ Snapshot: () => programState(), Pause: () => pause.promise });
    const page = await startPage();
    page.button('pause').click();
    await flush();
    expect(page.busy).toBe(true);
    const unavailable = () => [...page.root.querySelectorAll('button[data-action]')].filter((b) => b.getAttribute('aria-disabled') !== 'true');
    expect(unavailable()).toEqual([]);
    // A push redraws during the call: the buttons still say they are unavailable.
    bridge.push(programState({ accountLabel: 'pushed' }));
    expect(page.text()).toContain('Linked as pushed');
    expect(unavailable()).toEqual([]);
    expect(page.button('pause').classList.contains('is-pending')).toBe(true);
    page.button('pause').click();
    await flush();
    expect(bridge.count('Pause')).toBe(1);
    pause.resolve();
    await flush();
    expect(page.busy).toBe(false);
    expect(page.root.querySelector('[aria-disabled], .is-pending')).toBeNull();
    expect(page.button('resume').textContent).toBe('Resume scanning');
    expect(page.text()).toContain('Market scanning is paused');
  });

  it('makes local changes only when the call succeeds, and shows the failure', async () => {
    installBridge({
      Snapshot: () => programState(),
      Pause: () => {
        throw 'Error: session is gone';
      },
    });
    const page = await startPage();
    await page.click('pause');
    expect(page.q('[role="alert"]').textContent).toContain('That did not work');
    expect(page.q('[role="alert"]').textContent).toContain('session is gone');
    expect(page.text()).toContain('Your market visits are flowing');
    await page.click('dismiss-error');
    expect(page.q('[role="alert"]')).toBeNull();
  });

  it('clears an old error when the next action starts', async () => {
    let fail = true;
    installBridge({
      Snapshot: () => programState({ phase: 'paused', capture: { status: 'paused' } }),
      Resume: () => {
        if (fail) throw new Error('link an Ardvale account before scanning');
      },
    });
    const page = await startPage();
    await page.click('resume');
    expect(page.q('[role="alert"]')).not.toBeNull();
    fail = false;
    await page.click('resume');
    expect(page.q('[role="alert"]')).toBeNull();
    expect(page.button('pause')).not.toBeNull();
  });

  it('opens only the fixed https addresses', async () => {
    const bridge = installBridge({
      Snapshot: () => programState({ capture: { status: 'unavailable' }, version: { updateAvailable: true, latest: '0.65.0', downloadUrl: '' } }),
    });
    const page = await startPage({ platform: 'windows' });
    await page.click('get-npcap');
    await page.click('about');
    await page.click('get-update');
    await page.click('open-download');
    await page.click('open-privacy');
    expect(bridge.calls.filter(([name]) => name === 'OpenExternal')).toEqual([
      ['OpenExternal', 'https://npcap.com/#download'],
      ['OpenExternal', 'https://ardvale.example/download'],
      ['OpenExternal', 'https://ardvale.example/download'],
      ['OpenExternal', 'https://ardvale.example/privacy'],
    ]);
  });

  it('keeps the update row when the check yields nothing and takes a returned view', async () => {
    let view;
    installBridge({ Snapshot: () => programState({ version: { error: 'manifest signature invalid' } }), CheckForUpdates: () => view });
    const page = await startPage();
    await page.click('about');
    const row = () => page.q('.update-row').textContent.replace(/\s+/g, ' ');
    expect(row()).toContain('Could not verify updates');
    expect(row()).toContain('manifest signature invalid');
    await page.click('check-updates');
    expect(row()).toContain('manifest signature invalid');
    view = { current: '0.64.0', latest: '0.65.0', updateAvailable: true, downloadUrl: 'https://ardvale.example/d/0.65.0', error: '' };
    await page.click('check-updates');
    expect(row()).toContain('Version 0.65.0 is ready');
  });

  it.each([
    ['before any check', {}, 'Updates not checked yet', 'check-updates'],
    ['after a check that found nothing newer', { checkedAt: '2026-07-19T10:00:00Z', latest: '0.64.0' }, 'You have the latest version', 'check-updates'],
    ['in a build that cannot check', { canCheck: false, error: 'this preview build has no release verification key' }, 'This build cannot check for updates', null],
  ])('says on the about page what is known of updates: %s', async (_, version, text, action) => {
    installBridge({ Snapshot: () => programState({ version }) });
    const page = await startPage();
    await page.click('about');
    const row = page.q('.update-row');
    expect(row.textContent.replace(/\s+/g, ' ')).toContain(text);
    expect(row.textContent).not.toContain(version.checkedAt ? 'not checked' : 'latest version');
    expect([...row.querySelectorAll('[data-action]')].map((b) => b.getAttribute('data-action'))).toEqual(action ? [action] : []);
  });

  it('says a trace started and finished only when it did, and nothing after a cancelled dialog', async () => {
    vi.useFakeTimers();
    let recording = { recording: false, seconds: 0 };
    let saved = { saved: false };
    installBridge({
      Snapshot: () => programState({ developer: { enabled: true } }),
      RecordProtocolTraceWithDialog: () => recording,
      ExportDiagnosticsWithDialog: () => saved,
    });
    const page = await startPage();
    await page.click('developer');
    const status = () => page.q('.feedback').textContent;
    await page.click('record-trace');
    await page.click('export-diagnostics');
    expect(status()).toBe('');
    expect(page.text()).not.toContain('finished');
    recording = { recording: true, seconds: 60 };
    await page.click('record-trace');
    expect(status()).toBe('Recording started. It finishes in 60 seconds.');
    expect(page.button('record-trace')).toBeNull();
    await vi.advanceTimersByTimeAsync(59000);
    expect(page.text()).not.toContain('finished');
    await vi.advanceTimersByTimeAsync(1000);
    expect(status()).toBe('Recording finished. The trace is in the file you chose.');
    expect(page.button('record-trace')).not.toBeNull();
    saved = { saved: true };
    await page.click('export-diagnostics');
    expect(status()).toBe('Support bundle saved.');
  });

  it('puts the kind of a failed send first and its technical end after it, smaller', async () => {
    const sentence = 'Ardvale rejected the upload. Reconnect the app if its token was revoked. ';
    installBridge({
      Snapshot: () => programState({ delivery: { lastError: `${sentence}HTTP 401: token revoked`, lastErrorDetail: 'HTTP 401: token revoked' } }),
    });
    const page = await startPage();
    const notice = page.q('.notice');
    expect(notice.querySelector('p').textContent).toBe(sentence.trim());
    expect(notice.querySelector('.notice-detail').textContent).toBe('HTTP 401: token revoked');
  });

  it('names each figure for what it counts', async () => {
    installBridge({
      Snapshot: () =>
        programState({ delivery: { queuedBatches: 2, queuedObservations: 75 }, session: { observations: 12, uploaded: 10, quarantined: 2 } }),
    });
    const page = await startPage();
    expect(page.text()).toContain('75 prices waiting');
    const facts = [...page.root.querySelectorAll('.fact')].map((fact) => `${fact.querySelector('dt').textContent}: ${fact.querySelector('dd').textContent}`);
    expect(facts).toContain('Sent this session: 10 prices');
    expect(page.q('.activity-total').textContent).toBe('12 delivered, 2 held for review');
    expect(page.text()).not.toContain(' seen');
  });

  it('logging out asks first, and then shows the first wizard step before the next push', async () => {
    const bridge = installBridge({ Snapshot: () => programState() });
    const page = await startPage();
    await page.click('settings');
    await page.click('ask-logout');
    expect(page.text()).toContain('Log out this computer?');
    await page.click('cancel-logout');
    expect(page.button('logout')).toBeNull();
    await page.click('ask-logout');
    expect(bridge.names()).not.toContain('Logout');
    await page.click('logout');
    expect(bridge.names()).toContain('Logout');
    expect(page.text()).toContain('Keep Albion prices moving');
    expect(page.q('.step.is-current').textContent).toContain('Welcome');
  });
});

describe('switches and theme', () => {
  it.each([
    ['#autostart', 'settings', 'SetStartWithWindows', 'startWithWindows'],
    ['#tray', 'settings', 'SetCloseToTray', 'closeToTray'],
  ])('%s calls the program and springs back with the banner on failure', async (selector, pageName, operation, member) => {
    let fail = false;
    const bridge = installBridge({
      Snapshot: () => programState({ preferences: { startWithWindows: false, closeToTray: false } }),
      [operation]: () => {
        if (fail) throw new Error('write autostart entry: permission denied');
      },
    });
    const page = await startPage();
    await page.click(pageName);
    await page.toggle(selector, true);
    expect(bridge.calls.at(-1)).toEqual([operation, true]);
    expect(page.app.state.preferences[member]).toBe(true);
    expect(page.q('[role="alert"]')).toBeNull();

    fail = true;
    await page.toggle(selector, false);
    expect(bridge.calls.at(-1)).toEqual([operation, false]);
    expect(page.q(selector).checked).toBe(true);
    expect(page.q('[role="alert"]').textContent).toContain('write autostart entry: permission denied');
  });

  it('says by the tray switch that closing ends the program once the desktop turns out to show no tray icon', async () => {
    const bridge = installBridge({ Snapshot: () => programState({ preferences: { closeToTray: true, trayAvailable: true } }) });
    const page = await startPage();
    await page.click('settings');
    const hint = () => page.q('#tray-hint').textContent;
    expect(hint()).toContain('Closing this window leaves the scanner running.');
    expect(hint()).not.toContain('no tray icon');
    // The program learns it after the page has loaded, and pushes it.
    bridge.push(programState({ preferences: { closeToTray: true, trayAvailable: false } }));
    expect(hint()).toContain('This desktop shows no tray icon, so closing this window ends the program.');
    expect(hint()).not.toContain('leaves the scanner running');
    // Without an icon to come back from, the switch cannot be turned on.
    expect(page.q('#tray').checked).toBe(false);
    expect(page.q('#tray').disabled).toBe(true);
  });

  it('applies a theme at once and restores the old one when the program refuses', async () => {
    const setTheme = deferred();
    const bridge = installBridge({ Snapshot: () => programState({ preferences: { theme: 'dark' } }), SetTheme: () => setTheme.promise });
    const page = await startPage();
    await page.click('settings');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    const light = page.q('input[name="theme"][value="light"]');
    light.checked = true;
    light.dispatchEvent(new Event('change', { bubbles: true }));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(bridge.calls.at(-1)).toEqual(['SetTheme', 'light']);
    setTheme.reject('theme must be system, light or dark');
    await flush();
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(page.q('input[name="theme"]:checked').value).toBe('dark');
    expect(page.q('[role="alert"]').textContent).toContain('theme must be system, light or dark');
  });
});

describe('pages', () => {
  it('shows the developer entry only while enabled, and the scanner in place of a hidden developer page', async () => {
    const bridge = installBridge({ Snapshot: () => programState({ developer: { enabled: true, recentLogs: ['network: down'] } }) });
    const page = await startPage();
    await page.click('developer');
    expect(page.text()).toContain('Developer tools');
    bridge.push({ ...programState(), developer: undefined });
    expect(page.q('[data-page="developer"]')).toBeNull();
    expect(page.text()).toContain('Market scanner');
  });

  // What the program fills in: the decoder map, the log and capture readiness;
  // versions, counts and failures only when it reports them.
  const filled = { npcapVersion: '1.10.4', webviewVersion: '2.44.3', operationCounts: { marketOrders: 7 }, mappingFailures: 2 };
  it.each([
    ['windows', true, {}, ['Decoder map ardvale-photon', 'Npcap installed'], 0],
    ['windows', false, {}, ['Decoder map ardvale-photon', 'Npcap not found'], 0],
    ['linux', true, {}, ['Decoder map ardvale-photon', 'Capture rights granted'], 0],
    ['linux', false, {}, ['Decoder map ardvale-photon', 'Capture rights missing'], 0],
    ['linux', true, filled, ['Decoder map ardvale-photon', 'libpcap 1.10.4', 'Capture rights granted', 'WebKitGTK 2.44.3', 'Mapping failures 2'], 1],
    ['windows', true, filled, ['Decoder map ardvale-photon', 'Npcap 1.10.4', 'WebView2 2.44.3', 'Mapping failures 2'], 1],
  ])('shows on the developer page what the program fills in (%s, capture %s)', async (platform, npcapInstalled, developer, rows, countRows) => {
    installBridge({ Snapshot: () => ({ ...programState({ capture: { npcapInstalled } }), developer: { enabled: true, decoderVersion: 'ardvale-photon', ...developer } }) });
    const page = await startPage({ platform });
    await page.click('developer');
    const values = [...page.root.querySelectorAll('.kv div')].map((row) => `${row.querySelector('dt').textContent} ${row.querySelector('dd').textContent}`.trim());
    expect(values).toEqual(rows);
    expect(page.root.querySelectorAll('.counts tr')).toHaveLength(countRows);
    expect(page.q('#panel-operations') === null).toBe(countRows === 0);
    expect(page.text()).toContain('Nothing logged yet.');
  });

  it('unlocks the developer page on the seventh build click and on every click after', async () => {
    installBridge({ Snapshot: () => programState() });
    const page = await startPage();
    await page.click('about');
    for (let i = 1; i <= 6; i += 1) await page.click('build-click');
    expect(page.text()).toContain('About the Companion');
    expect(page.q('[data-page="developer"]')).toBeNull();
    await page.click('build-click');
    expect(page.text()).toContain('Developer tools');
    await page.click('about');
    await page.click('build-click');
    expect(page.text()).toContain('Developer tools');
  });

  it('copies the diagnostics text the program returns', async () => {
    installBridge({
      Snapshot: () => programState({ developer: { enabled: true } }),
      CopyDiagnostics: () => '{"schema": 1}',
    });
    const page = await startPage();
    await page.click('developer');
    await page.click('copy-diagnostics');
    expect(page.clipboard).toHaveBeenCalledWith('{"schema": 1}');
  });

  it('shows a failed clipboard write in the banner', async () => {
    installBridge({ Snapshot: () => programState({ developer: { enabled: true } }), CopyDiagnostics: () => 'text' });
    const page = await startPage({ clipboard: vi.fn(async () => Promise.reject(new Error('Write permission denied.'))) });
    await page.click('developer');
    await page.click('copy-diagnostics');
    expect(page.q('[role="alert"]').textContent).toContain('Write permission denied.');
  });
});

describe('capture access on the scanner', () => {
  const NO_RIGHT =
    "this program may not capture network traffic; grant it the right once with: sudo setcap cap_net_raw,cap_net_admin=eip '/usr/lib/ardvale/ardvale-companion'";
  const COMMAND = "sudo setcap cap_net_raw,cap_net_admin=eip '/usr/lib/ardvale/ardvale-companion'";

  // What the stage offers: its detail line, its action buttons and the command it shows.
  async function stage(platform, overrides) {
    installBridge({ Snapshot: () => programState(overrides) });
    const page = await startPage({ platform });
    const el = page.q('.stage');
    return {
      page,
      detail: el.querySelector('.status-detail')?.textContent ?? null,
      actions: [...el.querySelectorAll('[data-action]')].map((b) => b.getAttribute('data-action')),
      command: el.querySelector('.command-text')?.textContent ?? null,
      text: el.textContent.replace(/\s+/g, ' '),
    };
  }

  it.each([
    {
      name: 'Windows, driver missing',
      platform: 'windows',
      state: { phase: 'error', capture: { status: 'error', npcapInstalled: false, detail: 'Npcap is missing.' } },
      expected: { detail: 'Npcap is missing.', actions: ['get-npcap', 'recheck'], command: null },
    },
    {
      name: 'Linux, no capture right',
      platform: 'linux',
      state: { phase: 'error', capture: { status: 'error', npcapInstalled: false, detail: NO_RIGHT } },
      expected: { detail: null, actions: ['copy-grant-command', 'recheck'], command: COMMAND },
    },
    {
      // What the program reports when it may not capture: paused, waiting for the driver.
      name: 'Linux, paused without the capture right',
      platform: 'linux',
      state: { phase: 'paused', capture: { status: 'paused', npcapInstalled: false, detail: 'waiting for Npcap' } },
      expected: { detail: null, actions: ['copy-grant-command', 'recheck'], command: expect.stringContaining('ardvale-companion') },
    },
    {
      name: 'Linux, capture allowed but no adapter',
      platform: 'linux',
      state: { phase: 'error', capture: { status: 'unavailable', npcapInstalled: true, detail: 'Npcap found no active IPv4 network adapter' } },
      expected: { detail: 'Npcap found no active IPv4 network adapter', actions: ['recheck'], command: null },
    },
    {
      name: 'Linux, scanning',
      platform: 'linux',
      state: {},
      expected: { detail: 'Listening for Albion traffic.', actions: [], command: null },
    },
  ])('$name', async ({ platform, state, expected }) => {
    const { page, ...shown } = await stage(platform, state);
    expect({ detail: shown.detail, actions: shown.actions, command: shown.command }).toEqual(expected);
    if (shown.command !== null) expect(shown.text).toContain('Capture not allowed');
    if (platform === 'linux') expect(page.q('[data-action="get-npcap"]')).toBeNull();
  });

  it('copies the command and drops it once a push says capture is allowed', async () => {
    const bridge = installBridge({ Snapshot: () => programState({ phase: 'paused', capture: { status: 'paused', npcapInstalled: false, detail: NO_RIGHT } }) });
    const page = await startPage({ platform: 'linux' });
    await page.click('copy-grant-command');
    expect(page.clipboard.mock.calls).toEqual([[COMMAND]]);
    bridge.push(programState());
    expect(page.q('.command')).toBeNull();
  });
});

describe('preview mode', () => {
  it('rechecks into the waiting status and confirms a conflicting region locally', async () => {
    const page = await startPage({ search: '?state=attention' });
    expect(page.text()).toContain('Scanner needs a hand');
    await page.click('recheck');
    expect(page.text()).toContain('Ready for your next market visit');
    expect(page.text()).toContain('Scanner is ready. Open Albion and visit any market.');

    page.app.state.capture.regionConflict = true;
    page.app.state.capture.detectedRegion = 'west';
    page.render();
    expect(page.button('confirm-region').textContent).toBe('Use West');
    await page.click('confirm-region');
    expect(page.app.state.region).toBe('west');
    expect(page.text()).toContain('West server');
  });

  it('sends the prices that waited for the region once it is confirmed', async () => {
    const page = await startPage({ search: '?state=conflict' });
    expect(page.text()).toContain('They will send when you confirm Europe.');
    await page.click('confirm-region');
    expect(page.text()).not.toContain('prices waiting');
  });

  it('copies the developer view as indented JSON', async () => {
    const page = await startPage({ search: '?state=developer' });
    await page.click('copy-diagnostics');
    const text = page.clipboard.mock.calls[0][0];
    expect(text).toBe(JSON.stringify(page.app.state.developer, null, 2));
    expect(JSON.parse(text).operationCounts.marketOrders).toBe(1842);
  });
});
