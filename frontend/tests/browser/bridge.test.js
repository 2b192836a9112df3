// The page bound to a program: a test bridge under window.ardvale answers
// the page's calls and pushes states, as the desktop shell does.
import { describe, expect, it } from 'vitest';
import { calls, pageText, programState, useBrowser, withOpenPage } from './harness.js';

const env = useBrowser();

const withBridge = (answers, body, options = {}) =>
  withOpenPage(env, { bridge: { answers, clock: options.clock }, ...options }, body);
const text = pageText;

describe('with the program', () => {
  it('draws the program state from the snapshot', async () => {
    await withBridge({ Snapshot: { value: programState({ accountLabel: 'desk-7' }) } }, async (page) => {
      await page.getByText('Linked as desk-7').waitFor();
      expect(await text(page)).toContain('West server');
      expect(await text(page)).toContain('10 accepted, 2 held for review');
    });
  });

  it('makes one Pause call for a double click', async () => {
    await withBridge({ Snapshot: { value: programState() }, Pause: { hold: true } }, async (page) => {
      await page.getByText('Linked as workbench').waitFor();
      await page.getByRole('button', { name: 'Pause scanning' }).dblclick({ force: true });
      await page.evaluate(() => window.__settle('Pause', {}));
      await page.getByRole('button', { name: 'Resume scanning' }).waitFor();
      expect(await calls(page, 'Pause')).toHaveLength(1);
    });
  });

  it('springs a failed switch back and shows the error', async () => {
    await withBridge(
      {
        Snapshot: { value: programState({ preferences: { closeToTray: true } }) },
        SetCloseToTray: { error: 'Error: save configuration: disk full' },
      },
      async (page) => {
        await page.getByText('Linked as workbench').waitFor();
        await page.getByRole('navigation', { name: 'Companion' }).getByRole('button', { name: 'Settings' }).click();
        const tray = page.getByRole('switch', { name: /Keep scanning in the tray/ });
        await tray.click();
        await page.getByRole('alert').waitFor();
        expect(await page.getByRole('alert').innerText()).toContain('save configuration: disk full');
        expect(await page.getByRole('switch', { name: /Keep scanning in the tray/ }).isChecked()).toBe(true);
        expect((await calls(page, 'SetCloseToTray')).map((c) => c.args)).toEqual([[false]]);
      },
    );
  });

  it('returns to the first wizard step after logging out', async () => {
    await withBridge({ Snapshot: { value: programState() } }, async (page) => {
      await page.getByText('Linked as workbench').waitFor();
      await page.getByRole('navigation', { name: 'Companion' }).getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('button', { name: 'Log out this computer' }).click();
      await page.getByRole('button', { name: 'Log out', exact: true }).click();
      await page.getByText('Keep Albion prices moving').waitFor();
      expect(await page.locator('[aria-current="step"]').innerText()).toContain('Welcome');
      expect(await calls(page, 'Logout')).toHaveLength(1);
    });
  });

  it('draws the empty row for a push whose activity is not a list', async () => {
    await withBridge({ Snapshot: { value: programState() } }, async (page) => {
      await page.getByText('Market scan delivered').waitFor();
      await page.evaluate((state) => window.__push({ ...state, activity: 'none' }), programState());
      await page.getByText('No market visits this session').waitFor();
      expect(await page.locator('.visits li').count()).toBe(1);
    });
  });

  it('stops the background poll once it sees the approval', async () => {
    const link = { verificationUrl: 'https://ardvale.example/device?code=POLL-1234', userCode: 'POLL-1234', expiresAt: '' };
    await withBridge(
      {
        Snapshot: { value: programState({ phase: 'first_run', linked: false, accountLabel: '' }) },
        BeginDeviceLink: { value: link },
        PollDeviceLink: [{ value: { status: 'pending' } }, { value: { status: 'approved' } }],
      },
      async (page) => {
        await page.getByRole('button', { name: 'Set up the scanner' }).click();
        await page.getByRole('button', { name: 'Continue' }).click();
        await page.getByText('POLL-1234', { exact: true }).waitFor();
        await page.clock.runFor(5000);
        expect(await calls(page, 'PollDeviceLink')).toHaveLength(1);
        expect(await text(page)).toContain('Approve this computer');
        await page.clock.runFor(5000);
        await page.getByText('Visit an Albion market').waitFor();
        await page.clock.runFor(30000);
        expect(await calls(page, 'PollDeviceLink')).toHaveLength(2);
      },
      { clock: true },
    );
  });

  it('leaves the wizard when the program pushes a linked state', async () => {
    await withBridge({ Snapshot: { value: programState({ phase: 'first_run', linked: false }) } }, async (page) => {
      await page.getByText('Keep Albion prices moving').waitFor();
      await page.evaluate((state) => window.__push(state), programState({ phase: 'ready', accountLabel: 'desk-9' }));
      await page.getByText('Linked as desk-9').waitFor();
    });
  });
});
