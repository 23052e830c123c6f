// The record list: view, category and project, advanced filter, search, sort and paging.
import { recordExpiryTime } from './expiry';
import type { Template, VaultRecord } from './types';

export type MainView =
  | 'records'
  | 'favorites'
  | 'recent'
  | 'templates'
  | 'password_health'
  | 'reminders'
  | 'drafts'
  | 'recycle_bin'
  | 'login_history'
  | 'settings';

export type SortMode = 'latest' | 'view_count' | 'last_modified' | 'expires_at';
export type TimeField = 'created_at' | 'updated_at' | 'expires_at';
export type TimeRange = 'all' | 'today' | 'last_7_days' | 'last_30_days' | 'custom';

export interface AdvancedFilter {
  categoryId: string; // "all" or an id
  timeField: TimeField;
  timeRange: TimeRange;
  startDate: string; // YYYY-MM-DD
  endDate: string;
}

export const DEFAULT_FILTER: AdvancedFilter = {
  categoryId: 'all',
  timeField: 'updated_at',
  timeRange: 'all',
  startDate: '',
  endDate: '',
};

export const PAGE_SIZES = [5, 10, 20, 50, 100];
export const DATE_ORDER_ERROR = '开始日期不能晚于结束日期';

const HIDDEN_SEARCH_KEY = /secret|password|private_key|mnemonic|api_secret|card_number|cvv|document_number|recovery/i;

// What the page keeps per record object, made once: a patch keeps the objects of the records it
// did not touch, so only the touched ones are indexed again.
const searchTexts = new WeakMap<VaultRecord, string>();
const recordTimes = new WeakMap<VaultRecord, [number, number]>();
// Joins the searchable texts: a search text never holds it, so a match stays within one text.
const TEXT_BREAK = '\u0000';

/** The record's searchable texts (title, tags, fields not secret by key), lower-cased, joined. */
export function searchText(record: VaultRecord): string {
  let text = searchTexts.get(record);
  if (text === undefined) {
    const parts = [record.title, ...record.tags];
    for (const [key, value] of Object.entries(record.fields)) {
      if (!HIDDEN_SEARCH_KEY.test(key) && !key.startsWith('__quillmar_')) parts.push(value);
    }
    text = parts.map((part) => String(part ?? '').toLowerCase()).join(TEXT_BREAK);
    searchTexts.set(record, text);
  }
  return text;
}

/** What a search box's text is looked for as: trimmed, lower-cased, never across two texts. */
export function searchNeedle(search: string): string {
  return search.trim().toLowerCase().replaceAll(TEXT_BREAK, '');
}

export function matchesSearch(record: VaultRecord, search: string): boolean {
  const needle = searchNeedle(search);
  if (needle === '') return true;
  return searchText(record).includes(needle);
}

/**
 * One list searched a key at a time: the records' texts side by side, taken when it is first
 * searched, and the last answer, which a needle holding the last one only narrows (a text holding
 * the longer holds the shorter). Answers in the list's order.
 */
export class ListSearch {
  private texts: string[] | null = null;
  private last: { needle: string; positions: number[] } | null = null;

  constructor(readonly records: VaultRecord[]) {}

  find(search: string): VaultRecord[] {
    const needle = searchNeedle(search);
    if (needle === '') return this.records;
    const texts = (this.texts ??= this.records.map(searchText));
    const positions: number[] = [];
    const from = this.last !== null && needle.includes(this.last.needle) ? this.last.positions : null;
    if (from !== null) {
      for (const i of from) if (texts[i].includes(needle)) positions.push(i);
    } else {
      for (let i = 0; i < texts.length; i += 1) if (texts[i].includes(needle)) positions.push(i);
    }
    this.last = { needle, positions };
    return positions.map((i) => this.records[i]);
  }
}

export function timeOf(text: string | undefined): number {
  const t = Date.parse(text ?? '');
  return Number.isFinite(t) ? t : 0;
}

/** The record's creation and update times, parsed once. */
function timesOf(record: VaultRecord): [number, number] {
  let times = recordTimes.get(record);
  if (times === undefined) {
    times = [timeOf(record.created_at), timeOf(record.updated_at)];
    recordTimes.set(record, times);
  }
  return times;
}

function parseLocalDate(date: string, endOfDay: boolean): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date.trim());
  if (!m) return null;
  const d = endOfDay
    ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59, 999)
    : new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return d.getTime();
}

/** Refusal text for a custom range that cannot be applied, or null. */
export function validateFilter(filter: AdvancedFilter): string | null {
  if (filter.timeRange !== 'custom') return null;
  const start = parseLocalDate(filter.startDate, false);
  const end = parseLocalDate(filter.endDate, true);
  if (start !== null && end !== null && start > end) return DATE_ORDER_ERROR;
  return null;
}

