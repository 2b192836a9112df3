// @vitest-environment node
// The page's @font-face rules against the font packages they draw on: each
// placeholder names a file the build can resolve, each cut keeps the range
// its package gives it, and no cut a package ships is left out.
import { existsSync, readFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { fontAliases } from '../../vite.config.js';

const frontend = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const PACKAGES = ['bricolage-grotesque', 'spline-sans-mono'];

function faces(css) {
  return [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map(([, body]) => ({
    src: /src:\s*url\(['"]?([^'")]+)['"]?\)/.exec(body)[1],
    range: (/unicode-range:\s*([^;]+);/.exec(body) || [, ''])[1].replace(/\s+/g, ''),
  }));
}

// The package's own rules for its upright variable cuts, by file name.
function packageRanges(pkg) {
  const css = readFileSync(join(frontend, 'node_modules/@fontsource-variable', pkg, 'wght.css'), 'utf8');
  return new Map(faces(css).filter((face) => face.src.endsWith('-wght-normal.woff2'))
    .map((face) => [basename(face.src), face.range]));
}

describe('the page fonts', () => {
  const aliases = fontAliases();
  const page = faces(readFileSync(join(frontend, 'src/styles/fonts.css'), 'utf8'));
  const shipped = new Map(PACKAGES.flatMap((pkg) => [...packageRanges(pkg)]));

  it('resolve every placeholder to a package file with the package range', () => {
    for (const face of page) {
      const file = aliases[face.src];
      expect(file, face.src).toBeDefined();
      expect(existsSync(file), file).toBe(true);
      expect(face.range, face.src).toBe(shipped.get(basename(file)));
    }
  });

  it('ship every cut of both packages', () => {
    const used = page.map((face) => basename(aliases[face.src]));
    expect(used.sort()).toEqual([...shipped.keys()].sort());
  });
});
