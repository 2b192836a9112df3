// Intake of the application state that the program pushes or returns.

export function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function text(value) {
  return typeof value === 'string' ? value : '';
}

function developerView(value) {
  const dev = isPlainObject(value) ? value : {};
  return {
    ...dev,
    enabled: dev.enabled === true,
    decoderVersion: text(dev.decoderVersion),
    webviewVersion: text(dev.webviewVersion),
    npcapVersion: text(dev.npcapVersion),
    operationCounts: isPlainObject(dev.operationCounts) ? dev.operationCounts : {},
    mappingFailures: typeof dev.mappingFailures === 'number' && Number.isFinite(dev.mappingFailures) ? dev.mappingFailures : 0,
    recentLogs: Array.isArray(dev.recentLogs) ? dev.recentLogs : [],
  };
}

// Returns the state to show, or null when the value is not a state at all.
// Members are taken as they came, except the activity list and the developer
// view, which the pages rely on having a fixed shape.
export function normaliseState(value) {
  if (!isPlainObject(value)) return null;
  return {
    ...value,
    activity: Array.isArray(value.activity) ? value.activity : [],
    developer: developerView(value.developer),
  };
}

// The program numbers every copy of its state that it hands out, pushed or as
// a `Snapshot` reply, from one counter ("stateNumber"). A reply can arrive
// after a newer push; a copy that is not newer than the one shown is stale.
// Copies without a number (preview, test bridges) are always taken.
export function isStaleCopy(incoming, shown) {
  const number = (state) => (Number.isSafeInteger(state && state.stateNumber) ? state.stateNumber : null);
  const incomingNumber = number(incoming);
  const shownNumber = number(shown);
  return incomingNumber !== null && shownNumber !== null && incomingNumber <= shownNumber;
}

// Makes sure `state[key]` is an object that local changes can be written to.
export function section(state, key) {
  if (!isPlainObject(state[key])) state[key] = {};
  return state[key];
}
