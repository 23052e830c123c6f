import { describe, expect, it } from 'vitest';
import {
  IMPORT_SOURCES,
  PREVIEW_SAMPLE_LIMIT,
  PREVIEW_UNREADABLE,
  choosePreview,
  formatFileSize,
  previewAfter,
  importPanelOptions,
  initialMapping,
  issueBlocksRecord,
  issueText,
  readImportPreview,
  type PreviewDeps,
} from '../src/logic/importPreview';
import { previewAnswer } from './fixtures';

describe('import sources', () => {
  it('offers the eleven sources in order, each with its label and file extension', () => {
    expect(IMPORT_SOURCES.map((s) => [s.value, s.label, s.extension])).toEqual([
      ['chrome_csv', 'Chrome CSV', 'csv'],
      ['edge_csv', 'Microsoft Edge CSV', 'csv'],
      ['firefox_csv', 'Firefox CSV', 'csv'],
      ['safari_csv', 'Safari CSV', 'csv'],
      ['bitwarden_json', 'Bitwarden JSON', 'json'],
      ['bitwarden_csv', 'Bitwarden CSV', 'csv'],
      ['one_password_csv', '1Password CSV', 'csv'],
      ['lastpass_csv', 'LastPass CSV', 'csv'],
      ['keepass_csv', 'KeePass CSV', 'csv'],
      ['keepass_xml', 'KeePass XML', 'xml'],
      ['generic_csv', '通用 CSV', 'csv'],
    ]);
  });

  it.each([
    ['chrome_csv', 'Chrome CSV', 'csv'],
    ['bitwarden_json', 'Bitwarden JSON', 'json'],
    ['keepass_xml', 'KeePass XML', 'xml'],
    ['generic_csv', '通用 CSV', 'csv'],
  ])('the open panel for %s filters by %s and *.%s', (source, name, extension) => {
    expect(importPanelOptions(source).filters).toEqual([{ name, extensions: [extension] }]);
  });
});

describe('reading the preview answer', () => {
  it('reads the answer as the core writes it', () => {
    const preview = readImportPreview(previewAnswer());
    expect(preview).toMatchObject({
      source_label: 'Chrome CSV',
      detected_encoding: 'UTF-8 BOM',
      file_size_bytes: 2150,
      original_count: 2,
      importable_count: 1,
      invalid_count: 1,
      unknown_fields: ['passphrase'],
    });
    expect(preview?.records.map((r) => [r.index, r.username_masked, r.valid])).toEqual([
      [0, 'a••••••••••m', true],
      [1, '••', false],
    ]);
    expect(preview?.issues[1]).toEqual({ row: 2, code: 'missing_title', message: '记录缺少标题', blocking: true });
  });

  it('is no preview without a session to refer to', () => {
    for (const answer of [null, 'x', [], {}, previewAnswer({ session_id: '' }), previewAnswer({ session_id: 7 })]) {
      expect(readImportPreview(answer), JSON.stringify(answer)).toBeNull();
    }
  });

  it('shows at most the first hundred samples, whatever the answer holds', () => {
    const records = Array.from({ length: 130 }, (_, index) => ({ index, title: `t${index}`, valid: true }));
    const preview = readImportPreview(previewAnswer({ records, original_count: 130 }));
    expect(preview?.records).toHaveLength(PREVIEW_SAMPLE_LIMIT);
    expect(preview?.records[99].index).toBe(99);
    expect(preview?.original_count).toBe(130);
  });

  it('reads odd values safely: unknown targets become custom fields, bad counts 0', () => {
    const preview = readImportPreview(
      previewAnswer({
        original_count: -3,
        invalid_count: 'many',
        fields: [{ source_field: 'x', suggested_target: 'drop_table', sensitive: 'yes' }, { sample_masked: 'no name' }],
        issues: [{ row: -1, code: 'c', message: 'm', blocking: 1 }, 'bad'],
        unknown_fields: ['a', 3, null],
      }),
    );
    expect(preview?.original_count).toBe(0);
    expect(preview?.invalid_count).toBe(0);
    expect(preview?.fields).toEqual([
      { source_field: 'x', sample_masked: '', suggested_target: 'custom_field', sensitive: false, placed_as: '' },
    ]);
    expect(preview?.issues).toEqual([{ row: 0, code: 'c', message: 'm', blocking: false }]);
    expect(preview?.unknown_fields).toEqual(['a']);
  });

  it('starts the mapping from each field suggestion', () => {
    const preview = readImportPreview(previewAnswer())!;
    expect(initialMapping(preview.fields)).toEqual({
      name: 'title',
      password: 'password',
      passphrase: 'custom_field',
    });
  });
});

