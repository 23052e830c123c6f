import { describe, expect, it } from 'vitest';
import {
  approvalNeededText,
  authenticatorBound,
  bootstrapFailureText,
  decisionArgs,
  decisionDoneText,
  decisionFailureText,
  deviceActionErrorText,
  deviceLines,
  listAuthorizedDevices,
  listDevicesAndRequests,
  offersNumbers,
  pendingTitle,
  readAuthorizedDevices,
  readPendingRequests,
  revokeActionLabel,
  revokeCall,
  revokeDoneText,
  revokeRefusal,
  telegramRecoveryText,
  telegramSaveBindsRecovery,
  type AuthorizedDevice,
  type PendingDeviceRequest,
} from '../src/logic/deviceList';
import type { VaultData } from '../src/logic/types';
import { vault } from './fixtures';

const device = (extra: Partial<AuthorizedDevice> = {}): AuthorizedDevice => ({
  device_id: 'dev-b',
  device_name: '办公室电脑',
  platform: 'linux',
  device_model: 'x86_64',
  app_version: '1.4.0',
  last_public_ip: '203.0.113.7',
  approximate_region: 'Tokyo',
  last_seen_at: '2026-12-01T08:00:00Z',
  created_at: '2026-11-30T08:00:00Z',
  is_current: false,
  ...extra,
});

const request = (extra: Partial<PendingDeviceRequest> = {}): PendingDeviceRequest => ({
  request_id: 'req-1',
  status: 'waiting_for_trusted_device',
  device_name: '新电脑',
  platform: 'linux',
  device_model: 'x86_64',
  app_version: '1.4.0',
  public_ip: '198.51.100.4',
  approximate_region: 'Osaka',
  choices: ['12', '47', '83'],
  created_at: '2026-12-17T10:00:00Z',
  expires_at: '2026-12-17T10:10:00Z',
  ...extra,
});

const withSync = (sync: Record<string, unknown>, remote = false): VaultData => ({
  ...vault(),
  server_sync: { status: 'synced', ...sync },
  remote_unlock: { enabled: remote },
});

describe('device list answers', () => {
  it('reads the core list: a missing last use is none, a missing current flag is false', () => {
    const [first, second] = readAuthorizedDevices([
      { ...device(), last_seen_at: null, is_current: true },
      { device_id: 'dev-c', device_name: 'c', created_at: 'x' },
    ]);
    expect(first).toEqual({ ...device(), last_seen_at: null, is_current: true });
    expect(second.last_seen_at).toBeNull();
    expect(second.is_current).toBe(false);
    expect(second.platform).toBe('');
  });

  it.each([null, {}, 'devices', 7])('answers that are no list read as no devices: %j', (answer) => {
    expect(readAuthorizedDevices(answer)).toEqual([]);
    expect(readPendingRequests(answer)).toEqual([]);
  });

  it('keeps requests in order, drops one without an id and keeps only text choices', () => {
    const read = readPendingRequests([
      { ...request({ request_id: 'req-2' }), choices: ['12', 47, null, '83'] },
      { ...request(), request_id: '' },
      request(),
    ]);
    expect(read.map((r) => r.request_id)).toEqual(['req-2', 'req-1']);
    expect(read[0].choices).toEqual(['12', '83']);
  });

  it('draws a device: the current one is marked, its system with the architecture, an unknown last use is a dash', () => {
    expect(deviceLines(device({ is_current: true, last_seen_at: null }))).toEqual([
      '办公室电脑 · 当前设备',
      'linux x86_64 · 版本 1.4.0',
      '最近 IP：203.0.113.7',
      '最近使用：-',
    ]);
    expect(deviceLines(device())[0]).toBe('办公室电脑');
    expect(deviceLines(device({ device_model: '' }))[1]).toBe('linux · 版本 1.4.0');
  });
});

