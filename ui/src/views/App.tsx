import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import * as bridge from '../bridge';
import {
  entriesAfterImport, icloudDiscoveryActive, icloudSyncLoopActive, importStatusText, isRelativeVaultPath, knownVaultPaths,
  periodicPassEffect, readCloudVaults, readImportResult, type CloudVault,
} from '../logic/appleSync';
import { AutoLock } from '../logic/autolock';
import { BusyGuard, type BusySnapshot } from '../logic/busy';
import { ClipboardGuard } from '../logic/clipboard';
import { DEFAULT_VAULT_NAME, DEFAULT_VAULT_PATH, REMOTE_UNLOCK_BASE_URL } from '../logic/constants';
import { beginDeviceAuthorization, type DeviceAuthorization } from '../logic/deviceAuth';
import { countdownStatus } from '../logic/entryForm';
import {
  biometricAvailabilityText, mapBiometricFailure, mapSyncError, mapUnlockFailure, stripErrorPrefix, unlockWaitText,
} from '../logic/errors';
import { PeriodicLoop, retryStatusText, syncStatusLine } from '../logic/loop';
import { EMERGENCY_LOCK_REASON, LockProcedure, MASTER_PASSWORD_REASON } from '../logic/lock';
import { normalizeVaultPath, samePath } from '../logic/paths';
import { trayReminderStatus, EMPTY_TRAY_STATUS } from '../logic/reminders';
import { StatusLine } from '../logic/status';
import { browserStore, readPreferences, writePreferences, type Preferences } from '../logic/storage';
import type { Phase, VaultData } from '../logic/types';
import { completeVaultData } from '../logic/vaultData';
import {
  findEntry, initialSelection, isPlaceholderEntry, makeEntry, readEntries, readLastSelected, removeEntry, upsertEntry,
  writeEntries, writeLastSelected, type VaultEntry,
} from '../logic/vaultEntries';
import { AppLockScreen } from './AppLockScreen';
import { CaptureDialog, type CaptureProposal } from './CaptureDialog';
import { EntryScreen, type EntryActions } from './EntryScreen';
import { MainFrame } from './MainFrame';
import { ConfirmDialog, type ConfirmOptions } from './Modal';
import { PageContext, revealKey, UNSAVED_TEXTS, type PageApi, type UnsavedEdits } from './pageContext';

const MISSING_FILE_TEXT = '本机未找到这个保险箱文件，请重新选择原来的 .enc 文件或移除此入口。';
const NO_LOCAL_VAULT_TEXT = '没有可用的本地保险箱，请点击文件夹按钮选择已有的 .enc 文件，或创建新保险箱。';

function guessPlatform(): string {
  const p = typeof navigator !== 'undefined' ? navigator.platform || '' : '';
  return /mac/i.test(p) ? 'macos' : /win/i.test(p) ? 'windows' : /linux/i.test(p) ? 'linux' : 'macos';
}

/** Effect body for a shell subscription whose unlisten function arrives later. */
function subscription(start: () => Promise<bridge.Unlisten>): () => void {
  let unlisten: bridge.Unlisten = () => {};
  let cancelled = false;
  void start().then((u) => {
    if (cancelled) u();
    else unlisten = u;
  });
  return () => {
    cancelled = true;
    unlisten();
  };
}

/** Loops over commands the core does not serve yet. */
const HOSTED_SYNC_LOOPS: boolean = false;
const DEVICE_LIST_LOOP: boolean = false;

/** Effect body for a periodic loop that runs while `active`, with its extra triggers. */
function runLoop(
  active: boolean,
  work: () => Promise<void>,
  periodMs: number,
  firstDelayMs: number,
  triggers: ('visible' | 'focus' | 'online')[],
): (() => void) | undefined {
  if (!active) return undefined;
  const loop = new PeriodicLoop(work, periodMs, firstDelayMs);
  loop.start();
  const onVisible = () => !document.hidden && loop.trigger();
  const onTrigger = () => loop.trigger();
  if (triggers.includes('visible')) document.addEventListener('visibilitychange', onVisible);
  if (triggers.includes('focus')) window.addEventListener('focus', onTrigger);
  if (triggers.includes('online')) window.addEventListener('online', onTrigger);
  return () => {
    loop.stop();
    document.removeEventListener('visibilitychange', onVisible);
    window.removeEventListener('focus', onTrigger);
    window.removeEventListener('online', onTrigger);
  };
}

interface PendingConfirm {
  options: ConfirmOptions;
  resolve: (ok: boolean) => void;
}

