import { useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge';
import { cloudVaultName, cloudVaultsToOffer, formatSize, icloudSupported, type CloudVault } from '../logic/appleSync';
import type { BusySnapshot } from '../logic/busy';
import { PRODUCT_DESCRIPTION, PRODUCT_NAME, REMOTE_UNLOCK_BASE_URL } from '../logic/constants';
import type { DeviceAuthorization } from '../logic/deviceAuth';
import {
  checkCreateForm,
  checkUnlockForm,
  suggestNewVaultPath,
  type EntryField,
  type FieldProblem,
} from '../logic/entryForm';
import { isEntryErrorStatus, mapRestoreError } from '../logic/errors';
import { formatTime } from '../logic/format';
import { isSixDigitCode } from '../logic/hostedSync';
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
} from '../logic/remoteUnlock';
import { paginate } from '../logic/recordList';
import { safeVaultFileName, samePath, withEncExtension } from '../logic/paths';
import type { Phase } from '../logic/types';
import type { VaultEntry } from '../logic/vaultEntries';
import { AuthenticatorModal } from './AuthenticatorSetup';
import { DeviceAuthPanel } from './DeviceAuthPanel';
import { Icon } from './Icon';
import { Modal } from './Modal';
import { usePage } from './pageContext';

export interface RestoreArgs {
  name: string;
  vaultId: string;
  password: string;
  code: string;
  path: string;
}

export interface RemoteCreateArgs {
  name: string;
  path: string;
  password: string;
  secret: string;
  code: string;
}

export interface EntryActions {
  setTab(tab: 'create' | 'unlock' | 'restore'): void;
  selectEntry(entry: VaultEntry): Promise<void>;
  pickVaultFile(): Promise<void>;
  /** password null: remove a missing entry without a check. Resolves an error text or null. */
  removeEntry(entry: VaultEntry, password: string | null, totpCode?: string): Promise<string | null>;
  /** Resolves true once the vault file was created. */
  create(name: string, path: string, password: string): Promise<boolean>;
  /** Creates a remote-assisted vault and opens it; resolves the failure's text, or null. */
  createRemoteAssisted(args: RemoteCreateArgs): Promise<string | null>;
  unlock(password: string, totpCode: string): Promise<boolean>;
  lookupRemoteVaults(name: string, code: string): Promise<unknown>;
  restoreRemoteVault(args: RestoreArgs): Promise<void>;
  beginDeviceAuthorization(mode: 'unlock' | 'restore', accountId: string, vaultId: string): Promise<void>;
  openCloudVault(vault: CloudVault): Promise<void>;
  deleteCloudVault(vault: CloudVault, name: string): Promise<void>;
}

interface Props {
  phase: Phase;
  entries: VaultEntry[];
  existing: Record<string, boolean>;
  selectedPath: string;
  resolvedPath: string;
  status: string;
  busy: BusySnapshot;
  unlockWait: number;
  platform: string;
  biometricText: string;
  actions: EntryActions;
  deviceAuth: DeviceAuthorization | null;
  setDeviceAuth(auth: DeviceAuthorization | null): void;
  setStatus(text: string): void;
  selectPath(path: string): void;
  cloudVaults: CloudVault[];
}

interface RemoteVault {
  vault_id?: string;
  vaultId?: string;
  updated_at?: string;
  size_bytes?: number;
  name?: string;
}

export function Pager({
  page,
  pages,
  total,
  onPage,
}: {
  page: number;
  pages: number;
  total: number;
  onPage(p: number): void;
}) {
  if (total === 0 || pages <= 1) return null;
  return (
    <div className="pager">
      <button type="button" aria-label="上一页" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        ‹
      </button>
      <span>{`${page} / ${pages} · 共 ${total} 条`}</span>
      <button type="button" aria-label="下一页" disabled={page >= pages} onClick={() => onPage(page + 1)}>
        ›
      </button>
    </div>
  );
}

