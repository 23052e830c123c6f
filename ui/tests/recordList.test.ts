import { describe, expect, it } from 'vitest';
import {
  DEFAULT_FILTER,
  emptyListText,
  filterSummary,
  isFilterActive,
  listHeader,
  paginate,
  selectionInList,
  INDEX_SLICE,
  ListSearch,
  SEARCH_AT_ONCE_BELOW,
  SEARCH_DEBOUNCE_MS,
  indexAhead,
  searchDelay,
  searchText,
  sortRecords,
  tagCounts,
  validateFilter,
  visibleFromSorted,
  visibleRecords,
  type ListContext,
  type SortMode,
} from '../src/logic/recordList';
import { category, record, serverTemplate, websiteTemplate } from './fixtures';

const now = new Date(2026, 5, 15, 12, 0, 0);
const ctx = (over: Partial<ListContext> = {}): ListContext => ({
  view: 'records',
  categoryId: 'all',
  projectId: null,
  search: '',
  filter: DEFAULT_FILTER,
  sort: 'latest',
  templates: [websiteTemplate, serverTemplate],
  now,
  ...over,
});
const ids = (list: { id: string }[]) => list.map((r) => r.id);

describe('record search', () => {
  const records = [
    record('a', { title: 'GitHub', tags: ['Work'], fields: { username: 'octo', password: 'hunter2' } }),
    record('b', { title: 'Bank', fields: { api_secret: 'zzz', notes: 'Branch HUNTER' } }),
    record('c', { title: 'Mail', fields: { recovery_codes: 'hunter2', card_number: '4111' } }),
  ];
  it.each([
    ['github', ['a']],
    ['work', ['a']],
    ['OCTO', ['a']],
    ['hunter2', []],
    ['hunter', ['b']],
    ['4111', []],
    ['zzz', []],
    ['  ', ['a', 'b', 'c']],
  ])('%j finds %j', (search, expected) => {
    expect(ids(visibleRecords(records, ctx({ search, sort: 'last_modified' }))).sort()).toEqual(expected);
  });
});

describe('the search index', () => {
  it('matches within one text only, never across a title and a tag', () => {
    const list = [record('a', { title: 'GitHub', tags: ['Work'], fields: { notes: 'x' } })];
    expect(ids(visibleRecords(list, ctx({ search: 'hubwork' })))).toEqual([]);
    expect(ids(visibleRecords(list, ctx({ search: 'hub\u0000work' })))).toEqual([]);
    expect(ids(visibleRecords(list, ctx({ search: 'hub' })))).toEqual(['a']);
  });

  it('follows a record replaced by a patch (a new object), not the text indexed before', () => {
    const before = record('a', { title: 'Old title' });
    expect(ids(visibleRecords([before], ctx({ search: 'old' })))).toEqual(['a']);
    const after = { ...before, title: 'New title' };
    expect(ids(visibleRecords([after], ctx({ search: 'old' })))).toEqual([]);
    expect(ids(visibleRecords([after], ctx({ search: 'new' })))).toEqual(['a']);
  });

  // A keystroke filters the list sorted once; that must be the list sorting after filtering gives.
  const mixed = [
    record('a', { title: 'Mail', created_at: '2026-01-02T00:00:00Z', updated_at: '2026-01-03T00:00:00Z' }),
    record('b', { title: 'Mail too', created_at: '2026-01-02T00:00:00Z', updated_at: '2026-01-03T00:00:00Z' }),
    record('c', { title: 'Bank', favorite: true, view_count: 3, category_id: 'c-srv' }),
    record('d', { title: 'mail server', template_id: 't-srv', fields: { expire_at: '2026-07-01' } }),
    record('e', { title: 'Other', created_at: 'garbage', updated_at: '2027-01-01T00:00:00Z' }),
  ];
  it.each(
    (['latest', 'view_count', 'last_modified', 'expires_at'] as SortMode[]).flatMap((sort) =>
      [
        { search: 'mail' },
        { search: '' },
        { view: 'favorites' as const },
        { categoryId: 'c-srv' },
        { search: 'MAIL', categoryId: 'c-web' },
      ].map((over) => [sort, over] as const),
    ),
  )('sorted once by %s, then %j, is the list sorted after filtering', (sort, over) => {
    const c = ctx({ sort, ...over });
    expect(ids(visibleFromSorted(sortRecords(mixed, sort, c.templates, now), c))).toEqual(
      ids(visibleRecords(mixed, c)),
    );
  });
});

