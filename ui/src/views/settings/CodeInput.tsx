import { CodeInput as SixDigitInput } from '../AuthenticatorSetup';

const CODE_LABEL = 'Google Authenticator 6 位验证码';

/** The six-digit authenticator code of the hosted-sync section; the section focuses it when a code is asked for. */
export function CodeInput({ value, onChange }: { value: string; onChange(code: string): void }) {
  return <SixDigitInput label={CODE_LABEL} value={value} onChange={onChange} cloudTotp />;
}
