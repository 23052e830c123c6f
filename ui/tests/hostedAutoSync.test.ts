import { describe, expect, it } from 'vitest';
import {
  autoSyncAnswerEffect,
  autoSyncFailureEffect,
  autoSyncRunAllowed,
  hostedStatusView,
  hostedSwitchDoneText,
  hostedSwitchRefusal,
  nextAutoSyncText,
  offerOutcome,
  PASSWORD_CHANGED_ELSEWHERE_TEXT,
  switchWantsCode,
} from '../src/logic/hostedSync';
import type { Phase, VaultData } from '../src/logic/types';
import { vault } from './fixtures';

const syncing = (sync: Record<string, unknown> = {}, pending = false): VaultData => {
  const data = vault();
  return {
    ...data,
    server_sync: { ...data.server_sync, enabled: true, automatic: true, status: 'synced', ...sync } as never,
    backup_settings: { ...data.backup_settings, remote: { ...data.backup_settings.remote, pending } },
  };
};

describe('automatic sync runs', () => {
  const base = { phase: 'unlocked' as Phase, automatic: true, hidden: false, busy: false, manual: false };
  it.each([
    ['an open, visible, idle vault', {}, true],
    ['behind the app lock', { phase: 'app_locked' }, true],
    ['on the unlock screen', { phase: 'unlock' }, false],
    ['a manual run on the unlock screen', { phase: 'unlock', manual: true }, false],
    ['automatic sync off', { automatic: false }, false],
    ['a hidden window', { hidden: true }, false],
    ['a busy operation', { busy: true }, false],
    ['a manual run while busy and hidden', { busy: true, hidden: true, manual: true }, true],
    ['a manual run with automatic sync off', { automatic: false, manual: true }, false],
  ])('%s: %s', (_what, change, expected) => {
    expect(autoSyncRunAllowed({ ...base, ...(change as object) })).toBe(expected);
  });
});

describe('answers of an automatic run', () => {
  const answer = (status: string, message = '') => ({
    status,
    message,
    remote_version: 'v-9',
    local_hash: 'aa',
    remote_hash: 'bb',
    remote_updated_at: '',
    synced_at: '2026-01-02T03:04:05Z',
  });

  it('changes nothing for "coalesced" unless the user asked', () => {
    expect(autoSyncAnswerEffect(answer('coalesced', '已合并'), 'unlocked', false)).toBeNull();
    const manual = autoSyncAnswerEffect(answer('coalesced', '同步检查已在后台进行，本次触发已合并'), 'unlocked', true);
    expect(manual).toEqual({
      syncLine: '',
      reload: false,
      merge: null,
      message: '同步检查已在后台进行，本次触发已合并',
    });
  });

  it.each([
    ['downloaded', 'unlocked', true],
    ['merged', 'unlocked', true],
    ['downloaded', 'app_locked', false],
    ['unchanged', 'unlocked', false],
    ['uploaded', 'unlocked', false],
  ])('reloads after "%s" in phase %s: %s', (status, phase, reload) => {
    const effect = autoSyncAnswerEffect(answer(status), phase as Phase, false)!;
    expect(effect.reload).toBe(reload);
    expect(effect.merge === null).toBe(reload);
  });

  it('merges the answer into the page copy and owes a backup exactly on a conflict', () => {
    const before = syncing({ remote_version: 'v-1', last_sync_hash: 'kept' }, true);
    for (const [status, pending] of [
      ['uploaded', false],
      ['conflict', true],
      ['pending', false],
    ] as const) {
      const merged = autoSyncAnswerEffect(answer(status), 'unlocked', false)!.merge!(before);
      const sync = merged.server_sync as Record<string, unknown>;
      expect(sync.status).toBe(status);
      expect(sync.remote_version).toBe('v-9');
      expect(sync.remote_hash).toBe('bb');
      expect(sync.local_hash).toBe('aa');
      expect(sync.synced_at).toBe('2026-01-02T03:04:05Z');
      expect(sync.last_sync_hash).toBe('kept');
      expect(merged.backup_settings.remote.pending).toBe(pending);
      expect(merged.records).toBe(before.records);
    }
  });

  it.each([
    ['synced', false, '', null],
    ['conflict', false, '', '本机与其他设备存在需要处理的同步冲突。'],
    ['pending', false, '', '上次同步未完成，正在等待安全重试。'],
    ['automatic_enable_pending', false, '', '上次同步未完成，正在等待安全重试。'],
    ['unchanged', true, '本机与 Quillmar 云端已是同一加密版本', ''],
    ['uploaded', true, '', ''],
  ])('status %s (manual %s) shows its line and message', (status, manual, message, line) => {
    const effect = autoSyncAnswerEffect(answer(status, message), 'unlocked', manual)!;
    if (line !== null) expect(effect.syncLine).toBe(line);
    const expected = manual || status === 'conflict' ? message || 'Quillmar 云端跨平台同步完成' : null;
    expect(effect.message).toBe(expected);
  });

  it.each(['merged', 'downloaded'])("a %s answer bringing another computer's new password is shown", (status) => {
    const effect = autoSyncAnswerEffect(answer(status, PASSWORD_CHANGED_ELSEWHERE_TEXT), 'unlocked', false)!;
    expect(effect.message).toBe('主密码已在另一台电脑上修改，请使用新的主密码');
    expect(effect.reload).toBe(true);
  });

  it('maps failures, shows them only for a manual run and spots a revoked device', () => {
    const quiet = autoSyncFailureEffect('server_sync_network_unavailable', false);
    expect(quiet.message).toBeNull();
    expect(quiet.revoked).toBe(false);
    expect(quiet.syncLine).not.toBe('');
    const manual = autoSyncFailureEffect('server_sync_network_unavailable', true);
    expect(manual.message).toBe(`Quillmar 云端跨平台同步暂时不可用：${quiet.syncLine}`);
    expect(autoSyncFailureEffect('x: device_authorization_revoked', false).revoked).toBe(true);
  });
});

