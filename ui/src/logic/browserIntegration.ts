// The browser-integration section's rules: reading the status answers, the registration form and
// the preferences, which the core stores only as a whole object.

/** The stored preferences; they travel with their snake_case keys. */
export interface BrowserPreferences {
  allow_save_new_login: boolean;
  allow_password_update: boolean;
  default_match_mode: string;
  clipboard_clear_seconds: number;
}

export const DEFAULT_BROWSER_PREFERENCES: BrowserPreferences = {
  allow_save_new_login: true,
  allow_password_update: true,
  default_match_mode: 'exact_host',
  clipboard_clear_seconds: 30,
};

/** The answer of register, remove and save preferences; the `registration` of the status. */
export interface BrowserRegistration {
  chromeRegistered: boolean;
  edgeRegistered: boolean;
  hostVersion: string;
  protocolVersion: number;
  hostPath: string;
  manifestPath: string;
  chromeExtensionId: string;
  edgeExtensionId: string;
  pathValid: boolean;
  preferences: BrowserPreferences;
}

export interface BrowserSecurityEvent {
  occurredAt: string;
  browser: string;
  extensionId: string;
  operation: string;
  success: boolean;
  reason: string;
}

export interface BrowserIntegrationState {
  registration: BrowserRegistration;
  lastConnectedAt: string | null;
  events: BrowserSecurityEvent[];
}

export const MATCH_MODE_OPTIONS: readonly [string, string][] = [
  ['exact_host', '精确主机（默认）'],
  ['exact_origin', '精确来源'],
  ['exact_url', '精确网址'],
  ['base_domain', '基础域（较宽松）'],
];

export const BROWSER_CLIPBOARD_OPTIONS: readonly [number, string][] = [
  [10, '10 秒'],
  [30, '30 秒（默认）'],
  [60, '60 秒'],
];

export const FIRST_CONNECTION_STEPS = [
  '在 Chrome 商店安装 Quillmar 浏览器扩展（Edge 也可以从 Chrome 商店安装）。',
  '确认下方的扩展 ID，点击“注册或重新注册连接”。',
  '重新打开浏览器扩展，扩展会自动连接本机 Quillmar。',
] as const;

export const REGISTERED_TEXT = '浏览器集成已注册，请重新打开扩展';
export const REMOVED_TEXT = '浏览器集成已移除';
export const PREFERENCES_SAVED_TEXT = '浏览器权限设置已保存';
export const NO_EXTENSION_ID_TEXT = '至少填写一个扩展 ID';

type Json = Record<string, unknown>;
const isObject = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function readBrowserPreferences(value: unknown): BrowserPreferences {
  const p = isObject(value) ? value : {};
  const d = DEFAULT_BROWSER_PREFERENCES;
  return {
    allow_save_new_login: typeof p.allow_save_new_login === 'boolean' ? p.allow_save_new_login : d.allow_save_new_login,
    allow_password_update:
      typeof p.allow_password_update === 'boolean' ? p.allow_password_update : d.allow_password_update,
    default_match_mode: typeof p.default_match_mode === 'string' ? p.default_match_mode : d.default_match_mode,
    clipboard_clear_seconds:
      typeof p.clipboard_clear_seconds === 'number' ? p.clipboard_clear_seconds : d.clipboard_clear_seconds,
  };
}

/** A `BrowserIntegrationStatus` answer, or null when the value is none. */
export function readBrowserRegistration(value: unknown): BrowserRegistration | null {
  if (!isObject(value)) return null;
  return {
    chromeRegistered: value.chromeRegistered === true,
    edgeRegistered: value.edgeRegistered === true,
    hostVersion: text(value.hostVersion),
    protocolVersion: typeof value.protocolVersion === 'number' ? value.protocolVersion : 0,
    hostPath: text(value.hostPath),
    manifestPath: text(value.manifestPath),
    chromeExtensionId: text(value.chromeExtensionId),
    edgeExtensionId: text(value.edgeExtensionId),
    pathValid: value.pathValid === true,
    preferences: readBrowserPreferences(value.preferences),
  };
}

/** The answer of `browser_integration_status`, or null when it holds no registration. */
export function readBrowserIntegrationState(value: unknown): BrowserIntegrationState | null {
  if (!isObject(value)) return null;
  const registration = readBrowserRegistration(value.registration);
  if (!registration) return null;
  const events = Array.isArray(value.events) ? value.events.filter(isObject) : [];
  return {
    registration,
    lastConnectedAt: typeof value.lastConnectedAt === 'string' ? value.lastConnectedAt : null,
    events: events.map((e) => ({
      occurredAt: text(e.occurredAt),
      browser: text(e.browser),
      extensionId: text(e.extensionId),
      operation: text(e.operation),
      success: e.success === true,
      reason: text(e.reason),
    })),
  };
}

/** Register, remove and save answer the registration alone; the activity stays as it was. */
export function withRegistration(
  state: BrowserIntegrationState | null,
  registration: BrowserRegistration,
): BrowserIntegrationState {
  return { registration, lastConnectedAt: state?.lastConnectedAt ?? null, events: state?.events ?? [] };
}

export interface ExtensionIdForm {
  chrome: string;
  edge: string;
}

/** The id inputs as the status fills them: an empty Chrome id shows the product's own extension. */
export function extensionIdForm(registration: BrowserRegistration, defaultChromeId: string): ExtensionIdForm {
  const chrome = registration.chromeExtensionId.trim() === '' ? defaultChromeId : registration.chromeExtensionId;
  return { chrome, edge: registration.edgeExtensionId };
}

/** The registration's arguments with the ids trimmed, or the refusal when both are empty. */
export function registrationArguments(
  form: ExtensionIdForm,
): { chromeExtensionId: string; edgeExtensionId: string } | { refusal: string } {
  const chromeExtensionId = form.chrome.trim();
  const edgeExtensionId = form.edge.trim();
  if (chromeExtensionId === '' && edgeExtensionId === '') return { refusal: NO_EXTENSION_ID_TEXT };
  return { chromeExtensionId, edgeExtensionId };
}

/** The whole preferences object with one change: the core replaces them as one. */
export function changedPreferences(
  current: BrowserPreferences,
  change: Partial<BrowserPreferences>,
): BrowserPreferences {
  return { ...current, ...change };
}

export const registeredText = (registered: boolean) => (registered ? '已注册' : '未注册');

export const eventOutcomeText = (event: BrowserSecurityEvent) => (event.success ? '通过' : `拒绝：${event.reason}`);

/** The store page of an extension; the store's front page when the id is not one. */
export function extensionStoreUrl(id: string): string {
  return /^[a-p]{32}$/.test(id)
    ? `https://chromewebstore.google.com/detail/${id}`
    : 'https://chromewebstore.google.com/';
}
