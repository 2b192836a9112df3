// The about page: update check, help and legal links, build number.
import { unlockHint } from '../developer-unlock.js';
import { t } from '../i18n.js';
import { escapeHtml as esc } from '../format.js';
import { brand, button, pageHeader } from './common.js';

function updateRow(version) {
  if (version.updateAvailable) {
    return `<div class="split-row update-row">
  <div><strong>${esc(t('about.versionReady', { version: version.latest ?? '' }))}</strong><p>${esc(t('about.keepsRunning'))}</p></div>
  ${button(t('about.getUpdate'), 'get-update', 'primary')}
</div>`;
  }
  if (version.error && version.canCheck !== false) {
    return `<div class="split-row update-row">
  <div><strong>${esc(t('about.cannotVerify'))}</strong><p>${esc(version.error)}</p></div>
  ${button(t('common.tryAgain'), 'check-updates', 'ghost')}
</div>`;
  }
  // A build without a release key can never verify a release: it says so once.
  if (version.canCheck === false) {
    return `<div class="split-row update-row">
  <div><strong>${esc(t('about.version', { version: version.current ?? '' }))}</strong><p>${esc(t('about.cannotCheck'))}</p></div>
</div>`;
  }
  // "Latest" only after a check said so.
  if (!version.checkedAt) {
    return `<div class="split-row update-row">
  <div><strong>${esc(t('about.version', { version: version.current ?? '' }))}</strong><p>${esc(t('about.notChecked'))}</p></div>
  ${button(t('about.checkUpdates'), 'check-updates', 'ghost')}
</div>`;
  }
  return `<div class="split-row update-row">
  <div><strong>${esc(t('about.latest'))}</strong><p>${esc(t('about.version', { version: version.current ?? '' }))}</p></div>
  ${button(t('about.checkUpdates'), 'check-updates', 'ghost')}
</div>`;
}

export function aboutPage({ state, buildClicks }) {
  const version = state.version || {};
  const build = t('about.build', { version: version.current ?? '' });
  const hint = unlockHint(buildClicks);
  return `<div class="page page-about">
${pageHeader(t('about.label'), t('about.title'))}
<section class="block about-intro">
  ${brand()}
  <p>${esc(t('about.intro'))}</p>
</section>
<section class="block" aria-labelledby="block-updates">
  <h2 class="section-title" id="block-updates">${esc(t('about.updates'))}</h2>
  ${updateRow(version)}
</section>
<nav class="block links" aria-label="${esc(t('about.links'))}">
  ${button(t('about.setupHelp'), 'open-download', 'text')}
  ${button(t('about.privacy'), 'open-privacy', 'text')}
  ${button(t('about.licences'), 'open-licenses', 'text')}
</nav>
<div class="build-row">
  <button type="button" class="btn btn-quiet build-number" data-action="build-click">${esc(build)}</button>
  ${hint ? `<p class="build-hint">${esc(hint)}</p>` : ''}
</div>
</div>`;
}
