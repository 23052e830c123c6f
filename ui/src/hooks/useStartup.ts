import { useEffect, useRef, useState, type MutableRefObject } from 'react';
import * as bridge from '../bridge';
import type { Preferences } from '../logic/storage';
import type { Phase } from '../logic/types';
import type { VaultEntries } from './useVaultEntries';

function guessPlatform(): string {
  const p = typeof navigator !== 'undefined' ? navigator.platform || '' : '';
  return /mac/i.test(p) ? 'macos' : /win/i.test(p) ? 'windows' : /linux/i.test(p) ? 'linux' : 'macos';
}

export interface StartupDeps {
  entries: Pick<VaultEntries, 'restoreStored' | 'chooseAtStartup'>;
  setPhase(phase: Phase): void;
  setStatus(text: string): void;
  prefsRef: MutableRefObject<Preferences>;
}

export interface ShellInfo {
  platform: string;
  version: string;
  /** The Touch ID availability as the core answered it ('checking' until it did). */
  biometric: string;
}

/**
 * Start-up, once per page load: the stored entries, what the shell reports of the system, the
 * window settings passed on, then the first entry examined.
 */
export function useStartup({ entries, setPhase, setStatus, prefsRef }: StartupDeps): ShellInfo {
  const [platform, setPlatform] = useState(guessPlatform);
  const [version, setVersion] = useState('');
  const [biometric, setBiometric] = useState('checking');
  const { restoreStored, chooseAtStartup } = entries;
  // A page loaded anew after a lock goes on where the lock left the user: read from the address
  // once, applied by the start-up run that completes.
  const afterLock = useRef<bridge.AfterLock | null | undefined>(undefined);
  if (afterLock.current === undefined) afterLock.current = bridge.takeAfterLock();

  useEffect(() => {
    let cancelled = false;
    void (async () => {
      const start = restoreStored();
      setPhase('checking');
      // Writes cut short leave staging files beside a vault; the core sweeps its own folders, the
      // page knows where the others are.
      if (start.list.length > 0) {
        bridge.invoke('sweep_vault_staging_files', { vaultPaths: start.list.map((e) => e.path) }).catch(() => {});
      }

      const p = await bridge.invoke<string>('runtime_platform').catch(() => null);
      const plat = typeof p === 'string' && p ? p : guessPlatform();
      if (!cancelled) setPlatform(plat);
      if (plat === 'macos') {
        bridge.invoke<string>('biometric_availability').then(
          (a) => !cancelled && setBiometric(String(a)),
          () => !cancelled && setBiometric('unsupported'),
        );
      } else {
        setBiometric('unsupported');
      }
      bridge.invoke<string>('quillmar_current_version').then(
        (v) => !cancelled && setVersion(String(v)),
        () => !cancelled && setVersion('未知'),
      );
      bridge
        .invoke<string | null>('take_quillmar_update_status')
        .then((s) => s !== null && s !== undefined && setStatus(String(s)))
        .catch(() => {});
      bridge
        .invoke('set_window_capture_protection', { enabled: prefsRef.current.captureProtection })
        .catch(() => setStatus('无法更新防截屏保护，请重新启动 Quillmar 后再试'));
      bridge.invoke('set_close_to_tray', { enabled: prefsRef.current.closeToTray }).catch(() => {});

      await chooseAtStartup(start, () => cancelled);
      const after = afterLock.current;
      if (after && !cancelled) {
        afterLock.current = null;
        if (after.state === 'app_locked') setPhase('app_locked');
        setStatus(after.status);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [restoreStored, chooseAtStartup, setPhase, setStatus, prefsRef]);

  return { platform, version, biometric };
}
