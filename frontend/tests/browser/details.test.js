// Smaller things that a user notices: alignment, motion that means nothing,
// doubled or missing buttons, a question before logging out, and what the
// developer page claims about this computer.
import { describe, expect, it } from 'vitest';
import { calls, pageText, programState, useBrowser, withOpenPage } from './harness.js';

const env = useBrowser();

const open = (state, body, options = {}) => withOpenPage(env, { bridge: { answers: { Snapshot: { value: state } } }, ...options }, body);
const nav = (page, name) => page.getByRole('navigation', { name: 'Companion' }).getByRole('button', { name }).click();

describe('alignment', () => {
  it('keeps the fact labels on one line when a value wraps', async () => {
    await open(programState({ region: 'westeuropeanmarketsandbeyond'.repeat(3) }), async (page) => {
      const tops = await page.locator('.fact dt').evaluateAll((labels) => labels.map((dt) => Math.round(dt.getBoundingClientRect().top)));
      const heights = await page.locator('.fact dd').evaluateAll((values) => values.map((dd) => dd.getBoundingClientRect().height));
      expect(Math.max(...heights)).toBeGreaterThan(Math.min(...heights));
      expect(new Set(tops).size).toBe(1);
    }, { viewport: { width: 920, height: 620 } });
  });

  it('starts the about links at the content edge and puts the wizard label right above its title', async () => {
    await open(programState(), async (page) => {
      await nav(page, 'About');
      const edges = await page.evaluate(() => {
        const textLeft = (el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          return range.getClientRects()[0].left;
        };
        return { link: textLeft(document.querySelector('.links .btn')), text: textLeft(document.querySelector('.about-intro p')) };
      });
      expect(Math.abs(edges.link - edges.text)).toBeLessThanOrEqual(1);
    });
    await open(programState({ phase: 'first_run', linked: false }), async (page) => {
      const gap = await page.evaluate(() => {
        const label = document.querySelector('.wizard-content .section-label').getBoundingClientRect();
        const title = document.querySelector('.wizard-content .page-title').getBoundingClientRect();
        return title.top - label.bottom;
      });
      expect(gap).toBeLessThanOrEqual(8);
    });
  });

  it('keeps the top bar inside a 420 px window', async () => {
    await open(programState({ developer: { enabled: true } }), async (page) => {
      const m = await page.evaluate(() => ({
        sideways: document.documentElement.scrollWidth - window.innerWidth,
        outside: [...document.querySelectorAll('.nav-item')].filter((b) => b.getBoundingClientRect().right > window.innerWidth).length,
      }));
      expect(m).toEqual({ sideways: 0, outside: 0 });
    }, { viewport: { width: 420, height: 800 } });
  });
});

