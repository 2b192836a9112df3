// What the window shows until the program's first state arrives: no sample
// values, only the brand and a neutral line, or the failure with a retry.
import { banner, brand, button } from './common.js';

export function loadingView({ error }) {
  const body = error
    ? `${banner(error)}
  <div class="loading-actions">${button('Try again', 'reload-state', 'primary')}</div>`
    : '<p class="loading-text">Connecting to the Companion…</p>';
  return `<div class="loading">
<main id="main" class="loading-panel" tabindex="-1" aria-busy="${error ? 'false' : 'true'}">
  ${brand()}
  ${body}
</main>
</div>`;
}
