import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import * as bridge from '../../bridge';
import { DraftAutosave } from '../../logic/draftAutosave';
import { draftPayload, type RecordForm } from '../../logic/recordForm';
import type { VaultData, VaultDraft, VaultRecord } from '../../logic/types';

export interface EditorState {
  form: RecordForm;
  start: string;
  draftId: string;
  /** The record as the editor loaded it; a save sends only what changed since (null: new, or a draft that never kept it). */
  base: RecordForm | null;
  /** The same record as the core answered it, kept with the editor's drafts. */
  loaded: VaultRecord | null;
}

interface Options {
  vaultRef: { current: VaultData };
  setVault(vault: VaultData): void;
  busyRef: { current: boolean };
  setStatus(text: string): void;
}

/**
 * The record editor's session: its state, where focus goes back when it closes, and its draft
 * autosave.
 */
export function useEditorSession({ vaultRef, setVault, busyRef, setStatus }: Options) {
  // Drafts change in the core without a reload; keep the page's list (and its count) in step.
  const setDrafts = useCallback(
    (update: (drafts: VaultDraft[]) => VaultDraft[]) => {
      const v = vaultRef.current;
      const next = { ...v, drafts: update(v.drafts) };
      vaultRef.current = next;
      setVault(next);
    },
    [setVault, vaultRef],
  );
  const [editor, setEditor] = useState<EditorState | null>(null);
  const editorRef = useRef(editor);
  editorRef.current = editor;
  // Where focus was when the editor opened; it goes back there when the editor closes.
  const editorOpener = useRef<HTMLElement | null>(null);
  const openEditor = (state: EditorState) => {
    if (!editorRef.current) {
      const active = document.activeElement;
      editorOpener.current = active instanceof HTMLElement && active !== document.body ? active : null;
    }
    setEditor(state);
  };
  const editorOpen = editor !== null;
  useEffect(() => {
    if (editorOpen) return undefined;
    const frame = requestAnimationFrame(() => {
      const active = document.activeElement;
      // Focus the user moved on purpose (another record, a view) stays where it is.
      if (active && active !== document.body && active.isConnected) return;
      const opener = editorOpener.current;
      editorOpener.current = null;
      const target =
        (opener?.isConnected ? opener : null) ??
        document.querySelector<HTMLElement>('.detail-pane .edit-record') ??
        document.querySelector<HTMLElement>('.frame-header .new-record');
      target?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [editorOpen]);

  // ---- draft autosave ----
  // A new saver per editing session (an editor opened, or one on another start); it reads the
  // current form through the ref.
  const editStart = editor?.start;
  const autosave = useMemo(() => {
    if (editStart === undefined) return null;
    return new DraftAutosave(
      {
        form: () => editorRef.current!.form,
        startFingerprint: () => editorRef.current!.start,
        isBusy: () => busyRef.current,
        saveDraft: async (draftId, form) => {
          const template = vaultRef.current.templates.find((t) => t.id === form.template_id);
          const loaded = editorRef.current?.loaded ?? null;
          const saved = await bridge.invoke<VaultDraft>('save_draft', {
            draft: draftPayload(form, draftId, template, new Date(), loaded),
          });
          setEditor((e) => (e ? { ...e, draftId: saved.id } : e));
          setDrafts((drafts) => [...drafts.filter((d) => d.id !== saved.id), { ...saved, fields: {}, base: null }]);
          return saved;
        },
        deleteDraft: async (draftId) => {
          await bridge.invoke('delete_draft', { draftId });
          setEditor((e) => (e ? { ...e, draftId: '' } : e));
          setDrafts((drafts) => drafts.filter((d) => d.id !== draftId));
        },
        setStatus,
      },
      editorRef.current?.draftId ?? '',
    );
  }, [editStart, setDrafts, setStatus, busyRef, vaultRef]);
  useEffect(() => () => autosave?.stop(), [autosave]);

  const changeForm = (form: RecordForm) => {
    setEditor((e) => (e ? { ...e, form } : e));
    editorRef.current = editorRef.current ? { ...editorRef.current, form } : null;
    autosave?.changed();
  };

  return { editor, editorRef, setEditor, openEditor, autosave, changeForm };
}
