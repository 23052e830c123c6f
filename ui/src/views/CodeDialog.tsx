import { useState } from 'react';
import { isSixDigitCode } from '../logic/hostedSync';
import { CodeInput } from './AuthenticatorSetup';
import { Modal } from './Modal';

const CODE_REQUIRED_TEXT = '请先输入验证器中显示的最新 6 位验证码。';

/**
 * Asks the authenticator's current six-digit code for one action. `run` answers the error to show,
 * or null once the action succeeded (the caller then closes the dialog).
 */
export function CodeDialog({
  title,
  text,
  submitLabel,
  testId,
  onClose,
  run,
}: {
  title: string;
  text: string;
  submitLabel: string;
  testId: string;
  onClose(): void;
  run(code: string): Promise<string | null>;
}) {
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  const [running, setRunning] = useState(false);
  const submit = async () => {
    if (running) return;
    if (!isSixDigitCode(code)) {
      setError(CODE_REQUIRED_TEXT);
      return;
    }
    setRunning(true);
    setError('');
    const failure = await run(code.trim());
    setRunning(false);
    if (failure !== null) setError(failure);
  };
  return (
    <Modal
      title={title}
      onClose={() => !running && onClose()}
      onSubmit={() => void submit()}
      footer={
        <>
          <button type="button" disabled={running} onClick={onClose}>
            取消
          </button>
          <button type="submit" className="primary" disabled={running}>
            {running ? '处理中...' : submitLabel}
          </button>
        </>
      }
    >
      <p>{text}</p>
      <CodeInput label="Google Authenticator 6 位验证码" value={code} onChange={setCode} testId={testId} />
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </Modal>
  );
}
