// Remote-assisted protection on the page: the vault name the service files it under, the
// service's health line, the authenticator setup as answered, the binding's failures and the
// sentence after automatic hosted sync was switched on with the binding's code.
import { mapSyncError } from './errors';
import { manualEntryKey } from './hostedSync';
import type { VaultData } from './types';

export const REMOTE_VAULT_NAME_MAX = 96;
export const NAME_REQUIRED_TEXT = '请输入保险箱名称。这个名称会作为以后恢复保险箱的依据之一。';
export const NAME_TOO_LONG_TEXT = '保险箱名称不能超过 96 个字符，请输入更短的名称。';
export const NAME_CHARACTERS_TEXT = '保险箱名称不能包含斜杠、反斜杠或控制字符。';
export const NAME_OCCUPIED_TEXT = '该保险箱名字已被占用，请更换保险箱名字后再创建';
export const SETUP_FAILED_TEXT = '生成 Google Authenticator 绑定失败，请检查网络后重试';
export const CODE_REQUIRED_TEXT = '请先输入验证器中显示的最新 6 位验证码。';
export const CURRENT_PASSWORD_REQUIRED_TEXT = '请输入当前主密码后再升级。';
export const CURRENT_CODE_REQUIRED_TEXT = '请输入当前 Google 验证器的 6 位验证码。';
export const HEALTH_UNAVAILABLE_TEXT = '远程服务暂不可用，请稍后重试';
export const CREATED_TEXT = '高级安全保险箱已创建。';
export const UPGRADED_TEXT = '当前保险箱已升级为高级安全模式。';
export const REPLACED_TEXT = 'Google 验证器已修改。';

// Slash, backslash and control characters (C0, DEL and C1).
const forbiddenNameCharacter = (c: string) => {
  const code = c.codePointAt(0) ?? 0;
  return c === '/' || c === '\\' || code < 0x20 || (code >= 0x7f && code <= 0x9f);
};

/** The page's check of a remote vault name (trimmed), or null when it may be asked about. */
export function remoteVaultNameProblem(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return NAME_REQUIRED_TEXT;
  // Characters as the user counts them, not UTF-16 units.
  const characters = [...trimmed];
  if (characters.length > REMOTE_VAULT_NAME_MAX) return NAME_TOO_LONG_TEXT;
  if (characters.some(forbiddenNameCharacter)) return NAME_CHARACTERS_TEXT;
  return null;
}

/** The answer of remote_vault_name_status: the name is usable only when available and not occupied. */
export function nameIsUsable(answer: unknown): boolean {
  const a = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return a.available === true && a.occupied !== true;
}

/** The line after "检查远程服务" answered. */
export function serverHealthText(answer: unknown): string {
  const a = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  // The service's own words ("ok", "enabled") are read out in Chinese; others are not shown.
  const service = a.status === 'ok' ? '正常' : '异常';
  const state = a.server_storage_configured === true ? '已就绪' : '未就绪';
  const remote =
    a.remote_unlock === 'enabled' ? '；远程授权已开启' : a.remote_unlock === 'disabled' ? '；远程授权未开启' : '';
  return `远程服务${service}；安全模块${state}${remote}`;
}

/** A generated authenticator as the page holds it until bound or dropped. */
export interface TotpSetup {
  account: string;
  /** The secret as the core takes it back (standard base64). */
  secret: string;
  uri: string;
  /** The base32 key an authenticator app takes by hand. */
  key: string;
  qrSvg: string;
}

/** The answer of generate_remote_totp_setup, or null when it lacks the secret, URI or QR code. */
export function readTotpSetup(answer: unknown, account: string): TotpSetup | null {
  const a = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  const secret = text(a.secret_base64);
  const uri = text(a.otpauth_uri);
  const qrSvg = text(a.qr_svg);
  if (secret === '' || uri === '' || qrSvg === '') return null;
  return { account, secret, uri, key: manualEntryKey(uri), qrSvg };
}

export const REPLACED_NOT_SAVED_TEXT =
  '新的 Google 验证器已生效，但保险箱尚未保存，请立即重试保存，不要删除新的验证器条目。';

const MODAL_ERRORS: [string, string][] = [
  ['remote_unlock_totp_replaced_not_saved', REPLACED_NOT_SAVED_TEXT],
  ['master_password_weak', '主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。'],
  ['remote_totp_invalid', 'Google 验证码不正确或已过期，请输入验证器中显示的最新 6 位验证码。'],
  ['remote_vault_name_occupied', NAME_OCCUPIED_TEXT],
  ['remote_service_unavailable', '远程服务暂不可用，本地数据未受影响，请检查网络后重试。'],
];

/** A failure of creating, upgrading or replacing, as the authenticator modal shows it. */
export function mapRemoteSetupError(error: string): string {
  for (const [code, text] of MODAL_ERRORS) if (error.includes(code)) return text;
  return '绑定失败：请检查主密码、Google 验证码、保险箱名字和网络。';
}

/** server_sync_set_automatic after a binding: its answer, or its failure's text. */
export type SyncSwitchOutcome = { ok: true; answer: unknown } | { ok: false; error: string };

/** The sentence after automatic hosted sync was switched on with the binding's code. */
export function syncOutcomeText(outcome: SyncSwitchOutcome): string {
  if (!outcome.ok) {
    return `Google 验证器已绑定；自动同步暂未开启，可在云同步设置中一键重试（${mapSyncError(outcome.error, 'bind')}）`;
  }
  const status = (outcome.answer as { status?: unknown } | null)?.status;
  if (status === 'pending') return 'Google 验证器已绑定；Quillmar 云端自动同步将在网络恢复后继续开启';
  return 'Google 验证器已绑定，Quillmar 云端自动同步已开启';
}

export interface RemoteUnlockView {
  enabled: boolean;
  lines: { label: string; value: string }[];
}

/** The section's state lines from the open vault's remote-unlock settings. */
export function remoteUnlockView(vault: VaultData): RemoteUnlockView {
  const r = (vault.remote_unlock ?? {}) as Record<string, unknown>;
  const text = (value: unknown) => (typeof value === 'string' ? value.trim() : '');
  const enabled = r.enabled === true;
  const device = text(r.device_name) || text(r.device_id);
  const binding = r.device_binding_required === true ? `已绑定${device ? `（${device}）` : ''}` : '未绑定';
  return {
    enabled,
    lines: [
      { label: '状态', value: enabled ? '已启用：主密码 + 远程授权密钥' : '未启用' },
      { label: '账号 ID：', value: text(r.account_id) || '自动生成' },
      { label: '设备绑定', value: enabled ? binding : '未绑定' },
    ],
  };
}
