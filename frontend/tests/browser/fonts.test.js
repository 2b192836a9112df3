// The page's faces with the fonts of the test machine (apt-packages.txt): the
// files a page fetches for its text, and the faces Chromium really draws a
// computer's name with, in every script a user may name it in. A character no
// face has would be drawn by another face than the expected one.
import { describe, expect, it } from 'vitest';
import { artifactPath, openPage, programState, useBrowser } from './harness.js';

const env = useBrowser();

const LATIN = { display: ['Bricolage Grotesque'], body: ['DejaVu Sans'], data: ['Spline Sans Mono'] };
const CYRILLIC_GREEK = { display: ['DejaVu Sans'], body: ['DejaVu Sans'], data: ['Noto Sans Mono'] };
const CJK = { display: ['Noto Sans CJK SC'], body: ['Noto Sans CJK SC'], data: ['Noto Sans Mono CJK SC'] };
const NAMES = [
  ['Polish', 'Zażółć gęślą jaźń', LATIN],
  ['Czech', 'Příliš žluťoučký kůň', LATIN],
  // The data face comes without a Vietnamese cut: its letters with two marks come from the
  // system, whole (DejaVu Sans Mono would give Chromium the marks to stack).
  ['Vietnamese', 'Máy tính của Nguyễn', { ...LATIN, data: ['Noto Sans Mono', 'Spline Sans Mono'] }],
  ['Russian', 'Компьютер Ивана', CYRILLIC_GREEK],
  ['Greek', 'Υπολογιστής', CYRILLIC_GREEK],
  ['Chinese', '王小明的电脑', CJK],
  ['Korean', '김철수의 컴퓨터', CJK],
];
const FACES = [
  ['display', '--face-display', '700'],
  ['data', '--face-data', '500'],
];

const fetchedFonts = (page) =>
  page.evaluate(() =>
    performance.getEntriesByType('resource')
      .map((entry) => entry.name.split('/').pop())
      .filter((file) => file.endsWith('.woff2'))
      .map((file) => file.split('-var-')[0])
      .sort(),
  );

// The families Chromium draws the element's text with (the web faces'
// variable instances named by their family alone).
async function drawnWith(cdp, selector) {
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  const families = fonts.map(({ familyName }) =>
    ['Bricolage Grotesque', 'Spline Sans Mono'].find((face) => familyName.startsWith(face)) || familyName);
  return [...new Set(families)].sort();
}

describe('names in every script', () => {
  it('draw in the expected face of each script, fetching a cut only once the page shows it', async () => {
    const view = await openPage(env.browser, env.server, {
      bridge: { answers: { Snapshot: { value: programState() } } },
      colorScheme: 'light',
    });
    try {
      const { page } = view;
      await page.evaluate(() => {
        window.__violations = [];
        document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.blockedURI));
      });
      await page.evaluate(() => document.fonts.ready);
      expect(await fetchedFonts(page)).toEqual(['BricolageGrotesque-latin', 'SplineSansMono-latin']);

      const cdp = await page.context().newCDPSession(page);
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      // Body text: the sidebar's account label, as the program names the computer.
      for (const [script, name, faces] of NAMES) {
        await page.evaluate((state) => window.__push(state), programState({ accountLabel: name }));
        await page.locator('.account-text', { hasText: name }).waitFor();
        await page.evaluate(() => document.fonts.ready);
        // "Linked as" is body text too.
        expect(await drawnWith(cdp, '.account-text'), script).toEqual([...new Set(['DejaVu Sans', ...faces.body])].sort());
      }

      // The display and data faces in lines of their own, beside the sidebar with the Chinese name.
      await page.evaluate((state) => window.__push(state), programState({ accountLabel: '王小明的电脑' }));
      await page.evaluate(([names, faces]) => {
        const sheet = document.createElement('div');
        Object.assign(sheet.style, { position: 'fixed', top: '0', right: '0', bottom: '0', padding: '1rem 2rem',
                                     left: `${document.querySelector('.sidebar').getBoundingClientRect().right}px`,
                                     background: 'var(--bg)', fontSize: '1.6rem', lineHeight: '1.4' });
        for (const [face, token, weight] of faces) {
          names.forEach(([, name], i) => {
            const line = document.createElement('div');
            line.id = `${face}-${i}`;
            Object.assign(line.style, { fontFamily: `var(${token})`, fontWeight: weight });
            line.textContent = name;
            sheet.append(line);
          });
        }
        document.body.append(sheet);
      }, [NAMES, FACES]);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: artifactPath('names-in-every-script.png') });
      for (const [face] of FACES) {
        for (const [i, [script, name, faces]] of NAMES.entries()) {
          // Spaces are the shipped face's in every script.
          const expected = new Set([...faces[face], ...(name.includes(' ') ? LATIN[face] : [])]);
          expect(await drawnWith(cdp, `#${face}-${i}`), `${script} in the ${face} face`).toEqual([...expected].sort());
        }
      }
      expect(await fetchedFonts(page)).toEqual([
        'BricolageGrotesque-latin',
        'BricolageGrotesque-latin-ext',
        'BricolageGrotesque-vietnamese',
        'SplineSansMono-latin',
        'SplineSansMono-latin-ext',
      ]);
      expect(await page.evaluate(() => window.__violations)).toEqual([]);
      expect(view.errors).toEqual([]);
    } finally {
      await view.close();
    }
  });
});
