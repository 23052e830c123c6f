import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject, type ReactNode } from 'react';
import * as bridge from '../bridge';
import { appleSyncStateText, switchStatusText, syncNowStatusText } from '../logic/appleSync';
import { stripErrorPrefix } from '../logic/errors';
import { formatPastTime } from '../logic/format';
import {
  FOCUS_CLOUD_TOTP_EVENT,
  SETTINGS_SECTIONS,
  appleSyncDescription,
  cloudTotpStatus,
  loginHistoryDescription,
  readFolderInUse,
  toggledSection,
  type SettingsSectionId,
} from '../logic/settingsSections';
import {
  END_BINDING_CONFIRM,
  END_BINDING_TEXT,
  END_BINDING_TITLE,
  endBindingThenFolderSync,
  folderSwitchEndsBinding,
} from '../logic/syncSwitch';
import type { VaultData } from '../logic/types';
import { useHostedAutoSync } from '../hooks/hostedAutoSync';
import { usePage, type UnsavedEdits } from './pageContext';
import { BrowserIntegrationSection } from './settings/BrowserIntegrationSection';
import { CloudSyncSection } from './settings/CloudSyncSection';
import { DisplaySection } from './settings/DisplaySection';
import { ImportExportSection } from './settings/ImportExportSection';
import { SettingsDrafts } from './settings/drafts';
import { LocalBackupSection } from './settings/LocalBackupSection';
import { LocalSecuritySection } from './settings/LocalSecuritySection';
import { LoginHistorySection } from './settings/LoginHistorySection';
import { MasterPasswordSection } from './settings/MasterPasswordSection';
import { RemoteUnlockSection } from './settings/RemoteUnlockSection';
import { SectionFeedback } from './settings/SectionFeedback';
import { TelegramSection } from './settings/TelegramSection';
import { UpdatePanel } from './settings/UpdatePanel';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  /** The vault's display name as the page knows it (its entry's name). */
  displayName: string;
  /** Hosted automatic sync is on (at unlock, or switched on since). */
  hostedAutoSync: boolean;
  /** The open vault's path as the page opened it. */
  vaultPath: string;
  /** Ends the page's session (after a restore), showing `reason` on the unlock screen. */
  endSession(reason: string): Promise<void>;
  /** Keeps the vault entry's hosted identity in step with a hosted-sync answer. */
  rememberHostedSync(settings: unknown): void;
  /** Keeps the vault entry's remote and hosted identities in step with the vault. */
  rememberVaultIdentities(data: VaultData): void;
  /** Where the view registers its typed-but-unsaved forms for the frame. */
  edits: MutableRefObject<UnsavedEdits | null>;
  /** Non-zero while a request to show the hosted-sync code input waits (useCloudTotpRequests). */
  cloudTotpRequest: number;
  onCloudTotpHandled(): void;
}

type AppleSyncProps = Pick<Props, 'vault' | 'reloadVault' | 'displayName' | 'hostedAutoSync'>;

/**
 * Requests from anywhere in the page to show the hosted-sync code input: switches the frame to
 * settings (`showSettings` answers false when the user stays) and counts the request until the
 * settings view has handled it.
 */
export function useCloudTotpRequests(showSettings: () => Promise<boolean>): [number, () => void] {
  const page = usePage();
  const [request, setRequest] = useState(0);
  const latest = useRef({ showSettings, setStatus: page.setStatus });
  latest.current = { showSettings, setStatus: page.setStatus };
  useEffect(() => {
    const onRequest = (event: Event) => {
      const status = cloudTotpStatus((event as CustomEvent).detail);
      if (status) latest.current.setStatus(status);
      void latest.current.showSettings().then((shown) => shown && setRequest((n) => n + 1));
    };
    window.addEventListener(FOCUS_CLOUD_TOTP_EVENT, onRequest);
    return () => window.removeEventListener(FOCUS_CLOUD_TOTP_EVENT, onRequest);
  }, []);
  const handled = useCallback(() => setRequest(0), []);
  return [request, handled];
}

