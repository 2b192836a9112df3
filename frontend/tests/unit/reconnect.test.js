import { afterEach, describe, expect, it } from 'vitest';
import { installBridge, programState, removeBridge, startPage } from './page-harness.js';

const link = (userCode) => ({
  verificationUrl: `https://ardvale.example/device?code=${userCode}`,
  userCode,
  expiresAt: '2026-07-19T12:10:00Z',
});

afterEach(() => removeBridge());

describe('linking again', () => {
  it('offers to reconnect a refused computer and links it anew from the Connect step', async () => {
    const codes = ['OLD-CODE', 'NEW-CODE'];
    const bridge = installBridge({
      Snapshot: () =>
        programState({
          capture: { action: 'reconnect' },
          delivery: { lastError: 'Ardvale rejected the upload. HTTP 401: unauthorized' },
        }),
      BeginDeviceLink: () => link(codes.shift()),
    });
    const page = await startPage();
    expect(page.button('reconnect').textContent).toBe('Reconnect this computer');
    expect(page.button('pause')).toBeNull();

    await page.click('reconnect');
    expect(bridge.names().slice(-2)).toEqual(['Logout', 'BeginDeviceLink']);
    expect(page.q('.step.is-current .step-name').textContent).toBe('Connect');
    expect(page.q('.device-code').textContent).toBe('OLD-CODE');
    page.poll.stop();
  });

  it('asks for a new code after logging out: the last one was spent on the last link', async () => {
    const codes = ['FIRST-CODE', 'SECOND-CODE'];
    const bridge = installBridge({
      Snapshot: () => programState({ phase: 'first_run', linked: false, accountLabel: '' }),
      BeginDeviceLink: () => link(codes.shift()),
      PollDeviceLink: () => ({ status: 'approved' }),
    });
    const page = await startPage();
    await page.click('onboarding-next');
    await page.click('onboarding-next');
    expect(page.q('.device-code').textContent).toBe('FIRST-CODE');
    await page.click('poll-link');
    await page.click('finish-onboarding');
    await page.click('settings');
    await page.click('ask-logout');
    await page.click('logout');
    await page.click('onboarding-next');
    await page.click('onboarding-next');
    expect(page.q('.device-code').textContent).toBe('SECOND-CODE');
    expect(bridge.count('BeginDeviceLink')).toBe(2);
    page.poll.stop();
  });
});
