// The page with the states and texts the program really sends: the first link,
// a capture that is not running, console details and delivered batches.
import { describe, expect, it } from 'vitest';
import { artifactPath, calls, pageText, programState, useBrowser, withOpenPage } from './harness.js';

const env = useBrowser();

const withBridge = (answers, body) => withOpenPage(env, { bridge: { answers } }, body);

// What the program publishes right after the first link: linked, capture not started.
const justLinked = programState({
  phase: 'ready',
  accountLabel: 'desk-9',
  activity: [],
  capture: { status: 'stopped', gameDetected: false, detail: 'Ready to scan', action: 'start' },
});

describe('the first link', () => {
  it('keeps the wizard through a linked push and starts capture from its last step', async () => {
    const link = { verificationUrl: 'https://ardvale.example/device?code=LINK-0001', userCode: 'LINK-0001', expiresAt: '' };
    await withBridge(
      {
        Snapshot: { value: programState({ phase: 'first_run', linked: false, accountLabel: '', activity: [] }) },
        BeginDeviceLink: { value: link },
        PollDeviceLink: { hold: true },
      },
      async (page) => {
        await page.getByRole('button', { name: 'Set up the scanner' }).click();
        await page.getByRole('button', { name: 'Continue' }).click();
        await page.getByRole('button', { name: 'I approved it' }).click();
        // The program publishes the linked state before it answers the poll.
        await page.evaluate((state) => window.__push(state), justLinked);
        await page.evaluate(() => window.__settle('PollDeviceLink', { value: { status: 'approved' } }));
        await page.getByText('Visit an Albion market').waitFor();
        // The last step says the scanner listens: reaching it starts capture.
        expect(await calls(page, 'Start')).toHaveLength(1);

        await page.getByRole('button', { name: 'Open the scanner' }).click();
        await page.getByText('Linked as desk-9').waitFor();
        expect(await calls(page, 'Start')).toHaveLength(1);
        expect(await pageText(page)).not.toContain('This computer');
      },
    );
  });
});

describe('the header action', () => {
  it('offers Start, never Pause, while capture is stopped, and starts it', async () => {
    await withBridge({ Snapshot: { value: justLinked } }, async (page) => {
      await page.getByText('Linked as desk-9').waitFor();
      expect(await page.locator('.header-action').innerText()).toBe('Start scanning');
      const text = await pageText(page);
      expect(text).not.toContain('Pause scanning');
      expect(text).not.toContain('Waiting for Albion');
      await page.getByRole('button', { name: 'Start scanning' }).click();
      await page.getByRole('button', { name: 'Pause scanning' }).waitFor();
      expect(await calls(page, 'Start')).toHaveLength(1);

      // A run that ends by itself comes back as a stopped capture.
      const ended = programState({ capture: { status: 'stopped', detail: 'capture ended; press r to start again', action: 'start' } });
      await page.evaluate((state) => window.__push(state), ended);
      await page.getByRole('button', { name: 'Start scanning' }).waitFor();
    });
  });
});

describe('real texts', () => {
  it('gives console details page wording that names no keys', async () => {
    const details = [
      ['capture ended; press r to start again', 'stopped', 'start', 'Capture ended. Start scanning to read Albion traffic again.'],
      ['listening for Albion traffic', 'running', 'pause', 'Listening for Albion traffic.'],
      ['capture is already running', 'running', 'pause', 'Scanning is already running.'],
    ];
    await withBridge({ Snapshot: { value: programState() } }, async (page) => {
      await page.getByText('Linked as workbench').waitFor();
      for (const [detail, status, action, shown] of details) {
        await page.evaluate((state) => window.__push(state), programState({ capture: { detail, status, action, gameDetected: status === 'running' } }));
        const text = await pageText(page);
        expect(text, detail).not.toContain(detail);
        expect(text, detail).not.toMatch(/press \w to/);
        expect(text, detail).toContain(shown);
      }
    });
  });

  it('paints delivered batches as fresh and names regions capitalised', async () => {
    const conflict = programState({
      region: 'west',
      capture: {
        detail: 'scanning; uploads paused for region confirmation',
        action: 'confirm-region',
        detectedRegion: 'europe',
        regionConflict: true,
      },
    });
    await withBridge({ Snapshot: { value: conflict } }, async (page) => {
      await page.getByText('Market scan delivered').waitFor();
      expect(await page.locator('.visit-mark').getAttribute('class')).toContain('is-fresh');
      const text = await pageText(page);
      expect(text).toContain('West server');
      expect(text).not.toContain('scanning; uploads paused for region confirmation');
      expect(await page.locator('[data-action="confirm-region"]').innerText()).toBe('Use Europe');
    });
  });
});

