// The page's views as the browser tests open them: a name, the preview's
// query and the buttons clicked to get there. Values without break points
// (the "long" variant) are left out: those must break somewhere.
export const VIEWS = [
  ['scanner', '', []],
  ['scanner paused', '?state=paused', []],
  ['scanner waiting', '?state=waiting', []],
  ['scanner needing attention', '?state=attention', []],
  ['scanner offline', '?state=offline', []],
  ['scanner with discarded prices', '?state=expired', []],
  ['scanner stopped', '?state=stopped', []],
  ['scanner region conflict', '?state=conflict', []],
  ['scanner real texts', '?state=realtext', []],
  ['wizard welcome', '?state=onboarding', []],
  ['wizard capture missing', '?state=onboarding&npcap=missing', ['Set up the scanner']],
  ['wizard code', '?state=onboarding', ['Set up the scanner', 'Continue']],
  ['wizard ready', '?state=onboarding', ['Set up the scanner', 'Continue', 'I approved it']],
  ['wizard link error banner', '?state=linkerror', []],
  ['settings', '?page=settings', []],
  ['settings log-out question', '?page=settings', ['Log out this computer']],
  ['about', '?page=about', []],
  ['about with an update', '?page=about&state=update', []],
  ['developer', '?state=developer', []],
];
