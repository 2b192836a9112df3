// Walking through the page in preview mode, as a user would.
import { describe, expect, it } from 'vitest';
import { pageText, useBrowser, withOpenPage } from './harness.js';

const env = useBrowser();

const withPage = (options, body) => withOpenPage(env, options, body);
const text = pageText;

describe('wizard in preview mode', () => {
  it('runs from the welcome to the scanner with the sample code', async () => {
    await withPage({ query: '?state=onboarding&theme=light' }, async (page) => {
      await page.getByRole('button', { name: 'Set up the scanner' }).click();
      expect(await text(page)).toContain('Capture is allowed');
      expect(await page.locator('.step.is-done .step-badge').innerText()).toBe('✓');
      await page.getByRole('button', { name: 'Continue' }).click();
      expect(await text(page)).toContain('Approve this computer');
      expect(await page.locator('.device-code').innerText()).toBe('QX7R-M2KD');
      expect(await page.locator('.code-hint').evaluate((el) => getComputedStyle(el, '::before').content)).toBe(
        '"Click to copy · good for 10 minutes"',
      );
      await page.getByRole('button', { name: 'I approved it' }).click();
      expect(await text(page)).toContain('Visit an Albion market');
      expect(await text(page)).toContain('Listening for Albion');
      expect(await page.getByRole('switch', { name: /Start at sign-in/ }).isChecked()).toBe(true);
      await page.getByRole('button', { name: 'Open the scanner' }).click();
      expect(await text(page)).toContain('Market scanner');
      expect(await text(page)).toContain('Linked as This computer');
      expect(await page.locator('.header-action').innerText()).toBe('Pause scanning');
    });
  });

  it('copies the device code and nothing else', async () => {
    await withPage({ query: '?state=onboarding' }, async (page) => {
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.getByRole('button', { name: 'Set up the scanner' }).click();
      await page.getByRole('button', { name: 'Continue' }).click();
      await page.getByRole('button', { name: 'Copy device code QX7R-M2KD' }).click();
      expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('QX7R-M2KD');
      expect(await page.locator('[role="alert"]').count()).toBe(0);
    });
  });

  it('copies the command that grants the capture right, as shown', async () => {
    await withPage({ query: '?state=onboarding&npcap=missing' }, async (page) => {
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.getByRole('button', { name: 'Set up the scanner' }).click();
      await page.getByRole('button', { name: 'Copy the command' }).click();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      expect(copied).toBe(await page.locator('.command-text').innerText());
      expect(copied).toMatch(/^sudo setcap cap_net_raw,cap_net_admin=eip '\/.+\/ardvale-companion'$/);
      expect(await page.locator('[role="alert"]').count()).toBe(0);
    });
  });

  it('shows only the current step in a narrow window', async () => {
    await withPage({ query: '?state=onboarding', viewport: { width: 800, height: 700 } }, async (page) => {
      expect(await page.locator('.step').evaluateAll((steps) => steps.filter((s) => s.offsetParent !== null).length)).toBe(1);
      expect(await page.getByText('About 2 minutes').isVisible()).toBe(false);
    });
  });
});

describe('navigation in preview mode', () => {
  it('moves between pages from the sidebar and marks the current one', async () => {
    await withPage({}, async (page) => {
      const nav = page.getByRole('navigation', { name: 'Companion' });
      await nav.getByRole('button', { name: 'Settings' }).click();
      expect(await text(page)).toContain('Startup and tray');
      expect(await nav.locator('[aria-current="page"]').innerText()).toContain('Settings');
      await nav.getByRole('button', { name: 'About' }).click();
      expect(await text(page)).toContain('About the Companion');
      await nav.getByRole('button', { name: 'Scanner' }).click();
      expect(await text(page)).toContain('Market visits');
    });
  });

  it('lists the licence of every included component and leads back to about', async () => {
    await withPage({ query: '?page=about' }, async (page) => {
      await page.getByRole('button', { name: 'Open-source licences' }).click();
      const headings = await page.locator('.licence > h2').allInnerTexts();
      expect(headings).toEqual([
        'libpcap',
        'libcurl',
        'libsodium',
        'nlohmann/json',
        'fmt',
        'WebKitGTK',
        'GTK',
        'libsecret',
        'Bricolage Grotesque',
        'Spline Sans Mono',
      ]);
      const notices = await page.locator('.licence > pre').allTextContents();
      expect(notices.every((notice) => notice.length > 500)).toBe(true);
      expect(notices[0]).toMatch(/Copyright/);
      expect(notices.at(-1)).toContain('SIL OPEN FONT LICENSE Version 1.1');
      await page.getByRole('button', { name: 'Back' }).click();
      expect(await text(page)).toContain('About the Companion');
    });
  });

  it('unlocks the developer page with seven clicks on the build number', async () => {
    await withPage({ query: '?page=about' }, async (page) => {
      const build = page.getByRole('button', { name: 'Build 0.64.0' });
      for (let i = 0; i < 6; i += 1) await build.click();
      // Each press says how far off the page is, to the eye and to a screen reader.
      await expect.poll(() => page.locator('#announcer').textContent()).toBe('Developer tools open after 1 more press.');
      expect(await page.getByRole('heading', { name: 'Developer tools' }).count()).toBe(0);
      await build.click();
      await page.getByRole('heading', { level: 1, name: 'Developer tools' }).waitFor();
      expect(await page.getByRole('navigation', { name: 'Companion' }).innerText()).toContain('Developer');
    });
  });

  it('moves focus to the workspace from the skip link', async () => {
    await withPage({}, async (page) => {
      await page.keyboard.press('Tab');
      expect(await page.evaluate(() => document.activeElement.textContent)).toBe('Skip to main content');
      await page.keyboard.press('Enter');
      expect(await page.evaluate(() => document.activeElement.id)).toBe('main');
    });
  });
});

