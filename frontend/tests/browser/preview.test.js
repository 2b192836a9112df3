// Every preview variant, opened by its query parameters in a real browser.
import { describe, expect, it } from 'vitest';
import { openPage, useBrowser } from './harness.js';

const T = '\u2009';
const env = useBrowser();

const VARIANTS = [
  {
    query: '',
    shows: [
      'Europe server',
      'Market scanner',
      'Pause scanning',
      'Scanning',
      'Your market visits are flowing',
      'Albion traffic found. Market visits are being counted.',
      'Last sent',
      '1 m ago',
      `1${T}842 prices`,
      'Market visits',
      `1${T}842 delivered, 3 held for review`,
      'Bridgewatch market sent',
      'Scanner started',
      "Linked as Mira's desktop",
    ],
    hides: ['Last send failed', 'prices waiting', 'Developer'],
  },
  {
    query: '?state=onboarding',
    shows: ['Desktop setup', 'Welcome', 'Keep Albion prices moving', 'Read-only capture', 'Set up the scanner', 'About 2 minutes'],
    hides: ['Market scanner'],
  },
  {
    query: '?state=linkerror',
    shows: [
      'That did not work',
      'Ardvale did not return a connection code. Try again in a moment.',
      'Connect your account',
      'Get a new connection code',
      'The Companion could not create a code yet. Check your connection, then try again.',
      'Try again',
    ],
  },
  {
    query: '?state=waiting',
    shows: [
      'Waiting for Albion',
      'Ready for your next market visit',
      'Scanner is ready. Open Albion and visit any market.',
      'No prices sent yet',
      'Europe confirmed',
    ],
    hides: ['Bridgewatch market sent', 'Martlock market sent'],
  },
  {
    query: '?state=paused',
    shows: ['Resume scanning', 'Paused', 'Market scanning is paused', 'Resume when you want to share market visits again.'],
  },
  {
    query: '?state=attention',
    shows: [
      'Check again',
      'Last send failed',
      'capture is not allowed for this program',
      'Needs attention',
      'Scanner needs a hand',
      'Capture not allowed',
      'Run this command once in a terminal, then close and reopen the Companion.',
      "sudo setcap cap_net_raw,cap_net_admin=eip '/home/mira/.local/opt/ardvale-companion-0.64.0/bin/ardvale-companion'",
    ],
    hides: ['Npcap', 'this program may not capture network traffic'],
  },
  {
    query: '?state=offline',
    shows: [
      'Last send failed',
      'Ardvale could not be reached. Prices are waiting on this computer.',
      `1${T}260 prices waiting`,
      'Albion scanning continues. They will send when Ardvale is reachable.',
      'Sending when online',
      'Recent prices are waiting',
    ],
  },
  {
    query: '?state=expired',
    shows: [`320 old prices discarded`, 'They aged out before Ardvale was reachable, so they were not presented as fresh.', 'Scanning'],
  },
  {
    query: '?state=developer',
    shows: [
      'Local evidence only',
      'Developer tools',
      'Copy diagnostics',
      'Raw traces stay on this computer.',
      'Decoder map',
      '2026.07.19',
      '151.0.7922',
      'libpcap\n1.10.3',
      'Capture rights\ngranted',
      'marketOrders',
      'bankCandidates',
      'Record up to 60 seconds when support asks for a Bank Overview sample. Nothing uploads on its own.',
      '00:42:18 upload accepted batch=49 rows=642',
      'Export support bundle',
    ],
  },
  {
    query: '?page=settings',
    shows: [
      'On this computer',
      'Startup and tray',
      'Begin listening after you sign in to this computer.',
      'Closing this window leaves the scanner running.',
      'Appearance',
      "Mira's desktop on Ardvale. Logging out stops scanning until this computer is linked again.",
      'Log out this computer',
    ],
  },
  {
    query: '?page=about',
    shows: [
      'Built for the market',
      'About the Companion',
      'Reads market prices from the traffic Albion already sends to your computer.',
      'You have the latest version',
      'Version 0.64.0',
      'Check for updates',
      'Setup help',
      'Open-source licences',
      'Build 0.64.0',
    ],
  },
  {
    query: '?state=realtext',
    shows: ['Scanning', 'Listening for Albion traffic.', 'Market scan delivered', '642 accepted, 0 held for review', 'Europe server'],
    hides: ['listening for Albion traffic', 'europe'],
  },
  {
    query: '?state=stopped',
    shows: ['Start scanning', 'Stopped', 'Scanning is off', 'Capture ended. Start scanning to read Albion traffic again.'],
    hides: ['Pause scanning', 'Waiting for Albion', 'press r'],
  },
  {
    query: '?state=conflict',
    shows: ['Uploads paused', 'Saved server does not match Albion', 'This computer is saved as West', 'Albion is running on Europe', 'Use Europe', '75 prices waiting', 'Albion scanning continues. They will send when you confirm Europe.'],
    hides: ['Use europe', 'region confirmation', 'Ardvale is reachable'],
  },
  {
    query: '?state=update&page=about',
    shows: ['Version 0.99.0 is ready', 'The scanner will keep running until you choose to update.', 'Get update'],
    hides: ['You have the latest version'],
  },
  { query: '?page=developer', shows: ['Market scanner'], hides: ['Developer tools'] },
  { query: '?page=licenses', shows: ['Market scanner'] },
];

describe('preview variants', () => {
  it.each(VARIANTS)('$query', async ({ query, shows, hides = [] }) => {
    const view = await openPage(env.browser, env.server, { query });
    try {
      const text = await view.page.locator('#app').innerText();
      for (const expected of shows) expect(text).toContain(expected);
      for (const unexpected of hides) expect(text).not.toContain(unexpected);
      expect(view.errors).toEqual([]);
    } finally {
      await view.close();
    }
  });

  it.each([
    ['?theme=light', 'light'],
    ['?theme=system&page=settings', 'system'],
    ['?theme=purple', 'dark'],
  ])('%s sets the theme attribute to %s', async (query, theme) => {
    const view = await openPage(env.browser, env.server, { query });
    try {
      expect(await view.page.getAttribute('html', 'data-theme')).toBe(theme);
    } finally {
      await view.close();
    }
  });

  it('shows the missing capture right on the second step with npcap=missing', async () => {
    const view = await openPage(env.browser, env.server, { query: '?state=onboarding&npcap=missing' });
    try {
      await view.page.getByRole('button', { name: 'Set up the scanner' }).click();
      const text = await view.page.locator('#app').innerText();
      expect(text).toContain('Allow capture first');
      expect(text).toContain('Capture not allowed');
      expect(await view.page.locator('.command-text').innerText()).toBe(
        "sudo setcap cap_net_raw,cap_net_admin=eip '/home/mira/.local/opt/ardvale-companion-0.64.0/bin/ardvale-companion'",
      );
      expect(text).not.toContain('Npcap');
      // Without the program a check always finds what capture needs: the step is done.
      await view.page.getByRole('button', { name: 'Check again' }).click();
      expect(await view.page.locator('#app').innerText()).toContain('Approve this computer');
    } finally {
      await view.close();
    }
  });
});
