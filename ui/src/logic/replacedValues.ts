// Values this computer had saved that a sync replaced with another computer's concurrent change:
// the list the core keeps until the user takes a value back or dismisses it, and its texts.
import { formatTime } from './format';

export interface ReplacedValue {
  id: string;
  recordId: string;
  recordTitle: string;
  /** The record is still among the active ones: only then can the value be taken back. */
  recordPresent: boolean;
  field: string;
  fieldLabel: string;
  /** The replaced value when it is no secret; a secret is never sent to the page. */
  value: string | null;
  winnerDeviceId: string;
  changedAt: string;
  replacedAt: string;
}

type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

const text = (value: unknown) => (typeof value === 'string' ? value : '');

export function readReplacedValues(answer: unknown): ReplacedValue[] {
  if (!Array.isArray(answer)) return [];
  const out: ReplacedValue[] = [];
  for (const item of answer) {
    if (!item || typeof item !== 'object') continue;
    const v = item as Record<string, unknown>;
    if (typeof v.id !== 'string' || v.id === '') continue;
    out.push({
      id: v.id,
      recordId: text(v.recordId),
      recordTitle: text(v.recordTitle),
      recordPresent: v.recordPresent === true,
      field: text(v.field),
      fieldLabel: text(v.fieldLabel) || text(v.field),
      value: typeof v.value === 'string' ? v.value : null,
      winnerDeviceId: text(v.winnerDeviceId),
      changedAt: text(v.changedAt),
      replacedAt: text(v.replacedAt),
    });
  }
  return out;
}

export const REPLACED_TITLE = '被其他电脑替换的值';
export const TAKE_BACK_LABEL = '取回';
export const DISMISS_LABEL = '忽略';
export const SHOW_REPLACED_LABEL = '查看';

/** The notice shown while values are listed; empty when none are. */
export function replacedNoticeText(count: number): string {
  if (count <= 0) return '';
  return `同步时，另一台电脑的修改替换了本机保存的 ${count} 个值，可以查看并取回`;
}

/** The other computer as this one knows it: the start of its replica id. */
export function otherComputerName(deviceId: string): string {
  const short = deviceId.trim().slice(0, 8);
  return short ? `另一台电脑（${short}）` : '另一台电脑';
}

/** Which record and field, on which computer and when. */
export function replacedEntryText(entry: ReplacedValue): string {
  const record = entry.recordPresent ? `「${entry.recordTitle || '未命名记录'}」` : '已不在保险箱中的记录';
  const when = entry.changedAt ? `于 ${formatTime(entry.changedAt)} ` : '';
  return `${record}的${entry.fieldLabel}：本机保存的值被${otherComputerName(entry.winnerDeviceId)}${when}的修改替换`;
}

export const takenBackText = (entry: ReplacedValue) =>
  `已取回「${entry.recordTitle || '未命名记录'}」的${entry.fieldLabel}，将随下次同步更新到其他电脑`;

/** The list as the core keeps it now. */
export async function listReplacedValues(invoke: Invoke): Promise<ReplacedValue[]> {
  return readReplacedValues(await invoke<unknown>('list_replaced_values'));
}

/** Takes one value back (a new edit of its record, saved and synced) and lists again. */
export async function takeBackReplacedValue(invoke: Invoke, entry: ReplacedValue): Promise<ReplacedValue[]> {
  await invoke('take_back_replaced_value', { entryId: entry.id });
  return listReplacedValues(invoke);
}

/** Forgets one entry (the record keeps the other computer's value) and lists again. */
export async function dismissReplacedValue(invoke: Invoke, entry: ReplacedValue): Promise<ReplacedValue[]> {
  await invoke('dismiss_replaced_value', { entryId: entry.id });
  return listReplacedValues(invoke);
}

/** A refusal of the take-back or dismiss commands in the user's words. */
export function replacedErrorText(error: string): string {
  if (error === 'replaced_value_not_found') return '这条记录已处理，请刷新后再试';
  if (error === 'replaced_values_secure_store_failed') return '无法读取本机保存的被替换值，请稍后再试';
  if (error === '记录不存在') return '这条记录已不在保险箱中，无法取回';
  return error;
}
