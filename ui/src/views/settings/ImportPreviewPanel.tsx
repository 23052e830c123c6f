import {
  MAPPING_NOTE,
  MAPPING_TARGETS,
  formatFileSize,
  importSourceInfo,
  issueBlocksRecord,
  issueText,
  placedText,
  targetTemplateText,
  type FieldMapping,
  type ImportPreview,
  type MappingTarget,
} from '../../logic/importPreview';
import type { Template } from '../../logic/types';

interface PanelProps {
  preview: ImportPreview;
  mapping: FieldMapping;
  onTarget(sourceField: string, target: MappingTarget): void;
  /** The vault's templates and the one picked for every record, to name each row's target. */
  templates?: readonly Template[];
  chosenTemplateId?: string;
}

/** The preview of one file: counts, masked record samples, format problems, the field mapping. */
export function ImportPreviewPanel({ preview, mapping, onTarget, templates = [], chosenTemplateId = '' }: PanelProps) {
  const counts: [string, string, number][] = [
    ['original', '原始记录', preview.original_count],
    ['importable', '可导入', preview.importable_count],
    ['invalid', '无效', preview.invalid_count],
    ['unknown', '未识别字段', preview.unknown_fields.length],
  ];
  return (
    <div className="settings-block import-preview" data-testid="import-preview">
      <h3>导入预览 · {preview.source_label || importSourceInfo(preview.source).label}</h3>
      <div className="import-counts">
        {counts.map(([id, label, value]) => (
          <div key={id} className="import-count" data-testid={`import-count-${id}`}>
            <span className="tile-label">{label}</span>
            <strong className="tile-value">{value}</strong>
          </div>
        ))}
      </div>
      <p className="settings-line hint">
        <span>
          编码：<span data-testid="import-encoding">{preview.detected_encoding}</span>
        </span>
        <span>
          文件大小：<span data-testid="import-file-size">{formatFileSize(preview.file_size_bytes)}</span>
        </span>
      </p>

      <h4>记录预览（最多前 100 条）</h4>
      {preview.records.length === 0 ? (
        <p className="hint">文件中没有可预览的记录。</p>
      ) : (
        <div className="table-scroll import-table">
          <table className="data-table" data-testid="import-records">
            <thead>
              <tr>
                <th>#</th>
                <th>标题</th>
                <th>用户名</th>
                <th>网址</th>
                <th>目标模板</th>
                <th>状态</th>
              </tr>
            </thead>
            <tbody>
              {preview.records.map((r) => (
                <tr key={r.index} data-valid={r.valid}>
                  <td>{r.index + 1}</td>
                  <td>{r.title}</td>
                  <td data-testid="import-username">{r.username_masked}</td>
                  <td>{r.url_display}</td>
                  <td data-testid="import-target-template">{targetTemplateText(r, templates, chosenTemplateId)}</td>
                  <td className={r.valid ? '' : 'warn'}>{r.valid ? '可导入' : '无效'}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}

      <h4>格式问题</h4>
      {preview.issues.length === 0 ? (
        <p className="hint" data-testid="import-no-issues">
          未发现格式问题。
        </p>
      ) : (
        <ul className="import-issues" data-testid="import-issues">
          {preview.issues.map((issue, i) => (
            <li key={i} data-code={issue.code} className={issueBlocksRecord(issue) ? 'warn' : ''}>
              {issueText(issue)}
            </li>
          ))}
        </ul>
      )}

      <h4>字段映射</h4>
      <p className="hint">{MAPPING_NOTE}</p>
      <div className="table-scroll import-table">
        <table className="data-table" data-testid="import-fields">
          <thead>
            <tr>
              <th>源字段</th>
              <th>示例</th>
              <th>导入为</th>
            </tr>
          </thead>
          <tbody>
            {preview.fields.map((f) => (
              <tr key={f.source_field} data-source-field={f.source_field}>
                <td>
                  {f.source_field}
                  {f.sensitive && <span className="badge sensitive-badge">敏感</span>}
                </td>
                <td>
                  <code>{f.sample_masked}</code>
                </td>
                <td>
                  {f.placed_as ? (
                    <span className="hint" data-testid="import-placed">
                      {placedText(f)}
                    </span>
                  ) : (
                    <select
                      aria-label={`${f.source_field} 导入为`}
                      value={mapping[f.source_field] ?? f.suggested_target}
                      onChange={(e) => {
                        const target = MAPPING_TARGETS.find((t) => t.value === e.target.value);
                        if (target) onTarget(f.source_field, target.value);
                      }}
                    >
                      {MAPPING_TARGETS.map((t) => (
                        <option key={t.value} value={t.value}>
                          {t.label}
                        </option>
                      ))}
                    </select>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
