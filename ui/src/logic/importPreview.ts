// The import steps up to the preview: the sources the user can pick, the open panel's filter,
// the preview answer as the page reads it, the mapping the preview suggests, and the order of
// calls from choosing a file to showing its preview.
import { templateTypeLabel } from './catalog';
import { mapImportExportError } from './errors';
import type { Template } from './types';

export type ImportSource =
  | 'chrome_csv'
  | 'edge_csv'
  | 'firefox_csv'
  | 'safari_csv'
  | 'bitwarden_json'
  | 'bitwarden_csv'
  | 'one_password_csv'
  | 'lastpass_csv'
  | 'keepass_csv'
  | 'keepass_xml'
  | 'generic_csv';

export interface ImportSourceInfo {
  value: ImportSource;
  label: string;
  extension: string;
}

export const IMPORT_SOURCES: readonly ImportSourceInfo[] = [
  { value: 'chrome_csv', label: 'Chrome CSV', extension: 'csv' },
  { value: 'edge_csv', label: 'Microsoft Edge CSV', extension: 'csv' },
  { value: 'firefox_csv', label: 'Firefox CSV', extension: 'csv' },
  { value: 'safari_csv', label: 'Safari CSV', extension: 'csv' },
  { value: 'bitwarden_json', label: 'Bitwarden JSON', extension: 'json' },
  { value: 'bitwarden_csv', label: 'Bitwarden CSV', extension: 'csv' },
  { value: 'one_password_csv', label: '1Password CSV', extension: 'csv' },
  { value: 'lastpass_csv', label: 'LastPass CSV', extension: 'csv' },
  { value: 'keepass_csv', label: 'KeePass CSV', extension: 'csv' },
  { value: 'keepass_xml', label: 'KeePass XML', extension: 'xml' },
  { value: 'generic_csv', label: '通用 CSV', extension: 'csv' },
];

export const DEFAULT_IMPORT_SOURCE: ImportSource = 'chrome_csv';

export function importSourceInfo(value: string): ImportSourceInfo {
  return IMPORT_SOURCES.find((s) => s.value === value) ?? IMPORT_SOURCES[0];
}

export const IMPORT_NOTICE = '导出文件通常包含明文密码';
export const IMPORT_ACKNOWLEDGE = '我了解明文文件风险，并确认当前环境安全';
export const MAPPING_NOTE = '敏感示例已遮罩。未知字段默认保留为自定义字段，也可以明确忽略。';
export const PREVIEW_MEMORY_NOTE = '预览只保存在本进程内存中，锁定或退出软件时会被丢弃。';
export const PREVIEW_RUNNING = '正在读取导入文件...';
export const PREVIEW_CLEARED = '导入预览已清除';
/** Shown when the core's answer cannot be read as a preview (its session is dropped too). */
export const PREVIEW_UNREADABLE = mapImportExportError('');

export type MappingTarget =
  'title' | 'username' | 'password' | 'url' | 'notes' | 'totp' | 'folder' | 'tags' | 'custom_field' | 'ignore';

export const MAPPING_TARGETS: readonly { value: MappingTarget; label: string }[] = [
  { value: 'title', label: '标题' },
  { value: 'username', label: '用户名' },
  { value: 'password', label: '密码' },
  { value: 'url', label: '网址' },
  { value: 'notes', label: '备注' },
  { value: 'totp', label: 'TOTP' },
  { value: 'folder', label: '项目/文件夹' },
  { value: 'tags', label: '标签' },
  { value: 'custom_field', label: '创建自定义字段' },
  { value: 'ignore', label: '忽略' },
];

const isMappingTarget = (value: unknown): value is MappingTarget =>
  typeof value === 'string' && MAPPING_TARGETS.some((t) => t.value === value);

export interface ImportIssue {
  row: number;
  code: string;
  message: string;
  blocking: boolean;
}

