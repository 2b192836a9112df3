// Screenshots of every view at the window's sizes in both themes, kept in
// test-artifacts/. Each one also checks what must hold at every size: nothing
// scrolls sideways, a command stays inside its box and every visible button is
// at least 2.75 rem high. The variants with long values and the program's own
// texts are taken at the three sizes that matter most. Every view is also
// taken at the minimum window size with 150 % text and at 320 px.
import { describe, expect, it } from 'vitest';
import { artifactPath, openPage, useBrowser } from './harness.js';

const env = useBrowser();

const SIZES = [
  [1440, 900],
  [1180, 760],
  [920, 620],
  [900, 700],
  [700, 900],
];
const MAIN_SIZES = SIZES.slice(0, 3);
// [width, height, root font size]
const EVERY_VIEW_SIZES = [
  [920, 620, '150%'],
  [320, 640],
];

const VIEWS = [
  ['scanner', '?state=offline', [], 'Market scanner'],
  ['scanner-paused', '?state=paused', [], 'Market scanner', MAIN_SIZES],
  ['scanner-long-values', '?state=long', [], 'Market scanner', MAIN_SIZES],
  ['settings-long-values', '?state=long&page=settings', [], 'Settings', MAIN_SIZES],
  ['settings-logout-question', '?page=settings', ['Log out this computer'], 'Settings', MAIN_SIZES],
  ['developer-long-values', '?state=long&page=developer', [], 'Developer tools', MAIN_SIZES],
  ['wizard-welcome', '?state=onboarding', [], 'Keep Albion prices moving', MAIN_SIZES],
  ['wizard-ready', '?state=onboarding', ['Set up the scanner', 'Continue', 'I approved it'], 'Visit an Albion market', MAIN_SIZES],
  ['licences', '?page=about', ['Open-source licences'], 'Open-source licences', MAIN_SIZES],
  ['scanner-no-capture-right', '?state=attention', [], 'Market scanner'],
  ['wizard', '?state=onboarding', ['Set up the scanner', 'Continue'], 'Approve this computer'],
  ['wizard-no-capture-right', '?state=onboarding&npcap=missing', ['Set up the scanner'], 'Allow capture first'],
  ['scanner-real-texts', '?state=realtext', [], 'Market scanner'],
  ['scanner-stopped', '?state=stopped', [], 'Market scanner'],
  ['scanner-region-conflict', '?state=conflict', [], 'Market scanner'],
  ['settings', '?page=settings', [], 'Settings'],
  ['about', '?page=about', [], 'About the Companion'],
  ['about-update', '?page=about&state=update', [], 'About the Companion'],
  ['developer', '?state=developer', [], 'Developer tools'],
  ['wizard-link-error', '?state=linkerror', [], 'Get a new connection code', MAIN_SIZES],
  ['about-build-press', '?page=about', ['Build 0.64.0'], 'About the Companion', MAIN_SIZES],
];
const cases = VIEWS.flatMap(([name, query, clicks, title, sizes = SIZES]) =>
  [...sizes, ...EVERY_VIEW_SIZES].map(([width, height, text = '']) => [
    name,
    `${width}x${height}${text ? `-text${parseInt(text, 10)}` : ''}`,
    query,
    clicks,
    title,
    width,
    height,
    text,
  ]),
);

// Two at a time: most of a shot is waiting for the browser.
describe.concurrent('screenshots', () => {
  it.each(cases)('%s at %s', async (name, size, query, clicks, title, width, height, text) => {
    // One window for both themes: the second is the same address with the other theme.
    const view = await openPage(env.browser, env.server, {
      query: `${query}&theme=light`,
      viewport: { width, height },
      reducedMotion: 'reduce',
    });
    try {
      const { page } = view;
      for (const theme of ['light', 'dark']) {
        if (theme !== 'light') {
          await page.goto(`${env.server.url}${query}&theme=${theme}`);
          await page.locator('#app > *').first().waitFor();
        }
        if (text) await page.evaluate((fontSize) => (document.documentElement.style.fontSize = fontSize), text);
        for (const label of clicks) await page.getByRole('button', { name: label, exact: true }).click();
        await page.getByRole('heading', { level: 1, name: title }).waitFor();
        await page.evaluate(() => document.fonts.ready);
        // The licences run very long; their first screen shows how they are laid out.
        await page.screenshot({ path: artifactPath(`${name}-${size}-${theme}.png`), fullPage: name !== 'licences' });
        const check = await page.evaluate(() => {
          const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
          const short = [...document.querySelectorAll('button')]
            .filter((b) => b.offsetParent !== null && b.getBoundingClientRect().height < 2.75 * rem - 0.5)
            .map((b) => b.textContent.trim());
          // A long command wraps inside its box.
          const spilled = [...document.querySelectorAll('.command')]
            .filter((box) => {
              const outer = box.getBoundingClientRect();
              const inner = box.querySelector('.command-text').getBoundingClientRect();
              return box.scrollWidth > box.clientWidth || inner.right > outer.right || outer.right > box.parentElement.getBoundingClientRect().right;
            })
            .map((box) => box.textContent.trim());
          return { overflow: document.documentElement.scrollWidth - window.innerWidth, short, spilled };
        });
        expect(check).toEqual({ overflow: 0, short: [], spilled: [] });
      }
      expect(view.errors).toEqual([]);
    } finally {
      await view.close();
    }
  });
});
