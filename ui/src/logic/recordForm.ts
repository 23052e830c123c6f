// The record editor's working copy, its fingerprint, checks and the payloads it sends.
import { templateForCategory } from './catalog';
import { isDateText, normalizeDateText } from './dateText';
import { templateExpiryDate } from './expiry';
import type { Category, ReminderInput, Template, VaultData, VaultDraft, VaultRecord } from './types';

/** The import's map from a custom field's key to its source name as written (a JSON object). */
export const FIELD_LABELS_KEY = 'import_field_labels';

/** A template field whose value the page masks. */
export function isSecretField(field: { key: string; sensitive: boolean; field_type: string }): boolean {
  return field.sensitive || field.field_type === 'password';
}

export interface RecordForm {
  id: string;
  category_id: string;
  template_id: string;
  project_id: string;
  title: string;
  fields: Record<string, string>;
  favorite: boolean;
  tags: string;
  reminder_enabled: boolean;
  reminder_at: string;
  reminder_advance_days: number[];
  created_at: string;
  updated_at: string;
  reminder_ids: string[];
  /** Keys the user removed on purpose; every other field of the record is kept. */
  removed_fields: string[];
  /** Keys a template or category change left outside the template in this edit, with a value. */
  left_template?: string[];
  /** Fields beyond the template that were secret in the template they left: shown masked. */
  secret_extra?: string[];
  /** Keys still holding the start value a template gave them in this edit, untouched by the user. */
  defaulted?: string[];
}

export const REMINDER_MESSAGE = '记录即将到期，请检查续费。';
export const EXPIRY_ADVANCE_DAYS = [30, 7, 1];
const MARKER_PREFIX = '__quillmar_secret_field_present__:';

export function isSecretMarkerKey(key: string): boolean {
  return key.startsWith(MARKER_PREFIX);
}

export function hasStoredSecret(fields: Record<string, string>, key: string): boolean {
  return fields[MARKER_PREFIX + key] === '1';
}

export function formFingerprint(form: RecordForm): string {
  const fields = Object.keys(form.fields)
    .sort()
    .map((k) => [k, form.fields[k]]);
  return JSON.stringify([
    fields,
    form.id,
    form.category_id,
    form.template_id,
    form.project_id,
    form.title,
    form.favorite,
    form.tags,
    form.reminder_enabled,
    form.reminder_at,
    form.reminder_advance_days,
  ]);
}

export function isFormEmpty(form: RecordForm): boolean {
  return form.title.trim() === '' && Object.values(form.fields).every((v) => v.trim() === '');
}

function emptyFields(template: Template | undefined): Record<string, string> {
  const fields: Record<string, string> = {};
  for (const f of template?.fields ?? []) fields[f.key] = '';
  if (template?.type === 'free_text' && 'sensitive_content' in fields) fields.sensitive_content = 'true';
  return fields;
}

function filledKeys(fields: Record<string, string>): string[] {
  return Object.keys(fields).filter((k) => fields[k] !== '');
}

/** One field as the user set it: from now on its value is the user's, not a template default. */
export function setFormField(form: RecordForm, key: string, value: string): RecordForm {
  const fields = { ...form.fields, [key]: value };
  const defaulted = form.defaulted?.filter((k) => k !== key);
  return { ...form, fields, ...(key === 'title' ? { title: value } : {}), ...(defaulted ? { defaulted } : {}) };
}

export function newRecordForm(
  vault: Pick<VaultData, 'categories' | 'templates'>,
  selectedCategoryId: string,
  selectedProjectId: string | null,
): RecordForm {
  const category: Category | undefined =
    vault.categories.find((c) => c.id === selectedCategoryId) ?? vault.categories[0];
  const template = templateForCategory(vault, category);
  const fields = emptyFields(template);
  return {
    id: '',
    category_id: category?.id ?? '',
    template_id: template?.id ?? '',
    project_id: selectedProjectId ?? '',
    title: '',
    fields,
    defaulted: filledKeys(fields),
    favorite: false,
    tags: '',
    reminder_enabled: false,
    reminder_at: '',
    reminder_advance_days: [],
    created_at: '',
    updated_at: '',
    reminder_ids: [],
    removed_fields: [],
  };
}

