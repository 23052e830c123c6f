// An editor's save against the record as it is now: what the user changed is sent, everything
// else keeps the vault's current value (a sync may have changed it while the editor was open),
// and a value both changed differently is a conflict the user decides.
import { extraFieldLabel } from './extraFields';
import {
  formFromRecord,
  isSecretMarkerKey,
  resumedEditor,
  splitTags,
  type RecordForm,
  type ResumedEditor,
} from './recordForm';
import type { Template, VaultData, VaultDraft, VaultRecord } from './types';

/** The members the editor changes besides fields, compared as text. */
const MEMBERS = ['title', 'category_id', 'template_id', 'project_id', 'favorite', 'tags'] as const;
type Member = (typeof MEMBERS)[number];

export const MEMBER_LABELS: Record<Member, string> = {
  title: '标题',
  category_id: '类目',
  template_id: '模板',
  project_id: '项目',
  favorite: '收藏',
  tags: '标签',
};

/** A conflict: a field key, or a member of `MEMBER_LABELS`. */
export type EditConflict = { kind: 'field'; key: string } | { kind: 'member'; key: Member };

export type ConflictChoice = 'mine' | 'theirs';

export interface EditMerge {
  conflicts: EditConflict[];
  /** The form to send, every conflict decided by `choice`. */
  resolve(choice: ConflictChoice): RecordForm;
}

function memberText(form: RecordForm, member: Member): string {
  if (member === 'tags') return splitTags(form.tags).join('\u0000');
  return String(form[member]);
}

/** An absent field counts as empty, as the core compares them. */
function same(a: string | undefined, b: string | undefined): boolean {
  return (a ?? '') === (b ?? '');
}

/**
 * Three sides: `base` as the editor loaded it, `mine` as edited, `current` as the vault holds it
 * now. A side that did not change takes the other's value; both changed to the same value is no
 * conflict. Without a base (a draft that never kept it) nobody knows which side changed a value:
 * every value that differs is a conflict.
 */
export function mergeEdit(loadedBase: RecordForm | null, mine: RecordForm, current: RecordForm): EditMerge {
  const unknown = loadedBase === null;
  const base = loadedBase ?? current;
  const conflicts: EditConflict[] = [];
  const decide: ((choice: ConflictChoice, out: RecordForm) => void)[] = [];

  for (const member of MEMBERS) {
    const b = memberText(base, member);
    const m = memberText(mine, member);
    const c = memberText(current, member);
    const touched = m !== b;
    if (touched && (unknown || c !== b) && m !== c) conflicts.push({ kind: 'member', key: member });
    decide.push((choice, out) => {
      const takeMine = touched && ((!unknown && c === b) || m === c || choice === 'mine');
      (out as unknown as Record<string, unknown>)[member] = (takeMine ? mine : current)[member];
    });
  }

  const keys = new Set([
    ...Object.keys(base.fields),
    ...Object.keys(mine.fields),
    ...Object.keys(current.fields),
    ...mine.removed_fields,
  ]);
  for (const key of keys) {
    const removed = mine.removed_fields.includes(key) && !(key in mine.fields);
    const b = base.fields[key];
    const c = current.fields[key];
    // A key the form never held (added by a sync) is untouched.
    const m = removed ? undefined : key in mine.fields ? mine.fields[key] : b;
    const touched = removed ? b !== undefined : !same(m, b);
    const agree = removed ? c === undefined || c === '' : same(m, c);
    if (touched && (unknown || !same(c, b)) && !agree) conflicts.push({ kind: 'field', key });
    decide.push((choice, out) => {
      const takeMine = touched && ((!unknown && same(c, b)) || agree || choice === 'mine');
      const value = takeMine ? m : c;
      if (value === undefined) delete out.fields[key];
      else out.fields[key] = value;
    });
  }

  return {
    conflicts,
    resolve(choice) {
      const out: RecordForm = {
        ...mine,
        fields: {},
        removed_fields: [],
        reminder_ids: current.reminder_ids,
        created_at: current.created_at,
        updated_at: current.updated_at,
      };
      for (const step of decide) step(choice, out);
      return out;
    },
  };
}

/** update_record's refusal: the record changed after the save was merged against it. */
export const RECORD_CHANGED = 'record_changed';
/** How often a save merges again after that refusal before it gives up. */
export const MERGE_ATTEMPTS = 3;

