#!/usr/bin/env node
// Collects the licence notices of every open-source component that the
// program includes into licenses/, where the licences page reads them from.
// Run once after a dependency changes (`npm run licenses`) and commit the
// result; the build itself never needs the packages installed.
//
// Debian packages are read from /usr/share/doc/<package>/copyright; a package
// that is not installed is fetched with `apt-get download` and unpacked into a
// temporary folder (nothing is installed). Full licence texts that a copyright
// file points to under /usr/share/common-licenses are copied as well.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const out = join(root, 'licenses');

const COMPONENTS = [
  { name: 'libpcap', deb: 'libpcap0.8' },
  { name: 'libcurl', deb: 'libcurl4' },
  { name: 'libsodium', deb: 'libsodium23' },
  { name: 'nlohmann/json', deb: 'nlohmann-json3-dev' },
  { name: 'fmt', deb: 'libfmt9' },
  { name: 'WebKitGTK', deb: 'libwebkit2gtk-4.1-0' },
  { name: 'GTK', deb: 'libgtk-3-0' },
  { name: 'libsecret', deb: 'libsecret-1-0' },
  { name: 'Bricolage Grotesque', npm: '@fontsource-variable/bricolage-grotesque' },
  { name: 'Spline Sans Mono', npm: '@fontsource-variable/spline-sans-mono' },
];

function fileName(name) {
  return `${name.toLowerCase().replace(/[^a-z0-9]+/g, '-')}.txt`;
}

function installedVersion(pkg) {
  try {
    return execFileSync('dpkg-query', ['-W', '-f', '${Version}', pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return '';
  }
}

function debianNotice(pkg, scratch) {
  const installed = `/usr/share/doc/${pkg}/copyright`;
  const version = installedVersion(pkg);
  if (version && existsSync(installed)) return { text: readFileSync(installed, 'utf8'), version };
  const dir = mkdtempSync(join(scratch, `${pkg}-`));
  execFileSync('apt-get', ['download', pkg], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
  const deb = execFileSync('sh', ['-c', 'ls *.deb'], { cwd: dir, encoding: 'utf8' }).trim().split('\n')[0];
  execFileSync('dpkg-deb', ['-x', deb, 'tree'], { cwd: dir });
  return {
    text: readFileSync(join(dir, 'tree', 'usr/share/doc', pkg, 'copyright'), 'utf8'),
    version: execFileSync('dpkg-deb', ['-f', deb, 'Version'], { cwd: dir, encoding: 'utf8' }).trim(),
  };
}

function npmNotice(pkg) {
  const dir = join(root, 'node_modules', pkg);
  const { version } = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  return { text: readFileSync(join(dir, 'LICENSE'), 'utf8'), version };
}

function referencedLicences(text) {
  const names = new Set();
  for (const match of text.matchAll(/\/usr\/share\/common-licenses\/([A-Za-z0-9.+-]+)/g)) {
    names.add(match[1].replace(/\.+$/, ''));
  }
  return [...names].filter((name) => existsSync(join('/usr/share/common-licenses', name))).sort();
}

function main() {
  const scratch = mkdtempSync(join(tmpdir(), 'ardvale-licences-'));
  mkdirSync(join(out, 'common'), { recursive: true });
  const manifest = [];
  try {
    for (const component of COMPONENTS) {
      const { text, version } = component.deb ? debianNotice(component.deb, scratch) : npmNotice(component.npm);
      const file = fileName(component.name);
      writeFileSync(join(out, file), text);
      const references = component.deb ? referencedLicences(text) : [];
      for (const name of references) {
        writeFileSync(join(out, 'common', `${name}.txt`), readFileSync(join('/usr/share/common-licenses', name), 'utf8'));
      }
      manifest.push({
        name: component.name,
        source: component.deb ? `Debian package ${component.deb} ${version}` : `npm package ${component.npm} ${version}`,
        file,
        references,
      });
      console.log(`${component.name}: ${file}${references.length ? ` (+ ${references.join(', ')})` : ''}`);
    }
    writeFileSync(join(out, 'components.json'), `${JSON.stringify(manifest, null, 2)}\n`);
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

main();
