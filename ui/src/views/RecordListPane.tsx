import { useEffect, useMemo, useState } from 'react';
import { categoryIcon, templateColors } from '../logic/catalog';
import { formatPastTime } from '../logic/format';
import {
  DEFAULT_FILTER,
  PAGE_SIZES,
  emptyListText,
  filterSummary,
  isFilterActive,
  listHeader,
  paginate,
  ListSearch,
  indexAhead,
  narrowRecords,
  searchDelay,
  sortRecords,
  validateFilter,
  type AdvancedFilter,
  type MainView,
  type Page,
  type SortMode,
} from '../logic/recordList';
import type { VaultData, VaultRecord } from '../logic/types';
import { Icon } from './Icon';
import { usePage } from './pageContext';
import { recordListKey } from './keyboard';
import { DateInput } from './DateInput';

function summaryOf(record: VaultRecord): string {
  for (const key of ['url', 'username', 'host', 'address', 'account_email', 'provider']) {
    const v = record.fields[key];
    if (v && v.trim() !== '') return v;
  }
  return '';
}

export interface RecordList {
  search: string;
  setSearch(text: string): void;
  filter: AdvancedFilter;
  setFilter(filter: AdvancedFilter): void;
  sort: SortMode;
  setSort(sort: SortMode): void;
  pageSize: number;
  setPageSize(size: number): void;
  setListPage(page: number): void;
  /** The records the list shows, in its order. */
  list: VaultRecord[];
  paged: Page<VaultRecord>;
}

/**
 * The record list of a view: searched, filtered and sorted, a page at a time. Any change of what
 * is listed goes back to the first page.
 */
export function useRecordList(
  vault: VaultData,
  view: MainView,
  categoryId: string,
  projectId: string | null,
  tag: string | null = null,
): RecordList {
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<AdvancedFilter>(DEFAULT_FILTER);
  const [sort, setSort] = useState<SortMode>('latest');
  const [pageSize, setPageSize] = useState(10);
  const [listPage, setListPage] = useState(1);
  const { records, templates } = vault;
  // The box shows every key at once; in a large vault the list follows once typing rests.
  const delay = searchDelay(records.length, search);
  const [restedSearch, setRestedSearch] = useState('');
  useEffect(() => {
    if (delay === 0) {
      // A cleared box: the next key in a large vault must not show the search before it.
      if (search.trim() === '') setRestedSearch(search);
      return;
    }
    const timer = setTimeout(() => setRestedSearch(search), delay);
    return () => clearTimeout(timer);
  }, [search, delay]);
  const appliedSearch = delay === 0 ? search : restedSearch;
  useEffect(() => indexAhead(records), [records]);
  // Sorted once per list and order, narrowed once per view and filter; a key then only searches
  // what is left, and a key that extends the text only what the last one found.
  const sorted = useMemo(() => sortRecords(records, sort, templates, new Date()), [records, sort, templates]);
  const searched = useMemo(
    () =>
      new ListSearch(
        narrowRecords(sorted, { view, categoryId, projectId, tag, filter, sort, templates, now: new Date() }),
      ),
    [sorted, view, categoryId, projectId, tag, filter, sort, templates],
  );
  const list = useMemo(() => searched.find(appliedSearch), [searched, appliedSearch]);
  const paged = paginate(list, pageSize, listPage);
  useEffect(() => setListPage(1), [view, categoryId, projectId, tag, pageSize, sort, appliedSearch]);
  return { search, setSearch, filter, setFilter, sort, setSort, pageSize, setPageSize, setListPage, list, paged };
}

interface Props {
  vault: VaultData;
  records: RecordList;
  selectedId: string | null;
  onSelect(record: VaultRecord): void;
}

