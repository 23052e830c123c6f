// The restore tab: find the vaults of a cloud account on the hosted service with a Google code,
// choose one and a new location, restore it with the master password and a fresh code. Ordinary
// hosted vaults and 高级安全模式 vaults both restore here.
import { useRef, useState } from 'react';
import * as bridge from '../../bridge';
import { mapRestoreError } from '../../logic/errors';
import { formatSize } from '../../logic/appleSync';
import { formatPastTime } from '../../logic/format';
import {
  codeMark,
  lookupMark,
  lookupProblem,
  readRemoteVaults,
  remoteVaultId,
  remoteVaultLabel,
  marksAfterRestore,
  restoreProblem,
  stepAfterApproval,
  type RemoteVault,
} from '../../logic/remoteRestore';
import type { EntryActions } from './entryActions';
import { usePage } from '../pageContext';
import { chooseLocation } from './chooseLocation';
import type { EntryForm } from './useEntryForm';

interface Deps {
  form: EntryForm;
  actions: EntryActions;
  setStatus(text: string): void;
}

export type RestoreFlow = ReturnType<typeof useRestoreFlow>;

export function useRestoreFlow({ form, actions, setStatus }: Deps) {
  const page = usePage();
  const { password, setPassword } = form;
  const [restoreName, setRestoreName] = useState('');
  const [restoreCode, setRestoreCode] = useState('');
  const [restorePath, setRestorePath] = useState('');
  const [usedCodes, setUsedCodes] = useState<string[]>([]);
  const [found, setFound] = useState<RemoteVault[]>([]);
  const [chosen, setChosen] = useState('');
  // When the last restore went out: the code it carried ages while the approval is awaited.
  const sentAt = useRef(0);

  const chooseRestoreLocation = async () => {
    const path = await chooseLocation(
      '选择恢复后的保险箱保存位置',
      restorePath || '恢复的保险箱.enc',
      '恢复位置已经存在保险箱文件。为避免覆盖，请选择新的文件名或保存位置。',
      setStatus,
    );
    if (path) setRestorePath(path);
  };

  const lookup = async () => {
    const vaultName = restoreName.trim();
    const problem = lookupProblem(vaultName, restoreCode, usedCodes);
    if (problem) return setStatus(problem);
    const pair = lookupMark(vaultName, restoreCode);
    await page.run('正在查找云端保险箱...', async () => {
      try {
        const answer = await actions.lookupRemoteVaults(vaultName, restoreCode);
        const list = readRemoteVaults(answer);
        setUsedCodes((u) => [...u, pair, codeMark(restoreCode)]);
        setRestoreCode('');
        setFound(list);
        if (list.length === 1) setChosen(remoteVaultId(list[0]));
        setStatus(list.length > 0 ? '' : mapRestoreError('remote_restore_not_found', true));
      } catch (e) {
        setUsedCodes((u) => [...u, pair, codeMark(restoreCode)]);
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
    const problem = restoreProblem({ name: restoreName, password, code: restoreCode, chosen, usedCodes });
    if (problem) return setStatus(problem);
    const code = restoreCode;
    const vaultId = chosen;
    sentAt.current = Date.now();
    await page.run('正在从云端恢复...', async () => {
      try {
        await actions.restoreRemoteVault({
          name: restoreName.trim(),
          vaultId,
          password,
          code,
          path: restorePath,
        });
        setUsedCodes((u) => marksAfterRestore(u, vaultId, code, null));
        setPassword('');
      } catch (e) {
        const error = bridge.errorText(e);
        setUsedCodes((u) => marksAfterRestore(u, vaultId, code, error));
        if (error.includes('remote_restore_device_not_authorized')) {
          try {
            await actions.beginDeviceAuthorization('restore', restoreName.trim(), chosen, {
              vaultPath: restorePath,
              firstTime: true,
            });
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

  /** This computer was approved: restore now, or ask for what is missing. */
  const continueAfterApproval = () => {
    const step = stepAfterApproval(password, restoreCode, Date.now() - sentAt.current);
    if (step.restore) return void submitRestore();
    if (step.clearCode) setRestoreCode('');
    setStatus(step.text);
  };

  return {
    restoreName,
    setRestoreName,
    restoreCode,
    setRestoreCode,
    restorePath,
    found,
    chosen,
    setChosen,
    lookup,
    submitRestore,
    continueAfterApproval,
    chooseRestoreLocation,
  };
}

/** Said before any step: which name the service knows, and that both kinds of hosted vault restore. */
export const RESTORE_ACCOUNT_HINT =
  '云端账户名是在原电脑上绑定云同步时显示的账户名：普通保险箱默认是保险箱文件名（例如 vault.enc 的 vault），' +
  '高级安全模式保险箱是创建时填写的保险箱名称（绑定验证器时显示为“账号”）。' +
  '普通云同步保险箱和高级安全模式保险箱都可以在这里恢复：填写账户名和验证码查找，' +
  '再用下一组验证码和主密码恢复；每组验证码只能使用一次。';

/** Said once the look-up has spent its code, before the user types the restore's. */
export const RESTORE_NEXT_CODE_HINT =
  '查找已用掉刚才的验证码。恢复时请在上方填写验证器显示的下一组 6 位验证码（约每 30 秒更新一次）。' +
  '若这台电脑还需在原电脑上批准：30 秒内批准会自动继续恢复，超过 30 秒只需再输入一次新的验证码。';

/** The fields above the master password: name, code, the vaults found and the new location. */
export function RestoreFields({
  flow,
  busy,
  knownNames,
}: {
  flow: RestoreFlow;
  busy: boolean;
  /** Names this computer knows for vault ids (the service lists none). */
  knownNames: Record<string, string>;
}) {
  const { found, chosen } = flow;
  return (
    <>
      <p className="hint" data-testid="restore-account-hint">
        {RESTORE_ACCOUNT_HINT}
      </p>
      <label>
        云端账户名
        <input value={flow.restoreName} onChange={(e) => flow.setRestoreName(e.target.value)} autoComplete="off" />
      </label>
      <label>
        Google Authenticator 6 位验证码
        <input
          value={flow.restoreCode}
          inputMode="numeric"
          maxLength={6}
          onChange={(e) => flow.setRestoreCode(e.target.value.replace(/\D/g, ''))}
        />
      </label>
      <button type="button" onClick={() => void flow.lookup()} disabled={busy}>
        查找云端保险箱
      </button>
      {found.length > 0 && (
        <p className="hint" data-testid="restore-next-code">
          {RESTORE_NEXT_CODE_HINT}
        </p>
      )}
      {found.length > 0 && (
        <ul className="remote-vaults" role="listbox" aria-label="云端保险箱">
          {found.map((v) => {
            const id = remoteVaultId(v);
            return (
              <li key={id} role="option" aria-selected={chosen === id}>
                <button type="button" className={chosen === id ? 'selected' : ''} onClick={() => flow.setChosen(id)}>
                  <span>{remoteVaultLabel(v, knownNames)}</span>
                  <span className="entry-meta">{`更新于 ${formatPastTime(v.updated_at ?? '')}`}</span>
                  <span className="entry-meta">{`大小：${formatSize(Number(v.size_bytes ?? 0))}`}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <label>
        恢复位置
        <div className="path-row">
          <input value={flow.restorePath} readOnly aria-label="恢复位置" />
          <button type="button" onClick={() => void flow.chooseRestoreLocation()}>
            选择位置
          </button>
        </div>
      </label>
    </>
  );
}
