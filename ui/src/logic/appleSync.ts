// iCloud Drive device sync as the page sees it: which platforms run its loops, the vault copies
// found in iCloud Drive, and the texts of its outcomes.
import { normalizeVaultPath, samePath, vaultPathKey } from './paths';
import type { VaultData } from './types';
import { upsertEntry, type VaultEntry } from './vaultEntries';

/** Platforms whose core serves the iCloud Drive commands (on Linux a synced folder stands in). */
export const ICLOUD_PLATFORMS = ['macos', 'linux'];

export function icloudSupported(platform: string): boolean {
  return ICLOUD_PLATFORMS.includes(platform);
}

/** The 10-second sync loop: an open vault with iCloud sync switched on. */
export function icloudSyncLoopActive(platform: string, phase: string, enabled: boolean): boolean {
  return icloudSupported(platform) && phase === 'unlocked' && enabled;
}

/** The 10-second discovery loop: while no vault is open (the app lock counts as open). */
export function icloudDiscoveryActive(platform: string, phase: string): boolean {
  return icloudSupported(platform) && phase !== 'unlocked' && phase !== 'app_locked';
}

/** One vault copy found in iCloud Drive (answer of `apple_sync_discover_vaults`). */
export interface CloudVault {
  vault_id: string;
  display_name: string;
  generation: number;
  updated_at: string;
  size_bytes: number;
}

/** The discovery answer in page form; anything that is not a vault with an id is left out. */
export function readCloudVaults(answer: unknown): CloudVault[] {
  if (!Array.isArray(answer)) return [];
  const out: CloudVault[] = [];
  for (const raw of answer) {
    if (!raw || typeof raw !== 'object') continue;
    const v = raw as Record<string, unknown>;
    const id = typeof v.vault_id === 'string' ? v.vault_id : '';
    if (id === '') continue;
    out.push({
      vault_id: id,
      display_name: typeof v.display_name === 'string' ? v.display_name : '',
      generation: Number(v.generation) || 0,
      updated_at: typeof v.updated_at === 'string' ? v.updated_at : '',
      size_bytes: Number(v.size_bytes) || 0,
    });
  }
  return out;
}

/** Said when the sync folder exists and its listing failed without a cause of its own. */
export const DISCOVERY_FAILED_TEXT = '无法列出同步文件夹中的保险箱，之后会自动重试';

/** What the entry screen says about a failed listing: the core's cause (a linked or unusable
 *  coordination folder, say), or nothing where no sync folder was made, which is the normal case
 *  of a computer without folder sync. */
export function discoveryProblemText(error: string): string {
  const text = error.replace(/^\s*Error:\s*/, '').trim();
  if (text.startsWith('同步文件夹不可用')) return '';
  return /[\u4e00-\u9fff]/.test(text) ? text : DISCOVERY_FAILED_TEXT;
}

/** The folder's vaults that no entry of this computer opens already: a vault this computer owns
 *  or took from the folder is opened from its own entry, never offered again (with 删除). */
export function cloudVaultsToOffer(cloud: CloudVault[], entries: Pick<VaultEntry, 'vault_id'>[]): CloudVault[] {
  const local = new Set(entries.map((e) => e.vault_id).filter((id) => id !== ''));
  return cloud.filter((v) => !local.has(v.vault_id));
}

export function cloudVaultName(vault: Pick<CloudVault, 'vault_id' | 'display_name'>): string {
  const name = vault.display_name.trim();
  return name !== '' ? name : `同步文件夹保险箱 ${vault.vault_id.slice(0, 8)}`;
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB'];

/** A byte count in B, KB, MB or GB; one decimal below 10 (whole bytes never have one). */
export function formatSize(bytes: number): string {
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  let text = value.toFixed(1);
  if (Number(text) >= 10) {
    const whole = Math.round(value);
    // 1023.6 KB reads better as 1.0 MB than as 1024 KB.
    if (whole >= 1024 && unit < SIZE_UNITS.length - 1) return `1.0 ${SIZE_UNITS[unit + 1]}`;
    text = String(whole);
  }
  return `${text} ${SIZE_UNITS[unit]}`;
}

/** `knownVaultPaths` of an import: the selected path, then every entry's path, normalised,
 *  each file once (paths compare without letter case). */
export function knownVaultPaths(selectedPath: string, entries: Pick<VaultEntry, 'path'>[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const path of [selectedPath, ...entries.map((e) => e.path)]) {
    if (String(path ?? '').trim() === '') continue;
    const normalized = normalizeVaultPath(path);
    const key = vaultPathKey(normalized);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(normalized);
  }
  return out;
}

/** Answer of `apple_sync_import_vault`. */
export interface CloudImportResult {
  path: string;
  vault_id: string;
  display_name: string;
  generation: number;
  action: string;
  duplicate_paths: string[];
}

export function readImportResult(answer: unknown): CloudImportResult | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  const path = typeof a.path === 'string' ? a.path : '';
  if (path.trim() === '') return null;
  return {
    path,
    vault_id: typeof a.vault_id === 'string' ? a.vault_id : '',
    display_name: typeof a.display_name === 'string' ? a.display_name : '',
    generation: Number(a.generation) || 0,
    action: typeof a.action === 'string' ? a.action : '',
    duplicate_paths: Array.isArray(a.duplicate_paths)
      ? a.duplicate_paths.filter((p): p is string => typeof p === 'string')
      : [],
  };
}

