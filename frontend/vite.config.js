import { defineConfig, loadEnv } from 'vite';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { pseudoCatalog } from './scripts/pseudo-locale.js';

const fontFile = (pkg, file) =>
  fileURLToPath(new URL(`./node_modules/@fontsource-variable/${pkg}/files/${file}`, import.meta.url));

// The faces' files by script, as src/styles/fonts.css names them (`font:<face>-<subset>`).
// Bricolage Grotesque also comes cut for Vietnamese; neither package has Cyrillic or Greek.
const FONT_SUBSETS = {
  bricolage: { pkg: 'bricolage-grotesque', subsets: ['latin', 'latin-ext', 'vietnamese'] },
  'spline-mono': { pkg: 'spline-sans-mono', subsets: ['latin', 'latin-ext'] },
};

export function fontAliases() {
  const aliases = {};
  for (const [face, { pkg, subsets }] of Object.entries(FONT_SUBSETS)) {
    for (const subset of subsets) {
      aliases[`font:${face}-${subset}`] = fontFile(pkg, `${pkg}-${subset}-wght-normal.woff2`);
    }
  }
  return aliases;
}

// The page only talks to itself: its script, its style sheet and its fonts.
// The desktop shell reaches the page through injected script, which a policy does not block.
const contentPolicy = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "font-src 'self'",
  "img-src 'self' data:",
  "connect-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

function contentSecurityPolicy() {
  return {
    name: 'ardvale-content-security-policy',
    apply: 'build',
    transformIndexHtml(html) {
      return html.replace(
        '<meta charset="utf-8" />',
        `<meta charset="utf-8" />\n    <meta http-equiv="Content-Security-Policy" content="${contentPolicy}" />`,
      );
    },
  };
}

// The pseudo-language's catalog, made from the English one at build time
// (scripts/pseudo-locale.js): `import pseudo from 'virtual:ardvale-locale/en-XA'`.
const PSEUDO_ID = 'virtual:ardvale-locale/en-XA';
const ENGLISH_CATALOG = fileURLToPath(new URL('./src/locales/en.json', import.meta.url));

function pseudoLocale() {
  return {
    name: 'ardvale-pseudo-locale',
    resolveId: (id) => (id === PSEUDO_ID ? `\0${PSEUDO_ID}` : null),
    load(id) {
      if (id !== `\0${PSEUDO_ID}`) return null;
      this.addWatchFile(ENGLISH_CATALOG);
      const english = JSON.parse(readFileSync(ENGLISH_CATALOG, 'utf8'));
      return `export default ${JSON.stringify(pseudoCatalog(english))};`;
    },
  };
}

const FONT_FILE = /^(bricolage-grotesque|spline-sans-mono)-([a-z-]+)-wght-normal\.woff2$/;
const FONT_ASSET = { 'bricolage-grotesque': 'BricolageGrotesque', 'spline-sans-mono': 'SplineSansMono' };

function assetName(info) {
  const name = (info.names && info.names[0]) || info.name || '';
  const font = FONT_FILE.exec(name);
  if (font) return `assets/${FONT_ASSET[font[1]]}-${font[2]}-var-[hash][extname]`;
  if (name.endsWith('.css')) return 'assets/index-[hash][extname]';
  return 'assets/[name]-[hash][extname]';
}

// A misspelt platform would quietly give the other platform's texts.
function checkPlatform(mode) {
  const root = fileURLToPath(new URL('.', import.meta.url));
  const platform = loadEnv(mode, root, 'VITE_').VITE_ARDVALE_PLATFORM;
  if (platform && !['linux', 'windows'].includes(platform)) {
    throw new Error(`VITE_ARDVALE_PLATFORM must be "linux" or "windows", not "${platform}"`);
  }
}

const config = {
  base: './',
  plugins: [contentSecurityPolicy(), pseudoLocale()],
  resolve: {
    alias: fontAliases(),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    // The script carries the licence notices of every included component.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      output: {
        assetFileNames: assetName,
        entryFileNames: 'assets/index-[hash].js',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
};

export default defineConfig(({ mode }) => {
  checkPlatform(mode);
  return config;
});
