// axe-core over every view, in both themes, with the WCAG 2.2 AA rules and
// every impact.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, expect, it } from 'vitest';
import { openPage, programState, useBrowser } from './harness.js';
import { VIEWS as COMMON_VIEWS } from './views.js';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WCAG_22_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

const env = useBrowser();

// Every view of the other tests, and what only this one looks at: values
// without break points, the first wizard step's allowed capture, the banner
// of a failed call, the build number's hint and the licences.
const VIEWS = [
  ...COMMON_VIEWS,
  ['scanner long values', '?state=long', []],
  ['wizard capture allowed', '?state=onboarding', ['Set up the scanner']],
  // The program's own state (its theme follows the system), and a call that fails.
  ['scanner with the error banner', '', ['Pause scanning'], { answers: { Snapshot: { value: programState() }, Pause: { error: 'the program did not answer' } } }],
  ['settings long values', '?page=settings&state=long', []],
  ['about after a press on the build number', '?page=about', ['Build 0.64.0']],
  ['licences', '?page=about', ['Open-source licences']],
  ['developer long values', '?page=developer&state=long', []],
];

async function violations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async (tags) => {
    // eslint-disable-next-line no-undef
    const result = await axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  }, WCAG_22_AA);
}

describe('accessibility', () => {
  for (const theme of ['light', 'dark']) {
    it.each(VIEWS)(`%s (${theme})`, async (_, query, clicks, bridge) => {
      const separator = query ? '&' : '?';
      const view = await openPage(env.browser, env.server, { query: `${query}${separator}theme=${theme}`, bridge, colorScheme: theme });
      try {
        for (const name of clicks) await view.page.getByRole('button', { name, exact: true }).click();
        expect(await violations(view.page)).toEqual([]);
      } finally {
        await view.close();
      }
    });
  }
});
