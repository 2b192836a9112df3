// The licence notices collected into licenses/ by scripts/collect-licenses.js.
import manifest from '../licenses/components.json';

const notices = import.meta.glob('../licenses/*.txt', { query: '?raw', import: 'default', eager: true });
const common = import.meta.glob('../licenses/common/*.txt', { query: '?raw', import: 'default', eager: true });

export const components = manifest.map((entry) => ({
  name: entry.name,
  source: entry.source,
  notice: notices[`../licenses/${entry.file}`] ?? '',
  texts: entry.references.map((name) => ({
    title: `Full text of ${name}, referred to above`,
    body: common[`../licenses/common/${name}.txt`] ?? '',
  })),
}));