describe('before the program answers', () => {
  const SAMPLE = ["Mira's desktop", '1 842', 'Market scanner', 'Scanning'];

  it('shows a neutral loading view, never the sample state, until the snapshot comes', async () => {
    await withBridge({ Snapshot: { hold: true } }, async (page) => {
      await page.getByText('Connecting to the Companion…').waitFor();
      const text = await pageText(page);
      for (const sample of SAMPLE) expect(text).not.toContain(sample);
      // The document keeps the theme it started with (the window names the
      // user's; here the page's own) until the program's state says.
      expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
      await page.screenshot({ path: artifactPath('loading-1180x760-dark.png') });
      // An unlinked user goes straight to the wizard.
      await page.evaluate((state) => window.__settle('Snapshot', { value: state }), programState({ phase: 'first_run', linked: false, accountLabel: '' }));
      await page.getByText('Keep Albion prices moving').waitFor();
    });
  });

  it('offers to ask again when the snapshot fails, without showing sample data', async () => {
    await withBridge({ Snapshot: [{ error: 'Error: service is starting' }, { value: programState({ accountLabel: 'desk-3' }) }] }, async (page) => {
      await page.getByRole('alert').waitFor();
      expect(await page.getByRole('alert').innerText()).toContain('service is starting');
      for (const sample of SAMPLE) expect(await pageText(page)).not.toContain(sample);
      await page.getByRole('button', { name: 'Try again' }).click();
      await page.getByText('Linked as desk-3').waitFor();
    });
  });
});

