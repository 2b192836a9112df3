// Contrast measured against what is really drawn behind each text: the page
// is photographed with its text made transparent, and every line of text is
// compared with the pixels under it (gradients, glows and tinted cards
// included), in both themes. Switches are held to the 3:1 of a control's
// boundary against the pixels around them.
import { describe, expect, it } from 'vitest';
import { openPage, useBrowser } from './harness.js';

const env = useBrowser();

const VIEWS = [
  ['scanner', '?state=scanning', []],
  ['scanner paused', '?state=paused', []],
  ['scanner stopped', '?state=stopped', []],
  ['scanner needing attention', '?state=attention', []],
  ['scanner offline', '?state=offline', []],
  ['scanner region conflict', '?state=conflict', []],
  ['scanner real texts', '?state=realtext', []],
  ['wizard welcome', '?state=onboarding', []],
  ['wizard code', '?state=onboarding', ['Set up the scanner', 'Continue']],
  ['wizard ready', '?state=onboarding', ['Set up the scanner', 'Continue', 'I approved it']],
  ['settings', '?page=settings', []],
  ['settings with a switch off', '?page=settings', [['switch', 'Keep scanning in the tray']]],
  ['about with an update', '?page=about&state=update', []],
  ['developer', '?state=developer', []],
];

// Runs in the page: every visible line of text with its colour and size,
// and every switch with its outline colour.
function collect() {
  const parse = (css) => {
    const m = css.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const [r, g, b, a = '1'] = m[1].split(/[\s,/]+/).filter(Boolean);
    return [Number(r), Number(g), Number(b), Number(a)];
  };
  const opacity = (el) => {
    let value = 1;
    for (let node = el; node; node = node.parentElement) value *= Number(getComputedStyle(node).opacity);
    return value;
  };
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.nodeValue.trim() || !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
    // Decoration and controls that say they are unavailable carry no contrast requirement.
    if (el.closest('[aria-hidden="true"], .visually-hidden, .skip-link, [aria-disabled="true"], :disabled')) continue;
    const style = getComputedStyle(el);
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const range = document.createRange();
    range.selectNodeContents(node);
    const rects = [...range.getClientRects()]
      .filter((r) => r.width > 2 && r.height > 2)
      .map((r) => ({ left: r.left + scrollX, top: r.top + scrollY, width: r.width, height: r.height }));
    if (rects.length === 0) continue;
    const color = parse(style.color);
    color[3] *= opacity(el);
    texts.push({ text: node.nodeValue.trim().slice(0, 40), color, need: large ? 3 : 4.5, rects });
  }
  const switches = [...document.querySelectorAll('.switch')].map((el) => {
    const r = el.getBoundingClientRect();
    return { text: `switch #${el.id}`, color: parse(getComputedStyle(el).borderTopColor), need: 3, outside: { x: r.left + scrollX - 3, y: r.top + scrollY + r.height / 2 } };
  });
  return { texts, switches };
}

// Runs in a blank page: decodes the photograph and measures each item.
async function measure({ png, texts, switches }) {
  const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const context = canvas.getContext('2d');
  context.drawImage(bitmap, 0, 0);
  const { data, width, height } = context.getImageData(0, 0, bitmap.width, bitmap.height);
  const pixel = (x, y) => {
    const i = (Math.min(height - 1, Math.max(0, Math.round(y))) * width + Math.min(width - 1, Math.max(0, Math.round(x)))) * 4;
    return [data[i], data[i + 1], data[i + 2]];
  };
  const channel = (c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const over = ([r, g, b, a], back) => [r, g, b].map((c, i) => c * a + back[i] * (1 - a));
  const failures = [];
  for (const item of texts) {
    let worst = Infinity;
    for (const r of item.rects) {
      // A grid of points inside the line box, clear of its edges.
      for (let gx = 1; gx <= 6; gx += 1) {
        for (let gy = 1; gy <= 3; gy += 1) {
          const back = pixel(r.left + (r.width * gx) / 7, r.top + (r.height * gy) / 4);
          worst = Math.min(worst, ratio(over(item.color, back), back));
        }
      }
    }
    if (worst < item.need) failures.push(`${item.text}: ${worst.toFixed(2)} < ${item.need}`);
  }
  for (const item of switches) {
    const back = pixel(item.outside.x, item.outside.y);
    const worst = ratio(over(item.color, back), back);
    if (worst < item.need) failures.push(`${item.text}: ${worst.toFixed(2)} < ${item.need}`);
  }
  return failures;
}

const HIDE_TEXT = `*, *::before, *::after { color: transparent !important; -webkit-text-fill-color: transparent !important;
  text-decoration-color: transparent !important; text-shadow: none !important; caret-color: transparent !important; }`;

describe('contrast against the drawn background', () => {
  for (const theme of ['light', 'dark']) {
    it.each(VIEWS)(`%s (${theme})`, async (_, query, clicks) => {
      const view = await openPage(env.browser, env.server, { query: `${query}&theme=${theme}`, reducedMotion: 'reduce' });
      const blank = await view.context.newPage();
      try {
        const { page } = view;
        for (const click of clicks) {
          const [role, name] = Array.isArray(click) ? click : ['button', click];
          await page.getByRole(role, { name, exact: role === 'button' }).click();
        }
        await page.evaluate(() => document.fonts.ready);
        const items = await page.evaluate(collect);
        // Through the style sheet's object model: the page's policy refuses inline styles.
        await page.evaluate((rule) => {
          const sheet = document.styleSheets[document.styleSheets.length - 1];
          sheet.insertRule(rule, sheet.cssRules.length);
        }, HIDE_TEXT);
        const png = (await page.screenshot({ fullPage: true })).toString('base64');
        expect(await blank.evaluate(measure, { png, ...items })).toEqual([]);
      } finally {
        await blank.close();
        await view.close();
      }
    });
  }
});