describe('preview texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1.0 MB'],
    [1048576, '1.0 MB'],
    [67108864, '64.0 MB'],
  ])('%i bytes read %s', (bytes, shown) => {
    expect(formatFileSize(bytes)).toBe(shown);
  });

  it('lists a problem by its line, and only a blocking one with a row keeps a record out', () => {
    const issue = { row: 3, code: 'missing_title', message: '记录缺少标题', blocking: true };
    expect(issueText(issue)).toBe('第 3 行：记录缺少标题');
    expect(issueText({ ...issue, row: 0 })).toBe('记录缺少标题');
    expect(issueBlocksRecord(issue)).toBe(true);
    expect(issueBlocksRecord({ ...issue, row: 0 })).toBe(false);
    expect(issueBlocksRecord({ ...issue, blocking: false })).toBe(false);
  });
});

describe('choosing a file for the preview', () => {
  const deps = (panel: string | null, answer: () => Promise<unknown>) => {
    const calls: [string, object | undefined][] = [];
    const panels: object[] = [];
    const d: PreviewDeps = {
      openPanel: async (options) => {
        panels.push(options);
        return panel;
      },
      invoke: async (name, args) => {
        calls.push([name, args]);
        return name === 'prepare_import_preview' ? answer() : null;
      },
      errorText: (e) => String(e),
    };
    return { d, calls, panels };
  };

  it('sends the chosen source and path and answers the preview', async () => {
    const { d, calls, panels } = deps('/home/u/Chrome Passwords.csv', async () => previewAnswer());
    const outcome = await choosePreview('keepass_xml', d);
    expect(panels).toEqual([{ title: '选择导入文件', filters: [{ name: 'KeePass XML', extensions: ['xml'] }] }]);
    expect(calls).toEqual([
      ['prepare_import_preview', { source: 'keepass_xml', filePath: '/home/u/Chrome Passwords.csv' }],
    ]);
    expect(outcome.kind === 'preview' && outcome.preview.original_count).toBe(2);
  });

  it('asks the core nothing when the panel is cancelled or another operation is running', async () => {
    const cancelled = deps(null, async () => previewAnswer());
    expect(await choosePreview('chrome_csv', cancelled.d)).toEqual({ kind: 'cancelled' });
    expect(cancelled.calls).toEqual([]);

    const refused = deps('/tmp/a.csv', async () => previewAnswer());
    expect(await choosePreview('chrome_csv', refused.d, async () => undefined)).toEqual({ kind: 'cancelled' });
    expect(refused.calls).toEqual([]);
  });

  it.each([
    ['import_file_too_large', '文件超过 64 MB 安全上限。'],
    ['import_csv_duplicate_header:url', 'CSV 存在重复列名，请修正后重试。'],
    ['import_file_unavailable', '无法安全解析该文件，请确认来源和格式。'],
  ])('a refusal %s is shown as %s', async (error, message) => {
    const { d, calls } = deps('/tmp/a.csv', () => Promise.reject(error));
    expect(await choosePreview('chrome_csv', d)).toEqual({ kind: 'failed', message });
    expect(calls.map((c) => c[0])).toEqual(['prepare_import_preview']);
  });

  it('keeps a preview only until another choice fails: a failed preview ends the earlier one', () => {
    const earlier = readImportPreview(previewAnswer());
    const later = readImportPreview(previewAnswer({ session_id: 'later' }));
    expect(earlier && later).toBeTruthy();
    expect(previewAfter(earlier, { kind: 'failed', message: 'x' })).toBeNull();
    expect(previewAfter(earlier, { kind: 'cancelled' })).toBe(earlier);
    expect(previewAfter(earlier, { kind: 'preview', preview: later! })).toBe(later);
    expect(previewAfter(null, { kind: 'cancelled' })).toBeNull();
  });

  it('drops the session of an answer it cannot read', async () => {
    const { d, calls } = deps('/tmp/a.csv', async () => ({ records: [] }));
    expect(await choosePreview('chrome_csv', d)).toEqual({ kind: 'failed', message: PREVIEW_UNREADABLE });
    expect(calls.map((c) => c[0])).toEqual(['prepare_import_preview', 'clear_import_preview']);
  });
});
