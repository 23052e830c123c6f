import { templateTypeForCategoryName } from '../../logic/catalog';
import type { RecordForm } from '../../logic/recordForm';
import type { VaultData, VaultRecord } from '../../logic/types';
import { ProjectOverview, RecordDetail } from '../RecordDetail';
import { RecordEditor } from '../RecordEditor';
import { RecordListPane, useRecordList } from '../RecordListPane';

interface Props {
  vault: VaultData;
  records: ReturnType<typeof useRecordList>;
  selectedId: string | null;
  selected: VaultRecord | null;
  /** The open editor's form, or null when none is open. */
  editorForm: RecordForm | null;
  /** The project whose overview shows when no record is selected. */
  overviewProjectId: string | null;
  focusField: { key: string; seq: number } | null;
  saving: boolean;
  revealSeconds: number;
  onSelect(record: VaultRecord): void;
  onChange(form: RecordForm): void;
  onSave(): void;
  onCancel(): void;
  onGenerate(fieldKey: string): void;
  onEdit(record: VaultRecord): void;
  onDelete(record: VaultRecord): void;
  onNewRecord(categoryId?: string): void;
}

/** The record list beside the detail pane: an editor, a record, a project's overview or the empty hint. */
export function RecordsLayout({
  vault,
  records,
  selectedId,
  selected,
  editorForm,
  overviewProjectId,
  focusField,
  saving,
  revealSeconds,
  onSelect,
  onChange,
  onSave,
  onCancel,
  onGenerate,
  onEdit,
  onDelete,
  onNewRecord,
}: Props) {
  const { categories, projects, templates } = vault;
  return (
    <div className={`records-layout${editorForm ? ' editing' : ''}`}>
      <RecordListPane vault={vault} records={records} selectedId={selectedId} onSelect={onSelect} />

      <section className="detail-pane" aria-label="记录详情">
        {editorForm ? (
          <RecordEditor
            vault={vault}
            form={editorForm}
            onChange={onChange}
            onSave={onSave}
            onCancel={onCancel}
            onGenerate={onGenerate}
            focusField={focusField}
            saving={saving}
            revealSeconds={revealSeconds}
          />
        ) : selected ? (
          <RecordDetail
            record={selected}
            vault={vault}
            onEdit={() => onEdit(selected)}
            onDelete={() => onDelete(selected)}
          />
        ) : overviewProjectId ? (
          <ProjectOverview
            project={projects.find((p) => p.id === overviewProjectId)!}
            vault={vault}
            onQuickAdd={(names, types) => {
              const c =
                categories.find((cat) => names.some((n) => cat.name.includes(n))) ??
                categories.find((cat) =>
                  types.includes(
                    templates.find((t) => t.id === cat.default_template_id)?.type ??
                      templateTypeForCategoryName(cat.name),
                  ),
                );
              onNewRecord(c?.id);
            }}
          />
        ) : (
          <div className="empty-detail">
            <img src="/brand/quillmar-mark.svg" alt="" width={56} height={56} />
            <p>选择左侧记录查看详情。</p>
          </div>
        )}
      </section>
    </div>
  );
}
