// Typed-but-unsaved settings forms, so the frame can ask before they are dropped.
import { useEffect, useRef } from 'react';

export interface SettingsDraft {
  touched(): boolean;
  discard(): void;
}

export class SettingsDrafts {
  private readonly drafts = new Map<string, SettingsDraft>();

  set(id: string, draft: SettingsDraft | null): void {
    if (draft) this.drafts.set(id, draft);
    else this.drafts.delete(id);
  }

  touched(): boolean {
    return [...this.drafts.values()].some((d) => d.touched());
  }

  discardAll(): void {
    for (const d of this.drafts.values()) d.discard();
  }
}

/** Registers a section's form for as long as the section is open. */
export function useSettingsDraft(
  drafts: SettingsDrafts,
  id: string,
  touched: () => boolean,
  discard: () => void,
): void {
  const latest = useRef({ touched, discard });
  latest.current = { touched, discard };
  useEffect(() => {
    drafts.set(id, { touched: () => latest.current.touched(), discard: () => latest.current.discard() });
    return () => drafts.set(id, null);
  }, [drafts, id]);
}
