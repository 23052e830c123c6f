// The create tab: a local vault, or a remote-assisted one (the name checked on the service, then
// the authenticator bound with its first code).
import { useEffect, useRef, useState } from 'react';
import * as bridge from '../../bridge';
import { PRODUCT_NAME, REMOTE_UNLOCK_BASE_URL } from '../../logic/constants';
import { checkCreateForm, suggestNewVaultPath } from '../../logic/entryForm';
import { isSixDigitCode } from '../../logic/hostedSync';
import { safeVaultFileName } from '../../logic/paths';
import {
  CODE_REQUIRED_TEXT,
  HEALTH_UNAVAILABLE_TEXT,
  NAME_OCCUPIED_TEXT,
  SETUP_FAILED_TEXT,
  mapRemoteSetupError,
  nameIsUsable,
  readTotpSetup,
  remoteVaultNameProblem,
  serverHealthText,
  type TotpSetup,
} from '../../logic/remoteUnlock';
import type { Phase } from '../../logic/types';
import type { VaultEntry } from '../../logic/vaultEntries';
import { AuthenticatorModal } from '../AuthenticatorSetup';
import type { EntryActions } from './entryActions';
import { usePage } from '../pageContext';
import { chooseLocation } from './chooseLocation';
import type { EntryForm } from './useEntryForm';

interface Deps {
  phase: Phase;
  entries: VaultEntry[];
  resolvedPath: string;
  selectedPath: string;
  form: EntryForm;
  actions: EntryActions;
  setStatus(text: string): void;
}

export type CreateFlow = ReturnType<typeof useCreateFlow>;

export function useCreateFlow({ phase, entries, resolvedPath, selectedPath, form, actions, setStatus }: Deps) {
  const page = usePage();
  const { password, confirm, setPassword, setConfirm, setShowPassword, setProblem, refuse } = form;
  const [name, setName] = useState('');
  const [createPath, setCreatePath] = useState('');
  // Creating a remote-assisted vault: the mode, then the generated authenticator for the form's
  // name and location, its first code and the modal's error.
  const [remoteMode, setRemoteMode] = useState(false);
  const [remoteSetup, setRemoteSetup] = useState<(TotpSetup & { path: string }) | null>(null);
  const [remoteCode, setRemoteCode] = useState('');
  const [remoteError, setRemoteError] = useState('');

  // The create tab offers a file where no vault is yet, never the path of an existing one. The
  // suggestion starts from the paths as they are when the tab opens and is made once per opening.
  const pathsNow = useRef({ typed: createPath, from: '' });
  pathsNow.current = { typed: createPath, from: createPath || resolvedPath || selectedPath };
  useEffect(() => {
    if (phase !== 'create') return undefined;
    let cancelled = false;
    const exists = (path: string) =>
      bridge.invoke<boolean>('vault_exists', { vaultPath: path }).then(
        (v) => v === true,
        () => false,
      );
    const { typed, from } = pathsNow.current;
    void suggestNewVaultPath(from, exists).then((path) => {
      if (!cancelled && path !== '') setCreatePath((current) => (current === typed ? path : current));
    });
    return () => {
      cancelled = true;
    };
  }, [phase]);

  const chooseSaveLocation = async () => {
    const path = await chooseLocation(
      '选择保险箱保存位置',
      createPath || (name.trim() ? safeVaultFileName(name.trim()) : selectedPath),
      '所选位置已经存在保险箱文件。为避免覆盖，请更换文件名或保存位置。',
      setStatus,
    );
    if (path) setCreatePath(path);
  };

  const submitCreate = async () => {
    const path = createPath.trim();
    const found = checkCreateForm({ name, path, password, confirm, entryNames: entries.map((e) => e.name) });
    if (found) return refuse(found);
    setProblem(null);
    if (await bridge.invoke<boolean>('vault_exists', { vaultPath: path }).catch(() => false)) {
      return refuse({ field: 'path', message: '所选位置已经存在保险箱文件。为避免覆盖，请更换文件名或保存位置。' });
    }
    if (await actions.create(name.trim(), path, password)) {
      setPassword('');
      setConfirm('');
      setShowPassword(false);
      setName('');
      setCreatePath('');
    }
  };

  // Remote-assisted creation: the form's checks, the name's on the service, then the authenticator.
  const startRemoteCreate = async () => {
    const path = createPath.trim();
    const found = checkCreateForm({ name, path, password, confirm, entryNames: entries.map((e) => e.name) });
    if (found) return refuse(found);
    const nameProblem = remoteVaultNameProblem(name);
    if (nameProblem) return refuse({ field: 'name', message: nameProblem });
    setProblem(null);
    if (await bridge.invoke<boolean>('vault_exists', { vaultPath: path }).catch(() => false)) {
      return refuse({ field: 'path', message: '所选位置已经存在保险箱文件。为避免覆盖，请更换文件名或保存位置。' });
    }
    const vaultName = name.trim();
    await page.run('正在检查保险箱名称...', async () => {
      let usable: boolean;
      try {
        usable = nameIsUsable(await bridge.invoke('remote_vault_name_status', { accountId: vaultName }));
      } catch {
        return setStatus(SETUP_FAILED_TEXT);
      }
      if (!usable) return setStatus(NAME_OCCUPIED_TEXT);
      const setup = await bridge
        .invoke('generate_remote_totp_setup', { accountLabel: vaultName, issuer: PRODUCT_NAME })
        .then((answer) => readTotpSetup(answer, vaultName))
        .catch(() => null);
      if (setup === null) return setStatus(SETUP_FAILED_TEXT);
      setRemoteCode('');
      setRemoteError('');
      setRemoteSetup({ ...setup, path });
      setStatus('请用 Google Authenticator 扫描二维码，然后输入显示的 6 位验证码');
    });
  };

  const confirmRemoteCreate = async () => {
    if (!remoteSetup) return;
    if (!isSixDigitCode(remoteCode)) return setRemoteError(CODE_REQUIRED_TEXT);
    const error = await actions.createRemoteAssisted({
      name: remoteSetup.account,
      path: remoteSetup.path,
      password,
      secret: remoteSetup.secret,
      code: remoteCode.trim(),
    });
    if (error !== null) return setRemoteError(mapRemoteSetupError(error));
    setRemoteSetup(null);
    setRemoteCode('');
    setPassword('');
    setConfirm('');
    setName('');
    setCreatePath('');
  };

  const checkRemoteService = () =>
    page.run('正在检查远程服务...', async () => {
      try {
        setStatus(
          serverHealthText(await bridge.invoke('remote_unlock_server_health', { serverUrl: REMOTE_UNLOCK_BASE_URL })),
        );
      } catch {
        setStatus(HEALTH_UNAVAILABLE_TEXT);
      }
    });

  return {
    form,
    name,
    setName,
    createPath,
    setCreatePath,
    remoteMode,
    setRemoteMode,
    remoteSetup,
    setRemoteSetup,
    remoteCode,
    setRemoteCode,
    remoteError,
    chooseSaveLocation,
    submitCreate,
    startRemoteCreate,
    confirmRemoteCreate,
    checkRemoteService,
  };
}

