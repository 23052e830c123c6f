import type { MainView } from '../../logic/recordList';
import type { VaultData } from '../../logic/types';
import { Icon } from '../Icon';

const VIEW_TITLES: Partial<Record<MainView, string>> = {
  favorites: '收藏',
  recent: '最近使用',
  templates: '模板管理',
  password_health: '密码健康',
  reminders: '提醒',
  drafts: '未完成记录',
  recycle_bin: '回收站',
  login_history: '登录历史',
  settings: '设置',
};

interface Props {
  vault: VaultData;
  view: MainView;
  isListView: boolean;
  categoryId: string;
  projectId: string | null;
  tag?: string | null;
  onOpenView(view: MainView): void;
  onNewRecord(): void;
}

/** The workspace's title and its links to drafts, the bin and the login history. */
export function FrameHeader({ vault, view, isListView, categoryId, projectId, tag, onOpenView, onNewRecord }: Props) {
  const { categories, projects } = vault;
  const recordsTitle =
    view === 'favorites'
      ? '收藏'
      : view === 'recent'
        ? '最近使用'
        : tag
          ? `标签：${tag}`
          : projectId
            ? (projects.find((p) => p.id === projectId)?.name ?? '全部记录')
            : categoryId !== 'all'
              ? (categories.find((c) => c.id === categoryId)?.name ?? '全部记录')
              : '全部记录';

  return (
    <header className="frame-header">
      <h1>{isListView ? recordsTitle : VIEW_TITLES[view]}</h1>
      <div className="header-links">
        <button type="button" className={view === 'drafts' ? 'active' : ''} onClick={() => onOpenView('drafts')}>
          <Icon name="draft" /> 未完成记录 <span className="count">{vault.drafts.length}</span>
        </button>
        <button
          type="button"
          className={view === 'recycle_bin' ? 'active' : ''}
          onClick={() => onOpenView('recycle_bin')}
        >
          <Icon name="trash" /> 回收站 <span className="count">{vault.recycle_bin.length}</span>
        </button>
        <button
          type="button"
          className={view === 'login_history' ? 'active' : ''}
          onClick={() => onOpenView('login_history')}
        >
          <Icon name="history" /> 登录历史
        </button>
        {isListView && (
          <button type="button" className="primary new-record" onClick={onNewRecord}>
            <Icon name="plus" /> 新增记录
          </button>
        )}
      </div>
    </header>
  );
}
