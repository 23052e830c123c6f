import type { CloudVault } from '../logic/appleSync';
import type { BusySnapshot } from '../logic/busy';
import { PRODUCT_DESCRIPTION, PRODUCT_NAME } from '../logic/constants';
import { requestShown, type DeviceAuthorization } from '../logic/deviceAuth';
import { entrySubmitLabel, entryTitle } from '../logic/entryForm';
import { isEntryErrorStatus } from '../logic/errors';
import { samePath } from '../logic/paths';
import { knownVaultNames } from '../logic/remoteRestore';
import type { Phase } from '../logic/types';
import type { VaultEntry } from '../logic/vaultEntries';
import { DeviceAuthPanel } from './DeviceAuthPanel';
import {
  CreateConfirmFields,
  CreateIntro,
  CreateNameFields,
  RemoteCreateModal,
  useCreateFlow,
} from './entry/CreateFlow';
import { RestoreFields, useRestoreFlow } from './entry/RestoreFlow';
import { UnlockCodeField, UnlockFileField, useUnlockFlow } from './entry/UnlockFlow';
import { useEntryForm } from './entry/useEntryForm';
import { CloudVaultList, useRemoveEntry, VaultList } from './entry/VaultList';
import type { EntryActions } from './entry/entryActions';
import { usePage } from './pageContext';

export type { EntryActions, RemoteCreateArgs, RestoreArgs } from './entry/entryActions';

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
  /** Why the sync folder could not be listed, or empty. */
  cloudProblem: string;
}

export function EntryScreen(props: Props) {
  const { phase, entries, existing, selectedPath, actions, busy, unlockWait, setStatus } = props;
  const page = usePage();
  const form = useEntryForm(phase, busy.busy, setStatus);
  const { password, setPassword, showPassword, setShowPassword, fieldError, invalid } = form;
  const create = useCreateFlow({
    phase,
    entries,
    resolvedPath: props.resolvedPath,
    selectedPath,
    form,
    actions,
    setStatus,
  });
  const restore = useRestoreFlow({ form, actions, setStatus });
  const unlock = useUnlockFlow({ form, actions });
  const removal = useRemoveEntry(actions, busy.busy);

  const selectedEntry = entries.find((e) => samePath(e.path, selectedPath));
  const isRemote = selectedEntry?.remote_unlock_enabled === true;

  const checking = phase === 'checking';
  const title = entryTitle(phase);
  const submitLabel = entrySubmitLabel(phase, busy.busy, unlockWait);
  // A waiting request holds back only its own vault.
  const shownAuth = requestShown(props.deviceAuth, phase, selectedPath);
  const authPending = phase === 'unlock' && shownAuth !== null && shownAuth.status !== 'approved';
  const remoteCreate = phase === 'create' && create.remoteMode;
  const disabled = busy.busy || checking || (unlockWait > 0 && phase !== 'create') || authPending || remoteCreate;

  const submit = () => {
    if (phase === 'create') void create.submitCreate();
    else if (phase === 'restore') void restore.submitRestore();
    else void unlock.submitUnlock();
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
        <VaultList
          entries={entries}
          existing={existing}
          selectedPath={selectedPath}
          actions={actions}
          onRemove={removal.start}
        />
        <CloudVaultList
          cloudVaults={props.cloudVaults}
          problem={props.cloudProblem}
          entries={entries}
          platform={props.platform}
          busy={busy.busy}
          actions={actions}
        />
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

          {phase === 'create' && <CreateIntro />}

          <form
            noValidate
            className="entry-form"
            onSubmit={(e) => {
              e.preventDefault();
              submit();
            }}
          >
            {phase === 'create' && <CreateNameFields flow={create} />}
            {(phase === 'unlock' || phase === 'checking') && (
              <UnlockFileField path={props.resolvedPath || selectedPath} />
            )}
            {phase === 'restore' && (
              <RestoreFields flow={restore} busy={busy.busy} knownNames={knownVaultNames(entries, props.cloudVaults)} />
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
            {phase === 'create' && <CreateConfirmFields flow={create} busy={busy.busy} />}
            {phase !== 'create' && phase !== 'restore' && isRemote && <UnlockCodeField flow={unlock} />}
            {props.biometricText && phase === 'unlock' && props.platform === 'macos' && (
              <p className="hint">{props.biometricText}</p>
            )}
            <button type="submit" className="primary wide" disabled={disabled}>
              {submitLabel}
            </button>
          </form>
          {shownAuth && (
            <DeviceAuthPanel
              auth={shownAuth}
              setAuth={props.setDeviceAuth}
              setStatus={setStatus}
              restart={() => {
                const a = shownAuth;
                void page.run('正在发送新设备申请...', () =>
                  actions
                    .beginDeviceAuthorization(a.mode, a.accountId, a.vaultId, a)
                    .then(() => setStatus('新设备申请已发送。请在一台已授权且已解锁的旧设备上确认下方两位数字。'))
                    .catch(() => setStatus('新设备申请发送失败，请检查网络后重试。')),
                );
              }}
              onApproved={() => {
                if (shownAuth.mode === 'restore') {
                  restore.continueAfterApproval();
                } else if (password !== '') {
                  void unlock.submitUnlock();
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

      {phase === 'create' && <RemoteCreateModal flow={create} busy={busy.busy} />}

      {removal.dialog}
    </div>
  );
}