/** The list pane: sort, page size and the advanced filter over the cards of the listed records. */
export function RecordListPane({ vault, records, selectedId, onSelect }: Props) {
  const page = usePage();
  const { search, filter, setFilter, sort, setSort, pageSize, setPageSize, setListPage, paged } = records;
  const { categories, projects, templates } = vault;
  const [filterDraft, setFilterDraft] = useState<AdvancedFilter>(DEFAULT_FILTER);
  const [showFilter, setShowFilter] = useState(false);
  return (
    <section className="list-pane" aria-label="记录列表">
      <div className="list-tools">
        <select aria-label="排序方式" value={sort} onChange={(e) => setSort(e.target.value as SortMode)}>
          <option value="latest">最新创建</option>
          <option value="view_count">查看次数</option>
          <option value="last_modified">最近修改</option>
          <option value="expires_at">到期时间</option>
        </select>
        <select aria-label="每页条数" value={pageSize} onChange={(e) => setPageSize(Number(e.target.value))}>
          {PAGE_SIZES.map((n) => (
            <option key={n} value={n}>
              {n} 条/页
            </option>
          ))}
        </select>
        <button
          type="button"
          className={isFilterActive(filter) ? 'filter-on' : ''}
          aria-expanded={showFilter}
          onClick={() => {
            setFilterDraft(filter);
            setShowFilter((s) => !s);
          }}
        >
          高级筛选
        </button>
      </div>
      {isFilterActive(filter) && (
        <div className="filter-active" role="note">
          <span>{filterSummary(filter, categories)}</span>
          <button
            type="button"
            className="link-button"
            onClick={() => {
              setFilter(DEFAULT_FILTER);
              setFilterDraft(DEFAULT_FILTER);
            }}
          >
            清除筛选
          </button>
        </div>
      )}
      {showFilter && (
        <form
          noValidate
          className="filter-box"
          aria-label="高级筛选"
          onSubmit={(e) => {
            e.preventDefault();
            const problem = validateFilter(filterDraft);
            if (problem) {
              page.setStatus(problem);
              return;
            }
            setFilter(filterDraft);
            setListPage(1);
            setShowFilter(false);
          }}
        >
          <label>
            类目
            <select
              value={filterDraft.categoryId}
              onChange={(e) => setFilterDraft({ ...filterDraft, categoryId: e.target.value })}
            >
              <option value="all">全部类目</option>
              {categories.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
          </label>
          <label>
            时间字段
            <select
              value={filterDraft.timeField}
              onChange={(e) =>
                setFilterDraft({ ...filterDraft, timeField: e.target.value as AdvancedFilter['timeField'] })
              }
            >
              <option value="updated_at">修改时间</option>
              <option value="created_at">创建时间</option>
              <option value="expires_at">到期时间</option>
            </select>
          </label>
          <label>
            时间范围
            <select
              value={filterDraft.timeRange}
              onChange={(e) =>
                setFilterDraft({ ...filterDraft, timeRange: e.target.value as AdvancedFilter['timeRange'] })
              }
            >
              <option value="all">全部时间</option>
              <option value="today">今天</option>
              <option value="last_7_days">最近 7 天</option>
              <option value="last_30_days">最近 30 天</option>
              <option value="custom">自定义</option>
            </select>
          </label>
          {filterDraft.timeRange === 'custom' && (
            <>
              <label>
                开始日期
                <DateInput
                  label="开始日期"
                  value={filterDraft.startDate}
                  onChange={(next) => setFilterDraft({ ...filterDraft, startDate: next })}
                />
              </label>
              <label>
                结束日期
                <DateInput
                  label="结束日期"
                  value={filterDraft.endDate}
                  onChange={(next) => setFilterDraft({ ...filterDraft, endDate: next })}
                />
              </label>
            </>
          )}
          <div className="row-actions">
            <button
              type="button"
              onClick={() => {
                setFilter(DEFAULT_FILTER);
                setFilterDraft(DEFAULT_FILTER);
                setShowFilter(false);
              }}
            >
              重置
            </button>
            <button type="submit" className="primary">
              应用
            </button>
          </div>
        </form>
      )}
      <div className="list-header">{listHeader(paged)}</div>
      {paged.total === 0 ? (
        <div className="empty-list">
          <strong>{emptyListText(search, isFilterActive(filter)).title}</strong>
          <p>{emptyListText(search, isFilterActive(filter)).hint}</p>
        </div>
      ) : (
        <ul className="record-cards" onKeyDown={recordListKey}>
          {paged.items.map((r) => {
            const template = templates.find((t) => t.id === r.template_id);
            const category = categories.find((c) => c.id === r.category_id);
            const project = projects.find((p) => p.id === r.project_id);
            const colors = templateColors(template);
            return (
              <li key={r.id}>
                <button
                  type="button"
                  className={`record-card${r.id === selectedId ? ' selected' : ''}`}
                  aria-current={r.id === selectedId}
                  onClick={() => onSelect(r)}
                >
                  <span
                    className="record-icon"
                    style={{ color: colors.color, background: colors.soft, borderColor: colors.border }}
                  >
                    <Icon name={category ? categoryIcon(category, templates) : 'record'} />
                  </span>
                  <span className="record-text">
                    <span className="record-title">
                      {r.title || '未命名记录'}
                      {r.favorite && <span className="badge star">收藏</span>}
                    </span>
                    <span className="record-sub">
                      {template?.name ?? '未知模板'}
                      {summaryOf(r) ? ` · ${summaryOf(r)}` : ''}
                    </span>
                    <span className="record-meta">
                      {category?.name ?? '未分类'}
                      {project ? ` · ${project.name}` : ''} · {`查看 ${r.view_count ?? 0}`} ·{' '}
                      {formatPastTime(r.updated_at)}
                    </span>
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {paged.pages > 1 && (
        <div className="pager">
          <button
            type="button"
            aria-label="上一页"
            disabled={paged.page <= 1}
            onClick={() => setListPage(paged.page - 1)}
          >
            ‹
          </button>
          <span>
            {paged.page} / {paged.pages}
          </span>
          <button
            type="button"
            aria-label="下一页"
            disabled={paged.page >= paged.pages}
            onClick={() => setListPage(paged.page + 1)}
          >
            ›
          </button>
        </div>
      )}
    </section>
  );
}
