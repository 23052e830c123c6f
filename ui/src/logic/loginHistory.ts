// The login history as the user reads it: how each attempt was made and why one failed.

const MODES: Record<string, string> = {
  master: '主密码',
  app_lock: '应用锁密码',
};

const FAILURES: Record<string, string> = {
  invalid_secondary_password: '应用锁密码错误',
  invalid_password: '主密码错误',
  invalid_master_password: '主密码错误',
};

export function loginModeText(mode: string): string {
  if (mode === '') return '-';
  return MODES[mode] ?? '其他方式';
}

export function loginResultText(entry: { success: boolean; failure_code: string }): string {
  if (entry.success) return '成功';
  if (entry.failure_code === '') return '失败';
  return `失败（${FAILURES[entry.failure_code] ?? '验证未通过'}）`;
}
