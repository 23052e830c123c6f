import { describe, expect, it } from 'vitest';
import {
  canCancelImport,
  importProgressFraction,
  importProgressText,
  readImportProgress,
} from '../src/logic/importProgress';
import { mapImportExportError } from '../src/logic/errors';

describe('the import progress', () => {
  it.each([
    [
      { stage: 'applying', done: 2048, total: 100000 },
      { stage: 'applying', done: 2048, total: 100000 },
    ],
    [
      { stage: 'saving', done: 5, total: 5 },
      { stage: 'saving', done: 5, total: 5 },
    ],
    [
      { stage: 'applying', done: 9, total: 4 },
      { stage: 'applying', done: 4, total: 4 },
    ],
    [
      { stage: 'applying', done: -1, total: 'x' },
      { stage: 'applying', done: 0, total: 0 },
    ],
    [{ stage: 'unknown', done: 1, total: 1 }, null],
    [null, null],
  ])('reads %j as %j', (payload, expected) => {
    expect(readImportProgress(payload)).toEqual(expected);
  });

  it('moves the bar forward through the stages and never past the end', () => {
    const steps = [
      { stage: 'applying' as const, done: 0, total: 10 },
      { stage: 'applying' as const, done: 5, total: 10 },
      { stage: 'applying' as const, done: 10, total: 10 },
      { stage: 'saving' as const, done: 10, total: 10 },
      { stage: 'checking' as const, done: 10, total: 10 },
    ];
    const fractions = steps.map(importProgressFraction);
    expect([...fractions].sort((a, b) => a - b)).toEqual(fractions);
    expect(Math.max(...fractions)).toBeLessThan(1);
    expect(importProgressText(steps[1])).toBe('正在导入记录：已应用 5 / 10 行');
    expect(importProgressText(steps[3])).toBe('已应用 10 行，正在加密保存...');
  });

  it('offers the cancel only before the save, and says a cancelled import changed nothing', () => {
    expect(canCancelImport({ stage: 'applying', done: 1, total: 2 })).toBe(true);
    expect(canCancelImport({ stage: 'saving', done: 2, total: 2 })).toBe(false);
    expect(canCancelImport(null)).toBe(false);
    expect(mapImportExportError('import_cancelled')).toBe('导入已取消，保险箱和文件都没有改变。');
  });
});
