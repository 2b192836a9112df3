// window.ardvale for the Linux window's page, over a WebKit script message
// handler with a reply. Calls and their replies are page messages
// (page_messages.h), so that a refused call rejects with the error's text as a
// plain string, as the page expects. Added to the top document before the
// page's own script runs (compiled in as kBridgeScript).
(() => {
  const post = (message) => window.webkit.messageHandlers.ardvale.postMessage(message);
  const handlers = new Map();
  let nextId = 1;
  // Each call has a reply of its own here, yet a reply is taken only with
  // this document's bridge id: one that names another document's bridge is
  // no answer to this call, which goes on waiting.
  const bridge = Array.from(crypto.getRandomValues(new Uint8Array(12)),
    (byte) => byte.toString(16).padStart(2, '0')).join('');
  const unanswered = new Promise(() => {});
  // The id and the bridge id come first: the programs read them from a call
  // they cannot parse, to refuse it.
  const call = (name, ...args) =>
    post(JSON.stringify({ id: nextId++, bridge, name: String(name), args: JSON.stringify(args) }))
      .then((text) => {
        const reply = JSON.parse(text);
        if (reply.bridge !== bridge) return unanswered;
        if (!reply.ok) throw String(reply.error);
        return reply.result === null ? undefined : reply.result;
      });
  const on = (eventName, handler) => {
    if (typeof handler !== 'function') return;
    const name = String(eventName);
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
  };
  const receive = (text) => {
    let message;
    try { message = JSON.parse(text); } catch { return; }
    for (const handler of handlers.get(String(message.event)) || []) {
      try { handler(message.data); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, 'ardvale', { value: Object.freeze({ call, on }) });
  Object.defineProperty(window, '__ardvaleReceive', { value: receive });
})();
