// The vault-entry list kept in local storage: one entry per vault file of this device.
import { DEFAULT_VAULT_NAME, DEFAULT_VAULT_PATH, REMOTE_UNLOCK_BASE_URL, SERVER_SYNC_BASE_URL } from './constants';
import { normalizeVaultPath, samePath, vaultFileStem, vaultPathKey } from './paths';
import { KEYS, type KeyValueStore } from './storage';

export interface VaultEntry {
  id: string;
  name: string;
  path: string;
  updated_at: string;
  remote_unlock_enabled: boolean;
  remote_unlock_server_url: string;
  remote_unlock_account_id: string;
  remote_unlock_vault_id: string;
  server_sync_enabled: boolean;
  server_sync_server_url: string;
  server_sync_account_id: string;
  server_sync_vault_id: string;
  /** The document's own vault id once the vault was opened here; empty before. */
  vault_id: string;
}

// "默认保险库": the default vault's name in entries stored before the one term.
export const PLACEHOLDER_NAMES = ['新保险箱', DEFAULT_VAULT_NAME, '默认保险库'];

export function isPlaceholderEntry(entry: VaultEntry): boolean {
  return PLACEHOLDER_NAMES.includes(entry.name);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function makeEntry(fields: Partial<VaultEntry> & { path: string }, now = new Date()): VaultEntry {
  return normalizeEntry({ updated_at: now.toISOString(), ...fields }) as VaultEntry;
}

/** One entry in its normal form, or null when the value is not an entry at all. */
export function normalizeEntry(raw: unknown): VaultEntry | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const source = raw as Record<string, unknown>;
  const path = normalizeVaultPath(text(source.path));
  const name = text(source.name).trim() !== '' ? text(source.name).trim() : vaultFileStem(path) || '保险箱';
  const remote = source.remote_unlock_enabled === true;
  const sync = source.server_sync_enabled === true;
  return {
    id: vaultPathKey(path),
    name,
    path,
    updated_at: text(source.updated_at),
    remote_unlock_enabled: remote,
    remote_unlock_server_url: remote ? REMOTE_UNLOCK_BASE_URL : '',
    remote_unlock_account_id: text(source.remote_unlock_account_id),
    remote_unlock_vault_id: text(source.remote_unlock_vault_id),
    server_sync_enabled: sync,
    server_sync_server_url: sync ? SERVER_SYNC_BASE_URL : '',
    server_sync_account_id: text(source.server_sync_account_id),
    server_sync_vault_id: text(source.server_sync_vault_id),
    vault_id: text(source.vault_id),
  };
}

export function entryTime(entry: VaultEntry): number {
  const t = Date.parse(entry.updated_at);
  return Number.isFinite(t) ? t : 0;
}

/** Collapses duplicates by id (the later `updated_at` wins; on a tie the later one in the list)
 *  and orders the list newest first. */
export function collapseEntries(entries: VaultEntry[]): VaultEntry[] {
  const byId = new Map<string, VaultEntry>();
  for (const entry of entries) {
    const existing = byId.get(entry.id);
    if (!existing || entryTime(entry) >= entryTime(existing)) {
      byId.delete(entry.id);
      byId.set(entry.id, entry);
    }
  }
  return [...byId.values()].sort((a, b) => entryTime(b) - entryTime(a));
}

export function defaultEntry(now = new Date()): VaultEntry {
  return makeEntry({ name: DEFAULT_VAULT_NAME, path: DEFAULT_VAULT_PATH }, now);
}

export interface StoredEntries {
  entries: VaultEntry[];
  /** Whether a list was stored at all (start-up treats the two cases differently). */
  stored: boolean;
}

export function readEntries(store: KeyValueStore, now = new Date()): StoredEntries {
  const raw = store.getItem(KEYS.profiles);
  if (raw === null) return { entries: [defaultEntry(now)], stored: false };
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    parsed = null;
  }
  if (!Array.isArray(parsed)) return { entries: [defaultEntry(now)], stored: true };
  const entries = collapseEntries(parsed.map(normalizeEntry).filter((e): e is VaultEntry => e !== null));
  writeEntries(store, entries);
  return { entries, stored: true };
}

