import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flush, installBridge, programState, removeBridge, startPage } from './page-harness.js';

const firstRun = (overrides = {}) => programState({ phase: 'first_run', linked: false, accountLabel: '', ...overrides });
const link = (userCode = 'WXYZ-2345') => ({
  verificationUrl: `https://ardvale.example/device?code=${userCode}`,
  userCode,
  expiresAt: '2026-07-19T12:10:00Z',
});

afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

function stepName(page) {
  return page.q('.step.is-current .step-name').textContent;
}

describe('wizard steps', () => {
  it('asks for a link once: going back keeps the code and coming forward shows it again', async () => {
    const bridge = installBridge({ Snapshot: () => firstRun(), BeginDeviceLink: () => link() });
    const page = await startPage();
    await page.click('onboarding-next');
    expect(page.text()).toContain('Capture is allowed');
    await page.click('onboarding-next');
    expect(page.text()).toContain('Approve this computer');
    expect(page.q('.device-code').textContent).toBe('WXYZ-2345');
    expect(page.button('copy-code').getAttribute('aria-label')).toBe('Copy device code WXYZ-2345');
    await page.click('onboarding-back');
    expect(stepName(page)).toBe('Capture');
    await page.click('onboarding-next');
    expect(page.q('.device-code').textContent).toBe('WXYZ-2345');
    expect(bridge.count('BeginDeviceLink')).toBe(1);
  });

  it('stays on the driver step with the banner when no code comes back', async () => {
    const cases = [
      [() => undefined, 'Ardvale did not return a connection code. Try again in a moment.'],
      [
        () => {
          throw 'request device code: HTTP 503';
        },
        'request device code: HTTP 503',
      ],
    ];
    for (const [answer, message] of cases) {
      installBridge({ Snapshot: () => firstRun(), BeginDeviceLink: answer });
      const page = await startPage();
      await page.click('onboarding-next');
      await page.click('onboarding-next');
      expect(stepName(page)).toBe('Capture');
      expect(page.q('[role="alert"]').textContent).toContain(message);
    }
  });

  it.each(['windows', 'linux'])('stays on the driver step while the check still finds nothing to capture with (%s)', async (platform) => {
    const bridge = installBridge({
      Snapshot: () => firstRun({ capture: { npcapInstalled: false } }),
      BeginDeviceLink: () => link('RETRY-CODE'),
    });
    const page = await startPage({ platform });
    await page.click('onboarding-next');
    await page.click('recheck-npcap');
    expect(bridge.names()).toContain('Recheck');
    expect(stepName(page)).toBe(platform === 'windows' ? 'Npcap' : 'Capture');
    expect(page.root.querySelectorAll('.step.is-done')).toHaveLength(1);
    expect(page.q('[role="alert"]').textContent).toContain(
      platform === 'windows' ? 'Npcap was still not found.' : 'The Companion still has no capture right.',
    );
    expect(bridge.count('BeginDeviceLink')).toBe(0);
  });

  it('goes on to a code once the check finds the driver', async () => {
    const bridge = installBridge({
      Snapshot: () => firstRun({ capture: { npcapInstalled: false } }),
      Recheck: () => bridge.push(firstRun()),
      BeginDeviceLink: () => link('FOUND-CODE'),
    });
    const page = await startPage({ platform: 'windows' });
    await page.click('onboarding-next');
    await page.click('recheck-npcap');
    expect(stepName(page)).toBe('Connect');
    expect(page.q('.device-code').textContent).toBe('FOUND-CODE');
    expect(page.q('[role="alert"]')).toBeNull();
  });

  it('reports an unapproved code, and once approved starts scanning on the last step', async () => {
    let status = 'authorization_pending';
    const bridge = installBridge({ Snapshot: () => firstRun(), BeginDeviceLink: () => link(), PollDeviceLink: () => ({ status }) });
    const page = await startPage();
    await page.click('onboarding-next');
    await page.click('onboarding-next');
    await page.click('poll-link');
    expect(page.q('[role="alert"]').textContent).toContain(
      'That code has not been approved yet. Approve it in your browser, then try again.',
    );
    status = 'approved';
    await page.click('poll-link');
    expect(page.text()).toContain('Visit an Albion market');
    expect(page.text()).toContain('Listening for Albion');
    expect(page.app.state.accountLabel).toBe('This computer');
    expect(bridge.count('Start')).toBe(1);
    // The scanner already runs: opening it starts nothing more.
    await page.click('finish-onboarding');
    expect(page.text()).toContain('Market scanner');
    expect(bridge.count('Start')).toBe(1);
  });

  it('copies exactly the user code', async () => {
    installBridge({ Snapshot: () => firstRun(), BeginDeviceLink: () => link('COPY-ME42') });
    const page = await startPage();
    await page.click('onboarding-next');
    await page.click('onboarding-next');
    await page.click('copy-code');
    expect(page.clipboard.mock.calls).toEqual([['COPY-ME42']]);
  });

  it('says the scanner is not listening when Start fails on the last step, then opens the scanner', async () => {
    const bridge = installBridge({
      Snapshot: () => firstRun({ accountLabel: 'desk-7', capture: { status: 'stopped', action: 'start' } }),
      BeginDeviceLink: () => link(),
      PollDeviceLink: () => ({ status: 'approved' }),
      Start: () => {
        throw new Error('link an Ardvale account before scanning');
      },
    });
    const page = await startPage();
    await page.click('onboarding-next');
    await page.click('onboarding-next');
    await page.click('poll-link');
    expect(page.q('[role="alert"]').textContent).toContain('link an Ardvale account before scanning');
    expect(page.text()).not.toContain('Listening for Albion');
    expect(page.text()).toContain('Scanning is off');
    await page.toggle('#onboard-autostart', true);
    expect(bridge.calls.at(-1)).toEqual(['SetStartWithWindows', true]);
    await page.click('finish-onboarding');
    expect(page.text()).toContain('Market scanner');
    expect(page.text()).toContain('Linked as desk-7');
    expect(bridge.count('Start')).toBe(1);
  });

  it('opens at the link step while an approved link waits to be saved', async () => {
    installBridge({ Snapshot: () => programState({ phase: 'ready', linkSave: 'failed' }) });
    const page = await startPage();
    expect(stepName(page)).toBe('Connect');
    expect(page.text()).toContain('Save the link to this computer');
    expect(page.button('poll-link').textContent).toBe('Try again');
  });

  it('leaves the wizard when a push says linked, and returns where it stood', async () => {
    const bridge = installBridge({ Snapshot: () => firstRun() });
    const page = await startPage();
    await page.click('onboarding-next');
    bridge.push(programState({ phase: 'ready' }));
    expect(page.text()).toContain('Market scanner');
    bridge.push(firstRun());
    expect(stepName(page)).toBe('Capture');
  });
});