describe('the scanner stage', () => {
  const turning = (page) => page.evaluate(() => document.querySelector('.orbit-satellite').getAnimations().filter((a) => a.playState === 'running').length);

  it.each([
    ['scanning', programState(), 1],
    ['paused', programState({ phase: 'paused', capture: { status: 'paused', action: 'resume' } }), 0],
    ['stopped', programState({ capture: { status: 'stopped', action: 'start', gameDetected: false } }), 0],
    ['needing attention', programState({ capture: { status: 'error', detail: 'capture failed: no device' } }), 0],
  ])('turns the orbit only while scanning (%s)', async (_, state, expected) => {
    await open(state, async (page) => {
      expect(await turning(page)).toBe(expected);
    });
  });

  it('holds every motion still while the desktop window is covered', async () => {
    await open(programState(), async (page) => {
      const states = () => page.evaluate(() => document.getAnimations().map((a) => a.playState).sort().join());
      const shown = await states();
      expect(shown).toMatch(/running/);
      await page.evaluate(() => document.documentElement.classList.add('window-covered'));
      expect(await states()).not.toMatch(/running/);
      await page.evaluate(() => document.documentElement.classList.remove('window-covered'));
      expect(await states()).toBe(shown);
    });
  });

  // Every element that animates on the scanner, and the turning ring of a
  // running action: with the class, none has an animation, so each draws its
  // own style (the resting frame) and none is held half-way.
  it.each(['motion-resting', 'window-covered'])('draws every motion at its resting frame under %s', async (rootClass) => {
    const answers = { Snapshot: { value: programState() }, Pause: { hold: true } };
    await withOpenPage(env, { bridge: { answers } }, async (page) => {
      await page.getByRole('button', { name: 'Pause scanning' }).click();
      const animated = () => page.evaluate(() => {
        const found = [];
        for (const el of document.querySelectorAll('#app *')) {
          for (const pseudo of [null, '::before', '::after']) {
            if (getComputedStyle(el, pseudo).animationName !== 'none') found.push(`${el.className}${pseudo || ''}`);
          }
        }
        return { found, running: document.getAnimations().length };
      });
      const moving = await animated();
      expect(moving.found).toEqual(expect.arrayContaining(['dot is-fresh', 'orbit-satellite', 'btn btn-ghost header-action is-pending::before']));
      await page.evaluate((name) => document.documentElement.classList.add(name), rootClass);
      expect(await animated()).toEqual({ found: [], running: 0 });
      await page.evaluate((name) => document.documentElement.classList.remove(name), rootClass);
      expect(await animated()).toEqual(moving);
    });
  });

  it('rests 3 s after the window loses focus and moves again as soon as it has it back', async () => {
    const answers = { Snapshot: { value: programState() } };
    await withOpenPage(env, { bridge: { answers, clock: true } }, async (page) => {
      const state = () => page.evaluate(() => ({
        resting: document.documentElement.classList.contains('motion-resting'),
        running: document.getAnimations().filter((a) => a.playState === 'running').length > 0,
      }));
      expect(await page.evaluate(() => document.hasFocus())).toBe(true);
      await page.clock.runFor(10000);
      expect(await state()).toEqual({ resting: false, running: true });
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await page.clock.runFor(2900);
      expect(await state()).toEqual({ resting: false, running: true });
      await page.clock.runFor(200);
      expect(await state()).toEqual({ resting: true, running: false });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      expect(await state()).toEqual({ resting: false, running: true });
    });
  });

  // The satellite is the dot alone (a frame repaints only where it was and
  // is), riding the ring around the orbit's centre in both orbit sizes.
  it.each([
    ['wide', { width: 1180, height: 760 }],
    ['narrow', { width: 700, height: 900 }],
  ])('moves the satellite along the ring (%s)', async (_, viewport) => {
    await open(programState(), async (page) => {
      const at = (turn) => page.evaluate((share) => {
        const satellite = document.querySelector('.orbit-satellite');
        const [animation] = satellite.getAnimations();
        animation.pause();
        animation.currentTime = share * 3400;
        const dot = satellite.getBoundingClientRect();
        const orbit = document.querySelector('.orbit').getBoundingClientRect();
        return {
          size: Math.max(dot.width, dot.height),
          x: dot.left + dot.width / 2 - (orbit.left + orbit.width / 2),
          y: dot.top + dot.height / 2 - (orbit.top + orbit.height / 2),
          radius: orbit.width / 2,
        };
      }, turn);
      for (const [turn, along, across] of [[0, 0, -1], [0.25, 1, 0], [0.5, 0, 1], [0.75, -1, 0]]) {
        const place = await at(turn);
        expect(place.size).toBeLessThan(20);
        expect(Math.abs(place.x - along * place.radius)).toBeLessThan(1);
        expect(Math.abs(place.y - across * place.radius)).toBeLessThan(1);
      }
    }, { viewport });
  });

  it.each([
    ['a capture error', programState({ capture: { status: 'error', detail: 'capture failed: no device' } })],
    ['a missing capture right', programState({ capture: { status: 'error', npcapInstalled: false, detail: 'this program may not capture network traffic' } })],
  ])('offers "Check again" once for %s', async (_, state) => {
    await open(state, async (page) => {
      await page.getByText('Market scanner').waitFor();
      expect(await page.getByRole('button', { name: 'Check again' }).count()).toBe(1);
    });
  });

  it('asks to confirm the one region it offers', async () => {
    await open(programState({ region: 'west', capture: { regionConflict: true, detectedRegion: 'europe', action: 'confirm-region' } }), async (page) => {
      const text = await pageText(page);
      expect(text).not.toContain('pick one');
      expect(text).toContain('nothing is sent until you confirm Europe');
      expect(await page.locator('.stage button').allInnerTexts()).toEqual(['Use Europe']);
    });
  });
});

describe('settings and developer pages', () => {
  it('asks before logging out and lands on Cancel', async () => {
    await open(programState(), async (page) => {
      await nav(page, 'Settings');
      await page.getByRole('button', { name: 'Log out this computer' }).click();
      await page.getByText('Log out this computer?').waitFor();
      expect(await page.evaluate(() => document.activeElement.textContent)).toBe('Cancel');
      expect(await calls(page, 'Logout')).toHaveLength(0);
      await page.keyboard.press('Enter');
      await page.getByRole('button', { name: 'Log out this computer' }).waitFor();
      expect(await calls(page, 'Logout')).toHaveLength(0);
    });
  });

  it('tells by the tray switch that closing ends the program on a desktop without a tray icon', async () => {
    await open(programState({ preferences: { closeToTray: true, trayAvailable: false } }), async (page) => {
      await nav(page, 'Settings');
      const tray = page.getByRole('switch', { name: /Keep scanning in the tray/ });
      expect(await tray.isChecked()).toBe(false);
      expect(await tray.isDisabled()).toBe(true);
      await page.getByText('This desktop shows no tray icon, so closing this window ends the program.').waitFor();
      expect(await pageText(page)).not.toContain('leaves the scanner running');
    });
  });

  it('shows on Linux what is true here and leaves out what the program never fills in', async () => {
    await open(programState({ developer: { enabled: true, recentLogs: ['12:00:00 capture started'] } }), async (page) => {
      await nav(page, 'Developer');
      const text = await pageText(page);
      expect(text).toContain('Capture rights');
      for (const absent of ['Npcap', 'not found', 'WebView2', 'unknown', 'Decoded operations', 'Mapping failures']) expect(text).not.toContain(absent);
    });
  });
});
