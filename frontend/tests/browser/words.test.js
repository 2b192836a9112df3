// Words stay whole in the window's narrowest sizes and at 200 % text: no
// word of a button, label, term, value or figure breaks across lines, and no
// word anywhere on the page is cut off by a box that clips its content.
import { describe, expect, it } from 'vitest';
import { openPage, useBrowser } from './harness.js';
import { VIEWS } from './views.js';

const env = useBrowser();

const SIZES = [
  ['320 px', { width: 320, height: 640 }, '100%'],
  ['the minimum window', { width: 920, height: 620 }, '100%'],
  ['the minimum window at 200 % text', { width: 920, height: 620 }, '200%'],
];

// Runs in the page: the words that break across lines, and those that a
// clipping box cuts off.
function measureWords() {
  const broken = [];
  const clipped = [];
  const clippers = (el) => {
    const boxes = [];
    for (let node = el; node && node !== document.documentElement; node = node.parentElement) {
      const style = getComputedStyle(node);
      if (style.overflowX !== 'visible' || style.overflowY !== 'visible') boxes.push(node.getBoundingClientRect());
    }
    return boxes;
  };
  const walker = document.createTreeWalker(document.getElementById('app'), NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    const el = text.parentElement;
    if (el.closest('.visually-hidden, [hidden]') || el.offsetParent === null) continue;
    const whole = el.closest('button, label, dt, dd, figure');
    const boxes = clippers(el);
    for (const match of text.data.matchAll(/\S+/g)) {
      const range = document.createRange();
      range.setStart(text, match.index);
      range.setEnd(text, match.index + match[0].length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      if (rects.length === 0) continue;
      const tops = rects.map((r) => Math.round(r.top));
      if (whole && Math.max(...tops) - Math.min(...tops) > 1) broken.push(match[0]);
      const cut = rects.some((r) => boxes.some((b) => r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1));
      if (cut) clipped.push(match[0]);
    }
  }
  return { broken, clipped, sideways: document.documentElement.scrollWidth - window.innerWidth };
}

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
