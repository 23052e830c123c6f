import { describe, expect, it } from 'vitest';
import {
  DEFAULT_BROWSER_PREFERENCES,
  NO_EXTENSION_ID_TEXT,
  eventOutcomeText,
  extensionIdForm,
  extensionStoreUrl,
  readBrowserIntegrationState,
  readBrowserRegistration,
  registrationArguments,
  withRegistration,
  type BrowserRegistration,
} from '../src/logic/browserIntegration';

const OWN_ID = 'hmcbpgjokmfelnadipbeogjlkecfnmhd';
const EDGE_ID = 'abcdefghijklmnopabcdefghijklmnop';

// A registration as the core answers it (compact, camelCase outside, snake_case preferences).
const registrationAnswer = {
  chromeRegistered: true,
  edgeRegistered: false,
  hostVersion: '0.1.89',
  protocolVersion: 1,
  hostPath: '/opt/quillmar/quillmar-browser-host',
  manifestPath: '/h/.config/google-chrome/x.json | /h/.config/microsoft-edge/x.json',
  chromeExtensionId: OWN_ID,
  edgeExtensionId: '',
  pathValid: true,
  preferences: {
    allow_save_new_login: false,
    allow_password_update: true,
    default_match_mode: 'base_domain',
    clipboard_clear_seconds: 60,
  },
};

function registration(change: Partial<BrowserRegistration> = {}): BrowserRegistration {
  return { ...readBrowserRegistration(registrationAnswer)!, ...change };
}

describe('browser integration status', () => {
  it('reads the status answer with its activity, events newest first as answered', () => {
    const state = readBrowserIntegrationState({
      events: [
        {
          browser: 'chrome',
          extensionId: OWN_ID,
          occurredAt: '2026-12-17T03:00:02Z',
          operation: 'get_credentials',
          originDigest: 'ab',
          reason: 'origin_mismatch',
          success: false,
        },
        {
          browser: 'edge',
          extensionId: EDGE_ID,
          occurredAt: '2026-12-17T03:00:01Z',
          operation: 'status',
          originDigest: 'cd',
          reason: 'ok',
          success: true,
        },
      ],
      lastConnectedAt: '2026-12-17T03:00:02Z',
      registration: registrationAnswer,
    });
    expect(state?.registration).toEqual(registration());
    expect(state?.registration.preferences).toEqual({
      allow_save_new_login: false,
      allow_password_update: true,
      default_match_mode: 'base_domain',
      clipboard_clear_seconds: 60,
    });
    expect(state?.lastConnectedAt).toBe('2026-12-17T03:00:02Z');
    expect(state?.events.map((e) => [e.operation, e.success, e.reason])).toEqual([
      ['get_credentials', false, 'origin_mismatch'],
      ['status', true, 'ok'],
    ]);
  });

  it('reads a status right after start-up: no connection, no events', () => {
    const state = readBrowserIntegrationState({ events: [], lastConnectedAt: null, registration: registrationAnswer });
    expect(state?.lastConnectedAt).toBeNull();
    expect(state?.events).toEqual([]);
  });

  it.each([
    ['no object', null],
    ['an array', []],
    ['no registration', { events: [], lastConnectedAt: null }],
    ['a registration that is no object', { registration: 'x' }],
  ])('reads %s as no status', (_name, value) => {
    expect(readBrowserIntegrationState(value)).toBeNull();
  });

  it('takes the defaults for preferences that are missing or of the wrong type', () => {
    expect(readBrowserRegistration({ ...registrationAnswer, preferences: undefined })?.preferences).toEqual(
      DEFAULT_BROWSER_PREFERENCES,
    );
    expect(
      readBrowserRegistration({
        ...registrationAnswer,
        preferences: { allow_save_new_login: 'no', clipboard_clear_seconds: '10', default_match_mode: 'exact_url' },
      })?.preferences,
    ).toEqual({ ...DEFAULT_BROWSER_PREFERENCES, default_match_mode: 'exact_url' });
  });

  it('keeps the activity when an action answers the registration alone', () => {
    const state = readBrowserIntegrationState({
      events: [{ operation: 'status', success: true, occurredAt: 't' }],
      lastConnectedAt: '2026-12-17T03:00:02Z',
      registration: registrationAnswer,
    });
    const removed = registration({ chromeRegistered: false });
    const next = withRegistration(state, removed);
    expect(next.registration.chromeRegistered).toBe(false);
    expect(next.lastConnectedAt).toBe('2026-12-17T03:00:02Z');
    expect(next.events).toHaveLength(1);
    expect(withRegistration(null, removed)).toEqual({ registration: removed, lastConnectedAt: null, events: [] });
  });

  it.each([
    [true, 'ok', '通过'],
    [false, 'origin_mismatch', '拒绝：origin_mismatch'],
    [false, '', '拒绝：'],
  ])('shows an event that succeeded=%s with reason %j as %j', (success, reason, text) => {
    const event = { occurredAt: '', browser: 'chrome', extensionId: OWN_ID, operation: 'fill', success, reason };
    expect(eventOutcomeText(event)).toBe(text);
  });
});

describe('browser integration registration form', () => {
  it.each([
    ['the stored ids', { chromeExtensionId: EDGE_ID, edgeExtensionId: OWN_ID }, { chrome: EDGE_ID, edge: OWN_ID }],
    ['an empty Chrome id as the own extension', { chromeExtensionId: '' }, { chrome: OWN_ID, edge: '' }],
    ['a blank Chrome id as the own extension', { chromeExtensionId: '   ' }, { chrome: OWN_ID, edge: '' }],
    ['a stored id with blanks unchanged', { chromeExtensionId: ' a ' }, { chrome: ' a ', edge: '' }],
  ])('fills the inputs with %s', (_name, change, form) => {
    expect(extensionIdForm(registration(change), OWN_ID)).toEqual(form);
  });

  it.each([
    ['both ids, trimmed', { chrome: ` ${OWN_ID}\t`, edge: `${EDGE_ID} ` }, OWN_ID, EDGE_ID],
    ['only the Edge id', { chrome: '  ', edge: EDGE_ID }, '', EDGE_ID],
    ['only the Chrome id', { chrome: OWN_ID, edge: '' }, OWN_ID, ''],
    // The id syntax is the core's to judge, with its own message.
    ['an id the core will refuse', { chrome: 'ABC', edge: '' }, 'ABC', ''],
  ])('registers %s', (_name, form, chromeExtensionId, edgeExtensionId) => {
    expect(registrationArguments(form)).toEqual({ chromeExtensionId, edgeExtensionId });
  });

  it('refuses two empty or blank ids before any command', () => {
    expect(registrationArguments({ chrome: '', edge: '' })).toEqual({ refusal: NO_EXTENSION_ID_TEXT });
    expect(registrationArguments({ chrome: ' \n', edge: '\t' })).toEqual({ refusal: '至少填写一个扩展 ID' });
  });

  it('builds the store page from a valid extension id only', () => {
    expect(extensionStoreUrl(OWN_ID)).toBe(`https://chromewebstore.google.com/detail/${OWN_ID}`);
    expect(extensionStoreUrl('')).toBe('https://chromewebstore.google.com/');
    expect(extensionStoreUrl('../../evil')).toBe('https://chromewebstore.google.com/');
  });
});