export function writeEntries(store: KeyValueStore, entries: VaultEntry[]): VaultEntry[] {
  const list = collapseEntries(entries);
  if (list.length === 0) {
    store.removeItem(KEYS.profiles);
    store.removeItem(KEYS.lastSelectedPath);
    return list;
  }
  store.setItem(KEYS.profiles, JSON.stringify(list));
  return list;
}

/** Adds the entry or updates the one with the same path, stamping it now. */
export function upsertEntry(
  entries: VaultEntry[],
  fields: Partial<VaultEntry> & { path: string },
  now = new Date(),
): VaultEntry[] {
  const key = vaultPathKey(fields.path);
  const existing = entries.find((e) => e.id === key);
  const merged = makeEntry({ ...(existing ?? {}), ...fields, updated_at: now.toISOString() }, now);
  return collapseEntries([...entries.filter((e) => e.id !== key), merged]);
}

/** The remote-unlock and hosted-sync identities an opened vault's document gives its entry; the
 *  remote ids the document leaves blank come from `known`. A restored vault is remote-assisted,
 *  so its entry must say so for the next unlock to ask for the key share. */
export function openedVaultIdentities(
  data: { vault_id?: unknown; remote_unlock?: unknown; server_sync?: unknown },
  known?: Partial<VaultEntry>,
): Partial<VaultEntry> {
  const remote = (data.remote_unlock ?? {}) as Record<string, unknown>;
  const sync = (data.server_sync ?? {}) as Record<string, unknown>;
  return {
    remote_unlock_enabled: remote.enabled === true,
    remote_unlock_account_id: String(remote.account_id ?? known?.remote_unlock_account_id ?? ''),
    remote_unlock_vault_id: String(remote.vault_id ?? known?.remote_unlock_vault_id ?? ''),
    server_sync_enabled: sync.enabled === true,
    server_sync_account_id: String(sync.account_id ?? ''),
    server_sync_vault_id: String(sync.vault_id ?? ''),
    vault_id: typeof data.vault_id === 'string' ? data.vault_id : String(known?.vault_id ?? ''),
  };
}

export function removeEntry(entries: VaultEntry[], path: string): VaultEntry[] {
  const key = vaultPathKey(path);
  return entries.filter((e) => e.id !== key);
}

export function findEntry(entries: VaultEntry[], path: string): VaultEntry | undefined {
  const key = vaultPathKey(path);
  return entries.find((e) => e.id === key);
}

export function readLastSelected(store: KeyValueStore): string | null {
  return store.getItem(KEYS.lastSelectedPath);
}

export function writeLastSelected(store: KeyValueStore, path: string): void {
  store.setItem(KEYS.lastSelectedPath, normalizeVaultPath(path));
}

/** Start-up choice: the stored selection, else the first entry, else the default entry. */
export function initialSelection(entries: VaultEntry[], lastSelected: string | null): VaultEntry {
  if (lastSelected !== null) {
    const match = findEntry(entries, lastSelected);
    if (match) return match;
  }
  return entries[0] ?? defaultEntry();
}

/**
 * Entries whose absolute path the core now resolves to another place (the application's data
 * folder moved to where this system keeps such folders) take that place, so the list and the
 * files agree again. `moved` maps an old entry id to its new path; empty when nothing moved.
 */
export async function followMovedEntries(
  entries: VaultEntry[],
  resolve: (path: string) => Promise<string>,
): Promise<{ entries: VaultEntry[]; moved: Record<string, string> }> {
  const moved: Record<string, string> = {};
  const next = await Promise.all(
    entries.map(async (entry) => {
      if (!entry.path.startsWith('/')) return entry;
      const resolved = normalizeVaultPath(await resolve(entry.path).catch(() => entry.path));
      if (resolved === '' || samePath(resolved, entry.path)) return entry;
      moved[entry.id] = resolved;
      return makeEntry({ ...entry, path: resolved });
    }),
  );
  return { entries: next, moved };
}

/** A restored vault's entry name: the display name its file's header holds, else the account. */
export function restoredVaultName(header: unknown, account: string): string {
  const name = typeof header === 'string' ? header.trim() : '';
  return name !== '' ? name : account;
}
