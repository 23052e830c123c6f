// The vault's trusted devices and the new devices' requests as the settings and the pending
// dialog show them, with the texts of revoking, deciding and registering the first device.

import { formatTime } from './format';
import type { VaultData } from './types';

export interface AuthorizedDevice {
  device_id: string;
  device_name: string;
  platform: string;
  device_model: string;
  app_version: string;
  last_public_ip: string;
  approximate_region: string;
  last_seen_at: string | null;
  created_at: string;
  is_current: boolean;
}

export interface PendingDeviceRequest {
  request_id: string;
  status: string;
  device_name: string;
  platform: string;
  device_model: string;
  app_version: string;
  public_ip: string;
  approximate_region: string;
  choices: string[];
  created_at: string;
  expires_at: string;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

function objects(answer: unknown): Record<string, unknown>[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter((item): item is Record<string, unknown> => !!item && typeof item === 'object');
}

export function readAuthorizedDevices(answer: unknown): AuthorizedDevice[] {
  return objects(answer).map((d) => ({
    device_id: text(d.device_id),
    device_name: text(d.device_name),
    platform: text(d.platform),
    device_model: text(d.device_model),
    app_version: text(d.app_version),
    last_public_ip: text(d.last_public_ip),
    approximate_region: text(d.approximate_region),
    last_seen_at: typeof d.last_seen_at === 'string' ? d.last_seen_at : null,
    created_at: text(d.created_at),
    is_current: d.is_current === true,
  }));
}

export function readPendingRequests(answer: unknown): PendingDeviceRequest[] {
  return objects(answer)
    .map((r) => ({
      request_id: text(r.request_id),
      status: text(r.status),
      device_name: text(r.device_name),
      platform: text(r.platform),
      device_model: text(r.device_model),
      app_version: text(r.app_version),
      public_ip: text(r.public_ip),
      approximate_region: text(r.approximate_region),
      choices: Array.isArray(r.choices) ? r.choices.filter((c): c is string => typeof c === 'string') : [],
      created_at: text(r.created_at),
      expires_at: text(r.expires_at),
    }))
    .filter((r) => r.request_id !== '');
}

type Invoke = (name: string, args?: object) => Promise<unknown>;

const errorText = (error: unknown) => (typeof error === 'string' ? error : String(error ?? ''));

export const APPROVAL_REQUIRED = 'device_authorization_approval_required';

/** The status after this computer, never approved for the vault's hosted sync, left the vault. */
export function approvalNeededText(requested: boolean, draftKept: boolean): string {
  const kept = draftKept ? '正在编辑的内容已保存到“未完成记录”。' : '';
  return requested
    ? `此保险箱已开启云端同步，本机需要批准，保险箱已锁定。请在已授权的电脑上确认两位数字后重新解锁。${kept}`
    : `此保险箱已开启云端同步，本机需要批准，保险箱已锁定。新设备申请未能发出，请检查网络后重新解锁。${kept}`;
}

export interface DeviceListing {
  /** The trusted devices; empty when the call failed ("unavailable" on the page). */
  devices: AuthorizedDevice[];
  /** This computer is no longer trusted: its session has ended. */
  revoked: boolean;
  /** The vault's hosted sync is bound but this computer was never approved for it. */
  approvalRequired: boolean;
  /** The failure of the call, or empty text. */
  error: string;
}

export async function listAuthorizedDevices(invoke: Invoke): Promise<DeviceListing> {
  try {
    const devices = readAuthorizedDevices(await invoke('list_authorized_devices'));
    return { devices, revoked: false, approvalRequired: false, error: '' };
  } catch (e) {
    const error = errorText(e);
    return {
      devices: [],
      revoked: error.includes('device_authorization_revoked'),
      approvalRequired: error.includes(APPROVAL_REQUIRED),
      error,
    };
  }
}

/**
 * One run of the device loop: the list, then the waiting requests. A list that fails for another
 * reason than revocation still lets the requests be asked for; a revoked computer asks nothing more.
 */
export async function listDevicesAndRequests(
  invoke: Invoke,
): Promise<DeviceListing & { pending: PendingDeviceRequest[] }> {
  const listing = await listAuthorizedDevices(invoke);
  if (listing.revoked || listing.approvalRequired) return { ...listing, pending: [] };
  try {
    return { ...listing, pending: readPendingRequests(await invoke('list_pending_device_authorizations')) };
  } catch {
    return { ...listing, pending: [] };
  }
}

/** The lines of one device in the list: name, system with its architecture and version, last
 *  address, last use. */
export function deviceLines(device: AuthorizedDevice): string[] {
  const name = device.device_name || '未命名设备';
  const system = [device.platform || '-', device.device_model].filter((part) => part !== '').join(' ');
  return [
    `${name}${device.is_current ? ' · 当前设备' : ''}`,
    `${system}${device.app_version ? ` · 版本 ${device.app_version}` : ''}`,
    `最近 IP：${device.last_public_ip || '-'}`,
    `最近使用：${device.last_seen_at ? formatTime(device.last_seen_at) : '-'}`,
  ];
}

export const NO_DEVICES_TEXT = '当前保险箱尚未建立云端设备授权，或设备列表暂时不可用。';

/** The vault is set up for device authorisation: remote unlock, or hosted sync. */
export function usesDeviceAuthorization(vault: VaultData): boolean {
  const sync = vault.server_sync as Record<string, unknown>;
  return (
    vault.remote_unlock?.enabled === true || (sync.enabled === true && vault.server_sync.status !== 'not_configured')
  );
}

/** An authenticator is bound to the vault, so sensitive device actions need its code. */
export function authenticatorBound(vault: VaultData): boolean {
  return vault.remote_unlock?.enabled === true || (vault.server_sync as Record<string, unknown>).totp_bound === true;
}

export const revokeActionLabel = (device: AuthorizedDevice) =>
  device.is_current ? '退出并撤销本机授权' : '撤销这台设备';
export const revokeTitle = (device: AuthorizedDevice) => `撤销设备「${device.device_name}」`;

export interface RevokeForm {
  masterPassword: string;
  totpCode: string;
}

/** Why the revoke dialog cannot be sent yet, or null. */
export function revokeRefusal(form: RevokeForm, codeRequired: boolean): string | null {
  if (form.masterPassword === '') return '请输入主密码';
  if (codeRequired && !/^\d{6}$/.test(form.totpCode.trim())) return '请输入 Google Authenticator 当前 6 位验证码';
  return null;
}

/** The command that revokes `device`: this computer signs itself out, another is named by id. */
export function revokeCall(device: AuthorizedDevice, form: RevokeForm): { command: string; args: object } {
  return device.is_current
    ? { command: 'revoke_current_device', args: { masterPassword: form.masterPassword, totpCode: form.totpCode } }
    : {
        command: 'revoke_authorized_device',
        args: { targetDeviceId: device.device_id, masterPassword: form.masterPassword, totpCode: form.totpCode },
      };
}

export function revokeDoneText(device: AuthorizedDevice): string {
  return `已${device.is_current ? '退出并' : ''}撤销设备「${device.device_name}」；未删除任何本地或云端加密保险箱文件`;
}

/** The owner confirmation's codes and the device calls' errors, for the dialogs. */
export function deviceActionErrorText(error: string): string {
  if (error.includes('touch_id_canceled')) return '已取消本人确认，没有做任何更改';
  if (error.includes('touch_id_authentication_failed')) return '本人确认未通过，没有做任何更改';
  if (error.includes('touch_id_locked_out')) return '本人确认失败次数过多，请稍后再试';
  if (error.includes('touch_id_')) return '这台设备暂时无法完成本人确认，没有做任何更改';
  if (error.includes('device_revocation_auth_failed')) return '主密码或 Google 验证码不正确，未撤销设备';
  if (error.includes('应用界面已锁定') || error.includes('保险箱未解锁')) return error;
  if (error.includes('device_authorization_unavailable')) return '云端安全服务暂时不可用，请稍后重试';
  return `操作失败：${error}`;
}

export const pendingTitle = (request: PendingDeviceRequest) =>
  request.status === 'cooling_down' ? '新设备正在进行 48 小时丢失恢复' : '新设备正在申请打开此保险箱';

/** Number buttons are offered only while the request waits for a trusted device. */
export const offersNumbers = (request: PendingDeviceRequest) => request.status === 'waiting_for_trusted_device';

export type DeviceDecision = 'approve' | 'reject' | 'not_me';

export function decisionArgs(request: PendingDeviceRequest, decision: DeviceDecision, number = '') {
  return { requestId: request.request_id, decision, selectedNumber: decision === 'approve' ? number : '' };
}

export const decisionDoneText = (decision: DeviceDecision) =>
  decision === 'approve' ? '新设备申请已确认，其他旧设备无需再处理' : '新设备申请已拒绝并终止';

/**
 * The owner's confirmation failed before anything was sent: nothing was decided and the request
 * still waits, so the dialog stays for another try.
 */
export const decisionKeepsRequest = (error: string) => error.includes('touch_id_');

export function decisionFailureText(error: string): string {
  if (error.includes('already_handled')) return '这次申请已由另一台受信任设备处理';
  const waits = '未处理新设备申请，申请仍在等待，可以重新选择数字。';
  if (error.includes('touch_id_authentication_failed')) return `登录密码不正确，${waits}`;
  if (error.includes('touch_id_canceled')) return `已取消确认，${waits}`;
  if (decisionKeepsRequest(error)) return `无法确认本机用户身份，${waits}`;
  return '未能处理新设备申请；数字错误会立即终止本次申请';
}

export const BOOTSTRAP_DONE_TEXT = '本机已登记为首台受信任设备';

export function bootstrapFailureText(error: string): string {
  if (error.includes('existing_devices_require_approval')) {
    return '这个保险箱已有受信任设备，本机必须按新设备申请流程获得确认';
  }
  if (error.includes('bootstrap_rejected')) return '谷歌验证码错误或当前设备授权未通过，请输入最新 6 位验证码后重试。';
  return deviceActionErrorText(error);
}

/** The recovery line: the Telegram chat saved in the notification settings serves as the channel. */
export function telegramRecoveryText(vault: VaultData): string {
  const settings = vault.notification_settings as Record<string, unknown>;
  const set = text(settings.telegram_bot_token).trim() !== '' && text(settings.telegram_chat_id).trim() !== '';
  return set
    ? 'Telegram 丢失恢复：已设置'
    : 'Telegram 丢失恢复：未设置（在「Telegram 提醒」中保存 Bot Token 和 Chat ID 后设置）';
}

/** Saving Telegram settings also binds the chat as the recovery channel when this holds. */
export function telegramSaveBindsRecovery(
  form: { botToken: string; chatId: string },
  devices: readonly AuthorizedDevice[],
  vault: VaultData,
): boolean {
  return (
    form.botToken.trim() !== '' && form.chatId.trim() !== '' && devices.length > 0 && usesDeviceAuthorization(vault)
  );
}

export const TELEGRAM_RECOVERY_SAVED = 'Telegram 设置已保存，并已作为旧设备丢失恢复通道';
export const TELEGRAM_RECOVERY_FAILED = 'Telegram 设置保存失败：请检查谷歌验证码、Bot 配置、本机身份确认和网络';
