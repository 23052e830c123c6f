import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from 'react';
import * as bridge from '../bridge';
import {
  icloudDiscoveryActive,
  icloudSyncLoopActive,
  failedPassNeedsReload,
  periodicPassEffect,
  vaultContentChanged,
  discoveryProblemText,
  readCloudVaults,
  type CloudVault,
} from '../logic/appleSync';
import type { BusyGuard } from '../logic/busy';
import { DEFAULT_VAULT_NAME } from '../logic/constants';
import type { StartDeviceAuth } from '../logic/deviceAuth';
import {
  approvalNeededText,
  listAuthorizedDevices,
  listDevicesAndRequests,
  type AuthorizedDevice,
  type PendingDeviceRequest,
} from '../logic/deviceList';
import {
  AUTO_SYNC_FIRST_DELAY_MS,
  AUTO_SYNC_PERIOD_MS,
  autoSyncAnswerEffect,
  autoSyncFailureEffect,
  autoSyncRunAllowed,
} from '../logic/hostedSync';
import { PeriodicLoop, retryStatusText } from '../logic/loop';
import { EMPTY_TRAY_STATUS, trayReminderStatus } from '../logic/reminders';
import type { Phase } from '../logic/types';
import type { CaptureProposal } from '../views/CaptureDialog';
import type { DeviceList } from './deviceList';
import type { HostedAutoSync } from './hostedAutoSync';
import { subscription } from './subscription';
import type { OpenVault } from './useOpenVault';
import type { VaultEntries } from './useVaultEntries';

/** Switches of the loops whose commands came with later subsystems (all served now). */
const AUTO_SYNC_LOOP: boolean = true;
const BACKUP_RETRY_LOOP: boolean = true;
const DEVICE_LIST_LOOP: boolean = true;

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

export interface PeriodicWorkDeps {
  phase: Phase;
  phaseRef: MutableRefObject<Phase>;
  setPhase(phase: Phase): void;
  setStatus(text: string): void;
  guard: BusyGuard;
  platform: string;
  session: OpenVault;
  currentEntry: VaultEntries['currentEntry'];
  beginDeviceAuth: StartDeviceAuth;
  /** Keeps the frame's record edit as a draft; true when one was kept. */
  keepUnsaved(): Promise<boolean>;
}

export interface PeriodicWork {
  /** Capture proposals of the browser extension not yet decided, oldest first. */
  proposals: CaptureProposal[];
  /** The user closed the proposal (approved or not); it is not shown again. */
  proposalDone(captureId: string): void;
  /** Vault copies found in iCloud Drive, while the entry screen lists them. */
  cloudVaults: CloudVault[];
  /** Why the last listing of the sync folder failed, or empty. */
  cloudProblem: string;
  /** Drops a copy from the list and lists the copies again. */
  forgetCloudVault(vaultId: string): void;
  /** The automatic hosted-sync loop, for the settings section. */
  hostedAuto: HostedAutoSync;
  /** The authorised-device loop's lists, for the settings section and the pending dialog. */
  deviceList: DeviceList;
}

