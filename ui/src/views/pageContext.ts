import { createContext, useContext } from 'react';
import type { NestedRun, BusySnapshot } from '../logic/busy';
import type { Preferences } from '../logic/storage';
import type { ConfirmOptions } from './Modal';

export type UnsavedKind = 'record' | 'template' | 'settings';

export interface UnsavedEdits {
  kind(): UnsavedKind | null;
  discard(): void;
  /** Keeps a record edit as a draft before the vault closes; true when one was kept. */
  keep?(): Promise<boolean>;
}

export interface PageApi {
  prefs: Preferences;
  setPrefs(update: Partial<Preferences>): void;
  setStatus(text: string): void;
  busy: BusySnapshot;
  run<T>(label: string, work: (nested: NestedRun) => Promise<T>): Promise<T | undefined>;
  ask(options: ConfirmOptions): Promise<boolean>;
  /** Asks before leaving a view with unsaved edits; true when it may go on. */
  confirmLeave(): Promise<boolean>;
  registerUnsaved(edits: UnsavedEdits | null): void;
  copySecret(recordId: string, fieldKey: string): Promise<void>;
  copyPlain(value: string): Promise<void>;
  reveal(recordId: string, fieldKey: string): Promise<void>;
  hideRevealed(recordId: string, fieldKey: string): void;
  forgetRevealed(): void;
  revealed: Record<string, string>;
  platform: string;
}

export const PageContext = createContext<PageApi | null>(null);

export function usePage(): PageApi {
  const page = useContext(PageContext);
  if (!page) throw new Error('page context missing');
  return page;
}

export const revealKey = (recordId: string, fieldKey: string) => `${recordId}\u0000${fieldKey}`;

export const UNSAVED_TEXTS: Record<UnsavedKind, { close: string; leave: string }> = {
  record: {
    close: '当前记录尚未正式保存，已自动加密保存到未完成记录。关闭后可再次打开继续编辑。',
    leave: '当前记录尚未正式保存，已自动加密保存到未完成记录。继续操作后可从未完成记录恢复。',
  },
  template: {
    close: '当前模板修改还没有保存。关闭软件会丢弃刚调整的字段。',
    leave: '当前模板修改还没有保存。继续操作会丢弃刚调整的字段。',
  },
  settings: {
    close: '当前设置修改还没有保存。关闭软件会丢弃刚填写的内容。',
    leave: '当前设置修改还没有保存。继续操作会丢弃刚填写的内容。',
  },
};
