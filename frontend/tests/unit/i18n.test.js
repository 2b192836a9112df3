// The page's message formatter, the choice of language and the pseudo-language.
import { afterEach, describe, expect, it } from 'vitest';
import { createApp } from '../../src/app.js';
import { CATALOGS, chooseLanguage, formatNumber, setLanguage, translate } from '../../src/i18n.js';
import { parseMessage } from '../../src/message-format.js';
import { frame } from '../../src/views/frame.js';
import { pseudoMessage } from '../../scripts/pseudo-locale.js';
import { flush, installBridge, removeBridge } from './page-harness.js';

// A tiny set of catalogs: English with a text that Polish and Russian lack.
const catalogs = {
  en: {
    greeting: 'Hello {name}, you are on {region}.',
    prices: '{count, plural, =0 {No prices} one {# price} other {# prices}}',
    kind: '{kind, select, market {Market {city}} other {Something else}}',
    quoted: "Your desktop's keyring: '{'literal'}' and '' once.",
    onlyEnglish: 'Only in English',
  },
  pl: {
    prices: '{count, plural, one {# cena} few {# ceny} many {# cen} other {# ceny*}}',
  },
  ru: {
    prices: '{count, plural, one {# цена} few {# цены} many {# цен} other {# цены*}}',
  },
};

describe('translate', () => {
  it('fills named placeholders, and a select picks its case or "other"', () => {
    expect(translate(catalogs, 'en', 'greeting', { name: 'Mira', region: 'Europe' })).toBe('Hello Mira, you are on Europe.');
    expect(translate(catalogs, 'en', 'kind', { kind: 'market', city: 'Martlock' })).toBe('Market Martlock');
    expect(translate(catalogs, 'en', 'kind', { kind: 'region' })).toBe('Something else');
  });

  it.each([
    ['en', 0, 'No prices'],
    ['en', 1, '1 price'],
    ['en', 1842, '1\u2009842 prices'],
    ['pl', 1, '1 cena'],
    ['pl', 3, '3 ceny'],
    ['pl', 5, '5 cen'],
    ['pl', 22, '22 ceny'],
    ['pl', 1.5, '1,5 ceny*'],
    ['ru', 21, '21 цена'],
    ['ru', 3, '3 цены'],
    ['ru', 11, '11 цен'],
  ])('plural in %s for %s', (language, count, text) => {
    expect(translate(catalogs, language, 'prices', { count })).toBe(text);
  });

  it('takes a text missing from a catalog, that text alone, from English', () => {
    expect(translate(catalogs, 'pl', 'onlyEnglish')).toBe('Only in English');
    expect(translate(catalogs, 'de', 'prices', { count: 2 })).toBe('2 prices');
    expect(() => translate(catalogs, 'en', 'nowhere')).toThrow(/nowhere/);
  });

  it("reads ICU's apostrophe quoting and leaves other apostrophes as text", () => {
    expect(translate(catalogs, 'en', 'quoted')).toBe("Your desktop's keyring: {literal} and ' once.");
  });

  it.each([
    ['{count, plural, one {# price}}', /without "other"/],
    ['{count, plural, other {# prices}', /unclosed|expected/],
    ['Text }', /unmatched/],
    ['{count, number}', /unknown kind/],
  ])('refuses the broken message %s', (message, why) => {
    expect(() => parseMessage(message)).toThrow(why);
  });

  it('inserts values as they are, and the views escape the whole text', () => {
    const text = translate(catalogs, 'en', 'greeting', { name: '<b>', region: '&' });
    expect(text).toBe('Hello <b>, you are on &.');
    const markup = frame({ state: { linked: true, accountLabel: '<img src=x onerror=alert(1)>', developer: {} } }, 'scanner', '');
    expect(markup).toContain('Linked as &lt;img src=x onerror=alert(1)&gt;');
    expect(markup).not.toContain('<img');
  });
});

