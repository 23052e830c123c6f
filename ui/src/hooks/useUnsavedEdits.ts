import { useCallback, useRef } from 'react';
import type { ConfirmOptions } from '../views/Modal';
import { UNSAVED_TEXTS, type UnsavedEdits, type UnsavedKind } from '../views/pageContext';

export interface UnsavedEditsApi {
  /** Asks before leaving a view with unsaved edits; true when it may go on (the edits dropped). */
  confirmLeave(): Promise<boolean>;
  /** The view showing editable content registers here (null when it goes). */
  register(edits: UnsavedEdits | null): void;
  /** What kind of edit is unsaved now, if any. */
  kind(): UnsavedKind | null;
  discard(): void;
  /** Keeps what the frame can keep (a record edit as a draft); true when something was kept. */
  keep(): Promise<boolean>;
  /** Drops the registration without asking (the frame went with the vault). */
  forget(): void;
}

/** The edits the open frame has not saved, asked about before they would be lost. */
export function useUnsavedEdits(ask: (options: ConfirmOptions) => Promise<boolean>): UnsavedEditsApi {
  const edits = useRef<UnsavedEdits | null>(null);
  const kind = useCallback(() => edits.current?.kind() ?? null, []);
  const discard = useCallback(() => edits.current?.discard(), []);
  const register = useCallback((next: UnsavedEdits | null) => {
    edits.current = next;
  }, []);
  const keep = useCallback(async () => (await edits.current?.keep?.().catch(() => false)) ?? false, []);
  const forget = useCallback(() => register(null), [register]);
  const confirmLeave = useCallback(async () => {
    const k = kind();
    if (!k) return true;
    const ok = await ask({ title: '内容尚未保存', message: UNSAVED_TEXTS[k].leave, confirmLabel: '继续' });
    if (ok) discard();
    return ok;
  }, [ask, kind, discard]);
  return { confirmLeave, register, kind, discard, keep, forget };
}