/** [from, to] in epoch milliseconds, either side open (null). */
export function filterRange(filter: AdvancedFilter, now: Date): [number | null, number | null] | null {
  const endOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 23, 59, 59, 999).getTime();
  const midnightDaysAgo = (days: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate() - days).getTime();
  switch (filter.timeRange) {
    case 'all':
      return null;
    case 'today':
      return [midnightDaysAgo(0), endOfToday];
    case 'last_7_days':
      return [midnightDaysAgo(6), endOfToday];
    case 'last_30_days':
      return [midnightDaysAgo(29), endOfToday];
    case 'custom':
      return [parseLocalDate(filter.startDate, false), parseLocalDate(filter.endDate, true)];
  }
}

export interface ListContext {
  view: MainView;
  categoryId: string; // "all" or id
  projectId: string | null;
  /** A tag picked in the sidebar: only records carrying it (null or absent: any). */
  tag?: string | null;
  search: string;
  filter: AdvancedFilter;
  sort: SortMode;
  templates: Template[];
  now: Date;
}

function templateOf(templates: Template[], record: VaultRecord) {
  return templates.find((t) => t.id === record.template_id);
}

/** The records of the view, its category, project and tag, and the advanced filter: all but the search. */
export function narrowRecords(records: VaultRecord[], ctx: Omit<ListContext, 'search'>): VaultRecord[] {
  let list = records;
  if (ctx.view === 'favorites') {
    list = list.filter((r) => r.favorite);
  } else if (ctx.view === 'records') {
    if (ctx.categoryId !== 'all') list = list.filter((r) => r.category_id === ctx.categoryId);
    if (ctx.projectId) list = list.filter((r) => r.project_id === ctx.projectId);
    const tag = ctx.tag;
    if (tag) list = list.filter((r) => r.tags.includes(tag));
  }
  if (ctx.filter.categoryId !== 'all') list = list.filter((r) => r.category_id === ctx.filter.categoryId);
  const range = validateFilter(ctx.filter) === null ? filterRange(ctx.filter, ctx.now) : null;
  if (range) {
    const [from, to] = range;
    list = list.filter((r) => {
      let t: number | null;
      if (ctx.filter.timeField === 'expires_at') t = recordExpiryTime(r, templateOf(ctx.templates, r));
      else {
        const parsed = Date.parse(r[ctx.filter.timeField]);
        t = Number.isFinite(parsed) ? parsed : null;
      }
      if (t === null) return false;
      return (from === null || t >= from) && (to === null || t <= to);
    });
  }
  return list;
}

export function filterRecords(records: VaultRecord[], ctx: ListContext): VaultRecord[] {
  const list = narrowRecords(records, ctx);
  const needle = ctx.search.trim();
  return needle === '' ? list : list.filter((r) => matchesSearch(r, needle));
}

export function sortRecords(
  records: VaultRecord[],
  sort: SortMode,
  templates: Template[],
  now: Date = new Date(),
): VaultRecord[] {
  // Each record's keys are read once into arrays and the positions sorted (stably) by them: a
  // comparison then reads numbers, not the records.
  const n = records.length;
  const at = now.getTime();
  // A time still to come (a clock that ran ahead) orders as now.
  const created = new Float64Array(n);
  const updated = new Float64Array(n);
  for (let i = 0; i < n; i += 1) {
    const [c, u] = timesOf(records[i]);
    created[i] = Math.min(c, at);
    updated[i] = Math.min(u, at);
  }
  const order = Array.from({ length: n }, (_, i) => i);
  switch (sort) {
    case 'latest':
      order.sort((a, b) => created[b] - created[a] || updated[b] - updated[a]);
      break;
    case 'view_count': {
      const views = Float64Array.from(records, (r) => r.view_count ?? 0);
      order.sort((a, b) => views[b] - views[a] || updated[b] - updated[a] || created[b] - created[a]);
      break;
    }
    case 'last_modified':
      order.sort((a, b) => updated[b] - updated[a] || created[b] - created[a]);
      break;
    case 'expires_at': {
      const expiry = records.map((r) => recordExpiryTime(r, templateOf(templates, r)));
      order.sort((a, b) => {
        const ea = expiry[a];
        const eb = expiry[b];
        if (ea === null && eb !== null) return 1;
        if (eb === null && ea !== null) return -1;
        if (ea !== null && eb !== null && ea !== eb) return ea - eb;
        return updated[b] - updated[a];
      });
      break;
    }
  }
  return order.map((i) => records[i]);
}

export function visibleRecords(records: VaultRecord[], ctx: ListContext): VaultRecord[] {
  return sortRecords(filterRecords(records, ctx), ctx.sort, ctx.templates, ctx.now);
}

/**
 * The same list from the records already sorted by `ctx.sort` (sortRecords): the sort is stable
 * and each record's place depends on the record alone, so filtering the sorted list gives the
 * order sorting the filtered one gives, and a keystroke only filters.
 */
export function visibleFromSorted(sorted: VaultRecord[], ctx: ListContext): VaultRecord[] {
  return filterRecords(sorted, ctx);
}

