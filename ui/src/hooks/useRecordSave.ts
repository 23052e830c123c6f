// The editor's save: a new record is added; an edit is merged against the record as it is now and
// sent with it, merged again when the core refuses it as changed meanwhile, and the user asked
// where both sides changed a value.
import type { ReactNode } from 'react';
import * as bridge from '../bridge';
import type { NestedRun } from '../logic/busy';
import { formFromRecord, movedSecrets, recordPayload, validateForm, type RecordForm } from '../logic/recordForm';
import { conflictLabels, RECORD_CHANGED, saveAgainstCurrent, type ConflictChoice } from '../logic/recordMerge';
import type { VaultData, VaultRecord } from '../logic/types';
import { useEditConflictQuestion } from '../views/EditConflictDialog';

/** What the save needs of the open editor. */
export interface SavingEditor {
  form: RecordForm;
  draftId: string;
  /** The record as the editor loaded it (null: new, or a draft that never kept it). */
  base: RecordForm | null;
}

export type SendOutcome = 'saved' | 'changed' | 'failed';

export interface RecordSaveDeps {
  invoke<T>(name: string, args: object): Promise<T>;
  /** The vault the page shows; its templates shape the payload. */
  vault: VaultData;
  /** The vault as it is now (drafts change between renders). */
  currentVault(): VaultData;
  run<T>(label: string, work: (nested: NestedRun) => Promise<T>): Promise<T | undefined>;
  setStatus(text: string): void;
  focusField(key: string): void;
  /** The conflict question by field names; null: back to the editor. */
  ask(labels: string[], baseUnknown: boolean, again?: boolean): Promise<ConflictChoice | null>;
  /** The editor's draft saver: stopped once the record is kept, its draft deleted. */
  autosave: { stop(): void; draftId: string } | null;
  reloadVault(): Promise<VaultData>;
  /** After the reload: the page shows the kept record and closes the editor. */
  saved(recordId: string): void;
  /** The status line after a save. */
  savedStatus(): string;
}

/** Saves the editor's form; every outcome is shown on the status line. */
export async function saveEditor(e: SavingEditor, deps: RecordSaveDeps): Promise<void> {
  const { vault } = deps;
  const problem = validateForm(e.form, vault);
  if (problem) {
    deps.setStatus(problem.message);
    if (problem.fieldKey) deps.focusField(problem.fieldKey);
    return;
  }
  if (!e.form.id) {
    await sendRecord(e, e.form, null, deps);
    return;
  }
  const outcome = await saveAgainstCurrent(e.base, e.form, {
    current: () => currentRecord(e.form.id, deps),
    ask: (conflicts, baseUnknown, again) =>
      deps.ask(conflictLabels(conflicts, vault.templates, e.form), baseUnknown, again),
    save: (form, expected) => sendRecord(e, form, expected, deps),
  });
  if (outcome === 'changed') deps.setStatus('记录在保存时又被同步修改，请再保存一次');
}

async function currentRecord(recordId: string, deps: RecordSaveDeps) {
  try {
    const record = await deps.invoke<VaultRecord>('get_record_for_edit', { recordId });
    return { record, form: formFromRecord(record, deps.currentVault()) };
  } catch (err) {
    deps.setStatus(`记录保存失败：${bridge.errorText(err)}`);
    return null;
  }
}

async function sendRecord(
  e: SavingEditor,
  form: RecordForm,
  expected: VaultRecord | null,
  deps: RecordSaveDeps,
): Promise<SendOutcome> {
  const templateOf = (id: string) => deps.vault.templates.find((t) => t.id === id);
  const template = templateOf(form.template_id);
  const loaded = e.base ? { form: e.base, template: templateOf(e.base.template_id) } : null;
  const { autosave } = deps;
  const outcome = await deps.run('正在加密保存...', async (): Promise<SendOutcome> => {
    try {
      const saved = await deps.invoke<VaultRecord>(form.id ? 'update_record' : 'add_record', {
        record: recordPayload(form, template, loaded),
        // The stored record's digest stands for it: no second copy of its secrets travels.
        ...(expected
          ? expected.edit_digest
            ? { expectedDigest: expected.edit_digest }
            : { expectedRecord: expected }
          : {}),
        ...(form.id ? {} : { movedSecrets: movedSecrets(form) }),
      });
      autosave?.stop();
      const draftId = autosave?.draftId || e.draftId;
      if (draftId) await deps.invoke('delete_draft', { draftId }).catch(() => {});
      await deps.reloadVault();
      deps.saved(saved?.id ?? e.form.id);
      deps.setStatus(deps.savedStatus());
      return 'saved';
    } catch (err) {
      if (bridge.errorText(err).includes(RECORD_CHANGED)) return 'changed';
      deps.setStatus('记录保存失败');
      return 'failed';
    }
  });
  return outcome ?? 'failed';
}

/** The save with its conflict question; `dialog` goes into the page while the question waits. */
export function useRecordSave(deps: Omit<RecordSaveDeps, 'invoke' | 'ask'>): {
  save(e: SavingEditor): Promise<void>;
  dialog: ReactNode;
} {
  const conflictQuestion = useEditConflictQuestion();
  return {
    save: (e) => saveEditor(e, { ...deps, invoke: bridge.invoke, ask: conflictQuestion.ask }),
    dialog: conflictQuestion.dialog,
  };
}
