import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import * as bridge from '../bridge';
import { templateTypeForCategoryName } from '../logic/catalog';
import { DraftAutosave } from '../logic/draftAutosave';
import { ORGANISER_KINDS, ORGANISERS, type OrganiserItem, type OrganiserKind } from '../logic/organisers';
import { draftPayload, formFingerprint, formFromRecord, newRecordForm, type RecordForm } from '../logic/recordForm';
import { selectionInList, type MainView } from '../logic/recordList';
import { resumeDraft } from '../logic/recordMerge';
import type { Category, Project, VaultData, VaultDraft, VaultRecord } from '../logic/types';
import { GeneratorDialog } from './GeneratorDialog';
import { HelpDialog } from './HelpDialog';
import { CategoryDialog, ProjectDialog } from './OrganiserDialogs';
import { DraftsView, LoginHistoryView, RecycleBinView, RemindersView } from './Organisation';
import { PasswordHealthView } from './PasswordHealthView';
import { useBreachCheck } from '../hooks/useBreachCheck';
import { ProjectOverview, RecordDetail } from './RecordDetail';
import { RecordEditor } from './RecordEditor';
import { RecordListPane, useRecordList } from './RecordListPane';
import { SettingsView, useCloudTotpRequests } from './SettingsView';
import { Sidebar, SidebarResizeHandle } from './Sidebar';
import { TemplatesView } from './TemplatesView';
import { usePage, type UnsavedEdits } from './pageContext';
import { Icon } from './Icon';
import { useRecordSave } from '../hooks/useRecordSave';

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
  /** Keeps the vault entry's hosted identity in step with a hosted-sync answer. */
  rememberHostedSync(settings: unknown): void;
  /** Keeps the vault entry's remote and hosted identities in step with the vault. */
  rememberVaultIdentities(data: VaultData): void;
}

