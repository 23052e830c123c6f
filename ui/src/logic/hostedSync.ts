// The hosted-sync section of the settings view: its status lines (read from the vault document),
// the authenticator label and ids it binds with, the answers of the history commands and paging,
// and the texts of the manual upload, download and restore.
import { shortHash } from './backups';
import type { SyncErrorContext } from './errors';
import { formatPastTime, formatTime } from './format';
import { mapSyncError } from './errors';
import { retryStatusText, syncStatusLine } from './loop';
import { vaultFileStem } from './paths';
import type { Phase, VaultData } from './types';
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
  // The statuses an exchange answers with.
  unchanged: '已同步，无变化',
  uploaded: '已上传',
  downloaded: '已下载',
  merged: '已合并',
  coalesced: '同步进行中',
};

export function hostedStateText(status: string): string {
  return STATE_TEXTS[status] ?? (status === '' ? '未配置' : '状态未知');
}

/** A remote version as the user reads it: the service stamps it with an RFC 3339 time, shown in local time. */
export function remoteVersionText(version: string): string {
  return /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(version) ? formatPastTime(version) : version;
}

/** The statuses after which the next automatic run is a retry. */
const RETRY_STATUSES = new Set(['pending', 'backup_pending', 'initial_backup_pending', 'automatic_enable_pending']);

