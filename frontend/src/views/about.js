// The about page: update check, help and legal links, build number.
import { unlockHint } from '../developer-unlock.js';
import { escapeHtml as esc } from '../format.js';
import { brand, button, pageHeader } from './common.js';

function updateRow(version) {
  if (version.updateAvailable) {
    return `<div class="split-row update-row">
  <div><strong>Version ${esc(version.latest)} is ready</strong><p>The scanner will keep running until you choose to update.</p></div>
  ${button('Get update', 'get-update', 'primary')}
</div>`;
  }
  if (version.error && version.canCheck !== false) {
    return `<div class="split-row update-row">
  <div><strong>Could not verify updates</strong><p>${esc(version.error)}</p></div>
  ${button('Try again', 'check-updates', 'ghost')}
</div>`;
  }
  // A build without a release key can never verify a release: it says so once.
  if (version.canCheck === false) {
    return `<div class="split-row update-row">
  <div><strong>Version ${esc(version.current)}</strong><p>This build cannot check for updates. Get new versions from the Ardvale download page.</p></div>
</div>`;
  }
  // "Latest" only after a check said so.
  if (!version.checkedAt) {
    return `<div class="split-row update-row">
  <div><strong>Version ${esc(version.current)}</strong><p>Updates not checked yet</p></div>
  ${button('Check for updates', 'check-updates', 'ghost')}
</div>`;
  }
  return `<div class="split-row update-row">
  <div><strong>You have the latest version</strong><p>Version ${esc(version.current)}</p></div>
  ${button('Check for updates', 'check-updates', 'ghost')}
</div>`;
}

export function aboutPage({ state, buildClicks }) {
  const version = state.version || {};
  const build = `Build ${version.current ?? ''}`;
  const hint = unlockHint(buildClicks);
  return `<div class="page page-about">
${pageHeader('Built for the market', 'About the Companion')}
<section class="block about-intro">
  ${brand()}
  <p>Reads market prices from the traffic Albion already sends to your computer. It never reads game memory, clicks for you, or changes a packet.</p>
</section>
<section class="block" aria-labelledby="block-updates">
  <h2 class="section-title" id="block-updates">Updates</h2>
  ${updateRow(version)}
</section>
<nav class="block links" aria-label="Help and legal">
  ${button('Setup help', 'open-download', 'text')}
  ${button('Privacy', 'open-privacy', 'text')}
  ${button('Open-source licences', 'open-licenses', 'text')}
</nav>
<div class="build-row">
  <button type="button" class="btn btn-quiet build-number" data-action="build-click">${esc(build)}</button>
  ${hint ? `<p class="build-hint">${esc(hint)}</p>` : ''}
</div>
</div>`;
}
