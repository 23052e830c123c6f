import { useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge';
import { templateColors, templateTypeLabel } from '../logic/catalog';
import { mapTemplateSaveError } from '../logic/errors';
import { keysHeldFor, nextFieldKey } from '../logic/templateFields';
import type { Template, VaultData } from '../logic/types';
import { isSaveShortcut } from './keyboard';
import { usePage } from './pageContext';
import { TemplateFieldList, renumber } from './TemplateFieldList';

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

const COPIED = '系统模板已复制为自定义模板';
const COPIED_WITH_EDITS = '系统模板已复制为自定义模板，未保存的字段修改已带到副本';

/** Where a refusal shows: beside the name, the colour, or the save button. */
interface EditorErrors {
  name?: string;
  color?: string;
  save?: string;
}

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
  const [draft, setDraftState] = useState<Template | null>(stored ? structuredClone(stored) : null);
  const [errors, setErrors] = useState<EditorErrors>({});
  // Every key given in this editing session, removed ones too: none is given twice.
  const givenKeys = useRef(new Set<string>());
  const setDraft = (next: Template | null, keepErrors = false) => {
    setDraftState(next);
    if (!keepErrors) setErrors({});
  };
  const openDraft = (t: Template | null) => {
    givenKeys.current = new Set();
    setDraft(t ? structuredClone(t) : null);
  };
  const newFieldKey = () => {
    const key = nextFieldKey([
      ...givenKeys.current,
      ...(draft?.fields ?? []).map((f) => f.key),
      ...(stored?.fields ?? []).map((f) => f.key),
      ...keysHeldFor(vault, draft?.id ?? ''),
    ]);
    givenKeys.current.add(key);
    return key;
  };

  const dirty = draft !== null && JSON.stringify(draft) !== JSON.stringify(stored ?? NEW_TEMPLATE);
  useEffect(() => {
    const discard = () => {
      givenKeys.current = new Set();
      setDraftState(stored ? structuredClone(stored) : null);
      setErrors({});
    };
    onDirtyChange({ dirty, discard });
  }, [dirty, stored, onDirtyChange]);
  useEffect(() => () => onDirtyChange({ dirty: false, discard: () => {} }), [onDirtyChange]);

  const choose = async (id: string) => {
    if (!(await page.confirmLeave())) return;
    setSelectedId(id);
    openDraft(vault.templates.find((x) => x.id === id) ?? null);
  };

  const startNew = async () => {
    if (!(await page.confirmLeave())) return;
    setSelectedId('');
    openDraft(NEW_TEMPLATE);
  };

  // A refusal shows beside its control (and in the status line), and the control takes the focus.
  const refuse = (where: keyof EditorErrors, text: string) => {
    setErrors({ [where]: text });
    page.setStatus(text);
    const id = where === 'save' ? 'template-save' : `template-${where}`;
    requestAnimationFrame(() => document.getElementById(id)?.focus());
  };

  const save = async () => {
    if (!draft) return;
    if (draft.name.trim() === '') return refuse('name', '模板名称不能为空');
    if (!/^#[0-9A-Fa-f]{6}$/.test(draft.color.trim())) return refuse('color', '模板颜色必须使用 #RRGGBB 格式');
    setErrors({});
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
        openDraft(fresh.templates.find((x) => x.id === id) ?? null);
        page.setStatus('模板已保存');
      } catch (e) {
        refuse('save', mapTemplateSaveError(bridge.errorText(e)));
      }
    });
  };

  // Unsaved field edits of the system template go with the copy instead of being dropped.
  const copy = async () => {
    if (!stored) return;
    const unsaved = dirty && draft ? renumber(draft.fields) : null;
    try {
      const made = await bridge.invoke<Template>('copy_template', { templateId: stored.id });
      let carried = false;
      if (unsaved && made?.id) {
        try {
          await bridge.invoke<Template>('update_template', { template: { ...made, fields: unsaved } });
          carried = true;
        } catch (e) {
          // The copy stands; its editor keeps the edits for another save.
          const fresh = await reloadVault();
          const t = fresh.templates.find((x) => x.id === made.id);
          if (t) {
            setSelectedId(t.id);
            givenKeys.current = new Set();
            setDraft({ ...structuredClone(t), fields: unsaved }, true);
          }
          return refuse('save', mapTemplateSaveError(bridge.errorText(e)));
        }
      }
      const fresh = await reloadVault();
      const t = fresh.templates.find((x) => x.id === made?.id);
      if (t) {
        setSelectedId(t.id);
        openDraft(t);
      }
      page.setStatus(carried ? COPIED_WITH_EDITS : COPIED);
    } catch (e) {
      refuse('save', mapTemplateSaveError(bridge.errorText(e)));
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
          openDraft(fresh.templates.find((x) => x.id === stored.id) ?? null);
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
          openDraft(fresh.templates[0] ?? null);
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
            onKeyDown={(e) => {
              if (!isSaveShortcut(e)) return;
              e.preventDefault();
              if (dirty && !page.busy.busy) void save();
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
                <button
                  id="template-save"
                  type="submit"
                  className="primary"
                  disabled={!dirty || page.busy.busy}
                  aria-describedby={errors.save ? 'template-save-error' : undefined}
                >
                  保存
                </button>
              </div>
              {errors.save && (
                <p id="template-save-error" className="form-error" role="alert">
                  {errors.save}
                </p>
              )}
            </div>
            <div className="editor-grid">
              <label>
                模板名称
                <input
                  id="template-name"
                  value={draft.name}
                  aria-invalid={errors.name ? true : undefined}
                  aria-describedby={errors.name ? 'template-name-error' : undefined}
                  onChange={(e) => setDraft({ ...draft, name: e.target.value })}
                />
                {errors.name && (
                  <span id="template-name-error" className="field-error" role="alert">
                    {errors.name}
                  </span>
                )}
              </label>
              <label>
                颜色
                <div className="path-row">
                  <input
                    id="template-color"
                    value={draft.color}
                    onChange={(e) => setDraft({ ...draft, color: e.target.value })}
                    aria-label="颜色"
                    aria-invalid={errors.color ? true : undefined}
                    aria-describedby={errors.color ? 'template-color-error' : undefined}
                  />
                  <input
                    type="color"
                    aria-label="选择颜色"
                    value={/^#[0-9A-Fa-f]{6}$/.test(draft.color) ? draft.color : '#4F6DF5'}
                    onChange={(e) => setDraft({ ...draft, color: e.target.value.toUpperCase() })}
                  />
                </div>
                {errors.color && (
                  <span id="template-color-error" className="field-error" role="alert">
                    {errors.color}
                  </span>
                )}
              </label>
            </div>
            <TemplateFieldList
              fields={draft.fields}
              onChange={(fields) => setDraft({ ...draft, fields })}
              newKey={newFieldKey}
            />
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
