interface Props {
  busy: boolean;
  busyLabel: string;
  status: string;
  /** The clipboard countdown, shown apart from the status so neither hides the other. */
  clipboardCountdown: string;
}

/** The status line at the foot of the workspace. */
export function FrameStatusBar({ busy, busyLabel, status, clipboardCountdown }: Props) {
  const text = busy && busyLabel ? busyLabel : status;
  return (
    <footer className="status-bar">
      <span className={busy ? 'busy-dot' : ''} aria-hidden="true" />
      <span className="status-text" role="status" aria-live="polite" title={text}>
        {text}
      </span>
      <span className="clipboard-countdown" role="timer" aria-live="off" hidden={clipboardCountdown === ''}>
        {clipboardCountdown}
      </span>
    </footer>
  );
}