/** The next automatic run retries a failed one (rather than syncing as usual). */
export function nextRunRetries(vault: VaultData, failure: string): boolean {
  return failure !== '' || RETRY_STATUSES.has(vault.server_sync.status);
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

/**
 * The status panel: its lines in order, from the document's hosted sync and remote backup target;
 * `nextRun` (the countdown's text) is shown while automatic sync is on.
 */
export function hostedStatusView(vault: VaultData, failure: string, nextRun: string | null = null): HostedStatusView {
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
      { label: '上次成功同步：', value: lastSync ? formatPastTime(lastSync) : '暂无' },
      { label: '失败原因：', value: failure || '无' },
      ...(sync.automatic === true && nextRun !== null
        ? [{ label: nextRunRetries(vault, failure) ? '下次自动重试：' : '下次自动同步：', value: nextRun }]
        : []),
      { label: '同步校验：', value: checked ? `校验码 ${shortHash(checked)}` : '暂无' },
      { label: '远端版本：', value: remoteVersion ? remoteVersionText(remoteVersion) : '暂无' },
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
  const time = info.remote_updated_at ? formatPastTime(info.remote_updated_at) : '未知';
  const version = info.remote_version ? remoteVersionText(info.remote_version) : '未知';
  return (
    `将用云端 current.enc 覆盖本地加密保险箱。云端时间：${time}，版本：${version}，` +
    `校验码：${shortHash(info.remote_hash)}。覆盖前会保留本地版本备份。`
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

// ---- Automatic hosted sync: the page's runs, their answers and the switch ----

export const AUTO_SYNC_PERIOD_MS = 15_000;
export const AUTO_SYNC_FIRST_DELAY_MS = 800;
export const HOSTED_SYNC_DONE_TEXT = 'Quillmar 云端跨平台同步完成';
export const HOSTED_SYNC_UNAVAILABLE_PREFIX = 'Quillmar 云端跨平台同步暂时不可用：';
/** An exchange that brought in a master password changed on another computer says so. */
export const PASSWORD_CHANGED_ELSEWHERE_TEXT = '主密码已在另一台电脑上修改，请使用新的主密码';
export const APPLE_SYNC_ON_TEXT = '请先关闭同步文件夹设备同步，再开启 Quillmar 云端跨平台同步';

export interface AutoSyncGate {
  phase: Phase;
  /** Automatic sync as it was at the unlock, or as switched since. */
  automatic: boolean;
  hidden: boolean;
  busy: boolean;
  /** Started by the user ("手动立即同步") rather than by the timer or a trigger. */
  manual: boolean;
}

/** Whether a run goes ahead: only with the vault open and automatic sync on; the loop's runs only visible and idle. */
export function autoSyncRunAllowed(gate: AutoSyncGate): boolean {
  if (gate.phase !== 'unlocked' && gate.phase !== 'app_locked') return false;
  if (!gate.automatic) return false;
  return gate.manual || (!gate.hidden && !gate.busy);
}

/** What the page does with one answer of server_sync_auto. */
export interface AutoSyncEffect {
  syncLine: string;
  /** Fetch the vault again (the file changed under the page). */
  reload: boolean;
  /** Otherwise the page's copy takes the answer's sync fields. */
  merge: ((vault: VaultData) => VaultData) | null;
  /** The status to show, or null. */
  message: string | null;
}

const ANSWER_SYNC_KEYS = ['remote_version', 'remote_hash', 'local_hash', 'synced_at'] as const;

/** The effect of an answer, or null for "coalesced" (another run holds the vault; nothing changes). */
export function autoSyncAnswerEffect(answer: unknown, phase: Phase, manual: boolean): AutoSyncEffect | null {
  const a = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const status = typeof a.status === 'string' ? a.status : '';
  const text = typeof a.message === 'string' ? a.message : '';
  if (status === 'coalesced') {
    // The user still learns why nothing happened.
    return manual ? { syncLine: '', reload: false, merge: null, message: text || HOSTED_SYNC_DONE_TEXT } : null;
  }
  const reload = (status === 'downloaded' || status === 'merged') && phase === 'unlocked';
  const merge = reload
    ? null
    : (vault: VaultData): VaultData => {
        const sync: Record<string, unknown> = { ...vault.server_sync, status };
        for (const key of ANSWER_SYNC_KEYS) if (key in a) sync[key] = a[key];
        const remote = { ...vault.backup_settings.remote, pending: status === 'conflict' };
        return {
          ...vault,
          server_sync: sync as VaultData['server_sync'],
          backup_settings: { ...vault.backup_settings, remote },
        };
      };
  return {
    syncLine: syncStatusLine(status),
    reload,
    merge,
    message:
      manual || status === 'conflict' || text === PASSWORD_CHANGED_ELSEWHERE_TEXT
        ? text || HOSTED_SYNC_DONE_TEXT
        : null,
  };
}

export interface AutoSyncFailure {
  syncLine: string;
  /** This device's authorisation was revoked: the page leaves the vault. */
  revoked: boolean;
  message: string | null;
}

export function autoSyncFailureEffect(error: string, manual: boolean): AutoSyncFailure {
  const mapped = mapSyncError(error, 'download');
  return {
    syncLine: mapped,
    revoked: error.includes('device_authorization_revoked'),
    message: manual ? HOSTED_SYNC_UNAVAILABLE_PREFIX + mapped : null,
  };
}

/** The countdown to the next automatic run: whole seconds left, then "即将同步" ("即将重试" after a failure). */
export function nextAutoSyncText(nextAt: number | null, now: number, retrying = true): string {
  const soon = retrying ? '即将重试' : '即将同步';
  if (nextAt === null) return soon;
  const seconds = Math.ceil((nextAt - now) / 1000);
  return seconds > 0 ? `${seconds} 秒` : soon;
}

/** The switch is refused on the page while iCloud Drive sync is on (turning on only). */
export function hostedSwitchRefusal(turnOn: boolean, vault: VaultData): string | null {
  return turnOn && vault.apple_sync.enabled === true ? APPLE_SYNC_ON_TEXT : null;
}

/** The status after server_sync_set_automatic answered. */
export function hostedSwitchDoneText(turnOn: boolean, answer: unknown): string {
  const message = (answer as { message?: unknown } | null)?.message;
  if (typeof message === 'string' && message !== '') return message;
  return turnOn ? 'Quillmar 云端跨平台同步已开启' : 'Quillmar 云端跨平台同步已关闭';
}

/** A switch failure that wants the authenticator code: the section opens at its input. */
export const switchWantsCode = (error: string) => error.includes('credential_required');

// ---- Enabling from the automatic-sync offer ----

export const OFFER_CODE_TEXT = '请输入 Google Authenticator 当前 6 位验证码。';
const OFFER_PENDING_TEXT = 'Quillmar 云端自动同步已开启、待重试；本机加密数据保持不变。';
const OFFER_NOT_ON_TEXT = '自动同步尚未成功开启，请保留当前引导并重试。';

/** What the offer does once the enabling answered, judged by the vault as reloaded afterwards. */
export type OfferOutcome =
  | { kind: 'done'; text: string }
  /** The offer stays open with the text. */
  | { kind: 'retry'; text: string }
  /** The offer is asked again, this time for the authenticator code. */
  | { kind: 'ask_code' };

const CODE_FAILURE_MARKS = ['credential_required', 'remote_restore_auth_failed', 'verification_failed', 'totp'];

/**
 * `error` is null when the command succeeded; `reloaded` is the vault after it (null when it could
 * not be read); `mappedError` is the failure as the bind context shows it.
 */
export function offerOutcome(
  error: string | null,
  answer: unknown,
  reloaded: VaultData | null,
  mappedError: string,
): OfferOutcome {
  const automatic = reloaded?.server_sync.automatic === true;
  const pendingStatus = reloaded?.server_sync.status === 'automatic_enable_pending';
  if (error === null) {
    if (reloaded && !automatic) return { kind: 'retry', text: OFFER_NOT_ON_TEXT };
    const status = (answer as { status?: unknown } | null)?.status;
    if (status === 'pending' || pendingStatus) return { kind: 'done', text: OFFER_PENDING_TEXT };
    return { kind: 'done', text: 'Quillmar 云端自动同步已开启' };
  }
  // The switch went through before the failure: on, with a retry owed.
  if (automatic) return { kind: 'done', text: OFFER_PENDING_TEXT };
  // Only a failure about the code asks for one: a computer with its own device key needs none.
  if (CODE_FAILURE_MARKS.some((mark) => error.includes(mark))) return { kind: 'ask_code' };
  return { kind: 'retry', text: mappedError };
}
