// The page built for the Windows program: the capture driver is Npcap, which
// the user downloads and installs.
import { describe, expect, it } from 'vitest';
import { DIST_WINDOWS, calls, pageText, programState, useBrowser, withOpenPage } from './harness.js';

const env = useBrowser({ dist: DIST_WINDOWS });

const withPage = (options, body) => withOpenPage(env, options, body);
const text = pageText;

describe('Windows build', () => {
  it('offers the Npcap download in the wizard and moves on once a check finds it', async () => {
    await withPage({ query: '?state=onboarding&npcap=missing' }, async (page) => {
      await page.getByRole('button', { name: 'Set up the scanner' }).click();
      const shown = await text(page);
      for (const expected of ['Windows setup', 'Npcap', 'Capture driver', 'Install Npcap first', 'Npcap not found', 'Get it from npcap.com, finish the installer, then check again.']) {
        expect(shown).toContain(expected);
      }
      expect(await page.locator('.command').count()).toBe(0);
      await page.getByRole('button', { name: 'Check again' }).click();
      expect(await text(page)).toContain('Approve this computer');
    });
  });

  it('shows the sample attention state with its Npcap texts', async () => {
    await withPage({ query: '?state=attention' }, async (page) => {
      const shown = await text(page);
      for (const expected of ['Npcap was not found', 'Npcap is missing. The scanner cannot read Albion traffic yet.', 'Get Npcap']) {
        expect(shown).toContain(expected);
      }
      expect(await page.getByRole('button', { name: 'Check again' }).count()).toBe(1);
    });
  });

  it('opens the Npcap download page from the scanner', async () => {
    const state = programState({ phase: 'error', capture: { status: 'error', npcapInstalled: false, detail: 'waiting for Npcap' } });
    await withPage({ bridge: { answers: { Snapshot: { value: state } } } }, async (page) => {
      await page.getByRole('button', { name: 'Get Npcap' }).click();
      expect((await calls(page, 'OpenExternal')).map((call) => call.args)).toEqual([['https://npcap.com/#download']]);
    });
  });

  it('names the Npcap version on the developer page', async () => {
    await withPage({ query: '?state=developer' }, async (page) => {
      expect(await page.locator('.kv').innerText()).toMatch(/Npcap\s+1\.83/);
    });
  });
});
