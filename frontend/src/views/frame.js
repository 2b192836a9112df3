// The application frame: sidebar with navigation and account line, and the
// workspace that holds the error banner above the current page.
import { escapeHtml as esc } from '../format.js';
import { banner, brand, feedbackLine } from './common.js';

const NAV = [
  { page: 'scanner', glyph: '●', label: 'Scanner' },
  { page: 'settings', glyph: '◇', label: 'Settings' },
  { page: 'about', glyph: 'i', label: 'About' },
  { page: 'developer', glyph: '⌁', label: 'Developer' },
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
      }><span class="nav-glyph" aria-hidden="true">${item.glyph}</span><span class="nav-label">${item.label}</span></button></li>`;
    })
    .join('');
  const account = state.linked
    ? `Linked as ${esc(state.accountLabel)}`
    : 'Account not linked';
  return `<div class="frame">
<aside class="sidebar">
  ${brand()}
  <nav class="nav" aria-label="Companion"><ul>${items}</ul></nav>
  <div class="sidebar-foot">
    <span class="dot ${state.linked ? 'is-fresh' : 'is-muted'}" aria-hidden="true"></span>
    <span class="account-text">${account}</span>
  </div>
</aside>
<main id="main" class="workspace" tabindex="-1">
  ${banner(error)}
  ${content}
  ${feedbackLine(feedback)}
</main>
</div>`;
}
