import type { ReactNode } from 'react';
import { svgImageSource } from '../logic/hostedSync';
import type { TotpSetup } from '../logic/remoteUnlock';
import { Modal } from './Modal';
import { usePage } from './pageContext';

/** A generated authenticator shown for scanning: its QR code, the account and the key to type by hand. */
export function AuthenticatorDetails({
  setup,
  alt,
  testIdPrefix,
}: {
  setup: Pick<TotpSetup, 'account' | 'key' | 'qrSvg'>;
  alt: string;
  testIdPrefix: string;
}) {
  return (
    <>
      <img className="totp-qr" src={svgImageSource(setup.qrSvg)} alt={alt} width={220} />
      <p className="settings-line">
        账号：<span data-testid={`${testIdPrefix}-account`}>{setup.account}</span>
      </p>
      <p className="settings-line">
        密钥：<code data-testid={`${testIdPrefix}-key`}>{setup.key}</code>
      </p>
    </>
  );
}

/**
 * A six-digit code input: only digits are kept. `cloudTotp` marks the hosted-sync section's one,
 * which the section focuses when a code is asked for.
 */
export function CodeInput({
  label,
  value,
  onChange,
  testId,
  cloudTotp = false,
}: {
  label: string;
  value: string;
  onChange(value: string): void;
  testId?: string;
  cloudTotp?: boolean;
}) {
  return (
    <label>
      {label}
      <input
        data-testid={testId}
        data-cloud-totp-input={cloudTotp || undefined}
        inputMode="numeric"
        autoComplete="one-time-code"
        maxLength={6}
        value={value}
        onChange={(e) => onChange(e.target.value.replace(/\D/g, ''))}
      />
    </label>
  );
}

/**
 * The authenticator modal of remote-assisted protection: the new authenticator to scan, "复制 URI",
 * the fields the step needs (`children`), the new code and the step's error.
 */
export function AuthenticatorModal({
  title,
  setup,
  code,
  setCode,
  codeLabel = 'Google Authenticator 6 位验证码',
  error,
  confirmLabel,
  busy,
  onConfirm,
  onClose,
  children,
}: {
  title: string;
  setup: TotpSetup;
  code: string;
  setCode(value: string): void;
  codeLabel?: string;
  error: string;
  confirmLabel: string;
  busy: boolean;
  onConfirm(): void;
  onClose(): void;
  children?: ReactNode;
}) {
  const page = usePage();
  return (
    <Modal
      title={title}
      onClose={() => !busy && onClose()}
      onSubmit={() => !busy && onConfirm()}
      footer={
        <>
          <button type="button" disabled={busy} onClick={onClose}>
            取消
          </button>
          <button type="submit" className="primary" disabled={busy} data-testid="totp-modal-confirm">
            {busy ? '处理中...' : confirmLabel}
          </button>
        </>
      }
    >
      <div className="totp-setup" data-testid="totp-modal">
        <p className="hint">请用 Google Authenticator 扫描二维码，或手动输入密钥，然后输入显示的 6 位验证码。</p>
        <AuthenticatorDetails setup={setup} alt="Google 验证器二维码" testIdPrefix="totp-modal" />
        <div className="row-actions">
          <button type="button" onClick={() => void page.copyPlain(setup.uri)}>
            复制 URI
          </button>
        </div>
        {children}
        <CodeInput label={codeLabel} value={code} onChange={setCode} testId="totp-modal-code" />
        {error && (
          <p className="form-error" role="alert" data-testid="totp-modal-error">
            {error}
          </p>
        )}
      </div>
    </Modal>
  );
}