describe('one run of the device loop', () => {
  // A core that answers each command from a table: a value, or a rejection with its text.
  const core = (answers: Record<string, unknown>) => {
    const asked: string[] = [];
    const invoke = async (name: string) => {
      asked.push(name);
      const answer = answers[name];
      if (answer instanceof Error) throw answer.message;
      return answer;
    };
    return { asked, invoke };
  };
  const failing = (text: string) => new Error(text);

  it.each([
    ['both answer', [device()], [request()], 1, 1, false],
    [
      'the list is unavailable, requests are still asked for',
      failing('device_authorization_unavailable'),
      [request()],
      0,
      1,
      false,
    ],
    ['the requests fail, the list stays', [device()], failing('device_authorization_rejected'), 1, 0, false],
  ])('%s', async (_, list, pending, devices, requests, revoked) => {
    const { asked, invoke } = core({ list_authorized_devices: list, list_pending_device_authorizations: pending });
    const run = await listDevicesAndRequests(invoke);
    expect([run.devices.length, run.pending.length, run.revoked]).toEqual([devices, requests, revoked]);
    expect(asked).toEqual(['list_authorized_devices', 'list_pending_device_authorizations']);
  });

  it('asks nothing more once this computer was revoked', async () => {
    const { asked, invoke } = core({
      list_authorized_devices: failing('device_authorization_revoked'),
      list_pending_device_authorizations: [request()],
    });
    expect(await listDevicesAndRequests(invoke)).toEqual({
      devices: [],
      pending: [],
      revoked: true,
      approvalRequired: false,
      error: 'device_authorization_revoked',
    });
    expect(asked).toEqual(['list_authorized_devices']);
  });

  it('tells a computer never approved apart from a revoked one, and asks nothing more', async () => {
    const { asked, invoke } = core({
      list_authorized_devices: failing('device_authorization_approval_required'),
      list_pending_device_authorizations: [request()],
    });
    const run = await listDevicesAndRequests(invoke);
    expect([run.revoked, run.approvalRequired, run.pending]).toEqual([false, true, []]);
    expect(asked).toEqual(['list_authorized_devices']);
    expect(approvalNeededText(true, true)).toBe(
      '此保险箱已开启云端同步，本机需要批准，保险箱已锁定。请在已授权的电脑上确认两位数字后重新解锁。正在编辑的内容已保存到“未完成记录”。',
    );
    expect(approvalNeededText(false, false)).not.toContain('撤销');
  });

  it('reports a failed listing with its text and no devices', async () => {
    const { invoke } = core({ list_authorized_devices: failing('device_authorization_not_configured') });
    expect(await listAuthorizedDevices(invoke)).toEqual({
      devices: [],
      revoked: false,
      approvalRequired: false,
      error: 'device_authorization_not_configured',
    });
  });
});

describe('revoking a device', () => {
  it('signs this computer out, or names the other device by id', () => {
    const form = { masterPassword: 'pw', totpCode: '123456' };
    expect(revokeCall(device({ is_current: true }), form)).toEqual({
      command: 'revoke_current_device',
      args: { masterPassword: 'pw', totpCode: '123456' },
    });
    expect(revokeCall(device(), form)).toEqual({
      command: 'revoke_authorized_device',
      args: { targetDeviceId: 'dev-b', masterPassword: 'pw', totpCode: '123456' },
    });
  });

  it.each([
    ['', '123456', true, '请输入主密码'],
    ['pw', '', true, '请输入 Google Authenticator 当前 6 位验证码'],
    ['pw', '12345', true, '请输入 Google Authenticator 当前 6 位验证码'],
    ['pw', '', false, null],
    ['pw', '123456', true, null],
  ])('password %j, code %j (code required: %s): %j', (masterPassword, totpCode, required, refusal) => {
    expect(revokeRefusal({ masterPassword, totpCode }, required)).toBe(refusal);
  });

  it('names the action and the outcome for this computer and for another', () => {
    const self = device({ is_current: true, device_name: '本机' });
    expect([revokeActionLabel(self), revokeDoneText(self)]).toEqual([
      '退出并撤销本机授权',
      '已退出并撤销设备「本机」；未删除任何本地或云端加密保险箱文件',
    ]);
    expect([revokeActionLabel(device()), revokeDoneText(device())]).toEqual([
      '撤销这台设备',
      '已撤销设备「办公室电脑」；未删除任何本地或云端加密保险箱文件',
    ]);
  });

  it.each([
    ['device_revocation_auth_failed', '主密码或 Google 验证码不正确，未撤销设备'],
    ['touch_id_canceled', '已取消本人确认，没有做任何更改'],
    ['touch_id_authentication_failed', '本人确认未通过，没有做任何更改'],
    ['touch_id_unavailable', '这台设备暂时无法完成本人确认，没有做任何更改'],
    ['应用界面已锁定', '应用界面已锁定'],
    ['device_authorization_rejected', '操作失败：device_authorization_rejected'],
  ])('error %j reads %j', (error, text) => {
    expect(deviceActionErrorText(error)).toBe(text);
  });

  it('asks for the code when remote unlock or a hosted authenticator is bound', () => {
    expect(authenticatorBound(withSync({}, true))).toBe(true);
    expect(authenticatorBound(withSync({ totp_bound: true }))).toBe(true);
    expect(authenticatorBound(withSync({ totp_bound: false }))).toBe(false);
  });
});

