import { useCallback, useEffect, useState } from 'react';
import * as bridge from '../bridge';
import {
  dismissReplacedValue,
  listReplacedValues,
  replacedErrorText,
  takeBackReplacedValue,
  takenBackText,
  type ReplacedValue,
} from '../logic/replacedValues';
import type { VaultData } from '../logic/types';

export interface ReplacedValues {
  entries: ReplacedValue[];
  open: boolean;
  busy: boolean;
  error: string;
  show(): void;
  close(): void;
  takeBack(entry: ReplacedValue): void;
  dismiss(entry: ReplacedValue): void;
}

/**
 * The values a sync replaced, listed again whenever the vault changes (a sync that merged installs
 * a new document); nothing of them outlives the frame, which the lock closes.
 */
export function useReplacedValues(
  vault: VaultData,
  reloadVault: () => Promise<VaultData>,
  setStatus: (text: string) => void,
): ReplacedValues {
  const [entries, setEntries] = useState<ReplacedValue[]>([]);
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    listReplacedValues(bridge.invoke)
      .then((list) => live && setEntries(list))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [vault]);

  const act = useCallback(
    async (entry: ReplacedValue, take: boolean) => {
      setBusy(true);
      setError('');
      try {
        const list = await (take ? takeBackReplacedValue : dismissReplacedValue)(bridge.invoke, entry);
        setEntries(list);
        if (take) {
          await reloadVault();
          setStatus(takenBackText(entry));
        }
        if (list.length === 0) setOpen(false);
      } catch (e) {
        setError(replacedErrorText(bridge.errorText(e)));
      } finally {
        setBusy(false);
      }
    },
    [reloadVault, setStatus],
  );

  return {
    entries,
    open: open && entries.length > 0,
    busy,
    error,
    show: () => setOpen(true),
    close: () => setOpen(false),
    takeBack: (entry) => void act(entry, true),
    dismiss: (entry) => void act(entry, false),
  };
}