export function CreateIntro() {
  return (
    <div className="first-use">
      <strong>首次使用</strong>
      <p>先选择或新建一个保险箱文件，再设置主密码。</p>
      <ul>
        <li>主密码无法找回，请使用只有你知道的长口令并妥善保管。</li>
        <li>保险箱文件可以放在任意文件夹，换电脑时带上这个 .enc 文件即可。</li>
      </ul>
    </div>
  );
}

/** The fields above the master password: the vault's name and file. */
export function CreateNameFields({ flow }: { flow: CreateFlow }) {
  const { fieldError, invalid } = flow.form;
  return (
    <>
      <div className="entry-field">
        <label>
          保险箱名称
          <input
            id="entry-name"
            value={flow.name}
            maxLength={64}
            onChange={(e) => flow.setName(e.target.value)}
            autoComplete="off"
            autoFocus
            {...invalid('name')}
          />
        </label>
        {fieldError('name')}
      </div>
      <div className="entry-field">
        <label>
          保存位置
          <div className="path-row">
            <input
              id="entry-path"
              value={flow.createPath}
              onChange={(e) => flow.setCreatePath(e.target.value)}
              aria-label="保存位置"
              spellCheck={false}
              {...invalid('path')}
            />
            <button type="button" onClick={() => void flow.chooseSaveLocation()}>
              选择位置
            </button>
          </div>
        </label>
        {fieldError('path')}
      </div>
    </>
  );
}

/** The fields below the master password: its confirmation and the remote-assisted mode. */
export function CreateConfirmFields({ flow, busy }: { flow: CreateFlow; busy: boolean }) {
  const { confirm, setConfirm, showPassword, fieldError, invalid } = flow.form;
  return (
    <>
      <div className="entry-field">
        <label>
          确认主密码
          <input
            id="entry-confirm"
            type={showPassword ? 'text' : 'password'}
            value={confirm}
            onChange={(e) => setConfirm(e.target.value)}
            autoComplete="new-password"
            spellCheck={false}
            {...invalid('confirm')}
          />
        </label>
        {fieldError('confirm')}
      </div>
      <div className="entry-field remote-create">
        <label className="checkbox">
          <input
            type="checkbox"
            data-testid="remote-create-mode"
            checked={flow.remoteMode}
            onChange={(e) => flow.setRemoteMode(e.target.checked)}
          />
          高级安全模式：主密码 + 远程授权密钥
        </label>
        {flow.remoteMode && (
          <>
            <p className="hint">打开保险箱需要主密码和远程服务保管的授权密钥，由 Google 验证器的 6 位验证码放行。</p>
            <div className="row-actions">
              <button type="button" disabled={busy} onClick={() => void flow.checkRemoteService()}>
                检查远程服务
              </button>
              <button type="button" className="primary" disabled={busy} onClick={() => void flow.startRemoteCreate()}>
                绑定 Google 验证器并创建
              </button>
            </div>
          </>
        )}
      </div>
    </>
  );
}

/** The authenticator modal of remote-assisted creation, while its setup is open. */
export function RemoteCreateModal({ flow, busy }: { flow: CreateFlow; busy: boolean }) {
  if (!flow.remoteSetup) return null;
  return (
    <AuthenticatorModal
      title="绑定 Google 验证器"
      setup={flow.remoteSetup}
      code={flow.remoteCode}
      setCode={flow.setRemoteCode}
      error={flow.remoteError}
      confirmLabel="确认并创建"
      busy={busy}
      onConfirm={() => void flow.confirmRemoteCreate()}
      onClose={() => flow.setRemoteSetup(null)}
    />
  );
}
