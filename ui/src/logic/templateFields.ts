// Keys of fields added in the template editor: never one the template or its records already used.
import type { VaultData } from './types';

const NUMBERED_KEY = /^field_(\d{1,15})$/;

/** N of a key "field_N", else 0. */
export function fieldKeyNumber(key: string): number {
  const m = NUMBERED_KEY.exec(key);
  return m ? Number(m[1]) : 0;
}

/** One above the highest "field_N" among `keys` (a removed field's key is never given again). */
export function nextFieldKey(keys: Iterable<string>): string {
  let highest = 0;
  for (const key of keys) highest = Math.max(highest, fieldKeyNumber(key));
  return `field_${highest + 1}`;
}

/** The field keys records, binned records and drafts of the template hold (markers included, harmless). */
export function keysHeldFor(
  vault: Pick<VaultData, 'records' | 'recycle_bin' | 'drafts'>,
  templateId: string,
): string[] {
  if (!templateId) return [];
  const keys: string[] = [];
  const add = (fields: Record<string, string> | undefined) => keys.push(...Object.keys(fields ?? {}));
  for (const r of vault.records) if (r.template_id === templateId) add(r.fields);
  for (const e of vault.recycle_bin ?? []) if (e.record?.template_id === templateId) add(e.record.fields);
  for (const d of vault.drafts ?? []) if (d.template_id === templateId) add(d.fields);
  return keys;
}
