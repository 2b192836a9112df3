// window.ardvale for the Windows program's page, over WebView2's web
// messages: calls carry an id and this document's bridge id, which their
// reply echoes. Added to every document before the page's own script runs
// (compiled in as kBridgeScript).
(() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  // A reply posted for an earlier document can reach this one, with an id
  // this one uses again: only a reply with this document's own bridge id
  // answers its calls.
  const bridge = Array.from(crypto.getRandomValues(new Uint8Array(12)),
    (byte) => byte.toString(16).padStart(2, '0')).join('');
  webview.addEventListener('message', (e) => {
    const message = e.data;
    if (!message || typeof message !== 'object') return;
    if (typeof message.id === 'number') {
      if (message.bridge !== bridge) return;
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
    // The id and the bridge id come first: the program reads them from a
    // call it cannot parse, to refuse it.
    webview.postMessage(
      JSON.stringify({ id, bridge, name: String(name), args: JSON.stringify(args) }));
  });
  const on = (eventName, handler) => {
    if (typeof handler !== 'function') return;
    const name = String(eventName);
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
  };
  Object.defineProperty(window, 'ardvale', { value: Object.freeze({ call, on }) });
})();