export function App() {
  const store = useMemo(() => browserStore(), []);
  const [prefs, setPrefsState] = useState<Preferences>(() => readPreferences(store));
  const prefsRef = useRef(prefs);
  prefsRef.current = prefs;
  const [entries, setEntriesState] = useState<VaultEntry[]>([]);
  const entriesRef = useRef(entries);
  entriesRef.current = entries;
  const [selectedPath, setSelectedPath] = useState<string>(DEFAULT_VAULT_PATH);
  const selectedRef = useRef(selectedPath);
  selectedRef.current = selectedPath;
  const [resolvedPath, setResolvedPath] = useState('');
  const [existing, setExisting] = useState<Record<string, boolean>>({});
  const [phase, setPhaseState] = useState<Phase>('checking');
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  const [statusText, setStatusText] = useState('');
  const [clipboardCountdown, setClipboardCountdown] = useState('');
  const [busy, setBusy] = useState<BusySnapshot>({ busy: false, label: '', depth: 0 });
  const [platform, setPlatform] = useState(guessPlatform);
  const [version, setVersion] = useState('');
  const [biometric, setBiometric] = useState('checking');
  const [vault, setVaultState] = useState<VaultData | null>(null);
  const vaultRef = useRef(vault);
  vaultRef.current = vault;
  const [unlockWait, setUnlockWait] = useState(0);
  const [appLockWait, setAppLockWait] = useState(0);
  const [revealed, setRevealed] = useState<Record<string, string>>({});
  const [confirmQueue, setConfirmQueue] = useState<PendingConfirm[]>([]);
  const [frameKey, setFrameKey] = useState(0);
  const unsavedRef = useRef<UnsavedEdits | null>(null);
  // Automatic hosted sync as it was when the vault was unlocked, and the local backup folder it
  // passes; both outlive the app lock, which drops the page's copy of the vault.
  const [autoSync, setAutoSync] = useState(false);
  const backupDirRef = useRef('');
  const [, setSyncLine] = useState('');
  const revokedHandled = useRef(false);
  const [deviceAuth, setDeviceAuth] = useState<DeviceAuthorization | null>(null);
  const [proposals, setProposals] = useState<CaptureProposal[]>([]);
  const [cloudVaults, setCloudVaults] = useState<CloudVault[]>([]);
  const discoveryLoop = useRef<PeriodicLoop | null>(null);
  // A proposal the user closed without deciding is not shown again until it is listed anew.
  const dismissedProposals = useRef(new Set<string>());
  const revealTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const quitting = useRef(false);

  const guard = useMemo(() => {
    let statusLine: StatusLine;
    const g = new BusyGuard((m) => statusLine.set(m), bridge.afterPaint);
    statusLine = new StatusLine(() => g.busy);
    return { guard: g, status: statusLine };
  }, []);
  const setStatus = useCallback((text: string) => guard.status.set(text), [guard]);
  useEffect(() => guard.status.subscribe(setStatusText), [guard]);
  useEffect(() => guard.guard.subscribe(setBusy), [guard]);

  const setPhase = useCallback((next: Phase) => {
    phaseRef.current = next;
    setPhaseState(next);
  }, []);

  const setPrefs = useCallback(
    (update: Partial<Preferences>) => {
      setPrefsState((previous) => {
        const next = { ...previous, ...update };
        return next;
      });
    },
    [],
  );

  // Preferences are written as soon as they change; the sidebar width 160 ms after the last change.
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

  const ask = useCallback(
    (options: ConfirmOptions) =>
      new Promise<boolean>((resolve) => setConfirmQueue((q) => [...q, { options, resolve }])),
    [],
  );

  const setEntries = useCallback(
    (next: VaultEntry[]) => {
      const stored = writeEntries(store, next);
      entriesRef.current = stored;
      setEntriesState(stored);
      void refreshExisting(stored);
      return stored;
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [store],
  );

  const refreshExisting = useCallback(async (list: VaultEntry[]) => {
    const flags: Record<string, boolean> = {};
    await Promise.all(
      list.map(async (e) => {
        flags[e.id] = await bridge.invoke<boolean>('vault_exists', { vaultPath: e.path }).then((v) => v === true, () => false);
      }),
    );
    setExisting(flags);
    return flags;
  }, []);

  const selectPath = useCallback(
    (path: string) => {
      const normalized = normalizeVaultPath(path);
      selectedRef.current = normalized;
      setSelectedPath(normalized);
      writeLastSelected(store, normalized);
    },
    [store],
  );

  /** Looks at a vault entry: unlock screen when its file exists, create screen otherwise. */
  const examine = useCallback(
    async (path: string) => {
      if (vaultRef.current) return;
      setPhase('checking');
      try {
        const resolved = await bridge.invoke<string>('resolved_vault_path', { vaultPath: path });
        setResolvedPath(String(resolved ?? ''));
        const exists = await bridge.invoke<boolean>('vault_exists', { vaultPath: path });
        setPhase(exists === true ? 'unlock' : 'create');
      } catch {
        setPhase('create');
        setStatus('无法检查保险库状态');
      }
    },
    [setPhase, setStatus],
  );

  // ---- vault state of the page ----
  const resetVaultState = useCallback(() => {
    for (const t of revealTimers.current.values()) clearTimeout(t);
    revealTimers.current.clear();
    setRevealed({});
    setVaultState(null);
    vaultRef.current = null;
    unsavedRef.current = null;
    setFrameKey((k) => k + 1);
  }, []);

  const clipboard = useMemo(
    () =>
      new ClipboardGuard(
        { write: (t) => bridge.clipboardWrite(t), read: () => bridge.clipboardRead() },
        (s) => guard.status.set(s),
        setClipboardCountdown,
      ),
    [guard],
  );

  const autoLockRef = useRef<AutoLock | null>(null);
  const lockProc = useMemo(
    () =>
      new LockProcedure({
        cancelTimers: () => {
          autoLockRef.current?.cancelFocusTimer();
          for (const t of revealTimers.current.values()) clearTimeout(t);
          revealTimers.current.clear();
        },
        clearClipboard: () => clipboard.clearNow(),
        invoke: (name, args) => bridge.invoke(name, args ?? {}),
        resetVaultState,
        showAppLock: (s) => {
          setAppLockWait(0);
          setPhase('app_locked');
          setStatus(s);
        },
        showUnlock: (s) => {
          setAutoSync(false);
          setPhase('unlock');
          setStatus(s);
          void examine(selectedRef.current).then(() => setStatus(s));
        },
      }),
    [clipboard, resetVaultState, setPhase, setStatus, examine],
  );

  const lock = useCallback(
    (options: { full?: boolean; reason?: string } = {}) => lockProc.lock(options),
    [lockProc],
  );

  const autoLock = useMemo(
    () =>
      new AutoLock(
        () => ({ idleMinutes: prefsRef.current.idleLockMinutes, focusDelaySeconds: prefsRef.current.focusLockDelaySeconds }),
        (reason) => void lock({ reason }),
      ),
    [lock],
  );
  autoLockRef.current = autoLock;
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

  // Emergency lock from the tray or the global shortcut.
  useEffect(
    () => subscription(() => bridge.listen('quillmar://emergency-lock', () => void lock({ full: true, reason: EMERGENCY_LOCK_REASON }))),
    [lock],
  );

  // The core never emits download progress here; the subscription stays so an updater can use it.
  useEffect(() => subscription(() => bridge.listen('quillmar://download-progress', () => {})), []);

  // Window close: with close-to-tray the core hides the window; otherwise the page quits itself.
  useEffect(
    () =>
      subscription(() =>
        bridge.onCloseRequested((event) => {
        if (prefsRef.current.closeToTray || quitting.current) return;
        event.preventDefault();
        const kind = unsavedRef.current?.kind() ?? null;
        const quit = () => {
          quitting.current = true;
          bridge.invoke('quit_quillmar_app').catch(() => {
            quitting.current = false;
          });
        };
        if (!kind) {
          quit();
          return;
        }
        void ask({ title: '内容尚未保存', message: UNSAVED_TEXTS[kind].close, confirmLabel: '关闭', danger: true }).then((ok) => {
          if (!ok) return;
          unsavedRef.current?.discard();
          quit();
        });
        }),
      ),
    [ask],
  );

  // Reminder status for the tray: on every change and once a minute.
  useEffect(() => {
    const send = () => {
      const status = phaseRef.current === 'unlocked' ? trayReminderStatus(vaultRef.current, new Date()) : EMPTY_TRAY_STATUS;
      bridge.invoke('update_tray_reminder_status', { status }).catch(() => {});
    };
    send();
    const timer = setInterval(send, 60_000);
    return () => clearInterval(timer);
  }, [phase, vault?.records, vault?.templates, vault?.reminders]);

  // Throttle countdowns, one-second steps; a status that names the wait counts down with them.
  useEffect(() => {
    if (unlockWait <= 0) return;
    const t = setTimeout(() => setUnlockWait((w) => Math.max(0, w - 1)), 1000);
    return () => clearTimeout(t);
  }, [unlockWait]);
  useEffect(() => {
    if (appLockWait <= 0) return;
    const t = setTimeout(() => setAppLockWait((w) => Math.max(0, w - 1)), 1000);
    return () => clearTimeout(t);
  }, [appLockWait]);
  const wait = phase === 'app_locked' ? appLockWait : unlockWait;
  useEffect(() => {
    const current = guard.status.current;
    const next = countdownStatus(current, wait);
    if (next !== current) guard.status.set(next);
  }, [guard, wait]);

  // ---- periodic work ----
  const reloadVault = useCallback(async () => {
    const raw = await bridge.invoke('get_vault_data');
    const data = completeVaultData(raw);
    vaultRef.current = data;
    setVaultState(data);
    return data;
  }, []);

  const revokedDevice = useCallback(async () => {
    if (revokedHandled.current) return;
    revokedHandled.current = true;
    const sync = (vaultRef.current?.server_sync ?? {}) as Record<string, unknown>;
    const entry = findEntry(entriesRef.current, selectedRef.current);
    const accountId = String(sync.account_id ?? entry?.server_sync_account_id ?? '');
    const vaultId = String(sync.vault_id ?? entry?.server_sync_vault_id ?? '');
    resetVaultState();
    setAutoSync(false);
    setPhase('unlock');
    try {
      setDeviceAuth(await beginDeviceAuthorization(bridge.invoke, 'unlock', accountId, vaultId, REMOTE_UNLOCK_BASE_URL));
      setStatus('本机设备授权已被撤销，保险箱已锁定。请在其他已授权设备上确认两位数字后重新解锁。');
    } catch {
      setStatus('本机设备授权已被撤销，保险箱已锁定。请检查网络后重新发起新设备申请。');
    }
  }, [resetVaultState, setPhase, setStatus]);

  const autoSyncRun = useCallback(async () => {
    const current = phaseRef.current;
    if (document.hidden || guard.guard.busy || (current !== 'unlocked' && current !== 'app_locked')) return;
    try {
      const answer = (await bridge.invoke('server_sync_auto', { backupDir: backupDirRef.current })) as Record<string, unknown> | null;
      const status = String(answer?.status ?? '');
      if (status === 'coalesced') return;
      setSyncLine(syncStatusLine(status));
      if ((status === 'downloaded' || status === 'merged') && phaseRef.current === 'unlocked') {
        await reloadVault();
      } else if (vaultRef.current) {
        const v = vaultRef.current;
        const merged = { ...v.server_sync, status };
        for (const key of ['remote_version', 'remote_hash', 'local_hash', 'synced_at']) {
          if (answer && key in answer) (merged as Record<string, unknown>)[key] = answer[key];
        }
        const remote = { ...v.backup_settings.remote, pending: status === 'conflict' };
        const next = { ...v, server_sync: merged, backup_settings: { ...v.backup_settings, remote } };
        vaultRef.current = next;
        setVaultState(next);
      }
      if (status === 'conflict') setStatus(String(answer?.message ?? '') || 'Quillmar 云端跨平台同步完成');
    } catch (e) {
      const error = bridge.errorText(e);
      setSyncLine(mapSyncError(error, 'download'));
      if (error.includes('device_authorization_revoked')) void revokedDevice();
    }
  }, [guard, reloadVault, revokedDevice, setStatus]);

  const retryRun = useCallback(async () => {
    if (phaseRef.current !== 'unlocked') return;
    const answer = await bridge.invoke<unknown>('retry_pending_remote_backup');
    const text = retryStatusText(
      typeof answer === 'string' ? answer : String((answer as { status?: unknown } | null)?.status ?? ''),
    );
    if (text === null) return;
    await reloadVault();
    setStatus(text);
  }, [reloadVault, setStatus]);

  const devicesRun = useCallback(async () => {
    if (document.hidden || phaseRef.current !== 'unlocked') return;
    try {
      await bridge.invoke('list_authorized_devices');
      await bridge.invoke('list_pending_device_authorizations');
    } catch (e) {
      if (bridge.errorText(e).includes('device_authorization_revoked')) void revokedDevice();
    }
  }, [revokedDevice]);

  const proposalsRun = useCallback(async () => {
    if (phaseRef.current !== 'unlocked') return;
    const list = await bridge.invoke<CaptureProposal[]>('list_browser_capture_proposals');
    setProposals(Array.isArray(list) ? list : []);
  }, []);
  const proposalsActive = phase === 'unlocked';
  useEffect(() => {
    if (!proposalsActive) {
      setProposals([]);
      return undefined;
    }
    const loop = new PeriodicLoop(proposalsRun, 3000);
    loop.start();
    const stopEvent = subscription(() => bridge.listen('quillmar://browser-capture-proposed', () => loop.trigger()));
    return () => {
      loop.stop();
      stopEvent();
    };
  }, [proposalsActive, proposalsRun]);

  // iCloud Drive sync of the open vault, named as its entry is named.
  const icloudSyncRun = useCallback(async () => {
    if (document.hidden || phaseRef.current !== 'unlocked') return;
    const displayName = findEntry(entriesRef.current, selectedRef.current)?.name ?? DEFAULT_VAULT_NAME;
    const answer = await bridge.invoke('apple_sync_now', { displayName });
    const effect = periodicPassEffect(answer);
    // The frame drops a selected record that the reloaded vault no longer holds.
    if (effect.reload && phaseRef.current === 'unlocked') await reloadVault();
    if (effect.status) setStatus(effect.status);
  }, [reloadVault, setStatus]);
  const icloudSyncActive = icloudSyncLoopActive(platform, phase, vault?.apple_sync.enabled === true);
  useEffect(
    () => runLoop(icloudSyncActive, icloudSyncRun, 10_000, 0, ['focus', 'online', 'visible']),
    [icloudSyncActive, icloudSyncRun],
  );

  // Vault copies in iCloud Drive, listed on the entry screen; a failed listing empties the list.
  const discoveryRun = useCallback(async () => {
    const current = phaseRef.current;
    if (current === 'unlocked' || current === 'app_locked') return;
    try {
      setCloudVaults(readCloudVaults(await bridge.invoke('apple_sync_discover_vaults')));
    } catch {
      setCloudVaults([]);
    }
  }, []);
  const discoveryActive = icloudDiscoveryActive(platform, phase);
  useEffect(() => {
    if (!discoveryActive) return undefined;
    const loop = new PeriodicLoop(discoveryRun, 10_000);
    discoveryLoop.current = loop;
    loop.start();
    const onVisible = () => !document.hidden && loop.trigger();
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      loop.stop();
      if (discoveryLoop.current === loop) discoveryLoop.current = null;
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [discoveryActive, discoveryRun]);

  // The hosted-sync and device-list commands come with their subsystems; until the core
  // serves them, their loops stay off rather than calling unknown commands every period.
  const autoSyncActive = HOSTED_SYNC_LOOPS && autoSync && (phase === 'unlocked' || phase === 'app_locked');
  const retryActive = HOSTED_SYNC_LOOPS && !autoSync && phase === 'unlocked';
  const devicesActive = DEVICE_LIST_LOOP && phase === 'unlocked';
  useEffect(() => runLoop(autoSyncActive, autoSyncRun, 15_000, 800, ['visible', 'focus', 'online']), [autoSyncActive, autoSyncRun]);
  useEffect(() => runLoop(retryActive, retryRun, 60_000, 0, ['online']), [retryActive, retryRun]);
  useEffect(() => runLoop(devicesActive, devicesRun, 30_000, 0, ['visible', 'focus']), [devicesActive, devicesRun]);

  // ---- start-up ----
  useEffect(() => {
    let cancelled = false;
    void (async () => {
      const { entries: list, stored } = readEntries(store);
      const selected = initialSelection(list, readLastSelected(store));
      entriesRef.current = stored ? list : [];
      setEntriesState(stored ? list : []);
      selectedRef.current = selected.path;
      setSelectedPath(selected.path);
      setPhase('checking');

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

      if (stored) {
        const flags = await refreshExisting(list);
        let kept = list;
        if (list.some((e) => flags[e.id])) kept = list.filter((e) => flags[e.id] || !isPlaceholderEntry(e));
        if (kept.length !== list.length) setEntries(kept);
        if (cancelled) return;
        const preferred = kept.find((e) => e.id === selected.id && flags[e.id]) ?? kept.find((e) => flags[e.id]);
        if (preferred) {
          selectPath(preferred.path);
          await examine(preferred.path);
        } else if (kept.length > 0) {
          selectPath(kept[0].path);
          const resolved = await bridge.invoke<string>('resolved_vault_path', { vaultPath: kept[0].path }).catch(() => '');
          setResolvedPath(String(resolved ?? ''));
          setPhase('unlock');
          setStatus(MISSING_FILE_TEXT);
        } else {
          await showNoVault();
        }
        return;
      }
      if (!samePath(selected.path, DEFAULT_VAULT_PATH)) {
        await examine(selected.path);
        return;
      }
      const exists = await bridge.invoke<boolean>('vault_exists', { vaultPath: DEFAULT_VAULT_PATH }).catch(() => false);
      if (cancelled) return;
      if (exists === true) {
        const list2 = setEntries([makeEntry({ name: DEFAULT_VAULT_NAME, path: DEFAULT_VAULT_PATH })]);
        selectPath(list2[0].path);
        await examine(list2[0].path);
      } else {
        await showNoVault();
      }
    })();
    return () => {
      cancelled = true;
    };
    // Start-up runs once per page load.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const showNoVault = useCallback(async () => {
    const path = await bridge.invoke<string>('default_vault_path').catch(() => DEFAULT_VAULT_PATH);
    selectPath(String(path || DEFAULT_VAULT_PATH));
    setResolvedPath(String(path || ''));
    // Nothing to unlock yet: the first thing a new user can do is create a vault.
    setPhase('create');
    setStatus(NO_LOCAL_VAULT_TEXT);
  }, [selectPath, setPhase, setStatus]);

  // ---- automatic-sync offer ----
  const offeredVaults = useRef(new Set<string>());
  const offerAutoSync = useCallback(
    async (data: VaultData, atOnce: boolean) => {
      const sync = data.server_sync as Record<string, unknown>;
      const configured = sync.enabled === true || (data.server_sync.status !== 'not_configured' && data.server_sync.status !== '');
      if (!atOnce) {
        if (!configured || sync.automatic === true || data.apple_sync.enabled === true) return;
        if (offeredVaults.current.has(data.vault_id)) return;
        offeredVaults.current.add(data.vault_id);
      }
      let retryPending = false;
      let requiresTotp = false;
      if (!atOnce) {
        const state = (await bridge.invoke('server_sync_automatic_setup_state').catch(() => null)) as Record<string, unknown> | null;
        if (state?.should_prompt !== true) return;
        retryPending = state.retry_pending === true;
        requiresTotp = state.requires_totp === true;
        setStatus('当前保险箱尚未在这台 Mac 开启云端自动同步，可一键开启');
      }
      const codeId = 'auto-sync-totp';
      await ask({
        title: '开启 Quillmar 云端自动同步',
        confirmLabel: atOnce ? '一键开启自动同步' : '一键开启',
        message: (
          <>
            <p>
              {retryPending
                ? '上次开启自动同步没有完成，可以现在重试。开启后，本机修改会自动加密同步到云端。'
                : '开启后，本机修改会自动加密同步到云端，其他已授权设备的修改也会自动合并到本机。'}
            </p>
            {requiresTotp && (
              <label>
                Google Authenticator 6 位验证码
                <input id={codeId} inputMode="numeric" maxLength={6} />
              </label>
            )}
          </>
        ),
        action: async () => {
          const code = (document.getElementById(codeId) as HTMLInputElement | null)?.value.trim() ?? '';
          if (requiresTotp && !/^\d{6}$/.test(code)) {
            setStatus('请先输入验证器中显示的最新 6 位验证码。');
            return false;
          }
          try {
            await bridge.invoke('server_sync_set_automatic', { enabled: true, totpCode: code, backupDir: backupDirRef.current });
            setAutoSync(true);
            setStatus('Quillmar 云端自动同步已开启');
            return true;
          } catch (e) {
            setStatus(mapSyncError(bridge.errorText(e), 'bind'));
            return false;
          }
        },
      });
    },
    [ask, setStatus],
  );

  // ---- opening a vault ----
  const openVault = useCallback(
    (raw: unknown, status: string, offer = true) => {
      const data = completeVaultData(raw);
      vaultRef.current = data;
      setVaultState(data);
      setFrameKey((k) => k + 1);
      setAutoSync(data.server_sync.automatic === true);
      backupDirRef.current = data.backup_settings.local.backup_dir;
      revokedHandled.current = false;
      setDeviceAuth(null);
      setPhase('unlocked');
      setStatus(status);
      if (offer) void offerAutoSync(data, data.server_sync.status === 'automatic_enable_prompt');
    },
    [setPhase, setStatus, offerAutoSync],
  );


  const verifyBiometricIfRequired = useCallback(async (): Promise<boolean> => {
    if (!prefsRef.current.biometricRequired || platform !== 'macos') return true;
    setStatus('请使用 Touch ID 确认本人在场');
    try {
      await guard.guard.run('等待 Touch ID 确认...', () => bridge.invoke('verify_biometric'));
      return true;
    } catch (e) {
      setStatus(mapBiometricFailure(bridge.errorText(e)));
      return false;
    }
  }, [guard, platform, setStatus]);

  const sendLoginNotice = useCallback(() => {
    bridge.invoke<string>('send_login_telegram_notification').then(
      (answer) => {
        const text = typeof answer === 'string' ? answer : '';
        if (text && text !== 'Telegram 登录提醒未开启') setStatus(text);
      },
      () => setStatus('Telegram 登录提醒发送失败，请检查设置'),
    );
  }, [setStatus]);

  const entryActions: EntryActions = {
    setTab: (tab) => {
      // A message of one tab does not follow the user to another.
      if (tab !== phaseRef.current) setStatus('');
      setPhase(tab);
    },
    async selectEntry(entry) {
      selectPath(entry.path);
      const exists = await bridge.invoke<boolean>('vault_exists', { vaultPath: entry.path }).catch(() => false);
      if (exists !== true) {
        setPhase('unlock');
        setStatus('本机未找到这个保险箱文件，请点击文件夹按钮重新选择原来的 .enc 文件，或移除此入口。');
        return;
      }
      await examine(entry.path);
    },
    async pickVaultFile() {
      const path = await bridge.openPanel({ filters: [{ name: 'Quillmar encrypted vault', extensions: ['enc'] }] }).catch(() => null);
      if (!path) return;
      setEntries(upsertEntry(entriesRef.current, { path }));
      selectPath(path);
      await examine(path);
      setStatus('已导入本地保险箱文件，请输入对应主密码解锁。');
    },
    async removeEntry(entry, password, totpCode) {
      if (password === null) {
        // File known to be missing: remove from the list only.
        afterRemoval(entry);
        return null;
      }
      try {
        await bridge.invoke('verify_vault_profile_removal', {
          password,
          vaultPath: entry.path,
          remoteUnlockEnabled: entry.remote_unlock_enabled,
          accountId: entry.remote_unlock_account_id,
          vaultId: entry.remote_unlock_vault_id,
          totpCode: totpCode ?? '',
        });
      } catch {
        return entry.remote_unlock_enabled
          ? '无法移除：请检查主密码、Google 验证码、网络和远程服务是否正常。'
          : '主密码不正确，无法移除。';
      }
      afterRemoval(entry);
      return null;
    },
    async create(name, path, password) {
      let created = false;
      await guard.guard.run('正在创建保险库...', async () => {
        try {
          await bridge.invoke('create_vault', { password, vaultPath: path, vaultName: name });
        } catch (e) {
          setStatus(bridge.errorText(e) || '创建保险库失败');
          return;
        }
        created = true;
        setEntries(upsertEntry(entriesRef.current, { path, name }));
        selectPath(path);
        await examine(path);
        setPhase('unlock');
        setStatus('保险库已创建');
      });
      return created;
    },
    async unlock(password, totpCode) {
      if (unlockWait > 0) {
        setStatus(`请等待 ${unlockWait} 秒后再试`);
        return false;
      }
      const entry = findEntry(entriesRef.current, selectedRef.current);
      const remote = entry?.remote_unlock_enabled === true;
      if (remote && (!entry?.remote_unlock_account_id || !entry?.remote_unlock_vault_id)) {
        setStatus('当前密码箱没有保存远程授权身份，请选择创建高级安全保险库时保存的密码箱入口');
        return false;
      }
      if (!(await verifyBiometricIfRequired())) return false;
      let ok = false;
      await guard.guard.run('正在解锁...', async () => {
        try {
          const answer = remote
            ? await bridge.invoke('unlock_remote_assisted_vault', {
                password,
                vaultPath: selectedRef.current,
                serverUrl: entry!.remote_unlock_server_url,
                accountId: entry!.remote_unlock_account_id,
                vaultId: entry!.remote_unlock_vault_id,
                totpCode,
              })
            : await bridge.invoke('unlock_vault', { password, vaultPath: selectedRef.current });
          const data = completeVaultData(answer);
          const remoteUnlock = (data.remote_unlock ?? {}) as Record<string, unknown>;
          const sync = data.server_sync as Record<string, unknown>;
          setEntries(
            upsertEntry(entriesRef.current, {
              path: selectedRef.current,
              name: entry?.name,
              remote_unlock_enabled: remoteUnlock.enabled === true,
              remote_unlock_account_id: String(remoteUnlock.account_id ?? entry?.remote_unlock_account_id ?? ''),
              remote_unlock_vault_id: String(remoteUnlock.vault_id ?? entry?.remote_unlock_vault_id ?? ''),
              server_sync_enabled: sync.enabled === true,
              server_sync_account_id: String(sync.account_id ?? ''),
              server_sync_vault_id: String(sync.vault_id ?? ''),
            }),
          );
          setUnlockWait(0);
          const prompt = data.server_sync.status === 'automatic_enable_prompt';
          openVault(data, prompt ? '当前 Mac 已完成云端授权，请确认是否开启自动同步。' : '保险库已解锁');
          sendLoginNotice();
          ok = true;
        } catch (e) {
          const error = bridge.errorText(e);
          if (error.includes('remote_restore_device_not_authorized')) {
            const accountId = entry?.server_sync_account_id || entry?.remote_unlock_account_id || '';
            const vaultId = entry?.server_sync_vault_id || entry?.remote_unlock_vault_id || '';
            try {
              setDeviceAuth(await beginDeviceAuthorization(bridge.invoke, 'unlock', accountId, vaultId, REMOTE_UNLOCK_BASE_URL));
              setStatus('新设备申请已发送。请在一台已授权且已解锁的旧设备上确认下方两位数字。');
            } catch {
              setStatus('新设备申请发送失败，请检查网络后重试。');
            }
            return;
          }
          const mapped = mapUnlockFailure(error);
          if (mapped) {
            setStatus(mapped);
            return;
          }
          const wait = await bridge.invoke<number>('unlock_delay_remaining').then((n) => Number(n) || 0, () => 0);
          setUnlockWait(wait);
          setStatus(unlockWaitText(wait));
        }
      });
      return ok;
    },
    async lookupRemoteVaults(name, code) {
      return bridge.invoke('list_remote_server_vaults', { accountId: name, totpCode: code });
    },
    async restoreRemoteVault(args) {
      const answer = await bridge.invoke('restore_remote_server_vault', {
        password: args.password,
        vaultPath: args.path,
        accountId: args.name,
        vaultId: args.vaultId,
        syncTotpCode: args.code,
        remoteTotpCode: args.code,
      });
      setEntries(
        upsertEntry(entriesRef.current, {
          path: args.path,
          name: args.name,
          server_sync_enabled: true,
          server_sync_account_id: args.name,
          server_sync_vault_id: args.vaultId,
        }),
      );
      selectPath(args.path);
      openVault(answer, '已从云端恢复保险箱并解锁');
      sendLoginNotice();
    },
    async beginDeviceAuthorization(mode, accountId, vaultId) {
      setDeviceAuth(await beginDeviceAuthorization(bridge.invoke, mode, accountId, vaultId, REMOTE_UNLOCK_BASE_URL));
    },
    async openCloudVault(cloud) {
      await guard.guard.run('正在从 iCloud 导入保险箱...', async () => {
        let result;
        try {
          const answer = await bridge.invoke('apple_sync_import_vault', {
            vaultId: cloud.vault_id,
            vaultPath: '',
            knownVaultPaths: knownVaultPaths(selectedRef.current, entriesRef.current),
          });
          result = readImportResult(answer);
        } catch (e) {
          setStatus(stripErrorPrefix(bridge.errorText(e), '无法打开 iCloud 保险箱，请稍后重试'));
          return;
        }
        if (!result) {
          setStatus('无法打开 iCloud 保险箱，请稍后重试');
          return;
        }
        // The core answers full paths; relative entries ("vault.enc") are compared by theirs.
        const resolved: Record<string, string> = {};
        await Promise.all(
          entriesRef.current
            .filter((e) => isRelativeVaultPath(e.path))
            .map(async (e) => {
              const full = await bridge.invoke<string>('resolved_vault_path', { vaultPath: e.path }).catch(() => '');
              if (typeof full === 'string' && full !== '') resolved[e.id] = full;
            }),
        );
        const next = entriesAfterImport(entriesRef.current, result, resolved);
        setEntries(next.entries);
        selectPath(next.path);
        await examine(next.path);
        setStatus(importStatusText(result.action, result.generation));
      });
    },
    async deleteCloudVault(cloud, name) {
      await ask({
        title: '删除 iCloud 保险箱副本',
        message: `确认从 iCloud Drive 删除「${name}」的加密副本？本机的保险箱文件不会被删除。`,
        confirmLabel: '删除 iCloud 副本',
        danger: true,
        action: async () => {
          try {
            await bridge.invoke('apple_sync_delete_vault', { vaultId: cloud.vault_id });
          } catch (e) {
            setStatus(stripErrorPrefix(bridge.errorText(e), '删除 iCloud 保险箱副本失败'));
            return false;
          }
          setCloudVaults((list) => list.filter((v) => v.vault_id !== cloud.vault_id));
          discoveryLoop.current?.trigger();
          setStatus(`已删除 iCloud 中「${name}」的加密副本，本机保险箱文件未改动`);
          return true;
        },
      });
    },
  };

  function afterRemoval(entry: VaultEntry) {
    const wasSelected = samePath(entry.path, selectedRef.current);
    const list = setEntries(removeEntry(entriesRef.current, entry.path));
    setStatus(`已从本机列表移除「${entry.name}」，加密文件和云端数据均未删除`);
    if (!wasSelected) return;
    if (list.length > 0) {
      void entryActions.selectEntry(list[0]);
    } else {
      void showNoVault();
    }
  }

  // ---- app lock ----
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
      if (!(await verifyBiometricIfRequired())) return false;
      let ok = false;
      await guard.guard.run('正在解除应用锁...', async () => {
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
            : await bridge.invoke<number>('app_lock_delay_remaining').then((n) => Number(n) || 0, () => 0);
          setAppLockWait(wait);
          setStatus(wait > 0 ? `应用锁密码错误，请等待 ${wait} 秒后再试` : '应用锁密码错误');
        }
      });
      return ok;
    },
    [appLockWait, guard, openVault, setStatus, verifyBiometricIfRequired],
  );

  // ---- secrets ----
  const hideRevealed = useCallback((recordId: string, fieldKey: string) => {
    const key = revealKey(recordId, fieldKey);
    const t = revealTimers.current.get(key);
    if (t) clearTimeout(t);
    revealTimers.current.delete(key);
    setRevealed((r) => {
      const next = { ...r };
      delete next[key];
      return next;
    });
  }, []);

  const page: PageApi = {
    prefs,
    setPrefs,
    setStatus,
    busy,
    run: (label, work) => guard.guard.run(label, work),
    ask,
    async confirmLeave() {
      const kind = unsavedRef.current?.kind() ?? null;
      if (!kind) return true;
      const ok = await ask({ title: '内容尚未保存', message: UNSAVED_TEXTS[kind].leave, confirmLabel: '继续' });
      if (ok) unsavedRef.current?.discard();
      return ok;
    },
    registerUnsaved(edits) {
      unsavedRef.current = edits;
    },
    async copySecret(recordId, fieldKey) {
      try {
        const value = await bridge.invoke<string>('copy_sensitive_field', { recordId, fieldKey });
        await clipboard.copy(String(value ?? ''), prefsRef.current.clipboardClearSeconds);
      } catch (e) {
        setStatus(`复制失败：${bridge.errorText(e)}`);
      }
    },
    async copyPlain(value) {
      try {
        await clipboard.copy(value, prefsRef.current.clipboardClearSeconds);
      } catch {
        setStatus('复制失败，请重试');
      }
    },
    async reveal(recordId, fieldKey) {
      const ok = await ask({ title: '显示敏感内容', message: '即将显示敏感内容，请确认周围环境安全。', confirmLabel: '显示' });
      if (!ok) return;
      try {
        const value = await bridge.invoke<string>('reveal_sensitive_field', { recordId, fieldKey });
        const key = revealKey(recordId, fieldKey);
        const old = revealTimers.current.get(key);
        if (old) clearTimeout(old);
        setRevealed((r) => ({ ...r, [key]: String(value ?? '') }));
        revealTimers.current.set(
          key,
          setTimeout(() => hideRevealed(recordId, fieldKey), prefsRef.current.revealSeconds * 1000),
        );
      } catch (e) {
        setStatus(`显示失败：${bridge.errorText(e)}`);
      }
    },
    hideRevealed,
    forgetRevealed() {
      for (const t of revealTimers.current.values()) clearTimeout(t);
      revealTimers.current.clear();
      setRevealed({});
    },
    revealed,
    platform,
  };

  const currentEntry = findEntry(entries, selectedPath);
  const top = confirmQueue[0];

  return (
    <PageContext.Provider value={page}>
      {phase === 'unlocked' && vault ? (
        <MainFrame
          key={frameKey}
          vault={vault}
          setVault={(v) => {
            vaultRef.current = v;
            setVaultState(v);
          }}
          reloadVault={reloadVault}
          vaultName={currentEntry?.name ?? DEFAULT_VAULT_NAME}
          hostedAutoSync={autoSync}
          status={guard.status.display}
          clipboardCountdown={clipboardCountdown}
          lock={async () => {
            if (!(await page.confirmLeave())) return;
            await lock();
          }}
          vaultPath={selectedPath}
          endSession={async (reason) => {
            await lock({ full: true, reason });
          }}
        />
      ) : phase === 'app_locked' ? (
        <AppLockScreen
          vaultName={currentEntry?.name ?? DEFAULT_VAULT_NAME}
          version={version}
          status={statusText}
          busy={busy.busy}
          wait={appLockWait}
          onUnlock={unlockAppLock}
          onMasterPassword={() => void lock({ full: true, reason: MASTER_PASSWORD_REASON })}
        />
      ) : (
        <EntryScreen
          phase={phase}
          entries={entries}
          existing={existing}
          selectedPath={selectedPath}
          resolvedPath={resolvedPath}
          status={statusText}
          busy={busy}
          unlockWait={unlockWait}
          platform={platform}
          biometricText={prefs.biometricRequired ? biometricAvailabilityText(biometric) : ''}
          actions={entryActions}
          deviceAuth={deviceAuth}
          setDeviceAuth={setDeviceAuth}
          cloudVaults={discoveryActive ? cloudVaults : []}
          setStatus={setStatus}
          selectPath={selectPath}
        />
      )}
      {phase === 'unlocked' && !top && (() => {
        const open = proposals.filter((p) => !dismissedProposals.current.has(p.captureId));
        if (open.length === 0) return null;
        const first = open[0];
        return (
          <CaptureDialog
            key={first.captureId}
            proposal={first}
            more={open.length - 1}
            setStatus={setStatus}
            onDone={(approved) => {
              dismissedProposals.current.add(first.captureId);
              setProposals((list) => list.filter((p) => p.captureId !== first.captureId));
              if (approved) void reloadVault().catch(() => {});
            }}
          />
        );
      })()}
      {top && (
        <ConfirmDialog
          key={confirmQueue.length}
          options={top.options}
          onDone={(ok) => {
            top.resolve(ok);
            setConfirmQueue((q) => q.slice(1));
          }}
        />
      )}
    </PageContext.Provider>
  );
}
