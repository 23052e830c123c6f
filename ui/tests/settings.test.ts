import { describe, expect, it } from 'vitest';
import {
  EMPTY_APP_LOCK_FORM,
  appLockArguments,
  appLockStatusText,
  checkAppLockForm,
  clampFocusDelay,
  focusDelayForMode,
  focusLockMode,
  type AppLockForm,
} from '../src/logic/localSecurity';
import {
  EMPTY_MASTER_PASSWORD_FORM,
  checkMasterPasswordChange,
  masterPasswordFailureText,
} from '../src/logic/masterPasswordChange';
import {
  NOT_AVAILABLE_TEXT,
  SETTINGS_SECTIONS,
  appleSyncDescription,
  cloudTotpStatus,
  loginHistoryDescription,
  readFolderInUse,
  toggledSection,
} from '../src/logic/settingsSections';
import {
  TELEGRAM_SAMPLE_MESSAGE,
  notificationSettingsPayload,
  telegramFormChanged,
  telegramFormFrom,
  telegramTestRefusal,
} from '../src/logic/telegramSettings';

const MASTER = 'Correct-Horse-e2e-42!';
const STRONG = 'Another-Strong-Pass-77';

describe('settings sections', () => {
  it('lists the eleven sections in their order', () => {
    expect(SETTINGS_SECTIONS.map((s) => [s.id, s.title])).toEqual([
      ['login-history', '登录历史与设备'],
      ['local-security', '本地安全'],
      ['browser-integration', '浏览器集成'],
      ['category-display', '界面显示'],
      ['remote-unlock', '高级解锁保护'],
      ['master-password', '修改主密码'],
      ['import-export', '导入、导出与迁移'],
      ['apple-sync', '同步文件夹设备同步'],
      ['local-backup', '本地安全备份'],
      ['cloud-sync', 'Quillmar 云端跨平台同步'],
      ['telegram', 'Telegram 提醒'],
    ]);
    expect(SETTINGS_SECTIONS.find((s) => s.id === 'local-security')?.description).toBe('这些设置只影响本机解锁会话。');
    expect(NOT_AVAILABLE_TEXT).toBe('此功能暂未开放，将在后续版本中提供。');
  });

  it('names the sync folder in use, never the environment variable', () => {
    const answer = { enabled: false, available: true, status: 'disabled', folder_path: '/home/me/Sync Drive' };
    expect(appleSyncDescription(readFolderInUse(answer))).toBe(
      '通过你用同步客户端同步的文件夹「/home/me/Sync Drive」在多台电脑之间同步加密保险箱（Quillmar 不会自行创建这个文件夹）。',
    );
    // An older core, a failed call or an answer without the folder: no folder named.
    for (const other of [{ enabled: true }, null, 'x', { folder_path: 3 }]) {
      expect(readFolderInUse(other)).toBe('');
    }
    const without = appleSyncDescription('');
    expect(without).toBe(
      '通过你用同步客户端同步的文件夹在多台电脑之间同步加密保险箱（Quillmar 不会自行创建这个文件夹）。',
    );
    for (const text of [without, SETTINGS_SECTIONS.find((s) => s.id === 'apple-sync')?.description ?? '']) {
      expect(text).not.toContain('QUILLMAR_CLOUD_DRIVE_DIR');
    }
  });

  it('keeps at most one section open', () => {
    expect(toggledSection(null, 'telegram')).toBe('telegram');
    expect(toggledSection('telegram', 'local-backup')).toBe('local-backup');
    expect(toggledSection('local-backup', 'local-backup')).toBeNull();
  });

  it('counts the login history, as remote summaries for a remote-assisted vault', () => {
    expect(loginHistoryDescription(3, false)).toContain('3 条');
    expect(loginHistoryDescription(0, true)).toMatch(/^远程服务记录的登录摘要共 0 条/);
  });

  it.each([
    [{ status: '请输入验证码' }, '请输入验证码'],
    ['直接文本', '直接文本'],
    [{ status: 5 }, ''],
    [null, ''],
  ])('the code request %j carries the status %j', (detail, status) => {
    expect(cloudTotpStatus(detail)).toBe(status);
  });
});

describe('lock timers', () => {
  it.each([
    [0, 'off'],
    [-1, 'now'],
    [10, 'delay'],
    [3600, 'delay'],
  ])('a stored focus delay of %i shows as %s', (delay, mode) => {
    expect(focusLockMode(delay)).toBe(mode);
  });

  it.each([
    ['delay', 0, 60],
    ['delay', -1, 60],
    ['delay', 240, 240],
    ['now', 240, -1],
    ['off', 240, 0],
  ] as const)('choosing %s with %i stored stores %i', (mode, stored, next) => {
    expect(focusDelayForMode(mode, stored)).toBe(next);
  });

  it.each([
    ['90', 90],
    ['0', 1],
    ['-5', 1],
    ['3601', 3600],
    ['1.4', 1],
    ['2.5', 3],
    [' 45 ', 45],
    ['', null],
    ['abc', null],
  ])('the delay input %j gives %j', (text, seconds) => {
    expect(clampFocusDelay(text)).toBe(seconds);
  });
});

