import { useCallback, useEffect, useRef, useState, type MutableRefObject } from 'react';
import * as bridge from '../bridge';
import { readPreferences, writePreferences, type KeyValueStore, type Preferences } from '../logic/storage';

export interface PreferencesApi {
  prefs: Preferences;
  /** The latest preferences, for timers and shell callbacks. */
  prefsRef: MutableRefObject<Preferences>;
  setPrefs(update: Partial<Preferences>): void;
}

/**
 * This device's preferences: stored as soon as they change (the sidebar width 160 ms after the
 * last change), and the window settings among them passed on to the shell.
 */
export function usePreferences(store: KeyValueStore, setStatus: (text: string) => void): PreferencesApi {
  const [prefs, setPrefsState] = useState<Preferences>(() => readPreferences(store));
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;

  const setPrefs = useCallback((update: Partial<Preferences>) => {
    setPrefsState((previous) => ({ ...previous, ...update }));
  }, []);

  const writtenPrefs = useRef(prefs);
  useEffect(() => {
    const previous = writtenPrefs.current;
    const widthOnly = { ...prefs, sidebarWidth: previous.sidebarWidth };
    writePreferences(store, widthOnly, previous);
    writtenPrefs.current = widthOnly;
    if (previous.captureProtection !== prefs.captureProtection) {
      bridge
        .invoke('set_window_capture_protection', { enabled: prefs.captureProtection })
        .catch(() => setStatus('无法更新防截屏保护，请重新启动 Quillmar 后再试'));
    }
    if (previous.closeToTray !== prefs.closeToTray) {
      bridge.invoke('set_close_to_tray', { enabled: prefs.closeToTray }).catch(() => {});
    }
    if (prefs.sidebarWidth === previous.sidebarWidth) return;
    const timer = setTimeout(() => {
      writePreferences(store, prefs, writtenPrefs.current);
      writtenPrefs.current = prefs;
    }, 160);
    return () => clearTimeout(timer);
  }, [prefs, store, setStatus]);

  return { prefs, prefsRef, setPrefs };
}
