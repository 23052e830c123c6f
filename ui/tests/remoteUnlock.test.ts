import { describe, expect, it } from 'vitest';
import { mapSyncError } from '../src/logic/errors';
import {
  NAME_CHARACTERS_TEXT,
  NAME_OCCUPIED_TEXT,
  NAME_REQUIRED_TEXT,
  NAME_TOO_LONG_TEXT,
  REPLACED_NOT_SAVED_TEXT,
  mapRemoteSetupError,
  nameIsUsable,
  readTotpSetup,
  remoteUnlockView,
  remoteVaultNameProblem,
  serverHealthText,
  syncOutcomeText,
} from '../src/logic/remoteUnlock';
import type { VaultData } from '../src/logic/types';
import { vault } from './fixtures';

describe('remote vault name', () => {
  it.each([
    ['blank', '  ', NAME_REQUIRED_TEXT],
    ['96 characters', 'a'.repeat(96), null],
    ['96 characters outside the basic plane', '😀'.repeat(96), null],
    ['97 characters', '保'.repeat(97), NAME_TOO_LONG_TEXT],
    ['surrounding spaces are not counted', ` ${'a'.repeat(96)} `, null],
    ['a slash', 'team/vault', NAME_CHARACTERS_TEXT],
    ['a backslash', 'team\\vault', NAME_CHARACTERS_TEXT],
    ['a tab inside', 'team\tvault', NAME_CHARACTERS_TEXT],
    ['DEL', 'team\u007fvault', NAME_CHARACTERS_TEXT],
    ['a C1 control', 'team\u0085vault', NAME_CHARACTERS_TEXT],
    ['an ordinary name', '工作 保险箱-2', null],
  ])('%s', (_label, name, expected) => {
    expect(remoteVaultNameProblem(name)).toBe(expected);
  });

  it.each([
    [{ available: true, occupied: false }, true],
    [{ available: true }, true],
    [{ available: true, occupied: true }, false],
    [{ available: false, occupied: false }, false],
    [{ available: 'true', occupied: false }, false],
    [null, false],
  ])('name status %j is usable: %s', (answer, usable) => {
    expect(nameIsUsable(answer)).toBe(usable);
  });
});

describe('service health line', () => {
  it('says the security module is ready only when server storage is configured', () => {
    const answer = { status: 'ok', remote_unlock: 'enabled', server_storage_configured: true };
    expect(serverHealthText(answer)).toBe('远程服务正常；安全模块已就绪；远程授权已开启');
    expect(serverHealthText({ ...answer, server_storage_configured: 'true' })).toBe(
      '远程服务正常；安全模块未就绪；远程授权已开启',
    );
    expect(serverHealthText({ status: 'ok' })).toBe('远程服务正常；安全模块未就绪');
    expect(serverHealthText({ status: 'degraded', remote_unlock: 'disabled' })).toBe(
      '远程服务异常；安全模块未就绪；远程授权未开启',
    );
    expect(serverHealthText({ status: 'ok', remote_unlock: 'v2-beta' })).not.toMatch(/[a-z]/);
  });
});

describe('authenticator setup answer', () => {
  const answer = {
    secret_base64: 'c2VjcmV0',
    otpauth_uri: 'otpauth://totp/Quillmar:a%20b?secret=ONSWG4TFOQ&issuer=Quillmar',
    qr_svg: '<svg/>',
  };

  it('keeps the secret as answered and the base32 key of the URI', () => {
    expect(readTotpSetup(answer, 'a b')).toEqual({
      account: 'a b',
      secret: 'c2VjcmV0',
      uri: answer.otpauth_uri,
      key: 'ONSWG4TFOQ',
      qrSvg: '<svg/>',
    });
  });

  it.each(['secret_base64', 'otpauth_uri', 'qr_svg'])('is refused without %s', (key) => {
    expect(readTotpSetup({ ...answer, [key]: '' }, 'x')).toBeNull();
  });

  it('is refused for a non-object answer', () => {
    expect(readTotpSetup('oops', 'x')).toBeNull();
  });
});

describe('binding failures in the modal', () => {
  const generic = '绑定失败：请检查主密码、Google 验证码、保险箱名字和网络。';
  it.each([
    ['master_password_weak', '主密码强度不足'],
    ['remote_totp_invalid', 'Google 验证码不正确或已过期'],
    ['remote_vault_name_occupied', NAME_OCCUPIED_TEXT],
    ['remote_service_unavailable', '远程服务暂不可用'],
    ['错误：remote_unlock_totp_replaced_not_saved', REPLACED_NOT_SAVED_TEXT],
  ])('%s has its own sentence', (error, start) => {
    const text = mapRemoteSetupError(error);
    expect(text.startsWith(start)).toBe(true);
    expect(text).not.toBe(generic);
  });

  it.each(['remote_unlock_totp_replace_failed', 'current_password_invalid', 'keychain_write_failed:-25312', ''])(
    '%j gets the general sentence',
    (error) => {
      expect(mapRemoteSetupError(error)).toBe(generic);
    },
  );

  it('tells the user after a save failure that the new authenticator is the one in force', () => {
    expect(REPLACED_NOT_SAVED_TEXT).toContain('新的 Google 验证器已生效');
    expect(REPLACED_NOT_SAVED_TEXT).toContain('不要删除新的验证器条目');
  });
});

describe('automatic sync after a binding', () => {
  it.each([
    [{ ok: true, answer: { status: 'enabled' } }, 'Google 验证器已绑定，Quillmar 云端自动同步已开启'],
    [{ ok: true, answer: null }, 'Google 验证器已绑定，Quillmar 云端自动同步已开启'],
    [{ ok: true, answer: { status: 'pending' } }, 'Google 验证器已绑定；Quillmar 云端自动同步将在网络恢复后继续开启'],
  ] as const)('%j', (outcome, text) => {
    expect(syncOutcomeText(outcome)).toBe(text);
  });

  it('names the mapped failure and where to retry', () => {
    const error = 'server_sync_totp_invalid';
    expect(syncOutcomeText({ ok: false, error })).toBe(
      `Google 验证器已绑定；自动同步暂未开启，可在云同步设置中一键重试（${mapSyncError(error, 'bind')}）`,
    );
  });
});

describe('section state', () => {
  const withRemote = (remote: Record<string, unknown>): VaultData => ({ ...vault(), remote_unlock: remote });
  const values = (data: VaultData) => Object.fromEntries(remoteUnlockView(data).lines.map((l) => [l.label, l.value]));

  it('shows a plain vault as not enabled with a generated account', () => {
    expect(remoteUnlockView(withRemote({ enabled: false, account_id: '' })).enabled).toBe(false);
    expect(values(withRemote({ enabled: false }))).toEqual({
      状态: '未启用',
      '账号 ID：': '自动生成',
      设备绑定: '未绑定',
    });
  });

  it('shows the account and the bound device of a remote-assisted vault', () => {
    const data = withRemote({
      enabled: true,
      account_id: ' 工作库 ',
      device_binding_required: true,
      device_name: 'e2e',
    });
    expect(remoteUnlockView(data).enabled).toBe(true);
    expect(values(data)).toEqual({
      状态: '已启用：主密码 + 远程授权密钥',
      '账号 ID：': '工作库',
      设备绑定: '已绑定（e2e）',
    });
  });
});
