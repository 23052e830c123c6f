// The page's only dependency on the desktop shell: window.quillmar.
// Injected by the shell into the top frame of its own pages before any page
// script runs. Calls travel as "<id>:<sealed text>" over the "quillmar"
// script message handler; the shell answers later by calling
// __quillmarSettle(id, resolved, sealed) with 1 when it resolves the call (0:
// it rejects it) and the sealed answer as base64 text (a string value, never
// script source), as is the hello's answer. A large answer comes instead in
// pieces, __quillmarSettle(id, resolved, sealed, index, count) for each, as
// bytes (a Uint8Array, handed over by the shell's extension in this process,
// extension/page_extension.cpp) or as base64 text; each piece is sealed on its
// own with its place and whether it is the last bound in, and opened as it
// comes. No reply object is held across the wait: the shell keeps only the id
// and the window.
//
// Sealed: the application's process copies every message and answer into
// WebKit's buffers, which it frees without wiping. Each page load agrees its
// own keys with the shell (ECDH P-256, HKDF-SHA256, one AES-256-GCM key per
// direction, page_channel.h); the first call, "<id>:channel:<public key>",
// carries only the public key, and the private key and the keys never leave
// this process, which a lock ends. Calls are sealed and posted in the order
// the page makes them, answers and events handed on in the order they came.
(() => {
  'use strict';
  if (window.quillmar) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmar;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const subtle = window.crypto && window.crypto.subtle;

  // Ids of one document never meet another's: an answer for a page that
  // was replaced finds no call.
  const documentTag = (() => {
    const words = new Uint32Array(2);
    crypto.getRandomValues(words);
    return Array.from(words, (w) => w.toString(36)).join('');
  })();
  let nextId = 0;
  const waiting = new Map();

  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const toBase64 = (bytes) => {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let text = '';
    for (let at = 0; at < bytes.length; at += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    }
    return btoa(text);
  };
  const fromBase64 = (text) => {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text);
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let at = 0; at < binary.length; at++) bytes[at] = binary.charCodeAt(at);
    return bytes;
  };

  // Posts "<id>:<body>" and waits for its answer.
  const send = (id, body, plain) =>
    new Promise((resolve, reject) => {
      if (!post) throw 'desktop shell unavailable';
      waiting.set(id, { resolve, reject, plain });
      try {
        // Whatever WebKit's own promise says, the answer comes by script.
        const sent = post(`${id}:${body}`);
        if (sent && typeof sent.catch === 'function') sent.catch(() => {});
      } catch (e) {
        waiting.delete(id);
        throw e;
      }
    });
  const newId = () => `${documentTag}.${(nextId++).toString(36)}`;

  const P256 = { name: 'ECDH', namedCurve: 'P-256' };
  const channel = (async () => {
    if (!post || !subtle) throw 'desktop shell unavailable';
    const pair = await subtle.generateKey(P256, false, ['deriveBits']);
    const own = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
    const shellKey = fromBase64(await send(newId(), `channel:${toBase64(own)}`, true));
    const peer = await subtle.importKey('raw', shellKey, P256, false, []);
    const shared = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: peer }, pair.privateKey, 256));
    const base = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    shared.fill(0);
    const salt = new Uint8Array(own.length + shellKey.length);
    salt.set(own);
    salt.set(shellKey, own.length);
    const key = (info, use) =>
      subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt, info: encoder.encode(info) }, base,
        { name: 'AES-GCM', length: 256 }, false, [use]);
    return {
      toShell: await key('quillmar page channel: page to shell', 'encrypt'),
      toPage: await key('quillmar page channel: shell to page', 'decrypt'),
    };
  })();
  channel.catch(() => {});
  // Once agreed, so a piece's decryption starts in the call that hands it over.
  let agreedKeys = null;
  channel.then((keys) => { agreedKeys = keys; }, () => {});

  const seal = async (id, message) => {
    const keys = await channel;
    const plain = encoder.encode(JSON.stringify(message));
    const nonce = crypto.getRandomValues(new Uint8Array(12));
    const sealed = new Uint8Array(await subtle.encrypt(
      { name: 'AES-GCM', iv: nonce, additionalData: encoder.encode(id) }, keys.toShell, plain));
    plain.fill(0);
    const body = new Uint8Array(nonce.length + sealed.length);
    body.set(nonce);
    body.set(sealed, nonce.length);
    return toBase64(body);
  };
  const open = async (id, sealed) => {
    const keys = await channel;
    const body = typeof sealed === 'string' ? fromBase64(sealed) : sealed;
    const plain = new Uint8Array(await subtle.decrypt(
      { name: 'AES-GCM', iv: body.subarray(0, 12), additionalData: encoder.encode(id) }, keys.toPage,
      body.subarray(12)));
    const reply = decoder.decode(plain);
    plain.fill(0);
    return reply;
  };

  // A piece opens only as piece `index` of call `id`'s answer, and as its
  // last piece only when it was sealed as that. The extension reads every
  // piece into one array: its bytes are read within this call (decrypt
  // takes its own copy), or copied first.
  const openPiece = (id, sealed, index, last) => {
    const decrypt = (body) => (keys) => subtle.decrypt(
      { name: 'AES-GCM', iv: body.subarray(0, 12), additionalData: encoder.encode(`${id}:${index}:${last ? 1 : 0}`) },
      keys.toPage, body.subarray(12));
    const body = typeof sealed === 'string' ? fromBase64(sealed) : sealed;
    const opened = agreedKeys ? decrypt(body)(agreedKeys) : channel.then(decrypt(body.slice()));
    const plain = opened.then((bytes) => new Uint8Array(bytes));
    plain.catch(() => {});
    return plain;
  };
  // The pieces of answers on their way, by call id: each piece's decryption
  // starts as it comes (WebCrypto works beside the page), and its text is
  // read as soon as the pieces before it are.
  const arriving = new Map();
  const takePiece = (id, sealed, index, count) => {
    let answer = arriving.get(id);
    if (!answer && index === 0 && Number.isInteger(count) && count > 0) {
      answer = { count, parts: [], texts: [], decoder: new TextDecoder() };
      answer.read = Promise.resolve();
      arriving.set(id, answer);
    }
    // Out of turn, or not the count the first piece gave: the answer is refused.
    if (!answer || index !== answer.parts.length || count !== answer.count || index >= count) {
      return refusePieces(id);
    }
    const last = index === count - 1;
    const part = openPiece(id, sealed, index, last);
    answer.parts.push(part);
    answer.read = answer.read.then(() => part).then((plain) => {
      answer.texts.push(answer.decoder.decode(plain, { stream: !last }));
      plain.fill(0);
    });
    if (!last) return null;
    arriving.delete(id);
    return answer.read.then(() => answer.texts.join(''), (e) => {
      wipeParts(answer.parts);
      throw e;
    });
  };
  // Clear text of pieces that opened, when their answer is refused.
  const wipeParts = (parts) => {
    for (const part of parts) part.then((plain) => plain.fill(0), () => {});
  };
  // The answer of call `id` refused, its pieces so far wiped.
  const refusePieces = (id) => {
    const answer = arriving.get(id);
    if (answer) wipeParts(answer.parts);
    arriving.delete(id);
    return Promise.reject(new Error('invalid answer'));
  };

  // One after the other: sealing is asynchronous, the shell runs calls in
  // the order they arrive, and the page reads answers and events in the
  // order the shell sent them.
  let sending = Promise.resolve();
  let receiving = Promise.resolve();
  const inTurn = (work) => {
    receiving = receiving.then(work).catch((e) => console.error(e));
  };

  const call = (message) => {
    const id = newId();
    // Posted within the turn that sealed it, before the next call's sealing
    // starts; the answer's promise is wrapped so the chain does not wait on it.
    const posted = sending.then(() => seal(id, message)).then((body) => ({ answer: send(id, body, false) }));
    sending = posted.catch(() => {});
    return posted.then((sent) => sent.answer);
  };

  // Called by the shell, once per call (once per piece of a large answer).
  Object.defineProperty(window, '__quillmarSettle', {
    value: (id, resolved, reply, index, count) => {
      const entry = waiting.get(id);
      const bytes = reply instanceof Uint8Array;
      const piece = count !== undefined;
      if (!entry || (typeof reply !== 'string' && !bytes) || (entry.plain && (bytes || piece))) return;
      const settle = (text) => {
        let value;
        try {
          value = JSON.parse(text);
        } catch (e) {
          return entry.reject(e);
        }
        if (resolved === 1) entry.resolve(value);
        else entry.reject(value);
      };
      if (entry.plain) {
        waiting.delete(id);
        return settle(reply);
      }
      // A whole answer after some pieces (the shell could not seal the
      // rest) refuses the call: nothing partial reaches it.
      let text;
      if (piece) text = takePiece(id, reply, index, count);
      else text = arriving.has(id) ? refusePieces(id) : open(id, reply);
      if (text === null) return;
      waiting.delete(id);
      inTurn(() => text.then(settle, entry.reject));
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

  // Called by the shell through script evaluation; after the answers
  // before it.
  Object.defineProperty(window, '__quillmarEmit', {
    value: (event, payload) =>
      inTurn(() => {
        if (event === CLOSE) {
          let prevented = false;
          dispatch(CLOSE, { preventDefault: () => { prevented = true; } });
          if (!prevented) shell('window.destroy').catch(() => {});
          return;
        }
        dispatch(event, payload);
      }),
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
