// Local encrypted backups as the settings view shows them: the answers of the backup
// commands, their status texts, the export file name and the automatic-backup forms.
import { formatSize } from './appleSync';
import type { BackupTarget } from './types';

export const BACKUP_FILE_FILTER = { name: 'Quillmar encrypted backup', extensions: ['enc'] };

/** One backup file (answer of the export, versioned-backup, list and restore commands). */
export interface BackupVersion {
  path: string;
  blake3_hash: string;
  size_bytes: number;
  created_at: string;
}

export function readBackupVersion(answer: unknown): BackupVersion | null {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return null;
  const v = answer as Record<string, unknown>;
  if (typeof v.path !== 'string' || v.path === '') return null;
  return {
    path: v.path,
    blake3_hash: typeof v.blake3_hash === 'string' ? v.blake3_hash : '',
    size_bytes: Number(v.size_bytes) || 0,
    created_at: typeof v.created_at === 'string' ? v.created_at : '',
  };
}

export function readBackupList(answer: unknown): BackupVersion[] {
  if (!Array.isArray(answer)) return [];
  return answer.map(readBackupVersion).filter((v): v is BackupVersion => v !== null);
}

export const shortHash = (hash: string) => hash.slice(0, 12);

/** The file name after the last slash or backslash. */
export function backupFileName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

/** "vault-backup-<UTC time to the second, colons and T as hyphens>.enc". */
export function defaultBackupFileName(now: Date): string {
  return `vault-backup-${now.toISOString().slice(0, 19).replace(/[:T]/g, '-')}.enc`;
}

export const exportedText = (v: BackupVersion) =>
  `备份已导出到 ${v.path}：${formatSize(v.size_bytes)}，校验码 ${shortHash(v.blake3_hash)}`;
export const versionCreatedText = (v: BackupVersion) =>
  `已创建加密版本备份：${formatSize(v.size_bytes)}，校验码 ${shortHash(v.blake3_hash)}`;
export const restoredText = (v: BackupVersion) => `已恢复备份：校验码 ${shortHash(v.blake3_hash)}，请重新解锁`;

export const EXPORT_FAILED = '备份导出失败';
export const RESTORE_FAILED = '恢复失败：请选择有效备份';
/** A restore whose answer could not be read still replaced the file and closed the session. */
export const RESTORED_UNKNOWN = '已恢复备份，请重新解锁';
export const NO_VERSIONS_TEXT = '暂无版本备份。创建后会自动保留最近 30 个安全副本。';
export const POLICY_SAVED = '自动备份设置已加密保存';
export const POLICY_SAVE_FAILED = '自动备份设置保存失败';

/** One automatic-backup policy as its form holds it (numbers as typed). */
export interface BackupPolicyForm {
  enabled: boolean;
  automatic: boolean;
  trigger: 'on_change' | 'interval';
  interval: string;
  keep: string;
}

export function policyForm(target: BackupTarget): BackupPolicyForm {
  return {
    enabled: target.enabled,
    automatic: target.automatic,
    trigger: target.trigger === 'interval' ? 'interval' : 'on_change',
    interval: String(target.interval_minutes),
    keep: String(target.keep_latest),
  };
}

function wholeNumber(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  return Number.isFinite(value) ? Math.round(value) : null;
}

/** "间隔分钟": at least 1; unreadable input gives 60. */
export function readIntervalMinutes(text: string): number {
  const value = wholeNumber(text);
  return value === null ? 60 : Math.max(1, value);
}

/** "最多保留份数": 1 to 100; unreadable input gives 30. */
export function readKeepLatest(text: string): number {
  const value = wholeNumber(text);
  return value === null ? 30 : Math.min(100, Math.max(1, value));
}

/** The stored target with the form's choices; its folder, last backup and pending flag stay. */
export function policyTarget(stored: BackupTarget, form: BackupPolicyForm): BackupTarget {
  return {
    ...stored,
    enabled: form.enabled,
    automatic: form.automatic,
    trigger: form.trigger,
    interval_minutes: readIntervalMinutes(form.interval),
    keep_latest: readKeepLatest(form.keep),
  };
}
