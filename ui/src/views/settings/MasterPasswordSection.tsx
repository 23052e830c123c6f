import { useState } from 'react';
import * as bridge from '../../bridge';
import {
  EMPTY_MASTER_PASSWORD_FORM,
  MASTER_PASSWORD_CHANGED,
  MASTER_PASSWORD_RUNNING,
  checkMasterPasswordChange,
  isMasterPasswordFormTouched,
  masterPasswordFailureText,
  type MasterPasswordForm,
} from '../../logic/masterPasswordChange';
import type { VaultData } from '../../logic/types';
import { usePage } from '../pageContext';
import { useSettingsDraft, type SettingsDrafts } from './drafts';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  drafts: SettingsDrafts;
}

export function MasterPasswordSection({ vault, reloadVault, drafts }: Props) {
  const page = usePage();
  const [form, setForm] = useState<MasterPasswordForm>(EMPTY_MASTER_PASSWORD_FORM);
  const remoteAssisted = vault.remote_unlock?.enabled === true;
  useSettingsDraft(
    drafts,
    'master-password',
    () => isMasterPasswordFormTouched(form),
    () => setForm(EMPTY_MASTER_PASSWORD_FORM),
  );
  const set = (key: keyof MasterPasswordForm) => (e: React.ChangeEvent<HTMLInputElement>) => {
    const value = e.target.value;
    setForm((f) => ({ ...f, [key]: value }));
  };

  const submit = async () => {
    const problem = checkMasterPasswordChange(form, remoteAssisted);
    if (problem) {
      page.setStatus(problem);
      return;
    }
    await page.run(MASTER_PASSWORD_RUNNING, async () => {
      page.setStatus(MASTER_PASSWORD_RUNNING);
      try {
        await bridge.invoke('change_master_password', {
          currentPassword: form.currentPassword,
          newPassword: form.newPassword,
          remoteTotpCode: form.totpCode.trim(),
        });
      } catch (e) {
        page.setStatus(masterPasswordFailureText(bridge.errorText(e)));
        return;
      }
      setForm(EMPTY_MASTER_PASSWORD_FORM);
      await reloadVault().catch(() => undefined);
      page.setStatus(MASTER_PASSWORD_CHANGED);
    });
  };

  return (
    <form
      className="settings-panel"
      aria-label="修改主密码"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <div className="settings-grid">
        <label>
          当前主密码
          <input
            type="password"
            autoComplete="off"
            data-testid="master-current"
            value={form.currentPassword}
            onChange={set('currentPassword')}
          />
        </label>
        <label>
          新主密码
          <input
            type="password"
            autoComplete="off"
            data-testid="master-new"
            value={form.newPassword}
            onChange={set('newPassword')}
          />
        </label>
        <label>
          再次输入新主密码
          <input
            type="password"
            autoComplete="off"
            data-testid="master-confirm"
            value={form.confirmPassword}
            onChange={set('confirmPassword')}
          />
        </label>
        {remoteAssisted && (
          <label>
            Google Authenticator 6 位验证码
            <input
              inputMode="numeric"
              maxLength={6}
              autoComplete="off"
              value={form.totpCode}
              onChange={set('totpCode')}
            />
          </label>
        )}
      </div>
      <p className="hint">
        新主密码至少 12 个字符，建议 16 位以上并混合大小写、数字和符号，或使用 5-6
        个随机词。忘记主密码将无法恢复保险箱。
      </p>
      <div className="row-actions">
        <button type="submit" className="primary" disabled={page.busy.busy}>
          修改主密码
        </button>
      </div>
    </form>
  );
}
