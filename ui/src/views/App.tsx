import { useCallback, useMemo, type ReactNode } from 'react';
import { useClipboard } from '../hooks/useClipboard';
import { useConfirmQueue } from '../hooks/useConfirmQueue';
import { useDeviceAuthorization } from '../hooks/useDeviceAuthorization';
import { useEntryActions } from '../hooks/useEntryActions';
import { CaptureDoneContext } from '../hooks/captureDecisions';
import { DeviceListContext } from '../hooks/deviceList';
import { HostedAutoSyncContext } from '../hooks/hostedAutoSync';
import { useLocking } from '../hooks/useLocking';
import { useOpenVault } from '../hooks/useOpenVault';
import { usePeriodicWork } from '../hooks/usePeriodicWork';
import { usePreferences } from '../hooks/usePreferences';
import { useRefState } from '../hooks/useRefState';
import { useRevealedSecrets } from '../hooks/useRevealedSecrets';
import { useShellEvents } from '../hooks/useShellEvents';
import { useStartup } from '../hooks/useStartup';
import { useStatusLine } from '../hooks/useStatusLine';
import { useUnsavedEdits } from '../hooks/useUnsavedEdits';
import { useVaultEntries } from '../hooks/useVaultEntries';
import { DEFAULT_VAULT_NAME } from '../logic/constants';
import { biometricAvailabilityText } from '../logic/errors';
import { MASTER_PASSWORD_REASON } from '../logic/lock';
import { browserStore } from '../logic/storage';
import type { Phase } from '../logic/types';
import { hostedEntryFields } from '../logic/hostedSync';
import { findEntry, openedVaultIdentities, upsertEntry } from '../logic/vaultEntries';
import { AppLockScreen } from './AppLockScreen';
import { CaptureDialog } from './CaptureDialog';
import { EntryScreen } from './EntryScreen';
import { MainFrame } from './MainFrame';
import { ConfirmDialog } from './Modal';
import { PendingDeviceDialog } from './PendingDeviceDialog';
import { PageContext, type PageApi } from './pageContext';

