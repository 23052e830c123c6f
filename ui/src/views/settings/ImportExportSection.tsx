import { useImportPlan } from '../../hooks/useImportPlan';
import { useImportPreview } from '../../hooks/useImportPreview';
import { usePlaintextExport } from '../../hooks/usePlaintextExport';
import {
  AUTO_TARGET,
  DRY_RUN_BUTTON,
  DRY_RUN_NOT_READY,
  DRY_RUN_READY,
  DRY_RUN_STALE,
  DUPLICATE_ACTIONS,
  DEFAULT_ACTION_LABEL,
  DUPLICATE_MARK,
  CANDIDATE_STATUS_LABELS,
  IMPORT_ALL_OR_NOTHING,
  IMPORT_BUTTON,
  IMPORT_DONE,
  NO_PROJECT,
  RECOVERY_NOTE,
  SENSITIVE_CONFLICT_MARK,
  SIMILAR_MARK,
  SIMILAR_NOTE,
  UNDECIDED_NOTE,
  UNDECIDED_OPTION,
  candidateRows,
  currentAnswer,
  hasSensitiveConflict,
  isDuplicateAction,
  isSimilarOnly,
  matchText,
  planCounts,
  resultCounts,
  type CandidateRow,
  type DuplicateAction,
  type ImportResult,
  type ImportTargets,
  type PlanForm,
} from '../../logic/importPlan';
import {
  IMPORT_ACKNOWLEDGE,
  IMPORT_NOTICE,
  IMPORT_SOURCES,
  MAPPING_NOTE,
  MAPPING_TARGETS,
  PREVIEW_MEMORY_NOTE,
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
import {
  EXPORT_BUTTON,
  EXPORT_CONFIRM,
  EXPORT_HEADING,
  EXPORT_PASSWORD_LABEL,
  EXPORT_TOTP_LABEL,
} from '../../logic/plaintextExport';
import type { Template, VaultData } from '../../logic/types';
import { usePage } from '../pageContext';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
}

