import { useCallback, useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge';
import { mapImportExportError } from '../logic/errors';
import type { ImportResult } from '../logic/importPlan';
import {
  DEFAULT_IMPORT_SOURCE,
  PREVIEW_CLEARED,
  PREVIEW_RUNNING,
  choosePreview,
  previewAfter,
  previewStatusText,
  type ImportPreview,
  type ImportSource,
} from '../logic/importPreview';
import { usePage } from '../views/pageContext';

export interface ImportPreviewApi {
  source: ImportSource;
  setSource(source: ImportSource): void;
  acknowledged: boolean;
  setAcknowledged(acknowledged: boolean): void;
  preview: ImportPreview | null;
  /** The mapped failure of the last preview step, shown at that step. */
  error: string;
  chooseFile(): Promise<void>;
  clear(): Promise<void>;
  /** The answer of the last import, until another file is previewed. */
  result: ImportResult | null;
  /** An import ended the core's session: keep its answer, drop the preview. */
  imported(result: ImportResult): void;
}

const dropCoreSession = () => bridge.invoke('clear_import_preview').catch(() => undefined);

/**
 * The import steps up to the preview. The parsed file waits in the core as the pending import
 * session; leaving the section drops it, and so does a preview that answers after the user left.
 */
export function useImportPreview(): ImportPreviewApi {
  const { run, setStatus } = usePage();
  const [source, setSource] = useState<ImportSource>(DEFAULT_IMPORT_SOURCE);
  const [acknowledged, setAcknowledged] = useState(false);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [result, setResult] = useState<ImportResult | null>(null);
  const [error, setError] = useState('');
  const left = useRef(false);
  // A preview was asked for since the section opened: the core may hold a session.
  const asked = useRef(false);

  useEffect(() => {
    left.current = false;
    return () => {
      left.current = true;
      if (asked.current) void dropCoreSession();
    };
  }, []);

  const chooseFile = useCallback(async () => {
    if (!acknowledged) return;
    const outcome = await choosePreview(
      source,
      { openPanel: bridge.openPanel, invoke: bridge.invoke, errorText: bridge.errorText },
      (work) =>
        run(PREVIEW_RUNNING, () => {
          asked.current = true;
          return work();
        }),
    );
    if (left.current) {
      if (outcome.kind === 'preview') void dropCoreSession();
      return;
    }
    setPreview((current) => previewAfter(current, outcome));
    if (outcome.kind === 'preview') {
      setResult(null);
      setError('');
      setStatus(previewStatusText(outcome.preview));
    } else if (outcome.kind === 'failed') {
      setResult(null);
      setError(outcome.message);
      setStatus(outcome.message);
    }
  }, [acknowledged, source, run, setStatus]);

  const clear = useCallback(async () => {
    await run('正在清除导入预览...', async () => {
      try {
        await bridge.invoke('clear_import_preview');
      } catch (e) {
        const message = mapImportExportError(bridge.errorText(e));
        if (!left.current) setError(message);
        setStatus(message);
        return;
      }
      if (left.current) return;
      setPreview(null);
      setError('');
      setStatus(PREVIEW_CLEARED);
    });
  }, [run, setStatus]);

  const imported = useCallback((answer: ImportResult) => {
    setResult(answer);
    setPreview(null);
    setError('');
  }, []);

  return {
    source,
    setSource,
    acknowledged,
    setAcknowledged,
    preview,
    error,
    chooseFile,
    clear,
    result,
    imported,
  };
}
