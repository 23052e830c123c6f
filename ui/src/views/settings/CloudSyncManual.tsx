// The bound vault's remote versions and the manual sync, each with the current code.
import { formatSize } from '../../logic/appleSync';
import { useState } from 'react';
import * as bridge from '../../bridge';
import { shortHash } from '../../logic/backups';
import type { SyncErrorContext } from '../../logic/errors';
import { formatTime } from '../../logic/format';
import {
  ALREADY_CURRENT_TEXT,
  HISTORY_PAGE_SIZE,
  MANUAL_ERROR_CONTEXT,
  backupCreatedText,
  historyLoadedText,
  downloadConfirmMessage,
  isSixDigitCode,
  localIsCurrent,
  remoteVersionText,
  manualResultText,
  readServerBackup,
  readServerBackupList,
  readServerSyncResult,
  type ManualSyncAction,
  type ServerSyncBackup,
  type ServerSyncResult,
} from '../../logic/hostedSync';
import { paginate } from '../../logic/recordList';
import { requestCloudTotp } from '../../logic/settingsSections';
import type { VaultData } from '../../logic/types';
import { Pager } from '../Pager';
import { usePage } from '../pageContext';

interface Props {
  /** The vault is bound (or remote-assisted); the block shows only then (its history stays meanwhile). */
  shown: boolean;
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  /** The code field's value. */
  code: string;
  failed(error: unknown, context: SyncErrorContext): void;
  setFailure(text: string): void;
}

