// The import after the preview of one file: targets, duplicates and their actions, dry run,
// the import itself and its answer.
import { useImportPlan } from '../../hooks/useImportPlan';
import {
  AUTO_TARGET,
  DRY_RUN_BUTTON,
  DRY_RUN_NOT_READY,
  DRY_RUN_READY,
  DRY_RUN_STALE,
  DUPLICATE_ACTIONS,
  rowActions,
  DEFAULT_ACTION_LABEL,
  DUPLICATE_MARK,
  CANDIDATE_STATUS_LABELS,
  IMPORT_ALL_OR_NOTHING,
  IMPORT_BUTTON,
  IMPORT_DONE,
  NO_PROJECT,
  RECOVERY_NOTE,
  IN_FILE_MARK,
  SENSITIVE_CONFLICT_MARK,
  SIMILAR_MARK,
  SIMILAR_NOTE,
  UNDECIDED_NOTE,
  UNDECIDED_OPTION,
  candidateRows,
  currentAnswer,
  isDuplicateAction,
  isSimilarOnly,
  matchText,
  planCounts,
  resultCounts,
  rowNotes,
  type CandidateRow,
  type DuplicateAction,
  type ImportResult,
  type ImportTargets,
  type PlanForm,
} from '../../logic/importPlan';
import type { ImportPreview } from '../../logic/importPreview';
import type { VaultData } from '../../logic/types';
import { usePage } from '../pageContext';
import { ImportPreviewPanel } from './ImportPreviewPanel';
import {
  CANCEL_IMPORT_BUTTON,
  canCancelImport,
  importProgressFraction,
  importProgressText,
  type ImportProgress,
} from '../../logic/importProgress';

interface StepsProps {
  preview: ImportPreview;
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  imported(result: ImportResult): void;
}

/** Everything after the preview of one file: mapping, targets, duplicates, dry run, import. */
export function ImportPlanSteps({ preview, vault, reloadVault, imported }: StepsProps) {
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
        {plan.progress && <ImportProgressBar progress={plan.progress} onCancel={() => void plan.cancel()} />}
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
        // The page scrolls, not a box of its own: every row stays readable in full.
        <div className="table-scroll">
          <table className="data-table import-candidates" data-testid="import-candidates">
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
  const notes = rowNotes(row);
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
        {notes.inFile !== '' && (
          <div className="hint" data-testid="import-in-file">
            {notes.inFile}
          </div>
        )}
        {notes.conflict && (
          <div className="warn" data-testid="import-sensitive-conflict">
            {SENSITIVE_CONFLICT_MARK}
          </div>
        )}
        {row.status === 'undecided' && (
          <div className="warn" data-testid="import-undecided">
            {UNDECIDED_NOTE}
          </div>
        )}
        {notes.effects.length > 0 && (
          <ul className="import-effects" data-testid="import-effects">
            {notes.effects.map((effect) => (
              <li key={effect}>{effect}</li>
            ))}
          </ul>
        )}
      </td>
      <td>
        {d && <span className="badge">{isSimilarOnly(d) ? SIMILAR_MARK : DUPLICATE_MARK}</span>}
        {notes.inFile !== '' && <span className="badge">{IN_FILE_MARK}</span>}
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
            {rowActions(d, row.status).map((a) => (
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

/** The running import: a bar, what it is doing, and while it may still stop, its cancel. */
function ImportProgressBar({ progress, onCancel }: { progress: ImportProgress; onCancel(): void }) {
  return (
    <div className="import-progress" data-testid="import-progress" data-stage={progress.stage}>
      <progress max={1} value={importProgressFraction(progress)} aria-label="导入进度" />
      <span aria-live="polite">{importProgressText(progress)}</span>
      {canCancelImport(progress) && (
        <button type="button" data-testid="import-cancel" onClick={onCancel}>
          {CANCEL_IMPORT_BUTTON}
        </button>
      )}
    </div>
  );
}
