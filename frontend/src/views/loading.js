// What the window shows until the program's first state arrives: no sample
// values, only the brand and a neutral heading, or the failure with a retry.
import { banner, brand, button } from './common.js';

export function loadingView({ error }) {
  const body = error
    ? `<h1 class="loading-text" tabindex="-1">The Companion did not answer</h1>
  ${banner(error)}
  <div class="loading-actions">${button('Try again', 'reload-state', 'primary')}</div>`
    : '<h1 class="loading-text" tabindex="-1">Connecting to the Companion…</h1>';
  return `<div class="loading">
<main id="main" class="loading-panel" tabindex="-1" aria-busy="${error ? 'false' : 'true'}">
  ${brand()}
  ${body}
</main>
</div>`;
}
