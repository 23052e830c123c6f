// Categories and projects, the two kinds the sidebar files records under: one row each, so that
// listing, saving, deleting and reordering them is written once.
import { categoryIcon } from './catalog';
import type { Category, Project, Template, VaultData } from './types';

export type OrganiserKind = 'category' | 'project';
export type OrganiserItem = Category | Project;

export interface Organiser {
  /** The sidebar section's heading. */
  label: string;
  /** The record member that names an item of this kind. */
  recordKey: 'category_id' | 'project_id';
  items(vault: VaultData): OrganiserItem[];
  /** The vault with this kind's items replaced. */
  withItems(vault: VaultData, items: OrganiserItem[]): VaultData;
  icon(item: OrganiserItem, templates: Template[]): string;
  /** Items without records are hidden (unless the user shows them, or one is being dragged). */
  hidesEmpty: boolean;
  /** Picking an item shows its overview rather than a record; a new item is picked at once. */
  hasOverview: boolean;
  /** The line of an empty section, if it shows one. */
  emptyText: string | null;
  texts: { add: string; edit: string; remove: string };
  save: {
    command(existing: OrganiserItem | null): string;
    args(existing: OrganiserItem | null, values: object): object;
    added: string;
    saved: string;
    failed: string;
  };
  remove: {
    command: string;
    args(id: string): object;
    message(name: string): string;
    done: string;
    /** Also the answer when the core refuses: only an item without records can go. */
    onlyEmpty: string;
  };
  reorder: { command: string; args(ids: string[]): object; done: string; failed: string };
}

export const ORGANISERS: Record<OrganiserKind, Organiser> = {
  category: {
    label: '类目',
    recordKey: 'category_id',
    items: (vault) => vault.categories,
    withItems: (vault, items) => ({ ...vault, categories: items as Category[] }),
    icon: (item, templates) => categoryIcon(item as Category, templates),
    hidesEmpty: true,
    hasOverview: false,
    emptyText: null,
    texts: { add: '新增类目', edit: '编辑类目', remove: '删除类目' },
    save: {
      command: (existing) => (existing ? 'rename_category' : 'add_category'),
      args: (existing, values) => ({ category: existing ? { ...values, id: existing.id } : values }),
      added: '类目已新增',
      saved: '类目已保存',
      failed: '类目保存失败',
    },
    remove: {
      command: 'delete_category',
      args: (id) => ({ categoryId: id }),
      message: (name) => `确认删除类目「${name}」？`,
      done: '类目已删除',
      onlyEmpty: '只能删除空类目',
    },
    reorder: {
      command: 'reorder_categories',
      args: (ids) => ({ categoryIds: ids }),
      done: '类目顺序已保存',
      failed: '类目排序保存失败',
    },
  },
  project: {
    label: '项目',
    recordKey: 'project_id',
    items: (vault) => vault.projects,
    withItems: (vault, items) => ({ ...vault, projects: items as Project[] }),
    icon: () => 'folder',
    hidesEmpty: false,
    hasOverview: true,
    emptyText: '暂无项目',
    texts: { add: '新增项目', edit: '编辑项目', remove: '删除项目' },
    save: {
      command: (existing) => (existing ? 'update_project' : 'add_project'),
      args: (existing, values) => ({ project: existing ? { ...existing, ...values } : values }),
      added: '项目已新增',
      saved: '项目已保存',
      failed: '项目保存失败',
    },
    remove: {
      command: 'delete_project',
      args: (id) => ({ projectId: id }),
      message: (name) => `确认删除项目「${name}」？`,
      done: '项目已删除',
      onlyEmpty: '只能删除空项目',
    },
    reorder: {
      command: 'reorder_projects',
      args: (ids) => ({ projectIds: ids }),
      done: '项目顺序已保存',
      failed: '项目排序保存失败',
    },
  },
};

export const ORGANISER_KINDS: OrganiserKind[] = ['category', 'project'];

/** `ids` with `fromId` moved to the place of `toId`; null when there is nothing to move. */
export function movedIds(ids: string[], fromId: string, toId: string): string[] | null {
  if (fromId === toId) return null;
  const from = ids.indexOf(fromId);
  const to = ids.indexOf(toId);
  if (from < 0 || to < 0) return null;
  const next = [...ids];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

/** The kind's items in the order of `ids`, numbered in that order. */
export function itemsInOrder(items: OrganiserItem[], ids: string[]): OrganiserItem[] {
  return ids.map((id, i) => ({ ...items.find((item) => item.id === id)!, sort_order: i }));
}