describe('the automatic switch and its countdown', () => {
  it.each([
    [null, 0, '即将重试'],
    [15_000, 0, '15 秒'],
    [15_000, 14_001, '1 秒'],
    [15_000, 15_000, '即将重试'],
    [15_000, 20_000, '即将重试'],
  ])('next run at %s, now %s: %s', (nextAt, now, text) => {
    expect(nextAutoSyncText(nextAt, now)).toBe(text);
  });

  it('shows the countdown line only while automatic sync is on', () => {
    const labels = (data: VaultData) => hostedStatusView(data, '', '9 秒').lines.map((l) => l.label);
    expect(labels(syncing())).toContain('下次自动同步：');
    expect(labels(syncing({ automatic: false }))).not.toContain('下次自动同步：');
    const line = hostedStatusView(syncing(), '', '9 秒').lines.find((l) => l.label === '下次自动同步：');
    expect(line?.value).toBe('9 秒');
  });

  it('refuses to turn on while iCloud Drive sync is on, never to turn off', () => {
    const icloud = { ...syncing(), apple_sync: { ...vault().apple_sync, enabled: true } };
    expect(hostedSwitchRefusal(true, icloud)).toBe('请先关闭同步文件夹设备同步，再开启 Quillmar 云端跨平台同步');
    expect(hostedSwitchRefusal(false, icloud)).toBeNull();
    expect(hostedSwitchRefusal(true, syncing())).toBeNull();
  });

  it.each([
    [
      true,
      { status: 'pending', message: 'Google 验证器已绑定；Quillmar 云端自动同步将在网络恢复后继续开启' },
      'Google 验证器已绑定；Quillmar 云端自动同步将在网络恢复后继续开启',
    ],
    [true, { status: 'uploaded', message: '' }, 'Quillmar 云端跨平台同步已开启'],
    [true, null, 'Quillmar 云端跨平台同步已开启'],
    [false, {}, 'Quillmar 云端跨平台同步已关闭'],
  ])('turning %s answers %j: %s', (on, answer, text) => {
    expect(hostedSwitchDoneText(on, answer)).toBe(text);
  });

  it('asks for the code when the tokens need it', () => {
    expect(switchWantsCode('device_sync_credential_required')).toBe(true);
    expect(switchWantsCode('backup_credential_required')).toBe(true);
    expect(switchWantsCode('server_sync_network_unavailable')).toBe(false);
  });
});

describe('enabling from the offer', () => {
  const reloaded = (automatic: boolean, status = 'synced') => syncing({ automatic, status });
  it.each([
    [
      'success, now on',
      null,
      { status: 'uploaded' },
      reloaded(true),
      '123456',
      { kind: 'done', text: 'Quillmar 云端自动同步已开启' },
    ],
    [
      'success, answered pending',
      null,
      { status: 'pending' },
      reloaded(true, 'automatic_enable_pending'),
      '',
      { kind: 'done', text: 'Quillmar 云端自动同步已开启、待重试；本机加密数据保持不变。' },
    ],
    [
      'success, yet still off',
      null,
      { status: 'disabled' },
      reloaded(false),
      '',
      { kind: 'retry', text: '自动同步尚未成功开启，请保留当前引导并重试。' },
    ],
    [
      'failure after the switch went on',
      'server_sync_network_unavailable',
      null,
      reloaded(true),
      '123456',
      { kind: 'done', text: 'Quillmar 云端自动同步已开启、待重试；本机加密数据保持不变。' },
    ],
    [
      'failure without a code that asked for none',
      'device_authorization_unavailable',
      null,
      reloaded(false),
      '',
      { kind: 'retry', text: 'mapped' },
    ],
    ['a refused code', 'server_sync_totp_invalid', null, reloaded(false), '123456', { kind: 'ask_code' }],
    ['tokens wanting a code', 'device_sync_credential_required', null, reloaded(false), '123456', { kind: 'ask_code' }],
    [
      'any other failure',
      '请先关闭同步文件夹设备同步，再开启 Quillmar 云端跨平台同步',
      null,
      reloaded(false),
      '123456',
      { kind: 'retry', text: 'mapped' },
    ],
  ])('%s', (_what, error, answer, data, _code, expected) => {
    expect(offerOutcome(error, answer, data, 'mapped')).toEqual(expected);
  });
});