/** The settings view: the update panel, then collapsible sections, at most one open, none when the view opens. */
export function SettingsView(props: Props) {
  const { vault, reloadVault, vaultPath, displayName, endSession, rememberHostedSync } = props;
  const { edits, cloudTotpRequest, onCloudTotpHandled } = props;
  const [open, setOpen] = useState<SettingsSectionId | null>(() => (cloudTotpRequest > 0 ? 'cloud-sync' : null));
  const drafts = useMemo(() => new SettingsDrafts(), []);
  useEffect(() => {
    edits.current = { kind: () => (drafts.touched() ? 'settings' : null), discard: () => drafts.discardAll() };
    return () => {
      edits.current = null;
    };
  }, [edits, drafts]);

  useEffect(() => {
    if (cloudTotpRequest <= 0) return;
    setOpen('cloud-sync');
    onCloudTotpHandled();
    // After the section has opened: scroll to it and focus its code input (its title until it has one).
    setTimeout(() => {
      const section = document.getElementById('settings-cloud-sync');
      section?.scrollIntoView({ block: 'start' });
      // A selector list would match the title first: it comes before the input.
      const target =
        section?.querySelector<HTMLElement>('[data-cloud-totp-input]') ??
        section?.querySelector<HTMLElement>('.settings-toggle');
      target?.focus();
    }, 0);
  }, [cloudTotpRequest, onCloudTotpHandled]);

  const bodies: Record<SettingsSectionId, () => ReactNode> = {
    'login-history': () => <LoginHistorySection vault={vault} reloadVault={reloadVault} endSession={endSession} />,
    'local-security': () => <LocalSecuritySection vault={vault} reloadVault={reloadVault} drafts={drafts} />,
    'browser-integration': () => <BrowserIntegrationSection />,
    'category-display': () => <DisplaySection />,
    'remote-unlock': () => (
      <RemoteUnlockSection
        vault={vault}
        reloadVault={reloadVault}
        displayName={displayName}
        rememberVaultIdentities={props.rememberVaultIdentities}
      />
    ),
    'master-password': () => <MasterPasswordSection vault={vault} reloadVault={reloadVault} drafts={drafts} />,
    'import-export': () => <ImportExportSection vault={vault} reloadVault={reloadVault} />,
    'apple-sync': () => <AppleSyncSection {...props} />,
    'local-backup': () => (
      <LocalBackupSection vault={vault} reloadVault={reloadVault} vaultPath={vaultPath} endSession={endSession} />
    ),
    'cloud-sync': () => (
      <CloudSyncSection
        vault={vault}
        reloadVault={reloadVault}
        vaultPath={vaultPath}
        displayName={displayName}
        rememberHostedSync={rememberHostedSync}
      />
    ),
    telegram: () => <TelegramSection vault={vault} reloadVault={reloadVault} drafts={drafts} />,
  };
  const remoteAssisted = vault.remote_unlock?.enabled === true;
  const syncFolder = useFolderInUse();

  return (
    <div className="table-view settings-view">
      <UpdatePanel />
      {SETTINGS_SECTIONS.map((section) => {
        const isOpen = open === section.id;
        const bodyId = `settings-${section.id}-body`;
        const descId = `settings-${section.id}-desc`;
        const description =
          section.id === 'login-history'
            ? loginHistoryDescription(vault.login_history.length, remoteAssisted)
            : section.id === 'apple-sync'
              ? appleSyncDescription(syncFolder)
              : section.description;
        return (
          <section
            key={section.id}
            id={`settings-${section.id}`}
            className={`settings-section${isOpen ? ' open' : ''}`}
          >
            <h2>
              <button
                type="button"
                className="settings-toggle"
                aria-expanded={isOpen}
                aria-controls={bodyId}
                aria-describedby={descId}
                data-testid={`settings-section-${section.id}`}
                onClick={() => setOpen(toggledSection(open, section.id))}
              >
                {section.title}
                <span className="chevron" aria-hidden="true" />
              </button>
            </h2>
            <p id={descId} className="settings-desc">
              {description}
            </p>
            {isOpen && (
              <div id={bodyId} className="settings-body">
                <SectionFeedback section={section.id}>{bodies[section.id]()}</SectionFeedback>
              </div>
            )}
          </section>
        );
      })}
    </div>
  );
}

