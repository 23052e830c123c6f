import { useCallback, useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge';
import type { NestedRun } from '../logic/busy';
import {
  BREACH_SCAN_LABEL,
  breachRequest,
  breachRunLine,
  runBreachPages,
  type BreachRunTotals,
  type BreachScope,
} from '../logic/breachScan';
import { mapHealthScanError } from '../logic/errors';
import {
  ignoredUntil,
  LOCAL_SCAN_LABEL,
  readProgress,
  readScanAnswer,
  type HealthIssue,
  type HealthProgress,
  type LocalScanAnswer,
} from '../logic/passwordHealth';
import type { VaultData } from '../logic/types';
import { usePage } from '../views/pageContext';
import { subscription } from './subscription';

export const HEALTH_PROGRESS_EVENT = 'quillmar://password-health-progress';

export interface PasswordHealthApi {
  answer: LocalScanAnswer | null;
  running: boolean;
  progress: HealthProgress | null;
  scan(): Promise<void>;
  /** The password check over `scope`; "selected" checks the one record ("检查此记录"). */
  checkBreaches(scope: BreachScope, recordId?: string): Promise<void>;
  cancel(): void;
  /** `days` null ignores for good; 7 or 30 puts the reminder off. */
  ignore(issue: HealthIssue, days: number | null): Promise<void>;
  restore(issue: HealthIssue): Promise<void>;
  saveStaleDays(days: number): Promise<void>;
}

/**
 * The health centre's scans and rule changes. Opening the view subscribes to the progress event
 * and runs a local scan; leaving it cancels a scan still running.
 */
export function usePasswordHealth(reloadVault: () => Promise<VaultData>): PasswordHealthApi {
  const page = usePage();
  const { run, setStatus } = page;
  const [answer, setAnswer] = useState<LocalScanAnswer | null>(null);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<HealthProgress | null>(null);
  const mounted = useRef(true);
  // Set by 取消 and by leaving the view; a breach check asks it before each page.
  const stopRequested = useRef(false);

  // True when the scan answered.
  const scanBody = useCallback(async (): Promise<boolean> => {
    setRunning(true);
    setProgress({ kind: 'local', completed: 0, total: 0 });
    try {
      const raw = await bridge.invoke('run_local_password_health_scan');
      if (!mounted.current) return false;
      setAnswer(readScanAnswer(raw));
      await reloadVault().catch(() => undefined);
      setStatus('本地离线检查已完成');
      return true;
    } catch (e) {
      if (mounted.current) setStatus(mapHealthScanError(bridge.errorText(e)));
      return false;
    } finally {
      if (mounted.current) {
        setRunning(false);
        setProgress(null);
      }
    }
  }, [reloadVault, setStatus]);

  const scan = useCallback(async () => {
    await run(LOCAL_SCAN_LABEL, () => scanBody());
  }, [run, scanBody]);

  const rescan = useCallback((nested: NestedRun) => nested(LOCAL_SCAN_LABEL, scanBody), [scanBody]);

  // Runs the pages of the password check, then the local scan that turns the stored results into
  // findings. The status line says what the check found, or why it stopped.
  const checkBreaches = useCallback(
    async (scope: BreachScope, recordId = '') => {
      await run(BREACH_SCAN_LABEL, async (nested) => {
        stopRequested.current = false;
        setRunning(true);
        setProgress({ kind: 'breach', completed: 0, total: 0 });
        let totals: BreachRunTotals;
        try {
          totals = await runBreachPages(
            (offset, started) =>
              bridge.invoke('run_password_breach_scan', { request: breachRequest(offset, scope, recordId, started) }),
            () => stopRequested.current || !mounted.current,
          );
        } catch (e) {
          if (mounted.current) {
            setRunning(false);
            setProgress(null);
            setStatus(mapHealthScanError(bridge.errorText(e)));
          }
          return;
        }
        if (!mounted.current) return;
        if (await rescan(nested)) setStatus(breachRunLine(totals));
      });
    },
    [run, rescan, setStatus],
  );

  // Not through the busy guard: it must reach the core while the scan holds the guard.
  const cancel = useCallback(() => {
    stopRequested.current = true;
    bridge.invoke('cancel_password_health_scan').catch(() => {});
  }, []);

  useEffect(() => {
    mounted.current = true;
    const unsubscribe = subscription(() =>
      bridge.listen(HEALTH_PROGRESS_EVENT, (payload) => {
        const p = readProgress(payload);
        if (p && mounted.current) setProgress(p);
      }),
    );
    // Started a tick later, so a mount that is at once undone (strict mode) starts nothing.
    const start = setTimeout(() => void scan(), 0);
    return () => {
      mounted.current = false;
      stopRequested.current = true;
      clearTimeout(start);
      unsubscribe();
      bridge.invoke('cancel_password_health_scan').catch(() => {});
    };
    // Once per opening of the view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const change = useCallback(
    async (label: string, command: string, args: object, done: string) => {
      await run(label, async (nested) => {
        try {
          await bridge.invoke(command, args);
        } catch (e) {
          setStatus(mapHealthScanError(bridge.errorText(e)));
          return;
        }
        if (await rescan(nested)) setStatus(done);
      });
    },
    [run, rescan, setStatus],
  );

  const ignore = useCallback(
    (issue: HealthIssue, days: number | null) =>
      change(
        '正在保存...',
        'ignore_password_health_issue',
        {
          recordId: issue.recordId,
          fieldKey: issue.fieldKey,
          issueType: issue.issueType,
          ignoredUntil: ignoredUntil(new Date(), days),
          reason: '',
        },
        days === null ? '已忽略该问题' : `已延后提醒 ${days} 天`,
      ),
    [change],
  );

  const restore = useCallback(
    (issue: HealthIssue) =>
      change(
        '正在保存...',
        'restore_password_health_issue',
        { recordId: issue.recordId, fieldKey: issue.fieldKey, issueType: issue.issueType },
        '已恢复提醒',
      ),
    [change],
  );

  const saveStaleDays = useCallback(
    async (days: number) => {
      await run('正在保存...', async (nested) => {
        try {
          await bridge.invoke('save_password_health_settings', { stalePasswordDays: days });
          await reloadVault().catch(() => undefined);
        } catch (e) {
          setStatus(mapHealthScanError(bridge.errorText(e)));
          return;
        }
        if (await rescan(nested)) setStatus('密码年龄提示阈值已保存');
      });
    },
    [run, rescan, reloadVault, setStatus],
  );

  return { answer, running, progress, scan, checkBreaches, cancel, ignore, restore, saveStaleDays };
}
