import { useCallback, useEffect, useMemo, useState, type MutableRefObject } from 'react';
import * as bridge from '../bridge';
import { AutoLock } from '../logic/autolock';
import type { BusyGuard } from '../logic/busy';
import { countdownStatus } from '../logic/entryForm';
import { LockProcedure } from '../logic/lock';
import type { StatusLine } from '../logic/status';
import type { Preferences } from '../logic/storage';
import type { Phase } from '../logic/types';
import { verifyOwnerPresence } from './ownerPresence';
import { subscription } from './subscription';
import { useCountdown } from './useCountdown';
import type { OpenVault } from './useOpenVault';

export interface LockingDeps {
  phase: Phase;
  setPhase(phase: Phase): void;
  status: StatusLine;
  setStatus(text: string): void;
  guard: BusyGuard;
  prefs: Preferences;
  prefsRef: MutableRefObject<Preferences>;
  platform: string;
  session: Pick<OpenVault, 'openVault' | 'closeVault' | 'setAutoSync'>;
  /** Stops the timers that would hide revealed values (the lock drops them with the vault). */
  cancelRevealTimers(): void;
  clearClipboard(): Promise<void>;
  /** Shows the unlock screen for the selected entry. */
  examineSelected(): Promise<void>;
  /** Seconds the unlock screen still waits; the status line counts it down like the app lock's. */
  unlockWait: number;
}

export interface Locking {
  /** Locks the session (the app lock when set), or fully; resolves false when a lock already ran. */
  lock(options?: { full?: boolean; reason?: string }): Promise<boolean>;
  unlockAppLock(appPassword: string): Promise<boolean>;
  /** Seconds until the app lock takes the next password. */
  appLockWait: number;
  /** The lock is loading the page anew: this page shows nothing a click could be lost on. */
  leaving: boolean;
}

/** Locking the vault by hand, on idle or focus loss, and opening the app lock again. */
export function useLocking({
  phase,
  setPhase,
  status,
  setStatus,
  guard,
  prefs,
  prefsRef,
  platform,
  session,
  cancelRevealTimers,
  clearClipboard,
  examineSelected,
  unlockWait,
}: LockingDeps): Locking {
  const { openVault, closeVault, setAutoSync } = session;
  const [appLockWait, setAppLockWait] = useCountdown();
  const [leaving, setLeaving] = useState(false);

  const { procedure, autoLock } = useMemo(() => {
    const procedure = new LockProcedure({
      cancelTimers: () => {
        autoLock.cancelFocusTimer();
        cancelRevealTimers();
      },
      clearClipboard,
      invoke: (name, args) => bridge.invoke(name, args ?? {}),
      resetVaultState: closeVault,
      renewPage: async (after) => {
        // Set beside the vault's reset, so no entry screen of this page is drawn before the new one.
        setLeaving(true);
        const renewed = await bridge.renewPage(after);
        if (!renewed) setLeaving(false);
        return renewed;
      },
      showAppLock: (s) => {
        setAppLockWait(0);
        setPhase('app_locked');
        setStatus(s);
      },
      showUnlock: (s) => {
        setAutoSync(false);
        setPhase('unlock');
        setStatus(s);
        void examineSelected().then(() => setStatus(s));
      },
    });
    const autoLock = new AutoLock(
      () => ({
        idleMinutes: prefsRef.current.idleLockMinutes,
        focusDelaySeconds: prefsRef.current.focusLockDelaySeconds,
      }),
      (reason) => void procedure.lock({ reason }),
    );
    return { procedure, autoLock };
  }, [
    cancelRevealTimers,
    clearClipboard,
    closeVault,
    setAppLockWait,
    setPhase,
    setStatus,
    setAutoSync,
    examineSelected,
    prefsRef,
  ]);

  const lock = useCallback((options: { full?: boolean; reason?: string } = {}) => procedure.lock(options), [procedure]);

  useEffect(() => autoLock.setActive(phase === 'unlocked'), [autoLock, phase]);
  useEffect(() => autoLock.settingsChanged(), [autoLock, prefs.idleLockMinutes]);

  // Activity anywhere in the page restarts the idle timer.
  useEffect(() => {
    const onActivity = () => autoLock.activity();
    const events = ['pointerdown', 'keydown', 'wheel', 'scroll', 'input', 'focusin'];
    for (const e of events) window.addEventListener(e, onActivity, true);
    const onVisibility = () => (document.hidden ? autoLock.focusLost() : autoLock.focusGained());
    document.addEventListener('visibilitychange', onVisibility);
    const onBlur = () => autoLock.focusLost();
    const onFocus = () => autoLock.focusGained();
    window.addEventListener('blur', onBlur);
    window.addEventListener('focus', onFocus);
    const stopFocus = subscription(() =>
      bridge.onFocusChanged((focused) => (focused ? autoLock.focusGained() : autoLock.focusLost())),
    );
    return () => {
      for (const e of events) window.removeEventListener(e, onActivity, true);
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('focus', onFocus);
      stopFocus();
    };
  }, [autoLock]);

  const unlockAppLock = useCallback(
    async (appPassword: string): Promise<boolean> => {
      if (appLockWait > 0) {
        setStatus(`请等待 ${appLockWait} 秒后再试`);
        return false;
      }
      if (appPassword === '') {
        setStatus('请输入应用锁密码');
        return false;
      }
      if (!(await verifyOwnerPresence(prefsRef.current.biometricRequired, platform, guard, setStatus))) return false;
      let ok = false;
      await guard.run('正在解除应用锁...', async () => {
        try {
          const answer = await bridge.invoke('unlock_app_lock', { appPassword });
          setAppLockWait(0);
          openVault(answer, '应用锁已解除', false);
          ok = true;
        } catch (e) {
          const error = bridge.errorText(e);
          const m = /app_lock_wait:(\d+)/.exec(error);
          const wait = m
            ? Number(m[1])
            : await bridge.invoke<number>('app_lock_delay_remaining').then(
                (n) => Number(n) || 0,
                () => 0,
              );
          setAppLockWait(wait);
          setStatus(wait > 0 ? `应用锁密码错误，请等待 ${wait} 秒后再试` : '应用锁密码错误');
        }
      });
      return ok;
    },
    [appLockWait, setAppLockWait, prefsRef, platform, guard, openVault, setStatus],
  );

  // A status that names the wait counts down with it.
  const wait = phase === 'app_locked' ? appLockWait : unlockWait;
  useEffect(() => {
    const current = status.current;
    const next = countdownStatus(current, wait);
    if (next !== current) status.set(next);
  }, [status, wait]);

  return { lock, unlockAppLock, appLockWait, leaving };
}
