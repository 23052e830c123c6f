import * as bridge from '../bridge';
import { hasStoredSecret } from '../logic/recordForm';
import type { VaultRecord } from '../logic/types';
import { revealKey, usePage } from './pageContext';

const URL_KEY = /url|website|site|link|网址|链接/i;

/** What a row needs of a field: a template field, or one beyond the template described alike. */
export interface ShownField {
  key: string;
  label: string;
  field_type: string;
  /** The template marks it secret; a stored secret's marker counts too. */
  secret: boolean;
}

function isLongText(field: ShownField) {
  return (
    field.field_type === 'textarea' ||
    /content|notes|description/i.test(field.key) ||
    /内容|备注|说明/.test(field.label)
  );
}

function withScheme(url: string) {
  return /^https?:\/\//i.test(url) ? url : `https://${url}`;
}

function isSecretRow(record: VaultRecord, field: ShownField): boolean {
  return field.secret || (field.key in record.fields && hasStoredSecret(record.fields, field.key));
}

/** Whether the detail pane draws the field: it holds a value, or empty fields are shown. */
export function isFieldShown(record: VaultRecord, field: ShownField, showEmpty: boolean): boolean {
  const value = record.fields[field.key] ?? '';
  const present = value.trim() !== '' || (isSecretRow(record, field) && hasStoredSecret(record.fields, field.key));
  return present || showEmpty;
}

/** One field of the detail pane: a masked secret with reveal and copy, a link, or the value. */
export function RecordFieldRow({ record, field }: { record: VaultRecord; field: ShownField }) {
  const page = usePage();
  const value = record.fields[field.key] ?? '';
  const secret = isSecretRow(record, field);
  const present = isFieldShown(record, field, false);
  if (!present && !page.prefs.showEmptyRecordFields) return null;
  const key = revealKey(record.id, field.key);
  const shown = page.revealed[key];
  let body;
  if (secret) {
    body = (
      <div className={`secret-row${shown === undefined ? ' masked' : ''}`}>
        <span className={`secret-value${shown !== undefined ? ' shown' : ''}`}>
          {shown !== undefined ? shown : present ? '••••••••••••' : ''}
        </span>
        {present && (
          <>
            {shown === undefined ? (
              <button
                type="button"
                className="small"
                aria-label={`显示${field.label}`}
                onClick={() => void page.reveal(record.id, field.key)}
              >
                显示
              </button>
            ) : (
              <button
                type="button"
                className="small"
                aria-label={`隐藏${field.label}`}
                onClick={() => page.hideRevealed(record.id, field.key)}
              >
                隐藏
              </button>
            )}
            <button
              type="button"
              className="small"
              aria-label={`复制${field.label}`}
              onClick={() => void page.copySecret(record.id, field.key)}
            >
              复制
            </button>
          </>
        )}
      </div>
    );
  } else if (value && URL_KEY.test(field.key + field.label) && field.field_type !== 'textarea') {
    body = (
      <a
        href={withScheme(value)}
        onClick={(e) => {
          e.preventDefault();
          void bridge.openUrl(withScheme(value)).catch(() => {});
        }}
      >
        {value}
      </a>
    );
  } else if (field.field_type === 'boolean') {
    body = <span>{value === 'true' ? '是' : '否'}</span>;
  } else if (isLongText(field)) {
    body = <pre className="long-text">{value}</pre>;
  } else {
    body = <span className="plain-value">{value}</span>;
  }
  return (
    <div className="field-row">
      <dt>{field.label}</dt>
      <dd>{body}</dd>
    </div>
  );
}
