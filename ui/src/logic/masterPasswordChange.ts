// The master-password change form: the page's checks, in the order the user meets them.
import { isSixDigitCode } from './localSecurity';
import { checkNewMasterPassword } from './masterPassword';

export interface MasterPasswordForm {
  currentPassword: string;
  newPassword: string;
  confirmPassword: string;
  totpCode: string;
}

export const EMPTY_MASTER_PASSWORD_FORM: MasterPasswordForm = {
  currentPassword: '',
  newPassword: '',
  confirmPassword: '',
  totpCode: '',
};

export function checkMasterPasswordChange(form: MasterPasswordForm, remoteAssisted: boolean): string | null {
  if (form.currentPassword === '' || form.newPassword === '' || form.confirmPassword === '') {
    return '请完整填写当前主密码和新主密码';
  }
  if (form.newPassword !== form.confirmPassword) return '两次输入的新主密码不一致';
  const weak = checkNewMasterPassword(form.newPassword);
  if (weak) return weak;
  if ([...form.newPassword].length < 8) return '新主密码至少需要 8 位';
  if (remoteAssisted && !isSixDigitCode(form.totpCode)) {
    return '当前保险箱启用了高级安全模式，修改主密码需要输入 Google Authenticator 6 位验证码';
  }
  return null;
}

export const MASTER_PASSWORD_RUNNING = '正在修改主密码，请不要重复点击或关闭软件。';
export const MASTER_PASSWORD_CHANGED = '主密码已修改，当前保险箱已用新主密码重新加密';

export function masterPasswordFailureText(error: string): string {
  return error.trim() !== '' ? error : '主密码修改失败，请确认当前主密码正确';
}

export function isMasterPasswordFormTouched(form: MasterPasswordForm): boolean {
  return Object.values(form).some((v) => v !== '');
}