export function CloudSyncManual({ shown, vault, reloadVault, code, failed, setFailure }: Props) {
  const page = usePage();
  const [history, setHistory] = useState<ServerSyncBackup[] | null>(null);
  const [historyPage, setHistoryPage] = useState(1);
  const busy = page.busy.busy;

  const loadHistory = async (announce: boolean) => {
    try {
      const list = readServerBackupList(await bridge.invoke('server_sync_list_backups', { totpCode: '' }));
      setHistory(list);
      setHistoryPage(1);
      if (announce) {
        setFailure('');
        page.setStatus(historyLoadedText(list.length));
      }
    } catch (e) {
      if (announce) failed(e, 'list');
    }
  };

  // Manual upload, download, restore and saving a remote version: each needs the current code.
  const backupDir = vault.backup_settings.local.backup_dir;
  const currentCode = (): string | null => {
    if (isSixDigitCode(code)) return code.trim();
    requestCloudTotp('请先输入 Google Authenticator 当前 6 位验证码。');
    return null;
  };

  // With the code, as "上传": after the upload, versions another device sent meanwhile are read
  // from the history and merged in, which the service allows only against the code.
  const saveRemoteVersion = () => {
    const totp = currentCode();
    if (totp === null) return;
    return page.run('正在保存远程版本...', async () => {
      try {
        const backup = readServerBackup(await bridge.invoke('server_sync_upload_backup', { totpCode: totp }));
        await reloadVault().catch(() => undefined);
        setFailure('');
        page.setStatus(backup ? backupCreatedText(backup) : '远程版本备份已创建');
        await loadHistory(false);
      } catch (e) {
        await reloadVault().catch(() => undefined);
        failed(e, 'backup');
      }
    });
  };

  const manualCall = async (action: ManualSyncAction, command: string, args: Record<string, unknown>) => {
    try {
      const result = readServerSyncResult(await bridge.invoke(command, args));
      await reloadVault().catch(() => undefined);
      setFailure('');
      page.setStatus(manualResultText(action, result));
    } catch (e) {
      await reloadVault().catch(() => undefined);
      failed(e, MANUAL_ERROR_CONTEXT[action]);
    }
  };

  const upload = (force: boolean) => {
    const totp = currentCode();
    if (totp === null) return;
    return page.run('正在上传到云端...', () =>
      manualCall(force ? 'force_upload' : 'upload', 'server_sync_upload', { force, totpCode: totp }),
    );
  };

  const keepLocal = async () => {
    if (currentCode() === null) return;
    await page.ask({
      title: '保留本地版本',
      message: '将用本机加密保险箱覆盖云端版本。',
      confirmLabel: '覆盖云端',
      danger: true,
      action: async () => {
        await upload(true);
        return true;
      },
    });
  };

  const downloadCurrent = async () => {
    const totp = currentCode();
    if (totp === null) return;
    let info = null as ServerSyncResult | null;
    await page.run('正在读取云端版本...', async () => {
      try {
        info = readServerSyncResult(await bridge.invoke('server_sync_current_info', { totpCode: totp }));
      } catch (e) {
        failed(e, 'download');
      }
    });
    if (info === null) return;
    if (localIsCurrent(info)) {
      setFailure('');
      page.setStatus(ALREADY_CURRENT_TEXT);
      return;
    }
    await page.ask({
      title: '下载当前云端',
      message: downloadConfirmMessage(info),
      confirmLabel: '下载并覆盖本地',
      danger: true,
      action: async () => {
        await page.run('正在下载云端版本...', () =>
          manualCall('download', 'server_sync_download', { force: false, backupDir, totpCode: totp }),
        );
        return true;
      },
    });
  };

  // A local version backup first; without it nothing is overwritten.
  const forceDownload = async (title: string) => {
    const totp = currentCode();
    if (totp === null) return;
    await page.ask({
      title,
      message: '将用云端版本覆盖本机加密保险箱。覆盖前会先创建本地版本备份。',
      confirmLabel: '覆盖本地',
      danger: true,
      action: async () => {
        await page.run('正在创建本地版本备份并下载...', async () => {
          try {
            await bridge.invoke('create_versioned_backup', { backupDir });
          } catch (e) {
            failed(e, 'force_download');
            return;
          }
          await manualCall('force_download', 'server_sync_download', { force: true, backupDir, totpCode: totp });
        });
        return true;
      },
    });
  };

  const restoreVersion = async (backup: ServerSyncBackup) => {
    const totp = currentCode();
    if (totp === null) return;
    await page.ask({
      title: '恢复远程历史版本',
      message: `将用 ${formatTime(backup.created_at)} 的远程历史版本（校验码 ${shortHash(backup.sha256_hash)}）覆盖本机加密保险箱。`,
      confirmLabel: '恢复此版本',
      danger: true,
      action: async () => {
        await page.run('正在恢复远程历史版本...', () =>
          manualCall('restore', 'server_sync_download_backup', { backupId: backup.id, backupDir, totpCode: totp }),
        );
        return true;
      },
    });
  };

  const paged = paginate(history ?? [], HISTORY_PAGE_SIZE, historyPage);

  if (!shown) return null;
  return (
    <div className="settings-block">
      <h3>远程历史版本</h3>
      <div className="row-actions">
        <button type="button" className="primary" disabled={busy} onClick={() => void saveRemoteVersion()}>
          保存远程版本
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => void page.run('正在读取远程历史...', () => loadHistory(true))}
        >
          刷新远程历史
        </button>
      </div>
      {history !== null && history.length === 0 && <p className="hint">远程暂无历史版本</p>}
      {paged.items.length > 0 && (
        <div className="table-scroll">
          <table className="data-table" data-testid="cloud-sync-history">
            <thead>
              <tr>
                <th>创建时间</th>
                <th>版本</th>
                <th>大小</th>
                <th>校验码</th>
                <th>操作</th>
              </tr>
            </thead>
            <tbody>
              {paged.items.map((b) => (
                <tr key={b.id}>
                  <td>{formatTime(b.created_at)}</td>
                  <td>{remoteVersionText(b.version_tag || b.id)}</td>
                  <td>{formatSize(b.size_bytes)}</td>
                  <td>
                    <code>{shortHash(b.sha256_hash)}</code>
                  </td>
                  <td>
                    <button type="button" disabled={busy} onClick={() => void restoreVersion(b)}>
                      恢复此版本
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <Pager page={paged.page} pages={paged.pages} total={paged.total} onPage={setHistoryPage} />
      <h3>手动同步与恢复</h3>
      {vault.server_sync.status === 'conflict' && (
        <div className="row-actions" data-testid="cloud-sync-conflict">
          <button type="button" disabled={busy} onClick={() => void keepLocal()}>
            保留本地版本
          </button>
          <button type="button" disabled={busy} onClick={() => void forceDownload('使用云端版本')}>
            使用云端版本
          </button>
        </div>
      )}
      <div className="row-actions">
        <button type="button" disabled={busy} onClick={() => void upload(false)}>
          上传到云端
        </button>
        <button type="button" disabled={busy} onClick={() => void downloadCurrent()}>
          下载当前云端
        </button>
        <button type="button" disabled={busy} onClick={() => void upload(true)}>
          强制覆盖云端
        </button>
        <button type="button" disabled={busy} onClick={() => void forceDownload('强制恢复本地')}>
          强制恢复本地
        </button>
      </div>
    </div>
  );
}
