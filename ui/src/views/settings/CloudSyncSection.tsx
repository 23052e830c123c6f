import { useState } from 'react';
import * as bridge from '../../bridge';
import { shortHash } from '../../logic/backups';
import { PRODUCT_NAME } from '../../logic/constants';
import { mapSyncError, type SyncErrorContext } from '../../logic/errors';
import { formatTime } from '../../logic/format';
import {
  ALREADY_CURRENT_TEXT,
  HISTORY_PAGE_SIZE,
  MANUAL_ERROR_CONTEXT,
  backupCreatedText,
  bindingConfig,
  historyLoadedText,
  hostedAccountLabel,
  hostedStatusView,
  downloadConfirmMessage,
  isSixDigitCode,
  localIsCurrent,
  manualResultText,
  readServerBackup,
  readServerBackupList,
  readServerSyncResult,
  type ManualSyncAction,
  type ServerSyncBackup,
  type ServerSyncResult,
} from '../../logic/hostedSync';
import { paginate } from '../../logic/recordList';
import { readTotpSetup, type TotpSetup } from '../../logic/remoteUnlock';
import { requestCloudTotp } from '../../logic/settingsSections';
import type { VaultData } from '../../logic/types';
import { useHostedAutoSync } from '../../hooks/hostedAutoSync';
import { AuthenticatorDetails } from '../AuthenticatorSetup';
import { Pager } from '../Pager';
import { usePage } from '../pageContext';
import { AutomaticSyncBlock, enableAfterBinding, useNextAutoSyncText } from './AutomaticSyncBlock';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  vaultPath: string;
  displayName: string;
  /** Keeps the vault entry's hosted identity in step with the answer of a binding. */
  rememberHostedSync(settings: unknown): void;
}

const CODE_LABEL = 'Google Authenticator 6 位验证码';

export function CloudSyncSection({ vault, reloadVault, vaultPath, displayName, rememberHostedSync }: Props) {
  const page = usePage();
  const [failure, setFailure] = useState('');
  const [pending, setPending] = useState<TotpSetup | null>(null);
  const [bindCode, setBindCode] = useState('');
  const [code, setCode] = useState('');
  const [history, setHistory] = useState<ServerSyncBackup[] | null>(null);
  const [historyPage, setHistoryPage] = useState(1);
  const hostedAuto = useHostedAutoSync();
  const nextRun = useNextAutoSyncText(vault.server_sync.automatic === true);
  const view = hostedStatusView(vault, failure || hostedAuto.syncLine, nextRun);
  const busy = page.busy.busy;

  const failed = (error: unknown, context: SyncErrorContext) => {
    const text = mapSyncError(bridge.errorText(error), context);
    setFailure(text);
    page.setStatus(text);
  };

  const generate = () =>
    page.run('正在生成云同步验证器...', async () => {
      const account = hostedAccountLabel(vault, vaultPath, displayName);
      try {
        const setup = readTotpSetup(
          await bridge.invoke('generate_remote_totp_setup', { accountLabel: account, issuer: PRODUCT_NAME }),
          account,
        );
        if (setup === null) throw new Error('remote_totp_setup_invalid');
        setPending(setup);
        setBindCode('');
        setFailure('');
        page.setStatus('请用 Google Authenticator 扫描二维码，然后输入显示的 6 位验证码');
      } catch (e) {
        failed(e, 'bind');
      }
    });

  const bind = async () => {
    if (!pending) return;
    if (!isSixDigitCode(bindCode)) {
      requestCloudTotp('请先输入验证器中显示的最新 6 位验证码。');
      return;
    }
    await page.run('正在绑定云同步...', async () => {
      try {
        const answer = await bridge.invoke('server_sync_configure', {
          config: bindingConfig(vault, pending.account, pending.secret, bindCode),
        });
        setPending(null);
        setBindCode('');
        setFailure('');
        rememberHostedSync(answer);
        const status = String((answer as Record<string, unknown> | null)?.status ?? '');
        let text =
          status === 'automatic_enable_pending'
            ? 'Google 验证器已绑定；Quillmar 云端自动同步将在网络恢复后继续开启'
            : 'Google 验证器已绑定';
        // A bound vault syncs automatically from here on, with the code just given.
        let enableError: unknown = null;
        try {
          text = (await enableAfterBinding(bindCode, vault)) ?? text;
        } catch (e) {
          enableError = e;
        }
        const data = await reloadVault().catch(() => null);
        hostedAuto.switched(data?.server_sync.automatic === true);
        if (enableError !== null) failed(enableError, 'bind');
        else page.setStatus(text);
      } catch (e) {
        failed(e, 'bind');
      }
    });
  };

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
      message: `将用 ${formatTime(backup.created_at)} 的远程历史版本（hash ${shortHash(backup.sha256_hash)}）覆盖本机加密保险箱。`,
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

  const binding = !view.bound;
  const showQr = binding && pending !== null;
  const paged = paginate(history ?? [], HISTORY_PAGE_SIZE, historyPage);

  return (
    <div className="settings-panel" data-testid="cloud-sync">
      <div className="settings-block">
        <h3>同步状态</h3>
        <dl className="field-list" data-testid="cloud-sync-status">
          {view.lines.map((line) => (
            <div className="field-row" key={line.label}>
              <dt>{line.label}</dt>
              <dd>{line.value}</dd>
            </div>
          ))}
        </dl>
        {view.notice && (
          <p className="warn" data-testid="cloud-sync-notice">
            {view.notice}
          </p>
        )}
      </div>

      <AutomaticSyncBlock
        vault={vault}
        reloadVault={reloadVault}
        automatic={view.automatic}
        configured={view.configured || view.remoteAssisted}
        code={code}
        clearCode={() => setCode('')}
        failed={failed}
        clearFailure={() => setFailure('')}
      />

      {binding && (
        <div className="settings-block">
          <h3>绑定云同步</h3>
          <p className="hint">生成专用的 Google Authenticator 验证器，扫描二维码后输入 6 位验证码完成绑定。</p>
          <div className="row-actions">
            <button type="button" disabled={busy} onClick={() => void generate()}>
              生成云同步验证器
            </button>
          </div>
          {showQr && (
            <div className="totp-setup">
              <AuthenticatorDetails setup={pending} alt="云同步验证器二维码" testIdPrefix="cloud-sync-totp" />
              <label>
                {CODE_LABEL}
                <input
                  data-cloud-totp-input
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  maxLength={6}
                  value={bindCode}
                  onChange={(e) => setBindCode(e.target.value.replace(/\D/g, ''))}
                />
              </label>
              <div className="row-actions">
                <button type="button" className="primary" disabled={busy} onClick={() => void bind()}>
                  绑定云同步
                </button>
              </div>
            </div>
          )}
        </div>
      )}

      {!binding && (
        <div className="settings-block">
          <label>
            {CODE_LABEL}
            <input
              data-cloud-totp-input
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={6}
              value={code}
              onChange={(e) => setCode(e.target.value.replace(/\D/g, ''))}
            />
          </label>
          <p className="hint">手动同步、上传、下载、恢复和保存远程版本需要当前验证码；刷新远程历史无需验证码。</p>
        </div>
      )}

      {(view.configured || view.remoteAssisted) && (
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
                    <th>hash</th>
                    <th>操作</th>
                  </tr>
                </thead>
                <tbody>
                  {paged.items.map((b) => (
                    <tr key={b.id}>
                      <td>{formatTime(b.created_at)}</td>
                      <td>{b.version_tag || b.id}</td>
                      <td>{b.size_bytes} bytes</td>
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
      )}
    </div>
  );
}
