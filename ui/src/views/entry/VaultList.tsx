// The entry screen's side: the vault entries of this device (open, remove) and the vaults found
// in the sync folder.
import { useState } from 'react';
import {
  cloudVaultName,
  cloudVaultsToOffer,
  formatSize,
  icloudSupported,
  type CloudVault,
} from '../../logic/appleSync';
import { formatTime } from '../../logic/format';
import { paginate } from '../../logic/recordList';
import { samePath } from '../../logic/paths';
import type { VaultEntry } from '../../logic/vaultEntries';
import type { EntryActions } from './entryActions';
import { Icon } from '../Icon';
import { Modal } from '../Modal';
import { Pager } from '../Pager';
import { usePage } from '../pageContext';

export function VaultList({
  entries,
  existing,
  selectedPath,
  actions,
  onRemove,
}: {
  entries: VaultEntry[];
  existing: Record<string, boolean>;
  selectedPath: string;
  actions: EntryActions;
  /** Asks for the entry's password before it is removed. */
  onRemove(entry: VaultEntry): void;
}) {
  const page = usePage();
  const [listPage, setListPage] = useState(1);
  const listing = paginate(entries, 10, listPage);

  const confirmRemoveMissing = async (entry: VaultEntry) => {
    const ok = await page.ask({
      title: '移除缺失的保险箱入口',
      message: `「${entry.name}」的文件在本机已找不到。移除只会删除列表中的入口，不会删除任何文件。`,
      confirmLabel: '移除',
      danger: true,
    });
    if (ok) await actions.removeEntry(entry, null);
  };

  return (
    <section aria-labelledby="vault-list-title" className="vault-list">
      <div className="section-head">
        <h2 id="vault-list-title">保险箱</h2>
        <button
          type="button"
          className="icon-button"
          aria-label="选择已有的保险箱文件"
          title="选择已有的保险箱文件"
          onClick={() => void actions.pickVaultFile()}
        >
          <Icon name="folderOpen" />
        </button>
      </div>
      <p className="hint">每个保险箱对应一个独立文件和主密码；换电脑时可直接导入原来的 .enc 文件。</p>
      {entries.length === 0 ? (
        <div className="empty-box">
          <strong>没有可用的本地保险箱</strong>
          <p className="hint">点击文件夹按钮选择已有的 .enc 文件，或在右侧创建新保险箱。</p>
        </div>
      ) : (
        <ul className="entry-cards">
          {listing.items.map((entry) => {
            const selected = samePath(entry.path, selectedPath);
            const exists = existing[entry.id];
            return (
              <li key={entry.id} className={`entry-card${selected ? ' selected' : ''}`}>
                <button
                  type="button"
                  className="entry-main"
                  onClick={() => void actions.selectEntry(entry)}
                  aria-pressed={selected}
                >
                  <span className="entry-name">
                    {entry.name}
                    {selected && <span className="badge">当前选择</span>}
                  </span>
                  <span className="entry-meta">最近使用 {formatTime(entry.updated_at)}</span>
                  <span className={`entry-meta ${exists === false ? 'warn' : ''}`}>
                    {exists === false ? '未找到文件，请重新选择或移除此入口' : '文件存在'}
                  </span>
                </button>
                <button
                  type="button"
                  className="link-button"
                  aria-label={`移除 ${entry.name}`}
                  onClick={() => (exists === false ? void confirmRemoveMissing(entry) : onRemove(entry))}
                >
                  移除
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <Pager page={listing.page} pages={listing.pages} total={listing.total} onPage={setListPage} />
    </section>
  );
}

/** "在同步文件夹中发现": the sync folder's vaults this device has no entry for. */
export function CloudVaultList({
  cloudVaults,
  problem = '',
  entries,
  platform,
  busy,
  actions,
}: {
  cloudVaults: CloudVault[];
  /** Why the folder could not be listed: shown in place of the list. */
  problem?: string;
  entries: VaultEntry[];
  platform: string;
  busy: boolean;
  actions: EntryActions;
}) {
  const [cloudPage, setCloudPage] = useState(1);
  const offered = cloudVaultsToOffer(cloudVaults, entries);
  const cloudListing = paginate(offered, 5, cloudPage);
  const supported = icloudSupported(platform);
  if (supported && problem !== '') {
    return (
      <section aria-labelledby="icloud-list-title" className="vault-list">
        <div className="section-head">
          <h2 id="icloud-list-title">在同步文件夹中发现</h2>
        </div>
        <p className="hint error" role="alert" data-testid="icloud-discovery-problem">
          {problem}
        </p>
      </section>
    );
  }
  const showCloud = supported && offered.length > 0;
  if (!showCloud) return null;
  return (
    <section aria-labelledby="icloud-list-title" className="vault-list">
      <div className="section-head">
        <h2 id="icloud-list-title">在同步文件夹中发现</h2>
      </div>
      <ul className="entry-cards" data-testid="icloud-vault-list">
        {cloudListing.items.map((v) => {
          const cloudName = cloudVaultName(v);
          return (
            <li key={v.vault_id} className="entry-card cloud-card">
              <div className="entry-main">
                <span className="entry-name">{cloudName}</span>
                <span className="entry-meta">{`更新于 ${formatTime(v.updated_at)} · ${formatSize(v.size_bytes)}`}</span>
              </div>
              <div className="cloud-actions">
                <button
                  type="button"
                  className="small"
                  title={`打开 ${cloudName}`}
                  data-testid="icloud-vault-open"
                  data-vault-id={v.vault_id}
                  disabled={busy}
                  onClick={() => void actions.openCloudVault(v)}
                >
                  打开
                </button>
                <button
                  type="button"
                  className="link-button"
                  title={`删除同步文件夹副本 ${cloudName}`}
                  data-testid="icloud-vault-delete"
                  data-vault-id={v.vault_id}
                  disabled={busy}
                  onClick={() => void actions.deleteCloudVault(v, cloudName)}
                >
                  删除
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      <Pager page={cloudListing.page} pages={cloudListing.pages} total={cloudListing.total} onPage={setCloudPage} />
    </section>
  );
}

/** The removal of an entry whose file is there: its master password (and code) first. */
export function useRemoveEntry(actions: EntryActions, busy: boolean) {
  const page = usePage();
  const [removing, setRemoving] = useState<VaultEntry | null>(null);
  const [removePassword, setRemovePassword] = useState('');
  const [removeCode, setRemoveCode] = useState('');
  const [removeError, setRemoveError] = useState('');

  const start = (entry: VaultEntry) => {
    setRemovePassword('');
    setRemoveCode('');
    setRemoveError('');
    setRemoving(entry);
  };

  const dialog = removing && (
    <Modal
      title="验证后移除保险箱"
      onClose={() => setRemoving(null)}
      footer={
        <>
          <button type="button" onClick={() => setRemoving(null)}>
            取消
          </button>
          <button
            type="button"
            className="danger"
            disabled={busy}
            onClick={() =>
              void page.run('正在验证...', async () => {
                const error = await actions.removeEntry(removing, removePassword, removeCode);
                if (error) setRemoveError(error);
                else setRemoving(null);
              })
            }
          >
            {busy ? '处理中...' : '验证并移除'}
          </button>
        </>
      }
    >
      <p>{`请输入「${removing.name}」的主密码。只会从本机列表移除入口，不会删除任何文件。`}</p>
      <label>
        主密码
        <input type="password" value={removePassword} onChange={(e) => setRemovePassword(e.target.value)} />
      </label>
      {removing.remote_unlock_enabled && (
        <label>
          Google Authenticator 6 位验证码
          <input value={removeCode} maxLength={6} onChange={(e) => setRemoveCode(e.target.value.replace(/\D/g, ''))} />
        </label>
      )}
      {removeError && (
        <p className="form-error" role="alert">
          {removeError}
        </p>
      )}
    </Modal>
  );
  return { start, dialog };
}
