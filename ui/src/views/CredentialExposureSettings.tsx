import { useState } from 'react';
import * as bridge from '../bridge';
import {
  apiKeyConfigured,
  EXPOSURE_PROVIDERS,
  EXPOSURE_SAVED,
  exposureFormFrom,
  exposureFormRefusal,
  exposureSettingsArgs,
  mapExposureSettingsError,
  type ExposureForm,
  type ExposureProvider,
} from '../logic/credentialExposure';
import type { VaultData } from '../logic/types';
import { usePage } from './pageContext';

type FlagKey = { [K in keyof ExposureForm]: ExposureForm[K] extends boolean ? K : never }[keyof ExposureForm];

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  /** After a successful save. */
  onSaved?(): void;
}

/** The account-exposure and stealer-log settings, saved together with one command. */
export function CredentialExposureSettings({ vault, reloadVault, onSaved }: Props) {
  const page = usePage();
  const [form, setForm] = useState<ExposureForm>(() => exposureFormFrom(vault));
  const keyStored = apiKeyConfigured(vault);
  const set = <K extends keyof ExposureForm>(key: K, value: ExposureForm[K]) =>
    setForm((f) => ({ ...f, [key]: value }));

  const save = async () => {
    const refusal = exposureFormRefusal(form, keyStored);
    if (refusal) {
      page.setStatus(refusal);
      return;
    }
    const args = exposureSettingsArgs(form);
    await page.run('正在保存泄露检查设置...', async () => {
      try {
        await bridge.invoke('save_credential_exposure_settings', args);
      } catch (e) {
        page.setStatus(mapExposureSettingsError(bridge.errorText(e)));
        return;
      }
      // The typed key leaves the form as soon as the core holds it.
      setForm((f) => ({ ...f, hibpApiKey: '', clearHibpApiKey: false }));
      await reloadVault().catch(() => undefined);
      page.setStatus(EXPOSURE_SAVED);
      onSaved?.();
    });
  };

  const check = (key: FlagKey, label: string, testId: string, disabled = false) => (
    <label className="checkbox">
      <input
        type="checkbox"
        data-testid={testId}
        checked={form[key]}
        disabled={disabled}
        onChange={(e) => set(key, e.target.checked)}
      />
      {label}
    </label>
  );

  return (
    <form
      className="settings-panel exposure-settings"
      aria-label="泄露检查设置"
      data-testid="exposure-settings"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      {check('enabled', '开启账号泄露检查', 'exposure-enabled')}
      <div className="settings-grid">
        <label>
          查询服务
          <select
            data-testid="exposure-provider"
            value={form.provider}
            onChange={(e) => set('provider', e.target.value as ExposureProvider)}
          >
            {EXPOSURE_PROVIDERS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        {form.provider === 'hibp_api_key' && (
          <label>
            API 密钥
            <input
              type="password"
              autoComplete="off"
              spellCheck={false}
              data-testid="exposure-api-key"
              placeholder={keyStored ? '已保存密钥，留空则保持不变' : '请输入 API 密钥'}
              value={form.hibpApiKey}
              onChange={(e) => set('hibpApiKey', e.target.value)}
            />
          </label>
        )}
        <label>
          提醒间隔（天）
          <input
            type="number"
            min={1}
            max={3650}
            step={1}
            data-testid="exposure-remind-days"
            value={form.remindEveryDays}
            onChange={(e) => set('remindEveryDays', e.target.value)}
          />
        </label>
      </div>
      {keyStored && check('clearHibpApiKey', '清除已保存的 API 密钥', 'exposure-clear-key')}
      {check('remindAfterUnlock', '解锁后提醒检查账号泄露', 'exposure-remind-after-unlock')}
      {check('checkChangedOnly', '只检查有变化的账号', 'exposure-changed-only')}

      <h4>Stealer Log 检查</h4>
      {check('stealerEnabled', '开启 Stealer Log 检查', 'exposure-stealer-enabled')}
      <div className="settings-grid">
        <label>
          数据提供方
          <input
            type="text"
            data-testid="exposure-stealer-provider"
            value={form.stealerProvider}
            onChange={(e) => set('stealerProvider', e.target.value)}
          />
        </label>
        <label>
          已验证域名
          <input
            type="text"
            spellCheck={false}
            data-testid="exposure-stealer-domain"
            placeholder="example.com"
            value={form.stealerVerifiedDomain}
            onChange={(e) => set('stealerVerifiedDomain', e.target.value)}
          />
        </label>
      </div>
      {check('stealerExplicitConsent', '我明确同意将已验证域名用于 Stealer Log 检查', 'exposure-stealer-consent')}
      {check('stealerSubscriptionConfirmed', '我已确认数据提供方的订阅', 'exposure-stealer-subscription')}
      {check('stealerFullEmailAuthorized', '允许发送完整邮箱地址', 'exposure-stealer-full-email', !form.stealerEnabled)}
      <p className="hint">API 密钥随保险库加密保存，不会显示在界面上，只发送给所选的查询服务。</p>
      <div className="row-actions">
        <button type="submit" data-testid="exposure-save" disabled={page.busy.busy}>
          保存设置
        </button>
      </div>
    </form>
  );
}