describe('driver step on each platform', () => {
  const NO_RIGHT =
    "this program may not capture network traffic; grant it the right once with: sudo setcap cap_net_raw,cap_net_admin=eip '/opt/a<b>&c/ardvale-companion'";

  async function driverStep(platform, capture) {
    const bridge = installBridge({ Snapshot: () => firstRun({ capture }) });
    const page = await startPage({ platform });
    await page.click('onboarding-next');
    const panel = page.q('#main');
    const actions = [...panel.querySelectorAll('[data-action]')].map((el) => el.getAttribute('data-action'));
    return { bridge, page, panel, actions, text: panel.textContent.replace(/\s+/g, ' ') };
  }

  it.each([
    {
      name: 'Windows, driver found',
      platform: 'windows',
      installed: true,
      shows: ['Capture driver', 'Npcap is ready', 'Npcap lets the Companion listen', 'Npcap found', 'The capture driver is available.'],
      actions: ['onboarding-next', 'onboarding-back'],
    },
    {
      name: 'Windows, driver missing',
      platform: 'windows',
      installed: false,
      shows: ['Install Npcap first', 'Npcap not found', 'Get it from npcap.com, finish the installer, then check again.'],
      actions: ['get-npcap', 'recheck-npcap', 'onboarding-back'],
    },
    {
      name: 'Linux, capture allowed',
      platform: 'linux',
      installed: true,
      shows: ['Capture access', 'Capture is allowed', 'Capture allowed', 'This program may read network traffic.'],
      actions: ['onboarding-next', 'onboarding-back'],
    },
    {
      name: 'Linux, capture not allowed',
      platform: 'linux',
      installed: false,
      shows: [
        'Allow capture first',
        'Capture not allowed',
        'Run this command once in a terminal, then close and reopen the Companion.',
        "sudo setcap cap_net_raw,cap_net_admin=eip '/opt/a<b>&c/ardvale-companion'",
      ],
      actions: ['copy-grant-command', 'recheck-npcap', 'onboarding-back'],
    },
  ])('$name', async ({ platform, installed, shows, actions }) => {
    const step = await driverStep(platform, { npcapInstalled: installed, detail: NO_RIGHT });
    expect(stepName(step.page)).toBe(platform === 'windows' ? 'Npcap' : 'Capture');
    for (const text of shows) expect(step.text).toContain(text);
    expect(step.actions).toEqual(actions);
    // Linux has no driver to install: nothing there speaks of Npcap or a download.
    if (platform === 'linux') expect(step.page.text()).not.toMatch(/Npcap|npcap\.com/);
    expect(step.panel.querySelector('b')).toBeNull();
  });

  it('copies exactly the command it shows', async () => {
    const step = await driverStep('linux', { npcapInstalled: false, detail: NO_RIGHT });
    await step.page.click('copy-grant-command');
    expect(step.page.clipboard.mock.calls).toEqual([[step.page.q('.command-text').textContent]]);
    expect(step.page.q('.command-text').textContent).toBe("sudo setcap cap_net_raw,cap_net_admin=eip '/opt/a<b>&c/ardvale-companion'");
  });

  it('names the program in a command of its own when the detail has none', async () => {
    const step = await driverStep('linux', { npcapInstalled: false, detail: 'waiting for Npcap' });
    expect(step.page.q('.command-text').textContent).toBe(
      'sudo setcap cap_net_raw,cap_net_admin=eip "$(readlink -f "$(command -v ardvale-companion)")"',
    );
    expect(step.text).not.toContain('waiting for Npcap');
  });
});

