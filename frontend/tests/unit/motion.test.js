import { afterEach, describe, expect, it, vi } from 'vitest';
import { startMotion } from '../../src/motion.js';

// A window whose focus and visibility the test sets, as the desktop web views
// report them: focus and blur on the window, visibilitychange on the document.
function fakeWindow({ focused, hidden }) {
  const win = new EventTarget();
  const doc = new EventTarget();
  doc.documentElement = document.createElement('html');
  doc.hidden = hidden;
  doc.hasFocus = () => focused;
  win.document = doc;
  return {
    win,
    resting: () => doc.documentElement.classList.contains('motion-resting'),
    step(action) {
      if (action === 'blur' || action === 'focus') win.dispatchEvent(new Event(action));
      else if (action === 'hide' || action === 'show') {
        doc.hidden = action === 'hide';
        doc.dispatchEvent(new Event('visibilitychange'));
      } else vi.advanceTimersByTime(action);
    },
  };
}

afterEach(() => {
  vi.useRealTimers();
});

// Each script is a list of [step, resting afterwards]; a number is a wait in ms.
const FOCUSED = { focused: true, hidden: false };
describe('motion while someone looks', () => {
  it.each([
    ['moves while focused', FOCUSED, [[60000, false]]],
    ['rests 3 s after the window loses focus, and moves at once on focus', FOCUSED, [['blur', false], [2999, false], [1, true], ['focus', false], [60000, false]]],
    ['keeps moving when focus comes back within 3 s', FOCUSED, [['blur', false], [2000, false], ['focus', false], [5000, false]]],
    ['counts the time again from the last blur', FOCUSED, [['blur', false], [2000, false], ['focus', false], ['blur', false], [2999, false], [1, true]]],
    ['rests at once while hidden, and moves at once when shown with focus', FOCUSED, [['hide', true], [60000, true], ['show', false], [60000, false]]],
    ['rests at once when hidden during the countdown, which then no longer runs', FOCUSED, [['blur', false], [1000, false], ['hide', true], ['focus', true], ['show', false], [5000, false]]],
    ['moves when shown without focus, then rests 3 s later', FOCUSED, [['blur', false], ['hide', true], ['show', false], [2999, false], [1, true]]],
    ['stays resting while hidden whatever focus does', FOCUSED, [['hide', true], ['blur', true], ['focus', true], [5000, true]]],
    ['rests 3 s after a start without focus', { focused: false, hidden: false }, [[0, false], [2999, false], [1, true], ['focus', false]]],
    ['rests at once after a hidden start', { focused: true, hidden: true }, [[0, true], ['show', false]]],
  ])('%s', (_, start, script) => {
    vi.useFakeTimers();
    const view = fakeWindow(start);
    startMotion({ win: view.win });
    script.forEach(([action, resting], index) => {
      view.step(action);
      expect(view.resting(), `after step ${index + 1} (${action})`).toBe(resting);
    });
  });
});