/** The page: the hooks hold its state and work; this shows the screen of the current phase. */
export function App() {
  const store = useMemo(() => browserStore(), []);
  const { guard, status, setStatus, statusText, busy } = useStatusLine();
  const confirm = useConfirmQueue();
  const { ask } = confirm;
  const { prefs, prefsRef, setPrefs } = usePreferences(store, setStatus);
  const [phase, phaseRef, setPhase] = useRefState<Phase>('checking');
  const unsaved = useUnsavedEdits(ask);
  const secrets = useRevealedSecrets(ask, setStatus, prefsRef);
  const clipboard = useClipboard(setStatus, prefsRef);
  const device = useDeviceAuthorization(store);
  const session = useOpenVault({
    setPhase,
    setStatus,
    ask,
    forgetRevealed: secrets.forgetRevealed,
    forgetUnsaved: unsaved.forget,
    store,
  });
  const entries = useVaultEntries({ store, setPhase, phaseRef, setStatus, vaultRef: session.vaultRef });
  const { platform, version, biometric } = useStartup({ entries, setPhase, setStatus, prefsRef });
  const periodic = usePeriodicWork({
    phase,
    phaseRef,
    setPhase,
    setStatus,
    guard,
    platform,
    session,
    currentEntry: entries.currentEntry,
    beginDeviceAuth: device.begin,
    keepUnsaved: unsaved.keep,
  });
  const { proposalDone } = periodic;
  const { reloadVault } = session;
  const captureDone = useCallback(
    (captureId: string, approved: boolean | null) => {
      proposalDone(captureId);
      if (approved) void reloadVault().catch(() => {});
    },
    [proposalDone, reloadVault],
  );
  const entryScreen = useEntryActions({
    entries,
    openVault: session.openVault,
    phaseRef,
    setPhase,
    setStatus,
    guard,
    ask,
    prefsRef,
    platform,
    beginDeviceAuth: device.begin,
    endDeviceAuth: device.endFor,
    forgetCloudVault: periodic.forgetCloudVault,
  });
  const { lock, unlockAppLock, appLockWait, leaving } = useLocking({
    phase,
    setPhase,
    status,
    setStatus,
    guard,
    prefs,
    prefsRef,
    platform,
    session,
    cancelRevealTimers: secrets.cancelTimers,
    clearClipboard: clipboard.clearNow,
    examineSelected: entries.examineSelected,
    unlockWait: entryScreen.unlockWait,
  });
  useShellEvents({ prefsRef, unsaved, ask, lock });

  const page: PageApi = {
    prefs,
    setPrefs,
    setStatus,
    busy,
    run: (label, work) => guard.run(label, work),
    ask,
    confirmLeave: unsaved.confirmLeave,
    registerUnsaved: unsaved.register,
    copySecret: clipboard.copySecret,
    copyPlain: clipboard.copyPlain,
    reveal: secrets.reveal,
    hideRevealed: secrets.hideRevealed,
    forgetRevealed: secrets.forgetRevealed,
    revealed: secrets.revealed,
    platform,
  };

  const vaultName = findEntry(entries.entries, entries.selectedPath)?.name ?? DEFAULT_VAULT_NAME;
  const { vault } = session;

  let screen: ReactNode;
  if (leaving) {
    screen = <div className="page-leaving" aria-busy="true" />;
  } else if (phase === 'unlocked' && vault) {
    screen = (
      <MainFrame
        key={session.frameKey}
        vault={vault}
        setVault={session.setVault}
        reloadVault={session.reloadVault}
        vaultName={vaultName}
        hostedAutoSync={session.autoSync}
        status={status.display}
        clipboardCountdown={clipboard.countdown}
        lock={async () => {
          if (!(await unsaved.confirmLeave())) return;
          await lock();
        }}
        vaultPath={entries.selectedPath}
        endSession={async (reason) => {
          await lock({ full: true, reason });
        }}
        rememberVaultIdentities={(data) =>
          entries.setEntries(
            upsertEntry(entries.entriesRef.current, {
              path: entries.selectedPath,
              ...openedVaultIdentities(data, findEntry(entries.entriesRef.current, entries.selectedPath)),
            }),
          )
        }
        rememberHostedSync={(settings) =>
          entries.setEntries(
            upsertEntry(entries.entriesRef.current, { path: entries.selectedPath, ...hostedEntryFields(settings) }),
          )
        }
      />
    );
  } else if (phase === 'app_locked') {
    screen = (
      <AppLockScreen
        vaultName={vaultName}
        version={version}
        status={statusText}
        busy={busy.busy}
        wait={appLockWait}
        onUnlock={unlockAppLock}
        onMasterPassword={() => void lock({ full: true, reason: MASTER_PASSWORD_REASON })}
      />
    );
  } else {
    screen = (
      <EntryScreen
        phase={phase}
        entries={entries.entries}
        existing={entries.existing}
        selectedPath={entries.selectedPath}
        resolvedPath={entries.resolvedPath}
        status={statusText}
        busy={busy}
        unlockWait={entryScreen.unlockWait}
        platform={platform}
        biometricText={prefs.biometricRequired ? biometricAvailabilityText(biometric) : ''}
        actions={entryScreen.actions}
        deviceAuth={device.deviceAuth}
        setDeviceAuth={device.setDeviceAuth}
        cloudVaults={periodic.cloudVaults}
        cloudProblem={periodic.cloudProblem}
        setStatus={setStatus}
        selectPath={entries.selectPath}
      />
    );
  }

  const { deviceList } = periodic;
  const request = phase === 'unlocked' ? deviceList.pending[0] : undefined;
  // One dialog at a time: a new device's request (another computer waits on it) comes first, a
  // question of the page (such as the automatic-sync offer) shows once it is answered.
  const question = request ? null : confirm.current;
  const proposal = phase === 'unlocked' && !request && !question ? periodic.proposals[0] : undefined;
  return (
    <PageContext.Provider value={page}>
      <HostedAutoSyncContext.Provider value={periodic.hostedAuto}>
        <DeviceListContext.Provider value={deviceList}>
          <CaptureDoneContext.Provider value={captureDone}>{screen}</CaptureDoneContext.Provider>
        </DeviceListContext.Provider>
      </HostedAutoSyncContext.Provider>
      {proposal && (
        <CaptureDialog
          key={proposal.captureId}
          proposal={proposal}
          more={periodic.proposals.length - 1}
          setStatus={setStatus}
          onDone={(approved) => captureDone(proposal.captureId, approved)}
        />
      )}
      {request && (
        <PendingDeviceDialog
          key={request.request_id}
          request={request}
          setStatus={setStatus}
          onDone={() => deviceList.dropRequest(request.request_id)}
        />
      )}
      {question && <ConfirmDialog key={confirm.key} options={question} onDone={(ok) => confirm.answer(ok)} />}
    </PageContext.Provider>
  );
}
