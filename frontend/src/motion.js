// Keeps the page's motion for while someone looks at the window. Each frame
// of motion costs the desktop window processor time that the game needs, so
// the page rests (the class below on the root element; the style sheet draws
// every animated element at its resting frame) a few seconds after the window
// loses focus, and at once while the document is hidden (minimised or hidden
// away). It moves again at once when the window gains focus or is shown.
// Both desktop web views raise these events on the page.

export const RESTING_CLASS = 'motion-resting';
export const UNFOCUSED_DELAY_MS = 3000;

export function startMotion({ win = window, delay = UNFOCUSED_DELAY_MS } = {}) {
  const doc = win.document;
  const root = doc.documentElement;
  let focused = doc.hasFocus();
  let timer = null;

  function setResting(resting) {
    root.classList.toggle(RESTING_CLASS, resting);
  }

  function cancel() {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  }

  function update() {
    cancel();
    if (doc.hidden) {
      setResting(true);
    } else if (focused) {
      setResting(false);
    } else {
      timer = setTimeout(() => {
        timer = null;
        setResting(true);
      }, delay);
    }
  }

  // Listened to on the window itself, not captured: focus moving between the
  // page's own controls does not arrive here.
  const onFocus = () => {
    focused = true;
    update();
  };
  const onBlur = () => {
    focused = false;
    update();
  };
  // Shown again: whoever brought the window back may be looking at it.
  const onVisibility = () => {
    if (!doc.hidden) setResting(false);
    update();
  };

  win.addEventListener('focus', onFocus);
  win.addEventListener('blur', onBlur);
  doc.addEventListener('visibilitychange', onVisibility);
  update();
}
