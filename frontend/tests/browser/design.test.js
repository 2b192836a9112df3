// Themes, breakpoints and the user's motion and contrast preferences.
import { describe, expect, it } from 'vitest';
import { openPage, programState, useBrowser } from './harness.js';

const env = useBrowser();

const DARK_BG = 'rgb(17, 21, 27)';
const LIGHT_BG = 'rgb(233, 236, 240)';

const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

describe('themes', () => {
  it('follows the system preference while the theme is "system"', async () => {
    const view = await openPage(env.browser, env.server, { query: '?theme=system', colorScheme: 'light' });
    try {
      expect(await background(view.page)).toBe(LIGHT_BG);
      await view.page.emulateMedia({ colorScheme: 'dark' });
      expect(await background(view.page)).toBe(DARK_BG);
      await view.page.emulateMedia({ colorScheme: 'light' });
      expect(await background(view.page)).toBe(LIGHT_BG);
    } finally {
      await view.close();
    }
  });

  it.each([
    ['light', 'dark', LIGHT_BG],
    ['dark', 'light', DARK_BG],
  ])('keeps the %s theme whatever the system prefers', async (theme, system, expected) => {
    const view = await openPage(env.browser, env.server, { query: `?theme=${theme}`, colorScheme: system });
    try {
      expect(await background(view.page)).toBe(expected);
    } finally {
      await view.close();
    }
  });

  it('switches the theme from the settings page at once', async () => {
    const view = await openPage(env.browser, env.server, { query: '?page=settings&theme=dark' });
    try {
      await view.page.getByRole('radio', { name: 'Light' }).check();
      expect(await background(view.page)).toBe(LIGHT_BG);
      expect(await view.page.getByRole('radio', { name: 'Light' }).isChecked()).toBe(true);
    } finally {
      await view.close();
    }
  });
});

describe('layout', () => {
  const measure = (page) =>
    page.evaluate(() => {
      const box = (selector) => {
        const el = document.querySelector(selector);
        if (!el) return null;
        const r = el.getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height, visible: r.width > 0 && r.height > 0 };
      };
      return {
        overflow: document.documentElement.scrollWidth - window.innerWidth,
        sidebar: box('.sidebar'),
        brandWords: box('.brand-words'),
        account: box('.account-text'),
        dot: box('.sidebar-foot .dot'),
        glyph: box('.nav-glyph'),
        stage: box('.stage'),
        facts: [...document.querySelectorAll('.fact')].map((el) => el.getBoundingClientRect().top),
        orbit: box('.orbit'),
        statusText: box('.stage-text'),
        rem: parseFloat(getComputedStyle(document.documentElement).fontSize),
      };
    });

  it('shows the full sidebar and the facts beside the stage at 1180 px', async () => {
    const view = await openPage(env.browser, env.server, { viewport: { width: 1180, height: 760 } });
    try {
      const m = await measure(view.page);
      expect(m.overflow).toBeLessThanOrEqual(0);
      expect(m.sidebar.width).toBe(15.5 * m.rem);
      expect(m.brandWords.visible && m.account.visible).toBe(true);
      expect(new Set(m.facts).size).toBe(3);
      expect(m.facts[0]).toBeLessThan(m.stage.top + m.stage.height);
    } finally {
      await view.close();
    }
  });

  it('narrows the sidebar and puts the facts in a row under the stage at 900 px', async () => {
    const view = await openPage(env.browser, env.server, { viewport: { width: 900, height: 700 } });
    try {
      const m = await measure(view.page);
      expect(m.overflow).toBeLessThanOrEqual(0);
      expect(m.sidebar.width).toBe(8 * m.rem);
      expect(m.brandWords).toMatchObject({ visible: false });
      // The account line keeps its words in the narrow column.
      expect(m.account.visible && m.dot.visible).toBe(true);
      expect(m.account.left + m.account.width).toBeLessThanOrEqual(m.sidebar.left + m.sidebar.width);
      expect(new Set(m.facts).size).toBe(1);
      expect(m.facts[0]).toBeGreaterThanOrEqual(m.stage.top + m.stage.height);
    } finally {
      await view.close();
    }
  });

  it('turns the sidebar into a top bar and stacks the stage at 700 px', async () => {
    const view = await openPage(env.browser, env.server, { viewport: { width: 700, height: 900 } });
    try {
      const m = await measure(view.page);
      expect(m.overflow).toBeLessThanOrEqual(0);
      expect(m.sidebar.top).toBe(0);
      expect(m.sidebar.width).toBe(700);
      expect(m.glyph.visible).toBe(false);
      expect(m.account.visible && m.dot.visible).toBe(true);
      expect(m.account.top + m.account.height).toBeLessThanOrEqual(m.sidebar.top + m.sidebar.height);
      expect(m.statusText.top).toBeGreaterThanOrEqual(m.orbit.top + m.orbit.height);
    } finally {
      await view.close();
    }
  });
});

