// The entry screen's restore from the hosted service: the vaults a lookup found, and the checks
// before a lookup or a restore. A Google code is used once: the page remembers which lookups and
// restores it sent so that a replay never reaches the service.
import type { CloudVault } from './appleSync';
import { PLACEHOLDER_NAMES, type VaultEntry } from './vaultEntries';

export interface RemoteVault {
  vault_id?: string;
  vaultId?: string;
  updated_at?: string;
  size_bytes?: number;
  name?: string;
  display_name?: string;
}

/** The lookup's answer: a list, or an object holding `vaults`. */
export function readRemoteVaults(answer: unknown): RemoteVault[] {
  return (Array.isArray(answer) ? answer : ((answer as { vaults?: unknown[] })?.vaults ?? [])) as RemoteVault[];
}

export function remoteVaultId(v: RemoteVault): string {
  return String(v.vault_id ?? v.vaultId ?? '');
}

/** The service lists no names: the names this computer already knows for a vault id, from an entry
 *  of its own (a placeholder name says nothing) or from the vaults found in the sync folder. */
export function knownVaultNames(
  entries: Pick<VaultEntry, 'name' | 'vault_id' | 'server_sync_vault_id'>[],
  folderVaults: Pick<CloudVault, 'vault_id' | 'display_name'>[],
): Record<string, string> {
  const names: Record<string, string> = {};
  for (const v of folderVaults) if (v.display_name.trim() !== '') names[v.vault_id] = v.display_name.trim();
  for (const e of entries) {
    if (PLACEHOLDER_NAMES.includes(e.name) || e.name.trim() === '') continue;
    for (const id of [e.vault_id, e.server_sync_vault_id]) if (id !== '') names[id] = e.name.trim();
  }
  return names;
}

/** How the list names a vault: its display name beside its id when the answer or this computer has one. */
export function remoteVaultLabel(v: RemoteVault, known: Record<string, string> = {}): string {
  const id = remoteVaultId(v);
  const name = String(v.display_name ?? v.name ?? known[id] ?? '').trim();
  return name !== '' && name !== id ? `${name}（ID：${id}）` : `保险箱 ID：${id}`;
}

const SIX_DIGITS = /^\d{6}$/;
const CODE_FIRST_TEXT = '请先输入验证器中显示的最新 6 位验证码。';

/** The used-code marks of a lookup of `name` with `code`. */
export const lookupMark = (name: string, code: string) => `lookup:${name}:${code}`;
export const codeMark = (code: string) => `code:${code}`;
export const restoreMark = (vaultId: string, code: string) => `restore:${vaultId}:${code}`;

/** Why a lookup may not go out, or null. `name` is trimmed. */
export function lookupProblem(name: string, code: string, usedCodes: string[]): string | null {
  if (name === '') return '请先填写云端账户名';
  if (!SIX_DIGITS.test(code)) return CODE_FIRST_TEXT;
  if (usedCodes.includes(lookupMark(name, code))) {
    return '这个 Google 验证码已经用于查找云端保险箱。请等待验证器显示下一组验证码后再试，避免触发重放保护。';
  }
  return null;
}

export interface RestoreForm {
  name: string;
  password: string;
  code: string;
  chosen: string;
  usedCodes: string[];
}

/** Why a restore may not go out (after its location was checked), or null. */
export function restoreProblem(form: RestoreForm): string | null {
  if (form.name.trim() === '') return '请先填写云端账户名';
  if (form.password === '') return '请输入主密码';
  if (!SIX_DIGITS.test(form.code)) return CODE_FIRST_TEXT;
  if (form.usedCodes.includes(codeMark(form.code)) || form.usedCodes.includes(restoreMark(form.chosen, form.code))) {
    return '这个 Google 验证码已经使用过。请等待验证器显示下一组验证码后再试，避免触发重放保护。';
  }
  if (form.chosen === '') return '请先从列表中选择要恢复的云端保险箱';
  return null;
}

/** The refusal of a computer the service has not approved yet: the core gives it before any service
 *  saw the code, so that code is still unspent when the approval arrives. */
const NOT_APPROVED_YET = 'remote_restore_device_not_authorized';

/** The used-code marks after a restore of `vaultId` with `code` ended in `error` (null: restored). */
export function marksAfterRestore(usedCodes: string[], vaultId: string, code: string, error: string | null): string[] {
  if (error !== null && error.includes(NOT_APPROVED_YET)) return usedCodes;
  const mark = restoreMark(vaultId, code);
  return usedCodes.includes(mark) ? usedCodes : [...usedCodes, mark];
}

/** How long after a restore was sent its code may still be taken: one authenticator step. An
 *  approval usually takes longer (the user walks to the other computer), and a stale code sent to
 *  the key-share release would count as a wrong guess. */
export const CODE_FRESH_MS = 30_000;

export const APPROVED_ASK_TEXT = '本机已获授权，请输入主密码和验证器中的 6 位验证码后继续恢复。';
export const APPROVED_NEW_CODE_TEXT =
  '本机已获授权。刚才输入的验证码已过期，请输入验证器中新的 6 位验证码后点击“恢复并解锁”。';

export type ApprovalStep = { restore: true } | { restore: false; text: string; clearCode: boolean };

/** After the device was approved: the restore goes on by itself with the typed password and a code
 *  still fresh (`sentAgoMs` since the restore that asked for approval went out); otherwise the user
 *  is asked for what is missing, and a stale code is cleared. */
export function stepAfterApproval(password: string, code: string, sentAgoMs: number): ApprovalStep {
  if (password === '' || !SIX_DIGITS.test(code)) return { restore: false, text: APPROVED_ASK_TEXT, clearCode: false };
  if (sentAgoMs > CODE_FRESH_MS) return { restore: false, text: APPROVED_NEW_CODE_TEXT, clearCode: true };
  return { restore: true };
}
