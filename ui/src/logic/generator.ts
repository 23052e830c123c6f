// Password and passphrase generator defaults and labels.

export const PASSWORD_DEFAULTS = {
  length: 24,
  uppercase: true,
  lowercase: true,
  digits: true,
  symbols: true,
  excludeAmbiguous: true,
  useCustomSymbols: false,
  customSymbols: '!@#$%^&*()-_=+[]{};:,.?',
  minUppercase: 1,
  minLowercase: 1,
  minDigits: 1,
  minSymbols: 1,
  preventRepeated: true,
  preventSequential: true,
};

export const PASSPHRASE_DEFAULTS = {
  wordCount: 5,
  separator: '-',
  capitalizeWords: true,
  lowercaseWords: false,
  addNumber: true,
  addSymbol: true,
  affixPosition: 'random',
  language: 'en',
};

export type PasswordConfig = typeof PASSWORD_DEFAULTS;
export type PassphraseConfig = typeof PASSPHRASE_DEFAULTS;

const STRENGTH: Record<string, string> = { weak: '较弱', fair: '一般', strong: '强', very_strong: '很强' };

export function strengthLabel(strength: string): string {
  return STRENGTH[strength] ?? strength;
}
