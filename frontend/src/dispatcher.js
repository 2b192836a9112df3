// Runs one user action at a time. A click that arrives while an action is
// running is dropped, even when a redraw has re-enabled the buttons meanwhile.
import { errorText } from './format.js';

export function createDispatcher({ perform, setError, onStart, onEnd }) {
  let busy = false;
  return {
    get busy() {
      return busy;
    },
    // Resolves to false when the click was dropped.
    async dispatch(action) {
      if (busy) return false;
      busy = true;
      onStart(action);
      setError('');
      if (action !== 'dismiss-error') {
        try {
          await perform(action);
        } catch (failure) {
          setError(errorText(failure));
        }
      }
      busy = false;
      onEnd();
      return true;
    },
  };
}
