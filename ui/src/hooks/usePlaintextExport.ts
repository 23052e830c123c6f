import { useCallback, useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge';
import {
  EMPTY_EXPORT_FORM,
  EXPORT_RUNNING,
  exportFormReady,
  exportedText,
  runPlaintextExport,
  type PlaintextExportForm,
} from '../logic/plaintextExport';
import { usePage } from '../views/pageContext';

export interface PlaintextExportApi {
  form: PlaintextExportForm;
  set<K extends keyof PlaintextExportForm>(key: K, value: PlaintextExportForm[K]): void;
  ready: boolean;
  /** The outcome of the last export at its step: the success text or the mapped failure. */
  message: string;
  failed: boolean;
  exportNow(): Promise<void>;
}

/** The plaintext export form; a successful export clears the password, the code and the confirmation. */
export function usePlaintextExport(remoteAssisted: boolean): PlaintextExportApi {
  const { run, setStatus } = usePage();
  const [form, setForm] = useState<PlaintextExportForm>(EMPTY_EXPORT_FORM);
  const [message, setMessage] = useState('');
  const [failed, setFailed] = useState(false);
  const left = useRef(false);
  useEffect(() => {
    left.current = false;
    return () => {
      left.current = true;
    };
  }, []);

  const set = useCallback(<K extends keyof PlaintextExportForm>(key: K, value: PlaintextExportForm[K]) => {
    setForm((f) => ({ ...f, [key]: value }));
  }, []);

  const exportNow = useCallback(async () => {
    const outcome = await runPlaintextExport(
      form,
      remoteAssisted,
      { savePanel: bridge.savePanel, invoke: bridge.invoke, errorText: bridge.errorText },
      (work) => run(EXPORT_RUNNING, work),
    );
    if (outcome.kind === 'cancelled') return;
    const text = outcome.kind === 'exported' ? exportedText(outcome.count, outcome.path) : outcome.message;
    setStatus(text);
    if (left.current) return;
    setMessage(text);
    setFailed(outcome.kind === 'failed');
    if (outcome.kind === 'exported') setForm(EMPTY_EXPORT_FORM);
  }, [form, remoteAssisted, run, setStatus]);

  return { form, set, ready: exportFormReady(form, remoteAssisted), message, failed, exportNow };
}
