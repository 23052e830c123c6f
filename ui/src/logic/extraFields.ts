// Fields a record holds beyond what its template names (an import's TOTP secret, folder and
// custom fields): which they are and the labels they show under.
import { FIELD_LABELS_KEY, isSecretMarkerKey } from './recordForm';
import type { Template } from './types';

export { FIELD_LABELS_KEY };

const KNOWN_LABELS: Record<string, string> = {
  totp: 'TOTP 密钥',
  otp: '一次性密码',
  import_folder: '文件夹',
  import_source: '导入来源',
  import_source_id: '来源编号',
  import_file_hash: '导入文件摘要',
  title: '标题',
  username: '用户名',
  password: '密码',
  url: '网址',
  notes: '备注',
};

/** An import's bookkeeping that tells its records apart on a later import: kept, never shown as a field.
 *  Where a record came from is shown apart from the user's fields (`importedFrom`) and not edited. */
const BOOKKEEPING_KEYS = new Set([FIELD_LABELS_KEY, 'import_source', 'import_source_id', 'import_file_hash']);

/** The source an import named for the record ("Chrome CSV"), or ''. */
export function importedFrom(fields: Record<string, string>): string {
  return (fields.import_source ?? '').trim();
}

/** The keys of `fields` the template does not name, in the record's order; markers and bookkeeping left out. */
export function extraFieldKeys(fields: Record<string, string>, template: Template | undefined): string[] {
  const named = new Set((template?.fields ?? []).map((f) => f.key));
  return Object.keys(fields).filter((k) => !named.has(k) && !isSecretMarkerKey(k) && !BOOKKEEPING_KEYS.has(k));
}

function importedLabels(fields: Record<string, string>): Record<string, string> {
  const text = fields[FIELD_LABELS_KEY];
  if (!text) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
    return Object.fromEntries(
      Object.entries(parsed as Record<string, unknown>).filter(
        (e): e is [string, string] => typeof e[1] === 'string' && e[1].trim() !== '',
      ),
    );
  } catch {
    return {};
  }
}

/** The label of a field beyond the template: the source name an import kept, a known name, else the key. */
export function extraFieldLabel(fields: Record<string, string>, key: string): string {
  return importedLabels(fields)[key] ?? KNOWN_LABELS[key] ?? key;
}