export function EntryScreen(props: Props) {
  const { phase, entries, existing, selectedPath, actions, busy, unlockWait, setStatus } = props;
  const page = usePage();
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [problem, setProblem] = useState<FieldProblem | null>(null);
  const [totpCode, setTotpCode] = useState('');
  const [createPath, setCreatePath] = useState('');
  const [listPage, setListPage] = useState(1);
  const [cloudPage, setCloudPage] = useState(1);
  const [removing, setRemoving] = useState<VaultEntry | null>(null);
  const [removePassword, setRemovePassword] = useState('');
  const [removeCode, setRemoveCode] = useState('');
  const [removeError, setRemoveError] = useState('');
  // Restore from the hosted service.
  const [restoreName, setRestoreName] = useState('');
  const [restoreCode, setRestoreCode] = useState('');
  const [restorePath, setRestorePath] = useState('');
  const [usedCodes, setUsedCodes] = useState<string[]>([]);
  const [found, setFound] = useState<RemoteVault[]>([]);
  const [chosen, setChosen] = useState('');
  // Creating a remote-assisted vault: the mode, then the generated authenticator for the form's
  // name and location, its first code and the modal's error.
  const [remoteMode, setRemoteMode] = useState(false);
  const [remoteSetup, setRemoteSetup] = useState<(TotpSetup & { path: string }) | null>(null);
  const [remoteCode, setRemoteCode] = useState('');
  const [remoteError, setRemoteError] = useState('');

  const selectedEntry = entries.find((e) => samePath(e.path, selectedPath));
  const isRemote = selectedEntry?.remote_unlock_enabled === true;

  // A tab change empties the passwords and the field messages; the end of a check
  // (checking -> unlock) keeps what was typed.
  const previousPhase = useRef(phase);
  useEffect(() => {
    if (previousPhase.current !== 'checking') {
      setPassword('');
      setConfirm('');
    }
    setProblem(null);
    previousPhase.current = phase;
  }, [phase]);
  // The password field stays mounted across tabs, so its autoFocus does not run again: arriving
  // at the unlock form (after creating a vault, say) puts the cursor there once nothing is busy.
  const focusPasswordPending = useRef(false);
  useEffect(() => {
    if (phase === 'unlock') focusPasswordPending.current = true;
  }, [phase]);
  useEffect(() => {
    if (!focusPasswordPending.current || busy.busy || phase !== 'unlock') return;
    focusPasswordPending.current = false;
    document.getElementById('entry-password')?.focus();
  }, [phase, busy.busy]);

  // The create tab offers a file where no vault is yet, never the path of an existing one. The
  // suggestion starts from the paths as they are when the tab opens and is made once per opening.
  const pathsNow = useRef({ typed: createPath, from: '' });
  pathsNow.current = { typed: createPath, from: createPath || props.resolvedPath || selectedPath };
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

  const fieldError = (field: EntryField) =>
    problem?.field === field ? (
      <span id={`entry-${field}-error`} className="field-error" role="alert">
        {problem.message}
      </span>
    ) : null;
  const invalid = (field: EntryField) =>
    problem?.field === field ? { 'aria-invalid': true, 'aria-describedby': `entry-${field}-error` } : {};

  const checking = phase === 'checking';
  const title = phase === 'restore' ? '从云端恢复保险箱' : phase === 'create' ? '创建本地保险库' : '解锁保险库';
  const submitLabel = busy.busy
    ? '处理中...'
    : unlockWait > 0 && phase !== 'create'
      ? `等待 ${unlockWait} 秒`
      : phase === 'create'
        ? '创建'
        : phase === 'restore'
          ? '恢复并解锁'
          : '解锁';
  const authPending = phase === 'unlock' && props.deviceAuth !== null && props.deviceAuth.status !== 'approved';
  const remoteCreate = phase === 'create' && remoteMode;
  const disabled = busy.busy || checking || (unlockWait > 0 && phase !== 'create') || authPending || remoteCreate;

  // The save panel for a new vault file; a location that already holds a vault is refused.
  const chooseLocation = async (title: string, defaultPath: string, existsText: string): Promise<string | null> => {
    const path = await bridge
      .savePanel({ title, defaultPath, filters: [{ name: 'Quillmar encrypted vault', extensions: ['enc'] }] })
      .catch(() => null);
    if (!path) return null;
    const withExt = withEncExtension(path);
    if (await bridge.invoke<boolean>('vault_exists', { vaultPath: withExt }).catch(() => false)) {
      setStatus(existsText);
      return null;
    }
    return withExt;
  };

  const chooseSaveLocation = async () => {
    const path = await chooseLocation(
      '选择保险箱保存位置',
      createPath || (name.trim() ? safeVaultFileName(name.trim()) : props.selectedPath),
      '所选位置已经存在保险箱文件。为避免覆盖，请更换文件名或保存位置。',
    );
    if (path) setCreatePath(path);
  };

  const chooseRestoreLocation = async () => {
    const path = await chooseLocation(
      '选择恢复后的保险箱保存位置',
      restorePath || '恢复的保险箱.enc',
      '恢复位置已经存在保险箱文件。为避免覆盖，请选择新的文件名或保存位置。',
    );
    if (path) setRestorePath(path);
  };

  // Rule messages stand next to their field; the status line keeps what the core answered.
  const refuse = (found: FieldProblem) => {
    setProblem(found);
    setStatus('');
    document.getElementById(`entry-${found.field}`)?.focus();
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

  const submitUnlock = async () => {
    const found = checkUnlockForm(password);
    if (found) return refuse(found);
    setProblem(null);
    if (await actions.unlock(password, totpCode)) {
      setPassword('');
      setTotpCode('');
    } else {
      // A refused password is selected, so the next typing replaces it.
      const field = document.getElementById('entry-password');
      if (field instanceof HTMLInputElement) {
        field.focus();
        field.select();
      }
    }
  };

  const lookup = async () => {
    const vaultName = restoreName.trim();
    if (vaultName === '') return setStatus('请先填写保险箱名字');
    if (!/^\d{6}$/.test(restoreCode)) return setStatus('请先输入验证器中显示的最新 6 位验证码。');
    const pair = `lookup:${vaultName}:${restoreCode}`;
    if (usedCodes.includes(pair)) {
      return setStatus(
        '这个 Google 验证码已经用于查找云端保险箱。请等待验证器显示下一组验证码后再试，避免触发重放保护。',
      );
    }
    await page.run('正在查找云端保险箱...', async () => {
      try {
        const answer = await actions.lookupRemoteVaults(vaultName, restoreCode);
        const list = (
          Array.isArray(answer) ? answer : ((answer as { vaults?: unknown[] })?.vaults ?? [])
        ) as RemoteVault[];
        setUsedCodes((u) => [...u, pair, `code:${restoreCode}`]);
        setRestoreCode('');
        setFound(list);
        if (list.length === 1) setChosen(String(list[0].vault_id ?? list[0].vaultId ?? ''));
        setStatus(list.length > 0 ? '' : mapRestoreError('remote_restore_not_found', true));
      } catch (e) {
        setUsedCodes((u) => [...u, pair, `code:${restoreCode}`]);
        setRestoreCode('');
        setStatus(mapRestoreError(bridge.errorText(e), true));
      }
    });
  };

  const submitRestore = async () => {
    if (restorePath === '') return setStatus('请选择恢复后的保险箱保存位置');
    if (await bridge.invoke<boolean>('vault_exists', { vaultPath: restorePath }).catch(() => false)) {
      return setStatus('恢复位置已经存在保险箱文件。为避免覆盖，请选择新的文件名或保存位置。');
    }
    if (restoreName.trim() === '') return setStatus('请先填写保险箱名字');
    if (password === '') return setStatus('请输入主密码');
    if (!/^\d{6}$/.test(restoreCode)) return setStatus('请先输入验证器中显示的最新 6 位验证码。');
    if (usedCodes.includes(`code:${restoreCode}`) || usedCodes.includes(`restore:${chosen}:${restoreCode}`)) {
      return setStatus('这个 Google 验证码已经使用过。请等待验证器显示下一组验证码后再试，避免触发重放保护。');
    }
    if (chosen === '') return setStatus('请先从列表中选择要恢复的云端保险箱');
    const code = restoreCode;
    await page.run('正在从云端恢复...', async () => {
      setUsedCodes((u) => [...u, `restore:${chosen}:${code}`]);
      try {
        await actions.restoreRemoteVault({
          name: restoreName.trim(),
          vaultId: chosen,
          password,
          code,
          path: restorePath,
        });
        setPassword('');
      } catch (e) {
        const error = bridge.errorText(e);
        if (error.includes('remote_restore_device_not_authorized')) {
          try {
            await actions.beginDeviceAuthorization('restore', restoreName.trim(), chosen);
            setStatus('新设备申请已发送。请在一台已授权且已解锁的旧设备上确认下方两位数字。');
          } catch {
            setStatus(mapRestoreError(error, false));
          }
          return;
        }
        const wait = await bridge.invoke<number>('unlock_delay_remaining').then(
          (n) => Number(n) || 0,
          () => 0,
        );
        setStatus(wait > 0 ? `恢复失败，请等待 ${wait} 秒后再试` : mapRestoreError(error, false));
      }
    });
  };

  const submit = () => {
    if (phase === 'create') void submitCreate();
    else if (phase === 'restore') void submitRestore();
    else void submitUnlock();
  };

  const listing = paginate(entries, 10, listPage);
  const offered = cloudVaultsToOffer(props.cloudVaults, entries);
  const cloudListing = paginate(offered, 5, cloudPage);
  const showCloud = icloudSupported(props.platform) && offered.length > 0;

  const startRemove = (entry: VaultEntry) => {
    setRemovePassword('');
    setRemoveCode('');
    setRemoveError('');
    setRemoving(entry);
  };

  const confirmRemoveMissing = async (entry: VaultEntry) => {
    const ok = await page.ask({
      title: '移除缺失的密码箱入口',
      message: `「${entry.name}」的文件在本机已找不到。移除只会删除列表中的入口，不会删除任何文件。`,
      confirmLabel: '移除',
      danger: true,
    });
    if (ok) await actions.removeEntry(entry, null);
  };

  const statusIsError = isEntryErrorStatus(props.status);

  return (
    <div className="entry-screen">
      <aside className="entry-side">
        <div className="entry-brand">
          <img src="/brand/quillmar-mark.svg" alt="" width={40} height={40} />
          <div>
            <div className="brand-name">{PRODUCT_NAME}</div>
            <div className="brand-desc">{PRODUCT_DESCRIPTION}</div>
          </div>
        </div>
        <section aria-labelledby="vault-list-title" className="vault-list">
          <div className="section-head">
            <h2 id="vault-list-title">密码箱</h2>
            <button
              type="button"
              className="icon-button"
              aria-label="选择已有的保险箱文件"
              title="选择已有的保险箱文件"
              onClick={() => void actions.pickVaultFile()}
            >
              <Icon name="folderOpen" />
            </button>
          </div>
          <p className="hint">每个密码箱对应一个独立文件和主密码；换电脑时可直接导入原来的 .enc 文件。</p>
          {entries.length === 0 ? (
            <div className="empty-box">
              <strong>没有可用的本地保险箱</strong>
              <p className="hint">点击文件夹按钮选择已有的 .enc 文件，或在右侧创建新保险箱。</p>
            </div>
          ) : (
            <ul className="entry-cards">
              {listing.items.map((entry) => {
                const selected = samePath(entry.path, selectedPath);
                const exists = existing[entry.id];
                return (
                  <li key={entry.id} className={`entry-card${selected ? ' selected' : ''}`}>
                    <button
                      type="button"
                      className="entry-main"
                      onClick={() => void actions.selectEntry(entry)}
                      aria-pressed={selected}
                    >
                      <span className="entry-name">
                        {entry.name}
                        {selected && <span className="badge">当前选择</span>}
                      </span>
                      <span className="entry-meta">最近使用 {formatTime(entry.updated_at)}</span>
                      <span className={`entry-meta ${exists === false ? 'warn' : ''}`}>
                        {exists === false ? '未找到文件，请重新选择或移除此入口' : '文件存在'}
                      </span>
                    </button>
                    <button
                      type="button"
                      className="link-button"
                      aria-label={`移除 ${entry.name}`}
                      onClick={() => (exists === false ? void confirmRemoveMissing(entry) : startRemove(entry))}
                    >
                      移除
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
          <Pager page={listing.page} pages={listing.pages} total={listing.total} onPage={setListPage} />
        </section>
        {showCloud && (
          <section aria-labelledby="icloud-list-title" className="vault-list">
            <div className="section-head">
              <h2 id="icloud-list-title">在同步文件夹中发现</h2>
            </div>
            <ul className="entry-cards" data-testid="icloud-vault-list">
              {cloudListing.items.map((v) => {
                const cloudName = cloudVaultName(v);
                return (
                  <li key={v.vault_id} className="entry-card cloud-card">
                    <div className="entry-main">
                      <span className="entry-name">{cloudName}</span>
                      <span className="entry-meta">{`更新于 ${formatTime(v.updated_at)} · ${formatSize(v.size_bytes)}`}</span>
                    </div>
                    <div className="cloud-actions">
                      <button
                        type="button"
                        className="small"
                        title={`打开 ${cloudName}`}
                        data-testid="icloud-vault-open"
                        data-vault-id={v.vault_id}
                        disabled={busy.busy}
                        onClick={() => void actions.openCloudVault(v)}
                      >
                        打开
                      </button>
                      <button
                        type="button"
                        className="link-button"
                        title={`删除同步文件夹副本 ${cloudName}`}
                        data-testid="icloud-vault-delete"
                        data-vault-id={v.vault_id}
                        disabled={busy.busy}
                        onClick={() => void actions.deleteCloudVault(v, cloudName)}
                      >
                        删除
                      </button>
                    </div>
                  </li>
                );
              })}
            </ul>
            <Pager
              page={cloudListing.page}
              pages={cloudListing.pages}
              total={cloudListing.total}
              onPage={setCloudPage}
            />
          </section>
        )}
      </aside>

      <main className="entry-main-panel">
        <div className="entry-panel">
          <div className="panel-emblem" aria-hidden="true" />
          <div role="tablist" aria-label="保险箱入口" className="tabs">
            {(
              [
                ['create', '创建新保险箱'],
                ['unlock', '打开本地保险箱'],
                ['restore', '从云端恢复保险箱'],
              ] as const
            ).map(([tab, label]) => (
              <button
                key={tab}
                type="button"
                role="tab"
                aria-selected={phase === tab || (tab === 'unlock' && phase === 'checking')}
                className={phase === tab ? 'active' : ''}
                onClick={() => actions.setTab(tab)}
              >
                {label}
              </button>
            ))}
          </div>
          <h1>{title}</h1>

          {phase === 'create' && (
            <div className="first-use">
              <strong>首次使用</strong>
              <p>先选择或新建一个密码箱文件，再设置主密码。</p>
              <ul>
                <li>主密码无法找回，请使用只有你知道的长口令并妥善保管。</li>
                <li>保险箱文件可以放在任意文件夹，换电脑时带上这个 .enc 文件即可。</li>
              </ul>
            </div>
          )}

          <form
            noValidate
            className="entry-form"
            onSubmit={(e) => {
              e.preventDefault();
              submit();
            }}
          >
            {phase === 'create' && (
              <>
                <div className="entry-field">
                  <label>
                    保险箱名称
                    <input
                      id="entry-name"
                      value={name}
                      maxLength={64}
                      onChange={(e) => setName(e.target.value)}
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
                        value={createPath}
                        onChange={(e) => setCreatePath(e.target.value)}
                        aria-label="保存位置"
                        spellCheck={false}
                        {...invalid('path')}
                      />
                      <button type="button" onClick={() => void chooseSaveLocation()}>
                        选择位置
                      </button>
                    </div>
                  </label>
                  {fieldError('path')}
                </div>
              </>
            )}
            {(phase === 'unlock' || phase === 'checking') && (
              <label>
                保险箱文件
                <input value={props.resolvedPath || selectedPath} readOnly aria-label="保险箱文件" spellCheck={false} />
              </label>
            )}
            {phase === 'restore' && (
              <>
                <label>
                  保险箱名字
                  <input value={restoreName} onChange={(e) => setRestoreName(e.target.value)} autoComplete="off" />
                </label>
                <label>
                  Google Authenticator 6 位验证码
                  <input
                    value={restoreCode}
                    inputMode="numeric"
                    maxLength={6}
                    onChange={(e) => setRestoreCode(e.target.value.replace(/\D/g, ''))}
                  />
                </label>
                <button type="button" onClick={() => void lookup()} disabled={busy.busy}>
                  查找云端保险箱
                </button>
                {found.length > 0 && (
                  <ul className="remote-vaults" role="listbox" aria-label="云端保险箱">
                    {found.map((v) => {
                      const id = String(v.vault_id ?? v.vaultId ?? '');
                      return (
                        <li key={id} role="option" aria-selected={chosen === id}>
                          <button
                            type="button"
                            className={chosen === id ? 'selected' : ''}
                            onClick={() => setChosen(id)}
                          >
                            <span>{v.name || id}</span>
                            <span className="entry-meta">{formatTime(v.updated_at ?? '')}</span>
                            <span className="entry-meta">{`大小：${v.size_bytes ?? 0} bytes`}</span>
                          </button>
                        </li>
                      );
                    })}
                  </ul>
                )}
                <label>
                  恢复位置
                  <div className="path-row">
                    <input value={restorePath} readOnly aria-label="恢复位置" />
                    <button type="button" onClick={() => void chooseRestoreLocation()}>
                      选择位置
                    </button>
                  </div>
                </label>
              </>
            )}
            <div className="entry-field">
              <label htmlFor="entry-password">主密码</label>
              <div className="path-row">
                <input
                  id="entry-password"
                  type={showPassword ? 'text' : 'password'}
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                  autoComplete={phase === 'create' ? 'new-password' : 'current-password'}
                  spellCheck={false}
                  autoFocus={phase !== 'create'}
                  {...invalid('password')}
                />
                <button
                  type="button"
                  className="reveal-toggle"
                  aria-pressed={showPassword}
                  aria-label={showPassword ? '隐藏主密码' : '显示主密码'}
                  onClick={() => setShowPassword((v) => !v)}
                >
                  {showPassword ? '隐藏' : '显示'}
                </button>
              </div>
              {fieldError('password')}
            </div>
            {phase === 'create' && (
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
            )}
            {phase === 'create' && (
              <div className="entry-field remote-create">
                <label className="checkbox">
                  <input
                    type="checkbox"
                    data-testid="remote-create-mode"
                    checked={remoteMode}
                    onChange={(e) => setRemoteMode(e.target.checked)}
                  />
                  高级安全模式：主密码 + 远程授权密钥
                </label>
                {remoteMode && (
                  <>
                    <p className="hint">
                      打开保险箱需要主密码和远程服务保管的授权密钥，由 Google 验证器的 6 位验证码放行。
                    </p>
                    <div className="row-actions">
                      <button type="button" disabled={busy.busy} onClick={() => void checkRemoteService()}>
                        检查远程服务
                      </button>
                      <button
                        type="button"
                        className="primary"
                        disabled={busy.busy}
                        onClick={() => void startRemoteCreate()}
                      >
                        绑定 Google 验证器并创建
                      </button>
                    </div>
                  </>
                )}
              </div>
            )}
            {phase !== 'create' && phase !== 'restore' && isRemote && (
              <label>
                Google Authenticator 6 位验证码
                <input
                  value={totpCode}
                  inputMode="numeric"
                  maxLength={6}
                  onChange={(e) => setTotpCode(e.target.value.replace(/\D/g, ''))}
                />
              </label>
            )}
            {props.biometricText && phase === 'unlock' && props.platform === 'macos' && (
              <p className="hint">{props.biometricText}</p>
            )}
            <button type="submit" className="primary wide" disabled={disabled}>
              {submitLabel}
            </button>
          </form>
          {props.deviceAuth && (phase === 'unlock' || phase === 'restore') && (
            <DeviceAuthPanel
              auth={props.deviceAuth}
              setAuth={props.setDeviceAuth}
              setStatus={setStatus}
              restart={() => {
                const a = props.deviceAuth!;
                void page.run('正在发送新设备申请...', () =>
                  actions
                    .beginDeviceAuthorization(a.mode, a.accountId, a.vaultId)
                    .then(() => setStatus('新设备申请已发送。请在一台已授权且已解锁的旧设备上确认下方两位数字。'))
                    .catch(() => setStatus('新设备申请发送失败，请检查网络后重试。')),
                );
              }}
              onApproved={() => {
                if (props.deviceAuth?.mode === 'restore') {
                  if (password !== '' && /^\d{6}$/.test(restoreCode)) void submitRestore();
                  else setStatus('本机已获授权，请输入主密码和新的 6 位验证码后继续恢复。');
                } else if (password !== '') {
                  void submitUnlock();
                } else {
                  setStatus('本机已获授权，请输入主密码解锁。');
                }
              }}
            />
          )}
          <p className={`entry-status${statusIsError ? ' error' : ''}`} role="status" aria-live="polite">
            {busy.busy && busy.label ? busy.label : props.status}
          </p>
        </div>
      </main>

      {remoteSetup && phase === 'create' && (
        <AuthenticatorModal
          title="绑定 Google 验证器"
          setup={remoteSetup}
          code={remoteCode}
          setCode={setRemoteCode}
          error={remoteError}
          confirmLabel="确认并创建"
          busy={busy.busy}
          onConfirm={() => void confirmRemoteCreate()}
          onClose={() => setRemoteSetup(null)}
        />
      )}

      {removing && (
        <Modal
          title="验证后移除密码箱"
          onClose={() => setRemoving(null)}
          footer={
            <>
              <button type="button" onClick={() => setRemoving(null)}>
                取消
              </button>
              <button
                type="button"
                className="danger"
                disabled={busy.busy}
                onClick={() =>
                  void page.run('正在验证...', async () => {
                    const error = await actions.removeEntry(removing, removePassword, removeCode);
                    if (error) setRemoveError(error);
                    else setRemoving(null);
                  })
                }
              >
                {busy.busy ? '处理中...' : '验证并移除'}
              </button>
            </>
          }
        >
          <p>{`请输入「${removing.name}」的主密码。只会从本机列表移除入口，不会删除任何文件。`}</p>
          <label>
            主密码
            <input type="password" value={removePassword} onChange={(e) => setRemovePassword(e.target.value)} />
          </label>
          {removing.remote_unlock_enabled && (
            <label>
              Google Authenticator 6 位验证码
              <input
                value={removeCode}
                maxLength={6}
                onChange={(e) => setRemoveCode(e.target.value.replace(/\D/g, ''))}
              />
            </label>
          )}
          {removeError && (
            <p className="form-error" role="alert">
              {removeError}
            </p>
          )}
        </Modal>
      )}
    </div>
  );
}
