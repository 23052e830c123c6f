import { describe, expect, it } from 'vitest';
import { mapRestoreError } from '../src/logic/errors';
import {
  codeMark,
  lookupMark,
  knownVaultNames,
  lookupProblem,
  marksAfterRestore,
  readRemoteVaults,
  restoreMark,
  restoreProblem,
  stepAfterApproval,
  APPROVED_ASK_TEXT,
  APPROVED_NEW_CODE_TEXT,
  CODE_FRESH_MS,
  remoteVaultId,
  remoteVaultLabel,
  type RestoreForm,
} from '../src/logic/remoteRestore';

describe('restore from the hosted service', () => {
  it('reads the vaults of a lookup in either answer shape, by either id spelling', () => {
    expect(readRemoteVaults([{ vault_id: 'v1' }]).map(remoteVaultId)).toEqual(['v1']);
    expect(readRemoteVaults({ vaults: [{ vaultId: 'v2' }] }).map(remoteVaultId)).toEqual(['v2']);
    expect(readRemoteVaults({})).toEqual([]);
    expect(readRemoteVaults(null)).toEqual([]);
    expect(remoteVaultId({})).toBe('');
  });

  it('names a listed vault by its display name beside its id, or by its id alone', () => {
    expect(remoteVaultLabel({ vault_id: 'v1', display_name: '家庭保险箱' })).toBe('家庭保险箱（ID：v1）');
    expect(remoteVaultLabel({ vault_id: 'v1', name: ' ' })).toBe('保险箱 ID：v1');
    expect(remoteVaultLabel({ vault_id: 'v1', name: 'v1' })).toBe('保险箱 ID：v1');
  });

  it('names a listed vault by what this computer knows of its id: an own entry, else the sync folder', () => {
    const entry = (name: string, vault_id: string, server_sync_vault_id = '') => ({
      name,
      vault_id,
      server_sync_vault_id,
    });
    const known = knownVaultNames(
      [entry('家庭保险箱', 'v1'), entry('新保险箱', 'v2'), entry('工作', '', 'v3')],
      [
        { vault_id: 'v1', display_name: '文件夹里的名字' },
        { vault_id: 'v2', display_name: '旅行' },
        { vault_id: 'v4', display_name: ' ' },
      ],
    );
    expect(known).toEqual({ v1: '家庭保险箱', v2: '旅行', v3: '工作' });
    expect(remoteVaultLabel({ vault_id: 'v1' }, known)).toBe('家庭保险箱（ID：v1）');
    expect(remoteVaultLabel({ vault_id: 'v4' }, known)).toBe('保险箱 ID：v4');
  });

  it('sends a lookup only with a name and a code not used for that name', () => {
    const used = [lookupMark('Home', '123456'), codeMark('123456')];
    expect(lookupProblem('', '123456', [])).toBe('请先填写云端账户名');
    expect(lookupProblem('Home', '12345', [])).toBe('请先输入验证器中显示的最新 6 位验证码。');
    expect(lookupProblem('Home', '123456', used)).toMatch(/^这个 Google 验证码已经用于查找云端保险箱/);
    expect(lookupProblem('Work', '123456', used)).toBeNull();
  });

  it('sends a restore only with everything filled in and a fresh code, in the order of the form', () => {
    const ok: RestoreForm = { name: 'Home', password: 'pw', code: '654321', chosen: 'v1', usedCodes: [] };
    const cases: [Partial<RestoreForm>, string | null][] = [
      [{}, null],
      [{ name: '  ', password: '' }, '请先填写云端账户名'],
      [{ password: '', code: '' }, '请输入主密码'],
      [{ code: '65432a' }, '请先输入验证器中显示的最新 6 位验证码。'],
      // The code a lookup used, or one this vault's restore used, is not sent again.
      [
        { usedCodes: [codeMark('654321')], chosen: '' },
        '这个 Google 验证码已经使用过。请等待验证器显示下一组验证码后再试，避免触发重放保护。',
      ],
      [
        { usedCodes: [restoreMark('v1', '654321')] },
        '这个 Google 验证码已经使用过。请等待验证器显示下一组验证码后再试，避免触发重放保护。',
      ],
      [{ usedCodes: [restoreMark('v2', '654321')] }, null],
      [{ chosen: '' }, '请先从列表中选择要恢复的云端保险箱'],
    ];
    for (const [change, expected] of cases) expect(restoreProblem({ ...ok, ...change })).toBe(expected);
  });

  it('keeps a code unspent when the restore was refused only because this computer awaits approval', () => {
    // The new computer's first restore asks for approval; once approved, the same form goes on.
    const form: RestoreForm = { name: 'vault', password: 'pw', code: '654321', chosen: 'v1', usedCodes: [] };
    const afterRequest = marksAfterRestore([], 'v1', '654321', 'remote_restore_device_not_authorized');
    expect(restoreProblem({ ...form, usedCodes: afterRequest })).toBeNull();
    // Any other answer may have reached a service: that code is not sent again.
    for (const error of [
      'remote_restore_auth_failed',
      'remote_restore_master_password_invalid',
      'remote_restore_network_unavailable',
      null,
    ]) {
      const marks = marksAfterRestore(afterRequest, 'v1', '654321', error);
      expect(restoreProblem({ ...form, usedCodes: marks }), String(error)).toMatch(/^这个 Google 验证码已经使用过/);
      expect(marksAfterRestore(marks, 'v1', '654321', error)).toEqual(marks);
    }
  });

  it('goes on by itself after the approval only with a password and a code still fresh', () => {
    const cases: [string, string, number, ReturnType<typeof stepAfterApproval>][] = [
      ['pw', '123456', 2_000, { restore: true }],
      ['pw', '123456', CODE_FRESH_MS, { restore: true }],
      // Approved after the code's step ended: a stale code is never sent (it would count as a guess).
      ['pw', '123456', CODE_FRESH_MS + 1, { restore: false, text: APPROVED_NEW_CODE_TEXT, clearCode: true }],
      ['', '123456', 2_000, { restore: false, text: APPROVED_ASK_TEXT, clearCode: false }],
      ['pw', '', 2_000, { restore: false, text: APPROVED_ASK_TEXT, clearCode: false }],
    ];
    for (const [password, code, ago, expected] of cases) {
      expect(stepAfterApproval(password, code, ago), `${password}/${code}/${ago}`).toEqual(expected);
    }
  });
});

describe('cloud look-up failures', () => {
  it('say the service is down for a 5xx and the network only when it could not be reached', () => {
    const down = mapRestoreError('remote_restore_service_unavailable', true);
    expect(down).toBe('云端服务暂时不可用，请稍后重试。');
    expect(down).not.toContain('网络');
    expect(mapRestoreError('remote_restore_network_unavailable', true)).toContain('请检查网络');
  });
});