describe('searching one list a key at a time', () => {
  const list = [
    record('a', { title: 'GitHub', tags: ['Work'] }),
    record('b', { title: 'Gitea mail', fields: { username: 'hub' } }),
    record('c', { title: 'Mail', fields: { notes: 'ghub mirror', password: 'github' } }),
    record('d', { title: 'Bank' }),
  ];
  // Each key from the box as it was: extending, shortening, replacing the text, and a text that
  // holds the last one without starting with it.
  it.each([
    [['g', 'gi', 'git', 'gith', 'githu']],
    [['github', 'git', 'gi']],
    [['hub', 'ghub', 'hub']],
    [['mail', 'bank', 'ban', 'bank']],
    [['Mail ', ' MAIL', 'mail m', 'mail']],
    [['git', '', 'hub', '  ', 'ub']],
    [['zzz', 'zzzz', 'z']],
  ])('%j: each answer is the whole list searched afresh', (keys) => {
    const search = new ListSearch(list);
    for (const key of keys) {
      expect(ids(search.find(key)), key).toEqual(
        ids(list.filter((r) => visibleRecords([r], ctx({ search: key })).length)),
      );
    }
  });

  it('answers the list itself for a blank box, in its order otherwise', () => {
    const search = new ListSearch(list);
    expect(search.find(' ')).toBe(list);
    expect(ids(search.find('i'))).toEqual(['a', 'b', 'c']);
  });
});

describe('when the list follows the search box', () => {
  it.each([
    [100, 'mail', 0],
    [SEARCH_AT_ONCE_BELOW - 1, 'mail', 0],
    [SEARCH_AT_ONCE_BELOW, 'mail', SEARCH_DEBOUNCE_MS],
    [100000, 'mail', SEARCH_DEBOUNCE_MS],
    [100000, '  ', 0],
  ])('%i records, %j: after %i ms', (count, search, delay) => {
    expect(searchDelay(count, search)).toBe(delay);
  });
});

describe('indexing ahead of the first search', () => {
  it('indexes every record a slice per task, and stops when asked', () => {
    const many = Array.from({ length: INDEX_SLICE * 2 + 5 }, (_, i) => record(`r${i}`, { title: `T${i}` }));
    const tasks: (() => void)[] = [];
    const stop = indexAhead(many, (run) => tasks.push(run));
    expect(tasks).toHaveLength(1);
    for (let i = 0; i < 3; i += 1) tasks[i]();
    expect(tasks).toHaveLength(3);
    expect(searchText(many[many.length - 1])).toBe(`t${many.length - 1}`);
    const others = Array.from({ length: INDEX_SLICE + 1 }, (_, i) => record(`o${i}`));
    const more: (() => void)[] = [];
    const halt = indexAhead(others, (run) => more.push(run));
    more[0]();
    halt();
    more[1]();
    expect(more).toHaveLength(2);
    stop();
  });
});

