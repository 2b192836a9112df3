// The licences page: every open-source component the program includes, with
// its published licence notice.
import { t } from '../i18n.js';
import { escapeHtml as esc } from '../format.js';
import { pageHeader } from './common.js';
import { components } from '../licenses.js';

function slug(text) {
  return text.toLowerCase().replace(/[^a-z0-9]+/g, '-');
}

function component(entry) {
  const id = `licence-${slug(entry.name)}`;
  const referenced = entry.texts
    .map(
      (text) => `<h3 class="licence-subtitle">${esc(text.title)}</h3>
<pre class="licence-text">${esc(text.body)}</pre>`,
    )
    .join('');
  return `<section class="block licence" aria-labelledby="${id}">
  <h2 class="section-title" id="${id}">${esc(entry.name)}</h2>
  <p class="licence-source">${esc(entry.source)}</p>
  <pre class="licence-text">${esc(entry.notice)}</pre>
  ${referenced}
</section>`;
}

// The notices never change while the page runs: they are drawn once into the
// kept slot below and left alone by later redraws, which keeps the reader's
// place and spares a large redraw on every state push.
let notices = null;
export function licenceNotices() {
  if (notices === null) notices = components.map(component).join('\n');
  return notices;
}

export function licensesPage() {
  return `<div class="page page-licenses">
${pageHeader(
  t('licences.label'),
  t('licences.title'),
  `<button type="button" class="btn btn-ghost header-action" data-page="about">${esc(t('common.back'))}</button>`,
)}
<div class="licence-list" data-keep="licences"></div>
</div>`;
}
