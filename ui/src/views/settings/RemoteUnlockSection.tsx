import { useState } from 'react';
import * as bridge from '../../bridge';
import { useHostedAutoSync } from '../../hooks/hostedAutoSync';
import { switchOnAfterBinding } from '../../hooks/switchOnAfterBinding';
import { PRODUCT_NAME, REMOTE_UNLOCK_BASE_URL } from '../../logic/constants';
import { isSixDigitCode } from '../../logic/hostedSync';
import {
  CODE_REQUIRED_TEXT,
  CURRENT_CODE_REQUIRED_TEXT,
  CURRENT_PASSWORD_REQUIRED_TEXT,
  NAME_OCCUPIED_TEXT,
  REPLACED_NOT_SAVED_TEXT,
  REPLACED_TEXT,
  SETUP_FAILED_TEXT,
  UPGRADED_TEXT,
  mapRemoteSetupError,
  nameIsUsable,
  readTotpSetup,
  remoteUnlockView,
  remoteVaultNameProblem,
  syncOutcomeText,
  type TotpSetup,
} from '../../logic/remoteUnlock';
import type { VaultData } from '../../logic/types';
import { AuthenticatorModal, CodeInput } from '../AuthenticatorSetup';
import { Modal } from '../Modal';
import { usePage } from '../pageContext';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  /** The vault's display name as the page knows it (its entry's name). */
  displayName: string;
  /** Keeps the vault entry's remote and hosted identities in step with the vault. */
  rememberVaultIdentities(data: VaultData): void;
}

// The field takes a few characters over the limit, so that a pasted long name meets the check's text.
const REMOTE_NAME_INPUT_MAX = 120;

/** The step the authenticator modal confirms. */
type Step = { kind: 'upgrade'; name: string; setup: TotpSetup } | { kind: 'replace'; setup: TotpSetup };