describe('formatNumber', () => {
  it('keeps the thin-space groups in English and the pseudo-language, and follows other languages', () => {
    expect(formatNumber(1234567, 'en')).toBe('1\u2009234\u2009567');
    expect(formatNumber(1234567, 'en-XA')).toBe('1\u2009234\u2009567');
    expect(formatNumber(1234567, 'de')).toBe('1.234.567');
  });
});

describe('chooseLanguage', () => {
  it.each([
    [['de-DE', 'en'], 'de'],
    [['pt-PT'], 'pt-BR'],
    [['pt'], 'pt-BR'],
    [['zh-TW', 'ko'], 'ko'],
    [['zh-TW'], 'en'],
    [['zh-Hant-HK'], 'en'],
    [['zh-CN'], 'zh-CN'],
    [['zh'], 'zh-CN'],
    [['es-MX'], 'es'],
    [['nl-NL', 'fr-CA'], 'fr'],
    [['nl-NL'], 'en'],
    [['PL'], 'pl'],
    [[], 'en'],
    [undefined, 'en'],
  ])('%j gives %s', (preferred, language) => {
    expect(chooseLanguage(preferred)).toBe(language);
  });
});

describe('the pseudo-language', () => {
  it('accents and lengthens the literal text, bracketed, with placeholders and plurals intact', () => {
    const message = pseudoMessage('{count, plural, one {# price waiting for {region}} other {# prices waiting for {region}}}');
    expect(message).toMatch(/^\[\{count, plural, one \{# .+ \{region\}\} other \{# .+ \{region\}\}\}( ···)+\]$/);
    const pseudo = { en: catalogs.en, 'en-XA': { prices: message } };
    expect(translate(pseudo, 'en-XA', 'prices', { count: 2, region: 'Europe' })).toMatch(/^\[2 \S+ \S+ \S+ Europe( ···)+\]$/);
  });

  it('is made from every English text, about 40 % longer', () => {
    expect(Object.keys(CATALOGS['en-XA'])).toEqual(Object.keys(CATALOGS.en));
    const text = translate(CATALOGS, 'en-XA', 'scanner.noVisitsText');
    const english = CATALOGS.en['scanner.noVisitsText'];
    expect(text).toMatch(/^\[Öpéñ Åļbîöñ /);
    expect(text).not.toMatch(/[aeiou]/);
    expect(text.length / english.length).toBeGreaterThan(1.35);
    expect(text.length / english.length).toBeLessThan(1.6);
  });

  it("keeps the apostrophe of English text", () => {
    expect(translate(CATALOGS, 'en-XA', 'wizard.keyring.asking')).toContain("'");
  });
});

describe("the page's language", () => {
  afterEach(() => {
    removeBridge();
    setLanguage('en');
  });

  async function open(options) {
    document.body.innerHTML = '<a class="skip-link" href="#main">Skip to main content</a><div id="app"></div>';
    const root = document.getElementById('app');
    createApp({ win: window, root, clipboard: async () => {}, ...options }).start();
    await flush();
    return {
      lang: document.documentElement.lang,
      title: document.title,
      skip: document.querySelector('.skip-link').textContent,
      heading: root.querySelector('h1').textContent,
    };
  }

  it.each([
    ['the option', { language: 'en-XA' }],
    ['the preview address', { search: '?lang=en-XA', language: 'en' }],
  ])('is the pseudo-language when %s asks for it, in the document and every text', async (_, options) => {
    const seen = await open(options);
    expect(seen.lang).toBe('en-XA');
    for (const text of [seen.title, seen.skip, seen.heading]) expect(text).toMatch(/^\[.+\]$/);
  });

  it('speaks English, and says so, for a language without a catalog yet', async () => {
    expect(await open({ language: 'de', search: '' })).toEqual({
      lang: 'en',
      title: 'Ardvale Companion',
      skip: 'Skip to main content',
      heading: 'Market scanner',
    });
  });

  it('takes no language from the address with the program present', async () => {
    installBridge();
    expect((await open({ search: '?lang=en-XA', language: 'en' })).lang).toBe('en');
  });
});