/** Work the page repeats on its own: the tray's reminder count, sync passes and listings. */
export function usePeriodicWork({
  phase,
  phaseRef,
  setPhase,
  setStatus,
  guard,
  platform,
  session,
  currentEntry,
  beginDeviceAuth,
  keepUnsaved,
}: PeriodicWorkDeps): PeriodicWork {
  const { vault, vaultRef, setVault, reloadVault, closeVault, autoSync, setAutoSync, backupDirRef, revokedHandled } =
    session;
  const [syncLine, setSyncLine] = useState('');
  const [nextAutoSyncAt, setNextAutoSyncAt] = useState<number | null>(null);
  const [proposals, setProposals] = useState<CaptureProposal[]>([]);
  // A proposal the user closed without deciding is not shown again until it is listed anew.
  const dismissedProposals = useRef(new Set<string>());
  const [cloudVaults, setCloudVaults] = useState<CloudVault[]>([]);
  const [cloudProblem, setCloudProblem] = useState('');
  const [devices, setDevices] = useState<AuthorizedDevice[]>([]);
  const [pending, setPending] = useState<PendingDeviceRequest[]>([]);
  const discoveryLoop = useRef<PeriodicLoop | null>(null);

  // Reminder status for the tray: on every change and once a minute.
  useEffect(() => {
    const send = () => {
      const status =
        phaseRef.current === 'unlocked' ? trayReminderStatus(vaultRef.current, new Date()) : EMPTY_TRAY_STATUS;
      bridge.invoke('update_tray_reminder_status', { status }).catch(() => {});
    };
    send();
    const timer = setInterval(send, 60_000);
    return () => clearInterval(timer);
  }, [phaseRef, vaultRef, phase, vault?.records, vault?.templates, vault?.reminders]);

  // The hosted account and vault of the open vault, else of its entry in the list.
  const hostedIds = useCallback(() => {
    const sync = (vaultRef.current?.server_sync ?? {}) as Record<string, unknown>;
    const entry = currentEntry();
    return {
      accountId: String(sync.account_id ?? entry?.server_sync_account_id ?? ''),
      vaultId: String(sync.vault_id ?? entry?.server_sync_vault_id ?? ''),
    };
  }, [vaultRef, currentEntry]);

  const revokedDevice = useCallback(async () => {
    if (revokedHandled.current) return;
    revokedHandled.current = true;
    const { accountId, vaultId } = hostedIds();
    closeVault();
    setAutoSync(false);
    setPhase('unlock');
    try {
      await beginDeviceAuth('unlock', accountId, vaultId, { vaultPath: currentEntry()?.path ?? '', firstTime: false });
      setStatus('本机设备授权已被撤销，保险箱已锁定。请在其他已授权设备上确认两位数字后重新解锁。');
    } catch {
      setStatus('本机设备授权已被撤销，保险箱已锁定。请检查网络后重新发起新设备申请。');
    }
  }, [revokedHandled, hostedIds, closeVault, setAutoSync, setPhase, beginDeviceAuth, setStatus, currentEntry]);

  // The vault's hosted sync was bound on another computer and this one was never approved: the
  // edit in progress is kept as a draft, then the vault locks and this computer asks to join.
  const approvalNeeded = useCallback(async () => {
    if (revokedHandled.current) return;
    revokedHandled.current = true;
    const { accountId, vaultId } = hostedIds();
    const kept = await keepUnsaved();
    await bridge.invoke('lock_vault').catch(() => undefined);
    closeVault();
    setAutoSync(false);
    setPhase('unlock');
    let requested = true;
    // Bound on another computer, this one was never approved for it.
    const target = { vaultPath: currentEntry()?.path ?? '', firstTime: true };
    await beginDeviceAuth('unlock', accountId, vaultId, target).catch(() => {
      requested = false;
    });
    setStatus(approvalNeededText(requested, kept));
  }, [
    revokedHandled,
    hostedIds,
    keepUnsaved,
    closeVault,
    setAutoSync,
    setPhase,
    beginDeviceAuth,
    setStatus,
    currentEntry,
  ]);

  const autoSyncOnce = useCallback(
    async (manual: boolean) => {
      const gate = { phase: phaseRef.current, automatic: autoSync, hidden: document.hidden, busy: guard.busy, manual };
      if (!autoSyncRunAllowed(gate)) return;
      if (!manual) setNextAutoSyncAt(Date.now() + AUTO_SYNC_PERIOD_MS);
      try {
        const answer = await bridge.invoke('server_sync_auto', { backupDir: backupDirRef.current });
        const effect = autoSyncAnswerEffect(answer, phaseRef.current, manual);
        if (!effect) return;
        setSyncLine(effect.syncLine);
        if (effect.reload) await reloadVault();
        else if (effect.merge && vaultRef.current) setVault(effect.merge(vaultRef.current));
        if (effect.message !== null) setStatus(effect.message);
      } catch (e) {
        const error = bridge.errorText(e);
        const failure = autoSyncFailureEffect(error, manual);
        setSyncLine(failure.syncLine);
        if (failure.revoked) void revokedDevice();
        else if (failure.message !== null) setStatus(failure.message);
      }
    },
    [phaseRef, autoSync, guard, backupDirRef, vaultRef, setVault, reloadVault, revokedDevice, setStatus],
  );
  const autoSyncRun = useCallback(() => autoSyncOnce(false), [autoSyncOnce]);

  const retryRun = useCallback(async () => {
    if (phaseRef.current !== 'unlocked') return;
    const answer = await bridge.invoke<unknown>('retry_pending_remote_backup');
    const text = retryStatusText(
      typeof answer === 'string' ? answer : String((answer as { status?: unknown } | null)?.status ?? ''),
    );
    if (text === null) return;
    await reloadVault();
    setStatus(text);
  }, [phaseRef, reloadVault, setStatus]);

  // The list of trusted devices, for the settings and for registering this computer.
  const listDevices = useCallback(async () => {
    const listing = await listAuthorizedDevices(bridge.invoke);
    setDevices(listing.devices);
    if (listing.revoked) void revokedDevice();
    if (listing.approvalRequired) void approvalNeeded();
    if (listing.error !== '') throw listing.error;
  }, [revokedDevice, approvalNeeded]);

  const devicesRun = useCallback(async () => {
    if (document.hidden || phaseRef.current !== 'unlocked') return;
    const listing = await listDevicesAndRequests(bridge.invoke);
    setDevices(listing.devices);
    setPending(listing.pending);
    if (listing.revoked) void revokedDevice();
    if (listing.approvalRequired) void approvalNeeded();
  }, [phaseRef, revokedDevice, approvalNeeded]);

  const proposalsRun = useCallback(async () => {
    if (phaseRef.current !== 'unlocked') return;
    const list = await bridge.invoke<CaptureProposal[]>('list_browser_capture_proposals');
    setProposals(Array.isArray(list) ? list : []);
  }, [phaseRef]);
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
    const displayName = currentEntry()?.name ?? DEFAULT_VAULT_NAME;
    let answer: unknown;
    try {
      answer = await bridge.invoke('apple_sync_now', { displayName });
    } catch (e) {
      // The settings show this pass's failure, not an earlier pass's success.
      if (failedPassNeedsReload(vaultRef.current?.apple_sync) && phaseRef.current === 'unlocked') {
        await reloadVault().catch(() => {});
      }
      throw e;
    }
    const before = vaultRef.current;
    const effect = periodicPassEffect(answer, before?.apple_sync);
    // The frame drops a selected record that the reloaded vault no longer holds.
    let status = effect.status;
    if (effect.reload && phaseRef.current === 'unlocked') {
      const after = await reloadVault();
      status = periodicPassEffect(answer, before?.apple_sync, vaultContentChanged(before, after)).status;
    }
    if (status) setStatus(status);
  }, [phaseRef, vaultRef, currentEntry, reloadVault, setStatus]);
  const icloudSyncActive = icloudSyncLoopActive(platform, phase, vault?.apple_sync.enabled === true);
  useEffect(
    () => runLoop(icloudSyncActive, icloudSyncRun, 10_000, 0, ['focus', 'online', 'visible']),
    [icloudSyncActive, icloudSyncRun],
  );

  // Vault copies in iCloud Drive, listed on the entry screen; a failed listing empties the list and
  // the screen says why.
  const discoveryRun = useCallback(async () => {
    const current = phaseRef.current;
    if (current === 'unlocked' || current === 'app_locked') return;
    try {
      setCloudVaults(readCloudVaults(await bridge.invoke('apple_sync_discover_vaults')));
      setCloudProblem('');
    } catch (e) {
      setCloudVaults([]);
      setCloudProblem(discoveryProblemText(bridge.errorText(e)));
    }
  }, [phaseRef]);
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

  const autoSyncActive = AUTO_SYNC_LOOP && autoSync && (phase === 'unlocked' || phase === 'app_locked');
  useEffect(() => {
    if (!autoSyncActive) setNextAutoSyncAt(null);
  }, [autoSyncActive]);
  const retryActive = BACKUP_RETRY_LOOP && !autoSync && phase === 'unlocked';
  const devicesActive = DEVICE_LIST_LOOP && phase === 'unlocked';
  // Nothing of one vault's devices outlives its unlocked period.
  useEffect(() => {
    if (devicesActive) return;
    setDevices([]);
    setPending([]);
  }, [devicesActive]);
  useEffect(
    () =>
      runLoop(autoSyncActive, autoSyncRun, AUTO_SYNC_PERIOD_MS, AUTO_SYNC_FIRST_DELAY_MS, [
        'visible',
        'focus',
        'online',
      ]),
    [autoSyncActive, autoSyncRun],
  );
  useEffect(() => runLoop(retryActive, retryRun, 60_000, 0, ['online']), [retryActive, retryRun]);
  useEffect(() => runLoop(devicesActive, devicesRun, 30_000, 0, ['visible', 'focus']), [devicesActive, devicesRun]);

  const proposalDone = useCallback((captureId: string) => {
    dismissedProposals.current.add(captureId);
    setProposals((list) => list.filter((p) => p.captureId !== captureId));
  }, []);

  const forgetCloudVault = useCallback((vaultId: string) => {
    setCloudVaults((list) => list.filter((v) => v.vault_id !== vaultId));
    discoveryLoop.current?.trigger();
  }, []);

  const hostedAuto = useMemo<HostedAutoSync>(
    () => ({
      nextRunAt: nextAutoSyncAt,
      syncLine,
      runNow: () => autoSyncOnce(true),
      switched: (on: boolean) => {
        setAutoSync(on);
        setNextAutoSyncAt(on ? Date.now() + AUTO_SYNC_PERIOD_MS : null);
      },
    }),
    [nextAutoSyncAt, syncLine, autoSyncOnce, setAutoSync],
  );

  const deviceList = useMemo<DeviceList>(
    () => ({
      devices,
      pending,
      refresh: listDevices,
      removeDevice: (deviceId: string) => setDevices((list) => list.filter((d) => d.device_id !== deviceId)),
      dropRequest: (requestId: string) => setPending((list) => list.filter((r) => r.request_id !== requestId)),
    }),
    [devices, pending, listDevices],
  );

  return {
    hostedAuto,
    deviceList,
    proposals: proposals.filter((p) => !dismissedProposals.current.has(p.captureId)),
    proposalDone,
    cloudVaults: discoveryActive ? cloudVaults : [],
    cloudProblem: discoveryActive ? cloudProblem : '',
    forgetCloudVault,
  };
}
