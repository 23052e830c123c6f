// The page holds the vault by revision. `get_vault_changes` answers, from the revision the page
// holds, either the whole view ("full") or a patch: the records its commands touched since (the
// live ones in `records`, the others in `removed_record_ids`) and every other part of the view
// whole, without the field stamps, which the page keeps as they were.
import type { VaultData, VaultRecord } from './types';
import { completeVaultData } from './vaultData';

/** The keys get_vault_changes adds to the view. */
export const CHANGE_KEYS = ['revision', 'full', 'removed_record_ids'] as const;

export interface AppliedChanges {
  vault: VaultData;
  /** The revision the page now holds. */
  revision: number | null;
  /** Whether the whole view came (a revision gap, or nothing held). */
  full: boolean;
}

function viewOf(answer: Record<string, unknown>): Record<string, unknown> {
  const view = { ...answer };
  for (const key of CHANGE_KEYS) delete view[key];
  return view;
}

/**
 * `held` with the answer applied. A record not touched keeps its object, so what the page keeps
 * per record (its search text, its sort keys) stays valid; a new one goes last, as the core adds it.
 */
export function applyVaultChanges(held: VaultData | null, raw: unknown): AppliedChanges {
  const answer = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const revision = typeof answer.revision === 'number' ? answer.revision : null;
  if (answer.full !== false || held === null) {
    return { vault: completeVaultData(viewOf(answer)), revision, full: true };
  }
  const removed = new Set(Array.isArray(answer.removed_record_ids) ? (answer.removed_record_ids as string[]) : []);
  const touched = new Map<string, VaultRecord>();
  for (const record of Array.isArray(answer.records) ? (answer.records as VaultRecord[]) : []) {
    touched.set(record.id, record);
  }
  const records: VaultRecord[] = [];
  for (const record of held.records) {
    if (removed.has(record.id)) continue;
    const replaced = touched.get(record.id);
    if (replaced) {
      records.push(replaced);
      touched.delete(record.id);
    } else {
      records.push(record);
    }
  }
  for (const record of touched.values()) records.push(record);
  const rest = viewOf(answer);
  if ('sync_metadata' in held) rest.sync_metadata = held.sync_metadata;
  const vault = completeVaultData({ ...rest, records });
  return { vault, revision, full: false };
}
