// The local-security section's rules: the lock timers' choices and the app-lock form.

export const IDLE_LOCK_OPTIONS: readonly [number, string][] = [
  [0, '不自动锁定'],
  [5, '5 分钟（默认）'],
  [10, '10 分钟'],
  [15, '15 分钟'],
  [30, '30 分钟'],
];

export const REVEAL_OPTIONS: readonly [number, string][] = [
  [15, '15 秒'],
  [30, '30 秒（默认）'],
  [60, '60 秒'],
];

export const CLIPBOARD_OPTIONS = REVEAL_OPTIONS;

export type FocusLockMode = 'off' | 'now' | 'delay';

export const FOCUS_LOCK_OPTIONS: readonly [FocusLockMode, string][] = [
  ['off', '不自动锁定'],
  ['now', '立即锁定'],
  ['delay', '延迟锁定'],
];

/** The delay chosen with "延迟锁定" when no delay was set before. */
export const DEFAULT_FOCUS_DELAY = 60;
export const FOCUS_DELAY_MIN = 1;
export const FOCUS_DELAY_MAX = 3600;

/** The stored delay (0 off, -1 at once, else seconds) as the select shows it. */
export function focusLockMode(delaySeconds: number): FocusLockMode {
  if (delaySeconds === 0) return 'off';
  return delaySeconds < 0 ? 'now' : 'delay';
}

/** The delay to store when the select changes; "延迟锁定" keeps a delay that is set. */
export function focusDelayForMode(mode: FocusLockMode, currentSeconds: number): number {
  switch (mode) {
    case 'off':
      return 0;
    case 'now':
      return -1;
    default:
      return currentSeconds > 0 ? currentSeconds : DEFAULT_FOCUS_DELAY;
  }
}

/** The number input's text as a delay: whole seconds clamped to 1-3600; null when unreadable. */
export function clampFocusDelay(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return null;
  return Math.min(FOCUS_DELAY_MAX, Math.max(FOCUS_DELAY_MIN, Math.round(value)));
}

export interface AppLockForm {
  currentPassword: string;
  totpCode: string;
  newPassword: string;
  confirmPassword: string;
}

export const EMPTY_APP_LOCK_FORM: AppLockForm = {
  currentPassword: '',
  totpCode: '',
  newPassword: '',
  confirmPassword: '',
};

export const isSixDigitCode = (code: string) => /^\d{6}$/.test(code.trim());

/**
 * The first problem of the app-lock form, or null. Switching the lock off needs only the
 * user's confirmation (password, and the code of a remote-assisted vault).
 */
/** The app-lock password's rule, shown beside the field before anything is typed. */
export const APP_LOCK_PASSWORD_RULE = '6 至 64 位，开头和结尾不能是空格，不能与主密码相同，也不能过于简单。';

export function checkAppLockForm(
  form: AppLockForm,
  options: { enabling: boolean; remoteAssisted: boolean },
): string | null {
  if (form.currentPassword === '') return '请输入当前主密码';
  if (options.remoteAssisted && !isSixDigitCode(form.totpCode)) {
    return '高级安全保险箱需要输入 Google Authenticator 当前 6 位验证码';
  }
  if (!options.enabling) return null;
  const length = [...form.newPassword].length;
  if (length < 6 || length > 64) return '应用锁密码需要 6 至 64 位';
  if (form.newPassword !== form.confirmPassword) return '两次输入的应用锁密码不一致';
  if (form.newPassword === form.currentPassword) return '应用锁密码不能与主密码相同';
  return null;
}

/** The arguments of `configure_app_lock`; no new password travels when switching off. */
export function appLockArguments(form: AppLockForm, enabling: boolean) {
  return {
    enabled: enabling,
    currentPassword: form.currentPassword,
    newAppPassword: enabling ? form.newPassword : '',
    remoteTotpCode: form.totpCode.trim(),
  };
}

export function appLockStatusText(wasEnabled: boolean, enabled: boolean): string {
  if (!enabled) return '应用锁已关闭，之后锁定将恢复完整验证';
  return wasEnabled ? '应用锁密码已修改' : '应用锁已启用，下次锁定后使用二级密码进入';
}

export function isAppLockFormTouched(form: AppLockForm): boolean {
  return Object.values(form).some((v) => v !== '');
}
