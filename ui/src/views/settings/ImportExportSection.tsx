import { useImportPreview } from '../../hooks/useImportPreview';
import {
  IMPORT_ACKNOWLEDGE,
  IMPORT_NOTICE,
  IMPORT_SOURCES,
  PREVIEW_MEMORY_NOTE,
  importSourceInfo,
} from '../../logic/importPreview';
import type { VaultData } from '../../logic/types';
import { usePage } from '../pageContext';
import { ImportPlanSteps, ImportResultPanel } from './ImportPlanSteps';
import { PlaintextExportBlock } from './PlaintextExportBlock';

export { DryRunPanel, ImportResultPanel, ImportTargetsForm } from './ImportPlanSteps';
export { ImportPreviewPanel } from './ImportPreviewPanel';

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
