// The plaintext CSV export: what the form needs before it may run, the save panel it opens, the
// arguments of `export_plaintext_csv` and the texts of its outcome.
import { mapImportExportError } from './errors';

export const EXPORT_HEADING = '高风险明文导出';
export const EXPORT_CONFIRM = '我确认要导出当前保险箱的全部明文记录';
export const EXPORT_PASSWORD_LABEL = '再次输入主密码';
export const EXPORT_TOTP_LABEL = 'Google Authenticator 6 位验证码';
export const EXPORT_BUTTON = '导出明文 CSV';
export const EXPORT_RUNNING = '正在导出明文 CSV...';
export const EXPORT_FILE_NAME = 'Quillmar-export.csv';
export const EXPORT_PANEL = {
  title: EXPORT_BUTTON,
  defaultPath: EXPORT_FILE_NAME,
  filters: [{ name: 'CSV', extensions: ['csv'] }],
};

/** The success line names the file written, so the user can find and delete it. */
export const exportedText = (n: number, path: string) =>
  `已导出 ${n} 条记录到 ${path}。该文件包含明文敏感数据，请在使用后安全删除。`;

export interface PlaintextExportForm {
  confirmed: boolean;
  password: string;
  totpCode: string;
}

export const EMPTY_EXPORT_FORM: PlaintextExportForm = { confirmed: false, password: '', totpCode: '' };

/** The confirmation, the master password and, for a remote-assisted vault, the authenticator code. */
export function exportFormReady(form: PlaintextExportForm, remoteAssisted: boolean): boolean {
  return form.confirmed && form.password !== '' && (!remoteAssisted || form.totpCode.trim() !== '');
}

export function exportArgs(exportPath: string, form: PlaintextExportForm, remoteAssisted: boolean) {
  return {
    exportPath,
    currentPassword: form.password,
    remoteTotpCode: remoteAssisted ? form.totpCode.trim() : '',
    confirmExportAll: form.confirmed,
  };
}

/** The path the core answers it wrote, else the one chosen in the panel. */
export function exportedPath(answer: unknown, chosen: string): string {
  const p = answer && typeof answer === 'object' ? (answer as Record<string, unknown>).path : undefined;
  return typeof p === 'string' && p.trim() !== '' ? p : chosen;
}

/** The number of records written; an answer without one still means the file was made. */
export function exportedCount(answer: unknown): number {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return 0;
  const n = (answer as Record<string, unknown>).record_count;
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
}

export interface ExportDeps {
  savePanel(options: typeof EXPORT_PANEL): Promise<string | null>;
  invoke(name: string, args?: object): Promise<unknown>;
  errorText(error: unknown): string;
}

export type ExportOutcome =
  { kind: 'cancelled' } | { kind: 'exported'; count: number; path: string } | { kind: 'failed'; message: string };

/**
 * Asks where to write and, once a path is chosen, exports. `beforeExport` runs after the panel
 * closed with a path (the busy guard's place).
 */
export async function runPlaintextExport(
  form: PlaintextExportForm,
  remoteAssisted: boolean,
  deps: ExportDeps,
  beforeExport: (work: () => Promise<ExportOutcome>) => Promise<ExportOutcome | undefined> = (work) => work(),
): Promise<ExportOutcome> {
  if (!exportFormReady(form, remoteAssisted)) return { kind: 'cancelled' };
  const path = await deps.savePanel(EXPORT_PANEL).catch(() => null);
  if (!path) return { kind: 'cancelled' };
  const outcome = await beforeExport(async () => {
    try {
      const answer = await deps.invoke('export_plaintext_csv', exportArgs(path, form, remoteAssisted));
      return { kind: 'exported', count: exportedCount(answer), path: exportedPath(answer, path) };
    } catch (e) {
      return { kind: 'failed', message: mapImportExportError(deps.errorText(e)) };
    }
  });
  return outcome ?? { kind: 'cancelled' };
}
