// The page's language: which catalog its texts come from, and the formatter
// that fills a message's placeholders. Catalogs are compiled into the page
// (the English one as JSON, the pseudo-language generated from it by the
// build, see vite.config.js); nothing is fetched at run time. A text missing
// from the chosen catalog is taken from English, that text alone.
import pseudo from 'virtual:ardvale-locale/en-XA';
import { formatParts, parseMessage } from './message-format.js';

// Every catalog in locales/, by its file's name: a new language's file is
// taken in by the next build.
const files = import.meta.glob('./locales/*.json', { eager: true, import: 'default' });
export const CATALOGS = { 'en-XA': pseudo };
for (const [path, catalog] of Object.entries(files)) CATALOGS[/([^/]+)\.json$/.exec(path)[1]] = catalog;

// The languages the page will speak; only those in CATALOGS have texts yet.
export const LANGUAGES = ['en', 'de', 'fr', 'es', 'pt-BR', 'pl', 'ru', 'zh-CN', 'ko'];
export const PSEUDO_LANGUAGE = 'en-XA';

// Chinese in traditional characters has no catalog of its own: the simplified
// one would be the wrong script, so it falls through to the next choice.
const TRADITIONAL_CHINESE = /^zh-(?:hant|tw|hk|mo)\b/i;

// The nearest page language to one of the user's, or '' when none is near.
function nearest(tag) {
  if (typeof tag !== 'string' || tag === '') return '';
  const exact = [...LANGUAGES, PSEUDO_LANGUAGE].find((language) => language.toLowerCase() === tag.toLowerCase());
  if (exact) return exact;
  if (TRADITIONAL_CHINESE.test(tag)) return '';
  const base = tag.split(/[-_]/)[0].toLowerCase();
  return LANGUAGES.find((language) => language.split('-')[0].toLowerCase() === base) || '';
}

// The page language for the user's list in order of preference (navigator.languages).
export function chooseLanguage(preferred) {
  const list = Array.isArray(preferred) ? preferred : [preferred];
  for (const tag of list) {
    const language = nearest(tag);
    if (language) return language;
  }
  return 'en';
}

let current = 'en';
const parsed = new Map();

export function setLanguage(language) {
  current = nearest(language) || 'en';
  return current;
}

export function currentLanguage() {
  return current;
}

// The language the page's texts are in: until a language has its catalog,
// its texts are English, and a screen reader should read them as English.
export function textLanguage() {
  return Object.hasOwn(CATALOGS, current) ? current : 'en';
}

// English and the pseudo-language keep the page's own number form: groups
// parted by a thin space (U+2009).
const numberFormats = new Map();
export function formatNumber(value, language = current) {
  const n = typeof value === 'number' ? value : Number(value);
  const english = language === 'en' || language === PSEUDO_LANGUAGE;
  const tag = english ? 'en-US' : language;
  if (!numberFormats.has(tag)) numberFormats.set(tag, new Intl.NumberFormat(tag));
  const text = numberFormats.get(tag).format(Number.isFinite(n) ? n : 0);
  return english ? text.replace(/,/g, '\u2009') : text;
}

function message(catalogs, language, key) {
  const catalog = catalogs[language];
  if (catalog && Object.hasOwn(catalog, key)) return [language, catalog[key]];
  if (Object.hasOwn(catalogs.en, key)) return ['en', catalogs.en[key]];
  throw new Error(`no text "${key}" in the English catalog`);
}

function parsedMessage(catalogs, from, key, text) {
  if (catalogs !== CATALOGS) return parseMessage(text);
  const id = `${from}\u0000${key}`;
  if (!parsed.has(id)) parsed.set(id, parseMessage(text));
  return parsed.get(id);
}

// Formats the message `key` of `language` with `values`. Values are inserted
// as they are: the views escape the whole text.
export function translate(catalogs, language, key, values = {}) {
  const [from, text] = message(catalogs, language, key);
  const parts = parsedMessage(catalogs, from, key, text);
  return formatParts(parts, values, { language: from, formatNumber: (n) => formatNumber(n, from) });
}

// The page's text `key` in the current language.
export function t(key, values) {
  return translate(CATALOGS, current, key, values);
}
