// Settings fixed when the page is built. The host names and the platform can be
// changed at build time through Vite environment variables; the program only
// opens https links on these two sites.
const env = (typeof import.meta !== 'undefined' && import.meta.env) || {};

// The desktop program's platform decides how the page speaks about capture:
// Windows needs the Npcap driver; on Linux libpcap comes with the program and
// what a user can lack is the program's right to capture.
export const PLATFORM = env.VITE_ARDVALE_PLATFORM === 'windows' ? 'windows' : 'linux';

export const SERVICE_ORIGIN = (env.VITE_ARDVALE_SERVICE_ORIGIN || 'https://ardvale.example').replace(/\/+$/, '');
export const NPCAP_DOWNLOAD_URL = env.VITE_ARDVALE_NPCAP_URL || 'https://npcap.com/#download';

export const DOWNLOAD_PAGE_URL = `${SERVICE_ORIGIN}/download`;
export const PRIVACY_PAGE_URL = `${SERVICE_ORIGIN}/privacy`;
export const LINK_PAGE_URL = `${SERVICE_ORIGIN}/link`;
export const NPCAP_HOST = new URL(NPCAP_DOWNLOAD_URL).hostname;

// Clicks on the build number that unlock the developer page.
export const DEVELOPER_UNLOCK_CLICKS = 7;

// The background poll for an approved device link.
export const LINK_POLL_INTERVAL_MS = 5000;

// How long a confirmation such as "Code copied" stays in the status line.
export const FEEDBACK_MS = 4000;

// The device link offered while the page runs without the program.
export const SAMPLE_USER_CODE = 'QX7R-M2KD';
export const SAMPLE_LINK_LIFETIME_MS = 10 * 60 * 1000;

export const PRODUCT_VERSION = '0.64.0';
