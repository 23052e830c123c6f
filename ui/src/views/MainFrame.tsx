import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import * as bridge from '../bridge';
import { categoryIcon, templateAndCategory, templateColors, templateTypeForCategoryName } from '../logic/catalog';
import { PRODUCT_NAME } from '../logic/constants';
import { DraftAutosave } from '../logic/draftAutosave';
import { formatTime } from '../logic/format';
import {
  draftPayload, formFingerprint, formFromDraft, formFromRecord, isSecretMarkerKey, newRecordForm, recordPayload,
  validateForm, hasStoredSecret, type RecordForm,
} from '../logic/recordForm';
import {
  DEFAULT_FILTER, PAGE_SIZES, emptyListText, filterSummary, isFilterActive, listHeader, pageOf, paginate, selectionInList,
  validateFilter, visibleRecords, type AdvancedFilter, type MainView, type SortMode,
} from '../logic/recordList';
import { allReminders } from '../logic/reminders';
import { clampSidebarWidth } from '../logic/storage';
import type { Category, Project, VaultData, VaultDraft, VaultRecord } from '../logic/types';
import { CategoryDialog, GeneratorDialog, HelpDialog, ProjectDialog } from './Dialogs';
import { Icon } from './Icon';
import { NotAvailablePanel } from './Modal';
import { confirmCommand } from './confirmCommand';
import { DraftsView, LoginHistoryView, RecycleBinView, RemindersView } from './Organisation';
import { RecordEditor, isSecretField } from './RecordEditor';
import { SettingsView, useCloudTotpRequests } from './SettingsView';
import { TemplatesView } from './TemplatesView';
import { revealKey, usePage, type UnsavedEdits } from './pageContext';

interface Props {
  vault: VaultData;
  setVault(vault: VaultData): void;
  reloadVault(): Promise<VaultData>;
  vaultName: string;
  /** Hosted automatic sync is on; switching iCloud sync on is refused meanwhile. */
  hostedAutoSync: boolean;
  status: string;
  /** The clipboard countdown, shown apart from the status so neither hides the other. */
  clipboardCountdown: string;
  lock(): Promise<void>;
  /** The open vault's path as the page opened it. */
  vaultPath: string;
  /** Ends the session without the lock button's questions (after a backup restore). */
  endSession(reason: string): Promise<void>;
}

interface EditorState {
  form: RecordForm;
  start: string;
  draftId: string;
}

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

const SIDEBAR_VIEWS: [MainView, string, string][] = [
  ['password_health', '密码健康', 'heart'],
  ['favorites', '收藏', 'star'],
  ['recent', '最近使用', 'clock'],
  ['reminders', '提醒', 'bell'],
  ['templates', '模板管理', 'layers'],
  ['settings', '设置', 'settings'],
];

const QUICK_KINDS: [string, string, string[]][] = [
  ['域名/网站', '网站', ['website']],
  ['服务器', '服务器', ['server']],
  ['数据库', '数据库', ['database']],
  ['API Key', 'API', ['api_key']],
  ['支付/银行卡', '银行卡', ['bank_card']],
  ['证件', '证件', ['document']],
];

const URL_KEY = /url|website|site|link|网址|链接/i;

function isLongText(field: { key: string; label: string; field_type: string }) {
  return field.field_type === 'textarea' || /content|notes|description/i.test(field.key) || /内容|备注|说明/.test(field.label);
}

function withScheme(url: string) {
  return /^https?:\/\//i.test(url) ? url : `https://${url}`;
}

function summaryOf(record: VaultRecord): string {
  for (const key of ['url', 'username', 'host', 'address', 'account_email', 'provider']) {
    const v = record.fields[key];
    if (v && v.trim() !== '') return v;
  }
  return '';
}

