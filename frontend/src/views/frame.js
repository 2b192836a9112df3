// The application frame: sidebar with navigation and account line, and the
// workspace that holds the error banner above the current page.
import { t } from '../i18n.js';
import { escapeHtml as esc } from '../format.js';
import { banner, brand, feedbackLine } from './common.js';

const NAV = [
  { page: 'scanner', glyph: '●', label: 'nav.scanner' },
  { page: 'settings', glyph: '◇', label: 'nav.settings' },
  { page: 'about', glyph: 'i', label: 'nav.about' },
  { page: 'developer', glyph: '⌁', label: 'nav.developer' },
];

// The navigation item that stands for a drawn page.
function navItemFor(page) {
  return page === 'licenses' ? 'about' : page;
}

export function frame({ state, error, feedback }, drawnPage, content) {
  const developer = state.developer && state.developer.enabled;
  const active = navItemFor(drawnPage);
  const items = NAV.filter((item) => item.page !== 'developer' || developer)
    .map((item) => {
      const current = item.page === active;
      return `<li><button type="button" class="nav-item${current ? ' is-active' : ''}" data-page="${item.page}"${
        current ? ' aria-current="page"' : ''
      }><span class="nav-glyph" aria-hidden="true">${item.glyph}</span><span class="nav-label">${esc(t(item.label))}</span></button></li>`;
    })
    .join('');
  const account = state.linked ? t('frame.linkedAs', { account: state.accountLabel ?? '' }) : t('frame.notLinked');
  return `<div class="frame">
<aside class="sidebar">
  ${brand()}
  <nav class="nav" aria-label="${esc(t('nav.label'))}"><ul>${items}</ul></nav>
  <div class="sidebar-foot">
    <span class="dot ${state.linked ? 'is-fresh' : 'is-muted'}" aria-hidden="true"></span>
    <span class="account-text">${esc(account)}</span>
  </div>
</aside>
<main id="main" class="workspace" tabindex="-1">
  ${banner(error)}
  ${content}
  ${feedbackLine(feedback)}
</main>
</div>`;
}
