// Words stay whole in the window's narrowest sizes and at 200 % text: no
// word of a button, label, term, value or figure breaks across lines, and no
// word anywhere on the page is cut off by a box that clips its content.
import { describe, expect, it } from 'vitest';
import { openPage, useBrowser } from './harness.js';
import { VIEWS } from './views.js';
import { measureWords } from './measure-words.js';

const env = useBrowser();

const SIZES = [
  ['320 px', { width: 320, height: 640 }, '100%'],
  ['the minimum window', { width: 920, height: 620 }, '100%'],
  ['the minimum window at 200 % text', { width: 920, height: 620 }, '200%'],
];

describe('whole words', () => {
  const cases = SIZES.flatMap(([size, viewport, text]) => VIEWS.map(([name, query, clicks]) => [name, size, query, clicks, viewport, text]));
  describe.concurrent('at every size', () => {
    it.each(cases)('%s at %s', async (_, __, query, clicks, viewport, text) => {
      const view = await openPage(env.browser, env.server, { query, viewport, reducedMotion: 'reduce' });
      try {
        const { page } = view;
        await page.evaluate((size) => {
          document.documentElement.style.fontSize = size;
        }, text);
        for (const name of clicks) await page.getByRole('button', { name, exact: true }).click();
        await page.evaluate(() => document.fonts.ready);
        expect(await page.evaluate(measureWords)).toEqual({ broken: [], clipped: [], sideways: 0 });
      } finally {
        await view.close();
      }
    });
  });
});
