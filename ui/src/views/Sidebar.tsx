import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import * as bridge from '../bridge';
import { PRODUCT_NAME } from '../logic/constants';
import {
  ORGANISER_KINDS,
  ORGANISERS,
  itemsInOrder,
  movedIds,
  type OrganiserItem,
  type OrganiserKind,
} from '../logic/organisers';
import { pageOf, paginate, tagCounts, type MainView } from '../logic/recordList';
import { allReminders } from '../logic/reminders';
import { clampSidebarWidth } from '../logic/storage';
import type { VaultData } from '../logic/types';
import { confirmCommand } from './confirmCommand';
import { searchBoxKey } from './keyboard';
import { HeldInput } from './HeldText';
import { Icon } from './Icon';
import { usePage } from './pageContext';

const SIDEBAR_VIEWS: [MainView, string, string][] = [
  ['password_health', '密码健康', 'heart'],
  ['favorites', '收藏', 'star'],
  ['recent', '最近使用', 'clock'],
  ['reminders', '提醒', 'bell'],
  ['templates', '模板管理', 'layers'],
  ['settings', '设置', 'settings'],
];

/** Items per page of a sidebar section. */
const SECTION_PAGE_SIZE = 10;

interface Props {
  vault: VaultData;
  setVault(vault: VaultData): void;
  reloadVault(): Promise<VaultData>;
  vaultName: string;
  view: MainView;
  /** The picked item of each kind (null: none). */
  picked: Record<OrganiserKind, string | null>;
  /** The tag whose records are listed, or null. */
  tag: string | null;
  onOpenTag(tag: string): void;
  search: string;
  onSearch(text: string): void;
  /** All records, no category or project picked. */
  onOpenAll(): void;
  onOpenView(view: MainView): void;
  onOpenItem(kind: OrganiserKind, id: string): void;
  onItemDeleted(kind: OrganiserKind, id: string): void;
  /** Opens the item's dialog (a new item for null). */
  onEditItem(kind: OrganiserKind, item: OrganiserItem | null): void;
  onLock(): void;
  onHelp(): void;
  onGenerator(): void;
}

/**
 * The record search box. It holds its own text (`HeldInput`): a render of the frame (a save's
 * answer landing) between the box taking a key and the page reading its input event would
 * otherwise write the older text back over the key, and the key would be lost.
 */
export function SearchBox({ search, onSearch }: { search: string; onSearch(text: string): void }) {
  return (
    <label className="search">
      <Icon name="search" size={14} />
      <HeldInput
        type="search"
        autoFocus
        aria-label="搜索记录"
        placeholder="搜索标题、标签或内容"
        value={search}
        onChange={(e) => onSearch(e.target.value)}
        onKeyDown={searchBoxKey}
      />
    </label>
  );
}

/** The frame's left column: search, the views, the categories and projects, lock and tools. */
export function Sidebar(props: Props) {
  const { vault, vaultName, view, picked, search } = props;
  // A walk of every record: once per change of them, not on each keystroke in the search box.
  const { records, reminders, templates } = vault;
  const reminderCount = useMemo(
    () => allReminders({ records, reminders, templates }).length,
    [records, reminders, templates],
  );
  const isAll = view === 'records' && picked.category === null && !picked.project && !props.tag;
  return (
    <nav className="sidebar" aria-label="保险箱导航">
      <div className="sidebar-brand">
        <img src="/brand/quillmar-mark.svg" alt="" width={28} height={28} />
        <div>
          <div className="brand-name">{PRODUCT_NAME}</div>
          <div className="vault-name" title={vaultName}>
            {vaultName}
          </div>
        </div>
      </div>
      <SearchBox search={search} onSearch={props.onSearch} />
      <div className="sidebar-scroll">
        <ul className="nav-list">
          <li>
            <button type="button" className={isAll ? 'active' : ''} onClick={props.onOpenAll}>
              <Icon name="record" /> 全部记录 <span className="count">{vault.records.length}</span>
            </button>
          </li>
          {SIDEBAR_VIEWS.map(([v, label, icon]) => (
            <li key={v}>
              <button type="button" className={view === v ? 'active' : ''} onClick={() => props.onOpenView(v)}>
                <Icon name={icon} /> {label}
                {v === 'reminders' && <span className="count">{reminderCount}</span>}
              </button>
            </li>
          ))}
        </ul>
        {ORGANISER_KINDS.map((kind) => (
          <OrganiserSection
            key={kind}
            kind={kind}
            vault={vault}
            setVault={props.setVault}
            reloadVault={props.reloadVault}
            active={view === 'records' ? picked[kind] : null}
            picked={picked[kind]}
            onOpen={(id) => props.onOpenItem(kind, id)}
            onDeleted={(id) => props.onItemDeleted(kind, id)}
            onEdit={(item) => props.onEditItem(kind, item)}
          />
        ))}
        <TagSection records={vault.records} active={props.tag} onOpen={props.onOpenTag} />
      </div>

      <div className="sidebar-foot">
        <button type="button" className="lock-button" onClick={props.onLock}>
          <Icon name="lock" /> 锁定保险箱
        </button>
        <div className="foot-row">
          <button type="button" className="icon-button" aria-label="帮助" title="帮助" onClick={props.onHelp}>
            <Icon name="help" />
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="设置"
            title="设置"
            onClick={() => props.onOpenView('settings')}
          >
            <Icon name="settings" />
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="打开密码和口令生成器"
            title="打开密码和口令生成器"
            onClick={props.onGenerator}
          >
            <Icon name="dice" />
          </button>
        </div>
      </div>
    </nav>
  );
}