export function formFromRecord(record: VaultRecord, vault: Pick<VaultData, 'reminders' | 'templates'>): RecordForm {
  const template = vault.templates.find((t) => t.id === record.template_id);
  const fields: Record<string, string> = {};
  for (const f of template?.fields ?? []) fields[f.key] = '';
  for (const [k, v] of Object.entries(record.fields ?? {})) if (!isSecretMarkerKey(k)) fields[k] = v;
  const reminder = vault.reminders.find((r) => r.id === record.reminder_ids?.[0]);
  return {
    id: record.id,
    category_id: record.category_id,
    template_id: record.template_id,
    project_id: record.project_id,
    title: record.title,
    fields,
    favorite: record.favorite,
    tags: (record.tags ?? []).join(', '),
    reminder_enabled: record.reminder_enabled,
    reminder_at: reminder?.remind_at ?? '',
    reminder_advance_days: reminder?.advance_days ?? [],
    created_at: record.created_at,
    updated_at: record.updated_at,
    reminder_ids: record.reminder_ids ?? [],
    removed_fields: [],
  };
}

export function formFromDraft(
  draft: VaultDraft,
  vault: Pick<VaultData, 'records' | 'reminders' | 'templates'>,
): RecordForm {
  const source = vault.records.find((r) => r.id === draft.source_record_id);
  const base = source ? formFromRecord(source, vault) : null;
  return {
    id: draft.source_record_id,
    category_id: draft.category_id,
    template_id: draft.template_id,
    project_id: draft.project_id,
    title: draft.title,
    fields: Object.fromEntries(Object.entries(draft.fields ?? {}).filter(([k]) => !isSecretMarkerKey(k))),
    favorite: draft.favorite,
    tags: (draft.tags ?? []).join(', '),
    reminder_enabled: draft.reminder_enabled,
    reminder_at: base?.reminder_at ?? '',
    reminder_advance_days: base?.reminder_advance_days ?? [],
    created_at: base?.created_at ?? '',
    updated_at: base?.updated_at ?? '',
    reminder_ids: base?.reminder_ids ?? [],
    removed_fields: [],
  };
}

/** The content of a note marked "是否敏感内容": masked like a password. */
export function isSensitiveNoteContent(form: RecordForm, template: Template | undefined, key: string): boolean {
  return (
    key === 'content' &&
    form.fields.sensitive_content === 'true' &&
    !!template?.fields.some((f) => f.key === 'sensitive_content')
  );
}

/** The stored label map of fields beyond the template, as an object (empty when unreadable). */
function fieldLabels(fields: Record<string, string>): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(fields[FIELD_LABELS_KEY] ?? '{}');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, string>) : {};
  } catch {
    return {};
  }
}

/**
 * A template change keeps the values of fields the new template has, and the title; a field the
 * form does not hold yet starts as the template says (a free-text note starts sensitive).
 * A filled field of the old template `from` that the new one lacks stays on the record as a field
 * beyond the template, under its old label and, when it was secret, still masked; an empty one,
 * or one still holding the default a template gave it in this edit, goes, removed on purpose so
 * that the save's merge does not bring it back. Fields already beyond the template stay; the
 * label map keeps only labels of fields still beyond the template.
 */
