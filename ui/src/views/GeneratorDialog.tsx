import { useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge';
import { mapGeneratorError } from '../logic/errors';
import {
  PASSPHRASE_DEFAULTS,
  PASSWORD_DEFAULTS,
  strengthLabel,
  type PassphraseConfig,
  type PasswordConfig,
} from '../logic/generator';
import { Modal } from './Modal';
import { usePage } from './pageContext';

interface Generated {
  value: string;
  strength: string;
  entropyBits?: number;
}

export function GeneratorDialog({ onClose, onApply }: { onClose(): void; onApply?: (value: string) => void }) {
  const page = usePage();
  const [mode, setMode] = useState<'password' | 'passphrase'>('password');
  const [password, setPassword] = useState<PasswordConfig>(PASSWORD_DEFAULTS);
  const [passphrase, setPassphrase] = useState<PassphraseConfig>(PASSPHRASE_DEFAULTS);
  const [result, setResult] = useState<Generated | null>(null);
  const [error, setError] = useState('');

  const updatePassword = (update: Partial<PasswordConfig>) => {
    setPassword((c) => ({ ...c, ...update }));
    setResult(null);
  };
  const updatePassphrase = (update: Partial<PassphraseConfig>) => {
    setPassphrase((c) => ({ ...c, ...update }));
    setResult(null);
  };

  // Only the last request's answer is shown: a quick tab change must not show a password as a passphrase.
  const latest = useRef(0);
  const generate = async (which: 'password' | 'passphrase' = mode) => {
    setError('');
    const request = ++latest.current;
    try {
      const answer = await bridge.invoke<Generated>(
        which === 'password' ? 'generate_secure_password' : 'generate_secure_passphrase',
        { config: which === 'password' ? password : passphrase },
      );
      if (request === latest.current) setResult(answer);
    } catch (e) {
      if (request === latest.current) setError(mapGeneratorError(bridge.errorText(e)));
    }
  };

  // The dialog opens with a value of the default settings, ready to copy or apply.
  const opened = useRef(false);
  useEffect(() => {
    if (opened.current) return;
    opened.current = true;
    void generate();
  });

  const bool = (label: string, checked: boolean, set: (v: boolean) => void) => (
    <label className="checkbox">
      <input type="checkbox" checked={checked} onChange={(e) => set(e.target.checked)} />
      {label}
    </label>
  );
  const num = (label: string, value: number, set: (v: number) => void, min: number, max: number) => (
    <label>
      {label}
      <input type="number" min={min} max={max} value={value} onChange={(e) => set(Number(e.target.value))} />
    </label>
  );

  return (
    <Modal
      title="密码和口令生成器"
      onClose={onClose}
      wide
      footer={
        <>
          <button type="button" onClick={onClose}>
            关闭
          </button>
          <button type="button" onClick={() => void generate()} className="primary">
            生成
          </button>
        </>
      }
    >
      <div role="tablist" aria-label="生成方式" className="tabs small">
        <button
          type="button"
          role="tab"
          aria-selected={mode === 'password'}
          className={mode === 'password' ? 'active' : ''}
          onClick={() => {
            setMode('password');
            setResult(null);
            // Each tab opens with a value of its own, as the dialog does.
            void generate('password');
          }}
        >
          随机密码
        </button>
        <button
          type="button"
          role="tab"
          aria-selected={mode === 'passphrase'}
          className={mode === 'passphrase' ? 'active' : ''}
          onClick={() => {
            setMode('passphrase');
            setResult(null);
            void generate('passphrase');
          }}
        >
          随机口令
        </button>
      </div>
      {mode === 'password' ? (
        <div className="generator-grid">
          {num('长度', password.length, (v) => updatePassword({ length: v }), 4, 256)}
          {bool('大写字母', password.uppercase, (v) => updatePassword({ uppercase: v }))}
          {bool('小写字母', password.lowercase, (v) => updatePassword({ lowercase: v }))}
          {bool('数字', password.digits, (v) => updatePassword({ digits: v }))}
          {bool('符号', password.symbols, (v) => updatePassword({ symbols: v }))}
          {bool('排除易混淆字符', password.excludeAmbiguous, (v) => updatePassword({ excludeAmbiguous: v }))}
          <div className="generator-custom">
            {bool('使用自定义符号', password.useCustomSymbols, (v) => updatePassword({ useCustomSymbols: v }))}
            <label>
              自定义符号
              <input
                value={password.customSymbols}
                disabled={!password.useCustomSymbols}
                onChange={(e) => updatePassword({ customSymbols: e.target.value })}
              />
            </label>
          </div>
          {num('最少大写', password.minUppercase, (v) => updatePassword({ minUppercase: v }), 0, 64)}
          {num('最少小写', password.minLowercase, (v) => updatePassword({ minLowercase: v }), 0, 64)}
          {num('最少数字', password.minDigits, (v) => updatePassword({ minDigits: v }), 0, 64)}
          {num('最少符号', password.minSymbols, (v) => updatePassword({ minSymbols: v }), 0, 64)}
          {bool('避免连续重复', password.preventRepeated, (v) => updatePassword({ preventRepeated: v }))}
          {bool('避免顺序字符', password.preventSequential, (v) => updatePassword({ preventSequential: v }))}
        </div>
      ) : (
        <div className="generator-grid">
          {num('单词数量', passphrase.wordCount, (v) => updatePassphrase({ wordCount: v }), 3, 20)}
          <label>
            分隔符
            <input
              value={passphrase.separator}
              maxLength={8}
              onChange={(e) => updatePassphrase({ separator: e.target.value })}
            />
          </label>
          {bool('首字母大写', passphrase.capitalizeWords, (v) => updatePassphrase({ capitalizeWords: v }))}
          {bool('全部小写', passphrase.lowercaseWords, (v) => updatePassphrase({ lowercaseWords: v }))}
          {bool('加入数字', passphrase.addNumber, (v) => updatePassphrase({ addNumber: v }))}
          {bool('加入符号', passphrase.addSymbol, (v) => updatePassphrase({ addSymbol: v }))}
          <label>
            数字和符号位置
            <select
              value={passphrase.affixPosition}
              onChange={(e) => updatePassphrase({ affixPosition: e.target.value })}
            >
              <option value="random">随机</option>
              <option value="start">开头</option>
              <option value="end">结尾</option>
            </select>
          </label>
        </div>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      {result && (
        <div className="generator-result">
          <code aria-label="生成结果">{result.value}</code>
          <div className="row-actions">
            <span className={`strength ${result.strength}`}>{strengthLabel(result.strength)}</span>
            <button type="button" onClick={() => void page.copyPlain(result.value)}>
              复制
            </button>
            {onApply && (
              <button
                type="button"
                className="primary"
                onClick={() => {
                  onApply(result.value);
                  onClose();
                }}
              >
                填入密码字段
              </button>
            )}
          </div>
        </div>
      )}
    </Modal>
  );
}
