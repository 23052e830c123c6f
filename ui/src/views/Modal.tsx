import { useEffect, useId, useRef, useState, type ReactNode } from 'react';

export function Modal({
  title, onClose, children, footer, wide,
}: { title: string; onClose: () => void; children: ReactNode; footer?: ReactNode; wide?: boolean }) {
  const id = useId();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const first = ref.current?.querySelector<HTMLElement>('input, select, textarea, button.primary, button');
    first?.focus();
  }, []);
  return (
    <div className="modal-backdrop">
      <div
        ref={ref}
        className={`modal${wide ? ' wide' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={id}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.stopPropagation();
            onClose();
          }
        }}
      >
        <h2 id={id}>{title}</h2>
        <div className="modal-body">{children}</div>
        {footer && <div className="modal-footer">{footer}</div>}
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
  /** Runs on confirm; the dialog stays open when it resolves false. */
  action?: () => Promise<boolean>;
}

export function ConfirmDialog({ options, onDone }: { options: ConfirmOptions; onDone: (ok: boolean) => void }) {
  const [running, setRunning] = useState(false);
  const confirm = async () => {
    if (!options.action) {
      onDone(true);
      return;
    }
    setRunning(true);
    let ok = false;
    try {
      ok = await options.action();
    } finally {
      setRunning(false);
    }
    if (ok) onDone(true);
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
            {running ? '处理中...' : options.confirmLabel ?? '确认'}
          </button>
        </>
      }
    >
      {typeof options.message === 'string' ? <p>{options.message}</p> : options.message}
    </Modal>
  );
}

export function NotAvailablePanel({ title }: { title: string }) {
  return (
    <section className="placeholder-panel" aria-label={title}>
      <h2>{title}</h2>
      <p>此功能暂未开放，将在后续版本中提供。</p>
    </section>
  );
}
