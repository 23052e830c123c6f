// Values this computer had saved that a sync replaced with another computer's concurrent change, or
// that another computer removed without having seen them: the list the core keeps until the user
// takes a value back or dismisses it, and its texts.
import { formatTime } from './format';

/** What the value belongs to: a record, a category (类目) or a template. */
export type ReplacedKind = 'record' | 'category' | 'template';

export interface ReplacedValue {
  id: string;
  kind: ReplacedKind;
  /** The record's, category's or template's id and its current name. */
  recordId: string;
  recordTitle: string;
  /** It can be taken back: the record (category, template) is there, or in the bin for a whole record. */
  recordPresent: boolean;
  /** The other computer removed it (the field, or the whole record into the bin). */
  removed: boolean;
  /** A whole record the other computer moved into the bin: taking it back restores it. */
  inBin: boolean;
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
const kindOf = (value: unknown): ReplacedKind => (value === 'category' || value === 'template' ? value : 'record');

export function readReplacedValues(answer: unknown): ReplacedValue[] {
  if (!Array.isArray(answer)) return [];
  const out: ReplacedValue[] = [];
  for (const item of answer) {
    if (!item || typeof item !== 'object') continue;
    const v = item as Record<string, unknown>;
    if (typeof v.id !== 'string' || v.id === '') continue;
    out.push({
      id: v.id,
      kind: kindOf(v.kind),
      recordId: text(v.recordId),
      recordTitle: text(v.recordTitle),
      recordPresent: v.recordPresent === true,
      removed: v.removed === true,
      inBin: v.inBin === true,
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
  return `同步时，另一台电脑的修改替换或删除了本机保存的 ${count} 个值，可以查看并取回`;
}

/** The other computer as this one knows it: the start of its replica id. */
export function otherComputerName(deviceId: string): string {
  const short = deviceId.trim().slice(0, 8);
  return short ? `另一台电脑（${short}）` : '另一台电脑';
}

const KIND_NAMES: Record<ReplacedKind, { noun: string; one: string; untitled: string }> = {
  record: { noun: '记录', one: '这条记录', untitled: '未命名记录' },
  category: { noun: '类目', one: '这个类目', untitled: '未命名类目' },
  template: { noun: '模板', one: '这个模板', untitled: '未命名模板' },
};

/** The record, category or template by its name, e.g. 类目「网站」. */
function ownerText(entry: ReplacedValue): string {
  const { noun, untitled } = KIND_NAMES[entry.kind];
  const prefix = entry.kind === 'record' ? '' : noun;
  return `${prefix}「${entry.recordTitle || untitled}」`;
}

/** Which record and field, on which computer and when, and whether it was replaced or removed. */
export function replacedEntryText(entry: ReplacedValue): string {
  const other = otherComputerName(entry.winnerDeviceId);
  const when = entry.changedAt ? `于 ${formatTime(entry.changedAt)} ` : '';
  if (entry.inBin) return `${ownerText(entry)}：本机修改过的这条记录被${other}${when}移入回收站，取回会把它恢复`;
  const owner = entry.recordPresent ? ownerText(entry) : `已不在保险箱中的${KIND_NAMES[entry.kind].noun}`;
  const field = entry.fieldLabel ? `的${entry.fieldLabel}` : '';
  const what = entry.removed ? '删除' : '的修改替换';
  return `${owner}${field}：本机保存的值被${other}${when}${what}`;
}

export const takenBackText = (entry: ReplacedValue) =>
  entry.inBin
    ? `已从回收站恢复「${entry.recordTitle || '未命名记录'}」，将随下次同步更新到其他电脑`
    : `已取回${ownerText(entry)}的${entry.fieldLabel}，将随下次同步更新到其他电脑`;

/** Why an entry cannot be taken back, for its disabled 取回. */
export const notTakenBackText = (entry: ReplacedValue) =>
  entry.recordPresent ? '' : `${KIND_NAMES[entry.kind].one}已不在保险箱中，无法取回`;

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
  if (error === '类目不存在') return '这个类目已不在保险箱中，无法取回';
  if (error === '模板不存在') return '这个模板已不在保险箱中，无法取回';
  return error;
}
