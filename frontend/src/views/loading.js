// What the window shows until the program's first state arrives: no sample
// values, only the brand and a neutral heading, or the failure with a retry.
import { escapeHtml as esc } from '../format.js';
import { t } from '../i18n.js';
import { banner, brand, button } from './common.js';

export function loadingView({ error }) {
  const body = error
    ? `<h1 class="loading-text" tabindex="-1">${esc(t('loading.failed'))}</h1>
  ${banner(error)}
  <div class="loading-actions">${button(t('common.tryAgain'), 'reload-state', 'primary')}</div>`
    : `<h1 class="loading-text" tabindex="-1">${esc(t('loading.connecting'))}</h1>`;
  return `<div class="loading">
<main id="main" class="loading-panel" tabindex="-1" aria-busy="${error ? 'false' : 'true'}">
  ${brand()}
  ${body}
</main>
</div>`;
}
