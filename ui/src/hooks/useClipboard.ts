import { useCallback, useEffect, useMemo, useState, type MutableRefObject } from 'react';
import * as bridge from '../bridge';
import { ClipboardGuard, type CoreClearing } from '../logic/clipboard';
import type { Preferences } from '../logic/storage';
import { subscription } from './subscription';

export interface ClipboardApi {
  /** The running clear countdown ('' when none). */
  countdown: string;
  copySecret(recordId: string, fieldKey: string): Promise<void>;
  copyPlain(value: string): Promise<void>;
  /** Wipes a guarded value now (the lock does). */
  clearNow(): Promise<void>;
}

/** Copies to the clipboard, each copy wiped after the configured time. */
export function useClipboard(setStatus: (text: string) => void, prefsRef: MutableRefObject<Preferences>): ClipboardApi {
  const [countdown, setCountdown] = useState('');
  const clipboard = useMemo(
    () =>
      new ClipboardGuard(
        { write: (t) => bridge.clipboardWrite(t), read: () => bridge.clipboardRead() },
        setStatus,
        setCountdown,
      ),
    [setStatus],
  );

  // The core clears a secret it copied and says what it found.
  useEffect(
    () =>
      subscription(() =>
        bridge.listen('quillmar://clipboard-cleared', (payload) => {
          const outcome = (payload as { outcome?: CoreClearing } | null)?.outcome;
          if (outcome) clipboard.coreCleared(outcome);
        }),
      ),
    [clipboard],
  );

  const copySecret = useCallback(
    async (recordId: string, fieldKey: string) => {
      try {
        // The core writes the clipboard and clears it: the secret never comes to the page.
        const answer = await bridge.invoke<{ clearAfterSeconds: number }>('copy_sensitive_field', {
          recordId,
          fieldKey,
          clearAfterSeconds: prefsRef.current.clipboardClearSeconds,
        });
        clipboard.copiedByCore(Number(answer?.clearAfterSeconds ?? prefsRef.current.clipboardClearSeconds));
      } catch (e) {
        setStatus(`复制失败：${bridge.errorText(e)}`);
      }
    },
    [clipboard, prefsRef, setStatus],
  );

  const copyPlain = useCallback(
    async (value: string) => {
      try {
        await clipboard.copy(value, prefsRef.current.clipboardClearSeconds);
      } catch {
        setStatus('复制失败，请重试');
      }
    },
    [clipboard, prefsRef, setStatus],
  );

  const clearNow = useCallback(() => clipboard.clearNow(), [clipboard]);
  return { countdown, copySecret, copyPlain, clearNow };
}
