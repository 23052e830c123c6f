import { loginModeText, loginResultText } from '../logic/loginHistory';
import * as bridge from '../bridge';
import { allReminders } from '../logic/reminders';
import type { VaultData, VaultDraft, VaultRecord } from '../logic/types';
import { formatTime } from '../logic/format';
import { confirmCommand } from './confirmCommand';
import { usePage } from './pageContext';

interface ViewProps {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
}

export function DraftsView({
  vault,
  reloadVault,
  onResume,
}: ViewProps & { onResume(draft: VaultDraft, current: VaultRecord | null): void }) {
  const page = usePage();
  const resume = async (draft: VaultDraft) => {
    try {
      const full = await bridge.invoke<VaultDraft>('get_draft_for_edit', { draftId: draft.id });
      // The record as it is now, so the editor shows what another computer changed meanwhile.
      const current = full.source_record_id
        ? await bridge.invoke<VaultRecord>('get_record_for_edit', { recordId: full.source_record_id }).catch(() => null)
        : null;
      onResume(full, current);
    } catch (e) {
      page.setStatus(`未完成记录打开失败：${bridge.errorText(e)}`);
    }
  };
  const remove = (draft: VaultDraft) =>
    confirmCommand(page, reloadVault, {
      title: '删除未完成记录',
      message: `确认删除「${draft.title || '未命名记录'}」的未完成内容？`,
      confirmLabel: '删除',
      command: 'delete_draft',
      args: { draftId: draft.id },
      done: '未完成记录已删除',
      failed: '未完成记录删除失败',
    });
  const clear = () =>
    confirmCommand(page, reloadVault, {
      title: '清空未完成记录',
      message: '确认清空全部未完成记录？',
      confirmLabel: '清空',
      command: 'clear_drafts',
      done: '未完成记录已清空',
      failed: '清空未完成记录失败',
    });
  return (
    <section className="table-view" aria-label="未完成记录">
      <div className="view-tools">
        <p className="hint">编辑中尚未保存的内容会自动加密保存在这里。</p>
        <button
          type="button"
          className="danger-outline"
          disabled={vault.drafts.length === 0}
          onClick={() => void clear()}
        >
          清空未完成记录
        </button>
      </div>
      {vault.drafts.length === 0 ? (
        <div className="empty-list">
          <strong>暂无未完成记录</strong>
        </div>
      ) : (
        <ul className="rows">
          {vault.drafts.map((d) => (
            <li key={d.id} className="row">
              <div>
                <div className="row-title">{d.title || '未命名记录'}</div>
                <div className="record-meta">
                  {vault.templates.find((t) => t.id === d.template_id)?.name ?? '未知模板'} ·{' '}
                  {d.source_record_id ? '修改已有记录' : '新记录'} · {formatTime(d.updated_at)}
                </div>
              </div>
              <div className="row-actions">
                <button type="button" onClick={() => void resume(d)}>
                  继续编辑
                </button>
                <button type="button" className="danger-outline" onClick={() => void remove(d)}>
                  删除未完成记录
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function RecycleBinView({
  vault,
  reloadVault,
  backupSuffix,
  onRestored,
}: ViewProps & { backupSuffix(): string; onRestored(recordId: string): void }) {
  const page = usePage();
  const restore = async (entryId: string, recordId: string) => {
    await page.run('正在恢复...', async () => {
      try {
        await bridge.invoke('restore_recycle_bin_record', { entryId });
        await reloadVault();
        page.setStatus(`记录已恢复${backupSuffix()}`);
        onRestored(recordId);
      } catch {
        page.setStatus('记录恢复失败');
      }
    });
  };
  const purge = (entryId: string, title: string) =>
    confirmCommand(page, reloadVault, {
      title: '永久删除',
      message: `确认永久删除「${title}」？此操作无法撤销。`,
      confirmLabel: '永久删除',
      command: 'permanently_delete_recycle_bin_record',
      args: { entryId },
      done: '记录已永久删除',
      failed: '永久删除失败',
    });
  const empty = () =>
    confirmCommand(page, reloadVault, {
      title: '清空回收站',
      message: '确认清空回收站？其中的记录将被永久删除，无法撤销。',
      confirmLabel: '清空',
      command: 'empty_recycle_bin',
      done: `回收站已清空${backupSuffix()}`,
      failed: '清空回收站失败',
    });
  return (
    <section className="table-view" aria-label="回收站">
      <div className="view-tools">
        <p className="hint">删除的记录会在回收站保留 30 天。</p>
        <button
          type="button"
          className="danger-outline"
          disabled={vault.recycle_bin.length === 0}
          onClick={() => void empty()}
        >
          清空回收站
        </button>
      </div>
      {vault.recycle_bin.length === 0 ? (
        <div className="empty-list">
          <strong>回收站是空的</strong>
        </div>
      ) : (
        <ul className="rows">
          {vault.recycle_bin.map((e) => (
            <li key={e.id} className="row">
              <div>
                <div className="row-title">{e.record.title || '未命名记录'}</div>
                <div className="record-meta">
                  删除于 {formatTime(e.deleted_at)} · 将于 {formatTime(e.purge_at)} 永久清除
                </div>
              </div>
              <div className="row-actions">
                <button type="button" onClick={() => void restore(e.id, e.record.id)}>
                  恢复记录
                </button>
                <button
                  type="button"
                  className="danger-outline"
                  onClick={() => void purge(e.id, e.record.title || '未命名记录')}
                >
                  永久删除
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function LoginHistoryView({ vault, reloadVault }: ViewProps) {
  const page = usePage();
  const clear = () =>
    confirmCommand(page, reloadVault, {
      title: '清空登录历史',
      message: '确认清空本机的登录历史？',
      confirmLabel: '清空',
      command: 'clear_login_history',
      done: '登录历史已清空',
      failed: '清空登录历史失败',
    });
  return (
    <section className="table-view" aria-label="登录历史">
      <div className="view-tools">
        <p className="hint">记录本机每次解锁的时间和结果。</p>
        <button
          type="button"
          className="danger-outline"
          disabled={vault.login_history.length === 0}
          onClick={() => void clear()}
        >
          清空登录历史
        </button>
      </div>
      <table className="data-table">
        <thead>
          <tr>
            <th>时间</th>
            <th>结果</th>
            <th>方式</th>
            <th>设备</th>
            <th>地址</th>
            <th>地区</th>
          </tr>
        </thead>
        <tbody>
          {vault.login_history.map((h) => (
            <tr key={h.id}>
              <td>{formatTime(h.occurred_at)}</td>
              <td className={h.success ? '' : 'warn'}>{loginResultText(h)}</td>
              <td>{loginModeText(h.auth_mode)}</td>
              <td>{h.device_name || '-'}</td>
              <td>{h.ip_address}</td>
              <td>{h.region}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

export function RemindersView({ vault, reloadVault }: ViewProps) {
  const page = usePage();
  const reminders = allReminders(vault);
  const toggle = async (reminderId: string, enabled: boolean) => {
    try {
      await bridge.invoke('toggle_reminder', { reminderId, enabled });
      await reloadVault();
      page.setStatus(enabled ? '提醒已开启' : '提醒已关闭');
    } catch {
      page.setStatus('提醒更新失败');
    }
  };
  const remove = (reminderId: string, title: string) =>
    confirmCommand(page, reloadVault, {
      title: '删除提醒',
      message: `确认删除提醒「${title}」？`,
      confirmLabel: '删除',
      command: 'delete_reminder',
      args: { reminderId },
      done: '提醒已删除',
      failed: '提醒删除失败',
    });
  return (
    <section className="table-view" aria-label="提醒">
      {reminders.length === 0 ? (
        <div className="empty-list">
          <strong>暂无提醒</strong>
          <p>填写了到期日期的记录会自动出现在这里。</p>
        </div>
      ) : (
        <ul className="rows">
          {reminders.map((r) => {
            const record = vault.records.find((x) => x.id === r.record_id);
            const automatic = r.id.startsWith('auto:');
            return (
              <li key={r.id} className="row">
                <div>
                  <div className="row-title">{r.title || '提醒'}</div>
                  <div className="record-meta">
                    {record?.title || '未命名记录'} · {r.remind_at.slice(0, 10)} ·{' '}
                    {automatic ? '自动到期提醒' : r.enabled ? '已开启' : '已关闭'}
                  </div>
                </div>
                {!automatic && (
                  <div className="row-actions">
                    <label className="checkbox">
                      <input
                        type="checkbox"
                        checked={r.enabled}
                        onChange={(e) => void toggle(r.id, e.target.checked)}
                        aria-label={`开启提醒 ${r.title}`}
                      />
                      开启
                    </label>
                    <button type="button" className="danger-outline" onClick={() => void remove(r.id, r.title)}>
                      删除提醒
                    </button>
                  </div>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
