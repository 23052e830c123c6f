// Folder sync and hosted sync take turns on a vault: the core refuses the one while the other is
// on. The page says so on every control that cannot work, and ends the other sync itself when the
// user agrees, so that nothing is refused after the user did what the page asked.
import { APPLE_SYNC_ON_TEXT } from './hostedSync';
import type { VaultData } from './types';

export const END_BINDING_TITLE = '改用同步文件夹设备同步';
export const END_BINDING_TEXT =
  '此保险箱已绑定 Quillmar 云端跨平台同步，两种同步不能同时开启。改用同步文件夹后，这台电脑结束此保险箱的云端同步绑定：不再与云端交换修改，云端已有的历史版本保留；以后再用云端同步，需要重新生成验证器并绑定。其他电脑上的设置不受影响。';
export const END_BINDING_CONFIRM = '结束云端同步并开启';

export const END_FOLDER_TITLE = '改用 Quillmar 云端跨平台同步';
export const END_FOLDER_TEXT =
  '此保险箱已开启同步文件夹设备同步，两种同步不能同时开启。关闭后，这台电脑不再通过同步文件夹同步此保险箱，同步文件夹中已有的加密副本保留；之后即可绑定云端同步或开启云端自动同步。';
export const END_FOLDER_CONFIRM = '关闭同步文件夹设备同步';

/** Said where an automatic-sync offer would stand while folder sync is on. */
export const OFFER_WITHHELD_TEXT =
  '此保险箱正在使用同步文件夹设备同步；要改用云端自动同步，请先在设置中关闭同步文件夹设备同步';

/** Hosted sync is bound, or runs automatically, on this vault. */
export function hostedSyncOn(vault: VaultData, hostedAutoSync: boolean): boolean {
  return vault.server_sync.enabled === true || vault.server_sync.automatic === true || hostedAutoSync;
}

/** Turning folder sync on has to end the hosted binding first (switching it off never does). */
export function folderSwitchEndsBinding(turnOn: boolean, vault: VaultData, hostedAutoSync: boolean): boolean {
  return turnOn && hostedSyncOn(vault, hostedAutoSync);
}

/** Why binding hosted sync, switching its automatic sync on or offering that cannot work now. */
export function hostedBlockedReason(vault: VaultData): string | null {
  return vault.apple_sync.enabled === true ? APPLE_SYNC_ON_TEXT : null;
}

type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

/** Ends the hosted binding, then switches folder sync on: the switch's answer. */
export async function endBindingThenFolderSync(invoke: Invoke, displayName: string): Promise<unknown> {
  await invoke('server_sync_disconnect');
  return invoke('apple_sync_set_enabled', { enabled: true, displayName });
}

/** Switches folder sync off so that hosted sync can be bound or switched on. */
export async function endFolderSync(invoke: Invoke, displayName: string): Promise<unknown> {
  return invoke('apple_sync_set_enabled', { enabled: false, displayName });
}