export function importStatusText(action: string, generation: number): string {
  switch (action) {
    case 'updated_from_cloud':
      return `同步文件夹中的副本较新，已用第 ${generation} 版更新原保险箱，请输入原主密码解锁。`;
    case 'kept_local':
      return `本地第 ${generation} 版不低于同步文件夹中的副本，已保留本地最新版本。`;
    default:
      return '首次发现，已创建本地保险箱入口；请输入原主密码解锁。';
  }
}

/**
 * The entry list after an import, and the path to select: entries at the duplicate paths are
 * dropped and the answer's path becomes an entry. An entry that already stands for that file keeps
 * its path and name; a new one is named after the vault's display name (or its file when it has
 * none). `resolved` maps entry ids to the full paths the core resolved for relative entry paths,
 * so that "vault.enc" and the absolute path the core answers count as one file.
 */
export function entriesAfterImport(
  entries: VaultEntry[],
  result: Pick<CloudImportResult, 'path' | 'display_name' | 'duplicate_paths'>,
  resolved: Record<string, string> = {},
  now = new Date(),
): { entries: VaultEntry[]; path: string } {
  const sameFile = (e: VaultEntry, path: string) =>
    samePath(e.path, path) || (resolved[e.id] !== undefined && samePath(resolved[e.id], path));
  const kept = entries.filter((e) => sameFile(e, result.path) || !result.duplicate_paths.some((d) => sameFile(e, d)));
  const existing = kept.find((e) => sameFile(e, result.path));
  const path = existing ? existing.path : normalizeVaultPath(result.path);
  const name = existing ? existing.name : result.display_name.trim();
  return { entries: upsertEntry(kept, name !== '' ? { path, name } : { path }, now), path };
}

/** Entry paths the core resolves against its own folder (relative ones). */
export function isRelativeVaultPath(path: string): boolean {
  return !/^([A-Za-z]:|\/)/.test(normalizeVaultPath(path));
}

/** Outcome of the switch. */
export function switchStatusText(enabled: boolean, answer: unknown): string {
  if (!enabled) return '同步文件夹设备同步已关闭；同步文件夹中已有的加密副本不会自动删除';
  const a = (answer ?? {}) as Record<string, unknown>;
  return a.uploaded === true || a.merged === true
    ? '同步文件夹设备同步已开启，当前加密保险箱已安全同步'
    : '同步文件夹设备同步已开启';
}

/** Outcome of "立即同步". */
/** What the pass wants the user to know besides its outcome (conflict versions set aside). */
const passNotice = (a: Record<string, unknown>): string =>
  typeof a.notice === 'string' && a.notice !== '' ? a.notice : '';

const withNotice = (text: string, notice: string): string => (notice ? `${text}。${notice}` : text);

export function syncNowStatusText(answer: unknown): string {
  const a = (answer ?? {}) as Record<string, unknown>;
  const generation = Number(a.generation) || 0;
  return withNotice(
    a.merged === true ? `已合并跨设备修改并同步，第 ${generation} 版` : `同步文件夹设备同步完成，第 ${generation} 版`,
    passNotice(a),
  );
}

/** What a periodic pass asks of the page: reload when it merged or uploaded; a status when it merged
 *  what the user keeps (`changed`, known once reloaded) or set conflict versions aside. */
export function periodicPassEffect(
  answer: unknown,
  shown?: VaultData['apple_sync'],
  changed = true,
): { reload: boolean; status: string | null } {
  const a = (answer ?? {}) as Record<string, unknown>;
  const merged = a.merged === true;
  // A pass that worked after a failed one: the panel still shows the failure. The first pass on
  // this computer (a vault found in the folder arrives switched on) brings its first sync time.
  const stale =
    shown !== undefined &&
    ((typeof a.status === 'string' && a.status !== shown.status) ||
      (typeof a.last_sync_at === 'string' && a.last_sync_at !== '' && a.last_sync_at !== (shown.last_sync_at ?? '')));
  const notice = passNotice(a);
  return {
    reload: merged || a.uploaded === true || stale,
    status: merged && changed ? withNotice('已自动合并另一台电脑上的加密保险箱修改', notice) : notice || null,
  };
}

/** Whether a merge changed what the user keeps in the vault. The core also merges when only sync
 *  bookkeeping differs (another computer published the same content), which is no news. */
export function vaultContentChanged(before: VaultData | null, after: VaultData | null): boolean {
  if (!before || !after) return true;
  const content = (v: VaultData) =>
    JSON.stringify([v.records, v.categories, v.projects, v.templates, v.recycle_bin, v.reminders]);
  return content(before) !== content(after);
}

/** After a failed periodic pass the core marks the vault pending: the panel reloads to show
 *  it unless it already does. */
export function failedPassNeedsReload(shown: VaultData['apple_sync'] | undefined): boolean {
  return shown !== undefined && shown.enabled === true && shown.pending !== true;
}

/** The state line of the panel: never "synced" beside a sync that has not happened yet. */
export function appleSyncStateText(settings: VaultData['apple_sync']): string {
  if (settings.enabled !== true) return '未开启';
  const synced = typeof settings.last_sync_at === 'string' && settings.last_sync_at !== '';
  switch (settings.status) {
    case 'synced':
      return synced ? '已同步' : '等待首次同步';
    case 'pending':
      return '等待同步';
    default:
      return '已开启';
  }
}
