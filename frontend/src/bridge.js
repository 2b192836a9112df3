// The program offers its operations and events to the page as `window.ardvale`:
//   window.ardvale.call(name, ...args) -> Promise (resolves with the result,
//                                          rejects with the error text)
//   window.ardvale.on(eventName, handler)  (handler receives the event's argument)
// Without that object the page runs in preview mode: every call resolves at
// once with nothing.

function host(win) {
  const bridge = win && win.ardvale;
  return bridge && typeof bridge.call === 'function' ? bridge : null;
}

export function createBridge(win) {
  return {
    present() {
      return host(win) !== null;
    },
    call(name, ...args) {
      const bridge = host(win);
      if (!bridge) return Promise.resolve(undefined);
      try {
        return Promise.resolve(bridge.call(name, ...args));
      } catch (err) {
        return Promise.reject(err);
      }
    },
    on(eventName, handler) {
      const bridge = win && win.ardvale;
      if (!bridge || typeof bridge.on !== 'function') return false;
      bridge.on(eventName, handler);
      return true;
    },
  };
}
