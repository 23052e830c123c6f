import { useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { isPickerInput } from './keyboard';

// Open dialogs, innermost last: Escape closes only the innermost one.
const openDialogs: symbol[] = [];

export function Modal({
  title,
  onClose,
  children,
  footer,
  wide,
  onSubmit,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  /** Makes the dialog a form: Enter in a field submits it. */
  onSubmit?: () => void;
}) {
  // A plain id: React's own ids contain colons, which CSS selectors cannot name unescaped.
  const id = `dialog-title-${useId().replace(/[^A-Za-z0-9_-]/g, '')}`;
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    const token = Symbol('dialog');
    openDialogs.push(token);
    // Focus goes back where it was when the dialog closes.
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = ref.current?.querySelector<HTMLElement>('input, select, textarea, button.primary, button');
    first?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.isComposing || openDialogs[openDialogs.length - 1] !== token) return;
      // Escape in a date field closes its popup only, not the dialog around it.
      if (isPickerInput(e.target)) return;
      e.preventDefault();
      e.stopPropagation();
      closeRef.current();
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      openDialogs.splice(openDialogs.indexOf(token), 1);
      if (before?.isConnected) before.focus();
    };
  }, []);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit?.();
  };
  const body = (
    <>
      <div className="modal-body">{children}</div>
      {footer && <div className="modal-footer">{footer}</div>}
    </>
  );
  return (
    <div className="modal-backdrop">
      <div ref={ref} className={`modal${wide ? ' wide' : ''}`} role="dialog" aria-modal="true" aria-labelledby={id}>
        <h2 id={id}>{title}</h2>
        {onSubmit ? (
          <form noValidate className="modal-form" onSubmit={submit}>
            {body}
          </form>
        ) : (
          body
        )}
      </div>
    </div>
  );
}

export interface ConfirmOptions {
  title: string;
  message?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  /**
   * Runs on confirm; the dialog closes when it resolves true. It stays open when it resolves false,
   * and shows the text it resolves with as its error, where the user is looking.
   */
  action?: () => Promise<boolean | string>;
}

export function ConfirmDialog({ options, onDone }: { options: ConfirmOptions; onDone: (ok: boolean) => void }) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState('');
  const confirm = async () => {
    if (!options.action) {
      onDone(true);
      return;
    }
    setRunning(true);
    setError('');
    let outcome: boolean | string = false;
    try {
      outcome = await options.action();
    } finally {
      setRunning(false);
    }
    if (outcome === true) onDone(true);
    else if (typeof outcome === 'string') setError(outcome);
  };
  return (
    <Modal
      title={options.title}
      onClose={() => !running && onDone(false)}
      footer={
        <>
          <button type="button" onClick={() => onDone(false)} disabled={running}>
            {options.cancelLabel ?? '取消'}
          </button>
          <button type="button" className={options.danger ? 'danger' : 'primary'} onClick={confirm} disabled={running}>
            {running ? '处理中...' : (options.confirmLabel ?? '确认')}
          </button>
        </>
      }
    >
      {typeof options.message === 'string' ? <p>{options.message}</p> : options.message}
      {error !== '' && (
        <p className="form-error" role="alert" data-testid="confirm-error">
          {error}
        </p>
      )}
    </Modal>
  );
}
