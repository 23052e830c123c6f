// The page's own master-password rules for a new vault (the core checks again).

const WEAK_FRAGMENTS = [
  'password',
  '123456',
  '12345678',
  'qwerty',
  'admin',
  'letmein',
  'welcome',
  'iloveyou',
  'abc123',
  '111111',
  '000000',
  'quillmar',
];

export function characterClasses(password: string): number {
  return [/[a-z]/, /[A-Z]/, /[0-9]/, /[\s!-/:-@[-`{-~]/].filter((re) => re.test(password)).length;
}

export function checkNewMasterPassword(password: string): string | null {
  const chars = [...password];
  if (chars.length < 12) return '主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。';
  if (/^\s|\s$/.test(password)) return '主密码首尾不能包含空格。';
  const lower = password.toLowerCase();
  if (WEAK_FRAGMENTS.some((f) => lower.includes(f))) return '主密码包含常见弱密码片段，请换成更随机的长口令。';
  if (new Set(chars).size < 8) return '主密码重复字符太多，请使用更随机的内容。';
  const words = password.split(/\s+/).filter((w) => [...w].length >= 3).length;
  const classes = characterClasses(password);
  if (
    (chars.length >= 20 && words >= 4) ||
    (chars.length >= 16 && classes >= 3) ||
    (chars.length >= 20 && classes >= 2)
  ) {
    return null;
  }
  return '主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。';
}