describe('views and filters', () => {
  const records = [
    record('fav', {
      favorite: true,
      category_id: 'c-srv',
      project_id: 'p1',
      created_at: '2026-06-15T08:00:00',
      updated_at: '2026-06-15T08:00:00',
    }),
    record('old', { created_at: '2026-05-01T08:00:00', updated_at: '2026-06-10T08:00:00' }),
    record('older', { created_at: '2026-01-01T08:00:00', updated_at: '2026-01-01T08:00:00', project_id: 'p1' }),
  ];
  it('narrows by view, category and project', () => {
    expect(ids(visibleRecords(records, ctx({ view: 'favorites' })))).toEqual(['fav']);
    expect(ids(visibleRecords(records, ctx({ categoryId: 'c-web' })))).toEqual(['old', 'older']);
    expect(ids(visibleRecords(records, ctx({ projectId: 'p1' })))).toEqual(['fav', 'older']);
    expect(ids(visibleRecords(records, ctx({ view: 'recent', categoryId: 'c-web' })))).toHaveLength(3);
  });

  it.each([
    ['today', 'updated_at', ['fav']],
    ['last_7_days', 'updated_at', ['fav', 'old']],
    ['last_7_days', 'created_at', ['fav']],
    ['last_30_days', 'created_at', ['fav']],
    ['all', 'created_at', ['fav', 'old', 'older']],
  ] as const)('range %s on %s', (timeRange, timeField, expected) => {
    expect(ids(visibleRecords(records, ctx({ filter: { ...DEFAULT_FILTER, timeRange, timeField } })))).toEqual(
      expected,
    );
  });

  it('custom ranges are inclusive and may be open; a start after the end is refused', () => {
    const custom = (startDate: string, endDate: string) => ({
      ...DEFAULT_FILTER,
      timeRange: 'custom' as const,
      startDate,
      endDate,
    });
    expect(ids(visibleRecords(records, ctx({ filter: custom('2026-06-10', '2026-06-10') })))).toEqual(['old']);
    expect(ids(visibleRecords(records, ctx({ filter: custom('2026-06-11', '') })))).toEqual(['fav']);
    expect(validateFilter(custom('2026-06-11', '2026-06-10'))).toBe('开始日期不能晚于结束日期');
    expect(validateFilter(custom('2026-06-10', '2026-06-10'))).toBeNull();
  });

  it('filters by expiry: template date field first, else dated expiry-like keys; records without one are left out', () => {
    const list = [
      record('srv', { template_id: 't-srv', fields: { expire_at: '2026-06-20' } }),
      record('web', { fields: { renewal_date: '2026-06-18', 续费: '2026-07-30' } }),
      record('none', { fields: { notes: '2026-06-18' } }),
    ];
    const filter = {
      ...DEFAULT_FILTER,
      timeField: 'expires_at' as const,
      timeRange: 'custom' as const,
      startDate: '2026-06-15',
      endDate: '2026-06-30',
    };
    expect(ids(visibleRecords(list, ctx({ filter }))).sort()).toEqual(['srv', 'web']);
  });
});

describe('sorting', () => {
  it('puts records without an expiry last when sorting by expiry', () => {
    const list = [
      record('none', { updated_at: '2026-09-01T00:00:00Z' }),
      record('late', { template_id: 't-srv', fields: { expire_at: '2027-01-01' } }),
      record('soon', { template_id: 't-srv', fields: { expire_at: '2026-07-01' } }),
    ];
    expect(ids(visibleRecords(list, ctx({ sort: 'expires_at' })))).toEqual(['soon', 'late', 'none']);
  });

  it('applies each mode with its tie-breaks; unreadable times count as 0', () => {
    const list = [
      record('a', { created_at: '2026-01-02T00:00:00Z', updated_at: '2026-01-03T00:00:00Z', view_count: 5 }),
      record('b', { created_at: '2026-01-02T00:00:00Z', updated_at: '2026-01-05T00:00:00Z', view_count: 5 }),
      record('c', { created_at: 'garbage', updated_at: '2026-01-09T00:00:00Z', view_count: 9 }),
    ];
    expect(ids(visibleRecords(list, ctx({ sort: 'latest' })))).toEqual(['b', 'a', 'c']);
    expect(ids(visibleRecords(list, ctx({ sort: 'view_count' })))).toEqual(['c', 'b', 'a']);
    expect(ids(visibleRecords(list, ctx({ sort: 'last_modified' })))).toEqual(['c', 'b', 'a']);
  });

  it('orders times still to come (a clock that ran ahead) as now, then by the tie-breaks', () => {
    const list = [
      record('x', { created_at: '2026-01-01T00:00:00Z', updated_at: '2027-06-15T10:00:00Z' }),
      record('z', { created_at: '2026-02-01T00:00:00Z', updated_at: '2027-01-01T00:00:00Z' }),
      record('past', { created_at: '2026-03-01T00:00:00Z', updated_at: '2026-06-01T00:00:00Z' }),
    ];
    expect(ids(visibleRecords(list, ctx({ sort: 'last_modified' })))).toEqual(['z', 'x', 'past']);
  });
});

