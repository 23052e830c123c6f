import { FIELD_TYPES } from '../logic/catalog';
import type { TemplateField } from '../logic/types';

export const renumber = (fields: TemplateField[]) => fields.map((f, i) => ({ ...f, sort_order: i }));

/** The template editor's fields: each one's name, type, flags, hint and options; add and remove. */
export function TemplateFieldList({
  fields,
  onChange,
  newKey,
}: {
  fields: TemplateField[];
  onChange(fields: TemplateField[]): void;
  /** The key of a field added now: never one the template had before. */
  newKey(): string;
}) {
  const updateField = (index: number, update: Partial<TemplateField>) =>
    onChange(fields.map((f, i) => (i === index ? { ...f, ...update } : f)));
  return (
    <>
      <ul className="template-fields" aria-label="模板字段">
        {fields.map((f, i) => (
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
              disabled={fields.length <= 1}
              onClick={() => onChange(renumber(fields.filter((_, j) => j !== i)))}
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
          onChange(
            renumber([
              ...fields,
              {
                key: newKey(),
                label: '新字段',
                field_type: 'text',
                sensitive: false,
                required: false,
                placeholder: '',
                options: [],
                sort_order: 0,
              },
            ]),
          )
        }
      >
        添加字段
      </button>
    </>
  );
}
