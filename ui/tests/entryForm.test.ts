import { describe, expect, it } from 'vitest';
import {
  checkCreateForm,
  checkUnlockForm,
  countdownStatus,
  entrySubmitLabel,
  entryTitle,
  suggestNewVaultPath,
  type CreateForm,
} from '../src/logic/entryForm';

const good = 'Correct-Horse-e2e-42!';
const form = (over: Partial<CreateForm> = {}): CreateForm => ({
  name: '工作',
  path: '/home/u/work.enc',
  password: good,
  confirm: good,
  entryNames: ['个人'],
  ...over,
});

describe('create form, checked before any command', () => {
  it.each([
    [{ name: '  ' }, 'name', '请输入保险箱名称。这个名称会作为以后恢复保险箱的依据之一。'],
    [{ name: '个人' }, 'name', '该保险箱名称已在本机使用，请换一个名称。'],
    [{ path: ' ' }, 'path', '请选择保险箱文件的保存位置'],
    [
      { password: 'short', confirm: 'short' },
      'password',
      '主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。',
    ],
    [{ confirm: '' }, 'confirm', '请再次输入主密码'],
    [{ confirm: 'Correct-Horse-e2e-43!' }, 'confirm', '两次输入的主密码不一致'],
    [{ confirm: `${good} ` }, 'confirm', '两次输入的主密码不一致'],
  ] as const)('%j -> %s', (over, field, message) => {
    expect(checkCreateForm(form(over))).toEqual({ field, message });
  });

  it('passes a complete form and answers the first problem in field order', () => {
    expect(checkCreateForm(form())).toBeNull();
    expect(checkCreateForm(form({ name: '', confirm: 'x' }))?.field).toBe('name');
    expect(checkCreateForm(form({ password: 'short', confirm: 'other' }))?.field).toBe('password');
  });

  it('refuses an empty unlock password in the page', () => {
    expect(checkUnlockForm('')).toEqual({ field: 'password', message: '请输入主密码' });
    expect(checkUnlockForm(' ')).toBeNull();
  });
});

describe('the file the create tab suggests', () => {
  const existing =
    (...paths: string[]) =>
    async (p: string) =>
      paths.includes(p);

  it('keeps a path where no vault is yet', async () => {
    expect(await suggestNewVaultPath('/home/u/new.enc', existing())).toBe('/home/u/new.enc');
  });

  it('never offers an existing vault: the next free name in the same folder', async () => {
    expect(await suggestNewVaultPath('/home/u/work.enc', existing('/home/u/work.enc'))).toBe('/home/u/vault.enc');
    expect(await suggestNewVaultPath('/home/u/vault.enc', existing('/home/u/vault.enc', '/home/u/vault-2.enc'))).toBe(
      '/home/u/vault-3.enc',
    );
    expect(await suggestNewVaultPath('C:\\Users\\u\\a.enc', existing('C:/Users/u/a.enc'))).toBe('C:/Users/u/vault.enc');
    expect(await suggestNewVaultPath('vault.enc', existing('vault.enc'))).toBe('vault-2.enc');
    expect(await suggestNewVaultPath('', existing())).toBe('vault.enc');
  });
});

describe('a wait named in a status counts down with the button', () => {
  it.each([
    ['密码错误或保险箱损坏，请等待 30 秒后再试', 29, '密码错误或保险箱损坏，请等待 29 秒后再试'],
    ['密码错误或保险箱损坏，请等待 1 秒后再试', 0, '密码错误或保险箱损坏'],
    ['应用锁密码错误，请等待 5 秒后再试', 4, '应用锁密码错误，请等待 4 秒后再试'],
    ['请等待 3 秒后再试', 2, '请等待 2 秒后再试'],
    ['请等待 1 秒后再试', 0, ''],
    ['保险箱已锁定', 0, '保险箱已锁定'],
    ['已复制，21 秒后清空剪贴板', 3, '已复制，21 秒后清空剪贴板'],
  ])('%j at %i -> %j', (status, seconds, expected) => {
    expect(countdownStatus(status, seconds)).toBe(expected);
  });
});

describe('the entry panel title and button', () => {
  it('name the tab, and the throttle wait everywhere but on create', () => {
    const cases: [Parameters<typeof entrySubmitLabel>, string, string][] = [
      [['create', false, 0], '创建本地保险箱', '创建'],
      [['create', false, 5], '创建本地保险箱', '创建'],
      [['unlock', false, 0], '解锁保险箱', '解锁'],
      [['checking', false, 5], '解锁保险箱', '等待 5 秒'],
      [['restore', false, 0], '从云端恢复保险箱', '恢复并解锁'],
      [['restore', true, 5], '从云端恢复保险箱', '处理中...'],
    ];
    for (const [args, title, label] of cases) {
      expect(entryTitle(args[0])).toBe(title);
      expect(entrySubmitLabel(...args)).toBe(label);
    }
  });
});
