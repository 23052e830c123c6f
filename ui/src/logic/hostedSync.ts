// The hosted-sync section of the settings view: its status lines (read from the vault document),
// the authenticator label and ids it binds with, the answers of the history commands and paging,
// and the texts of the manual upload, download and restore.
import { shortHash } from './backups';
import type { SyncErrorContext } from './errors';
import { formatTime } from './format';
import { retryStatusText } from './loop';
import { vaultFileStem } from './paths';
import type { VaultData } from './types';
import type { VaultEntry } from './vaultEntries';

export const HISTORY_PAGE_SIZE = 10;

/** One hosted history version (answer of the upload and list commands). */
export interface ServerSyncBackup {
  id: string;
  sha256_hash: string;
  size_bytes: number;
  version_tag: string;
  created_at: string;
}

export function readServerBackup(answer: unknown): ServerSyncBackup | null {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return null;
  const v = answer as Record<string, unknown>;
  if (typeof v.id !== 'string' || v.id === '') return null;
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const size = Number(v.size_bytes);
  return {
    id: v.id,
    sha256_hash: text(v.sha256_hash),
    size_bytes: Number.isFinite(size) ? size : 0,
    version_tag: text(v.version_tag),
    created_at: text(v.created_at),
  };
}

export function readServerBackupList(answer: unknown): ServerSyncBackup[] {
  if (!Array.isArray(answer)) return [];
  return answer.map(readServerBackup).filter((b): b is ServerSyncBackup => b !== null);
}

export const backupCreatedText = (backup: ServerSyncBackup) => `远程版本备份已创建：${formatTime(backup.created_at)}`;

export const historyLoadedText = (count: number) => (count > 0 ? `已加载 ${count} 个远程历史版本` : '远程暂无历史版本');

const syncText = (value: unknown) => (typeof value === 'string' ? value.trim() : '');

/**
 * The name the authenticator entry carries: the hosted account already configured, the
 * remote-unlock account, else the vault file's name (the entry's name when the path has none).
 */
export function hostedAccountLabel(vault: VaultData, vaultPath: string, displayName: string): string {
  // An empty path normalises to "."; neither it nor ".." names a file.
  const stem = vaultPath.trim() === '' ? '' : vaultFileStem(vaultPath).trim();
  const candidates = [
    syncText(vault.server_sync.account_id),
    syncText(vault.remote_unlock?.account_id),
    stem === '.' || stem === '..' ? '' : stem,
    displayName.trim(),
  ];
  return candidates.find((c) => c !== '') ?? 'vault';
}

/** The `config` of server_sync_configure for a binding with the generated secret and its code. */
export function bindingConfig(vault: VaultData, accountId: string, secret: string, code: string) {
  return {
    account_id: accountId,
    vault_id: syncText(vault.server_sync.vault_id) || vault.vault_id,
    totp_secret: secret,
    totp_code: code.trim(),
  };
}

/** The hosted identity a vault entry keeps, from a settings view answer. */
export function hostedEntryFields(
  settings: unknown,
): Pick<VaultEntry, 'server_sync_enabled' | 'server_sync_account_id' | 'server_sync_vault_id'> {
  const s = settings && typeof settings === 'object' ? (settings as Record<string, unknown>) : {};
  return {
    server_sync_enabled: s.enabled === true,
    server_sync_account_id: syncText(s.account_id),
    server_sync_vault_id: syncText(s.vault_id),
  };
}

export const isSixDigitCode = (code: string) => /^\d{6}$/.test(code.trim());

/** The key an authenticator app takes by hand: the base32 secret of the setup's otpauth URI. */
export function manualEntryKey(otpauthUri: string): string {
  const match = /[?&]secret=([A-Z2-7]+)/i.exec(otpauthUri);
  return match ? match[1] : '';
}

