// Checks of the entry panel's forms that the page makes before any command, each answered next
// to the field it concerns; the create tab's suggested file; the wait countdown in a status.
import { checkNewMasterPassword } from './masterPassword';
import { normalizeVaultPath } from './paths';
import type { Phase } from './types';

export type EntryField = 'name' | 'path' | 'password' | 'confirm';

export interface FieldProblem {
  field: EntryField;
  message: string;
}

export const EMPTY_PASSWORD_TEXT = '请输入主密码';
export const EMPTY_CONFIRM_TEXT = '请再次输入主密码';
export const PASSWORD_MISMATCH_TEXT = '两次输入的主密码不一致';

export interface CreateForm {
  name: string;
  path: string;
  password: string;
  confirm: string;
  /** Names of the vault entries already on this device. */
  entryNames: string[];
}

/** The first problem of the create form, in the order the user meets the fields, or null. */
export function checkCreateForm(form: CreateForm): FieldProblem | null {
  const name = form.name.trim();
  if (name === '') return { field: 'name', message: '请输入保险箱名称。这个名称会作为以后恢复保险箱的依据之一。' };
  if (form.entryNames.some((n) => n.toLowerCase() === name.toLowerCase())) {
    return { field: 'name', message: '该保险箱名称已在本机使用，请换一个名称。' };
  }
  if (form.path.trim() === '') return { field: 'path', message: '请选择保险箱文件的保存位置' };
  const weak = checkNewMasterPassword(form.password);
  if (weak) return { field: 'password', message: weak };
  if (form.confirm === '') return { field: 'confirm', message: EMPTY_CONFIRM_TEXT };
  if (form.confirm !== form.password) return { field: 'confirm', message: PASSWORD_MISMATCH_TEXT };
  return null;
}

/** An unlock with an empty password never reaches the core. */
export function checkUnlockForm(password: string): FieldProblem | null {
  return password === '' ? { field: 'password', message: EMPTY_PASSWORD_TEXT } : null;
}

const SUGGESTION_STEM = 'vault';

/**
 * The file the create tab offers: `current` when no vault is there yet, else the first free
 * "vault.enc", "vault-2.enc", ... in the same folder, so that the tab never offers a vault
 * that already exists.
 */
export async function suggestNewVaultPath(
  current: string,
  exists: (path: string) => Promise<boolean>,
): Promise<string> {
  const normalized = current.trim() === '' ? '' : normalizeVaultPath(current);
  if (normalized !== '' && !(await exists(normalized))) return normalized;
  const slash = normalized.lastIndexOf('/');
  const folder = slash >= 0 ? normalized.slice(0, slash + 1) : '';
  for (let n = 1; n <= 99; n += 1) {
    const candidate = `${folder}${n === 1 ? SUGGESTION_STEM : `${SUGGESTION_STEM}-${n}`}.enc`;
    if (!(await exists(candidate))) return candidate;
  }
  return '';
}

const WAIT_SUFFIX = /^(.*?)(，)?请等待 \d+ 秒后再试$/s;

/**
 * A status that names the seconds of a throttle follows the countdown: the number drops with
 * the button's, and the wait clause goes away at zero.
 */
export function countdownStatus(status: string, seconds: number): string {
  const m = WAIT_SUFFIX.exec(status);
  if (!m) return status;
  const head = m[1];
  if (seconds > 0) return `${head}${m[2] ?? ''}请等待 ${seconds} 秒后再试`;
  return head;
}

export function entryTitle(phase: Phase): string {
  return phase === 'restore' ? '从云端恢复保险箱' : phase === 'create' ? '创建本地保险箱' : '解锁保险箱';
}

/** The submit button's label: busy, the throttle's wait (never on create), else the tab's action. */
export function entrySubmitLabel(phase: Phase, busy: boolean, unlockWait: number): string {
  return busy
    ? '处理中...'
    : unlockWait > 0 && phase !== 'create'
      ? `等待 ${unlockWait} 秒`
      : phase === 'create'
        ? '创建'
        : phase === 'restore'
          ? '恢复并解锁'
          : '解锁';
}
