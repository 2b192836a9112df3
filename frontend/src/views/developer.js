// The developer page: decoder facts, operation counts, trace and log.
import { captureAllowed } from '../capture-access.js';
import { t } from '../i18n.js';
import { escapeHtml as esc, formatNumber } from '../format.js';
import { button, pageHeader } from './common.js';

function kv(name, value) {
  return `<div><dt>${esc(name)}</dt><dd>${esc(value)}</dd></div>`;
}

// Windows captures through the Npcap driver; on Linux libpcap is part of the
// program and the capture right is what can be missing. A version is shown
// only when the program reports one.
function captureRows(state, platform) {
  const version = state.developer.npcapVersion;
  const allowed = captureAllowed(state);
  if (platform === 'windows') return kv('Npcap', version || t(allowed ? 'developer.npcapInstalled' : 'developer.npcapMissing'));
  return `${version ? kv('libpcap', version) : ''}
      ${kv(t('developer.captureRights'), t(allowed ? 'developer.granted' : 'developer.missing'))}`;
}

// Where the last trace stands; the button is back once it finished.
function traceLine(trace) {
  if (trace === 'recording') return ` <strong class="trace-state">${esc(t('developer.recordingNow'))}</strong>`;
  if (trace === 'finished') return ` <strong class="trace-state">${esc(t('developer.traceFinished'))}</strong>`;
  return '';
}

export function developerPage({ state, platform, trace }) {
  const dev = state.developer;
  const counts = Object.entries(dev.operationCounts)
    .map(([name, count]) => `<tr><th scope="row">${esc(name)}</th><td>${esc(formatNumber(count))}</td></tr>`)
    .join('');
  const logs = dev.recentLogs.map((line) => `<li>${esc(line)}</li>`).join('');
  // Facts the program does not fill in are left out rather than shown as unknown.
  const webview = dev.webviewVersion ? kv(platform === 'windows' ? 'WebView2' : 'WebKitGTK', dev.webviewVersion) : '';
  const failures = dev.mappingFailures > 0 ? kv(t('developer.mappingFailures'), formatNumber(dev.mappingFailures)) : '';
  const operations = counts
    ? `<section class="panel" aria-labelledby="panel-operations">
    <h2 class="section-title" id="panel-operations">${esc(t('developer.operations'))}</h2>
    <table class="counts" aria-labelledby="panel-operations"><tbody>${counts}</tbody></table>
  </section>`
    : '';
  return `<div class="page page-developer">
${pageHeader(t('developer.label'), t('developer.title'), button(t('developer.copyDiagnostics'), 'copy-diagnostics', 'ghost', 'header-action'))}
<div class="note" role="note"><strong>${esc(t('developer.noteTitle'))}</strong><p>${esc(t('developer.noteText'))}</p></div>
<div class="panels">
  <section class="panel" aria-labelledby="panel-decoder">
    <h2 class="section-title" id="panel-decoder">${esc(t('developer.decoder'))}</h2>
    <dl class="kv">
      ${kv(t('developer.decoderMap'), dev.decoderVersion)}
      ${captureRows(state, platform)}
      ${webview}
      ${failures}
    </dl>
  </section>
  ${operations}
  <section class="panel" aria-labelledby="panel-trace">
    <h2 class="section-title" id="panel-trace">${esc(t('developer.trace'))}</h2>
    <div class="split-row">
      <p>${esc(t('developer.traceText'))}${traceLine(trace)}</p>
      ${trace === 'recording' ? '' : button(t('developer.recordTrace'), 'record-trace', 'primary')}
    </div>
  </section>
  <section class="panel" aria-labelledby="panel-log">
    <div class="panel-head">
      <h2 class="section-title" id="panel-log">${esc(t('developer.log'))}</h2>
      ${button(t('developer.exportBundle'), 'export-diagnostics', 'text')}
    </div>
    ${logs ? `<ol class="log">${logs}</ol>` : `<p class="log-empty">${esc(t('developer.nothingLogged'))}</p>`}
  </section>
</div>
</div>`;
}
