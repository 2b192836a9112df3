// What the page says about capture readiness on each platform. On Windows the
// program needs the Npcap driver, installed from its download page. On Linux
// libpcap comes with the program; what can be missing is the program's right to
// capture, granted once with setcap. The program reports either as
// `capture.npcapInstalled`.
import { NPCAP_HOST } from './config.js';
import { t } from './i18n.js';

const GRANT = 'sudo setcap cap_net_raw,cap_net_admin=eip';
const PROGRAM_NAME = 'ardvale-companion';

// Used when the program's detail carries no command: finds the program on the
// PATH and names the file itself, since setcap refuses a symbolic link.
export const GENERIC_GRANT_COMMAND = `${GRANT} "$(readlink -f "$(command -v ${PROGRAM_NAME})")"`;

// The program's detail ends in "... with: <command>", the path quoted for a
// POSIX shell. The user pastes this into a root shell, so only that exact form
// is taken: setcap with one path in single quotes (a quote inside written as
// '\'') or of plain path characters, no control characters, nothing after it.
const COMMAND_MARKER = 'with: ';
const MAX_COMMAND_LENGTH = 4096;
const GRANT_COMMAND_FORM = /^sudo setcap cap_net_raw,cap_net_admin=eip (?:'(?:[^'\p{Cc}]|'\\'')*'|[\w./+-]+)$/u;

export function grantCommand(detail) {
  if (typeof detail !== 'string') return GENERIC_GRANT_COMMAND;
  const at = detail.indexOf(COMMAND_MARKER);
  if (at < 0) return GENERIC_GRANT_COMMAND;
  const command = detail.slice(at + COMMAND_MARKER.length).trim();
  if (command.length > MAX_COMMAND_LENGTH || !GRANT_COMMAND_FORM.test(command)) return GENERIC_GRANT_COMMAND;
  return command;
}

export function captureAllowed(state) {
  return Boolean(state && state.capture && state.capture.npcapInstalled);
}

// The catalog's texts by platform. A file's capabilities apply when the
// program starts, so on Linux granting them takes a restart before a check
// can find them.
const TEXTS = {
  windows: {
    stepName: 'capture.windows.stepName',
    label: 'capture.windows.label',
    readyTitle: 'capture.windows.readyTitle',
    missingTitle: 'capture.windows.missingTitle',
    lead: 'capture.windows.lead',
    found: 'capture.windows.found',
    foundText: 'capture.windows.foundText',
    missing: 'capture.windows.missing',
    missingText: 'capture.windows.missingText',
    stillMissing: 'capture.windows.stillMissing',
  },
  linux: {
    stepName: 'capture.linux.stepName',
    label: 'capture.linux.label',
    readyTitle: 'capture.linux.readyTitle',
    missingTitle: 'capture.linux.missingTitle',
    lead: 'capture.linux.lead',
    found: 'capture.linux.found',
    foundText: 'capture.linux.foundText',
    missing: 'capture.linux.missing',
    missingText: 'capture.linux.missingText',
    stillMissing: 'capture.linux.stillMissing',
  },
};

export function captureTexts(platform) {
  const keys = platform === 'windows' ? TEXTS.windows : TEXTS.linux;
  return Object.fromEntries(Object.entries(keys).map(([name, key]) => [name, t(key, { host: NPCAP_HOST })]));
}