export function MainFrame({ vault, setVault, reloadVault, vaultName, hostedAutoSync, status, clipboardCountdown, lock, vaultPath, endSession }: Props) {
  const page = usePage();
  const busyRef = useRef(page.busy.busy);
  busyRef.current = page.busy.busy;
  const vaultRef = useRef(vault);
  vaultRef.current = vault;
  // Drafts change in the core without a reload; keep the page's list (and its count) in step.
  const setDrafts = (update: (drafts: VaultDraft[]) => VaultDraft[]) => {
    const v = vaultRef.current;
    const next = { ...v, drafts: update(v.drafts) };
    vaultRef.current = next;
    setVault(next);
  };
  const [view, setView] = useState<MainView>('records');
  const [categoryId, setCategoryId] = useState('all');
  const [projectId, setProjectId] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<AdvancedFilter>(DEFAULT_FILTER);
  const [filterDraft, setFilterDraft] = useState<AdvancedFilter>(DEFAULT_FILTER);
  const [showFilter, setShowFilter] = useState(false);
  const [sort, setSort] = useState<SortMode>('latest');
  const [pageSize, setPageSize] = useState(10);
  const [listPage, setListPage] = useState(1);
  const [selectedId, setSelectedId] = useState<string | null>(vault.records[0]?.id ?? null);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const editorRef = useRef(editor);
  editorRef.current = editor;
  // Where focus was when the editor opened; it goes back there when the editor closes.
  const editorOpener = useRef<HTMLElement | null>(null);
  const openEditor = (state: EditorState) => {
    if (!editorRef.current) {
      const active = document.activeElement;
      editorOpener.current = active instanceof HTMLElement && active !== document.body ? active : null;
    }
    setEditor(state);
  };
  const editorOpen = editor !== null;
  useEffect(() => {
    if (editorOpen) return undefined;
    const frame = requestAnimationFrame(() => {
      const active = document.activeElement;
      // Focus the user moved on purpose (another record, a view) stays where it is.
      if (active && active !== document.body && active.isConnected) return;
      const opener = editorOpener.current;
      editorOpener.current = null;
      const target =
        (opener?.isConnected ? opener : null) ??
        document.querySelector<HTMLElement>('.detail-pane .edit-record') ??
        document.querySelector<HTMLElement>('.frame-header .new-record');
      target?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [editorOpen]);
  const [focusField, setFocusField] = useState<{ key: string; seq: number } | null>(null);
  const [dialog, setDialog] = useState<
    | { kind: 'help' }
    | { kind: 'generator'; fieldKey?: string }
    | { kind: 'category'; category: Category | null }
    | { kind: 'project'; project: Project | null }
    | null
  >(null);
  const [catPage, setCatPage] = useState(1);
  const [projPage, setProjPage] = useState(1);
  const [reordering, setReordering] = useState(false);
  const dragItem = useRef<{ kind: 'category' | 'project'; id: string } | null>(null);
  const [templateDirty, setTemplateDirty] = useState<{ dirty: boolean; discard: () => void }>({ dirty: false, discard: () => {} });
  const settingsEdits = useRef<UnsavedEdits | null>(null);

  // Unsaved edits for the window close and view changes.
  useEffect(() => {
    page.registerUnsaved({
      kind: () => {
        const e = editorRef.current;
        if (e && formFingerprint(e.form) !== e.start) return 'record';
        if (templateDirty.dirty) return 'template';
        if (settingsEdits.current?.kind()) return 'settings';
        return null;
      },
      discard: () => {
        const e = editorRef.current;
        if (e) setEditor(null);
        templateDirty.discard();
        settingsEdits.current?.discard();
      },
    });
  });
  useEffect(() => () => page.registerUnsaved(null), []); // eslint-disable-line react-hooks/exhaustive-deps

  // A hosted-sync action that needs the authenticator code opens settings at its input.
  const [cloudTotpRequest, cloudTotpHandled] = useCloudTotpRequests(async () => {
    if (view !== 'settings' && !(await page.confirmLeave())) return false;
    setView('settings');
    setEditor(null);
    return true;
  });

  // ---- draft autosave ----
  const autosave = useMemo(() => {
    if (!editor) return null;
    return new DraftAutosave(
      {
        form: () => editorRef.current!.form,
        startFingerprint: () => editorRef.current!.start,
        isBusy: () => busyRef.current,
        saveDraft: async (draftId, form) => {
          const template = vault.templates.find((t) => t.id === form.template_id);
          const saved = await bridge.invoke<VaultDraft>('save_draft', { draft: draftPayload(form, draftId, template) });
          setEditor((e) => (e ? { ...e, draftId: saved.id } : e));
          setDrafts((drafts) => [...drafts.filter((d) => d.id !== saved.id), { ...saved, fields: {} }]);
          return saved;
        },
        deleteDraft: async (draftId) => {
          await bridge.invoke('delete_draft', { draftId });
          setEditor((e) => (e ? { ...e, draftId: '' } : e));
          setDrafts((drafts) => drafts.filter((d) => d.id !== draftId));
        },
        setStatus: page.setStatus,
      },
      editor.draftId,
    );
    // A new saver per editing session; it reads the current form through the ref.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editor === null, editor?.start]);
  useEffect(() => () => autosave?.stop(), [autosave]);

  const categories = vault.categories;
  const projects = vault.projects;
  const templates = vault.templates;
  const ctx = { view, categoryId, projectId, search, filter, sort, templates, now: new Date() };
  const list = useMemo(
    () => visibleRecords(vault.records, ctx),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [vault.records, view, categoryId, projectId, search, filter, sort, templates],
  );
  const paged = paginate(list, pageSize, listPage);
  const selected = vault.records.find((r) => r.id === selectedId) ?? null;

  useEffect(() => setListPage(1), [view, categoryId, projectId, pageSize, sort, search]);
  // A search, filter or view change that leaves the selected record out of the list clears the
  // detail pane (an open editor keeps its record).
  useEffect(() => {
    if (editorRef.current) return;
    setSelectedId((id) => selectionInList(id, list));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [view, categoryId, projectId, search, filter]);
  useEffect(() => {
    if (selectedId && !vault.records.some((r) => r.id === selectedId)) setSelectedId(null);
  }, [vault.records, selectedId]);

  const recordCount = (pred: (r: VaultRecord) => boolean) => vault.records.filter(pred).length;
  const visibleCategories = categories.filter(
    (c) => page.prefs.showEmptyCategories || reordering || c.id === categoryId || recordCount((r) => r.category_id === c.id) > 0,
  );
  const catPaged = paginate(visibleCategories, 10, catPage);
  const projPaged = paginate(projects, 10, projPage);
  useEffect(() => {
    const i = visibleCategories.findIndex((c) => c.id === categoryId);
    if (i >= 0) setCatPage(pageOf(i, 10));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [categoryId]);
  useEffect(() => {
    const i = projects.findIndex((p) => p.id === projectId);
    if (i >= 0) setProjPage(pageOf(i, 10));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId]);

  const backupSuffix = () => {
    const remote = vault.backup_settings.remote;
    if (!(remote.enabled && remote.automatic && remote.trigger === 'on_change')) return '';
    return remote.pending ? '；远程版本待网络恢复后自动补传' : '；远程版本已自动备份';
  };
  const isTemporaryRemote = (vault.server_sync as Record<string, unknown>).remote_session === true;

  const refreshBackups = () => {
    const dir = vault.backup_settings.local.backup_dir;
    if (dir) bridge.invoke('list_encrypted_backups', { backupDir: dir }).catch(() => {});
  };

  // ---- navigation ----
  const go = async (next: () => void) => {
    if (!(await page.confirmLeave())) return;
    next();
  };

  const openView = (v: MainView) =>
    void go(() => {
      setView(v);
      setEditor(null);
      if (v === 'records' || v === 'favorites' || v === 'recent') {
        if (v !== 'records') {
          setCategoryId('all');
          setProjectId(null);
        }
      }
    });

  const selectRecord = (record: VaultRecord) =>
    void go(() => {
      const other = record.id !== selectedId;
      setSelectedId(record.id);
      setEditor(null);
      page.forgetRevealed();
      if (other) {
        bridge
          .invoke<VaultRecord>('increment_record_view_count', { recordId: record.id })
          .then((updated) => {
            if (!updated || typeof updated !== 'object') return;
            setVault({ ...vault, records: vault.records.map((r) => (r.id === record.id ? { ...r, view_count: updated.view_count } : r)) });
          })
          .catch(() => {});
      }
    });

  const startNew = (categoryOverride?: string) =>
    void go(() => {
      const form = newRecordForm(vault, categoryOverride ?? categoryId, projectId);
      if (view !== 'records') setView('records');
      openEditor({ form, start: formFingerprint(form), draftId: '' });
    });

  const startEdit = async (record: VaultRecord) => {
    try {
      const full = await bridge.invoke<VaultRecord>('get_record_for_edit', { recordId: record.id });
      const form = formFromRecord(full, vault);
      openEditor({ form, start: formFingerprint(form), draftId: '' });
    } catch (e) {
      page.setStatus(`无法打开编辑：${bridge.errorText(e)}`);
    }
  };

  const changeForm = (form: RecordForm) => {
    setEditor((e) => (e ? { ...e, form } : e));
    editorRef.current = editorRef.current ? { ...editorRef.current, form } : null;
    autosave?.changed();
  };

  const saveRecord = async () => {
    const e = editorRef.current;
    if (!e) return;
    const problem = validateForm(e.form, vault);
    if (problem) {
      page.setStatus(problem.message);
      if (problem.fieldKey) setFocusField({ key: problem.fieldKey, seq: Date.now() });
      return;
    }
    const template = templates.find((t) => t.id === e.form.template_id);
    await page.run('正在加密保存...', async () => {
      try {
        const saved = await bridge.invoke<VaultRecord>(e.form.id ? 'update_record' : 'add_record', {
          record: recordPayload(e.form, template),
        });
        autosave?.stop();
        const draftId = autosave?.draftId || e.draftId;
        if (draftId) await bridge.invoke('delete_draft', { draftId }).catch(() => {});
        await reloadVault();
        setSelectedId(saved?.id ?? e.form.id);
        refreshBackups();
        setEditor(null);
        page.setStatus(
          isTemporaryRemote
            ? '记录已加密暂存到内存，请在设置页输入同步验证码上传远程临时修改'
            : `记录已加密保存${backupSuffix()}`,
        );
      } catch {
        page.setStatus('记录保存失败');
      }
    });
  };

  const deleteRecord = async (record: VaultRecord) => {
    await page.ask({
      title: '删除记录',
      message: `确认将「${record.title || '未命名记录'}」移入回收站？30 天内可以恢复。`,
      confirmLabel: '删除',
      danger: true,
      action: async () => {
        try {
          await bridge.invoke('delete_record', { recordId: record.id });
          await reloadVault();
          setSelectedId(null);
          page.setStatus(
            isTemporaryRemote ? '记录已加密暂存到内存，请在设置页输入同步验证码上传远程临时修改' : `记录已删除${backupSuffix()}`,
          );
          return true;
        } catch {
          page.setStatus('删除失败');
          return false;
        }
      },
    });
  };

  const launchServer = async (record: VaultRecord) => {
    const f = record.fields;
    const host = ['host', 'hostname', 'ip', 'server'].map((k) => f[k] ?? '').find((v) => v.trim() !== '') ?? '';
    const protocol = /rdp/i.test(`${f.protocol ?? ''} ${f.connection_type ?? ''}`) ? 'rdp' : 'ssh';
    if (host === '') {
      page.setStatus('连接失败：请先填写服务器 IP 或域名。');
      return;
    }
    try {
      await bridge.invoke('launch_server_connection', {
        input: { protocol, host, port: f.port ?? '', username: f.username || f.user || '' },
      });
      page.setStatus('已打开 SSH 连接窗口。密码或私钥不会进入命令行，请按需复制使用。');
    } catch {
      page.setStatus(
        protocol === 'rdp'
          ? 'macOS 版暂不提供 RDP 快速连接，请使用已安装的远程桌面客户端。'
          : '无法打开 SSH，请确认系统 Terminal 和 /usr/bin/ssh 可用。',
      );
    }
  };

  // ---- categories and projects ----
  const saveCategory = async (existing: Category | null, values: { name: string; icon: string; default_template_id: string }) => {
    try {
      await bridge.invoke(existing ? 'rename_category' : 'add_category', {
        category: existing ? { ...values, id: existing.id } : values,
      });
      await reloadVault();
      page.setStatus(existing ? '类目已保存' : '类目已新增');
      return true;
    } catch (e) {
      page.setStatus(bridge.errorText(e) || '类目保存失败');
      return false;
    }
  };

  const saveProject = async (existing: Project | null, values: { name: string; description: string }) => {
    try {
      const answer = await bridge.invoke<Project>(existing ? 'update_project' : 'add_project', {
        project: existing ? { ...existing, ...values } : values,
      });
      await reloadVault();
      if (!existing && answer?.id) {
        setView('records');
        setProjectId(answer.id);
        setSelectedId(null);
      }
      page.setStatus(existing ? '项目已保存' : '项目已新增');
      return true;
    } catch (e) {
      page.setStatus(bridge.errorText(e) || '项目保存失败');
      return false;
    }
  };

  const deleteCategory = async (c: Category) => {
    if (recordCount((r) => r.category_id === c.id) > 0) {
      page.setStatus('只能删除空类目');
      return;
    }
    await confirmCommand(page, reloadVault, {
      title: '删除类目',
      message: `确认删除类目「${c.name}」？`,
      confirmLabel: '删除',
      command: 'delete_category',
      args: { categoryId: c.id },
      done: '类目已删除',
      failed: '只能删除空类目',
      after: () => categoryId === c.id && setCategoryId('all'),
    });
  };

  const deleteProject = async (p: Project) => {
    if (recordCount((r) => r.project_id === p.id) > 0) {
      page.setStatus('只能删除空项目');
      return;
    }
    await confirmCommand(page, reloadVault, {
      title: '删除项目',
      message: `确认删除项目「${p.name}」？`,
      confirmLabel: '删除',
      command: 'delete_project',
      args: { projectId: p.id },
      done: '项目已删除',
      failed: '只能删除空项目',
      after: () => projectId === p.id && setProjectId(null),
    });
  };

  const reorder = async (kind: 'category' | 'project', fromId: string, toId: string) => {
    if (fromId === toId) return;
    const items: { id: string }[] = kind === 'category' ? [...categories] : [...projects];
    const from = items.findIndex((i) => i.id === fromId);
    const to = items.findIndex((i) => i.id === toId);
    if (from < 0 || to < 0) return;
    const [moved] = items.splice(from, 1);
    items.splice(to, 0, moved);
    const ids = items.map((i) => i.id);
    const previous = vault;
    if (kind === 'category') {
      setVault({ ...vault, categories: ids.map((id, i) => ({ ...categories.find((c) => c.id === id)!, sort_order: i })) });
    } else {
      setVault({ ...vault, projects: ids.map((id, i) => ({ ...projects.find((p) => p.id === id)!, sort_order: i })) });
    }
    try {
      await bridge.invoke(kind === 'category' ? 'reorder_categories' : 'reorder_projects', kind === 'category' ? { categoryIds: ids } : { projectIds: ids });
      page.setStatus(kind === 'category' ? '类目顺序已保存' : '项目顺序已保存');
    } catch {
      setVault(previous);
      page.setStatus(kind === 'category' ? '类目排序保存失败' : '项目排序保存失败');
    }
  };

  const dragProps = (kind: 'category' | 'project', id: string) => ({
    onDragOver: (e: React.DragEvent) => {
      if (dragItem.current?.kind === kind) e.preventDefault();
    },
    onDrop: (e: React.DragEvent) => {
      e.preventDefault();
      const from = dragItem.current;
      dragItem.current = null;
      setReordering(false);
      if (from?.kind === kind) void reorder(kind, from.id, id);
    },
  });

  const handle = (kind: 'category' | 'project', id: string, name: string) => (
    <span
      className="drag-handle"
      draggable
      role="button"
      aria-label={`拖动排序 ${name}`}
      title="拖动排序"
      onDragStart={(e) => {
        dragItem.current = { kind, id };
        e.dataTransfer.effectAllowed = 'move';
        if (kind === 'category') setReordering(true);
      }}
      onDragEnd={() => {
        dragItem.current = null;
        setReordering(false);
      }}
    >
      <Icon name="grip" size={14} />
    </span>
  );

  // ---- sidebar width ----
  const resizing = useRef<{ x: number; width: number } | null>(null);
  const onResizeMove = useCallback(
    (e: PointerEvent) => {
      if (!resizing.current) return;
      page.setPrefs({ sidebarWidth: clampSidebarWidth(resizing.current.width + e.clientX - resizing.current.x) });
    },
    [page],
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

  const recordsTitle =
    view === 'favorites' ? '收藏'
      : view === 'recent' ? '最近使用'
        : projectId ? projects.find((p) => p.id === projectId)?.name ?? '全部记录'
          : categoryId !== 'all' ? categories.find((c) => c.id === categoryId)?.name ?? '全部记录'
            : '全部记录';

  const isListView = view === 'records' || view === 'favorites' || view === 'recent';
  const reminderCount = allReminders(vault).length;

  return (
    // The sidebar never takes the room the records need: at the window's minimum width it keeps
    // 640 px for the workspace, whatever width was stored.
    <div className="frame" style={{ gridTemplateColumns: `clamp(220px, ${page.prefs.sidebarWidth}px, calc(100vw - 646px)) 6px minmax(0, 1fr)` }}>
      <nav className="sidebar" aria-label="保险库导航">
        <div className="sidebar-brand">
          <img src="/brand/quillmar-mark.svg" alt="" width={28} height={28} />
          <div>
            <div className="brand-name">{PRODUCT_NAME}</div>
            <div className="vault-name" title={vaultName}>{vaultName}</div>
          </div>
        </div>
        <label className="search">
          <Icon name="search" size={14} />
          <input
            type="search"
            autoFocus
            aria-label="搜索记录"
            placeholder="搜索标题、标签或内容"
            value={search}
            onChange={(e) => {
              setSearch(e.target.value);
              if (!isListView) setView('records');
            }}
          />
        </label>
        <div className="sidebar-scroll">
        <ul className="nav-list">
          <li>
            <button type="button" className={view === 'records' && categoryId === 'all' && !projectId ? 'active' : ''} onClick={() => void go(() => { setView('records'); setCategoryId('all'); setProjectId(null); setEditor(null); })}>
              <Icon name="record" /> 全部记录 <span className="count">{vault.records.length}</span>
            </button>
          </li>
          {SIDEBAR_VIEWS.map(([v, label, icon]) => (
            <li key={v}>
              <button type="button" className={view === v ? 'active' : ''} onClick={() => openView(v)}>
                <Icon name={icon} /> {label}
                {v === 'reminders' && <span className="count">{reminderCount}</span>}
              </button>
            </li>
          ))}
        </ul>

        <div className="section-head">
          <h3>类目</h3>
          <button type="button" className="icon-button" aria-label="新增类目" title="新增类目" onClick={() => setDialog({ kind: 'category', category: null })}>
            <Icon name="plus" size={14} />
          </button>
        </div>
        <ul className="nav-list">
          {catPaged.items.map((c) => (
            <li key={c.id} className="nav-item" {...dragProps('category', c.id)}>
              {handle('category', c.id, c.name)}
              <button
                type="button"
                className={view === 'records' && categoryId === c.id ? 'active' : ''}
                onClick={() => void go(() => { setView('records'); setCategoryId(c.id); setProjectId(null); setEditor(null); })}
              >
                <Icon name={categoryIcon(c, templates)} /> {c.name}
                <span className="count">{recordCount((r) => r.category_id === c.id)}</span>
              </button>
              <span className="item-actions">
                <button type="button" className="icon-button" aria-label={`编辑类目 ${c.name}`} title="编辑类目" onClick={() => setDialog({ kind: 'category', category: c })}>✎</button>
                <button type="button" className="icon-button" aria-label={`删除类目 ${c.name}`} title="删除类目" onClick={() => void deleteCategory(c)}>×</button>
              </span>
            </li>
          ))}
        </ul>
        <MiniPager what="类目" page={catPaged.page} pages={catPaged.pages} onPage={setCatPage} />

        <div className="section-head">
          <h3>项目</h3>
          <button type="button" className="icon-button" aria-label="新增项目" title="新增项目" onClick={() => setDialog({ kind: 'project', project: null })}>
            <Icon name="plus" size={14} />
          </button>
        </div>
        <ul className="nav-list">
          {projPaged.items.map((p) => (
            <li key={p.id} className="nav-item" {...dragProps('project', p.id)}>
              {handle('project', p.id, p.name)}
              <button
                type="button"
                className={view === 'records' && projectId === p.id ? 'active' : ''}
                onClick={() => void go(() => { setView('records'); setProjectId(p.id); setCategoryId('all'); setSelectedId(null); setEditor(null); })}
              >
                <Icon name="folder" /> {p.name}
                <span className="count">{recordCount((r) => r.project_id === p.id)}</span>
              </button>
              <span className="item-actions">
                <button type="button" className="icon-button" aria-label={`编辑项目 ${p.name}`} title="编辑项目" onClick={() => setDialog({ kind: 'project', project: p })}>✎</button>
                <button type="button" className="icon-button" aria-label={`删除项目 ${p.name}`} title="删除项目" onClick={() => void deleteProject(p)}>×</button>
              </span>
            </li>
          ))}
          {projects.length === 0 && <li className="hint pad">暂无项目</li>}
        </ul>
        <MiniPager what="项目" page={projPaged.page} pages={projPaged.pages} onPage={setProjPage} />
        </div>

        <div className="sidebar-foot">
          <button type="button" className="lock-button" onClick={() => void lock()}>
            <Icon name="lock" /> 锁定保险库
          </button>
          <div className="foot-row">
            <button type="button" className="icon-button" aria-label="帮助" title="帮助" onClick={() => setDialog({ kind: 'help' })}>
              <Icon name="help" />
            </button>
            <button type="button" className="icon-button" aria-label="设置" title="设置" onClick={() => openView('settings')}>
              <Icon name="settings" />
            </button>
            <button type="button" className="icon-button" aria-label="打开密码和口令生成器" title="打开密码和口令生成器" onClick={() => setDialog({ kind: 'generator' })}>
              <Icon name="dice" />
            </button>
          </div>
        </div>
      </nav>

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
            page.setPrefs({ sidebarWidth: clampSidebarWidth(page.prefs.sidebarWidth + (e.key === 'ArrowRight' ? 16 : -16)) });
          }
        }}
      />

      <div className="workspace">
        <header className="frame-header">
          <h1>{isListView ? recordsTitle : VIEW_TITLES[view]}</h1>
          <div className="header-links">
            <button type="button" className={view === 'drafts' ? 'active' : ''} onClick={() => openView('drafts')}>
              <Icon name="draft" /> 未完成记录 <span className="count">{vault.drafts.length}</span>
            </button>
            <button type="button" className={view === 'recycle_bin' ? 'active' : ''} onClick={() => openView('recycle_bin')}>
              <Icon name="trash" /> 回收站 <span className="count">{vault.recycle_bin.length}</span>
            </button>
            <button type="button" className={view === 'login_history' ? 'active' : ''} onClick={() => openView('login_history')}>
              <Icon name="history" /> 登录历史
            </button>
            {isListView && (
              <button type="button" className="primary new-record" onClick={() => startNew()}>
                <Icon name="plus" /> 新增记录
              </button>
            )}
          </div>
        </header>

        <div className="content">
          {isListView && (
            <div className={`records-layout${editor ? ' editing' : ''}`}>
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
                      <option key={n} value={n}>{n} 条/页</option>
                    ))}
                  </select>
                  <button
                    type="button"
                    className={isFilterActive(filter) ? 'filter-on' : ''}
                    aria-expanded={showFilter}
                    onClick={() => { setFilterDraft(filter); setShowFilter((s) => !s); }}
                  >
                    高级筛选
                  </button>
                </div>
                {isFilterActive(filter) && (
                  <div className="filter-active" role="note">
                    <span>{filterSummary(filter, categories)}</span>
                    <button type="button" className="link-button" onClick={() => { setFilter(DEFAULT_FILTER); setFilterDraft(DEFAULT_FILTER); }}>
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
                      <select value={filterDraft.categoryId} onChange={(e) => setFilterDraft({ ...filterDraft, categoryId: e.target.value })}>
                        <option value="all">全部类目</option>
                        {categories.map((c) => (
                          <option key={c.id} value={c.id}>{c.name}</option>
                        ))}
                      </select>
                    </label>
                    <label>
                      时间字段
                      <select value={filterDraft.timeField} onChange={(e) => setFilterDraft({ ...filterDraft, timeField: e.target.value as AdvancedFilter['timeField'] })}>
                        <option value="updated_at">修改时间</option>
                        <option value="created_at">创建时间</option>
                        <option value="expires_at">到期时间</option>
                      </select>
                    </label>
                    <label>
                      时间范围
                      <select value={filterDraft.timeRange} onChange={(e) => setFilterDraft({ ...filterDraft, timeRange: e.target.value as AdvancedFilter['timeRange'] })}>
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
                          <input type="date" value={filterDraft.startDate} onChange={(e) => setFilterDraft({ ...filterDraft, startDate: e.target.value })} />
                        </label>
                        <label>
                          结束日期
                          <input type="date" value={filterDraft.endDate} onChange={(e) => setFilterDraft({ ...filterDraft, endDate: e.target.value })} />
                        </label>
                      </>
                    )}
                    <div className="row-actions">
                      <button type="button" onClick={() => { setFilter(DEFAULT_FILTER); setFilterDraft(DEFAULT_FILTER); setShowFilter(false); }}>重置</button>
                      <button type="submit" className="primary">应用</button>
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
                  <ul className="record-cards">
                    {paged.items.map((r) => {
                      const template = templates.find((t) => t.id === r.template_id);
                      const category = categories.find((c) => c.id === r.category_id);
                      const project = projects.find((p) => p.id === r.project_id);
                      const colors = templateColors(template);
                      return (
                        <li key={r.id}>
                          <button type="button" className={`record-card${r.id === selectedId ? ' selected' : ''}`} aria-current={r.id === selectedId} onClick={() => selectRecord(r)}>
                            <span className="record-icon" style={{ color: colors.color, background: colors.soft, borderColor: colors.border }}>
                              <Icon name={category ? categoryIcon(category, templates) : 'record'} />
                            </span>
                            <span className="record-text">
                              <span className="record-title">
                                {r.title || '未命名记录'}
                                {r.favorite && <span className="badge star">收藏</span>}
                              </span>
                              <span className="record-sub">{template?.name ?? '未知模板'}{summaryOf(r) ? ` · ${summaryOf(r)}` : ''}</span>
                              <span className="record-meta">
                                {category?.name ?? '未分类'}
                                {project ? ` · ${project.name}` : ''} · {`查看 ${r.view_count ?? 0}`} · {formatTime(r.updated_at)}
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
                    <button type="button" aria-label="上一页" disabled={paged.page <= 1} onClick={() => setListPage(paged.page - 1)}>‹</button>
                    <span>{paged.page} / {paged.pages}</span>
                    <button type="button" aria-label="下一页" disabled={paged.page >= paged.pages} onClick={() => setListPage(paged.page + 1)}>›</button>
                  </div>
                )}
              </section>

              <section className="detail-pane" aria-label="记录详情">
                {editor ? (
                  <RecordEditor
                    vault={vault}
                    form={editor.form}
                    onChange={changeForm}
                    onSave={() => void saveRecord()}
                    onCancel={() => void go(() => setEditor(null))}
                    onGenerate={(fieldKey) => setDialog({ kind: 'generator', fieldKey })}
                    focusField={focusField}
                    saving={page.busy.busy}
                    revealSeconds={page.prefs.revealSeconds}
                  />
                ) : selected ? (
                  <RecordDetail
                    record={selected}
                    vault={vault}
                    onEdit={() => void startEdit(selected)}
                    onDelete={() => void deleteRecord(selected)}
                    onConnect={() => void launchServer(selected)}
                  />
                ) : projectId && view === 'records' ? (
                  <ProjectOverview
                    project={projects.find((p) => p.id === projectId)!}
                    vault={vault}
                    onQuickAdd={(names, types) => {
                      const c =
                        categories.find((cat) => names.some((n) => cat.name.includes(n))) ??
                        categories.find((cat) => types.includes(templates.find((t) => t.id === cat.default_template_id)?.type ?? templateTypeForCategoryName(cat.name)));
                      startNew(c?.id);
                    }}
                  />
                ) : (
                  <div className="empty-detail">
                    <img src="/brand/quillmar-mark.svg" alt="" width={56} height={56} />
                    <p>选择左侧记录查看详情。</p>
                  </div>
                )}
              </section>
            </div>
          )}
          {view === 'drafts' && (
            <DraftsView
              vault={vault}
              reloadVault={reloadVault}
              onResume={(draft) => {
                const form = formFromDraft(draft, vault);
                const base = draft.source_record_id ? vault.records.find((r) => r.id === draft.source_record_id) : undefined;
                const start = base ? formFingerprint(formFromRecord(base, vault)) : formFingerprint(newRecordForm(vault, draft.category_id, draft.project_id || null));
                setView('records');
                setSelectedId(draft.source_record_id || null);
                openEditor({ form, start, draftId: draft.id });
                page.setStatus('未完成内容已恢复到编辑器');
              }}
            />
          )}
          {view === 'recycle_bin' && (
            <RecycleBinView
              vault={vault}
              reloadVault={reloadVault}
              backupSuffix={backupSuffix}
              onRestored={(recordId) => {
                setView('records');
                setCategoryId('all');
                setProjectId(null);
                setSelectedId(recordId);
              }}
            />
          )}
          {view === 'login_history' && <LoginHistoryView vault={vault} reloadVault={reloadVault} />}
          {view === 'reminders' && <RemindersView vault={vault} reloadVault={reloadVault} />}
          {view === 'templates' && <TemplatesView vault={vault} reloadVault={reloadVault} onDirtyChange={setTemplateDirty} />}
          {view === 'password_health' && <NotAvailablePanel title="密码健康" />}
          {view === 'settings' && (
            <SettingsView
              vault={vault}
              reloadVault={reloadVault}
              displayName={vaultName}
              hostedAutoSync={hostedAutoSync}
              vaultPath={vaultPath}
              endSession={endSession}
              edits={settingsEdits}
              cloudTotpRequest={cloudTotpRequest}
              onCloudTotpHandled={cloudTotpHandled}
            />
          )}
        </div>

        <footer className="status-bar">
          <span className={page.busy.busy ? 'busy-dot' : ''} aria-hidden="true" />
          <span className="status-text" role="status" aria-live="polite">
            {page.busy.busy && page.busy.label ? page.busy.label : status}
          </span>
          <span className="clipboard-countdown" role="timer" aria-live="off" hidden={clipboardCountdown === ''}>
            {clipboardCountdown}
          </span>
        </footer>
      </div>

      {dialog?.kind === 'help' && <HelpDialog onClose={() => setDialog(null)} />}
      {dialog?.kind === 'generator' && (
        <GeneratorDialog
          onClose={() => setDialog(null)}
          onApply={
            dialog.fieldKey && editor
              ? (value) => {
                  const e = editorRef.current;
                  if (e) changeForm({ ...e.form, fields: { ...e.form.fields, [dialog.fieldKey!]: value } });
                }
              : undefined
          }
        />
      )}
      {dialog?.kind === 'category' && (
        <CategoryDialog
          category={dialog.category}
          templates={templates}
          onClose={() => setDialog(null)}
          onSave={(values) => saveCategory(dialog.category, values)}
        />
      )}
      {dialog?.kind === 'project' && (
        <ProjectDialog project={dialog.project} onClose={() => setDialog(null)} onSave={(values) => saveProject(dialog.project, values)} />
      )}
    </div>
  );
}

function MiniPager({ what, page, pages, onPage }: { what: string; page: number; pages: number; onPage(page: number): void }) {
  if (pages <= 1) return null;
  return (
    <div className="mini-pager">
      <button type="button" aria-label={`${what}上一页`} disabled={page <= 1} onClick={() => onPage(page - 1)}>‹</button>
      <span>{page} / {pages}</span>
      <button type="button" aria-label={`${what}下一页`} disabled={page >= pages} onClick={() => onPage(page + 1)}>›</button>
    </div>
  );
}

function RecordDetail({
  record, vault, onEdit, onDelete, onConnect,
}: { record: VaultRecord; vault: VaultData; onEdit(): void; onDelete(): void; onConnect(): void }) {
  const page = usePage();
  const template = vault.templates.find((t) => t.id === record.template_id);
  const category = vault.categories.find((c) => c.id === record.category_id);
  const project = vault.projects.find((p) => p.id === record.project_id);
  const colors = templateColors(template);
  const fields = (template?.fields ?? []).filter((f) => !isSecretMarkerKey(f.key));
  const isServer = template?.type === 'server';
  return (
    <article className="detail" aria-labelledby="detail-title">
      <div className="detail-head" style={{ borderColor: colors.border }}>
        <span className="record-icon large" style={{ color: colors.color, background: colors.soft, borderColor: colors.border }}>
          <Icon name={category ? categoryIcon(category, vault.templates) : 'record'} size={22} />
        </span>
        <div>
          <h2 id="detail-title">{record.title || '未命名记录'}</h2>
          <div className="record-meta">
            {templateAndCategory(template?.name ?? '未知模板', category?.name ?? '未分类')}
            {project ? ` · ${project.name}` : ''} · {`查看 ${record.view_count ?? 0}`}
          </div>
        </div>
        <div className="row-actions">
          {isServer && <button type="button" onClick={onConnect}>连接服务器</button>}
          <button type="button" className="edit-record" onClick={onEdit}>编辑</button>
          <button type="button" className="danger-outline" onClick={onDelete}>删除记录</button>
        </div>
      </div>
      <dl className="field-list">
        {fields.map((field) => {
          const value = record.fields[field.key] ?? '';
          const secret = isSecretField(field) || field.key in record.fields && hasStoredSecret(record.fields, field.key);
          const present = secret ? hasStoredSecret(record.fields, field.key) || value.trim() !== '' : value.trim() !== '';
          if (!present && !page.prefs.showEmptyRecordFields) return null;
          const key = revealKey(record.id, field.key);
          const shown = page.revealed[key];
          let body;
          if (secret) {
            body = (
              <div className={`secret-row${shown === undefined ? ' masked' : ''}`}>
                <span className={`secret-value${shown !== undefined ? ' shown' : ''}`}>{shown !== undefined ? shown : present ? '••••••••••••' : ''}</span>
                {present && (
                  <>
                    {shown === undefined ? (
                      <button type="button" className="small" aria-label={`显示${field.label}`} onClick={() => void page.reveal(record.id, field.key)}>显示</button>
                    ) : (
                      <button type="button" className="small" aria-label={`隐藏${field.label}`} onClick={() => page.hideRevealed(record.id, field.key)}>隐藏</button>
                    )}
                    <button type="button" className="small" aria-label={`复制${field.label}`} onClick={() => void page.copySecret(record.id, field.key)}>复制</button>
                  </>
                )}
              </div>
            );
          } else if (value && URL_KEY.test(field.key + field.label) && field.field_type !== 'textarea') {
            body = (
              <a href={withScheme(value)} onClick={(e) => { e.preventDefault(); void bridge.openUrl(withScheme(value)).catch(() => {}); }}>
                {value}
              </a>
            );
          } else if (field.field_type === 'boolean') {
            body = <span>{value === 'true' ? '是' : '否'}</span>;
          } else if (isLongText(field)) {
            body = <pre className="long-text">{value}</pre>;
          } else {
            body = <span className="plain-value">{value}</span>;
          }
          return (
            <div key={field.key} className="field-row">
              <dt>{field.label}</dt>
              <dd>{body}</dd>
            </div>
          );
        })}
        {record.tags.length > 0 && (
          <div className="field-row">
            <dt>标签</dt>
            <dd>{record.tags.map((t) => <span key={t} className="tag">{t}</span>)}</dd>
          </div>
        )}
        <div className="field-row muted">
          <dt>创建时间</dt>
          <dd>{formatTime(record.created_at)}</dd>
        </div>
        <div className="field-row muted">
          <dt>更新时间</dt>
          <dd>{formatTime(record.updated_at)}</dd>
        </div>
      </dl>
    </article>
  );
}

function ProjectOverview({ project, vault, onQuickAdd }: { project: Project; vault: VaultData; onQuickAdd(names: string[], types: string[]): void }) {
  const linked = vault.records.filter((r) => r.project_id === project.id);
  const last = linked.reduce((acc, r) => (Date.parse(r.updated_at) > Date.parse(acc) || acc === '' ? r.updated_at : acc), '');
  return (
    <article className="detail project-overview" aria-labelledby="project-title">
      <h2 id="project-title">项目总览</h2>
      <h3>{project.name}</h3>
      <dl className="field-list">
        <div className="field-row"><dt>添加时间</dt><dd>{formatTime(project.created_at ?? '')}</dd></div>
        <div className="field-row"><dt>关联记录</dt><dd>{linked.length}</dd></div>
        <div className="field-row"><dt>最后更新</dt><dd>{last ? formatTime(last) : '-'}</dd></div>
        <div className="field-row"><dt>说明</dt><dd>{project.description || '暂无说明'}</dd></div>
      </dl>
      <div className="quick-add">
        {QUICK_KINDS.map(([label, name, types]) => (
          <button key={label} type="button" onClick={() => onQuickAdd([name], types)}>
            <Icon name="plus" size={14} /> {label}
          </button>
        ))}
      </div>
    </article>
  );
}
