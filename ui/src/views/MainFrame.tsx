import { useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge';
import { ORGANISER_KINDS, ORGANISERS, type OrganiserKind } from '../logic/organisers';
import { formFingerprint, formFromRecord, newRecordForm } from '../logic/recordForm';
import { selectionInList, type MainView } from '../logic/recordList';
import { resumeDraft } from '../logic/recordMerge';
import type { VaultData, VaultRecord } from '../logic/types';
import { DraftsView, LoginHistoryView, RecycleBinView, RemindersView } from './Organisation';
import { PasswordHealthView } from './PasswordHealthView';
import { useBreachCheck } from '../hooks/useBreachCheck';
import { useRecordList } from './RecordListPane';
import { SettingsView, useCloudTotpRequests } from './SettingsView';
import { Sidebar, SidebarResizeHandle } from './Sidebar';
import { TemplatesView } from './TemplatesView';
import { usePage, type UnsavedEdits } from './pageContext';
import { useRecordSave } from '../hooks/useRecordSave';
import { useReplacedValues } from '../hooks/useReplacedValues';
import { FrameDialogs, type FrameDialog } from './frame/FrameDialogs';
import { FrameHeader } from './frame/FrameHeader';
import { FrameStatusBar } from './frame/FrameStatusBar';
import { RecordsLayout } from './frame/RecordsLayout';
import { ReplacedValuesDialog, ReplacedValuesNotice } from './frame/ReplacedValues';
import { useEditorSession } from './frame/useEditorSession';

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
  const { editor, editorRef, setEditor, openEditor, autosave, changeForm } = useEditorSession({
    vaultRef,
    setVault,
    busyRef,
    setStatus: page.setStatus,
  });
  const [view, setView] = useState<MainView>('records');
  const [categoryId, setCategoryId] = useState('all');
  const [projectId, setProjectId] = useState<string | null>(null);
  const [tag, setTag] = useState<string | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(vault.records[0]?.id ?? null);
  const [focusField, setFocusField] = useState<{ key: string; seq: number } | null>(null);
  const [dialog, setDialog] = useState<FrameDialog>(null);
  const [templateDirty, setTemplateDirty] = useState<{ dirty: boolean; discard: () => void }>({
    dirty: false,
    discard: () => {},
  });
  const settingsEdits = useRef<UnsavedEdits | null>(null);
  // Values of this computer that a sync replaced: told until taken back or dismissed.
  const replaced = useReplacedValues(vault, reloadVault, page.setStatus);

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
      keep: async () => {
        const e = editorRef.current;
        if (!e || !autosave || formFingerprint(e.form) === e.start) return false;
        await autosave.act();
        return autosave.draftId !== '';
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

  const { templates } = vault;
  const records = useRecordList(vault, view, categoryId, projectId, tag);
  const { list } = records;
  const selected = vault.records.find((r) => r.id === selectedId) ?? null;

  // A search, filter or view change that leaves the selected record out of the list clears the
  // detail pane (an open editor keeps its record); a change of the records alone does not.
  const listNow = useRef(list);
  listNow.current = list;
  useEffect(() => {
    if (editorRef.current) return;
    setSelectedId((id) => selectionInList(id, listNow.current));
  }, [view, categoryId, projectId, records.search, records.filter, editorRef]);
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
          setTag(null);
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
    setTag(null);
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
      setTag(null);
      for (const k of ORGANISER_KINDS) setPicked[k](k === kind ? id : null);
      if (ORGANISERS[kind].hasOverview) setSelectedId(null);
      setEditor(null);
    });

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
        tag={view === 'records' ? tag : null}
        onOpenTag={(t) =>
          void go(() => {
            setView('records');
            setCategoryId('all');
            setProjectId(null);
            setTag(t);
            setEditor(null);
          })
        }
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
            setTag(null);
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
        <FrameHeader
          vault={vault}
          view={view}
          isListView={isListView}
          categoryId={categoryId}
          projectId={projectId}
          tag={tag}
          onOpenView={openView}
          onNewRecord={() => startNew()}
        />

        <ReplacedValuesNotice count={replaced.entries.length} onOpen={replaced.show} />

        <div className="content">
          {isListView && (
            <RecordsLayout
              vault={vault}
              records={records}
              selectedId={selectedId}
              selected={selected}
              editorForm={editor?.form ?? null}
              overviewProjectId={view === 'records' ? projectId : null}
              focusField={focusField}
              saving={page.busy.busy}
              revealSeconds={page.prefs.revealSeconds}
              onSelect={selectRecord}
              onChange={changeForm}
              onSave={() => void saveRecord()}
              onCancel={() => void go(() => setEditor(null))}
              onGenerate={(fieldKey) => setDialog({ kind: 'generator', fieldKey })}
              onEdit={(record) => void startEdit(record)}
              onDelete={(record) => void deleteRecord(record)}
              onNewRecord={startNew}
            />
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

        <FrameStatusBar
          busy={page.busy.busy}
          busyLabel={page.busy.label}
          status={status}
          clipboardCountdown={clipboardCountdown}
        />
      </div>

      {recordSave.dialog}
      {replaced.open && (
        <ReplacedValuesDialog
          entries={replaced.entries}
          busy={replaced.busy}
          error={replaced.error}
          onTakeBack={replaced.takeBack}
          onDismiss={replaced.dismiss}
          onClose={replaced.close}
        />
      )}
      <FrameDialogs
        dialog={dialog}
        templates={templates}
        onClose={() => setDialog(null)}
        onApplyGenerated={
          editor
            ? (fieldKey, value) => {
                const e = editorRef.current;
                if (e) changeForm({ ...e.form, fields: { ...e.form.fields, [fieldKey]: value } });
              }
            : undefined
        }
        reloadVault={reloadVault}
        onItemCreated={(kind, id) => {
          setView('records');
          setPicked[kind](id);
          setSelectedId(null);
        }}
      />
    </div>
  );
}