describe('a long capture command', () => {
  // An install path with one long unbroken folder name, as the program reports it.
  const path = `/home/mira/${'ardvale-companion-nightly-build-'.repeat(8)}x86_64/ardvale-companion`;
  const detail = `this program may not capture network traffic; grant it the right once with: sudo setcap cap_net_raw,cap_net_admin=eip '${path}'`;

  it.each([
    ['wizard', programState({ phase: 'first_run', linked: false, capture: { status: 'stopped', npcapInstalled: false, detail } }), ['Set up the scanner']],
    ['scanner', programState({ phase: 'paused', capture: { status: 'paused', npcapInstalled: false, detail } }), []],
  ])('wraps inside its box on the %s at 920 x 620', async (_, state, clicks) => {
    for (const theme of ['light', 'dark']) {
      const view = await openPage(env.browser, env.server, {
        bridge: { answers: { Snapshot: { value: { ...state, preferences: { ...state.preferences, theme } } } } },
        viewport: { width: 920, height: 620 },
      });
      try {
        for (const name of clicks) await view.page.getByRole('button', { name }).click();
        const m = await view.page.evaluate(() => {
          const box = document.querySelector('.command').getBoundingClientRect();
          const text = document.querySelector('.command-text').getBoundingClientRect();
          const copy = document.querySelector('.command-copy').getBoundingClientRect();
          const lineHeight = parseFloat(getComputedStyle(document.querySelector('.command-text')).lineHeight);
          return {
            overflow: document.documentElement.scrollWidth - window.innerWidth,
            inside: text.left >= box.left && text.right <= copy.left && copy.right <= box.right,
            lines: Math.round(text.height / lineHeight),
            shown: document.querySelector('.command-text').textContent,
          };
        });
        expect(m).toMatchObject({ overflow: 0, inside: true, shown: `sudo setcap cap_net_raw,cap_net_admin=eip '${path}'` });
        expect(m.lines).toBeGreaterThan(2);
      } finally {
        await view.close();
      }
    }
  });
});

describe('user preferences', () => {
  it('stops every animation when reduced motion is asked for', async () => {
    const running = (page) =>
      page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length);
    const moving = await openPage(env.browser, env.server, {});
    const still = await openPage(env.browser, env.server, { reducedMotion: 'reduce' });
    try {
      expect(await running(moving.page)).toBeGreaterThan(0);
      expect(await running(still.page)).toBe(0);
    } finally {
      await moving.close();
      await still.close();
    }
  });

  it('uses system colours, bordered dots and no glow under forced colours', async () => {
    const view = await openPage(env.browser, env.server, {});
    try {
      await view.page.emulateMedia({ forcedColors: 'active' });
      const look = await view.page.evaluate(() => ({
        glow: getComputedStyle(document.querySelector('.stage'), '::before').display,
        dot: getComputedStyle(document.querySelector('.chip .dot')).borderTopWidth,
        mark: getComputedStyle(document.querySelector('.visit-mark')).borderTopStyle,
      }));
      expect(look).toEqual({ glow: 'none', dot: '1px', mark: 'solid' });
      // The current page stays recognisable: only its item is framed and filled.
      const items = await view.page.locator('.nav-item').evaluateAll((buttons) =>
        buttons.map((b) => {
          const style = getComputedStyle(b);
          return { current: b.hasAttribute('aria-current'), framed: style.borderTopColor !== style.backgroundColor, fill: style.backgroundColor };
        }),
      );
      const current = items.filter((item) => item.current);
      const others = items.filter((item) => !item.current);
      expect(current).toHaveLength(1);
      expect(current[0].framed || others.every((item) => item.fill !== current[0].fill)).toBe(true);
      expect(others.some((item) => item.framed)).toBe(false);
      expect(others.every((item) => item.fill !== current[0].fill)).toBe(true);
    } finally {
      await view.close();
    }
  });

  it('draws a 2 px accent focus ring offset by 3 px', async () => {
    const view = await openPage(env.browser, env.server, { query: '?theme=dark' });
    try {
      await view.page.keyboard.press('Tab');
      await view.page.keyboard.press('Tab');
      const ring = await view.page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return [style.outlineStyle, style.outlineWidth, style.outlineOffset, style.outlineColor];
      });
      expect(ring).toEqual(['solid', '2px', '3px', 'rgb(212, 176, 74)']);
    } finally {
      await view.close();
    }
  });
});
