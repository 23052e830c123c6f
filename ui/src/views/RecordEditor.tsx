import { useEffect, useRef, useState } from 'react';
import {
  changeCategory,
  changeTemplate,
  setFormField,
  isSecretField,
  isSensitiveNoteContent,
  type RecordForm,
} from '../logic/recordForm';
import type { Template, VaultData } from '../logic/types';
import { EditorExtraFields, LeftTemplateNotice, ShowSecretButton } from './EditorExtraFields';
import { Icon } from './Icon';
import { DateInput } from './DateInput';
import { HeldInput, HeldTextArea } from './HeldText';
import { isPickerInput, isSaveShortcut } from './keyboard';

interface Props {
  vault: VaultData;
  form: RecordForm;
  onChange(form: RecordForm): void;
  onSave(): void;
  onCancel(): void;
  onGenerate(fieldKey: string): void;
  focusField: { key: string; seq: number } | null;
  saving: boolean;
  revealSeconds: number;
}

export { isSecretField };

export function RecordEditor({
  vault,
  form,
  onChange,
  onSave,
  onCancel,
  onGenerate,
  focusField,
  saving,
  revealSeconds,
}: Props) {
  const template: Template | undefined = vault.templates.find((t) => t.id === form.template_id);
  const root = useRef<HTMLFormElement>(null);
  const [shown, setShown] = useState<Record<string, boolean>>({});
  const hideTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const timers = hideTimers.current;
    return () => {
      for (const t of timers.values()) clearTimeout(t);
    };
  }, []);

  // A new editing session starts in its first field.
  useEffect(() => {
    root.current?.querySelector<HTMLElement>('.editor-fields [data-field-key]')?.focus();
  }, []);

  useEffect(() => {
    if (!focusField) return;
    const el = root.current?.querySelector<HTMLElement>(`[data-field-key="${CSS.escape(focusField.key)}"]`);
    if (!el) return;
    el.scrollIntoView({ block: 'center', behavior: 'smooth' });
    const t = setTimeout(() => el.focus(), 120);
    return () => clearTimeout(t);
  }, [focusField]);

  const toggleShown = (key: string) => {
    const next = !shown[key];
    setShown((s) => ({ ...s, [key]: next }));
    const old = hideTimers.current.get(key);
    if (old) clearTimeout(old);
    if (next) {
      hideTimers.current.set(
        key,
        setTimeout(() => setShown((s) => ({ ...s, [key]: false })), Math.max(1, revealSeconds) * 1000),
      );
    }
  };

  const setField = (key: string, value: string) => onChange(setFormField(form, key, value));

  const title = form.id ? '编辑记录' : '新增记录';

  return (
    // The page checks the record itself; the browser's own checks (a url field without a
    // scheme) would block the submit without a word.
    <form
      noValidate
      ref={root}
      className="editor"
      aria-label={title}
      onSubmit={(e) => {
        e.preventDefault();
        onSave();
      }}
      onKeyDown={(e) => {
        if (isSaveShortcut(e)) {
          e.preventDefault();
          if (!saving) onSave();
          return;
        }
        if (e.key !== 'Escape' || e.defaultPrevented || e.nativeEvent.isComposing) return;
        // Escape in a date field closes its popup only; the edits stay.
        if (isPickerInput(e.target)) return;
        e.preventDefault();
        onCancel();
      }}
    >
      <div className="editor-head">
        <h2>{title}</h2>
        <div className="row-actions">
          <button type="button" onClick={onCancel}>
            取消
          </button>
          <button type="submit" className="primary" disabled={saving}>
            {saving ? '处理中...' : '保存'}
          </button>
        </div>
      </div>
      <div className="editor-grid">
        <label>
          类目
          <select value={form.category_id} onChange={(e) => onChange(changeCategory(form, vault, e.target.value))}>
            {vault.categories.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          模板
          <select
            value={form.template_id}
            onChange={(e) =>
              onChange(
                changeTemplate(
                  form,
                  template,
                  vault.templates.find((t) => t.id === e.target.value),
                ),
              )
            }
          >
            {vault.templates.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          项目
          <select value={form.project_id} onChange={(e) => onChange({ ...form, project_id: e.target.value })}>
            <option value="">不属于任何项目</option>
            {vault.projects.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          标签
          <HeldInput
            value={form.tags}
            placeholder="用逗号分隔"
            onChange={(e) => onChange({ ...form, tags: e.target.value })}
          />
        </label>
      </div>
      <label className="checkbox">
        <input
          type="checkbox"
          checked={form.favorite}
          onChange={(e) => onChange({ ...form, favorite: e.target.checked })}
        />
        收藏
      </label>

      <div className="editor-fields">
        {(template?.fields ?? []).map((field) => {
          const value = form.fields[field.key] ?? '';
          const secret = isSecretField(field) || isSensitiveNoteContent(form, template, field.key);
          const common = {
            'data-field-key': field.key,
            id: `field-${field.key}`,
            value,
            placeholder: field.placeholder,
          };
          let input;
          if (field.field_type === 'textarea') {
            // A hidden multi-line secret (a private key) stays a multi-line box, drawn masked: a
            // one-line password input would drop its line breaks.
            const masked = secret && !shown[field.key];
            const block = (e: React.ClipboardEvent) => masked && e.preventDefault();
            // WebKit's own paste into a masked box adds a line break after a text that ends
            // with one; the page inserts pasted text itself, exactly as it is.
            const paste = (e: React.ClipboardEvent<HTMLTextAreaElement>) => {
              if (!masked) return;
              e.preventDefault();
              const text = e.clipboardData.getData('text/plain').replace(/\r\n?/g, '\n');
              const box = e.currentTarget;
              const start = box.selectionStart;
              setField(field.key, box.value.slice(0, start) + text + box.value.slice(box.selectionEnd));
              requestAnimationFrame(() => box.setSelectionRange(start + text.length, start + text.length));
            };
            input = (
              <HeldTextArea
                {...common}
                rows={secret ? 6 : 4}
                className={masked ? 'masked' : undefined}
                autoComplete="off"
                spellCheck={!secret}
                onCopy={block}
                onCut={block}
                onPaste={paste}
                onChange={(e) => setField(field.key, e.target.value)}
              />
            );
          } else if (field.field_type === 'select') {
            input = (
              <select {...common} onChange={(e) => setField(field.key, e.target.value)}>
                <option value="">未选择</option>
                {field.options.map((o) => (
                  <option key={o} value={o}>
                    {o}
                  </option>
                ))}
              </select>
            );
          } else if (field.field_type === 'boolean') {
            input = (
              <input
                data-field-key={field.key}
                id={`field-${field.key}`}
                type="checkbox"
                checked={value === 'true'}
                onChange={(e) => setField(field.key, e.target.checked ? 'true' : 'false')}
              />
            );
          } else if (field.field_type === 'date' && !secret) {
            input = <DateInput {...common} label={field.label} onChange={(next) => setField(field.key, next)} />;
          } else {
            const type =
              secret && !shown[field.key]
                ? 'password'
                : field.field_type === 'number'
                  ? 'number'
                  : field.field_type === 'url'
                    ? 'url'
                    : 'text';
            input = (
              <HeldInput
                {...common}
                type={type}
                autoComplete="off"
                spellCheck={!secret}
                onChange={(e) => setField(field.key, e.target.value)}
              />
            );
          }
          return (
            <div key={field.key} className={`editor-field${field.field_type === 'boolean' ? ' inline' : ''}`}>
              <label htmlFor={`field-${field.key}`}>
                {field.label}
                {field.required && (
                  <span className="required" aria-label="必填">
                    *
                  </span>
                )}
              </label>
              <div className="field-input">
                {input}
                {secret && (
                  <>
                    <ShowSecretButton
                      label={field.label}
                      shown={!!shown[field.key]}
                      onToggle={() => toggleShown(field.key)}
                    />
                    {field.field_type === 'password' && (
                      <button
                        type="button"
                        className="small icon-button"
                        onClick={() => onGenerate(field.key)}
                        aria-label={`为${field.label}生成密码`}
                        title="打开密码和口令生成器"
                      >
                        <Icon name="dice" />
                      </button>
                    )}
                  </>
                )}
              </div>
            </div>
          );
        })}
      </div>
      <LeftTemplateNotice form={form} template={template} />
      <EditorExtraFields
        form={form}
        template={template}
        shownFields={vault.records.find((r) => r.id === form.id)?.fields ?? {}}
        shown={shown}
        toggleShown={toggleShown}
        setField={setField}
        onChange={onChange}
      />
    </form>
  );
}
