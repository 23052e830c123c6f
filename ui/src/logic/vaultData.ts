// The page's copy of an unlocked vault, completed with defaults for every missing part.
import type { BackupTarget, VaultData } from './types';

function backupTarget(raw: unknown): BackupTarget {
  const source = (raw && typeof raw === 'object' ? raw : {}) as Partial<BackupTarget>;
  return {
    ...source,
    enabled: source.enabled ?? false,
    automatic: source.automatic ?? false,
    trigger: source.trigger ?? 'on_change',
    interval_minutes: source.interval_minutes ?? 60,
    keep_latest: source.keep_latest ?? 30,
    backup_dir: source.backup_dir ?? '',
    last_backup_at: source.last_backup_at ?? '',
    pending: source.pending ?? false,
  };
}

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? [...(value as T[])] : []);
const object = (value: unknown): Record<string, unknown> =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};

export function completeVaultData(raw: unknown): VaultData {
  const source = { ...object(raw) };
  // What get_vault_changes adds to the view is not part of it.
  delete source.revision;
  delete source.full;
  delete source.removed_record_ids;
  const backup = object(source.backup_settings);
  const bySortOrder = <T extends { sort_order: number }>(items: T[]) =>
    [...items].sort((a, b) => (a.sort_order ?? 0) - (b.sort_order ?? 0));
  const serverSync = object(source.server_sync);
  const appleSync = object(source.apple_sync);
  return {
    ...source,
    vault_id: String(source.vault_id ?? ''),
    created_at: String(source.created_at ?? ''),
    updated_at: String(source.updated_at ?? ''),
    categories: bySortOrder(list(source.categories)),
    projects: bySortOrder(list(source.projects)),
    templates: list(source.templates),
    records: list(source.records),
    recycle_bin: list(source.recycle_bin),
    drafts: list(source.drafts),
    login_history: list(source.login_history),
    reminders: list(source.reminders),
    notification_settings: { ...object(source.notification_settings), telegram_message_safe_mode: true },
    app_lock: { enabled: false, ...object(source.app_lock) } as VaultData['app_lock'],
    backup_settings: { ...backup, local: backupTarget(backup.local), remote: backupTarget(backup.remote) },
    server_sync: { ...serverSync, status: String(serverSync.status ?? 'not_configured') },
    apple_sync: { ...appleSync, status: String(appleSync.status ?? 'disabled') },
  };
}