describe('app-lock form', () => {
  const form = (extra: Partial<AppLockForm>): AppLockForm => ({
    ...EMPTY_APP_LOCK_FORM,
    currentPassword: MASTER,
    newPassword: 'app-lock-1',
    confirmPassword: 'app-lock-1',
    ...extra,
  });

  // First failure wins: each row breaks one rule and all the later ones.
  it.each([
    ['current password', { currentPassword: '', newPassword: MASTER, confirmPassword: 'x' }, true, '请输入当前主密码'],
    [
      'code of a remote-assisted vault',
      { totpCode: '12345', newPassword: 'abc' },
      true,
      '高级安全保险箱需要输入 Google Authenticator 当前 6 位验证码',
    ],
    ['too short', { newPassword: '12345', confirmPassword: 'other' }, false, '应用锁密码需要 6 至 64 位'],
    ['too long', { newPassword: 'x'.repeat(65), confirmPassword: 'x'.repeat(65) }, false, '应用锁密码需要 6 至 64 位'],
    ['entries differ', { newPassword: MASTER, confirmPassword: 'app-lock-2' }, false, '两次输入的应用锁密码不一致'],
    ['master password', { newPassword: MASTER, confirmPassword: MASTER }, false, '应用锁密码不能与主密码相同'],
  ])('refuses %s', (_what, extra, remote, message) => {
    expect(checkAppLockForm(form(extra), { enabling: true, remoteAssisted: remote })).toBe(message);
  });

  it.each([
    ['six code points of Chinese', '应用锁密码好', null],
    ['64 characters', 'y'.repeat(64), null],
  ])('accepts %s', (_what, password, expected) => {
    expect(
      checkAppLockForm(form({ newPassword: password, confirmPassword: password }), {
        enabling: true,
        remoteAssisted: false,
      }),
    ).toBe(expected);
  });

  it('switching off asks only for the confirmation, and sends no new password', () => {
    const off = form({ newPassword: '', confirmPassword: '', totpCode: ' 123456 ' });
    expect(checkAppLockForm(off, { enabling: false, remoteAssisted: true })).toBeNull();
    expect(checkAppLockForm({ ...off, currentPassword: '' }, { enabling: false, remoteAssisted: false })).toBe(
      '请输入当前主密码',
    );
    expect(appLockArguments(form({}), false)).toEqual({
      enabled: false,
      currentPassword: MASTER,
      newAppPassword: '',
      remoteTotpCode: '',
    });
    expect(appLockArguments(off, true).remoteTotpCode).toBe('123456');
  });

  it.each([
    [false, true, '应用锁已启用，下次锁定后使用二级密码进入'],
    [true, true, '应用锁密码已修改'],
    [true, false, '应用锁已关闭，之后锁定将恢复完整验证'],
  ])('was %s, now %s: %s', (was, now, text) => {
    expect(appLockStatusText(was, now)).toBe(text);
  });
});

describe('master-password change form', () => {
  const form = (extra: Partial<typeof EMPTY_MASTER_PASSWORD_FORM>) => ({
    ...EMPTY_MASTER_PASSWORD_FORM,
    currentPassword: MASTER,
    newPassword: STRONG,
    confirmPassword: STRONG,
    ...extra,
  });

  it.each([
    [
      'a blank current password',
      { currentPassword: '', newPassword: 'a', confirmPassword: 'b' },
      true,
      '请完整填写当前主密码和新主密码',
    ],
    ['a blank confirmation', { confirmPassword: '' }, true, '请完整填写当前主密码和新主密码'],
    ['different entries', { newPassword: 'short', confirmPassword: 'other' }, true, '两次输入的新主密码不一致'],
    [
      'the page rules',
      { newPassword: 'short', confirmPassword: 'short' },
      true,
      '主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。',
    ],
    [
      'a weak fragment',
      { newPassword: 'Password-12345-xyz', confirmPassword: 'Password-12345-xyz' },
      true,
      '主密码包含常见弱密码片段，请换成更随机的长口令。',
    ],
    [
      'no code for a remote-assisted vault',
      { totpCode: 'abcdef' },
      true,
      '当前保险箱启用了高级安全模式，修改主密码需要输入 Google Authenticator 6 位验证码',
    ],
  ])('refuses %s', (_what, extra, remote, message) => {
    expect(checkMasterPasswordChange(form(extra), remote)).toBe(message);
  });

  it('accepts a strong password, with a code only where one is needed', () => {
    expect(checkMasterPasswordChange(form({}), false)).toBeNull();
    expect(checkMasterPasswordChange(form({ totpCode: '654321' }), true)).toBeNull();
  });

  it('shows the core text, or the fallback for an empty one', () => {
    expect(masterPasswordFailureText('当前主密码不正确')).toBe('当前主密码不正确');
    expect(masterPasswordFailureText(' ')).toBe('主密码修改失败，请确认当前主密码正确');
  });
});

describe('Telegram form', () => {
  it('always sends safe mode on, whatever was stored', () => {
    const stored = {
      telegram_enabled: true,
      telegram_bot_token: '1:a',
      telegram_chat_id: '42',
      telegram_message_safe_mode: false,
    };
    const form = telegramFormFrom(stored);
    expect(form).toEqual({ enabled: true, botToken: '1:a', chatId: '42' });
    expect(notificationSettingsPayload(form)).toEqual({ ...stored, telegram_message_safe_mode: true });
    expect(Object.keys(form)).not.toContain('safeMode');
  });

  it.each([
    ['', '42', true],
    ['1:a', '  ', true],
    ['1:a', '42', false],
  ])('token %j and chat %j refused: %s', (botToken, chatId, refused) => {
    const refusal = telegramTestRefusal({ enabled: false, botToken, chatId });
    expect(refusal).toBe(refused ? '请先填写 Telegram Bot Token 和 Chat ID，再发送测试消息' : null);
  });

  it('tells a changed form from the stored settings', () => {
    const stored = telegramFormFrom({});
    expect(telegramFormChanged(stored, stored)).toBe(false);
    expect(telegramFormChanged({ ...stored, chatId: '1' }, stored)).toBe(true);
  });

  it('sends the fixed sample text', () => {
    expect(TELEGRAM_SAMPLE_MESSAGE).toBe('Quillmar 提醒：服务器 AWS Tokyo 将于 2026-08-01 到期，请检查续费。');
  });
});
