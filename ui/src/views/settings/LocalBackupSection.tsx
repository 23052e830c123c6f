import { formatSize } from '../../logic/appleSync';
import { useCallback, useEffect, useState } from 'react';
import * as bridge from '../../bridge';
import {
  BACKUP_FILE_FILTER,
  EXPORT_FAILED,
  NO_VERSIONS_TEXT,
  POLICY_SAVED,
  POLICY_SAVE_FAILED,
  RESTORED_UNKNOWN,
  RESTORE_FAILED,
  backupFileName,
  defaultBackupFileName,
  exportedText,
  policyForm,
  policyTarget,
  readBackupList,
  readBackupVersion,
  restoredText,
  shortHash,
  versionCreatedText,
  type BackupPolicyForm,
  type BackupVersion,
} from '../../logic/backups';
import { stripErrorPrefix } from '../../logic/errors';
import { formatTime } from '../../logic/format';
import type { BackupTarget, VaultData } from '../../logic/types';
import { usePage } from '../pageContext';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  /** The open vault's path as the page opened it. */
  vaultPath: string;
  /** Ends the page's session after a restore, showing `reason` on the unlock screen. */
  endSession(reason: string): Promise<void>;
}

export function LocalBackupSection({ vault, reloadVault, vaultPath, endSession }: Props) {
  const page = usePage();
  const settings = vault.backup_settings;
  const backupDir = settings.local.backup_dir;
  const [versions, setVersions] = useState<BackupVersion[]>([]);
  const [local, setLocal] = useState<BackupPolicyForm>(() => policyForm(settings.local));
  const [remote, setRemote] = useState<BackupPolicyForm>(() => policyForm(settings.remote));

  const { setStatus } = page;
  const loadVersions = useCallback(
    async (announce: boolean) => {
      try {
        const list = readBackupList(await bridge.invoke('list_encrypted_backups', { backupDir }));
        setVersions(list);
        if (announce) setStatus(list.length > 0 ? `已加载 ${list.length} 个版本备份` : '暂无版本备份');
      } catch (e) {
        if (announce) setStatus(stripErrorPrefix(bridge.errorText(e), '版本列表读取失败'));
      }
    },
    [backupDir, setStatus],
  );
  useEffect(() => {
    void loadVersions(false);
  }, [loadVersions]);

  const exportBackup = async () => {
    const path = await bridge
      .savePanel({
        title: '导出加密备份',
        defaultPath: defaultBackupFileName(new Date()),
        filters: [BACKUP_FILE_FILTER],
      })
      .catch(() => null);
    if (!path) return;
    await page.run('正在导出加密备份...', async () => {
      try {
        const version = readBackupVersion(await bridge.invoke('export_encrypted_backup', { backupPath: path }));
        page.setStatus(version ? exportedText(version) : EXPORT_FAILED);
      } catch {
        page.setStatus(EXPORT_FAILED);
      }
    });
  };

  const restore = async (backupPath: string, what: string) => {
    // Any answer means the file was replaced and the core closed the session.
    const outcome = { restored: false, status: '' };
    await page.ask({
      title: '恢复备份',
      message: `确认用「${what}」覆盖当前保险箱？恢复后保险箱会立即锁定，需要用该备份的主密码重新解锁。`,
      confirmLabel: '恢复并锁定',
      danger: true,
      action: async () => {
        await page.run('正在恢复备份...', async () => {
          try {
            const version = readBackupVersion(
              await bridge.invoke('restore_encrypted_backup', { backupPath, vaultPath }),
            );
            outcome.restored = true;
            outcome.status = version ? restoredText(version) : RESTORED_UNKNOWN;
          } catch {
            page.setStatus(RESTORE_FAILED);
          }
        });
        return outcome.restored || RESTORE_FAILED;
      },
    });
    // The page drops its copy of the vault and asks for the restored file's password.
    if (outcome.restored) await endSession(outcome.status);
  };

  const restoreFromFile = async () => {
    const path = await bridge.openPanel({ title: '选择加密备份文件', filters: [BACKUP_FILE_FILTER] }).catch(() => null);
    if (path) await restore(path, backupFileName(path));
  };

  const saveSettings = async (next: { local: BackupTarget; remote: BackupTarget }, done: string, failed: string) => {
    try {
      await bridge.invoke('save_backup_settings', { settings: { ...settings, ...next } });
    } catch {
      page.setStatus(failed);
      return false;
    }
    await reloadVault().catch(() => undefined);
    page.setStatus(done);
    return true;
  };

  const chooseFolder = async () => {
    const dir = await bridge.openPanel({ directory: true, title: '选择版本备份文件夹' }).catch(() => null);
    if (!dir) return;
    await page.run('正在保存备份文件夹...', () =>
      saveSettings(
        { local: { ...settings.local, backup_dir: dir }, remote: settings.remote },
        '版本备份文件夹已保存',
        '备份文件夹保存失败',
      ),
    );
  };

  const createVersion = () =>
    page.run('正在创建加密版本备份...', async () => {
      try {
        const version = readBackupVersion(await bridge.invoke('create_versioned_backup', { backupDir }));
        await loadVersions(false);
        page.setStatus(version ? versionCreatedText(version) : '创建版本备份失败');
      } catch (e) {
        page.setStatus(stripErrorPrefix(bridge.errorText(e), '创建版本备份失败'));
      }
    });

  const savePolicies = () =>
    page.run('正在保存自动备份设置...', async () => {
      const next = { local: policyTarget(settings.local, local), remote: policyTarget(settings.remote, remote) };
      if (await saveSettings(next, POLICY_SAVED, POLICY_SAVE_FAILED)) {
        setLocal(policyForm(next.local));
        setRemote(policyForm(next.remote));
        await loadVersions(false);
      }
    });

  return (
    <div className="settings-panel">
      <div className="settings-block">
        <h3>导出与恢复</h3>
        <p className="hint">导出的备份仍由主密码加密。恢复会覆盖当前保险箱文件并立即锁定。</p>
        <div className="row-actions">
          <button type="button" disabled={page.busy.busy} onClick={() => void exportBackup()}>
            导出加密备份
          </button>
          <button
            type="button"
            className="danger-outline"
            disabled={page.busy.busy}
            onClick={() => void restoreFromFile()}
          >
            从备份文件恢复
          </button>
        </div>
      </div>

      <div className="settings-block">
        <h3>版本备份</h3>
        <p className="settings-line">
          备份文件夹：
          <span className={backupDir ? 'path-text' : ''} data-testid="backup-dir">
            {backupDir || '保险箱旁的 vault-backups 文件夹（默认）'}
          </span>
        </p>
        <div className="row-actions">
          <button type="button" disabled={page.busy.busy} onClick={() => void chooseFolder()}>
            选择文件夹
          </button>
          <button
            type="button"
            className="primary"
            data-testid="backup-create"
            disabled={page.busy.busy}
            onClick={() => void createVersion()}
          >
            创建版本备份
          </button>
          <button
            type="button"
            disabled={page.busy.busy}
            onClick={() => void page.run('正在读取版本列表...', () => loadVersions(true))}
          >
            刷新版本列表
          </button>
        </div>
        {versions.length === 0 ? (
          <p className="hint" data-testid="backup-empty">
            {NO_VERSIONS_TEXT}
          </p>
        ) : (
          <div className="table-scroll">
            <table className="data-table" data-testid="backup-versions">
              <thead>
                <tr>
                  <th>创建时间</th>
                  <th>大小</th>
                  <th>校验码</th>
                  <th aria-label="操作" />
                </tr>
              </thead>
              <tbody>
                {versions.map((v) => (
                  <tr key={v.path} title={v.path}>
                    <td>{formatTime(v.created_at)}</td>
                    <td>{formatSize(v.size_bytes)}</td>
                    <td>
                      <code>{shortHash(v.blake3_hash)}</code>
                    </td>
                    <td className="cell-action">
                      <button
                        type="button"
                        className="small danger-outline"
                        disabled={page.busy.busy}
                        onClick={() => void restore(v.path, `${formatTime(v.created_at)} 的版本备份`)}
                      >
                        恢复备份版本
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </div>

      <div className="settings-block">
        <h3>自动备份策略</h3>
        <div className="policy-forms">
          <PolicyForm
            title="本地自动备份"
            form={local}
            onChange={setLocal}
            lastBackup={settings.local.last_backup_at}
          />
          <PolicyForm
            title="远程自动备份"
            form={remote}
            onChange={setRemote}
            lastBackup={settings.remote.last_backup_at}
            remote
          />
        </div>
        <div className="row-actions">
          <button type="button" className="primary" disabled={page.busy.busy} onClick={() => void savePolicies()}>
            保存自动备份设置
          </button>
        </div>
      </div>
    </div>
  );
}

function PolicyForm({
  title,
  form,
  onChange,
  lastBackup,
  remote,
}: {
  title: string;
  form: BackupPolicyForm;
  onChange(form: BackupPolicyForm): void;
  lastBackup: string;
  remote?: boolean;
}) {
  return (
    <fieldset className="policy-form">
      <legend>{title}</legend>
      <label className="checkbox">
        <input
          type="checkbox"
          checked={form.enabled}
          onChange={(e) => onChange({ ...form, enabled: e.target.checked })}
        />
        开启备份
      </label>
      <label className="checkbox">
        <input
          type="checkbox"
          checked={form.automatic}
          onChange={(e) => onChange({ ...form, automatic: e.target.checked })}
        />
        自动备份
      </label>
      <label>
        自动方式
        <select
          value={form.trigger}
          onChange={(e) => onChange({ ...form, trigger: e.target.value === 'interval' ? 'interval' : 'on_change' })}
        >
          <option value="on_change">有修改就备份</option>
          <option value="interval">按时间间隔备份</option>
        </select>
      </label>
      {form.trigger === 'interval' && (
        <label>
          间隔分钟
          <input
            type="number"
            min={1}
            step={1}
            value={form.interval}
            onChange={(e) => onChange({ ...form, interval: e.target.value })}
          />
        </label>
      )}
      <label>
        最多保留份数
        <input
          type="number"
          min={1}
          max={100}
          step={1}
          value={form.keep}
          onChange={(e) => onChange({ ...form, keep: e.target.value })}
        />
      </label>
      <p className="hint">上次备份：{lastBackup ? formatTime(lastBackup) : '暂无'}</p>
      {remote && <p className="hint">云端最多保留 100 个历史版本，超出后自动淘汰最早版本。</p>}
    </fieldset>
  );
}
