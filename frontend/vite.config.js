import { defineConfig, loadEnv } from 'vite';
import { fileURLToPath } from 'node:url';

const fontFile = (pkg, file) =>
  fileURLToPath(new URL(`./node_modules/@fontsource-variable/${pkg}/files/${file}`, import.meta.url));

// The page only talks to itself: its script, its style sheet and its two fonts.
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

function assetName(info) {
  const name = (info.names && info.names[0]) || info.name || '';
  if (name.startsWith('bricolage-grotesque')) return 'assets/BricolageGrotesque-var-[hash][extname]';
  if (name.startsWith('spline-sans-mono')) return 'assets/SplineSansMono-var-[hash][extname]';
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
  plugins: [contentSecurityPolicy()],
  resolve: {
    alias: {
      'font:bricolage': fontFile('bricolage-grotesque', 'bricolage-grotesque-latin-wght-normal.woff2'),
      'font:spline-mono': fontFile('spline-sans-mono', 'spline-sans-mono-latin-wght-normal.woff2'),
    },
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
