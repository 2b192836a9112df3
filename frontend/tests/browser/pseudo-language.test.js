// Every view in the pseudo-language: each text a player reads comes from the
// catalog (a word outside brackets escaped it), the document says its
// language, and the longer texts still fit the minimum window whole.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { pseudoMessage } from '../../scripts/pseudo-locale.js';
import { artifactPath, openPage, useBrowser } from './harness.js';
import { measureWords } from './measure-words.js';
import { VIEWS } from './views.js';

const env = useBrowser();

const english = JSON.parse(readFileSync(new URL('../../src/locales/en.json', import.meta.url), 'utf8'));

// A button's pseudo-language name, from its English one.
function pseudoName(name) {
  const key = Object.keys(english).find((k) => english[k] === name);
  if (!key) throw new Error(`no English text "${name}"`);
  return pseudoMessage(english[key]).replace(/'(.)'/g, '$1').replace(/''/g, "'");
}

// What may stand outside brackets: names (the brand, regions, the account,
// cities), numbers and the device code, and the program's own texts of the
// sample state, which the program sends as they are.
const NOT_THE_PAGES = [
  'Ardvale',
  'Companion',
  'Ardvale Companion',
  'A',
  'Europe',
  'West',
  'WebKitGTK',
  "Mira's desktop",
  /^[\d\s\u2009.,:%×·↻✓!●◇i⌁-]*$/,
  /^[A-Z0-9]{4}-[A-Z0-9]{4}$/,
  // The program's texts in the sample states: activity rows, capture
  // details, failures, decoder facts, operation names and log lines.
  'Bridgewatch market sent',
  'Martlock market sent',
  'Market scan delivered',
  /^\d+ prices$/,
  /^\d+ accepted, \d+ held for review$/,
  'Europe confirmed',
  'Matched from Albion traffic',
  'Scanner started',
  'Listening on Ethernet',
  'Albion traffic found. Market visits are being counted.',
  'Albion traffic is still being read.',
  'Scanner is ready. Open Albion and visit any market.',
  'Scanning paused on this computer.',
  'Npcap is missing. The scanner cannot read Albion traffic yet.',
  'Npcap was not found',
  'capture is not allowed for this program',
  'Ardvale could not be reached. Prices are waiting on this computer.',
  /^sudo setcap /,
  'marketOrders',
  'marketHistory',
  'bankCandidates',
  'unknown',
  'libpcap',
  /^\d{2}:\d{2}:\d{2} /,
];

function allowed(text) {
  return NOT_THE_PAGES.some((rule) => (typeof rule === 'string' ? rule === text : rule.test(text)));
}

// Runs in the page: the visible text of each element that holds text itself,
// with the document's language, title and skip link.
function visibleTexts() {
  const texts = [];
  const walker = document.createTreeWalker(document.getElementById('app'), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    const text = node.data.trim();
    if (text === '' || el.closest('[hidden]') || (el.offsetParent === null && !el.closest('.visually-hidden'))) continue;
    texts.push(text);
  }
  for (const el of document.querySelectorAll('#app [data-hint]')) texts.push(el.getAttribute('data-hint'));
  for (const el of document.querySelectorAll('#app [aria-label]')) texts.push(el.getAttribute('aria-label'));
  return {
    lang: document.documentElement.lang,
    title: document.title,
    skip: document.querySelector('.skip-link').textContent,
    texts,
  };
}

const bracketed = (text) => /^\[[^]*\]$/.test(text);

describe.concurrent('the pseudo-language', () => {
  it.each(VIEWS)('%s comes from the catalog and fits 920×620 whole', async (name, query, clicks) => {
    const search = query ? `${query}&lang=en-XA` : '?lang=en-XA';
    const view = await openPage(env.browser, env.server, { query: search, viewport: { width: 920, height: 620 }, reducedMotion: 'reduce' });
    try {
      const { page } = view;
      for (const label of clicks) await page.getByRole('button', { name: pseudoName(label), exact: true }).click();
      await page.evaluate(() => document.fonts.ready);
      const seen = await page.evaluate(visibleTexts);
      expect({ lang: seen.lang, title: bracketed(seen.title), skip: bracketed(seen.skip) }).toEqual({ lang: 'en-XA', title: true, skip: true });
      expect(seen.texts.filter((text) => !bracketed(text) && !allowed(text))).toEqual([]);
      expect(await page.evaluate(measureWords)).toEqual({ broken: [], clipped: [], sideways: 0 });
      await page.screenshot({ path: artifactPath(`pseudo-${name.replace(/\s+/g, '-')}.png`), fullPage: true });
      expect(view.errors).toEqual([]);
    } finally {
      await view.close();
    }
  });
});