describe('pending requests', () => {
  it.each([
    ['waiting_for_trusted_device', '新设备正在申请打开此保险箱', true],
    ['cooling_down', '新设备正在进行 48 小时丢失恢复', false],
  ])('status %j: title %j, number buttons %s', (status, title, numbers) => {
    expect(pendingTitle(request({ status }))).toBe(title);
    expect(offersNumbers(request({ status }))).toBe(numbers);
  });

  it('sends the chosen number only with an approval', () => {
    expect(decisionArgs(request(), 'approve', '47')).toEqual({
      requestId: 'req-1',
      decision: 'approve',
      selectedNumber: '47',
    });
    for (const decision of ['reject', 'not_me'] as const) {
      expect(decisionArgs(request(), decision, '47')).toEqual({ requestId: 'req-1', decision, selectedNumber: '' });
    }
  });

  it('reports the decision and tells a request handled elsewhere from other failures', () => {
    expect(decisionDoneText('approve')).toBe('新设备申请已确认，其他旧设备无需再处理');
    expect(decisionDoneText('not_me')).toBe('新设备申请已拒绝并终止');
    expect(decisionFailureText('device_authorization_already_handled')).toBe('这次申请已由另一台受信任设备处理');
    expect(decisionFailureText('device_authorization_rejected')).toBe('未能处理新设备申请；数字错误会立即终止本次申请');
  });

  it('sends a first device with trusted ones to the new-device request', () => {
    expect(bootstrapFailureText('device_authorization_existing_devices_require_approval')).toBe(
      '这个保险箱已有受信任设备，本机必须按新设备申请流程获得确认',
    );
  });
});

describe('Telegram recovery channel', () => {
  const hosted = withSync({ enabled: true });
  const filled = { botToken: '1:a', chatId: '42' };
  it.each([
    ['token, chat, devices, hosted sync', filled, [device()], hosted, true],
    ['remote unlock only', filled, [device()], withSync({ enabled: false, status: 'not_configured' }, true), true],
    ['no devices listed', filled, [], hosted, false],
    ['blank chat', { ...filled, chatId: ' ' }, [device()], hosted, false],
    ['no token', { ...filled, botToken: '' }, [device()], hosted, false],
    ['neither hosted sync nor remote unlock', filled, [device()], withSync({ status: 'not_configured' }), false],
  ])('%s: binds first = %s', (_, form, devices, data, binds) => {
    expect(telegramSaveBindsRecovery(form, devices, data)).toBe(binds);
  });

  it('tells whether a chat is saved', () => {
    const bot = { telegram_bot_token: '1:a', telegram_chat_id: '42' };
    const set = { ...vault(), notification_settings: { telegram_message_safe_mode: true, ...bot } };
    expect(telegramRecoveryText(set)).toBe('Telegram 丢失恢复：已设置');
    expect(telegramRecoveryText(vault())).toMatch(/^Telegram 丢失恢复：未设置/);
  });
});
