import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import * as bridge from '../bridge';
import {
  DRY_RUN_NOT_READY,
  DRY_RUN_READY,
  DRY_RUN_RUNNING,
  IMPORT_RUNNING,
  canImport,
  currentAnswer,
  importedStatusText,
  initialPlanForm,
  planFormReducer,
  planRequest,
  requestDryRun,
  requestImport,
  type DuplicateAction,
  type ImportResult,
  type ImportTargets,
  type PlanForm,
} from '../logic/importPlan';
import type { ImportPreview, MappingTarget } from '../logic/importPreview';
import { IMPORT_PROGRESS_EVENT, readImportProgress, type ImportProgress } from '../logic/importProgress';
import type { VaultData } from '../logic/types';
import { usePage } from '../views/pageContext';

export interface ImportPlanApi {
  form: PlanForm;
  setMapping(sourceField: string, target: MappingTarget): void;
  setTarget(which: keyof ImportTargets, id: string): void;
  setDefaultAction(action: DuplicateAction): void;
  decide(importIndex: number, action: DuplicateAction): void;
  /** The mapped failures of the dry run and of the import, each shown at its step. */
  dryRunError: string;
  importError: string;
  canImport: boolean;
  dryRun(): Promise<void>;
  execute(): Promise<void>;
  /** The running import's stage and rows, or null. */
  progress: ImportProgress | null;
  /** Asks the running import to stop; it does only before its save. */
  cancel(): Promise<void>;
}

const deps = { invoke: bridge.invoke, errorText: bridge.errorText };

/**
 * The plan of one preview, its dry run and the import. Every change of the form discards the
 * dry-run answer; the import sends the request that answer was made for. A successful import
 * hands its answer to `imported` (the core's session is gone then) and reloads the vault.
 */
export function useImportPlan(
  preview: ImportPreview,
  reloadVault: () => Promise<VaultData>,
  imported: (result: ImportResult) => void,
): ImportPlanApi {
  const { run, setStatus } = usePage();
  const [form, dispatch] = useReducer(planFormReducer, preview, initialPlanForm);
  const [dryRunError, setDryRunError] = useState('');
  const [importError, setImportError] = useState('');
  const latest = useRef(form);
  latest.current = form;
  const left = useRef(false);
  useEffect(() => {
    left.current = false;
    return () => {
      left.current = true;
    };
  }, []);

  const dryRun = useCallback(async () => {
    await run(DRY_RUN_RUNNING, async () => {
      const state = latest.current;
      const request = planRequest(preview, state);
      const outcome = await requestDryRun(deps, request);
      if (outcome.kind === 'failed') {
        if (!left.current) setDryRunError(outcome.message);
        setStatus(outcome.message);
        return;
      }
      if (left.current) return;
      dispatch({ type: 'answered', answer: { revision: state.revision, request, plan: outcome.plan } });
      setDryRunError('');
      setImportError('');
      setStatus(outcome.plan.ready ? DRY_RUN_READY : DRY_RUN_NOT_READY);
    });
  }, [preview, run, setStatus]);

  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const execute = useCallback(async () => {
    await run(IMPORT_RUNNING, async () => {
      const answer = currentAnswer(latest.current);
      if (!answer?.plan.ready) return;
      // The core tells its stages while the import runs; the page only listens.
      const unlisten = await bridge.listen(IMPORT_PROGRESS_EVENT, (payload) => {
        const told = readImportProgress(payload);
        if (told && !left.current) setProgress(told);
      });
      const outcome = await requestImport(deps, answer.request).finally(() => {
        unlisten();
        if (!left.current) setProgress(null);
      });
      if (outcome.kind === 'failed') {
        if (!left.current) setImportError(outcome.message);
        setStatus(outcome.message);
        return;
      }
      imported(outcome.result);
      await reloadVault().catch(() => undefined);
      setStatus(importedStatusText(outcome.result));
    });
  }, [run, setStatus, imported, reloadVault]);

  // Outside the busy guard, which the running import holds: the core takes the cancel at once.
  const cancel = useCallback(async () => {
    await bridge.invoke('cancel_import').catch(() => undefined);
  }, []);

  const setMapping = useCallback(
    (sourceField: string, target: MappingTarget) => dispatch({ type: 'mapping', sourceField, target }),
    [],
  );
  const setTarget = useCallback(
    (which: keyof ImportTargets, id: string) => dispatch({ type: 'target', which, id }),
    [],
  );
  const setDefaultAction = useCallback((action: DuplicateAction) => dispatch({ type: 'default_action', action }), []);
  const decide = useCallback(
    (importIndex: number, action: DuplicateAction) => dispatch({ type: 'decision', importIndex, action }),
    [],
  );

  return {
    form,
    setMapping,
    setTarget,
    setDefaultAction,
    decide,
    dryRunError,
    importError,
    canImport: canImport(form),
    dryRun,
    execute,
    progress,
    cancel,
  };
}
