// The credential-exposure settings form: the account check's service and reminders and the
// stealer-log check, read from the vault's health state and sent as the command's thirteen
// arguments. The user's key never comes back from the core; the form only learns whether one is
// stored.
import type { VaultData } from './types';

export type ExposureProvider = 'quillmar_proxy' | 'hibp_api_key';

export const EXPOSURE_PROVIDERS: readonly (readonly [ExposureProvider, string])[] = [
  ['quillmar_proxy', 'Quillmar 泄露查询服务（默认）'],
  ['hibp_api_key', '公开泄露数据库 API（使用自己的密钥）'],
];

export interface ExposureForm {
  enabled: boolean;
  provider: ExposureProvider;
  /** A new key typed by the user; empty keeps the stored one. */
  hibpApiKey: string;
  clearHibpApiKey: boolean;
  remindAfterUnlock: boolean;
  /** As typed; checked before sending. */
  remindEveryDays: string;
  checkChangedOnly: boolean;
  stealerEnabled: boolean;
  stealerProvider: string;
  stealerVerifiedDomain: string;
  stealerExplicitConsent: boolean;
  stealerSubscriptionConfirmed: boolean;
  stealerFullEmailAuthorized: boolean;
}

const object = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const flag = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

const accountBreach = (vault: VaultData) => object(object(vault.password_health).account_breach);
const stealerLog = (vault: VaultData) => object(object(vault.password_health).stealer_log);

/** The form as the vault holds the settings, with the stored defaults for what is missing. */
export function exposureFormFrom(vault: VaultData): ExposureForm {
  const a = accountBreach(vault);
  const s = stealerLog(vault);
  const days = a.remind_every_days;
  return {
    enabled: flag(a.enabled, false),
    provider: a.provider === 'hibp_api_key' ? 'hibp_api_key' : 'quillmar_proxy',
    hibpApiKey: '',
    clearHibpApiKey: false,
    remindAfterUnlock: flag(a.remind_after_unlock, true),
    remindEveryDays: typeof days === 'number' && Number.isInteger(days) ? String(days) : '30',
    checkChangedOnly: flag(a.check_changed_only, true),
    stealerEnabled: flag(s.enabled, false),
    stealerProvider: text(s.provider),
    stealerVerifiedDomain: text(s.verified_domain),
    stealerExplicitConsent: flag(s.explicit_consent, false),
    stealerSubscriptionConfirmed: flag(s.subscription_confirmed, false),
    stealerFullEmailAuthorized: flag(s.full_email_authorized, false),
  };
}

/** Whether the vault holds a key for the public service (the page never sees the key itself). */
export const apiKeyConfigured = (vault: VaultData) => accountBreach(vault).hibp_api_key_configured === true;

/** True when the account check may run. */
export const accountCheckEnabled = (vault: VaultData) => accountBreach(vault).enabled === true;

export function exposureFormChanged(form: ExposureForm, stored: ExposureForm): boolean {
  return (Object.keys(form) as (keyof ExposureForm)[]).some((k) => form[k] !== stored[k]);
}

export const REMIND_DAYS_INVALID = '提醒间隔需要 1 至 3650 天';
export const API_KEY_MISSING = '请先填写公开泄露数据库的 API 密钥。';
export const STEALER_REQUIREMENTS = '开启 Stealer Log 检查需要明确同意、确认订阅，并填写数据提供方和已验证域名。';

/** The interval as a whole number of days, or null. */
export function remindDays(typed: string): number | null {
  const t = typed.trim();
  if (!/^\d{1,4}$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 && n <= 3650 ? n : null;
}

/**
 * Why the form cannot be sent, checked before the core sees it (the core checks the same and
 * more): the interval, a key for the user's own service, and the stealer-log preconditions.
 */
export function exposureFormRefusal(form: ExposureForm, keyStored: boolean): string | null {
  if (remindDays(form.remindEveryDays) === null) return REMIND_DAYS_INVALID;
  if (form.provider === 'hibp_api_key' && !form.clearHibpApiKey && form.hibpApiKey.trim() === '' && !keyStored) {
    return API_KEY_MISSING;
  }
  if (
    form.stealerEnabled &&
    (!form.stealerExplicitConsent ||
      !form.stealerSubscriptionConfirmed ||
      form.stealerProvider.trim() === '' ||
      form.stealerVerifiedDomain.trim() === '')
  ) {
    return STEALER_REQUIREMENTS;
  }
  return null;
}

/** The thirteen arguments of `save_credential_exposure_settings`, for a form that passed the checks. */
export function exposureSettingsArgs(form: ExposureForm) {
  return {
    enabled: form.enabled,
    provider: form.provider,
    hibpApiKey: form.hibpApiKey,
    clearHibpApiKey: form.clearHibpApiKey,
    remindAfterUnlock: form.remindAfterUnlock,
    remindEveryDays: remindDays(form.remindEveryDays) ?? 0,
    checkChangedOnly: form.checkChangedOnly,
    stealerEnabled: form.stealerEnabled,
    stealerProvider: form.stealerProvider,
    stealerVerifiedDomain: form.stealerVerifiedDomain,
    stealerExplicitConsent: form.stealerExplicitConsent,
    stealerSubscriptionConfirmed: form.stealerSubscriptionConfirmed,
    stealerFullEmailAuthorized: form.stealerEnabled && form.stealerFullEmailAuthorized,
  };
}

export const EXPOSURE_SAVED = '泄露检查设置已加密保存';

export function mapExposureSettingsError(error: string): string {
  if (error.includes('credential_exposure_settings_invalid')) {
    return '设置无效：请检查提醒间隔、API 密钥（最多 256 字节、不含控制字符）、数据提供方和域名。';
  }
  if (error.includes('account_breach_api_key_missing')) return API_KEY_MISSING;
  if (error.includes('stealer_provider_requirements_missing')) return STEALER_REQUIREMENTS;
  if (error.includes('保险库未解锁') || error.includes('应用界面已锁定')) return error;
  return '泄露检查设置保存失败';
}
