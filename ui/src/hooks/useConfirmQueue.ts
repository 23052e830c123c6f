import { useCallback, useState } from 'react';
import type { ConfirmOptions } from '../views/Modal';

interface PendingConfirm {
  options: ConfirmOptions;
  resolve: (ok: boolean) => void;
}

export interface ConfirmQueue {
  /** Queues a confirmation; resolves with the user's answer once it was shown and answered. */
  ask(options: ConfirmOptions): Promise<boolean>;
  /** The confirmation on screen, if any. */
  current: ConfirmOptions | null;
  /** Changes with every queued or answered confirmation, so each one gets a fresh dialog. */
  key: number;
  answer(ok: boolean): void;
}

/** Confirmations asked from anywhere in the page, shown one at a time in order. */
export function useConfirmQueue(): ConfirmQueue {
  const [queue, setQueue] = useState<PendingConfirm[]>([]);
  const ask = useCallback(
    (options: ConfirmOptions) => new Promise<boolean>((resolve) => setQueue((q) => [...q, { options, resolve }])),
    [],
  );
  const top = queue[0];
  return {
    ask,
    current: top?.options ?? null,
    key: queue.length,
    answer(ok) {
      top?.resolve(ok);
      setQueue((q) => q.slice(1));
    },
  };
}
