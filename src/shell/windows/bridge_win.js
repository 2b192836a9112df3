// window.ardvale for the Windows program's page, over WebView2's web
// messages: calls carry an id that their reply echoes. Added to every
// document before the page's own script runs (compiled in as kBridgeScript).
(() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  webview.addEventListener('message', (e) => {
    const message = e.data;
    if (!message || typeof message !== 'object') return;
    if (typeof message.id === 'number') {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.result === null ? undefined : message.result);
      else call.reject(String(message.error));
      return;
    }
    if (typeof message.event !== 'string') return;
    for (const handler of handlers.get(message.event) || []) {
      try { handler(message.data); } catch (err) { console.error(err); }
    }
  });
  const call = (name, ...args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    webview.postMessage(JSON.stringify({ id, name: String(name), args: JSON.stringify(args) }));
  });
  const on = (eventName, handler) => {
    if (typeof handler !== 'function') return;
    const name = String(eventName);
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
  };
  Object.defineProperty(window, 'ardvale', { value: Object.freeze({ call, on }) });
})();