/** How long typing rests before the list follows the search box, in a large vault. */
export const SEARCH_DEBOUNCE_MS = 20;
/** Below this many records the list follows each key at once: filtering them takes a few ms. */
export const SEARCH_AT_ONCE_BELOW = 20000;

/** How long the list waits after a key before it follows the box. */
export function searchDelay(recordCount: number, search: string): number {
  return recordCount < SEARCH_AT_ONCE_BELOW || search.trim() === '' ? 0 : SEARCH_DEBOUNCE_MS;
}

/** Records indexed per slice when the index is made ahead of the first search. */
export const INDEX_SLICE = 4000;

/**
 * Indexes the records a slice at a time, each slice in its own task, so that the first search
 * finds them ready and no task holds the page long. Returns the function that stops it.
 */
export function indexAhead(records: VaultRecord[], later: (run: () => void) => unknown = setTimeout): () => void {
  let stopped = false;
  const slice = (from: number) => {
    if (stopped) return;
    const to = Math.min(from + INDEX_SLICE, records.length);
    for (let i = from; i < to; i += 1) {
      searchText(records[i]);
      timesOf(records[i]);
    }
    if (to < records.length) later(() => slice(to));
  };
  later(() => slice(0));
  return () => {
    stopped = true;
  };
}

export interface Page<T> {
  items: T[];
  page: number;
  pages: number;
  first: number;
  last: number;
  total: number;
}

export function paginate<T>(items: T[], pageSize: number, page: number): Page<T> {
  const total = items.length;
  const pages = Math.max(1, Math.ceil(total / pageSize));
  const current = Math.min(Math.max(1, page), pages);
  const start = (current - 1) * pageSize;
  const slice = items.slice(start, start + pageSize);
  return {
    items: slice,
    page: current,
    pages,
    total,
    first: total === 0 ? 0 : start + 1,
    last: start + slice.length,
  };
}

export function listHeader(page: Page<unknown>): string {
  return `${page.total} 条记录 · ${page.first}-${page.last}`;
}

/** The page on which the item at `index` stands. */
export function pageOf(index: number, pageSize: number): number {
  return index < 0 ? 1 : Math.floor(index / pageSize) + 1;
}

/** True when the advanced filter narrows the list (a time field alone does not). */
export function isFilterActive(filter: AdvancedFilter): boolean {
  return filter.categoryId !== 'all' || filter.timeRange !== 'all';
}

const TIME_FIELD_LABELS: Record<TimeField, string> = {
  updated_at: '修改时间',
  created_at: '创建时间',
  expires_at: '到期时间',
};
const TIME_RANGE_LABELS: Record<Exclude<TimeRange, 'custom'>, string> = {
  all: '全部时间',
  today: '今天',
  last_7_days: '最近 7 天',
  last_30_days: '最近 30 天',
};

/** One line naming what an active filter keeps, or '' when no filter is active. */
export function filterSummary(filter: AdvancedFilter, categories: { id: string; name: string }[]): string {
  if (!isFilterActive(filter)) return '';
  const parts: string[] = [];
  if (filter.categoryId !== 'all') {
    parts.push(`类目 ${categories.find((c) => c.id === filter.categoryId)?.name ?? '未分类'}`);
  }
  if (filter.timeRange === 'custom') {
    parts.push(`${TIME_FIELD_LABELS[filter.timeField]} ${filter.startDate || '不限'} 至 ${filter.endDate || '不限'}`);
  } else if (filter.timeRange !== 'all') {
    parts.push(`${TIME_FIELD_LABELS[filter.timeField]} ${TIME_RANGE_LABELS[filter.timeRange]}`);
  }
  return `已筛选：${parts.join(' · ')}`;
}

/** What an empty list says: nothing stored yet, or nothing matched the search or filter. */
export function emptyListText(search: string, filtering: boolean): { title: string; hint: string } {
  const needle = search.trim();
  if (needle === '' && !filtering) return { title: '暂无记录', hint: '当前类目还没有记录，点击新增记录开始保存。' };
  if (needle === '') return { title: '没有匹配的记录', hint: '没有符合当前筛选条件的记录，可以清除筛选后再看。' };
  return {
    title: '没有匹配的记录',
    hint: filtering
      ? `没有同时符合“${needle}”和当前筛选条件的记录。`
      : `没有找到与“${needle}”匹配的记录，请换个关键词。`,
  };
}

/** The selected record stays selected only while the list shows it. */
export function selectionInList(selectedId: string | null, list: { id: string }[]): string | null {
  return selectedId !== null && list.some((r) => r.id === selectedId) ? selectedId : null;
}

/** The tags the records carry, each with how many records carry it, in name order. */
export function tagCounts(records: Pick<VaultRecord, 'tags'>[]): [string, number][] {
  const counts = new Map<string, number>();
  for (const r of records)
    for (const t of new Set(r.tags)) if (t.trim() !== '') counts.set(t, (counts.get(t) ?? 0) + 1);
  return [...counts.entries()].sort(([a], [b]) => a.localeCompare(b, 'zh-CN'));
}
