// The page's only dependency on the desktop shell: window.quillmar.
// Injected by the shell into the top frame of its own pages before any page
// script runs. Calls travel as "<id>:<JSON text>" over the "quillmar" script
// message handler; the shell answers later by calling
// __quillmarSettle(id, resolved, text) with the answer's JSON text as a
// string value (never as script source) and 1 when it resolves the call (0:
// it rejects it). No reply object
// is held across the wait: the shell keeps only the id and the window.
(() => {
  'use strict';
  if (window.quillmar) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmar;
  const post = handler ? handler.postMessage.bind(handler) : null;

  // Ids of one document never meet another's: an answer for a page that
  // was replaced finds no call.
  const documentTag = (() => {
    const words = new Uint32Array(2);
    crypto.getRandomValues(words);
    return Array.from(words, (w) => w.toString(36)).join('');
  })();
  let nextId = 0;
  const waiting = new Map();

  const call = (message) =>
    new Promise((resolve, reject) => {
      if (!post) throw 'desktop shell unavailable';
      const id = `${documentTag}.${(nextId++).toString(36)}`;
      const text = `${id}:${JSON.stringify(message)}`;
      waiting.set(id, { resolve, reject });
      try {
        // Whatever WebKit's own promise says, the answer comes by script.
        const sent = post(text);
        if (sent && typeof sent.catch === 'function') sent.catch(() => {});
      } catch (e) {
        waiting.delete(id);
        throw e;
      }
    });

  // Called by the shell, once per call.
  Object.defineProperty(window, '__quillmarSettle', {
    value: (id, resolved, reply) => {
      const entry = waiting.get(id);
      if (!entry || typeof reply !== 'string') return;
      waiting.delete(id);
      try {
        const value = JSON.parse(reply);
        if (resolved === 1) entry.resolve(value);
        else entry.reject(value);
      } catch (e) {
        entry.reject(e);
      }
    },
  });

  const shell = (op, args) => call({ kind: 'shell', op, args: args || {} });

  const listeners = new Map();
  const subscribe = (event, handler) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return () => set.delete(entry);
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return 0;
    for (const { handler } of Array.from(set)) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
    return set.size;
  };

  const CLOSE = 'window:close-requested';
  const FOCUS = 'window:focus-changed';

  // Called by the shell through script evaluation.
  Object.defineProperty(window, '__quillmarEmit', {
    value: (event, payload) => {
      if (event === CLOSE) {
        let prevented = false;
        dispatch(CLOSE, { preventDefault: () => { prevented = true; } });
        if (!prevented) shell('window.destroy').catch(() => {});
        return;
      }
      dispatch(event, payload);
    },
  });

  const closeListeners = () => (listeners.get(CLOSE) || new Set()).size;
  const tellCloseListeners = () => shell('window.close_listeners', { count: closeListeners() }).catch(() => {});

  window.quillmar = Object.freeze({
    invoke: (name, args) => call({ kind: 'invoke', command: String(name), payload: args === undefined ? {} : args }),
    listen: (event, handler) => subscribe(String(event), handler),
    clipboard: Object.freeze({
      writeText: (text) => shell('clipboard.write_text', { text: String(text) }).then(() => undefined),
      readText: () => shell('clipboard.read_text').then((text) => (text === null ? '' : text)),
    }),
    dialog: Object.freeze({
      open: (options) => shell('dialog.open', options),
      save: (options) => shell('dialog.save', options),
    }),
    opener: Object.freeze({
      openUrl: (url) => shell('opener.open_url', { url: String(url) }).then(() => undefined),
    }),
    window: Object.freeze({
      onCloseRequested: (handler) => {
        const unlisten = subscribe(CLOSE, handler);
        tellCloseListeners();
        return () => {
          unlisten();
          tellCloseListeners();
        };
      },
      onFocusChanged: (handler) => subscribe(FOCUS, handler),
      isFocused: () => shell('window.is_focused'),
      isMinimized: () => shell('window.is_minimized'),
      isVisible: () => shell('window.is_visible'),
      hide: () => shell('window.hide').then(() => undefined),
      renewPage: (state, status) =>
        shell('window.renew_page', { state: String(state), status: String(status) }).then(() => undefined),
    }),
  });
})();
