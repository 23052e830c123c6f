import { useCallback, useRef, useState, type MutableRefObject } from 'react';
import * as bridge from '../bridge';
import type { Preferences } from '../logic/storage';
import type { ConfirmOptions } from '../views/Modal';
import { revealKey } from '../views/pageContext';

export interface RevealedSecrets {
  /** Shown values by revealKey(record, field). */
  revealed: Record<string, string>;
  reveal(recordId: string, fieldKey: string): Promise<void>;
  hideRevealed(recordId: string, fieldKey: string): void;
  forgetRevealed(): void;
  /** Stops the hide timers and keeps what is shown (the lock hides it with the vault). */
  cancelTimers(): void;
}

/** Sensitive values shown on request, each hidden again after the configured time. */
export function useRevealedSecrets(
  ask: (options: ConfirmOptions) => Promise<boolean>,
  setStatus: (text: string) => void,
  prefsRef: MutableRefObject<Preferences>,
): RevealedSecrets {
  const [revealed, setRevealed] = useState<Record<string, string>>({});
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const cancelTimers = useCallback(() => {
    for (const t of timers.current.values()) clearTimeout(t);
    timers.current.clear();
  }, []);

  const forgetRevealed = useCallback(() => {
    cancelTimers();
    setRevealed({});
  }, [cancelTimers]);

  const hideRevealed = useCallback((recordId: string, fieldKey: string) => {
    const key = revealKey(recordId, fieldKey);
    const t = timers.current.get(key);
    if (t) clearTimeout(t);
    timers.current.delete(key);
    setRevealed((r) => {
      const next = { ...r };
      delete next[key];
      return next;
    });
  }, []);

  const reveal = useCallback(
    async (recordId: string, fieldKey: string) => {
      const ok = await ask({
        title: '显示敏感内容',
        message: '即将显示敏感内容，请确认周围环境安全。',
        confirmLabel: '显示',
      });
      if (!ok) return;
      try {
        const value = await bridge.invoke<string>('reveal_sensitive_field', { recordId, fieldKey });
        const key = revealKey(recordId, fieldKey);
        const old = timers.current.get(key);
        if (old) clearTimeout(old);
        setRevealed((r) => ({ ...r, [key]: String(value ?? '') }));
        timers.current.set(
          key,
          setTimeout(() => hideRevealed(recordId, fieldKey), prefsRef.current.revealSeconds * 1000),
        );
      } catch (e) {
        setStatus(`显示失败：${bridge.errorText(e)}`);
      }
    },
    [ask, setStatus, prefsRef, hideRevealed],
  );

  return { revealed, reveal, hideRevealed, forgetRevealed, cancelTimers };
}