export interface ImportRecordSample {
  index: number;
  title: string;
  source_type: string;
  username_masked: string;
  url_display: string;
  target_template_type: string;
  /** The template the source names by name (the vault's own export); empty for other sources. */
  target_template_name: string;
  valid: boolean;
}

export interface ImportFieldEntry {
  source_field: string;
  sample_masked: string;
  suggested_target: MappingTarget;
  sensitive: boolean;
  /** Where the reader puts the field by itself (e.g. "卡号"); empty for a field the user maps. */
  placed_as: string;
}

export interface ImportPreview {
  session_id: string;
  source: string;
  source_label: string;
  detected_encoding: string;
  file_size_bytes: number;
  file_hash: string;
  original_count: number;
  importable_count: number;
  invalid_count: number;
  records: ImportRecordSample[];
  fields: ImportFieldEntry[];
  issues: ImportIssue[];
  unknown_fields: string[];
}

/** The page shows at most this many record samples, whatever the answer holds. */
export const PREVIEW_SAMPLE_LIMIT = 100;

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

function readIssue(v: unknown): ImportIssue | null {
  if (!isObject(v)) return null;
  return { row: count(v.row), code: text(v.code), message: text(v.message), blocking: v.blocking === true };
}

function readRecord(v: unknown, position: number): ImportRecordSample | null {
  if (!isObject(v)) return null;
  return {
    index: typeof v.index === 'number' && Number.isInteger(v.index) && v.index >= 0 ? v.index : position,
    title: text(v.title),
    source_type: text(v.source_type),
    username_masked: text(v.username_masked),
    url_display: text(v.url_display),
    target_template_type: text(v.target_template_type),
    target_template_name: text(v.target_template_name),
    valid: v.valid !== false,
  };
}

function readField(v: unknown): ImportFieldEntry | null {
  if (!isObject(v) || typeof v.source_field !== 'string') return null;
  return {
    source_field: v.source_field,
    sample_masked: text(v.sample_masked),
    suggested_target: isMappingTarget(v.suggested_target) ? v.suggested_target : 'custom_field',
    sensitive: v.sensitive === true,
    placed_as: text(v.placed_as).trim(),
  };
}

const present = <T>(v: T | null): v is T => v !== null;

/** The answer of `prepare_import_preview`, or null when it names no session. */
export function readImportPreview(answer: unknown): ImportPreview | null {
  if (!isObject(answer) || typeof answer.session_id !== 'string' || answer.session_id === '') return null;
  return {
    session_id: answer.session_id,
    source: text(answer.source),
    source_label: text(answer.source_label),
    detected_encoding: text(answer.detected_encoding),
    file_size_bytes: count(answer.file_size_bytes),
    file_hash: text(answer.file_hash),
    original_count: count(answer.original_count),
    importable_count: count(answer.importable_count),
    invalid_count: count(answer.invalid_count),
    records: list(answer.records).slice(0, PREVIEW_SAMPLE_LIMIT).map(readRecord).filter(present),
    fields: list(answer.fields).map(readField).filter(present),
    issues: list(answer.issues).map(readIssue).filter(present),
    unknown_fields: list(answer.unknown_fields).filter((f): f is string => typeof f === 'string'),
  };
}

/** Source field to target, as the dry run will send it; it starts from each field's suggestion. */
export type FieldMapping = Record<string, MappingTarget>;

export function initialMapping(fields: readonly ImportFieldEntry[]): FieldMapping {
  const mapping: FieldMapping = {};
  for (const f of fields) mapping[f.source_field] = f.placed_as ? 'ignore' : f.suggested_target;
  return mapping;
}

/** What the mapping column shows for a field the reader places itself. */
export const placedText = (f: Pick<ImportFieldEntry, 'placed_as'>) => `自动导入为：${f.placed_as}`;

/**
 * The template a sample's record will land in, chosen as the import chooses it: the one picked
 * for every record, else the vault's template the source names, else the first of the guessed
 * type, else the first free-text one. Without templates, the guessed type's label.
 */