/** The QR code's SVG as an image address; the SVG text is never put into the page as markup. */
export function svgImageSource(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

const STATE_TEXTS: Record<string, string> = {
  not_configured: '未配置',
  configured: '已配置，等待首次同步',
  synced: '已同步',
  restored_backup: '已从远程版本恢复',
  pending: '上次同步未完成，等待重试',
  backup_pending: '远程版本等待补传',
  initial_backup_pending: '首个远程版本等待上传',
  conflict: '需要处理同步冲突',
  rollout_waiting: '新同步协议等待放行',
  rekey_pending: '主密码修改等待新同步协议放行',
  upgrade_required_read_only: '只读保护：需要升级 Quillmar',
  disabled: '已关闭',
  automatic_enable_prompt: '等待确认开启自动同步',
  automatic_enable_pending: '自动同步等待开启',
  totp_bind_required: '需要重新绑定验证器',
};

export function hostedStateText(status: string): string {
  return STATE_TEXTS[status] ?? status;
}

export interface HostedStatusView {
  /** The vault points at the hosted service. */
  configured: boolean;
  remoteAssisted: boolean;
  /** An authenticator is bound (the remote-unlock one counts for a remote-assisted vault). */
  bound: boolean;
  automatic: boolean;
  lines: { label: string; value: string }[];
  /** The longer text of a status that needs the user's attention, or empty text. */
  notice: string;
}

/** The status panel: its lines in order, from the document's hosted sync and remote backup target. */
export function hostedStatusView(vault: VaultData, failure: string): HostedStatusView {
  const sync = vault.server_sync as Record<string, unknown>;
  const status = vault.server_sync.status;
  const remoteAssisted = vault.remote_unlock?.enabled === true;
  const totpBound = sync.totp_bound === true;
  const lastSync = syncText(sync.last_sync_at);
  const checked = syncText(sync.last_sync_hash);
  const remoteVersion = syncText(sync.remote_version);
  const authenticator = remoteAssisted ? '使用高级安全登录验证器' : totpBound ? '已绑定' : '未绑定';
  const notices: Record<string, string> = {
    conflict: '需要处理同步冲突',
    rollout_waiting: retryStatusText('rollout_waiting') ?? '',
    rekey_pending: retryStatusText('rekey_pending') ?? '',
    upgrade_required_read_only: retryStatusText('upgrade_required_read_only') ?? '',
  };
  return {
    configured: sync.enabled === true && status !== 'not_configured',
    remoteAssisted,
    bound: remoteAssisted || totpBound,
    automatic: sync.automatic === true,
    lines: [
      { label: '状态', value: hostedStateText(status) },
      { label: '验证器', value: authenticator },
      { label: '上次成功同步：', value: lastSync ? formatTime(lastSync) : '暂无' },
      { label: '失败原因：', value: failure || '无' },
      { label: '同步校验：', value: checked ? shortHash(checked) : '暂无' },
      { label: '远端版本 / generation：', value: remoteVersion || '暂无' },
      { label: '待重试：', value: vault.backup_settings.remote.pending ? '是' : '否' },
    ],
    notice: notices[status] ?? '',
  };
}

/** The answer of the manual upload, download, current-info and history-restore commands. */
export interface ServerSyncResult {
  status: string;
  message: string;
  remote_version: string;
  local_hash: string;
  remote_hash: string;
  remote_updated_at: string;
  synced_at: string;
}

export function readServerSyncResult(answer: unknown): ServerSyncResult {
  const v = answer && typeof answer === 'object' && !Array.isArray(answer) ? (answer as Record<string, unknown>) : {};
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  return {
    status: text(v.status),
    message: text(v.message),
    remote_version: text(v.remote_version),
    local_hash: text(v.local_hash),
    remote_hash: text(v.remote_hash),
    remote_updated_at: text(v.remote_updated_at),
    synced_at: text(v.synced_at),
  };
}

/** The manual actions; each maps its failures in its own context. */
export type ManualSyncAction = 'upload' | 'force_upload' | 'download' | 'force_download' | 'restore';

export const MANUAL_ERROR_CONTEXT: Record<ManualSyncAction, SyncErrorContext> = {
  upload: 'none',
  force_upload: 'none',
  download: 'download',
  force_download: 'force_download',
  restore: 'restore',
};

export const ALREADY_CURRENT_TEXT = '本地已经是当前云端版本，无需下载，也不会重复覆盖。';

/** Both hashes known and equal, letters in any case: there is nothing to download. */
export function localIsCurrent(info: ServerSyncResult): boolean {
  const local = info.local_hash.trim();
  return local !== '' && local.toLowerCase() === info.remote_hash.trim().toLowerCase();
}

/** The confirmation of "下载当前云端": the server's current.enc, its time, version and hash. */
export function downloadConfirmMessage(info: ServerSyncResult): string {
  const time = info.remote_updated_at ? formatTime(info.remote_updated_at) : '未知';
  return (
    `将用云端 current.enc 覆盖本地加密保险箱。云端时间：${time}，版本：${info.remote_version || '未知'}，` +
    `hash：${shortHash(info.remote_hash)}。覆盖前会保留本地版本备份。`
  );
}

/** The status line after a manual action answered. */
export function manualResultText(action: ManualSyncAction, result: ServerSyncResult): string {
  if (result.status === 'conflict' || result.status === 'unchanged' || result.status === 'rekey_pending') {
    return result.message;
  }
  if ((action === 'upload' || action === 'force_upload') && result.status === 'synced') return '云同步上传完成';
  return result.message;
}