export function changeTemplate(
  form: RecordForm,
  from: Template | undefined,
  template: Template | undefined,
  categoryId?: string,
): RecordForm {
  const defaults = emptyFields(template);
  const fields: Record<string, string> = {};
  const defaulted = new Set(form.defaulted ?? []);
  for (const f of template?.fields ?? []) {
    if (f.key in form.fields) fields[f.key] = form.fields[f.key];
    else {
      fields[f.key] = defaults[f.key];
      if (defaults[f.key] !== '') defaulted.add(f.key);
    }
  }
  const old = new Map((from?.fields ?? []).map((f) => [f.key, f]));
  const labels = fieldLabels(form.fields);
  const left = new Set(form.left_template ?? []);
  const secret = new Set(form.secret_extra ?? []);
  const removed = new Set(form.removed_fields);
  for (const [key, value] of Object.entries(form.fields)) {
    if (key in fields || key === FIELD_LABELS_KEY) continue;
    const field = old.get(key);
    if (field && (value.trim() === '' || defaulted.has(key))) {
      removed.add(key);
      continue;
    }
    fields[key] = value;
    if (!field) continue;
    left.add(key);
    if (isSecretField(field)) secret.add(key);
    if (!(key in labels) && field.label.trim() !== '') labels[key] = field.label;
  }
  const kept = Object.fromEntries(Object.entries(labels).filter(([k]) => k in fields && !(k in defaults)));
  if (Object.keys(kept).length > 0) {
    const text = JSON.stringify(kept);
    fields[FIELD_LABELS_KEY] = JSON.stringify(fieldLabels(form.fields)) === text ? form.fields[FIELD_LABELS_KEY] : text;
  } else if (FIELD_LABELS_KEY in form.fields) {
    // No label left to keep; a text this page cannot read stays as it came.
    if (Object.keys(labels).length > 0 || form.fields[FIELD_LABELS_KEY].trim() === '{}') removed.add(FIELD_LABELS_KEY);
    else fields[FIELD_LABELS_KEY] = form.fields[FIELD_LABELS_KEY];
  }
  const named = new Set(Object.keys(defaults));
  return {
    ...form,
    category_id: categoryId ?? form.category_id,
    template_id: template?.id ?? '',
    fields,
    removed_fields: [...removed].filter((k) => !(k in fields)),
    left_template: [...left].filter((k) => !named.has(k) && k in fields),
    secret_extra: [...secret].filter((k) => !named.has(k)),
    defaulted: [...defaulted].filter((k) => k in fields),
  };
}

/**
 * A category change moves the record and nothing else: an edit keeps its template, fields, their
 * order and labels. A new record takes the category's template, as a new record in that category
 * starts.
 */
export function changeCategory(
  form: RecordForm,
  vault: Pick<VaultData, 'categories' | 'templates'>,
  categoryId: string,
): RecordForm {
  if (form.id !== '') return { ...form, category_id: categoryId };
  const from = vault.templates.find((t) => t.id === form.template_id);
  const category = vault.categories.find((c) => c.id === categoryId);
  return changeTemplate(form, from, templateForCategory(vault, category) ?? from, categoryId);
}

/** The secrets a new record's template changes moved beyond its template: add_record stamps them. */
export function movedSecrets(form: RecordForm): string[] {
  return (form.secret_extra ?? []).filter((k) => (form.fields[k] ?? '').trim() !== '');
}

/** The explicit removal of a field beyond the template. */
export function removeField(form: RecordForm, key: string): RecordForm {
  const fields = { ...form.fields };
  delete fields[key];
  const removed = form.removed_fields.includes(key) ? form.removed_fields : [...form.removed_fields, key];
  const left = form.left_template?.filter((k) => k !== key);
  return { ...form, fields, removed_fields: removed, ...(left ? { left_template: left } : {}) };
}

export interface FormProblem {
  message: string;
  fieldKey?: string;
}

export function validateForm(form: RecordForm, vault: Pick<VaultData, 'categories' | 'templates'>): FormProblem | null {
  if (!vault.categories.some((c) => c.id === form.category_id)) return { message: '请选择类目' };
  const template = vault.templates.find((t) => t.id === form.template_id);
  if (!template) return { message: '请选择模板' };
  if (recordTitle(form) === '') return { message: '标题不能为空', fieldKey: 'title' };
  for (const field of template.fields) {
    if (!field.required) continue;
    const value = field.key === 'title' ? recordTitle(form) : (form.fields[field.key] ?? '');
    if (value.trim() === '') return { message: `${field.label}不能为空`, fieldKey: field.key };
  }
  // A date that is not one would be kept as text no reminder or expiry check can read.
  for (const field of template.fields) {
    if (field.field_type !== 'date') continue;
    if (!isDateText(normalizeDateText(form.fields[field.key] ?? ''))) {
      return { message: INVALID_DATE_TEXT, fieldKey: field.key };
    }
  }
  return null;
}

export const INVALID_DATE_TEXT = '请按 年-月-日 填写一个有效日期';

export function recordTitle(form: RecordForm): string {
  const fromField = form.fields.title ?? '';
  return (fromField.trim() !== '' ? fromField : form.title).trim();
}

export function splitTags(tags: string): string[] {
  return tags
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t !== '');
}

