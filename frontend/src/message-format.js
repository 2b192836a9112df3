// A small ICU MessageFormat reader for the page's catalogs: named placeholders
// `{name}`, `{n, plural, =0 {…} one {…} other {…}}` with `#` for the number,
// and `{x, select, a {…} other {…}}`. An apostrophe quotes ICU syntax as in
// ICU: `''` is one apostrophe, `'{'` a literal brace; any other apostrophe
// ("desktop's") is plain text. The page needs no more than this: a full ICU
// library (intl-messageformat with its parsers) would bring four packages into
// the script and its licence notices for number skeletons and dates it never shows.

// Parts: a string, { arg }, { plural, options }, { select, options } or { pound: true }.
export function parseMessage(text) {
  let at = 0;

  function fail(why) {
    throw new Error(`message "${text}": ${why} at ${at}`);
  }

  function literal(inPlural) {
    let out = '';
    while (at < text.length) {
      const ch = text[at];
      if (ch === '{' || ch === '}' || (inPlural && ch === '#')) break;
      if (ch === "'") {
        const next = text[at + 1];
        if (next === "'") {
          out += "'";
          at += 2;
          continue;
        }
        if (next === '{' || next === '}' || (inPlural && next === '#')) {
          const end = text.indexOf("'", at + 1);
          if (end < 0) fail('unclosed quote');
          out += text.slice(at + 1, end);
          at = end + 1;
          continue;
        }
      }
      out += ch;
      at += 1;
    }
    return out;
  }

  function word() {
    const match = /^\s*([^\s,{}]+)\s*/.exec(text.slice(at));
    if (!match) fail('expected a name');
    at += match[0].length;
    return match[1];
  }

  function parts(inPlural) {
    const list = [];
    while (at < text.length && text[at] !== '}') {
      if (text[at] === '{') list.push(argument());
      else if (inPlural && text[at] === '#') {
        list.push({ pound: true });
        at += 1;
      } else list.push(literal(inPlural));
    }
    return list;
  }

  function argument() {
    at += 1;
    const name = word();
    if (text[at] === '}') {
      at += 1;
      return { arg: name };
    }
    if (text[at] !== ',') fail('expected "," or "}"');
    at += 1;
    const kind = word();
    if (kind !== 'plural' && kind !== 'select') fail(`unknown kind "${kind}"`);
    if (text[at] !== ',') fail('expected ","');
    at += 1;
    const options = {};
    for (;;) {
      const match = /^\s*/.exec(text.slice(at));
      at += match[0].length;
      if (text[at] === '}') break;
      const key = word();
      if (text[at] !== '{') fail(`expected "{" after "${key}"`);
      at += 1;
      options[key] = parts(kind === 'plural');
      if (text[at] !== '}') fail('unclosed option');
      at += 1;
    }
    at += 1;
    if (!Object.hasOwn(options, 'other')) fail(`${kind} without "other"`);
    return kind === 'plural' ? { plural: name, options } : { select: name, options };
  }

  const list = parts(false);
  if (at < text.length) fail('unmatched "}"');
  return list;
}

// `formatNumber(n)` writes the number of a plural's `#`.
export function formatParts(list, values, { language, formatNumber }, pound = null) {
  let out = '';
  for (const part of list) {
    if (typeof part === 'string') out += part;
    else if (part.pound) out += pound === null ? '#' : formatNumber(pound);
    else if (part.arg !== undefined) out += values[part.arg] ?? '';
    else if (part.select !== undefined) {
      const value = String(values[part.select] ?? '');
      const chosen = Object.hasOwn(part.options, value) ? part.options[value] : part.options.other;
      out += formatParts(chosen, values, { language, formatNumber }, pound);
    } else {
      // A count the state lacks is none, as formatNumber writes it.
      const given = Number(values[part.plural]);
      const n = Number.isFinite(given) ? given : 0;
      const exact = `=${n}`;
      let chosen = part.options[exact];
      if (!chosen) {
        const category = pluralRules(language).select(n);
        chosen = Object.hasOwn(part.options, category) ? part.options[category] : part.options.other;
      }
      out += formatParts(chosen, values, { language, formatNumber }, n);
    }
  }
  return out;
}

const rules = new Map();
export function pluralRules(language) {
  if (!rules.has(language)) rules.set(language, new Intl.PluralRules(language));
  return rules.get(language);
}

// Every plural of a message with its option names, for the catalog check.
export function messagePlurals(list, found = []) {
  for (const part of list) {
    if (typeof part === 'string' || part.pound || part.arg !== undefined) continue;
    if (part.plural !== undefined) found.push({ name: part.plural, categories: Object.keys(part.options) });
    for (const option of Object.values(part.options)) messagePlurals(option, found);
  }
  return found;
}

// The names a message takes from its caller.
export function messageArguments(list, found = new Set()) {
  for (const part of list) {
    if (typeof part === 'string' || part.pound) continue;
    if (part.arg !== undefined) found.add(part.arg);
    else {
      found.add(part.plural ?? part.select);
      for (const option of Object.values(part.options)) messageArguments(option, found);
    }
  }
  return found;
}

// Writes parts back as message text, each literal passed through `mapText`
// (the pseudo-language's accents).
export function writeParts(list, mapText = (s) => s, inPlural = false) {
  let out = '';
  for (const part of list) {
    if (typeof part === 'string') out += quote(mapText(part), inPlural);
    else if (part.pound) out += '#';
    else if (part.arg !== undefined) out += `{${part.arg}}`;
    else {
      const plural = part.plural !== undefined;
      const options = Object.entries(part.options)
        .map(([key, option]) => `${key} {${writeParts(option, mapText, plural)}}`)
        .join(' ');
      out += `{${plural ? part.plural : part.select}, ${plural ? 'plural' : 'select'}, ${options}}`;
    }
  }
  return out;
}

function quote(text, inPlural) {
  const special = inPlural ? /[{}#]/ : /[{}]/;
  return text
    .split("'")
    .map((piece) => piece.replace(new RegExp(special.source, 'g'), (ch) => `'${ch}'`))
    .join("''");
}
