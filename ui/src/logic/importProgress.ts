// The import's progress as the core tells it ("quillmar://import-progress": {stage, done, total}):
// the rows applied to the copy of the vault, then the save and the check of what was written.
// It can be stopped only while its rows are applied; from the save on it runs to its end.

export type ImportStage = 'applying' | 'saving' | 'checking';

export interface ImportProgress {
  stage: ImportStage;
  done: number;
  total: number;
}

export const IMPORT_PROGRESS_EVENT = 'quillmar://import-progress';
export const CANCEL_IMPORT_BUTTON = '取消导入';
export const IMPORT_CANCELLED = '导入已取消，保险箱和文件都没有改变。';

const STAGES: ImportStage[] = ['applying', 'saving', 'checking'];

export function readImportProgress(payload: unknown): ImportProgress | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  const stage = STAGES.find((s) => s === p.stage);
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);
  if (!stage) return null;
  const total = count(p.total);
  return { stage, done: Math.min(count(p.done), total), total };
}

/** The line under the bar. */
export function importProgressText(p: ImportProgress): string {
  switch (p.stage) {
    case 'applying':
      return `正在导入记录：已应用 ${p.done} / ${p.total} 行`;
    case 'saving':
      return `已应用 ${p.total} 行，正在加密保存...`;
    case 'checking':
      return '已保存，正在校验写入的保险箱...';
  }
}

/** How far the bar is, 0 to 1: the rows take most of it, the save and the check the rest. */
export function importProgressFraction(p: ImportProgress): number {
  switch (p.stage) {
    case 'applying':
      return p.total === 0 ? 0 : (0.7 * p.done) / p.total;
    case 'saving':
      return 0.75;
    case 'checking':
      return 0.9;
  }
}

export const canCancelImport = (p: ImportProgress | null): boolean => p?.stage === 'applying';