describe('keyboard', () => {
  // The focused element: its text, whether it shows a focus ring, and whether
  // it is the node marked earlier (a redraw that replaced it would not be).
  const focused = (page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return {
        tag: el.tagName,
        text: el.textContent.trim(),
        ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
        marked: el.markedByTest === true,
      };
    });
  const mark = (page) => page.evaluate(() => (document.activeElement.markedByTest = true));

  it('keeps focus, and its ring, on the header button while Pause turns into Resume', async () => {
    await withPage({}, async (page) => {
      await page.getByRole('button', { name: 'Pause scanning' }).focus();
      await mark(page);
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Resume scanning' }).waitFor();
      expect(await focused(page)).toEqual({ tag: 'BUTTON', text: 'Resume scanning', ring: true, marked: true });
      await page.keyboard.press('Space');
      await page.getByRole('button', { name: 'Pause scanning' }).waitFor();
      expect(await focused(page)).toEqual({ tag: 'BUTTON', text: 'Pause scanning', ring: true, marked: true });
    });
  });

  it("puts focus on each new step's heading, with a ring, and says which steps are done", async () => {
    await withPage({ query: '?state=onboarding' }, async (page) => {
      const heading = async () => ({ ...(await focused(page)), text: await page.locator('h1').innerText() });
      await page.getByRole('button', { name: 'Set up the scanner' }).focus();
      await page.keyboard.press('Enter');
      expect(await focused(page)).toMatchObject({ tag: 'H1', ring: true });
      await page.keyboard.press('Tab');
      expect((await focused(page)).text).toBe('Continue');
      await page.keyboard.press('Enter');
      expect(await heading()).toMatchObject({ tag: 'H1', ring: true, text: 'Approve this computer' });
      for (let i = 0; i < 3; i += 1) await page.keyboard.press('Tab');
      expect((await focused(page)).text).toBe('I approved it');
      await page.keyboard.press('Enter');
      expect(await heading()).toMatchObject({ tag: 'H1', ring: true, text: 'Visit an Albion market' });
      expect(await page.getByRole('list', { name: 'Setup steps' }).ariaSnapshot()).toMatch(/Welcome\s*, done[\s\S]*Capture\s*, done[\s\S]*Connect\s*, done[\s\S]*Ready\s*$/);
      await page.getByRole('button', { name: 'Open the scanner' }).focus();
      await page.keyboard.press('Enter');
      expect(await heading()).toMatchObject({ tag: 'H1', ring: true, text: 'Market scanner' });
    });
  });

  it('answers the log-out question with Escape or Cancel, back on the button that asked it', async () => {
    await withPage({ query: '?page=settings' }, async (page) => {
      await page.getByRole('button', { name: 'Log out this computer' }).focus();
      await page.keyboard.press('Enter');
      expect(await focused(page)).toMatchObject({ text: 'Cancel', ring: true });
      await page.keyboard.press('Escape');
      expect(await focused(page)).toMatchObject({ text: 'Log out this computer', ring: true });
      await page.keyboard.press('Enter');
      await page.keyboard.press('Enter');
      expect(await focused(page)).toMatchObject({ text: 'Log out this computer', ring: true });
      expect(await page.getByRole('button', { name: 'Cancel' }).count()).toBe(0);
    });
  });

  it('names each switch by its title and describes it by its hint', async () => {
    await withPage({ query: '?page=settings' }, async (page) => {
      const tray = page.getByRole('switch', { name: 'Keep scanning in the tray', exact: true });
      expect(await tray.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby')).textContent)).toBe(
        'Closing this window leaves the scanner running.',
      );
    });
  });

  it('never leaves the focused control under the top bar at 320 px, going forward or back', async () => {
    await withPage({ query: '?page=settings', viewport: { width: 320, height: 480 } }, async (page) => {
      const place = () =>
        page.evaluate(() => {
          const el = document.activeElement;
          const bar = document.querySelector('.sidebar').getBoundingClientRect();
          const r = el.getBoundingClientRect();
          return { inWorkspace: Boolean(el.closest('#main')), text: el.textContent.trim() || el.id, below: r.top >= bar.bottom - 0.5, inside: r.bottom <= window.innerHeight + 0.5 };
        });
      const seen = [];
      for (let i = 0; i < 12; i += 1) {
        await page.keyboard.press('Tab');
        seen.push(await place());
      }
      for (let i = 0; i < 12; i += 1) {
        await page.keyboard.press('Shift+Tab');
        seen.push(await place());
      }
      const workspace = seen.filter((p) => p.inWorkspace);
      expect(workspace.length).toBeGreaterThan(6);
      expect(workspace.filter((p) => !p.below || !p.inside)).toEqual([]);
    });
  });
});