describe('link poll', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  async function atConnectStep(answers) {
    const bridge = installBridge({ Snapshot: () => firstRun(), BeginDeviceLink: () => link(), ...answers });
    const page = await startPage();
    await page.click('onboarding-next');
    await page.click('onboarding-next');
    return { bridge, page };
  }

  async function tick(ms = 5000) {
    await vi.advanceTimersByTimeAsync(ms);
    await flush();
  }

  it('polls every 5 seconds until approved, then stops', async () => {
    const answers = ['pending', 'authorization_pending', 'approved'];
    const { bridge, page } = await atConnectStep({ PollDeviceLink: () => ({ status: answers.shift() }) });
    await tick(4999);
    expect(bridge.count('PollDeviceLink')).toBe(0);
    await tick(1);
    expect(bridge.count('PollDeviceLink')).toBe(1);
    expect(page.q('[role="alert"]')).toBeNull();
    await tick();
    await tick();
    expect(bridge.count('PollDeviceLink')).toBe(3);
    expect(page.text()).toContain('Visit an Albion market');
    await tick(30000);
    expect(bridge.count('PollDeviceLink')).toBe(3);
  });

  it('stops when "I approved it" sees the approval', async () => {
    const { bridge, page } = await atConnectStep({ PollDeviceLink: () => ({ status: 'approved' }) });
    await page.click('poll-link');
    expect(page.text()).toContain('Visit an Albion market');
    expect(bridge.count('PollDeviceLink')).toBe(1);
    await tick(20000);
    expect(bridge.count('PollDeviceLink')).toBe(1);
  });

  it.each([
    ['expired', 'This code expired'],
    ['denied', 'This code was denied'],
  ])('takes a code that was %s off the screen, says so and offers a new one', async (status, title) => {
    const codes = ['FIRST-CODE', 'SECOND-CODE'];
    let answer = { status: 'pending' };
    const { bridge, page } = await atConnectStep({ BeginDeviceLink: () => link(codes.shift()), PollDeviceLink: () => answer });
    await page.click('poll-link');
    expect(page.q('[role="alert"]').textContent).toContain('not been approved yet');
    answer = { status };
    await tick();
    expect(page.q('.device-code')).toBeNull();
    expect(page.text()).toContain(title);
    expect(page.text()).not.toContain('Check your connection');
    expect(page.q('[role="alert"]')).toBeNull();
    expect(page.button('retry-link').textContent).toBe('Get a new code');
    await page.click('retry-link');
    expect(page.q('.device-code').textContent).toBe('SECOND-CODE');
    expect(bridge.count('BeginDeviceLink')).toBe(2);
  });

  it.each([
    [20, 'Click to copy · good for 20 seconds'],
    [600, 'Click to copy · good for 10 minutes'],
    [undefined, 'Click to copy · good for 10 minutes'],
  ])('shows a code that lives %s s for as long as it lives, readable as the button\'s description', async (expiresIn, hint) => {
    installBridge({ Snapshot: () => firstRun(), BeginDeviceLink: () => ({ ...link(), expiresIn }) });
    const page = await startPage();
    await page.click('onboarding-next');
    await page.click('onboarding-next');
    const code = page.button('copy-code');
    expect(page.q(`#${code.getAttribute('aria-describedby')}`).textContent).toBe(hint);
  });

  it('shows every failure and keeps polling', async () => {
    let failures = 0;
    const { bridge, page } = await atConnectStep({
      PollDeviceLink: () => {
        failures += 1;
        throw new Error(`poll device token: attempt ${failures} failed`);
      },
    });
    await tick();
    expect(page.q('[role="alert"]').textContent).toContain('attempt 1 failed');
    await page.click('dismiss-error');
    expect(page.q('[role="alert"]')).toBeNull();
    await tick();
    expect(page.q('[role="alert"]').textContent).toContain('attempt 2 failed');
    expect(bridge.count('PollDeviceLink')).toBe(2);
  });

  it('waits for an unanswered poll instead of piling up calls', async () => {
    const answers = [];
    const { bridge } = await atConnectStep({ PollDeviceLink: () => new Promise((resolve) => answers.push(resolve)) });
    await tick();
    await tick();
    await tick();
    expect(bridge.count('PollDeviceLink')).toBe(1);
    answers[0]({ status: 'pending' });
    await tick();
    expect(bridge.count('PollDeviceLink')).toBe(2);
  });

  it('drops a poll failure that arrives after the link went through, and its banner with it', async () => {
    const answers = [];
    const { bridge, page } = await atConnectStep({
      PollDeviceLink: () => new Promise((resolve, reject) => answers.push(reject)),
    });
    await tick();
    bridge.push(programState({ phase: 'ready', capture: { status: 'stopped', action: 'start' } }));
    expect(page.text()).toContain('Visit an Albion market');
    answers[0](new Error('poll device token: timed out'));
    await flush();
    expect(page.q('[role="alert"]')).toBeNull();
  });

  it('clears the banner of an earlier failed poll once the link goes through', async () => {
    const answers = [() => { throw new Error('poll device token: service unreachable'); }, () => ({ status: 'approved' })];
    const { page } = await atConnectStep({ PollDeviceLink: () => answers.shift()() });
    await tick();
    expect(page.q('[role="alert"]').textContent).toContain('service unreachable');
    await tick();
    expect(page.text()).toContain('Visit an Albion market');
    expect(page.q('[role="alert"]')).toBeNull();
  });

  it('says while the keyring asks, and leaves a failed save to be tried again by the user', async () => {
    const polls = [];
    let saved = false;
    const { bridge, page } = await atConnectStep({
      PollDeviceLink: () => (saved ? { status: 'approved' } : new Promise((resolve, reject) => polls.push(reject))),
    });
    await tick();
    // The approval went through; saving it waits for the keyring.
    bridge.push(programState({ phase: 'ready', linkSave: 'keyring-asking' }));
    expect(stepName(page)).toBe('Connect');
    expect(page.q('[role="status"]').textContent).toContain("Your desktop's keyring is asking to be unlocked");
    bridge.push(programState({ phase: 'ready', linkSave: 'failed' }));
    polls[0](new Error("protect account link: the desktop's keyring asked to be unlocked and got no answer within 60 seconds"));
    await flush();
    expect(stepName(page)).toBe('Connect');
    expect(page.q('[role="alert"]').textContent).toContain('got no answer within 60 seconds');
    expect(page.text()).toContain('Save the link to this computer');
    await tick(30000);
    expect(bridge.count('PollDeviceLink')).toBe(1);
    saved = true;
    await page.click('poll-link');
    expect(page.text()).toContain('Visit an Albion market');
    expect(bridge.count('PollDeviceLink')).toBe(2);
  });

  it('does not poll in preview mode', async () => {
    const page = await startPage({ search: '?state=onboarding' });
    await page.click('onboarding-next');
    await page.click('onboarding-next');
    expect(page.q('.device-code').textContent).not.toBe('');
    expect(page.poll.running).toBe(false);
  });
});
