// The unlock tab: the chosen vault file, the master password and, for a remote-assisted vault,
// the Google code.
import { useState } from 'react';
import { checkUnlockForm } from '../../logic/entryForm';
import type { EntryActions } from './entryActions';
import type { EntryForm } from './useEntryForm';

export type UnlockFlow = ReturnType<typeof useUnlockFlow>;

export function useUnlockFlow({ form, actions }: { form: EntryForm; actions: EntryActions }) {
  const { password, setPassword, setProblem, refuse } = form;
  const [totpCode, setTotpCode] = useState('');

  const submitUnlock = async () => {
    const found = checkUnlockForm(password);
    if (found) return refuse(found);
    setProblem(null);
    if (await actions.unlock(password, totpCode)) {
      setPassword('');
      setTotpCode('');
    } else {
      // A refused password is selected, so the next typing replaces it.
      const field = document.getElementById('entry-password');
      if (field instanceof HTMLInputElement) {
        field.focus();
        field.select();
      }
    }
  };

  return { totpCode, setTotpCode, submitUnlock };
}

export function UnlockFileField({ path }: { path: string }) {
  return (
    <label>
      保险箱文件
      <input value={path} readOnly aria-label="保险箱文件" spellCheck={false} />
    </label>
  );
}

/** A remote-assisted vault's Google code, below the master password. */
export function UnlockCodeField({ flow }: { flow: UnlockFlow }) {
  return (
    <label>
      Google Authenticator 6 位验证码
      <input
        value={flow.totpCode}
        inputMode="numeric"
        maxLength={6}
        onChange={(e) => flow.setTotpCode(e.target.value.replace(/\D/g, ''))}
      />
    </label>
  );
}
