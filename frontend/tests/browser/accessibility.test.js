// axe-core over every view, in both themes.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, expect, it } from 'vitest';
import { openPage, useBrowser } from './harness.js';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const env = useBrowser();

// Each view: the query that opens it and the clicks that lead there.
const VIEWS = [
  ['scanner', '', []],
  ['scanner needing attention', '?state=attention', []],
  ['scanner offline with discarded prices', '?state=offline', []],
  ['wizard welcome', '?state=onboarding', []],
  ['wizard driver missing', '?state=onboarding&npcap=missing', ['Set up the scanner']],
  ['wizard code', '?state=onboarding', ['Set up the scanner', 'Continue']],
  ['wizard ready', '?state=onboarding', ['Set up the scanner', 'Continue', 'I approved it']],
  ['wizard link error', '?state=linkerror', []],
  ['settings', '?page=settings', []],
  ['about', '?page=about', []],
  ['licences', '?page=about', ['Open-source licences']],
  ['developer', '?state=developer', []],
];

async function seriousViolations(page) {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 5) }));
  });
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

describe('accessibility', () => {
  for (const theme of ['light', 'dark']) {
    it.each(VIEWS)(`%s (${theme})`, async (_, query, clicks) => {
      const separator = query ? '&' : '?';
      const view = await openPage(env.browser, env.server, { query: `${query}${separator}theme=${theme}` });
      try {
        for (const name of clicks) await view.page.getByRole('button', { name, exact: true }).click();
        expect(await seriousViolations(view.page)).toEqual([]);
      } finally {
        await view.close();
      }
    });
  }
});
