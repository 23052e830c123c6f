const CODE_LABEL = 'Google Authenticator 6 位验证码';

/** The six-digit authenticator code of the hosted-sync section; the section focuses it when a code is asked for. */
export function CodeInput({ value, onChange }: { value: string; onChange(code: string): void }) {
  return (
    <label>
      {CODE_LABEL}
      <input
        data-cloud-totp-input
        inputMode="numeric"
        autoComplete="one-time-code"
        maxLength={6}
        value={value}
        onChange={(e) => onChange(e.target.value.replace(/\D/g, ''))}
      />
    </label>
  );
}