export function targetTemplateText(
  sample: Pick<ImportRecordSample, 'target_template_type' | 'target_template_name'>,
  templates: readonly Pick<Template, 'id' | 'name' | 'type'>[],
  chosenTemplateId = '',
): string {
  const chosen = chosenTemplateId !== '' ? templates.find((t) => t.id === chosenTemplateId) : undefined;
  const named =
    sample.target_template_name !== '' ? templates.find((t) => t.name === sample.target_template_name) : undefined;
  const target =
    chosen ??
    named ??
    templates.find((t) => t.type === sample.target_template_type) ??
    templates.find((t) => t.type === 'free_text');
  return target?.name ?? templateTypeLabel(sample.target_template_type);
}

/** Bytes, KB or MB with one decimal. */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  // The unit follows the rounded figure, so 1,048,575 bytes read "1.0 MB", not "1024.0 KB".
  const kb = (bytes / 1024).toFixed(1);
  if (Number(kb) < 1024) return `${kb} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** A format problem as listed: by its line when it has one. */
export function issueText(issue: ImportIssue): string {
  return issue.row > 0 ? `第 ${issue.row} 行：${issue.message}` : issue.message;
}

/** Only a blocking issue that names a row keeps a record out (a row-0 issue marks none). */
export const issueBlocksRecord = (issue: ImportIssue) => issue.blocking && issue.row > 0;

export function previewStatusText(preview: ImportPreview): string {
  return `导入预览已生成：${preview.original_count} 条记录，${preview.importable_count} 条可导入`;
}

export interface FileFilterOption {
  name: string;
  extensions: string[];
}

/** The open panel for a source: filtered by its label and file extension. */
export function importPanelOptions(source: string): { title: string; filters: FileFilterOption[] } {
  const info = importSourceInfo(source);
  return { title: '选择导入文件', filters: [{ name: info.label, extensions: [info.extension] }] };
}

export interface PreviewDeps {
  openPanel(options: { title: string; filters: FileFilterOption[] }): Promise<string | null>;
  invoke(name: string, args?: object): Promise<unknown>;
  errorText(error: unknown): string;
}

export type PreviewOutcome =
  { kind: 'cancelled' } | { kind: 'preview'; preview: ImportPreview } | { kind: 'failed'; message: string };

/**
 * The preview shown after a choice: a new one replaces it, a failed one ends it (the core has
 * dropped the previous file's session too), a cancelled choice keeps it.
 */
export function previewAfter(current: ImportPreview | null, outcome: PreviewOutcome): ImportPreview | null {
  if (outcome.kind === 'preview') return outcome.preview;
  return outcome.kind === 'failed' ? null : current;
}

/**
 * Asks for a file of `source` and, once one is chosen, for its preview. `beforePreview` runs
 * after the panel closed with a path (the busy guard's place); an answer that is no preview
 * drops the session it may have left in the core.
 */
export async function choosePreview(
  source: ImportSource,
  deps: PreviewDeps,
  beforePreview: (work: () => Promise<PreviewOutcome>) => Promise<PreviewOutcome | undefined> = (work) => work(),
): Promise<PreviewOutcome> {
  const path = await deps.openPanel(importPanelOptions(source)).catch(() => null);
  if (!path) return { kind: 'cancelled' };
  const outcome = await beforePreview(async () => {
    let answer: unknown;
    try {
      answer = await deps.invoke('prepare_import_preview', { source, filePath: path });
    } catch (e) {
      return { kind: 'failed', message: mapImportExportError(deps.errorText(e)) };
    }
    const preview = readImportPreview(answer);
    if (preview) return { kind: 'preview', preview };
    await deps.invoke('clear_import_preview').catch(() => undefined);
    return { kind: 'failed', message: PREVIEW_UNREADABLE };
  });
  return outcome ?? { kind: 'cancelled' };
}