describe('announcements', () => {
  const visit = (id, count) => ({ id, at: '2026-07-19T12:00:00Z', kind: 'market', title: 'Market scan delivered', detail: `${count} accepted, 0 held for review`, count });

  it('say a new market visit once, in a hidden polite region outside the mount, and a refused token out loud', async () => {
    await withBridge({ Snapshot: { value: programState() } }, async (page) => {
      const region = () =>
        page.evaluate(() => {
          const el = document.getElementById('announcer');
          const box = el.getBoundingClientRect();
          return {
            text: el.textContent,
            role: el.getAttribute('role'),
            live: el.getAttribute('aria-live'),
            hidden: box.width <= 1 && box.height <= 1,
            outside: !document.getElementById('app').contains(el),
          };
        });
      expect(await region()).toEqual({ text: '', role: 'status', live: 'polite', hidden: true, outside: true });
      // Every text the region takes, in turn.
      await page.evaluate(() => {
        window.__said = [];
        const el = document.getElementById('announcer');
        new MutationObserver(() => window.__said.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
      });
      const delivered = programState({ activity: [visit('market-2', 1842), ...programState().activity] });
      await page.evaluate((state) => window.__push(state), delivered);
      expect(await region()).toMatchObject({ text: 'Market visit sent: 1\u2009842 prices.' });
      // Later pushes of the same visit, as the program sends on every change, say nothing new.
      for (const observations of [99, 100]) {
        await page.evaluate(([state, n]) => window.__push({ ...state, session: { ...state.session, observations: n } }), [delivered, observations]);
      }
      expect(await page.evaluate(() => window.__said)).toEqual(['Market visit sent: 1\u2009842 prices.']);
      await page.evaluate((state) => window.__push(state), { ...delivered, capture: { ...delivered.capture, action: 'reconnect' } });
      expect(await page.locator('#alerts').textContent()).toContain("Ardvale refused this computer's link");
      expect(await page.locator('#alerts').getAttribute('aria-live')).toBe('assertive');
      expect(await page.locator('#app [aria-live], #app [role="status"], #app[aria-live]').count()).toBe(0);
    });
  });
});

describe('redraws', () => {
  const focusedName = (page) => page.evaluate(() => document.activeElement.getAttribute('aria-label') || document.activeElement.textContent.trim() || document.activeElement.id);

  it('keeps the theme radios working from the keyboard', async () => {
    await withBridge({ Snapshot: { value: programState({ preferences: { theme: 'system' } }) } }, async (page) => {
      await page.getByRole('navigation', { name: 'Companion' }).getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('radio', { name: 'System' }).focus();
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowRight');
      expect(await page.getByRole('radio', { name: 'Dark' }).isChecked()).toBe(true);
      expect(await page.evaluate(() => document.activeElement.value)).toBe('dark');
      expect((await calls(page, 'SetTheme')).map((c) => c.args[0])).toEqual(['light', 'dark']);
    });
  });

  it('leaves focus on the control in use when the program pushes a state', async () => {
    await withBridge({ Snapshot: { value: programState() } }, async (page) => {
      await page.getByRole('navigation', { name: 'Companion' }).getByRole('button', { name: 'Settings' }).click();
      expect(await focusedName(page)).toContain('Settings');
      await page.getByRole('switch', { name: /Keep scanning in the tray/ }).focus();
      await page.evaluate((state) => window.__push(state), programState({ accountLabel: 'desk-2' }));
      await page.getByText('Linked as desk-2').waitFor();
      expect(await page.evaluate(() => document.activeElement.id)).toBe('tray');
      // The mount is not a live region that would read the whole page again.
      expect(await page.locator('#app').getAttribute('aria-live')).toBeNull();
    });
  });

  it('leaves focus where it is when the background link poll fails', async () => {
    const link = { verificationUrl: 'https://ardvale.example/device?code=FOCU-0001', userCode: 'FOCU-0001', expiresAt: '' };
    await withOpenPage(
      env,
      {
        bridge: {
          clock: true,
          answers: {
            Snapshot: { value: programState({ phase: 'first_run', linked: false, accountLabel: '' }) },
            BeginDeviceLink: { value: link },
            PollDeviceLink: { error: 'Error: service unreachable' },
          },
        },
      },
      async (page) => {
        await page.getByRole('button', { name: 'Set up the scanner' }).click();
        await page.getByRole('button', { name: 'Continue' }).click();
        await page.getByRole('button', { name: 'Open Ardvale' }).focus();
        await page.clock.runFor(5000);
        await page.getByRole('alert').waitFor();
        expect(await focusedName(page)).toBe('Open Ardvale');
      },
    );
  });
});

describe('busy and done', () => {
  it('shows a running action, also after a push redraws, and drops clicks meanwhile', async () => {
    await withBridge({ Snapshot: { value: programState() }, Pause: { hold: true } }, async (page) => {
      await page.getByRole('button', { name: 'Pause scanning' }).click();
      await page.evaluate((state) => window.__push(state), programState({ accountLabel: 'desk-4' }));
      await page.getByText('Linked as desk-4').waitFor();
      const pause = page.getByRole('button', { name: 'Pause scanning' });
      expect(await pause.getAttribute('aria-disabled')).toBe('true');
      expect(await pause.getAttribute('class')).toContain('is-pending');
      await pause.click({ force: true });
      expect(await calls(page, 'Pause')).toHaveLength(1);
      await page.evaluate(() => window.__settle('Pause', {}));
      await page.getByRole('button', { name: 'Resume scanning' }).waitFor();
      expect(await page.locator('[aria-disabled="true"]').count()).toBe(0);
    });
  });

  it('confirms a copy in the status line, then clears it', async () => {
    const link = { verificationUrl: 'https://ardvale.example/device?code=COPY-0001', userCode: 'COPY-0001', expiresAt: '' };
    await withOpenPage(
      env,
      {
        bridge: {
          clock: true,
          answers: { Snapshot: { value: programState({ phase: 'first_run', linked: false, accountLabel: '' }) }, BeginDeviceLink: { value: link }, PollDeviceLink: { hold: true } },
        },
      },
      async (page) => {
        await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
        await page.getByRole('button', { name: 'Set up the scanner' }).click();
        await page.getByRole('button', { name: 'Continue' }).click();
        await page.getByRole('button', { name: 'Copy device code COPY-0001' }).click();
        await page.getByRole('status').filter({ hasText: 'Code copied' }).waitFor();
        await page.clock.runFor(5000);
        expect(await page.locator('.feedback').innerText()).toBe('');
        // The poll still waits for its first answer: no second call piles up.
        await page.clock.runFor(20000);
        expect(await calls(page, 'PollDeviceLink')).toHaveLength(1);
      },
    );
  });

  it('takes the banner of a failed poll away once the link went through', async () => {
    const link = { verificationUrl: 'https://ardvale.example/device?code=GONE-0001', userCode: 'GONE-0001', expiresAt: '' };
    await withOpenPage(
      env,
      {
        bridge: {
          clock: true,
          answers: {
            Snapshot: { value: programState({ phase: 'first_run', linked: false, accountLabel: '' }) },
            BeginDeviceLink: { value: link },
            PollDeviceLink: [{ error: 'Error: service unreachable' }, { hold: true }],
          },
        },
      },
      async (page) => {
        await page.getByRole('button', { name: 'Set up the scanner' }).click();
        await page.getByRole('button', { name: 'Continue' }).click();
        await page.clock.runFor(5000);
        await page.getByRole('alert').waitFor();
        await page.clock.runFor(5000);
        await page.evaluate((state) => window.__push(state), justLinked);
        await page.getByRole('button', { name: 'Open the scanner' }).click();
        await page.getByText('Linked as desk-9').waitFor();
        // The poll that was under way when the link went through fails only now.
        await page.evaluate(() => window.__settle('PollDeviceLink', { error: 'Error: service unreachable' }));
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
        await page.clock.runFor(10);
        expect(await page.getByRole('alert').count()).toBe(0);
      },
    );
  });
});

describe('long values', () => {
  const long = (stem) => stem.repeat(6);
  const state = programState({
    accountLabel: long('MiraWorkstationInTheAttic'),
    capture: { action: 'confirm-region', detectedRegion: long('northamericanmarkets'), regionConflict: true },
    activity: [{ id: 'a', at: '2026-07-19T11:59:00Z', kind: 'market', title: long('FortSterlingPortalMarket'), detail: long('642accepted') }],
    developer: { enabled: true, operationCounts: { [long('marketOrdersFromTheAuctionHouse')]: 123456789 }, recentLogs: [long('uploadAcceptedBatch49Rows642')] },
  });

  // Every button, count and text block of the page that sticks out of its box or the window.
  const outside = (page) =>
    page.evaluate(() => {
      const out = [];
      const within = (inner, outer) => inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
      for (const el of document.querySelectorAll('#main button, #main .counts td, #main .counts th, #main p, #main dd, #main strong')) {
        if (el.offsetParent === null) continue;
        const box = el.parentElement.closest('.block, .panel, .stage, .split-row, .notice, .visit, .fact, .page-header, .page');
        const r = el.getBoundingClientRect();
        if (!within(r, box.getBoundingClientRect()) || r.right > window.innerWidth) out.push(el.textContent.trim().slice(0, 40));
      }
      return { sideways: document.documentElement.scrollWidth - window.innerWidth, out };
    });

  it.each([
    ['scanner', 920, null],
    ['settings', 920, 'Settings'],
    ['developer', 920, 'Developer'],
    ['scanner', 1180, null],
    ['settings', 1180, 'Settings'],
    ['developer', 1180, 'Developer'],
  ])('stay inside their boxes on the %s at %i px', async (_, width, nav) => {
    await withOpenPage(env, { bridge: { answers: { Snapshot: { value: state } } }, viewport: { width, height: 620 } }, async (page) => {
      await page.getByText('Market scanner').waitFor();
      if (nav) await page.getByRole('navigation', { name: 'Companion' }).getByRole('button', { name: nav }).click();
      expect(await outside(page)).toEqual({ sideways: 0, out: [] });
    });
  });

  it('marks a cut error text with an ellipsis', async () => {
    await withBridge({ Snapshot: { value: programState() }, Pause: { error: `Error: ${'upload-rejected-'.repeat(30)}` } }, async (page) => {
      await page.getByRole('button', { name: 'Pause scanning' }).click();
      const text = await page.getByRole('alert').locator('p').innerText();
      expect(text.endsWith('…')).toBe(true);
      expect(Array.from(text)).toHaveLength(240);
    });
  });
});

describe('the developer page', () => {
  const state = programState({ developer: { enabled: true, recentLogs: ['12:00:01 capture started on eth0', '12:00:02 first market batch accepted'] } });

  it.each([800, 920, 1000, 1100, 1440])('gives its texts room and keeps its buttons inside at %i px', async (width) => {
    await withOpenPage(env, { bridge: { answers: { Snapshot: { value: state } } }, viewport: { width, height: 700 } }, async (page) => {
      await page.getByRole('navigation', { name: 'Companion' }).getByRole('button', { name: 'Developer' }).click();
      const m = await page.evaluate(() => {
        const rect = (el) => el.getBoundingClientRect();
        const lines = (el) => Math.round(rect(el).height / parseFloat(getComputedStyle(el).lineHeight));
        const escaped = [...document.querySelectorAll('.panel button')].filter((b) => {
          const [inner, outer] = [rect(b), rect(b.closest('.panel'))];
          return inner.left < outer.left || inner.right > outer.right;
        });
        const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
        return {
          sideways: document.documentElement.scrollWidth - window.innerWidth,
          traceTextWide: rect(document.querySelector('#panel-trace + .split-row p')).width >= 15 * rem,
          logTitleLines: lines(document.getElementById('panel-log')),
          escaped: escaped.map((b) => b.textContent),
        };
      });
      expect(m).toEqual({ sideways: 0, traceTextWide: true, logTitleLines: 1, escaped: [] });
    });
  });
});

describe('the licences page', () => {
  it('keeps the reader in place through state pushes and scrolls as one page', async () => {
    await withBridge({ Snapshot: { value: programState() } }, async (page) => {
      await page.getByRole('navigation', { name: 'Companion' }).getByRole('button', { name: 'About' }).click();
      await page.getByRole('button', { name: 'Open-source licences' }).click();
      await page.evaluate(() => {
        document.querySelector('.licence').dataset.marked = 'yes';
        window.scrollTo(0, 6000);
      });
      for (const label of ['desk-a', 'desk-b']) await page.evaluate((state) => window.__push(state), programState({ accountLabel: label }));
      await page.getByText('Linked as desk-b').waitFor();
      const m = await page.evaluate(() => ({
        scrollY: window.scrollY,
        sameNotices: document.querySelector('.licence').dataset.marked === 'yes',
        innerScrollers: [...document.querySelectorAll('#main *')].filter((el) => {
          const style = getComputedStyle(el);
          return /auto|scroll/.test(style.overflowY) && el.scrollHeight > el.clientHeight;
        }).length,
      }));
      expect(m).toEqual({ scrollY: 6000, sameNotices: true, innerScrollers: 0 });
    });
  });
});