export interface SaveAgainstCurrent<R> {
  /** The record as the vault holds it now, and as a form; null: unreadable (the save stops). */
  current(): Promise<{ record: R; form: RecordForm } | null>;
  /**
   * The conflict question; null: back to the editor. `baseUnknown`: a draft that never kept its
   * record. `again`: asked once more because the save after the last answer found the record
   * changed again.
   */
  ask(conflicts: EditConflict[], baseUnknown: boolean, again: boolean): Promise<ConflictChoice | null>;
  /** Sends the merged form with the record it was merged against. */
  save(form: RecordForm, expected: R): Promise<'saved' | 'changed' | 'failed'>;
}

/**
 * An edit saved against the record as it is now. The save names the record it was merged against,
 * so one a sync changed meanwhile (while the question waited) is refused, merged again and, where
 * that raises a conflict, asked again; a value from before the question is never written back.
 */
export async function saveAgainstCurrent<R>(
  base: RecordForm | null,
  mine: RecordForm,
  deps: SaveAgainstCurrent<R>,
): Promise<'saved' | 'changed' | 'failed' | 'cancelled'> {
  let asked = false;
  for (let attempt = 0; attempt < MERGE_ATTEMPTS; attempt++) {
    const current = await deps.current();
    if (!current) return 'cancelled';
    const merge = mergeEdit(base, mine, current.form);
    let choice: ConflictChoice | null = 'mine';
    if (merge.conflicts.length > 0) {
      choice = await deps.ask(merge.conflicts, base === null, asked);
      asked = true;
    }
    if (!choice) return 'cancelled';
    const outcome = await deps.save(merge.resolve(choice), current.record);
    if (outcome !== 'changed') return outcome;
  }
  return 'changed';
}

/** The names a conflict question shows: a member's, a template field's label, else the extra field's. */
export function conflictLabels(conflicts: EditConflict[], templates: Template[], form: RecordForm): string[] {
  const template = templates.find((t) => t.id === form.template_id);
  return conflicts.map((c) =>
    c.kind === 'member'
      ? MEMBER_LABELS[c.key]
      : (template?.fields.find((f) => f.key === c.key)?.label ?? extraFieldLabel(form.fields, c.key)),
  );
}

/** Members a resumed draft takes from the vault when the user left them as loaded. */
const REFRESHED_MEMBERS = ['title', 'category_id', 'project_id', 'favorite', 'tags'] as const;

/**
 * A draft opened again, with the record as the vault holds it now (unmasked, from
 * get_record_for_edit; null when unknown): every value the user left as the editor loaded it shows
 * the current one, and the loaded record moves with it, so the form and its later merges start
 * from what the user sees. The status names what changed meanwhile.
 */
export function resumeDraft(
  draft: VaultDraft,
  vault: VaultData,
  current: VaultRecord | null,
): { editor: ResumedEditor; status: string } {
  const resumed = resumedEditor(draft, vault);
  const plain = '未完成内容已恢复到编辑器';
  const loaded = resumed.loaded;
  if (!loaded || !current || current.id !== loaded.id) return { editor: resumed, status: plain };
  const form: RecordForm = { ...resumed.form, fields: { ...resumed.form.fields } };
  const rebased: VaultRecord = { ...loaded, fields: { ...loaded.fields } };
  const refreshed: EditConflict[] = [];
  const loadedForm = formFromRecord(loaded, vault);
  const currentForm = formFromRecord(current, vault);
  for (const member of REFRESHED_MEMBERS) {
    const b = memberText(loadedForm, member);
    if (memberText(form, member) !== b || memberText(currentForm, member) === b) continue;
    (form as unknown as Record<string, unknown>)[member] = currentForm[member];
    (rebased as unknown as Record<string, unknown>)[member] = current[member];
    refreshed.push({ kind: 'member', key: member });
  }
  const keys = new Set([...Object.keys(loaded.fields), ...Object.keys(current.fields), ...Object.keys(form.fields)]);
  for (const key of keys) {
    if (isSecretMarkerKey(key)) continue;
    const b = loaded.fields[key];
    const c = current.fields[key];
    if (!same(form.fields[key], b) || same(c, b)) continue;
    if (c === undefined) {
      delete form.fields[key];
      delete rebased.fields[key];
    } else {
      form.fields[key] = c;
      rebased.fields[key] = c;
    }
    // The title field and the title member are one thing to the user.
    if (key !== 'title' || !refreshed.some((r) => r.key === 'title')) refreshed.push({ kind: 'field', key });
  }
  if (refreshed.length === 0) return { editor: resumed, status: plain };
  rebased.updated_at = current.updated_at;
  const labels = conflictLabels(refreshed, vault.templates, form)
    .map((l) => `「${l}」`)
    .join('');
  return {
    editor: { ...resumed, form, loaded: rebased, base: formFromRecord(rebased, vault) },
    status: `${plain}；你未改动的${labels}已换成另一台设备同步后的内容`,
  };
}
