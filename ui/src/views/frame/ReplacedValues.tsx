import { Modal } from '../Modal';
import {
  DISMISS_LABEL,
  REPLACED_TITLE,
  SHOW_REPLACED_LABEL,
  TAKE_BACK_LABEL,
  notTakenBackText,
  replacedEntryText,
  replacedNoticeText,
  type ReplacedValue,
} from '../../logic/replacedValues';

/** The line above the workspace while replaced values are listed. */
export function ReplacedValuesNotice({ count, onOpen }: { count: number; onOpen: () => void }) {
  const text = replacedNoticeText(count);
  if (!text) return null;
  return (
    <div className="notice replaced-values-notice" role="alert">
      <span>{text}</span>
      <button type="button" className="small" onClick={onOpen}>
        {SHOW_REPLACED_LABEL}
      </button>
    </div>
  );
}

interface ListProps {
  entries: ReplacedValue[];
  busy: boolean;
  error: string;
  onTakeBack: (entry: ReplacedValue) => void;
  onDismiss: (entry: ReplacedValue) => void;
}

/** Each replaced or removed value with its record, field, computer and time; a secret is never drawn. */
export function ReplacedValuesList({ entries, busy, error, onTakeBack, onDismiss }: ListProps) {
  return (
    <>
      {entries.length === 0 && <p className="hint">没有被其他电脑替换的值。</p>}
      <ul className="replaced-values">
        {entries.map((entry) => (
          <li key={entry.id} className="replaced-value" data-entry-id={entry.id}>
            <div>{replacedEntryText(entry)}</div>
            {!entry.inBin && (
              <div className="hint">
                {entry.value === null ? '本机保存的值属于机密内容，不在此显示' : `本机保存的值：${entry.value}`}
              </div>
            )}
            <div className="row-actions">
              <button
                type="button"
                className="small primary take-back"
                disabled={busy || !entry.recordPresent}
                title={notTakenBackText(entry)}
                onClick={() => onTakeBack(entry)}
              >
                {TAKE_BACK_LABEL}
              </button>
              <button type="button" className="small dismiss" disabled={busy} onClick={() => onDismiss(entry)}>
                {DISMISS_LABEL}
              </button>
            </div>
          </li>
        ))}
      </ul>
      {error && <p className="hint error">{error}</p>}
    </>
  );
}

export function ReplacedValuesDialog(props: ListProps & { onClose: () => void }) {
  const { onClose, ...list } = props;
  return (
    <Modal
      title={REPLACED_TITLE}
      onClose={onClose}
      wide
      footer={
        <button type="button" onClick={onClose}>
          关闭
        </button>
      }
    >
      <p className="hint">
        同一字段以较晚的修改为准。取回会把本机的值作为一次新的修改保存（被删除的字段重新加上，移入回收站的记录从回收站恢复），并同步到其他电脑。
      </p>
      <ReplacedValuesList {...list} />
    </Modal>
  );
}
