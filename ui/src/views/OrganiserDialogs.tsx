import { useState, type ReactNode } from 'react';
import { CATEGORY_ICONS, categoryDialogChoice } from '../logic/catalog';
import type { Category, Project, Template } from '../logic/types';
import { Icon } from './Icon';
import { Modal } from './Modal';

/**
 * A form dialog with cancel and save (Enter in a field saves); it stays open while saving and
 * when the save fails.
 */
function SaveModal({
  title,
  onClose,
  onSave,
  children,
}: {
  title: string;
  onClose(): void;
  onSave(): Promise<boolean>;
  children: ReactNode;
}) {
  const [saving, setSaving] = useState(false);
  const save = async () => {
    if (saving) return;
    setSaving(true);
    const ok = await onSave().finally(() => setSaving(false));
    if (ok) onClose();
  };
  return (
    <Modal
      title={title}
      onClose={onClose}
      onSubmit={() => void save()}
      footer={
        <>
          <button type="button" onClick={onClose}>
            取消
          </button>
          <button type="submit" className="primary" disabled={saving}>
            {saving ? '处理中...' : '保存'}
          </button>
        </>
      }
    >
      {children}
    </Modal>
  );
}

export function CategoryDialog({
  category,
  templates,
  onClose,
  onSave,
}: {
  category: Category | null;
  templates: Template[];
  onClose(): void;
  onSave(values: { name: string; icon: string; default_template_id: string }): Promise<boolean>;
}) {
  const [name, setName] = useState(category?.name ?? '');
  // Empty until the user picks one: then the choice follows the name.
  const [icon, setIcon] = useState(category?.icon ?? '');
  const [pickedTemplate, setPickedTemplate] = useState(category?.default_template_id ?? '');
  const [error, setError] = useState('');
  const { templateId, icon: chosen } = categoryDialogChoice(name, templates, { templateId: pickedTemplate, icon });
  const save = async () => {
    if (name.trim() === '') {
      setError('请输入类目名称');
      return false;
    }
    return onSave({ name: name.trim(), icon: chosen, default_template_id: templateId });
  };
  return (
    <SaveModal title={category ? '编辑类目' : '新增类目'} onClose={onClose} onSave={save}>
      <label>
        类目名称
        <input
          value={name}
          onChange={(e) => {
            setName(e.target.value);
            setError('');
          }}
          aria-invalid={error !== ''}
          aria-describedby={error ? 'category-name-error' : undefined}
        />
      </label>
      {error && (
        <p id="category-name-error" className="field-error" role="alert">
          {error}
        </p>
      )}
      <fieldset className="icon-choices">
        <legend>图标</legend>
        {CATEGORY_ICONS.map(([value, label]) => (
          <button
            key={value}
            type="button"
            className={chosen === value ? 'selected' : ''}
            aria-pressed={chosen === value}
            aria-label={label}
            title={label}
            onClick={() => setIcon(value)}
          >
            <Icon name={value} />
          </button>
        ))}
        <button type="button" className="link-button" onClick={() => setIcon('')}>
          按名称自动选择
        </button>
      </fieldset>
      <label>
        默认模板
        <select value={templateId} onChange={(e) => setPickedTemplate(e.target.value)}>
          {templates.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
      </label>
    </SaveModal>
  );
}

export function ProjectDialog({
  project,
  onClose,
  onSave,
}: {
  project: Project | null;
  onClose(): void;
  onSave(values: { name: string; description: string }): Promise<boolean>;
}) {
  const [name, setName] = useState(project?.name ?? '');
  const [description, setDescription] = useState(project?.description ?? '');
  const [error, setError] = useState('');
  const save = async () => {
    if (name.trim() === '') {
      setError('请输入项目名称');
      return false;
    }
    return onSave({ name: name.trim(), description });
  };
  return (
    <SaveModal title={project ? '编辑项目' : '新增项目'} onClose={onClose} onSave={save}>
      <label>
        项目名称
        <input
          value={name}
          onChange={(e) => {
            setName(e.target.value);
            setError('');
          }}
          aria-invalid={error !== ''}
          aria-describedby={error ? 'project-name-error' : undefined}
        />
      </label>
      {error && (
        <p id="project-name-error" className="field-error" role="alert">
          {error}
        </p>
      )}
      <label>
        说明（可选）
        <textarea rows={3} value={description} onChange={(e) => setDescription(e.target.value)} />
      </label>
    </SaveModal>
  );
}