interface EditorState {
  form: RecordForm;
  start: string;
  draftId: string;
  /** The record as the editor loaded it; a save sends only what changed since (null: new, or a draft that never kept it). */
  base: RecordForm | null;
  /** The same record as the core answered it, kept with the editor's drafts. */
  loaded: VaultRecord | null;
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

export function MainFrame({
  vault,
  setVault,
  reloadVault,
  vaultName,
  hostedAutoSync,
  status,
  clipboardCountdown,
  lock,
  vaultPath,
  endSession,
  rememberHostedSync,
  rememberVaultIdentities,
}: Props) {
  const page = usePage();
  // Above the health centre: a password check goes on when the user leaves that view.
  const breachCheck = useBreachCheck();
  const busyRef = useRef(page.busy.busy);
  busyRef.current = page.busy.busy;
  const vaultRef = useRef(vault);
  vaultRef.current = vault;
  // Drafts change in the core without a reload; keep the page's list (and its count) in step.
  const setDrafts = useCallback(
    (update: (drafts: VaultDraft[]) => VaultDraft[]) => {
      const v = vaultRef.current;
      const next = { ...v, drafts: update(v.drafts) };
      vaultRef.current = next;
      setVault(next);
    },
    [setVault],
  );
  const [view, setView] = useState<MainView>('records');
  const [categoryId, setCategoryId] = useState('all');
  const [projectId, setProjectId] = useState<string | null>(null);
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
    | { kind: 'organiser'; of: OrganiserKind; item: OrganiserItem | null }
    | null
  >(null);
  const [templateDirty, setTemplateDirty] = useState<{ dirty: boolean; discard: () => void }>({
    dirty: false,
    discard: () => {},
  });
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
  const { registerUnsaved } = page;
  useEffect(() => () => registerUnsaved(null), [registerUnsaved]);

  // A hosted-sync action that needs the authenticator code opens settings at its input.
  const [cloudTotpRequest, cloudTotpHandled] = useCloudTotpRequests(async () => {
    if (view !== 'settings' && !(await page.confirmLeave())) return false;
    setView('settings');
    setEditor(null);
    return true;
  });

  // ---- draft autosave ----
  // A new saver per editing session (an editor opened, or one on another start); it reads the
  // current form through the ref.
  const { setStatus } = page;
  const editStart = editor?.start;
  const autosave = useMemo(() => {
    if (editStart === undefined) return null;
    return new DraftAutosave(
      {
        form: () => editorRef.current!.form,
        startFingerprint: () => editorRef.current!.start,
        isBusy: () => busyRef.current,
        saveDraft: async (draftId, form) => {
          const template = vaultRef.current.templates.find((t) => t.id === form.template_id);
          const loaded = editorRef.current?.loaded ?? null;
          const saved = await bridge.invoke<VaultDraft>('save_draft', {
            draft: draftPayload(form, draftId, template, new Date(), loaded),
          });
          setEditor((e) => (e ? { ...e, draftId: saved.id } : e));
          setDrafts((drafts) => [...drafts.filter((d) => d.id !== saved.id), { ...saved, fields: {}, base: null }]);
          return saved;
        },
        deleteDraft: async (draftId) => {
          await bridge.invoke('delete_draft', { draftId });
          setEditor((e) => (e ? { ...e, draftId: '' } : e));
          setDrafts((drafts) => drafts.filter((d) => d.id !== draftId));
        },
        setStatus,
      },
      editorRef.current?.draftId ?? '',
    );
  }, [editStart, setDrafts, setStatus]);
  useEffect(() => () => autosave?.stop(), [autosave]);

  const { categories, projects, templates } = vault;
  const records = useRecordList(vault, view, categoryId, projectId);
  const { list } = records;
  const selected = vault.records.find((r) => r.id === selectedId) ?? null;

  // A search, filter or view change that leaves the selected record out of the list clears the
  // detail pane (an open editor keeps its record); a change of the records alone does not.
  const listNow = useRef(list);
  listNow.current = list;
  useEffect(() => {
    if (editorRef.current) return;
    setSelectedId((id) => selectionInList(id, listNow.current));
  }, [view, categoryId, projectId, records.search, records.filter]);
  useEffect(() => {
    if (selectedId && !vault.records.some((r) => r.id === selectedId)) setSelectedId(null);
  }, [vault.records, selectedId]);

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
            setVault({
              ...vault,
              records: vault.records.map((r) => (r.id === record.id ? { ...r, view_count: updated.view_count } : r)),
            });
          })
          .catch(() => {});
      }
    });

  const startNew = (categoryOverride?: string) =>
    void go(() => {
      const form = newRecordForm(vault, categoryOverride ?? categoryId, projectId);
      if (view !== 'records') setView('records');
      openEditor({ form, start: formFingerprint(form), draftId: '', base: null, loaded: null });
    });

  const startEdit = async (record: VaultRecord): Promise<boolean> => {
    try {
      const full = await bridge.invoke<VaultRecord>('get_record_for_edit', { recordId: record.id });
      const form = formFromRecord(full, vault);
      openEditor({ form, start: formFingerprint(form), draftId: '', base: form, loaded: full });
      return true;
    } catch (e) {
      page.setStatus(`无法打开编辑：${bridge.errorText(e)}`);
      return false;
    }
  };

  // From the health centre: the record in the full list, optionally in its editor with the
  // generator open for the field to replace.
  const showRecord = (recordId: string) => {
    setView('records');
    setCategoryId('all');
    setProjectId(null);
    setEditor(null);
    setSelectedId(recordId);
  };
  const replacePassword = (recordId: string, fieldKey: string) =>
    void go(() => {
      const record = vault.records.find((r) => r.id === recordId);
      if (!record) return;
      showRecord(recordId);
      void startEdit(record).then((opened) => {
        if (opened) setDialog({ kind: 'generator', fieldKey });
      });
    });

  const changeForm = (form: RecordForm) => {
    setEditor((e) => (e ? { ...e, form } : e));
    editorRef.current = editorRef.current ? { ...editorRef.current, form } : null;
    autosave?.changed();
  };

  // An edit is saved against the record as it is now: a sync may have changed it meanwhile, also
  // while the conflict question waits (the save names the record it merged against). A resumed
  // draft merges against the record its editor loaded; an older draft without it asks.
  const recordSave = useRecordSave({
    vault,
    currentVault: () => vaultRef.current,
    run: page.run,
    setStatus: page.setStatus,
    focusField: (key) => setFocusField({ key, seq: Date.now() }),
    autosave,
    reloadVault,
    saved: (recordId) => {
      setSelectedId(recordId);
      refreshBackups();
      setEditor(null);
    },
    savedStatus: () =>
      isTemporaryRemote
        ? '记录已加密暂存到内存，请在设置页输入同步验证码上传远程临时修改'
        : `记录已加密保存${backupSuffix()}`,
  });
  const saveRecord = async () => {
    const e = editorRef.current;
    if (!e) return;
    await recordSave.save(e);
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
            isTemporaryRemote
              ? '记录已加密暂存到内存，请在设置页输入同步验证码上传远程临时修改'
              : `记录已删除${backupSuffix()}`,
          );
          return true;
        } catch {
          page.setStatus('删除失败');
          return '删除失败';
        }
      },
    });
  };

  // ---- categories and projects ----
  // The sidebar's pick narrows the list: a category, or a project (across categories).
  const picked: Record<OrganiserKind, string | null> = {
    category: categoryId === 'all' ? null : categoryId,
    project: projectId,
  };
  const setPicked: Record<OrganiserKind, (id: string | null) => void> = {
    category: (id) => setCategoryId(id ?? 'all'),
    project: setProjectId,
  };

  const openItem = (kind: OrganiserKind, id: string) =>
    void go(() => {
      setView('records');
      for (const k of ORGANISER_KINDS) setPicked[k](k === kind ? id : null);
      if (ORGANISERS[kind].hasOverview) setSelectedId(null);
      setEditor(null);
    });

  const saveItem = async (kind: OrganiserKind, existing: OrganiserItem | null, values: object) => {
    const org = ORGANISERS[kind];
    try {
      const answer = await bridge.invoke<OrganiserItem>(org.save.command(existing), org.save.args(existing, values));
      await reloadVault();
      if (!existing && org.hasOverview && answer?.id) {
        setView('records');
        setPicked[kind](answer.id);
        setSelectedId(null);
      }
      page.setStatus(existing ? org.save.saved : org.save.added);
      return true;
    } catch (e) {
      page.setStatus(bridge.errorText(e) || org.save.failed);
      return false;
    }
  };

  const recordsTitle =
    view === 'favorites'
      ? '收藏'
      : view === 'recent'
        ? '最近使用'
        : projectId
          ? (projects.find((p) => p.id === projectId)?.name ?? '全部记录')
          : categoryId !== 'all'
            ? (categories.find((c) => c.id === categoryId)?.name ?? '全部记录')
            : '全部记录';

  const isListView = view === 'records' || view === 'favorites' || view === 'recent';

  return (
    // The sidebar never takes the room the records need: at the window's minimum width it keeps
    // 640 px for the workspace, whatever width was stored.
    <div
      className="frame"
      style={{
        gridTemplateColumns: `clamp(220px, ${page.prefs.sidebarWidth}px, calc(100vw - 646px)) 6px minmax(0, 1fr)`,
      }}
    >
      <Sidebar
        vault={vault}
        setVault={setVault}
        reloadVault={reloadVault}
        vaultName={vaultName}
        view={view}
        picked={picked}
        search={records.search}
        onSearch={(text) => {
          records.setSearch(text);
          if (!isListView) setView('records');
        }}
        onOpenAll={() =>
          void go(() => {
            setView('records');
            setCategoryId('all');
            setProjectId(null);
            setEditor(null);
          })
        }
        onOpenView={openView}
        onOpenItem={openItem}
        onItemDeleted={(kind, id) => picked[kind] === id && setPicked[kind](null)}
        onEditItem={(kind, item) => setDialog({ kind: 'organiser', of: kind, item })}
        onLock={() => void lock()}
        onHelp={() => setDialog({ kind: 'help' })}
        onGenerator={() => setDialog({ kind: 'generator' })}
      />

      <SidebarResizeHandle />

      <div className="workspace">
        <header className="frame-header">
          <h1>{isListView ? recordsTitle : VIEW_TITLES[view]}</h1>
          <div className="header-links">
            <button type="button" className={view === 'drafts' ? 'active' : ''} onClick={() => openView('drafts')}>
              <Icon name="draft" /> 未完成记录 <span className="count">{vault.drafts.length}</span>
            </button>
            <button
              type="button"
              className={view === 'recycle_bin' ? 'active' : ''}
              onClick={() => openView('recycle_bin')}
            >
              <Icon name="trash" /> 回收站 <span className="count">{vault.recycle_bin.length}</span>
            </button>
            <button
              type="button"
              className={view === 'login_history' ? 'active' : ''}
              onClick={() => openView('login_history')}
            >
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
              <RecordListPane vault={vault} records={records} selectedId={selectedId} onSelect={selectRecord} />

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
                  />
                ) : projectId && view === 'records' ? (
                  <ProjectOverview
                    project={projects.find((p) => p.id === projectId)!}
                    vault={vault}
                    onQuickAdd={(names, types) => {
                      const c =
                        categories.find((cat) => names.some((n) => cat.name.includes(n))) ??
                        categories.find((cat) =>
                          types.includes(
                            templates.find((t) => t.id === cat.default_template_id)?.type ??
                              templateTypeForCategoryName(cat.name),
                          ),
                        );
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
              onResume={(draft, current) => {
                const { editor: resumed, status } = resumeDraft(draft, vault, current);
                setView('records');
                setSelectedId(draft.source_record_id || null);
                openEditor({ ...resumed, draftId: draft.id });
                page.setStatus(status);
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
          {view === 'templates' && (
            <TemplatesView vault={vault} reloadVault={reloadVault} onDirtyChange={setTemplateDirty} />
          )}
          {view === 'password_health' && (
            <PasswordHealthView
              vault={vault}
              reloadVault={reloadVault}
              breach={breachCheck}
              onOpenRecord={(recordId) => void go(() => showRecord(recordId))}
              onReplacePassword={replacePassword}
            />
          )}
          {view === 'settings' && (
            <SettingsView
              vault={vault}
              reloadVault={reloadVault}
              displayName={vaultName}
              hostedAutoSync={hostedAutoSync}
              vaultPath={vaultPath}
              endSession={endSession}
              rememberHostedSync={rememberHostedSync}
              rememberVaultIdentities={rememberVaultIdentities}
              edits={settingsEdits}
              cloudTotpRequest={cloudTotpRequest}
              onCloudTotpHandled={cloudTotpHandled}
            />
          )}
        </div>

        <footer className="status-bar">
          <span className={page.busy.busy ? 'busy-dot' : ''} aria-hidden="true" />
          <span
            className="status-text"
            role="status"
            aria-live="polite"
            title={page.busy.busy && page.busy.label ? page.busy.label : status}
          >
            {page.busy.busy && page.busy.label ? page.busy.label : status}
          </span>
          <span className="clipboard-countdown" role="timer" aria-live="off" hidden={clipboardCountdown === ''}>
            {clipboardCountdown}
          </span>
        </footer>
      </div>

      {recordSave.dialog}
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
      {dialog?.kind === 'organiser' && dialog.of === 'category' && (
        <CategoryDialog
          category={dialog.item as Category | null}
          templates={templates}
          onClose={() => setDialog(null)}
          onSave={(values) => saveItem('category', dialog.item, values)}
        />
      )}
      {dialog?.kind === 'organiser' && dialog.of === 'project' && (
        <ProjectDialog
          project={dialog.item as Project | null}
          onClose={() => setDialog(null)}
          onSave={(values) => saveItem('project', dialog.item, values)}
        />
      )}
    </div>
  );
}