interface SectionProps {
  kind: OrganiserKind;
  vault: VaultData;
  setVault(vault: VaultData): void;
  reloadVault(): Promise<VaultData>;
  /** The item shown as active (picked while the record list is shown). */
  active: string | null;
  /** The picked item, whichever view is shown; its page of the section is the one shown. */
  picked: string | null;
  onOpen(id: string): void;
  onDeleted(id: string): void;
  onEdit(item: OrganiserItem | null): void;
}

/** One kind's section: its items a page at a time, each opened, edited, deleted or dragged into place. */
function OrganiserSection({
  kind,
  vault,
  setVault,
  reloadVault,
  active,
  picked,
  onOpen,
  onDeleted,
  onEdit,
}: SectionProps) {
  const page = usePage();
  const org = ORGANISERS[kind];
  const [sectionPage, setSectionPage] = useState(1);
  // While an item is dragged, hidden empty items show so that they can be dropped on.
  const [reordering, setReordering] = useState(false);
  const dragged = useRef<string | null>(null);

  const items = org.items(vault);
  // Counted in one pass per list of records, not once per item and render.
  const counts = useMemo(() => {
    const byId = new Map<string, number>();
    for (const r of vault.records) {
      const id = r[org.recordKey];
      byId.set(id, (byId.get(id) ?? 0) + 1);
    }
    return byId;
  }, [vault.records, org.recordKey]);
  const recordCount = (id: string) => counts.get(id) ?? 0;
  const visible = org.hidesEmpty
    ? items.filter((i) => page.prefs.showEmptyCategories || reordering || i.id === picked || recordCount(i.id) > 0)
    : items;
  const paged = paginate(visible, SECTION_PAGE_SIZE, sectionPage);

  // The page follows the picked item when the pick changes, not when the list does.
  const visibleNow = useRef(visible);
  visibleNow.current = visible;
  useEffect(() => {
    const i = visibleNow.current.findIndex((item) => item.id === picked);
    if (i >= 0) setSectionPage(pageOf(i, SECTION_PAGE_SIZE));
  }, [picked]);

  const remove = async (item: OrganiserItem) => {
    if (recordCount(item.id) > 0) {
      page.setStatus(org.remove.onlyEmpty);
      return;
    }
    await confirmCommand(page, reloadVault, {
      title: org.texts.remove,
      message: org.remove.message(item.name),
      confirmLabel: '删除',
      command: org.remove.command,
      args: org.remove.args(item.id),
      done: org.remove.done,
      failed: org.remove.onlyEmpty,
      after: () => onDeleted(item.id),
    });
  };

  const reorder = async (fromId: string, toId: string) => {
    const ids = movedIds(
      items.map((i) => i.id),
      fromId,
      toId,
    );
    if (!ids) return;
    const previous = vault;
    setVault(org.withItems(vault, itemsInOrder(items, ids)));
    try {
      await bridge.invoke(org.reorder.command, org.reorder.args(ids));
      page.setStatus(org.reorder.done);
    } catch {
      setVault(previous);
      page.setStatus(org.reorder.failed);
    }
  };

  const dropTarget = (id: string) => ({
    onDragOver: (e: React.DragEvent) => {
      if (dragged.current !== null) e.preventDefault();
    },
    onDrop: (e: React.DragEvent) => {
      e.preventDefault();
      const from = dragged.current;
      dragged.current = null;
      setReordering(false);
      if (from !== null) void reorder(from, id);
    },
  });

  return (
    <>
      <div className="section-head">
        <h3>{org.label}</h3>
        <button
          type="button"
          className="icon-button"
          aria-label={org.texts.add}
          title={org.texts.add}
          onClick={() => onEdit(null)}
        >
          <Icon name="plus" size={14} />
        </button>
      </div>
      <ul className="nav-list">
        {paged.items.map((item) => (
          <li key={item.id} className="nav-item" {...dropTarget(item.id)}>
            <span
              className="drag-handle"
              draggable
              role="button"
              aria-label={`拖动排序 ${item.name}`}
              title="拖动排序"
              onDragStart={(e) => {
                dragged.current = item.id;
                e.dataTransfer.effectAllowed = 'move';
                if (org.hidesEmpty) setReordering(true);
              }}
              onDragEnd={() => {
                dragged.current = null;
                setReordering(false);
              }}
            >
              <Icon name="grip" size={14} />
            </span>
            <button type="button" className={active === item.id ? 'active' : ''} onClick={() => onOpen(item.id)}>
              <Icon name={org.icon(item, vault.templates)} /> {item.name}
              <span className="count">{recordCount(item.id)}</span>
            </button>
            <span className="item-actions">
              <button
                type="button"
                className="icon-button"
                aria-label={`${org.texts.edit} ${item.name}`}
                title={org.texts.edit}
                onClick={() => onEdit(item)}
              >
                ✎
              </button>
              <button
                type="button"
                className="icon-button"
                aria-label={`${org.texts.remove} ${item.name}`}
                title={org.texts.remove}
                onClick={() => void remove(item)}
              >
                ×
              </button>
            </span>
          </li>
        ))}
        {org.emptyText && items.length === 0 && <li className="hint pad">{org.emptyText}</li>}
      </ul>
      <MiniPager what={org.label} page={paged.page} pages={paged.pages} onPage={setSectionPage} />
    </>
  );
}

