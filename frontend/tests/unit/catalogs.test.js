// The catalogs against the code and against English: every text the code asks
// for is there and every text is used; a translation keeps English's
// placeholders and markup, and has every plural form its language needs.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { CATALOGS } from '../../src/i18n.js';
import { messageArguments, messagePlurals, parseMessage } from '../../src/message-format.js';

const SRC = join(import.meta.dirname, '..', '..', 'src');
const english = CATALOGS.en;

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return entry.name.endsWith('.js') ? [readFileSync(path, 'utf8')] : [];
  });
}

// Key literals in the code: the catalog's own prefixes followed by dotted
// names, quoted ('about.title'). Tables of keys count as well as t() calls.
const prefixes = [...new Set(Object.keys(english).map((key) => key.split('.')[0]))];
const KEY_LITERAL = new RegExp(`'((?:${prefixes.join('|')})\\.[A-Za-z.]+)'`, 'g');
const code = sources(SRC).join('\n');
const used = new Set([...code.matchAll(KEY_LITERAL)].map((match) => match[1]));

// Every catalog but English: those in src/locales and the built pseudo-language.
const translations = Object.entries(CATALOGS).filter(([language]) => language !== 'en');
const files = readdirSync(join(SRC, 'locales')).filter((name) => name.endsWith('.json'));

const tags = (text) => (text.match(/<[^>]*>/g) || []).sort();

describe('the English catalog', () => {
  it('has every text the code names and no text the code does not use', () => {
    expect([...used].filter((key) => !Object.hasOwn(english, key))).toEqual([]);
    expect(Object.keys(english).filter((key) => !used.has(key))).toEqual([]);
  });

  it('holds only messages that parse, with the plural forms of English', () => {
    const needed = new Intl.PluralRules('en').resolvedOptions().pluralCategories;
    for (const [key, message] of Object.entries(english)) {
      for (const plural of messagePlurals(parseMessage(message))) {
        expect({ key, missing: needed.filter((category) => !plural.categories.includes(category)) }).toEqual({ key, missing: [] });
      }
    }
  });
});

describe('every other catalog', () => {
  it('is compiled into the page', () => {
    for (const file of files) expect(Object.keys(CATALOGS)).toContain(file.replace(/\.json$/, ''));
    expect(translations.length).toBeGreaterThan(0);
  });

  it.each(translations)('%s keeps English placeholders and markup, and has its plural forms', (language, catalog) => {
    const needed = new Intl.PluralRules(language).resolvedOptions().pluralCategories;
    const faults = [];
    for (const [key, message] of Object.entries(catalog)) {
      if (!Object.hasOwn(english, key)) {
        faults.push(`${key}: not in English`);
        continue;
      }
      const parts = parseMessage(message);
      const theirs = [...messageArguments(parts)].sort();
      const ours = [...messageArguments(parseMessage(english[key]))].sort();
      if (theirs.join() !== ours.join()) faults.push(`${key}: placeholders ${theirs} instead of ${ours}`);
      for (const plural of messagePlurals(parts)) {
        const missing = needed.filter((category) => !plural.categories.includes(category));
        if (missing.length) faults.push(`${key}: plural without ${missing}`);
      }
      if (tags(message).join() !== tags(english[key]).join()) faults.push(`${key}: markup that English lacks`);
    }
    expect(faults).toEqual([]);
  });
});
