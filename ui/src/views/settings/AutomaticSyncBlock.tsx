import { useEffect, useState } from 'react';
import * as bridge from '../../bridge';
import { useHostedAutoSync } from '../../hooks/hostedAutoSync';
import type { SyncErrorContext } from '../../logic/errors';
import { switchStatusText } from '../../logic/appleSync';
import { stripErrorPrefix } from '../../logic/errors';
import { hostedSwitchDoneText, hostedSwitchRefusal, nextAutoSyncText, switchWantsCode } from '../../logic/hostedSync';
import { requestCloudTotp } from '../../logic/settingsSections';
import {
  END_FOLDER_CONFIRM,
  END_FOLDER_TEXT,
  END_FOLDER_TITLE,
  endFolderSync,
  hostedBlockedReason,
} from '../../logic/syncSwitch';
import type { VaultData } from '../../logic/types';
import { usePage } from '../pageContext';

/** The countdown to the next automatic run, redrawn every second while automatic sync is on. */
export function useNextAutoSyncText(automatic: boolean, retrying: boolean): string | null {
  const { nextRunAt } = useHostedAutoSync();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!automatic) return undefined;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [automatic]);
  return automatic ? nextAutoSyncText(nextRunAt, now, retrying) : null;
}

/**
 * Turns automatic sync on after a binding, with the binding's code: the answer's message when the
 * enabling waits for the network, null otherwise; a failure is thrown for the caller to map.
 */
export async function enableAfterBinding(code: string, vault: VaultData): Promise<string | null> {
  const answer = (await bridge.invoke('server_sync_set_automatic', {
    enabled: true,
    totpCode: code,
    backupDir: vault.backup_settings.local.backup_dir,
  })) as Record<string, unknown> | null;
  return answer?.status === 'pending' && typeof answer.message === 'string' ? answer.message : null;
}

/**
 * Why a hosted control is disabled while folder sync is on, and the way out: switching folder sync
 * off here, after saying what that means.
 */
export function EndFolderSyncOffer({
  reason,
  testId,
  displayName,
  reloadVault,
}: {
  reason: string;
  testId: string;
  displayName: string;
  reloadVault(): Promise<VaultData>;
}) {
  const page = usePage();
  const endFolder = () =>
    page.ask({
      title: END_FOLDER_TITLE,
      message: <p data-testid="end-folder-text">{END_FOLDER_TEXT}</p>,
      confirmLabel: END_FOLDER_CONFIRM,
      action: async () => {
        await page.run('正在关闭同步文件夹设备同步...', async () => {
          try {
            const answer = await endFolderSync(bridge.invoke, displayName);
            page.setStatus(switchStatusText(false, answer));
          } catch (e) {
            page.setStatus(stripErrorPrefix(bridge.errorText(e), '同步文件夹设备同步设置失败'));
          }
          await reloadVault().catch(() => {});
        });
        return true;
      },
    });
  return (
    <div className="warn">
      <p data-testid={testId}>{reason}</p>
      <div className="row-actions">
        <button type="button" data-testid={`${testId}-end`} disabled={page.busy.busy} onClick={() => void endFolder()}>
          {END_FOLDER_CONFIRM}
        </button>
      </div>
    </div>
  );
}

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  automatic: boolean;
  /** Hosted sync is set up, so a run can be asked for. */
  configured: boolean;
  /** The vault's display name, which switching folder sync off passes on. */
  displayName: string;
  /** The section's authenticator code (may be empty) and its reset after a switch. */
  code: string;
  clearCode(): void;
  failed(error: unknown, context: SyncErrorContext): void;
  clearFailure(): void;
}

/** The automatic-sync switch and "手动立即同步". */
export function AutomaticSyncBlock({
  vault,
  reloadVault,
  automatic,
  configured,
  displayName,
  code,
  clearCode,
  failed,
  clearFailure,
}: Props) {
  const page = usePage();
  const hostedAuto = useHostedAutoSync();
  const busy = page.busy.busy;

  const followReloaded = async (fallback: boolean) => {
    const data = await reloadVault().catch(() => null);
    hostedAuto.switched(data ? data.server_sync.automatic === true : fallback);
  };

  // Folder sync on: switching automatic sync on cannot work; switching it off still can.
  const blocked = automatic ? null : hostedBlockedReason(vault);

  const toggle = async (turnOn: boolean) => {
    const refusal = hostedSwitchRefusal(turnOn, vault);
    if (refusal) {
      page.setStatus(refusal);
      return;
    }
    await page.run(turnOn ? '正在开启云端自动同步...' : '正在关闭云端自动同步...', async () => {
      try {
        const answer = await bridge.invoke('server_sync_set_automatic', {
          enabled: turnOn,
          totpCode: code,
          backupDir: vault.backup_settings.local.backup_dir,
        });
        clearCode();
        await followReloaded(turnOn);
        clearFailure();
        page.setStatus(hostedSwitchDoneText(turnOn, answer));
      } catch (e) {
        await followReloaded(automatic);
        failed(e, 'bind');
        if (switchWantsCode(bridge.errorText(e))) requestCloudTotp('请先输入验证器中显示的最新 6 位验证码。');
      }
    });
  };

  return (
    <div className="settings-block" data-testid="cloud-sync-automatic">
      <h3>自动同步</h3>
      <label className="checkbox">
        <input
          type="checkbox"
          role="switch"
          data-testid="cloud-sync-automatic-switch"
          checked={automatic}
          disabled={busy || blocked !== null}
          title={blocked ?? undefined}
          onChange={(e) => void toggle(e.target.checked)}
        />
        开启 Quillmar 云端自动同步当前加密保险箱
      </label>
      {blocked !== null && configured && (
        <EndFolderSyncOffer
          reason={blocked}
          testId="cloud-sync-automatic-excluded"
          displayName={displayName}
          reloadVault={reloadVault}
        />
      )}
      {blocked !== null && !configured && (
        <p className="hint" data-testid="cloud-sync-automatic-excluded">
          {blocked}
        </p>
      )}
      {configured && (
        <div className="row-actions">
          <button
            type="button"
            disabled={busy || !automatic}
            onClick={() => void page.run('正在同步...', () => hostedAuto.runNow())}
          >
            手动立即同步
          </button>
        </div>
      )}
    </div>
  );
}
