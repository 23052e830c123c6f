import { useState } from 'react';
import { BRAND_TAGLINE } from '../logic/constants';
import { isEntryErrorStatus } from '../logic/errors';

interface Props {
  vaultName: string;
  version: string;
  status: string;
  busy: boolean;
  wait: number;
  onUnlock(password: string): Promise<boolean>;
  onMasterPassword(): void;
}

export function AppLockScreen({ vaultName, version, status, busy, wait, onUnlock, onMasterPassword }: Props) {
  const [password, setPassword] = useState('');
  return (
    <div className="app-lock-screen">
      <form
        noValidate
        className="app-lock-card"
        onSubmit={(e) => {
          e.preventDefault();
          void onUnlock(password).then(() => setPassword(''));
        }}
      >
        <img src="/brand/quillmar-mark.svg" alt="Quillmar" width={64} height={64} />
        <div className="tagline">{BRAND_TAGLINE}</div>
        <h1>应用已锁定</h1>
        <div className="lock-vault-name">{vaultName}</div>
        <div className="hint">{version ? `版本 ${version}` : ''}</div>
        <label>
          应用锁密码
          <input
            type="password"
            value={password}
            onChange={(e) => setPassword(e.target.value)}
            autoFocus
            autoComplete="off"
          />
        </label>
        <button type="submit" className="primary wide" disabled={busy || wait > 0}>
          {busy ? '处理中...' : wait > 0 ? `等待 ${wait} 秒` : '解锁'}
        </button>
        <button type="button" className="link-button" onClick={onMasterPassword} disabled={busy}>
          使用主密码解锁
        </button>
        <p className={`entry-status${isEntryErrorStatus(status) ? ' error' : ''}`} role="status" aria-live="polite">
          {status}
        </p>
      </form>
    </div>
  );
}
