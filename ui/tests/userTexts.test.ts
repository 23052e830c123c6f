// What the user reads of hosted sync, device approval and login history: the core's own refusals
// in its own words, hints only where they help, and Chinese words for states, codes and units.
import { describe, expect, it } from 'vitest';
import { periodicPassEffect } from '../src/logic/appleSync';
import { decisionFailureText, decisionKeepsRequest } from '../src/logic/deviceList';
import { TOTP_HINTS, mapSyncError } from '../src/logic/errors';
import { formatTime } from '../src/logic/format';
import { hostedStateText, hostedStatusView, nextAutoSyncText, offerOutcome } from '../src/logic/hostedSync';
import { loginModeText, loginResultText } from '../src/logic/loginHistory';
import type { VaultData } from '../src/logic/types';
import { vault } from './fixtures';

const FOLDER_ON = '请先关闭同步文件夹设备同步，再开启 Quillmar 云端跨平台同步';

describe('a refusal in its own words', () => {
  it.each([
    ['the core refusing while folder sync is on', FOLDER_ON, 'bind', FOLDER_ON],
    ['the same with the bridge prefix', `Error: ${FOLDER_ON}`, 'bind', FOLDER_ON],
    ['a sentence of the core in another action', '保险箱未解锁', 'download', '保险箱未解锁'],
  ] as const)('%s', (_what, error, context, shown) => {
    expect(mapSyncError(error, context)).toBe(shown);
  });

  it('shows the code, clock and network hints only for a code failure', () => {
    expect(mapSyncError('server_sync_totp_code_wrong', 'bind')).toContain(TOTP_HINTS);
    for (const error of [FOLDER_ON, 'server_sync_worker_failed', 'boom', 'server_sync_service_unavailable']) {
      expect(mapSyncError(error, 'bind')).not.toContain('时间不同步');
      expect(mapSyncError(error, 'bind')).not.toContain('验证码');
    }
  });

  it('says the service is down for a 5xx, not the network', () => {
    for (const error of ['server_sync_service_unavailable', 'device_sync_credential_server_error']) {
      const text = mapSyncError(error, 'download');
      expect(text).toContain('云端服务暂时不可用');
      expect(text).not.toContain('网络');
    }
  });
});

describe('the automatic-sync offer', () => {
  const notOn = { ...vault(), server_sync: { ...vault().server_sync, automatic: false } } as VaultData;
  it.each([
    // The offer asked for no code (this computer holds its device key): a failure is shown as it is.
    ['a failure unrelated to a code, no code asked', 'device_authorization_unavailable', '', 'retry'],
    ['the folder-sync refusal', FOLDER_ON, '', 'retry'],
    ['a refused code', 'server_sync_totp_invalid', '123456', 'ask_code'],
    ['tokens that want a code', 'device_sync_credential_required', '', 'ask_code'],
  ] as const)('%s', (_what, error, _code, kind) => {
    expect(offerOutcome(error, null, notOn, mapSyncError(error, 'bind')).kind).toBe(kind);
  });
});

describe('the approval dialog', () => {
  it.each([
    ['touch_id_authentication_failed', '登录密码不正确', true],
    ['touch_id_canceled', '已取消', true],
    ['touch_id_unavailable', '无法确认', true],
    ['device_authorization_rejected', '数字错误会立即终止本次申请', false],
    ['device_authorization_already_handled', '这次申请已由另一台受信任设备处理', false],
  ])('%s', (error, text, waits) => {
    expect(decisionFailureText(error)).toContain(text);
    expect(decisionKeepsRequest(error)).toBe(waits);
    // A request that still waits says so, and never that it was ended.
    if (waits) {
      expect(decisionFailureText(error)).toContain('申请仍在等待');
      expect(decisionFailureText(error)).not.toContain('终止');
    }
  });
});

describe('Chinese words for states, codes, units and times', () => {
  const withSync = (sync: Record<string, unknown>): VaultData => {
    const data = vault();
    return { ...data, server_sync: { ...data.server_sync, enabled: true, totp_bound: true, ...sync } as never };
  };
  const lines = (data: VaultData, failure = '') =>
    Object.fromEntries(hostedStatusView(data, failure, '9 秒').lines.map((l) => [l.label, l.value]));

  it('names every state the answers bring, never the raw code', () => {
    for (const status of ['unchanged', 'uploaded', 'downloaded', 'merged', 'coalesced', 'something_new']) {
      expect(hostedStateText(status)).not.toMatch(/[a-z_]{4,}/);
    }
    expect(hostedStateText('uploaded')).toBe('已上传');
    expect(hostedStateText('unchanged')).toBe('已同步，无变化');
  });

  it('counts down to the next sync, a retry only after a failure', () => {
    const ok = lines(withSync({ automatic: true, status: 'synced' }));
    expect(ok['下次自动同步：']).toBe('9 秒');
    expect(ok['下次自动重试：']).toBeUndefined();
    const failed = lines(withSync({ automatic: true, status: 'pending' }), '云端服务暂时不可用');
    expect(failed['下次自动重试：']).toBe('9 秒');
    expect(nextAutoSyncText(null, 0, false)).toBe('即将同步');
    expect(nextAutoSyncText(null, 0, true)).toBe('即将重试');
  });

  it('shows the remote version as a local time', () => {
    const shown = lines(withSync({ status: 'synced', remote_version: '2026-12-24T08:15:00.123Z' }));
    expect(shown['远端版本：']).toBe(formatTime('2026-12-24T08:15:00.123Z'));
    expect(Object.keys(shown).some((label) => label.includes('generation'))).toBe(false);
  });

  it.each([
    [{ success: true, auth_mode: 'master', failure_code: '' }, '成功', '主密码'],
    [
      { success: false, auth_mode: 'app_lock', failure_code: 'invalid_secondary_password' },
      '失败（应用锁密码错误）',
      '应用锁密码',
    ],
    [{ success: false, auth_mode: 'master', failure_code: '' }, '失败', '主密码'],
    [
      { success: false, auth_mode: 'remote_unlock', failure_code: 'remote_restore_auth_failed' },
      '失败（验证未通过）',
      '其他方式',
    ],
  ])('login history %j', (entry, result, mode) => {
    expect(loginResultText(entry)).toBe(result);
    expect(loginModeText(entry.auth_mode)).toBe(mode);
  });
});

describe('folder sync after opening a vault found in the folder', () => {
  it('reloads after the first pass here, so the state and the last sync agree with the switch', () => {
    const shown = { enabled: true, status: 'synced', last_sync_at: '', pending: false } as VaultData['apple_sync'];
    const answer = { status: 'synced', last_sync_at: '2026-12-24T08:15:00Z', merged: false, uploaded: false };
    expect(periodicPassEffect(answer, shown).reload).toBe(true);
    expect(periodicPassEffect(answer, { ...shown, last_sync_at: answer.last_sync_at }).reload).toBe(false);
  });
});