/** The tags the records carry: one opens the records that carry it. */
export function TagSection({
  records,
  active,
  onOpen,
}: {
  records: VaultData['records'];
  active: string | null;
  onOpen(tag: string): void;
}) {
  // Counted once per change of the records, not at every redraw of the sidebar.
  const tags = useMemo(() => tagCounts(records), [records]);
  const [sectionPage, setSectionPage] = useState(1);
  const paged = paginate(tags, SECTION_PAGE_SIZE, sectionPage);
  return (
    <>
      <div className="section-head">
        <h3>标签</h3>
      </div>
      <ul className="nav-list" data-testid="tag-list">
        {paged.items.map(([tag, count]) => (
          <li key={tag} className="nav-item">
            <button type="button" className={active === tag ? 'active' : ''} onClick={() => onOpen(tag)}>
              <Icon name="tag" /> {tag}
              <span className="count">{count}</span>
            </button>
          </li>
        ))}
        {tags.length === 0 && <li className="hint pad">还没有标签：在记录中填写标签后会列在这里。</li>}
      </ul>
      <MiniPager what="标签" page={paged.page} pages={paged.pages} onPage={setSectionPage} />
    </>
  );
}

function MiniPager({
  what,
  page,
  pages,
  onPage,
}: {
  what: string;
  page: number;
  pages: number;
  onPage(page: number): void;
}) {
  if (pages <= 1) return null;
  return (
    <div className="mini-pager">
      <button type="button" aria-label={`${what}上一页`} disabled={page <= 1} onClick={() => onPage(page - 1)}>
        ‹
      </button>
      <span>
        {page} / {pages}
      </span>
      <button type="button" aria-label={`${what}下一页`} disabled={page >= pages} onClick={() => onPage(page + 1)}>
        ›
      </button>
    </div>
  );
}

/** The handle between the sidebar and the workspace: drag it, or use the arrow keys. */
export function SidebarResizeHandle() {
  const page = usePage();
  const { setPrefs } = page;
  const resizing = useRef<{ x: number; width: number } | null>(null);
  const onResizeMove = useCallback(
    (e: PointerEvent) => {
      if (!resizing.current) return;
      setPrefs({ sidebarWidth: clampSidebarWidth(resizing.current.width + e.clientX - resizing.current.x) });
    },
    [setPrefs],
  );
  useEffect(() => {
    const up = () => (resizing.current = null);
    window.addEventListener('pointermove', onResizeMove);
    window.addEventListener('pointerup', up);
    return () => {
      window.removeEventListener('pointermove', onResizeMove);
      window.removeEventListener('pointerup', up);
    };
  }, [onResizeMove]);
  return (
    <div
      className="resize-handle"
      role="separator"
      aria-orientation="vertical"
      aria-label="调整侧栏宽度"
      aria-valuemin={220}
      aria-valuemax={460}
      aria-valuenow={page.prefs.sidebarWidth}
      tabIndex={0}
      onPointerDown={(e) => {
        resizing.current = { x: e.clientX, width: page.prefs.sidebarWidth };
      }}
      onKeyDown={(e) => {
        if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
          e.preventDefault();
          page.setPrefs({
            sidebarWidth: clampSidebarWidth(page.prefs.sidebarWidth + (e.key === 'ArrowRight' ? 16 : -16)),
          });
        }
      }}
    />
  );
}
