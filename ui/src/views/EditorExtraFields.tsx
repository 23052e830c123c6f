import { extraFieldKeys, extraFieldLabel } from '../logic/extraFields';
import { hasStoredSecret, removeField, type RecordForm } from '../logic/recordForm';
import type { Template } from '../logic/types';
import { HeldInput, HeldTextArea } from './HeldText';

interface Props {
  form: RecordForm;
  template: Template | undefined;
  /** The record as the vault shows it (masked): its markers say which fields are secret. */
  shownFields: Record<string, string>;
  shown: Record<string, boolean>;
  toggleShown(key: string): void;
  setField(key: string, value: string): void;
  onChange(form: RecordForm): void;
}

/** The editor's show / hide switch of a secret field. */
export function ShowSecretButton({ label, shown, onToggle }: { label: string; shown: boolean; onToggle(): void }) {
  return (
    <button type="button" className="small" onClick={onToggle} aria-label={`${shown ? '隐藏' : '显示'}${label}`}>
      {shown ? '隐藏' : '显示'}
    </button>
  );
}

/** Before the save: which filled fields the chosen template lacks, and that they stay. */
export function LeftTemplateNotice({ form, template }: { form: RecordForm; template: Template | undefined }) {
  const keys = (form.left_template ?? []).filter((k) => extraFieldKeys(form.fields, template).includes(k));
  if (keys.length === 0) return null;
  const names = keys.map((k) => `「${extraFieldLabel(form.fields, k)}」`).join('');
  return (
    <p className="notice left-template" role="status">
      {`新模板没有字段${names}：保存后它们仍留在记录中，列在“其他字段”下，敏感内容继续隐藏；不需要的可逐个移除。`}
    </p>
  );
}

/** The editor's fields beyond the template: kept as they are unless removed here on purpose. */
export function EditorExtraFields({ form, template, shownFields, shown, toggleShown, setField, onChange }: Props) {
  const keys = extraFieldKeys(form.fields, template);
  if (keys.length === 0) return null;
  return (
    <fieldset className="editor-fields extra-fields">
      <legend>其他字段</legend>
      {keys.map((key) => {
        const label = extraFieldLabel(form.fields, key);
        const value = form.fields[key] ?? '';
        const secret = hasStoredSecret(shownFields, key) || !!form.secret_extra?.includes(key);
        const masked = secret && !shown[key];
        const id = `field-${key}`;
        const common = {
          'data-field-key': key,
          id,
          value,
          autoComplete: 'off',
          spellCheck: !secret,
        };
        const input = value.includes('\n') ? (
          <HeldTextArea
            {...common}
            rows={4}
            className={masked ? 'masked' : undefined}
            onChange={(e) => setField(key, e.target.value)}
          />
        ) : (
          <HeldInput {...common} type={masked ? 'password' : 'text'} onChange={(e) => setField(key, e.target.value)} />
        );
        return (
          <div key={key} className="editor-field">
            <label htmlFor={id}>{label}</label>
            <div className="field-input">
              {input}
              {secret && <ShowSecretButton label={label} shown={!!shown[key]} onToggle={() => toggleShown(key)} />}
              <button
                type="button"
                className="small danger-outline"
                onClick={() => onChange(removeField(form, key))}
                aria-label={`移除字段${label}`}
                title="从记录中移除这个字段"
              >
                移除
              </button>
            </div>
          </div>
        );
      })}
    </fieldset>
  );
}
