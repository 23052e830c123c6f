import { describe, expect, it } from 'vitest';
import {
  KEYS,
  MemoryStore,
  readDeclinedOffers,
  readPreferences,
  rememberDeclinedOffer,
  writePreferences,
} from '../src/logic/storage';

describe('preferences', () => {
  it('reads defaults from an empty store', () => {
    expect(readPreferences(new MemoryStore())).toEqual({
      focusLockDelaySeconds: 10,
      idleLockMinutes: 5,
      closeToTray: true,
      captureProtection: false,
      biometricRequired: false,
      revealSeconds: 30,
      clipboardClearSeconds: 30,
      showEmptyCategories: true,
      showEmptyRecordFields: false,
      sidebarWidth: 280,
    });
  });

  it.each([
    ['7', 5],
    ['0', 0],
    ['15', 15],
    ['30', 30],
    ['5.0', 5],
    [' 10', 5],
    ['abc', 5],
  ])('idle minutes %j read as %i', (stored, expected) => {
    const store = new MemoryStore({ [KEYS.idleLockMinutes]: stored });
    expect(readPreferences(store).idleLockMinutes).toBe(expected);
  });

  it.each([
    ['1000', 460],
    ['100', 220],
    ['300', 300],
    ['-5', 220],
    ['wide', 280],
    ['', 280],
    ['459.6', 460],
  ])('sidebar width %j opens at %i', (stored, expected) => {
    expect(readPreferences(new MemoryStore({ [KEYS.sidebarWidth]: stored })).sidebarWidth).toBe(expected);
  });

  it.each([
    [{ [KEYS.focusLockDelay]: '-1' }, -1],
    [{ [KEYS.focusLockDelay]: '3600' }, 3600],
    [{ [KEYS.focusLockDelay]: '3601' }, 10],
    [{ [KEYS.focusLockDelay]: '1.5' }, 10],
    [{ [KEYS.focusLockDelay]: '3601', [KEYS.minimizeAutoLock]: 'false' }, 0],
    [{ [KEYS.focusLockDelay]: '-2', [KEYS.minimizeAutoLock]: 'true' }, 10],
    [{ [KEYS.minimizeAutoLock]: 'false' }, 0],
    [{ [KEYS.focusLockDelay]: '0', [KEYS.minimizeAutoLock]: 'true' }, 0],
  ])('focus-lock delay from %j is %i', (initial, expected) => {
    expect(readPreferences(new MemoryStore(initial)).focusLockDelaySeconds).toBe(expected);
  });

  it('accepts only the listed reveal and clipboard choices', () => {
    const store = new MemoryStore({ [KEYS.revealSeconds]: '60', [KEYS.clipboardClearSeconds]: '45' });
    const prefs = readPreferences(store);
    expect(prefs.revealSeconds).toBe(60);
    expect(prefs.clipboardClearSeconds).toBe(30);
  });

  it('reads flags by their own rules and the old biometric key only when the new one is absent', () => {
    const store = new MemoryStore({
      [KEYS.closeToTray]: 'no',
      [KEYS.captureProtection]: 'yes',
      [KEYS.showEmptyCategories]: 'false',
      [KEYS.showEmptyRecordFields]: 'true',
      [KEYS.windowsHelloRequired]: 'true',
    });
    const prefs = readPreferences(store);
    expect(prefs.closeToTray).toBe(true);
    expect(prefs.captureProtection).toBe(false);
    expect(prefs.showEmptyCategories).toBe(false);
    expect(prefs.showEmptyRecordFields).toBe(true);
    expect(prefs.biometricRequired).toBe(true);
    store.setItem(KEYS.biometricRequired, 'false');
    expect(readPreferences(store).biometricRequired).toBe(false);
  });

  it('writes the focus delay together with the old flag, and clamps the width', () => {
    const store = new MemoryStore();
    const prefs = readPreferences(store);
    writePreferences(store, { ...prefs, focusLockDelaySeconds: 0, sidebarWidth: 900 }, prefs);
    expect(store.getItem(KEYS.focusLockDelay)).toBe('0');
    expect(store.getItem(KEYS.minimizeAutoLock)).toBe('false');
    expect(store.getItem(KEYS.sidebarWidth)).toBe('460');
    expect(store.getItem(KEYS.idleLockMinutes)).toBeNull();
    writePreferences(store, { ...prefs, focusLockDelaySeconds: -1 }, { ...prefs, focusLockDelaySeconds: 0 });
    expect(store.getItem(KEYS.minimizeAutoLock)).toBe('true');
  });
});

describe('declined automatic-sync offers', () => {
  it('remember each vault once and survive a damaged list', () => {
    const store = new MemoryStore();
    rememberDeclinedOffer(store, 'v1');
    rememberDeclinedOffer(store, 'v1');
    rememberDeclinedOffer(store, '');
    rememberDeclinedOffer(store, 'v2');
    expect(readDeclinedOffers(store)).toEqual(['v1', 'v2']);
    for (const damaged of ['{', '"v1"', '{"v1":true}', '[1,null,"v3"]']) {
      const broken = new MemoryStore({ [KEYS.declinedSyncOffers]: damaged });
      expect(readDeclinedOffers(broken), damaged).toEqual(damaged.includes('v3') ? ['v3'] : []);
      rememberDeclinedOffer(broken, 'v4');
      expect(readDeclinedOffers(broken)).toContain('v4');
    }
  });
});
