import { describe, expect, it } from 'vitest';
import {
  EMPTY_EXPORT_FORM,
  exportFormReady,
  exportedText,
  runPlaintextExport,
  type ExportDeps,
  type PlaintextExportForm,
} from '../src/logic/plaintextExport';

const filled: PlaintextExportForm = { confirmed: true, password: ' Master pw ', totpCode: ' 123456 ' };

function deps(path: string | null, answer: () => Promise<unknown>) {
  const calls: [string, object | undefined][] = [];
  const panels: object[] = [];
  const d: ExportDeps = {
    savePanel: async (options) => {
      panels.push(options);
      return path;
    },
    invoke: async (name, args) => {
      calls.push([name, args]);
      return answer();
    },
    errorText: (e) => String(e),
  };
  return { d, calls, panels };
}

describe('the plaintext export form', () => {
  it.each<[string, PlaintextExportForm, boolean, boolean]>([
    ['empty', EMPTY_EXPORT_FORM, false, false],
    ['not confirmed', { ...filled, confirmed: false }, false, false],
    ['without the password', { ...filled, password: '' }, false, false],
    ['complete', filled, false, true],
    ['remote-assisted without a code', { ...filled, totpCode: '  ' }, true, false],
    ['remote-assisted with a code', filled, true, true],
    ['plain vault without a code', { ...filled, totpCode: '' }, false, true],
  ])('%s: ready %s', (_, form, remote, ready) => {
    expect(exportFormReady(form, remote)).toBe(ready);
  });
});

describe('exporting', () => {
  it('proposes Quillmar-export.csv and sends the path, the password as typed and the confirmation', async () => {
    const { d, calls, panels } = deps('/home/u/out.csv', async () => ({ path: '/home/u/out.csv', record_count: 3 }));
    expect(await runPlaintextExport(filled, false, d)).toEqual({ kind: 'exported', count: 3, path: '/home/u/out.csv' });
    expect(panels).toEqual([
      { title: '导出明文 CSV', defaultPath: 'Quillmar-export.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] },
    ]);
    expect(calls).toEqual([
      [
        'export_plaintext_csv',
        { exportPath: '/home/u/out.csv', currentPassword: ' Master pw ', remoteTotpCode: '', confirmExportAll: true },
      ],
    ]);
  });

  it('sends the trimmed code for a remote-assisted vault', async () => {
    const { d, calls } = deps('/tmp/x.csv', async () => ({ record_count: 0 }));
    await runPlaintextExport(filled, true, d);
    expect(calls[0][1]).toMatchObject({ remoteTotpCode: '123456' });
  });

  it('asks nothing when the form is incomplete, the panel is cancelled or another operation runs', async () => {
    const incomplete = deps('/tmp/x.csv', async () => ({}));
    expect(await runPlaintextExport({ ...filled, confirmed: false }, false, incomplete.d)).toEqual({
      kind: 'cancelled',
    });
    expect(incomplete.panels).toEqual([]);

    const cancelled = deps(null, async () => ({}));
    expect(await runPlaintextExport(filled, false, cancelled.d)).toEqual({ kind: 'cancelled' });
    const refused = deps('/tmp/x.csv', async () => ({}));
    expect(await runPlaintextExport(filled, false, refused.d, async () => undefined)).toEqual({ kind: 'cancelled' });
    expect([...cancelled.calls, ...refused.calls]).toEqual([]);
  });

  it.each([
    ['plaintext_export_target_exists', '目标文件已经存在。为防止误覆盖，请选择新的文件名。'],
    ['当前主密码不正确', '当前主密码不正确'],
    ['plaintext_export_storage_failed', '明文导出失败，未留下不完整文件。'],
  ])('a refusal %s reads %s', async (error, message) => {
    const { d } = deps('/tmp/x.csv', () => Promise.reject(error));
    expect(await runPlaintextExport(filled, false, d)).toEqual({ kind: 'failed', message });
  });

  it('names the number of records and the file written in the success text', async () => {
    expect(exportedText(12, '/home/u/Quillmar-export.csv')).toBe(
      '已导出 12 条记录到 /home/u/Quillmar-export.csv。该文件包含明文敏感数据，请在使用后安全删除。',
    );
    // The path the core answers wins over the one chosen; without one, the chosen path.
    const answered = deps('/tmp/x.csv', async () => ({ record_count: 3, path: '/tmp/x (1).csv' }));
    expect(await runPlaintextExport(filled, false, answered.d)).toEqual({
      kind: 'exported',
      count: 3,
      path: '/tmp/x (1).csv',
    });
    const bare = deps('/tmp/x.csv', async () => ({ record_count: 3 }));
    expect(await runPlaintextExport(filled, false, bare.d)).toEqual({ kind: 'exported', count: 3, path: '/tmp/x.csv' });
  });
});
