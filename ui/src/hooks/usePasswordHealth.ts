import { useCallback, useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge';
import type { NestedRun } from '../logic/busy';
import type { BreachOutcome, BreachScope } from '../logic/breachScan';
import { mapHealthScanError } from '../logic/errors';
import {
  HEALTH_PROGRESS_EVENT,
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
import type { BreachCheckApi } from './useBreachCheck';
import { subscription } from './subscription';

export { HEALTH_PROGRESS_EVENT };

export interface PasswordHealthApi {
  answer: LocalScanAnswer | null;
  running: boolean;
  progress: HealthProgress | null;
  /** How the last password check ended (it runs on when the view is left). */
  breachOutcome: BreachOutcome | null;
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
 * and runs a local scan (unless a password check runs, which rescans when it ends); leaving it
 * cancels a local scan still running. The password check itself lives above the view (`breach`).
 */
export function usePasswordHealth(reloadVault: () => Promise<VaultData>, breach: BreachCheckApi): PasswordHealthApi {
  const page = usePage();
  const { run, setStatus } = page;
  const [answer, setAnswer] = useState<LocalScanAnswer | null>(null);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<HealthProgress | null>(null);
  const mounted = useRef(true);
  const localRunning = useRef(false);
  const breachRunning = useRef(breach.running);
  breachRunning.current = breach.running;

  // True when the scan answered.
  const scanBody = useCallback(async (): Promise<boolean> => {
    localRunning.current = true;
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
      localRunning.current = false;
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

  const checkBreaches = useCallback((scope: BreachScope, recordId = '') => breach.check(scope, recordId), [breach]);

  // Not through the busy guard: it must reach the core while the scan holds the guard.
  const cancel = useCallback(() => {
    if (breachRunning.current) return breach.cancel();
    bridge.invoke('cancel_password_health_scan').catch(() => {});
  }, [breach]);

  // The check that outlives the view rescans through the view that is open when it ends.
  const { attach } = breach;
  useEffect(() => attach(rescan), [attach, rescan]);

  useEffect(() => {
    mounted.current = true;
    const unsubscribe = subscription(() =>
      bridge.listen(HEALTH_PROGRESS_EVENT, (payload) => {
        const p = readProgress(payload);
        if (p && mounted.current) setProgress(p);
      }),
    );
    // Started a tick later, so a mount that is at once undone (strict mode) starts nothing.
    const start = setTimeout(() => {
      if (!breachRunning.current) void scan();
    }, 0);
    return () => {
      mounted.current = false;
      clearTimeout(start);
      unsubscribe();
      // A password check goes on; only this view's own scan stops with it.
      if (localRunning.current) bridge.invoke('cancel_password_health_scan').catch(() => {});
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

  return {
    answer,
    running: running || breach.running,
    progress: breach.running ? breach.progress : progress,
    breachOutcome: breach.outcome,
    scan,
    checkBreaches,
    cancel,
    ignore,
    restore,
    saveStaleDays,
  };
}
