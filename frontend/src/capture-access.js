// What the page says about capture readiness on each platform. On Windows the
// program needs the Npcap driver, installed from its download page. On Linux
// libpcap comes with the program; what can be missing is the program's right to
// capture, granted once with setcap. The program reports either as
// `capture.npcapInstalled`.
import { NPCAP_HOST } from './config.js';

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

const TEXTS = {
  windows: {
    stepName: 'Npcap',
    label: 'Capture driver',
    readyTitle: 'Npcap is ready',
    missingTitle: 'Install Npcap first',
    lead: 'Npcap lets the Companion listen to the traffic Albion already sends to this computer.',
    found: 'Npcap found',
    foundText: 'The capture driver is available.',
    missing: 'Npcap not found',
    missingText: `Get it from ${NPCAP_HOST}, finish the installer, then check again.`,
    stillMissing: 'Npcap was still not found. Finish its installer, then check again.',
  },
  // A file's capabilities apply when the program starts, so granting them
  // takes a restart before a check can find them.
  linux: {
    stepName: 'Capture',
    label: 'Capture access',
    readyTitle: 'Capture is allowed',
    missingTitle: 'Allow capture first',
    lead: 'The Companion needs the right to listen to the traffic Albion already sends to this computer.',
    found: 'Capture allowed',
    foundText: 'This program may read network traffic.',
    missing: 'Capture not allowed',
    missingText:
      'Linux lets a program read network traffic only with the capture right. Run this command once in a terminal, then close and reopen the Companion.',
    stillMissing:
      'The Companion still has no capture right. Run the command, then close and reopen the Companion: the right applies when it starts.',
  },
};

export function captureTexts(platform) {
  return platform === 'windows' ? TEXTS.windows : TEXTS.linux;
}
