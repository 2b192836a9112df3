// The pseudo-language en-XA, made from the English catalog when the page is
// built: every literal accented, about 40 % longer and in brackets, so that a
// text that missed the catalog, or a box too tight for longer words, shows.
// Placeholders and ICU syntax are kept as they are.
import { parseMessage, writeParts } from '../src/message-format.js';

const ACCENTS = {
  a: 'å', e: 'é', i: 'î', o: 'ö', u: 'û', c: 'ç', n: 'ñ', s: 'š', y: 'ý', z: 'ž', g: 'ĝ', l: 'ļ', r: 'ŕ', t: 'ţ', d: 'ð',
  A: 'Å', E: 'É', I: 'Î', O: 'Ö', U: 'Û', C: 'Ç', N: 'Ñ', S: 'Š', Y: 'Ý', Z: 'Ž', G: 'Ĝ', L: 'Ļ', R: 'Ŕ', T: 'Ţ', D: 'Ð',
};

const accent = (text) => text.replace(/[A-Za-z]/g, (ch) => ACCENTS[ch] || ch);

function literalLength(parts) {
  let length = 0;
  for (const part of parts) {
    if (typeof part === 'string') length += part.length;
    else if (part.options) length += Math.max(...Object.values(part.options).map(literalLength));
  }
  return length;
}

export function pseudoMessage(message) {
  const parts = parseMessage(message);
  // Padding in groups of three dots, each a word of its own, as a longer
  // translation would have more words rather than one very long one.
  const groups = Math.ceil((literalLength(parts) * 0.4) / 4);
  return `[${writeParts(parts, accent)}${' ···'.repeat(groups)}]`;
}

export function pseudoCatalog(catalog) {
  return Object.fromEntries(Object.entries(catalog).map(([key, message]) => [key, pseudoMessage(message)]));
}
