// The page's bridge script (src/platform_gtk/bridge.js) run as the page runs
// it, with WebCrypto, against a shell played here: a large answer handed over
// in pieces resolves its call only when every piece is there, in its place,
// unchanged, and sealed for that call.
//   node --test bridge_pieces_test.mjs   (QUILLMAR_BRIDGE_SCRIPT: the script)
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';

const script = readFileSync(process.env.QUILLMAR_BRIDGE_SCRIPT, 'utf8');
const subtle = webcrypto.subtle;
const encoder = new TextEncoder();
const P256 = { name: 'ECDH', namedCurve: 'P-256' };

// A page with the bridge, and the shell's end of its channel once agreed.
async function page() {
  const posted = [];
  const context = {
    crypto: webcrypto,
    TextEncoder,
    TextDecoder,
    atob,
    btoa,
    console: { error: () => {} },
    webkit: { messageHandlers: { quillmar: { postMessage: (m) => posted.push(m) } } },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(script, context);
  const window = context;
  const next = async () => {
    for (let i = 0; i < 200 && posted.length === 0; i++) await new Promise((r) => setTimeout(r, 5));
    const message = posted.shift();
    const at = message.indexOf(':');
    return { id: message.slice(0, at), body: message.slice(at + 1) };
  };
  // The hello: the page's key, the shell's answer with its own.
  const answered = window.quillmar.invoke('ping');
  answered.catch(() => {});
  const first = await next();
  const pageKey = Uint8Array.from(atob(first.body.slice('channel:'.length)), (c) => c.charCodeAt(0));
  const pair = await subtle.generateKey(P256, true, ['deriveBits']);
  const own = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
  const peer = await subtle.importKey('raw', pageKey, P256, false, []);
  const shared = await subtle.deriveBits({ name: 'ECDH', public: peer }, pair.privateKey, 256);
  const base = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
  const salt = new Uint8Array([...pageKey, ...own]);
  const toPage = await subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt, info: encoder.encode('quillmar page channel: shell to page') },
    base, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
  window.__quillmarSettle(first.id, 1, JSON.stringify(btoa(String.fromCharCode(...own))));
  const call = await next();  // the call after the hello, sealed for the shell
  // Pieces as the shell seals them, as arrays of the page's own realm.
  const Bytes = vm.runInContext('Uint8Array', context);
  const seal = async (context, clear) => {
    const nonce = webcrypto.getRandomValues(new Uint8Array(12));
    const sealed = new Uint8Array(await subtle.encrypt(
      { name: 'AES-GCM', iv: nonce, additionalData: encoder.encode(context) }, toPage, clear));
    const body = new Bytes(12 + sealed.length);
    body.set(nonce);
    body.set(sealed, 12);
    return body;
  };
  const pieces = async (id, text, count) => {
    const bytes = encoder.encode(text);
    const size = Math.ceil(bytes.length / count);
    const out = [];
    for (let k = 0; k < count; k++) {
      out.push(await seal(`${id}:${k}:${k === count - 1 ? 1 : 0}`, bytes.subarray(k * size, (k + 1) * size)));
    }
    return out;
  };
  return { window, call, answered, pieces, seal, next, Bytes };
}

const settled = (promise) =>
  Promise.race([
    promise.then((value) => ({ value }), (error) => ({ error })),
    new Promise((r) => setTimeout(() => r({ pending: true }), 2000)),
  ]);

// Multi-byte characters fall across the pieces' edges.
const answer = { records: Array.from({ length: 300 }, (_, n) => ({ title: `记录 ${n} é😀`, n })) };
const text = JSON.stringify(answer);

test('an answer in pieces resolves its call, as bytes or as text', async () => {
  for (const asText of [false, true]) {
    const p = await page();
    const parts = await p.pieces(p.call.id, text, 7);
    const toText = (b) => btoa(String.fromCharCode(...b));
    // As the extension hands them: each piece read into one array in turn.
    const room = new p.Bytes(Math.max(...parts.map((b) => b.length)));
    parts.forEach((part, k) => {
      room.set(part);
      const piece = asText ? toText(part) : room.subarray(0, part.length);
      p.window.__quillmarSettle(p.call.id, 1, piece, k, parts.length);
      room.fill(0xee);
    });
    // Compared as text: the page's objects are of its own realm.
    const outcome = await settled(p.answered);
    assert.equal(JSON.stringify(outcome.value), text, asText ? 'text' : 'bytes');
  }
});

test('a rejecting answer in pieces rejects its call with its value', async () => {
  const p = await page();
  const parts = await p.pieces(p.call.id, '"app_lock_wait:30"', 2);
  parts.forEach((part, k) => p.window.__quillmarSettle(p.call.id, 0, part, k, parts.length));
  assert.equal((await settled(p.answered)).error, 'app_lock_wait:30');
});

test('a piece missing, moved, changed, added or sealed for another call refuses the answer', async () => {
  const cases = [
    ['a piece dropped', (parts) => [parts[0], parts[2], parts[3]].map((b, k) => [b, k, 3])],
    ['a middle piece skipped', (parts) => [[parts[0], 0, 4], [parts[2], 2, 4], [parts[3], 3, 4]]],
    ['the last piece dropped', (parts) => parts.slice(0, 3).map((b, k) => [b, k, 3])],
    ['two pieces swapped', (parts) => [parts[0], parts[2], parts[1], parts[3]].map((b, k) => [b, k, 4])],
    ['a piece given twice', (parts) => [parts[0], parts[1], parts[1], parts[3]].map((b, k) => [b, k, 4])],
    ['a piece added after the last', (parts) => [...parts, parts[3]].map((b, k) => [b, k, 5])],
    ['the count changed on the way', (parts) => parts.map((b, k) => [b, k, k === 3 ? 4 : 5])],
    ['a changed byte', (parts) => parts.map((b, k) => {
      const c = b.slice();
      if (k === 1) c[40] ^= 1;
      return [c, k, 4];
    })],
    ['a changed tag', (parts) => parts.map((b, k) => {
      const c = b.slice();
      if (k === 3) c[c.length - 1] ^= 1;
      return [c, k, 4];
    })],
    ['a whole answer as the only piece', null],
    // The shell could not seal the rest after handing over the first pieces.
    ['a whole answer after the first pieces', 'whole'],
    ['another call\'s pieces', 'other'],
  ];
  for (const [what, change] of cases) {
    const p = await page();
    let given;
    if (change === null) {
      given = [[await p.seal(p.call.id, encoder.encode(text)), 0, 1]];
    } else if (change === 'whole') {
      const whole = await p.seal(p.call.id, encoder.encode(text));
      given = [...(await p.pieces(p.call.id, text, 4)).slice(0, 2).map((b, k) => [b, k, 4]),
        [btoa(String.fromCharCode(...whole)), undefined, undefined]];
    } else if (change === 'other') {
      given = (await p.pieces('other.1', text, 4)).map((b, k) => [b, k, 4]);
    } else {
      given = change(await p.pieces(p.call.id, text, 4));
    }
    for (const [bytes, k, count] of given) p.window.__quillmarSettle(p.call.id, 1, bytes, k, count);
    const outcome = await settled(p.answered);
    // Refused before any text is read: not a text that failed to parse.
    assert.ok('error' in outcome, `${what}: ${JSON.stringify(outcome).slice(0, 80)}`);
    assert.notEqual(outcome.error?.name, 'SyntaxError', `${what}: ${outcome.error}`);
  }
});
