import { useCallback, useState, type ReactNode } from 'react';
import type { ConflictChoice } from '../logic/recordMerge';
import { Modal } from './Modal';

interface Pending {
  labels: string[];
  baseUnknown: boolean;
  again: boolean;
  resolve(choice: ConflictChoice | null): void;
}

/** The question's text: which fields, and, when it comes again, why. */
export function ConflictQuestionText({
  labels,
  baseUnknown,
  again,
}: {
  labels: string[];
  baseUnknown: boolean;
  again: boolean;
}) {
  return (
    <>
      {again && (
        <p className="notice" role="status">
          你选择之后、保存之前，另一台设备又同步修改了这条记录，刚才的选择没有保存。请按它现在的内容再选一次。
        </p>
      )}
      <p>
        {baseUnknown
          ? '这条未完成记录没有保存编辑开始时的原记录，无法判断哪些是你的修改。以下字段与保险箱当前内容不同：'
          : '编辑期间，另一台设备的同步也修改了以下字段：'}
      </p>
      <ul className="conflict-fields">
        {labels.map((label) => (
          <li key={label}>{label}</li>
        ))}
      </ul>
      <p>保存时这些字段保留你的修改，还是采用同步的值？其余未改动的字段都会保留同步后的内容。</p>
    </>
  );
}

/**
 * The question before a save whose fields a sync also changed while the editor was open: keep
 * mine, take the synced values, or go back to the editor (null). `baseUnknown`: a resumed draft
 * that never kept the record its editor loaded, so every value that differs is asked.
 */
export function useEditConflictQuestion(): {
  ask(labels: string[], baseUnknown?: boolean, again?: boolean): Promise<ConflictChoice | null>;
  dialog: ReactNode;
} {
  const [pending, setPending] = useState<Pending | null>(null);
  const ask = useCallback(
    (labels: string[], baseUnknown = false, again = false) =>
      new Promise<ConflictChoice | null>((resolve) => setPending({ labels, baseUnknown, again, resolve })),
    [],
  );
  const answer = (choice: ConflictChoice | null) => {
    pending?.resolve(choice);
    setPending(null);
  };
  const dialog = pending && (
    <Modal
      title="记录已被同步修改"
      onClose={() => answer(null)}
      footer={
        <>
          <button type="button" onClick={() => answer(null)}>
            返回编辑
          </button>
          <button type="button" onClick={() => answer('theirs')}>
            采用同步的值
          </button>
          <button type="button" className="primary" onClick={() => answer('mine')}>
            保留我的修改
          </button>
        </>
      }
    >
      <ConflictQuestionText labels={pending.labels} baseUnknown={pending.baseUnknown} again={pending.again} />
    </Modal>
  );
  return { ask, dialog };
}