describe('paging', () => {
  it('clamps the page and writes the header', () => {
    const items = Array.from({ length: 23 }, (_, i) => i);
    const page = paginate(items, 10, 9);
    expect(page).toMatchObject({ page: 3, pages: 3, first: 21, last: 23, total: 23 });
    expect(listHeader(page)).toBe('23 条记录 · 21-23');
    expect(listHeader(paginate([], 10, 1))).toBe('0 条记录 · 0-0');
  });
});

describe('what the list says after a search or filter', () => {
  const records = [
    record('ip', { title: '香港服务器', template_id: 't-srv', fields: { host: '10.20.30.40' } }),
    record('web', { title: 'GitHub' }),
  ];

  it('drops the selected record from the detail pane once the list no longer shows it', () => {
    const searched = visibleRecords(records, ctx({ search: '10.20.30' }));
    expect(ids(searched)).toEqual(['ip']);
    expect(selectionInList('web', searched)).toBeNull();
    expect(selectionInList('ip', searched)).toBe('ip');
    expect(selectionInList('web', visibleRecords(records, ctx({ search: '服务器' })))).toBeNull();
    expect(selectionInList(null, records)).toBeNull();
  });

  it.each([
    ['', false, '暂无记录', '当前类目还没有记录，点击新增记录开始保存。'],
    ['  ', false, '暂无记录', '当前类目还没有记录，点击新增记录开始保存。'],
    [' zzz ', false, '没有匹配的记录', '没有找到与“zzz”匹配的记录，请换个关键词。'],
    ['', true, '没有匹配的记录', '没有符合当前筛选条件的记录，可以清除筛选后再看。'],
    ['zzz', true, '没有匹配的记录', '没有同时符合“zzz”和当前筛选条件的记录。'],
  ])('search %j, filter %s: %s', (search, filtering, title, hint) => {
    expect(emptyListText(search, filtering)).toEqual({ title, hint });
  });

  it('names an active filter plainly and treats a default filter as none', () => {
    const categories = [category('c-web', '网站')];
    expect(isFilterActive({ ...DEFAULT_FILTER })).toBe(false);
    expect(isFilterActive({ ...DEFAULT_FILTER, timeField: 'created_at' })).toBe(false);
    expect(filterSummary({ ...DEFAULT_FILTER, timeField: 'expires_at' }, categories)).toBe('');
    expect(filterSummary({ ...DEFAULT_FILTER, categoryId: 'c-web', timeRange: 'last_7_days' }, categories)).toBe(
      '已筛选：类目 网站 · 修改时间 最近 7 天',
    );
    expect(
      filterSummary(
        { ...DEFAULT_FILTER, timeField: 'expires_at', timeRange: 'custom', startDate: '2026-06-01', endDate: '' },
        categories,
      ),
    ).toBe('已筛选：到期时间 2026-06-01 至 不限');
  });
});

describe('the sidebar tags', () => {
  const records = [
    record('a', { title: 'A', tags: ['工作', 'Work'] }),
    record('b', { title: 'B', tags: ['工作'] }),
    // A title holding the tag's word is no tag.
    record('c', { title: 'Work notes', tags: [] }),
    record('d', { title: 'D', tags: ['工作', '工作', ' '] }),
  ];
  it('count the records carrying each tag once, blanks left out', () => {
    expect(tagCounts(records)).toEqual([
      ['工作', 3],
      ['Work', 1],
    ]);
  });
  it.each([
    ['Work', ['a']],
    ['工作', ['a', 'b', 'd']],
    ['无此标签', []],
  ])('tag %j lists %j, exactly', (tag, expected) => {
    expect(ids(visibleRecords(records, ctx({ tag, sort: 'last_modified' }))).sort()).toEqual(expected);
  });
  it('narrows the chosen category too, and lists everything without a tag', () => {
    expect(ids(visibleRecords(records, ctx({ tag: null }))).sort()).toEqual(['a', 'b', 'c', 'd']);
    expect(ids(visibleRecords(records, ctx({ tag: '工作', categoryId: 'nope' })))).toEqual([]);
  });
});
