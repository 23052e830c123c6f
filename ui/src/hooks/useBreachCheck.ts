import { useCallback, useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge';
import type { NestedRun } from '../logic/busy';
import {
  BREACH_CANCELLED,
  BREACH_SCAN_LABEL,
  breachOutcomeAfterError,
  breachRequest,
  breachRunLine,
  runBreachPages,
  type BreachOutcome,
  type BreachScope,
} from '../logic/breachScan';
import { HEALTH_PROGRESS_EVENT, readProgress, type HealthProgress } from '../logic/passwordHealth';
import { usePage } from '../views/pageContext';
import { subscription } from './subscription';

/** The local scan of the open health centre, run after a check so its findings follow the results. */
export type ViewRescan = (nested: NestedRun) => Promise<boolean>;

export interface BreachCheckApi {
  running: boolean;
  progress: HealthProgress | null;
  /** How the last check of this session ended; null before any, and while one runs. */
  outcome: BreachOutcome | null;
  check(scope: BreachScope, recordId?: string): Promise<void>;
  cancel(): void;
  /** The open centre registers its rescan; the answer unregisters it. */
  attach(rescan: ViewRescan): () => void;
}

/**
 * The password check, held above the health centre: leaving the view does not stop it, and the
 * status line says how it ended wherever the user is. It stops on 取消 and when the vault view
 * goes away (a lock); a stop is said as one, never as a finished check.
 */
export function useBreachCheck(): BreachCheckApi {
  const { run, setStatus } = usePage();
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<HealthProgress | null>(null);
  const [outcome, setOutcome] = useState<BreachOutcome | null>(null);
  const stopRequested = useRef(false);
  const alive = useRef(true);
  const runningRef = useRef(false);
  const viewRescan = useRef<ViewRescan | null>(null);

  const check = useCallback(
    async (scope: BreachScope, recordId = '') => {
      await run(BREACH_SCAN_LABEL, async (nested) => {
        stopRequested.current = false;
        runningRef.current = true;
        setRunning(true);
        setOutcome(null);
        setProgress({ kind: 'breach', completed: 0, total: 0 });
        let line: string;
        try {
          const totals = await runBreachPages(
            (offset, started) =>
              bridge.invoke('run_password_breach_scan', { request: breachRequest(offset, scope, recordId, started) }),
            () => stopRequested.current || !alive.current,
          );
          line = breachRunLine(totals);
        } catch (e) {
          const text = e instanceof Error && e.message === BREACH_CANCELLED ? BREACH_CANCELLED : bridge.errorText(e);
          const ended = breachOutcomeAfterError(text, stopRequested.current || !alive.current);
          if (alive.current) {
            setOutcome(ended.outcome);
            setStatus(ended.status);
          }
          return;
        } finally {
          runningRef.current = false;
          if (alive.current) {
            setRunning(false);
            setProgress(null);
          }
        }
        if (!alive.current) return;
        setOutcome({ kind: 'done', line });
        const rescan = viewRescan.current;
        if (!rescan || (await rescan(nested))) setStatus(line);
      });
    },
    [run, setStatus],
  );

  // Not through the busy guard: it must reach the core while the check holds the guard.
  const cancel = useCallback(() => {
    stopRequested.current = true;
    bridge.invoke('cancel_password_health_scan').catch(() => {});
  }, []);

  const attach = useCallback((rescan: ViewRescan) => {
    viewRescan.current = rescan;
    return () => {
      if (viewRescan.current === rescan) viewRescan.current = null;
    };
  }, []);

  useEffect(() => {
    alive.current = true;
    const unsubscribe = subscription(() =>
      bridge.listen(HEALTH_PROGRESS_EVENT, (payload) => {
        const p = readProgress(payload);
        if (p?.kind === 'breach' && runningRef.current && alive.current) setProgress(p);
      }),
    );
    return () => {
      alive.current = false;
      unsubscribe();
      if (runningRef.current) {
        stopRequested.current = true;
        bridge.invoke('cancel_password_health_scan').catch(() => {});
      }
    };
  }, []);

  return { running, progress, outcome, check, cancel, attach };
}
