// Expiry dates of records: the template's expiry date field, and the wider list rule.
import type { Template, VaultRecord } from './types';

const DATE_AT_START = /^(\d{4})-(\d{2})-(\d{2})/;

export function isExpiryField(key: string, label: string): boolean {
  const k = key.toLowerCase();
  return (
    ['expire', 'expiry', 'expires', 'due', 'valid_until'].some((n) => k.includes(n)) ||
    ['到期', '有效期', '过期'].some((n) => label.includes(n))
  );
}

/** The date (YYYY-MM-DD) of the template's first expiry date field that holds one. */
export function templateExpiryDate(record: Pick<VaultRecord, 'fields'>, template: Template | undefined): string | null {
  if (!template) return null;
  for (const field of template.fields) {
    if (field.field_type !== 'date' || !isExpiryField(field.key, field.label)) continue;
    const match = DATE_AT_START.exec(record.fields[field.key] ?? '');
    if (match) return match[0];
  }
  return null;
}

const LIST_EXPIRY_KEYS = [
  'expires',
  'expiry',
  'expire',
  'expired',
  'valid_until',
  'renewal',
  '到期',
  '过期',
  '有效期',
  '续费',
];

function localMidnight(date: string): number {
  const m = DATE_AT_START.exec(date);
  if (!m) return NaN;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime();
}

/** The expiry time of a record for the list (filter and sort), or null. */
export function recordExpiryTime(record: VaultRecord, template: Template | undefined): number | null {
  const own = templateExpiryDate(record, template);
  if (own) return localMidnight(own);
  let earliest: number | null = null;
  for (const [key, value] of Object.entries(record.fields)) {
    const k = key.toLowerCase();
    if (!LIST_EXPIRY_KEYS.some((n) => k.includes(n))) continue;
    const t = localMidnight(value.trim());
    if (Number.isFinite(t) && (earliest === null || t < earliest)) earliest = t;
  }
  return earliest;
}
