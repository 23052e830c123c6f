import { useEffect, useState } from 'react';
import * as bridge from '../bridge';
import { FIELD_TYPES, templateColors, templateTypeLabel } from '../logic/catalog';
import { mapTemplateSaveError } from '../logic/errors';
import type { Template, TemplateField, VaultData } from '../logic/types';
import { usePage } from './pageContext';

const TEMPLATE_DELETE_FAILED = '模板删除失败，可能已有记录使用';

const NEW_TEMPLATE: Template = {
  id: '',
  name: '',
  type: 'custom',
  color: '#4F6DF5',
  is_system: false,
  fields: [
    {
      key: 'title',
      label: '标题',
      field_type: 'text',
      sensitive: false,
      required: true,
      placeholder: '',
      options: [],
      sort_order: 0,
    },
  ],
};

const renumber = (fields: TemplateField[]) => fields.map((f, i) => ({ ...f, sort_order: i }));

export function TemplatesView({
  vault,
  reloadVault,
  onDirtyChange,
}: {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  onDirtyChange(state: { dirty: boolean; discard: () => void }): void;
}) {
  const page = usePage();
  const [selectedId, setSelectedId] = useState(vault.templates[0]?.id ?? '');
  const stored = vault.templates.find((t) => t.id === selectedId) ?? null;
  const [draft, setDraft] = useState<Template | null>(stored ? structuredClone(stored) : null);

  const dirty = draft !== null && JSON.stringify(draft) !== JSON.stringify(stored ?? NEW_TEMPLATE);
  useEffect(() => {
    onDirtyChange({ dirty, discard: () => setDraft(stored ? structuredClone(stored) : null) });
  }, [dirty, stored, onDirtyChange]);
  useEffect(() => () => onDirtyChange({ dirty: false, discard: () => {} }), [onDirtyChange]);

  const choose = async (id: string) => {
    if (!(await page.confirmLeave())) return;
    setSelectedId(id);
    const t = vault.templates.find((x) => x.id === id);
    setDraft(t ? structuredClone(t) : null);
  };

  const startNew = async () => {
    if (!(await page.confirmLeave())) return;
    setSelectedId('');
    setDraft(structuredClone(NEW_TEMPLATE));
  };

  const updateField = (index: number, update: Partial<TemplateField>) => {
    if (!draft) return;
    setDraft({ ...draft, fields: draft.fields.map((f, i) => (i === index ? { ...f, ...update } : f)) });
  };

  const save = async () => {
    if (!draft) return;
    if (draft.name.trim() === '') return page.setStatus('模板名称不能为空');
    if (!/^#[0-9A-Fa-f]{6}$/.test(draft.color.trim())) return page.setStatus('模板颜色必须使用 #RRGGBB 格式');
    await page.run('正在保存模板...', async () => {
      try {
        const payload = {
          ...draft,
          name: draft.name.trim(),
          color: draft.color.trim(),
          fields: renumber(draft.fields),
        };
        const saved = await bridge.invoke<Template>(draft.id ? 'update_template' : 'add_template', {
          template: payload,
        });
        const fresh = await reloadVault();
        const id = saved?.id ?? draft.id;
        setSelectedId(id);
        const t = fresh.templates.find((x) => x.id === id);
        setDraft(t ? structuredClone(t) : null);
        page.setStatus('模板已保存');
      } catch (e) {
        page.setStatus(mapTemplateSaveError(bridge.errorText(e)));
      }
    });
  };

  const copy = async () => {
    if (!stored) return;
    try {
      const copyAnswer = await bridge.invoke<Template>('copy_template', { templateId: stored.id });
      const fresh = await reloadVault();
      const t = fresh.templates.find((x) => x.id === copyAnswer?.id);
      if (t) {
        setSelectedId(t.id);
        setDraft(structuredClone(t));
      }
      page.setStatus('系统模板已复制为自定义模板');
    } catch (e) {
      page.setStatus(mapTemplateSaveError(bridge.errorText(e)));
    }
  };

  const reset = async () => {
    if (!stored?.is_system) return page.setStatus('只有系统模板可以恢复默认');
    await page.ask({
      title: '恢复系统模板默认',
      message: `确认把「${stored.name}」的字段恢复为系统默认？`,
      confirmLabel: '恢复默认',
      action: async () => {
        try {
          await bridge.invoke('reset_system_template', { templateId: stored.id });
          const fresh = await reloadVault();
          const t = fresh.templates.find((x) => x.id === stored.id);
          setDraft(t ? structuredClone(t) : null);
          page.setStatus('系统模板已恢复默认');
          return true;
        } catch (e) {
          const text = mapTemplateSaveError(bridge.errorText(e));
          page.setStatus(text);
          return text;
        }
      },
    });
  };

  const remove = async () => {
    if (!stored) return;
    await page.ask({
      title: '删除模板',
      message: `确认删除模板「${stored.name}」？`,
      confirmLabel: '删除',
      danger: true,
      action: async () => {
        try {
          await bridge.invoke('delete_template', { templateId: stored.id });
          const fresh = await reloadVault();
          setSelectedId(fresh.templates[0]?.id ?? '');
          setDraft(fresh.templates[0] ? structuredClone(fresh.templates[0]) : null);
          page.setStatus('模板已删除');
          return true;
        } catch {
          page.setStatus(TEMPLATE_DELETE_FAILED);
          return TEMPLATE_DELETE_FAILED;
        }
      },
    });
  };

  return (
    <div className="templates-layout">
      <section className="list-pane" aria-label="模板列表">
        <div className="list-tools">
          <button type="button" className="primary" onClick={() => void startNew()}>
            新增模板
          </button>
        </div>
        <ul className="record-cards">
          {vault.templates.map((t) => {
            const colors = templateColors(t);
            return (
              <li key={t.id}>
                <button
                  type="button"
                  className={`record-card${t.id === selectedId ? ' selected' : ''}`}
                  onClick={() => void choose(t.id)}
                >
                  <span
                    className="swatch"
                    style={{ background: colors.color, borderColor: colors.border }}
                    aria-hidden="true"
                  />
                  <span className="record-text">
                    <span className="record-title">
                      {t.name}
                      {t.is_system && <span className="badge">系统</span>}
                    </span>
                    <span className="record-meta">
                      {t.fields.length} 个字段 · {templateTypeLabel(t.type)}
                    </span>
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      </section>
      <section className="detail-pane" aria-label="模板编辑">
        {draft ? (
          <form
            noValidate
            className="editor"
            onSubmit={(e) => {
              e.preventDefault();
              void save();
            }}
          >
            <div className="editor-head wrap">
              <h2>{draft.id ? draft.name || '模板' : '新增模板'}</h2>
              <div className="row-actions">
                {stored?.is_system && (
                  <button type="button" onClick={() => void copy()}>
                    复制为自定义模板
                  </button>
                )}
                {stored?.is_system && (
                  <button type="button" onClick={() => void reset()}>
                    恢复系统模板默认
                  </button>
                )}
                {stored && (
                  <button type="button" className="danger-outline" onClick={() => void remove()}>
                    删除模板
                  </button>
                )}
                <button type="submit" className="primary" disabled={!dirty || page.busy.busy}>
                  保存
                </button>
              </div>
            </div>
            <div className="editor-grid">
              <label>
                模板名称
                <input value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
              </label>
              <label>
                颜色
                <div className="path-row">
                  <input
                    value={draft.color}
                    onChange={(e) => setDraft({ ...draft, color: e.target.value })}
                    aria-label="颜色"
                  />
                  <input
                    type="color"
                    aria-label="选择颜色"
                    value={/^#[0-9A-Fa-f]{6}$/.test(draft.color) ? draft.color : '#4F6DF5'}
                    onChange={(e) => setDraft({ ...draft, color: e.target.value.toUpperCase() })}
                  />
                </div>
              </label>
            </div>
            <ul className="template-fields" aria-label="模板字段">
              {draft.fields.map((f, i) => (
                <li key={`${f.key}-${i}`} className="template-field">
                  <label className="tf-name">
                    名称
                    <input
                      aria-label={`字段 ${i + 1} 名称`}
                      value={f.label}
                      onChange={(e) => updateField(i, { label: e.target.value })}
                    />
                  </label>
                  <label className="tf-type">
                    类型
                    <select
                      aria-label={`字段 ${i + 1} 类型`}
                      value={f.field_type}
                      onChange={(e) => updateField(i, { field_type: e.target.value })}
                    >
                      {FIELD_TYPES.map(([v, label]) => (
                        <option key={v} value={v}>
                          {label}
                        </option>
                      ))}
                    </select>
                  </label>
                  <div className="tf-flags">
                    <label className="checkbox">
                      <input
                        type="checkbox"
                        aria-label={`字段 ${i + 1} 敏感`}
                        checked={f.sensitive}
                        onChange={(e) => updateField(i, { sensitive: e.target.checked })}
                      />
                      敏感
                    </label>
                    <label className="checkbox">
                      <input
                        type="checkbox"
                        aria-label={`字段 ${i + 1} 必填`}
                        checked={f.required}
                        onChange={(e) => updateField(i, { required: e.target.checked })}
                      />
                      必填
                    </label>
                  </div>
                  <button
                    type="button"
                    className="icon-button tf-remove"
                    aria-label={`移除字段 ${f.label}`}
                    title="移除字段"
                    disabled={draft.fields.length <= 1}
                    onClick={() => setDraft({ ...draft, fields: renumber(draft.fields.filter((_, j) => j !== i)) })}
                  >
                    ×
                  </button>
                  <label className="tf-hint">
                    提示文字
                    <input
                      aria-label={`字段 ${i + 1} 提示文字`}
                      value={f.placeholder}
                      onChange={(e) => updateField(i, { placeholder: e.target.value })}
                    />
                  </label>
                  <label className="tf-options">
                    选项
                    <input
                      aria-label={`字段 ${i + 1} 选项`}
                      disabled={f.field_type !== 'select'}
                      placeholder={f.field_type === 'select' ? '用逗号分隔' : '仅“选项”类型使用'}
                      value={f.options.join(', ')}
                      onChange={(e) =>
                        updateField(i, {
                          options: e.target.value
                            .split(',')
                            .map((o) => o.trim())
                            .filter((o) => o !== ''),
                        })
                      }
                    />
                  </label>
                </li>
              ))}
            </ul>
            <button
              type="button"
              onClick={() =>
                setDraft({
                  ...draft,
                  fields: renumber([
                    ...draft.fields,
                    {
                      key: `field_${draft.fields.length + 1}`,
                      label: '新字段',
                      field_type: 'text',
                      sensitive: false,
                      required: false,
                      placeholder: '',
                      options: [],
                      sort_order: 0,
                    },
                  ]),
                })
              }
            >
              添加字段
            </button>
          </form>
        ) : (
          <div className="empty-detail">
            <p>选择左侧模板进行编辑。</p>
          </div>
        )}
      </section>
    </div>
  );
}