export function expiryReminder(title: string, date: string): ReminderInput {
  return {
    enabled: true,
    title: `${title} 到期提醒`,
    remind_at: `${date}T00:00:00Z`,
    advance_days: [...EXPIRY_ADVANCE_DAYS],
    notify_in_app: true,
    notify_telegram: false,
    message_template: REMINDER_MESSAGE,
  };
}

/** The template's fields (empty where unset), then every other field the form holds, as text. */
function fieldValues(form: RecordForm, template: Template | undefined): Record<string, string> {
  const fields: Record<string, string> = {};
  for (const f of template?.fields ?? []) {
    fields[f.key] = f.key === 'title' ? recordTitle(form) : String(form.fields[f.key] ?? '');
  }
  for (const [key, value] of Object.entries(form.fields)) {
    if (!(key in fields) && !isSecretMarkerKey(key)) fields[key] = String(value ?? '');
  }
  return fields;
}

/** What the record's expiry reminder is made from: its title and expiry date (null: none). */
function reminderSource(form: RecordForm, template: Template | undefined): [string, string | null] {
  return [recordTitle(form), templateExpiryDate({ fields: fieldValues(form, template) }, template)];
}

/**
 * The `record` argument of add_record / update_record. With `loaded` (the record as the editor
 * loaded it, and its template), the reminder is sent only when the edit changed what it is made
 * from: a reminder another device changed meanwhile is otherwise kept as it is.
 */
export function recordPayload(
  form: RecordForm,
  template: Template | undefined,
  loaded: { form: RecordForm; template: Template | undefined } | null = null,
): Record<string, unknown> {
  const title = recordTitle(form);
  const fields = fieldValues(form, template);
  const expiry = templateExpiryDate({ fields }, template);
  const [loadedTitle, loadedExpiry] = loaded ? reminderSource(loaded.form, loaded.template) : ['', null];
  const untouched = loaded !== null && form.id !== '' && loadedTitle === title && loadedExpiry === expiry;
  const payload: Record<string, unknown> = {
    category_id: form.category_id,
    template_id: form.template_id,
    project_id: form.project_id,
    title,
    fields,
    favorite: form.favorite,
    tags: splitTags(form.tags),
    reminder_enabled: expiry !== null,
    reminder: expiry !== null && !untouched ? expiryReminder(title, expiry) : null,
  };
  if (form.id !== '') {
    payload.id = form.id;
    payload.reminder_ids = form.reminder_ids;
    payload.created_at = form.created_at;
    payload.updated_at = form.updated_at;
  }
  return payload;
}

/** The `draft` argument of save_draft. */
export function draftPayload(
  form: RecordForm,
  draftId: string,
  template: Template | undefined,
  now = new Date(),
  loaded: VaultRecord | null = null,
): VaultDraft {
  const stamp = now.toISOString().replace(/\.\d{3}Z$/, 'Z');
  return {
    id: draftId,
    source_record_id: form.id,
    category_id: form.category_id,
    template_id: form.template_id,
    project_id: form.project_id,
    title: form.title.trim() !== '' ? form.title : (form.fields.title ?? ''),
    fields: fieldValues(form, template),
    favorite: form.favorite,
    tags: splitTags(form.tags),
    reminder_enabled: form.reminder_enabled,
    reminder: null,
    created_at: form.created_at || stamp,
    updated_at: stamp,
    base: form.id !== '' ? loaded : null,
  };
}

/** An editor on a resumed draft. */
export interface ResumedEditor {
  form: RecordForm;
  /** The form as the editor started, for the autosave's "nothing changed". */
  start: string;
  /** The record as the draft's editor loaded it; null for a new record, and for an older draft that never kept it. */
  loaded: VaultRecord | null;
  base: RecordForm | null;
}

/**
 * A draft opened again: its edit is merged against the record as its editor loaded it, so a field
 * the user never touched takes the vault's value as it is now.
 */
export function resumedEditor(draft: VaultDraft, vault: VaultData): ResumedEditor {
  const form = formFromDraft(draft, vault);
  const source = draft.source_record_id ? vault.records.find((r) => r.id === draft.source_record_id) : undefined;
  const start = source
    ? formFingerprint(formFromRecord(source, vault))
    : formFingerprint(newRecordForm(vault, draft.category_id, draft.project_id || null));
  const loaded = draft.source_record_id && draft.base ? draft.base : null;
  return { form, start, loaded, base: loaded ? formFromRecord(loaded, vault) : null };
}
