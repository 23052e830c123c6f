import { useCallback, type MutableRefObject } from 'react';
import * as bridge from '../bridge';
import {
  entriesAfterImport,
  importStatusText,
  isRelativeVaultPath,
  knownVaultPaths,
  readImportResult,
} from '../logic/appleSync';
import type { BusyGuard } from '../logic/busy';
import type { StartDeviceAuth } from '../logic/deviceAuth';
import { REMOTE_UNLOCK_BASE_URL } from '../logic/constants';
import { mapUnlockFailure, profileRemovalFailureText, stripErrorPrefix, unlockWaitText } from '../logic/errors';
import { CREATED_TEXT, syncOutcomeText } from '../logic/remoteUnlock';
import { samePath } from '../logic/paths';
import type { Preferences } from '../logic/storage';
import type { Phase } from '../logic/types';
import { completeVaultData } from '../logic/vaultData';
import {
  findEntry,
  openedVaultIdentities,
  removeEntry,
  restoredVaultName,
  upsertEntry,
  type VaultEntry,
} from '../logic/vaultEntries';
import type { EntryActions } from '../views/EntryScreen';

import type { ConfirmOptions } from '../views/Modal';
import { verifyOwnerPresence } from './ownerPresence';
import { switchOnAfterBinding } from './switchOnAfterBinding';
import { useCountdown } from './useCountdown';
import type { OpenVault } from './useOpenVault';
import type { VaultEntries } from './useVaultEntries';

export interface EntryActionsDeps {
  entries: VaultEntries;
  openVault: OpenVault['openVault'];
  phaseRef: MutableRefObject<Phase>;
  setPhase(phase: Phase): void;
  setStatus(text: string): void;
  guard: BusyGuard;
  ask(options: ConfirmOptions): Promise<boolean>;
  prefsRef: MutableRefObject<Preferences>;
  platform: string;
  beginDeviceAuth: StartDeviceAuth;
  /** Drops the request that waited for the vault at `path`, once that vault opened. */
  endDeviceAuth(path: string): void;
  /** Drops an iCloud copy from the entry screen's list and lists the copies again. */
  forgetCloudVault(vaultId: string): void;
}