/** The sync folder in use, as the core's folder-sync status names it; empty until it answers. */
function useFolderInUse(): string {
  const [folder, setFolder] = useState('');
  useEffect(() => {
    let live = true;
    bridge
      .invoke('apple_sync_status')
      .then((answer) => {
        if (live) setFolder(readFolderInUse(answer));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  return folder;
}

function AppleSyncSection({ vault, reloadVault, displayName, hostedAutoSync }: AppleSyncProps) {
  const page = usePage();
  const settings = vault.apple_sync;
  const enabled = settings.enabled === true;
  const lastSync = typeof settings.last_sync_at === 'string' ? settings.last_sync_at : '';

  const hostedAuto = useHostedAutoSync();

  const switchFolderSync = async (turnOn: boolean, endBinding: boolean) => {
    await page.run(turnOn ? '正在开启同步文件夹设备同步...' : '正在关闭同步文件夹设备同步...', async () => {
      try {
        const answer = endBinding
          ? await endBindingThenFolderSync(bridge.invoke, displayName)
          : await bridge.invoke('apple_sync_set_enabled', { enabled: turnOn, displayName });
        await reloadVault().catch(() => {});
        page.setStatus(switchStatusText(turnOn, answer));
      } catch (e) {
        // A first pass that fails after the switch was saved leaves it on: show what the core holds.
        await reloadVault().catch(() => {});
        page.setStatus(stripErrorPrefix(bridge.errorText(e), '同步文件夹设备同步设置失败'));
      }
      if (endBinding) hostedAuto.switched(false);
    });
  };

  // With hosted sync bound the switch offers to end the binding, saying what that means.
  const setEnabled = async (turnOn: boolean) => {
    if (!folderSwitchEndsBinding(turnOn, vault, hostedAutoSync)) {
      await switchFolderSync(turnOn, false);
      return;
    }
    await page.ask({
      title: END_BINDING_TITLE,
      message: <p data-testid="end-binding-text">{END_BINDING_TEXT}</p>,
      confirmLabel: END_BINDING_CONFIRM,
      danger: true,
      action: async () => {
        await switchFolderSync(true, true);
        return true;
      },
    });
  };

  const syncNow = () =>
    page.run('正在通过同步文件夹同步...', async () => {
      try {
        const answer = await bridge.invoke('apple_sync_now', { displayName });
        await reloadVault().catch(() => {});
        page.setStatus(syncNowStatusText(answer));
      } catch (e) {
        page.setStatus(stripErrorPrefix(bridge.errorText(e), '同步文件夹设备同步失败，请稍后重试'));
      }
    });

  return (
    <div className="settings-panel">
      <label className="checkbox">
        <input
          type="checkbox"
          role="switch"
          data-testid="apple-sync-switch"
          checked={enabled}
          disabled={page.busy.busy}
          onChange={(e) => void setEnabled(e.target.checked)}
        />
        开启多台电脑之间的同步文件夹无感同步
      </label>
      <dl className="field-list">
        <div className="field-row">
          <dt>同步状态</dt>
          <dd data-testid="apple-sync-state">{appleSyncStateText(settings)}</dd>
        </div>
        <div className="field-row">
          <dt>上次同步</dt>
          <dd data-testid="apple-sync-last">{lastSync !== '' ? formatPastTime(lastSync) : '暂无'}</dd>
        </div>
        <div className="field-row">
          <dt>待重试</dt>
          <dd>{settings.pending === true ? '是' : '否'}</dd>
        </div>
      </dl>
      <div className="row-actions">
        <button type="button" data-testid="apple-sync-now" disabled={page.busy.busy} onClick={() => void syncNow()}>
          立即同步
        </button>
      </div>
    </div>
  );
}
