import { useCallback, useEffect, useMemo, useState } from 'react';
import * as bridge from '../bridge';
import { BusyGuard, type BusySnapshot } from '../logic/busy';
import { StatusLine } from '../logic/status';

export interface StatusApi {
  /** The one guard for user-started operations. */
  guard: BusyGuard;
  status: StatusLine;
  setStatus(text: string): void;
  /** The status text as last set ('' when cleared). */
  statusText: string;
  busy: BusySnapshot;
}

/** The busy guard and the status line, and their state for drawing. */
export function useStatusLine(): StatusApi {
  const [statusText, setStatusText] = useState('');
  const [busy, setBusy] = useState<BusySnapshot>({ busy: false, label: '', depth: 0 });
  const { guard, status } = useMemo(() => {
    // The guard reports a refused operation on the line; the line keeps a busy status on screen.
    const g = new BusyGuard((m) => line.set(m), bridge.afterPaint);
    const line = new StatusLine(() => g.busy);
    return { guard: g, status: line };
  }, []);
  const setStatus = useCallback((text: string) => status.set(text), [status]);
  useEffect(() => status.subscribe(setStatusText), [status]);
  useEffect(() => guard.subscribe(setBusy), [guard]);
  return { guard, status, setStatus, statusText, busy };
}