export function RemoteUnlockSection({ vault, reloadVault, displayName, rememberVaultIdentities }: Props) {
  const page = usePage();
  const hostedAuto = useHostedAutoSync();
  const view = remoteUnlockView(vault);
  const busy = page.busy.busy;
  const [step, setStep] = useState<Step | null>(null);
  const [password, setPassword] = useState('');
  const [currentCode, setCurrentCode] = useState('');
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  // The rename asked for when the name is taken on the service.
  const [renaming, setRenaming] = useState<string | null>(null);
  const [renameError, setRenameError] = useState('');

  const openModal = (next: Step) => {
    setPassword('');
    setCurrentCode('');
    setCode('');
    setError('');
    setStep(next);
  };

  const closeModal = () => {
    setPassword('');
    setCurrentCode('');
    setCode('');
    setStep(null);
  };

  const generate = async (account: string): Promise<TotpSetup | null> => {
    try {
      return readTotpSetup(
        await bridge.invoke('generate_remote_totp_setup', { accountLabel: account, issuer: PRODUCT_NAME }),
        account,
      );
    } catch {
      return null;
    }
  };

  /** Checks a name on the service; answers the text to show, or null once the modal is open. */
  const tryName = async (name: string): Promise<string | null> => {
    const problem = remoteVaultNameProblem(name);
    if (problem) return problem;
    const trimmed = name.trim();
    let usable: boolean;
    try {
      usable = nameIsUsable(await bridge.invoke('remote_vault_name_status', { accountId: trimmed }));
    } catch {
      return SETUP_FAILED_TEXT;
    }
    if (!usable) return NAME_OCCUPIED_TEXT;
    const setup = await generate(trimmed);
    if (setup === null) return SETUP_FAILED_TEXT;
    openModal({ kind: 'upgrade', name: trimmed, setup });
    page.setStatus('请用 Google Authenticator 扫描二维码，然后输入主密码和显示的 6 位验证码');
    return null;
  };

  const startUpgrade = () =>
    page.run('正在检查保险箱名称...', async () => {
      const text = await tryName(displayName);
      if (text === NAME_OCCUPIED_TEXT) {
        setRenaming(displayName);
        setRenameError(text);
      } else if (text !== null) {
        page.setStatus(text);
      }
    });

  const confirmRename = () =>
    page.run('正在检查保险箱名称...', async () => {
      if (renaming === null) return;
      const text = await tryName(renaming);
      if (text === null) setRenaming(null);
      else setRenameError(text);
    });

  const startReplace = () =>
    page.run('正在生成 Google 验证器...', async () => {
      const r = (vault.remote_unlock ?? {}) as Record<string, unknown>;
      const account = (typeof r.account_id === 'string' && r.account_id.trim()) || displayName.trim() || 'vault';
      const setup = await generate(account);
      if (setup === null) {
        page.setStatus(SETUP_FAILED_TEXT);
        return;
      }
      openModal({ kind: 'replace', setup });
      page.setStatus('请用 Google Authenticator 扫描新的二维码，然后输入新旧两个验证码');
    });

  // After a binding: automatic hosted sync on with the same code, the vault and its entry afresh.
  const afterBinding = async (done: string, newCode: string) => {
    const outcome = await switchOnAfterBinding(newCode, vault.backup_settings.local.backup_dir);
    const data = await reloadVault().catch(() => null);
    if (data) {
      hostedAuto.switched(data.server_sync.automatic === true);
      rememberVaultIdentities(data);
    }
    page.setStatus(done + syncOutcomeText(outcome));
  };

  const confirm = () => {
    if (!step) return;
    if (step.kind === 'upgrade' && password === '') return setError(CURRENT_PASSWORD_REQUIRED_TEXT);
    if (step.kind === 'replace' && !isSixDigitCode(currentCode)) return setError(CURRENT_CODE_REQUIRED_TEXT);
    if (!isSixDigitCode(code)) return setError(CODE_REQUIRED_TEXT);
    const newCode = code.trim();
    void page.run(step.kind === 'upgrade' ? '正在升级为高级安全模式...' : '正在修改 Google 验证器...', async () => {
      try {
        if (step.kind === 'upgrade') {
          await bridge.invoke('enable_remote_unlock_for_current_vault', {
            currentPassword: password,
            serverUrl: REMOTE_UNLOCK_BASE_URL,
            accountId: step.name,
            totpSecret: step.setup.secret,
            totpCode: newCode,
          });
        } else {
          await bridge.invoke('replace_remote_unlock_totp', {
            serverUrl: REMOTE_UNLOCK_BASE_URL,
            currentTotpCode: currentCode.trim(),
            newTotpSecret: step.setup.secret,
            newTotpCode: newCode,
          });
        }
      } catch (e) {
        const text = mapRemoteSetupError(bridge.errorText(e));
        if (text === REPLACED_NOT_SAVED_TEXT) {
          // The service already holds the new secret: the modal's step is over.
          closeModal();
          await reloadVault().catch(() => null);
          page.setStatus(text);
          return;
        }
        setError(text);
        return;
      }
      closeModal();
      await afterBinding(step.kind === 'upgrade' ? UPGRADED_TEXT : REPLACED_TEXT, newCode);
    });
  };

  return (
    <div className="settings-panel" data-testid="remote-unlock">
      <dl className="field-list" data-testid="remote-unlock-status">
        {view.lines.map((line) => (
          <div className="field-row" key={line.label}>
            <dt>{line.label}</dt>
            <dd>{line.value}</dd>
          </div>
        ))}
      </dl>
      {view.enabled ? (
        <div className="settings-block">
          <p className="hint">更换手机或验证器时，先用当前验证码确认，再绑定新的 Google 验证器。</p>
          <div className="row-actions">
            <button type="button" disabled={busy} onClick={() => void startReplace()}>
              修改 Google 验证器
            </button>
          </div>
        </div>
      ) : (
        <div className="settings-block">
          <p className="hint">
            升级后，打开保险箱需要主密码和远程授权密钥（Google 验证码）共同完成；本地加密文件不会上传明文。
          </p>
          <div className="row-actions">
            <button type="button" className="primary" disabled={busy} onClick={() => void startUpgrade()}>
              升级为高级安全模式
            </button>
          </div>
        </div>
      )}

      {renaming !== null && (
        <Modal
          title="保险箱名称已被占用"
          onClose={() => !busy && setRenaming(null)}
          onSubmit={() => !busy && void confirmRename()}
          footer={
            <>
              <button type="button" disabled={busy} onClick={() => setRenaming(null)}>
                取消
              </button>
              <button type="submit" className="primary" disabled={busy}>
                {busy ? '处理中...' : '检查并继续'}
              </button>
            </>
          }
        >
          <p>请输入一个新的、唯一的保险箱名称。这个名称会作为以后恢复保险箱的依据之一。</p>
          <label>
            新的保险箱名称
            <input
              data-testid="remote-unlock-rename"
              value={renaming}
              maxLength={REMOTE_NAME_INPUT_MAX}
              onChange={(e) => setRenaming(e.target.value)}
            />
          </label>
          {renameError && (
            <p className="form-error" role="alert">
              {renameError}
            </p>
          )}
        </Modal>
      )}

      {step && (
        <AuthenticatorModal
          title={step.kind === 'upgrade' ? '升级为高级安全模式' : '修改 Google 验证器'}
          setup={step.setup}
          code={code}
          setCode={setCode}
          codeLabel={step.kind === 'upgrade' ? 'Google Authenticator 6 位验证码' : '新的 Google 验证器 6 位验证码'}
          error={error}
          confirmLabel={step.kind === 'upgrade' ? '确认升级' : '确认修改'}
          busy={busy}
          onConfirm={confirm}
          onClose={closeModal}
        >
          {step.kind === 'upgrade' ? (
            <label>
              当前主密码
              <input
                type="password"
                data-testid="remote-unlock-password"
                autoComplete="current-password"
                value={password}
                onChange={(e) => setPassword(e.target.value)}
              />
            </label>
          ) : (
            <CodeInput
              label="当前 Google 验证器的 6 位验证码"
              value={currentCode}
              onChange={setCurrentCode}
              testId="remote-unlock-current-code"
            />
          )}
        </AuthenticatorModal>
      )}
    </div>
  );
}