/** "导入、导出与迁移": a file's preview, its plan, dry run and import; the plaintext export. */
export function ImportExportSection({ vault, reloadVault }: Props) {
  const page = usePage();
  const busy = page.busy.busy;
  const imports = useImportPreview();
  const { preview } = imports;

  return (
    <div className="settings-panel">
      <div className="settings-block" data-testid="import-step-file">
        <h3>导入</h3>
        <p className="warn" data-testid="import-notice">
          {IMPORT_NOTICE}
        </p>
        <label className="checkbox">
          <input
            type="checkbox"
            data-testid="import-acknowledge"
            checked={imports.acknowledged}
            onChange={(e) => imports.setAcknowledged(e.target.checked)}
          />
          {IMPORT_ACKNOWLEDGE}
        </label>
        <div className="settings-grid">
          <label>
            导入来源
            <select
              data-testid="import-source"
              value={imports.source}
              onChange={(e) => imports.setSource(importSourceInfo(e.target.value).value)}
            >
              {IMPORT_SOURCES.map((s) => (
                <option key={s.value} value={s.value}>
                  {s.label}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="row-actions">
          <button
            type="button"
            className="primary"
            data-testid="import-choose-file"
            disabled={busy || !imports.acknowledged}
            onClick={() => void imports.chooseFile()}
          >
            选择文件并预览
          </button>
          {preview && (
            <button
              type="button"
              data-testid="import-clear-preview"
              disabled={busy}
              onClick={() => void imports.clear()}
            >
              清除预览
            </button>
          )}
        </div>
        {imports.error !== '' && (
          <p className="form-error" role="alert" data-testid="import-error">
            {imports.error}
          </p>
        )}
        <p className="hint">{PREVIEW_MEMORY_NOTE}</p>
      </div>

      {preview && (
        <ImportPlanSteps
          key={preview.session_id}
          preview={preview}
          vault={vault}
          reloadVault={reloadVault}
          imported={imports.imported}
        />
      )}
      {!preview && imports.result && <ImportResultPanel result={imports.result} />}

      <PlaintextExportBlock remoteAssisted={vault.remote_unlock?.enabled === true} />
    </div>
  );
}

interface StepsProps {
  preview: ImportPreview;
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  imported(result: ImportResult): void;
}

/** Everything after the preview of one file: mapping, targets, duplicates, dry run, import. */
function ImportPlanSteps({ preview, vault, reloadVault, imported }: StepsProps) {
  const busy = usePage().busy.busy;
  const plan = useImportPlan(preview, reloadVault, imported);
  const { form } = plan;
  const standing = currentAnswer(form);
  return (
    <>
      <ImportPreviewPanel
        preview={preview}
        mapping={form.mapping}
        onTarget={plan.setMapping}
        templates={vault.templates}
        chosenTemplateId={form.targets.template_id}
      />
      <div className="settings-block import-plan" data-testid="import-plan">
        <h3>导入设置</h3>
        <ImportTargetsForm vault={vault} targets={form.targets} onTarget={plan.setTarget} />
        <div className="settings-grid">
          <label>
            {DEFAULT_ACTION_LABEL}
            <select
              data-testid="import-default-action"
              value={form.defaultAction}
              onChange={(e) => isDuplicateAction(e.target.value) && plan.setDefaultAction(e.target.value)}
            >
              {DUPLICATE_ACTIONS.map((a) => (
                <option key={a.value} value={a.value}>
                  {a.label}
                </option>
              ))}
            </select>
          </label>
        </div>
        <div className="row-actions">
          <button type="button" data-testid="import-dry-run" disabled={busy} onClick={() => void plan.dryRun()}>
            {DRY_RUN_BUTTON}
          </button>
        </div>
        {plan.dryRunError !== '' && (
          <p className="form-error" role="alert" data-testid="import-dry-run-error">
            {plan.dryRunError}
          </p>
        )}
        {form.answer && <DryRunPanel form={form} samples={preview} onDecide={plan.decide} />}
        {form.answer && (
          <p
            data-testid="import-readiness"
            data-ready={standing?.plan.ready === true}
            className={standing?.plan.ready ? 'hint' : 'warn'}
          >
            {!standing ? DRY_RUN_STALE : standing.plan.ready ? DRY_RUN_READY : DRY_RUN_NOT_READY}
          </p>
        )}
        <div className="row-actions">
          <button
            type="button"
            className="primary"
            data-testid="import-execute"
            disabled={busy || !plan.canImport}
            onClick={() => void plan.execute()}
          >
            {IMPORT_BUTTON}
          </button>
        </div>
        <p className="hint" data-testid="import-all-or-nothing">
          {IMPORT_ALL_OR_NOTHING}
        </p>
        {plan.importError !== '' && (
          <p className="form-error" role="alert" data-testid="import-execute-error">
            {plan.importError}
          </p>
        )}
      </div>
    </>
  );
}

interface TargetsProps {
  vault: Pick<VaultData, 'templates' | 'categories' | 'projects'>;
  targets: ImportTargets;
  onTarget(which: keyof ImportTargets, id: string): void;
}

/** Target template, category and project; the empty choice leaves it to the source. */
export function ImportTargetsForm({ vault, targets, onTarget }: TargetsProps) {
  const choices: [keyof ImportTargets, string, string, { id: string; name: string }[]][] = [
    ['template_id', '目标模板', AUTO_TARGET, vault.templates],
    ['category_id', '目标类目', AUTO_TARGET, vault.categories],
    ['project_id', '目标项目', NO_PROJECT, vault.projects],
  ];
  return (
    <div className="settings-grid">
      {choices.map(([which, label, none, items]) => (
        <label key={which}>
          {label}
          <select
            data-testid={`import-target-${which}`}
            value={targets[which]}
            onChange={(e) => onTarget(which, e.target.value)}
          >
            <option value="">{none}</option>
            {items.map((item) => (
              <option key={item.id} value={item.id}>
                {item.name}
              </option>
            ))}
          </select>
        </label>
      ))}
    </div>
  );
}

interface DryRunProps {
  form: PlanForm;
  samples: Pick<ImportPreview, 'records'>;
  onDecide(importIndex: number, action: DuplicateAction): void;
}

/** The last dry-run answer: its counts and the candidates, each duplicate with its own action. */
export function DryRunPanel({ form, samples, onDecide }: DryRunProps) {
  if (!form.answer) return null;
  const rows = candidateRows(samples.records, form);
  return (
    <div className="import-dry-run" data-testid="import-dry-run-answer">
      <div className="import-counts">
        {planCounts(form.answer.plan).map(([id, label, value]) => (
          <div key={id} className="import-count" data-testid={`import-plan-${id}`}>
            <span className="tile-label">{label}</span>
            <strong className="tile-value">{value}</strong>
          </div>
        ))}
      </div>
      {rows.length > 0 && (
        <div className="table-scroll import-table">
          <table className="data-table" data-testid="import-candidates">
            <thead>
              <tr>
                <th>#</th>
                <th>标题</th>
                <th>结果</th>
                <th>处理方式</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => (
                <CandidateLine key={row.index} row={row} onDecide={onDecide} />
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

function CandidateLine({ row, onDecide }: { row: CandidateRow; onDecide: DryRunProps['onDecide'] }) {
  const d = row.duplicate;
  return (
    <tr data-import-index={row.index} data-status={row.status}>
      <td>{row.index + 1}</td>
      <td>
        {row.title}
        {d && (
          <div className="hint" data-testid="import-match">
            {matchText(d)}
          </div>
        )}
        {d && isSimilarOnly(d) && (
          <div className="hint" data-testid="import-similar">
            {SIMILAR_NOTE}
          </div>
        )}
        {d && hasSensitiveConflict(d) && (
          <div className="warn" data-testid="import-sensitive-conflict">
            {SENSITIVE_CONFLICT_MARK}
          </div>
        )}
        {row.status === 'undecided' && (
          <div className="warn" data-testid="import-undecided">
            {UNDECIDED_NOTE}
          </div>
        )}
      </td>
      <td>
        {d && <span className="badge">{isSimilarOnly(d) ? SIMILAR_MARK : DUPLICATE_MARK}</span>}
        <span className="badge" data-testid="import-candidate-status">
          {CANDIDATE_STATUS_LABELS[row.status]}
        </span>
      </td>
      <td>
        {d && (
          <select
            aria-label={`第 ${row.index + 1} 条 处理方式`}
            data-testid="import-decision"
            value={row.status}
            onChange={(e) => isDuplicateAction(e.target.value) && onDecide(row.index, e.target.value)}
          >
            {/* Always there, so the list keeps its options while the row changes. */}
            <option value="undecided" disabled>
              {UNDECIDED_OPTION}
            </option>
            {DUPLICATE_ACTIONS.map((a) => (
              <option key={a.value} value={a.value}>
                {a.itemLabel}
              </option>
            ))}
          </select>
        )}
      </td>
    </tr>
  );
}

/** The answer of the import, after the preview has gone. */
export function ImportResultPanel({ result }: { result: ImportResult }) {
  return (
    <div className="settings-block import-result" data-testid="import-result">
      <h3>{IMPORT_DONE}</h3>
      <div className="import-counts">
        {resultCounts(result).map(([id, label, value]) => (
          <div key={id} className="import-count" data-testid={`import-result-${id}`}>
            <span className="tile-label">{label}</span>
            <strong className="tile-value">{value}</strong>
          </div>
        ))}
      </div>
      <p className="warn">{RECOVERY_NOTE}</p>
      {result.recovery_point !== '' && (
        <p className="hint">
          恢复点：<code data-testid="import-recovery-point">{result.recovery_point}</code>
        </p>
      )}
    </div>
  );
}

/** "高风险明文导出": every record to a CSV file after the master password is typed again. */
function PlaintextExportBlock({ remoteAssisted }: { remoteAssisted: boolean }) {
  const busy = usePage().busy.busy;
  const exp = usePlaintextExport(remoteAssisted);
  return (
    <form
      className="settings-block"
      aria-label={EXPORT_HEADING}
      data-testid="plaintext-export"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void exp.exportNow();
      }}
    >
      <h3>{EXPORT_HEADING}</h3>
      <label className="checkbox">
        <input
          type="checkbox"
          data-testid="export-confirm"
          checked={exp.form.confirmed}
          onChange={(e) => exp.set('confirmed', e.target.checked)}
        />
        {EXPORT_CONFIRM}
      </label>
      <div className="settings-grid">
        <label>
          {EXPORT_PASSWORD_LABEL}
          <input
            type="password"
            autoComplete="off"
            data-testid="export-password"
            value={exp.form.password}
            onChange={(e) => exp.set('password', e.target.value)}
          />
        </label>
        {remoteAssisted && (
          <label>
            {EXPORT_TOTP_LABEL}
            <input
              inputMode="numeric"
              maxLength={6}
              autoComplete="off"
              data-testid="export-totp"
              value={exp.form.totpCode}
              onChange={(e) => exp.set('totpCode', e.target.value)}
            />
          </label>
        )}
      </div>
      <div className="row-actions">
        <button type="submit" className="danger" data-testid="export-run" disabled={busy || !exp.ready}>
          {EXPORT_BUTTON}
        </button>
      </div>
      {exp.message !== '' && (
        <p
          className={exp.failed ? 'form-error' : 'warn'}
          role={exp.failed ? 'alert' : undefined}
          data-testid={exp.failed ? 'export-error' : 'export-done'}
        >
          {exp.message}
        </p>
      )}
    </form>
  );
}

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