/** What the entry screen does: choosing, creating, unlocking, restoring and removing vaults. */
export function useEntryActions({
  entries,
  openVault,
  phaseRef,
  setPhase,
  setStatus,
  guard,
  ask,
  prefsRef,
  platform,
  beginDeviceAuth,
  endDeviceAuth,
  forgetCloudVault,
}: EntryActionsDeps): { actions: EntryActions; unlockWait: number } {
  const { entriesRef, selectedRef, setEntries, selectPath, examine, showNoVault } = entries;
  // Seconds until the core takes the next master password after failed ones.
  const [unlockWait, setUnlockWait] = useCountdown();

  const sendLoginNotice = useCallback(() => {
    bridge.invoke<string>('send_login_telegram_notification').then(
      (answer) => {
        const text = typeof answer === 'string' ? answer : '';
        if (text && text !== 'Telegram 登录提醒未开启') setStatus(text);
      },
      () => setStatus('Telegram 登录提醒发送失败，请检查设置'),
    );
  }, [setStatus]);

  const actions: EntryActions = {
    setTab: (tab) => {
      // A message of one tab does not follow the user to another.
      if (tab !== phaseRef.current) setStatus('');
      entries.noteTabChosen();
      setPhase(tab);
    },
    async selectEntry(entry) {
      // One vault's refusal is not another's.
      if (!samePath(entry.path, selectedRef.current)) setStatus('');
      selectPath(entry.path);
      const exists = await bridge.invoke<boolean>('vault_exists', { vaultPath: entry.path }).catch(() => false);
      if (exists !== true) {
        setPhase('unlock');
        setStatus('本机未找到这个保险箱文件，请点击文件夹按钮重新选择原来的 .enc 文件，或移除此入口。');
        return;
      }
      await examine(entry.path);
    },
    async pickVaultFile() {
      const path = await bridge
        .openPanel({ filters: [{ name: 'Quillmar encrypted vault', extensions: ['enc'] }] })
        .catch(() => null);
      if (!path) return;
      setEntries(upsertEntry(entriesRef.current, { path }));
      selectPath(path);
      await examine(path);
      setStatus('已导入本地保险箱文件，请输入对应主密码解锁。');
    },
    async removeEntry(entry, password, totpCode) {
      if (password === null) {
        // File known to be missing: remove from the list only.
        afterRemoval(entry);
        return null;
      }
      try {
        await bridge.invoke('verify_vault_profile_removal', {
          password,
          vaultPath: entry.path,
          remoteUnlockEnabled: entry.remote_unlock_enabled,
          accountId: entry.remote_unlock_account_id,
          vaultId: entry.remote_unlock_vault_id,
          totpCode: totpCode ?? '',
        });
      } catch (e) {
        return profileRemovalFailureText(bridge.errorText(e), entry.remote_unlock_enabled);
      }
      afterRemoval(entry);
      return null;
    },
    async create(name, path, password) {
      let created = false;
      await guard.run('正在创建保险箱...', async () => {
        try {
          await bridge.invoke('create_vault', { password, vaultPath: path, vaultName: name });
        } catch (e) {
          setStatus(bridge.errorText(e) || '创建保险箱失败');
          return;
        }
        created = true;
        setEntries(upsertEntry(entriesRef.current, { path, name }));
        selectPath(path);
        await examine(path);
        setPhase('unlock');
        setStatus('保险箱已创建');
      });
      return created;
    },
    async createRemoteAssisted({ name, path, password, secret, code }) {
      // Stays set when the guard refuses to start (another operation runs).
      let failure: string | null = 'remote_vault_create_not_started';
      await guard.run('正在创建高级安全保险箱...', async () => {
        let created;
        try {
          created = completeVaultData(
            await bridge.invoke('create_remote_assisted_vault', {
              password,
              vaultPath: path,
              serverUrl: REMOTE_UNLOCK_BASE_URL,
              accountId: name,
              totpSecret: secret,
              totpCode: code,
            }),
          );
        } catch (e) {
          failure = bridge.errorText(e) || 'remote_vault_create_failed';
          return;
        }
        // The new vault is the session now: automatic hosted sync on with the same code.
        const outcome = await switchOnAfterBinding(code, created.backup_settings.local.backup_dir);
        const data = await bridge.invoke('get_vault_data').then(completeVaultData, () => created);
        setEntries(upsertEntry(entriesRef.current, { path, name, ...openedVaultIdentities(data) }));
        selectPath(path);
        failure = null;
        openVault(data, CREATED_TEXT + syncOutcomeText(outcome), false);
      });
      return failure;
    },
    async unlock(password, totpCode) {
      if (unlockWait > 0) {
        setStatus(`请等待 ${unlockWait} 秒后再试`);
        return false;
      }
      const entry = findEntry(entriesRef.current, selectedRef.current);
      const remote = entry?.remote_unlock_enabled === true;
      if (remote && (!entry?.remote_unlock_account_id || !entry?.remote_unlock_vault_id)) {
        setStatus('当前保险箱没有保存远程授权身份，请选择创建高级安全保险箱时保存的保险箱入口');
        return false;
      }
      if (!(await verifyOwnerPresence(prefsRef.current.biometricRequired, platform, guard, setStatus))) return false;
      let ok = false;
      await guard.run('正在解锁...', async () => {
        try {
          const answer = remote
            ? await bridge.invoke('unlock_remote_assisted_vault', {
                password,
                vaultPath: selectedRef.current,
                serverUrl: entry!.remote_unlock_server_url,
                accountId: entry!.remote_unlock_account_id,
                vaultId: entry!.remote_unlock_vault_id,
                totpCode,
              })
            : await bridge.invoke('unlock_vault', { password, vaultPath: selectedRef.current });
          const data = completeVaultData(answer);
          setEntries(
            upsertEntry(entriesRef.current, {
              path: selectedRef.current,
              name: entry?.name,
              ...openedVaultIdentities(data, entry),
            }),
          );
          setUnlockWait(0);
          endDeviceAuth(selectedRef.current);
          const prompt = data.server_sync.status === 'automatic_enable_prompt';
          openVault(data, prompt ? '这台电脑已完成云端授权，请确认是否开启自动同步。' : '保险箱已解锁');
          sendLoginNotice();
          ok = true;
        } catch (e) {
          const error = bridge.errorText(e);
          if (error.includes('remote_restore_device_not_authorized')) {
            const accountId = entry?.server_sync_account_id || entry?.remote_unlock_account_id || '';
            const vaultId = entry?.server_sync_vault_id || entry?.remote_unlock_vault_id || '';
            try {
              // An entry never opened here has no document id yet: this computer was never approved.
              await beginDeviceAuth('unlock', accountId, vaultId, {
                vaultPath: selectedRef.current,
                firstTime: !entry?.vault_id,
              });
              setStatus('新设备申请已发送。请在一台已授权且已解锁的旧设备上确认下方两位数字。');
            } catch {
              setStatus('新设备申请发送失败，请检查网络后重试。');
            }
            return;
          }
          const mapped = mapUnlockFailure(error);
          if (mapped) {
            setStatus(mapped);
            return;
          }
          const wait = await bridge.invoke<number>('unlock_delay_remaining').then(
            (n) => Number(n) || 0,
            () => 0,
          );
          setUnlockWait(wait);
          setStatus(unlockWaitText(wait));
        }
      });
      return ok;
    },
    async lookupRemoteVaults(name, code) {
      return bridge.invoke('list_remote_server_vaults', { accountId: name, totpCode: code });
    },
    async restoreRemoteVault(args) {
      const answer = await bridge.invoke('restore_remote_server_vault', {
        password: args.password,
        vaultPath: args.path,
        accountId: args.name,
        vaultId: args.vaultId,
        syncTotpCode: args.code,
        remoteTotpCode: args.code,
      });
      const data = completeVaultData(answer);
      // Named as the vault names itself (its file's header), not by its cloud account.
      const header = await bridge.invoke<string>('open_vault_display_name').catch(() => '');
      setEntries(
        upsertEntry(entriesRef.current, {
          path: args.path,
          name: restoredVaultName(header, args.name),
          ...openedVaultIdentities(data),
        }),
      );
      selectPath(args.path);
      endDeviceAuth(args.path);
      openVault(data, '已从云端恢复保险箱并解锁');
      sendLoginNotice();
    },
    async beginDeviceAuthorization(mode, accountId, vaultId, target) {
      await beginDeviceAuth(mode, accountId, vaultId, target);
    },
    async openCloudVault(cloud) {
      await guard.run('正在从同步文件夹导入保险箱...', async () => {
        let result;
        try {
          const answer = await bridge.invoke('apple_sync_import_vault', {
            vaultId: cloud.vault_id,
            vaultPath: '',
            knownVaultPaths: knownVaultPaths(selectedRef.current, entriesRef.current),
          });
          result = readImportResult(answer);
        } catch (e) {
          setStatus(stripErrorPrefix(bridge.errorText(e), '无法打开同步文件夹中的保险箱，请稍后重试'));
          return;
        }
        if (!result) {
          setStatus('无法打开同步文件夹中的保险箱，请稍后重试');
          return;
        }
        // The core answers full paths; relative entries ("vault.enc") are compared by theirs.
        const resolved: Record<string, string> = {};
        await Promise.all(
          entriesRef.current
            .filter((e) => isRelativeVaultPath(e.path))
            .map(async (e) => {
              const full = await bridge.invoke<string>('resolved_vault_path', { vaultPath: e.path }).catch(() => '');
              if (typeof full === 'string' && full !== '') resolved[e.id] = full;
            }),
        );
        const next = entriesAfterImport(entriesRef.current, result, resolved);
        setEntries(next.entries);
        selectPath(next.path);
        await examine(next.path);
        setStatus(importStatusText(result.action, result.generation));
      });
    },
    async deleteCloudVault(cloud, name) {
      await ask({
        title: '删除同步文件夹中的保险箱副本',
        message: `确认从同步文件夹删除「${name}」的加密副本？本机的保险箱文件不会被删除。`,
        confirmLabel: '删除同步文件夹副本',
        danger: true,
        action: async () => {
          try {
            await bridge.invoke('apple_sync_delete_vault', { vaultId: cloud.vault_id });
          } catch (e) {
            const text = stripErrorPrefix(bridge.errorText(e), '删除同步文件夹中的保险箱副本失败');
            setStatus(text);
            return text;
          }
          forgetCloudVault(cloud.vault_id);
          setStatus(`已删除同步文件夹中「${name}」的加密副本，本机保险箱文件未改动`);
          return true;
        },
      });
    },
  };

  function afterRemoval(entry: VaultEntry) {
    const wasSelected = samePath(entry.path, selectedRef.current);
    const list = setEntries(removeEntry(entriesRef.current, entry.path));
    setStatus(`已从本机列表移除「${entry.name}」，加密文件和云端数据均未删除`);
    if (!wasSelected) return;
    if (list.length > 0) {
      void actions.selectEntry(list[0]);
    } else {
      void showNoVault();
    }
  }

  return { actions, unlockWait };
}
