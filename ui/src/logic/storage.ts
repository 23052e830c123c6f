// Per-device preferences in the web view's local storage. Every value is text; a value
// outside its accepted set reads as the default.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const KEYS = {
  profiles: 'corvantel_vault_profiles',
  lastSelectedPath: 'quillmar_last_selected_vault_path',
  focusLockDelay: 'quillmar_focus_lock_delay_seconds',
  minimizeAutoLock: 'corvantel_vault_minimize_auto_lock',
  idleLockMinutes: 'quillmar_idle_lock_minutes',
  closeToTray: 'quillmar_close_to_tray',
  captureProtection: 'quillmar_screen_capture_protection_v2',
  biometricRequired: 'quillmar_biometric_required',
  windowsHelloRequired: 'quillmar_windows_hello_required',
  revealSeconds: 'quillmar_sensitive_reveal_seconds',
  clipboardClearSeconds: 'quillmar_clipboard_clear_seconds',
  showEmptyCategories: 'quillmar_show_empty_categories',
  showEmptyRecordFields: 'quillmar_show_empty_record_fields',
  sidebarWidth: 'quillmar_sidebar_width',
  declinedSyncOffers: 'quillmar_declined_auto_sync_offers',
  deviceRequest: 'quillmar_device_request',
} as const;

export const IDLE_LOCK_CHOICES = [0, 5, 10, 15, 30] as const;
export const REVEAL_CHOICES = [15, 30, 60] as const;
export const CLIPBOARD_CHOICES = [10, 30, 60] as const;
export const SIDEBAR_MIN = 220;
export const SIDEBAR_MAX = 460;
export const SIDEBAR_DEFAULT = 280;

/** A store that never fails: a broken local storage behaves as an empty one. */
export function safeStore(store: KeyValueStore | null | undefined): KeyValueStore {
  return {
    getItem(key) {
      try {
        return store ? store.getItem(key) : null;
      } catch {
        return null;
      }
    },
    setItem(key, value) {
      try {
        store?.setItem(key, value);
      } catch {
        /* storage full or disabled: the preference lives for this page only */
      }
    },
    removeItem(key) {
      try {
        store?.removeItem(key);
      } catch {
        /* as above */
      }
    },
  };
}

export function browserStore(): KeyValueStore {
  return safeStore(typeof localStorage !== 'undefined' ? localStorage : null);
}

function strictInteger(text: string | null): number | null {
  if (text === null || !/^-?\d+$/.test(text)) return null;
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : null;
}

function oneOf(text: string | null, choices: readonly number[], fallback: number): number {
  const value = strictInteger(text);
  return value !== null && choices.includes(value) ? value : fallback;
}

export function clampSidebarWidth(width: number): number {
  if (!Number.isFinite(width)) return SIDEBAR_DEFAULT;
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(width)));
}

export interface Preferences {
  focusLockDelaySeconds: number; // 0 off, -1 at once
  idleLockMinutes: number; // 0 off
  closeToTray: boolean;
  captureProtection: boolean;
  biometricRequired: boolean;
  revealSeconds: number;
  clipboardClearSeconds: number;
  showEmptyCategories: boolean;
  showEmptyRecordFields: boolean;
  sidebarWidth: number;
}

export function readFocusLockDelay(store: KeyValueStore): number {
  const value = strictInteger(store.getItem(KEYS.focusLockDelay));
  if (value !== null && value >= -1 && value <= 3600) return value;
  return store.getItem(KEYS.minimizeAutoLock) === 'false' ? 0 : 10;
}

export function readPreferences(store: KeyValueStore): Preferences {
  const biometric = store.getItem(KEYS.biometricRequired);
  const sidebar = store.getItem(KEYS.sidebarWidth);
  const sidebarNumber = sidebar === null || sidebar.trim() === '' ? NaN : Number(sidebar);
  return {
    focusLockDelaySeconds: readFocusLockDelay(store),
    idleLockMinutes: oneOf(store.getItem(KEYS.idleLockMinutes), IDLE_LOCK_CHOICES, 5),
    closeToTray: store.getItem(KEYS.closeToTray) !== 'false',
    captureProtection: store.getItem(KEYS.captureProtection) === 'true',
    biometricRequired: biometric !== null ? biometric === 'true' : store.getItem(KEYS.windowsHelloRequired) === 'true',
    revealSeconds: oneOf(store.getItem(KEYS.revealSeconds), REVEAL_CHOICES, 30),
    clipboardClearSeconds: oneOf(store.getItem(KEYS.clipboardClearSeconds), CLIPBOARD_CHOICES, 30),
    showEmptyCategories: store.getItem(KEYS.showEmptyCategories) !== 'false',
    showEmptyRecordFields: store.getItem(KEYS.showEmptyRecordFields) === 'true',
    sidebarWidth: clampSidebarWidth(sidebarNumber),
  };
}

/** Writes the preferences that differ from `previous` (all of them when it is absent). */
export function writePreferences(store: KeyValueStore, next: Preferences, previous?: Preferences): void {
  const changed = <K extends keyof Preferences>(key: K) => !previous || previous[key] !== next[key];
  if (changed('focusLockDelaySeconds')) {
    store.setItem(KEYS.focusLockDelay, String(next.focusLockDelaySeconds));
    store.setItem(KEYS.minimizeAutoLock, next.focusLockDelaySeconds === 0 ? 'false' : 'true');
  }
  if (changed('idleLockMinutes')) store.setItem(KEYS.idleLockMinutes, String(next.idleLockMinutes));
  if (changed('closeToTray')) store.setItem(KEYS.closeToTray, String(next.closeToTray));
  if (changed('captureProtection')) store.setItem(KEYS.captureProtection, String(next.captureProtection));
  if (changed('biometricRequired')) store.setItem(KEYS.biometricRequired, String(next.biometricRequired));
  if (changed('revealSeconds')) store.setItem(KEYS.revealSeconds, String(next.revealSeconds));
  if (changed('clipboardClearSeconds')) {
    store.setItem(KEYS.clipboardClearSeconds, String(next.clipboardClearSeconds));
  }
  if (changed('showEmptyCategories')) store.setItem(KEYS.showEmptyCategories, String(next.showEmptyCategories));
  if (changed('showEmptyRecordFields')) {
    store.setItem(KEYS.showEmptyRecordFields, String(next.showEmptyRecordFields));
  }
  if (changed('sidebarWidth')) store.setItem(KEYS.sidebarWidth, String(clampSidebarWidth(next.sidebarWidth)));
}

/** Memory-backed store for tests and for pages without local storage. */
export class MemoryStore implements KeyValueStore {
  readonly data = new Map<string, string>();
  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.data.set(k, v);
  }
  getItem(key: string): string | null {
    return this.data.has(key) ? (this.data.get(key) as string) : null;
  }
  setItem(key: string, value: string): void {
    this.data.set(key, String(value));
  }
  removeItem(key: string): void {
    this.data.delete(key);
  }
}

/** The vaults whose automatic-sync offer the user cancelled on this computer. */
export function readDeclinedOffers(store: KeyValueStore): string[] {
  try {
    const list: unknown = JSON.parse(store.getItem(KEYS.declinedSyncOffers) ?? '[]');
    return Array.isArray(list) ? list.filter((id): id is string => typeof id === 'string' && id !== '') : [];
  } catch {
    return [];
  }
}

export function rememberDeclinedOffer(store: KeyValueStore, vaultId: string): void {
  const list = readDeclinedOffers(store);
  if (vaultId === '' || list.includes(vaultId)) return;
  store.setItem(KEYS.declinedSyncOffers, JSON.stringify([...list, vaultId]));
}
