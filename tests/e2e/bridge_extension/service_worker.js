// Test-only: turns a content script's ask into one bridge request to the
// native host, with the tab and frame the browser reports for the sender.
const HOST = 'com.quillmar.browser';
// The application refuses a request that lives longer than 30 s.
const LIFETIME_SECONDS = 20;

function nonce() {
  const bytes = crypto.getRandomValues(new Uint8Array(24));
  return btoa(String.fromCharCode(...bytes))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '');
}

function pageAddress(url) {
  const parsed = new URL(url);
  return parsed.origin + parsed.pathname;
}

async function relay(ask, sender) {
  const now = Math.floor(Date.now() / 1000);
  const request = {
    protocol_version: 1,
    message_type: ask.type,
    request_id: crypto.randomUUID(),
    extension_id: chrome.runtime.id,
    browser: 'chrome',
    tab_id: sender.tab ? sender.tab.id : 0,
    frame_id: sender.frameId || 0,
    normalized_url: pageAddress(sender.url),
    issued_at: now,
    expires_at: now + LIFETIME_SECONDS,
    nonce: nonce(),
    payload: ask.payload === undefined ? {} : ask.payload,
  };
  try {
    return { reply: await chrome.runtime.sendNativeMessage(HOST, request) };
  } catch (error) {
    return { error: String(error && error.message ? error.message : error) };
  }
}

chrome.runtime.onMessage.addListener((ask, sender, respond) => {
  relay(ask, sender).then(respond);
  return true;
});
