import { useState, type ReactNode } from 'react';
import * as bridge from '../bridge';
import { appleSyncStateText, switchRefusal, switchStatusText, syncNowStatusText } from '../logic/appleSync';
import { stripErrorPrefix } from '../logic/errors';
import type { VaultData } from '../logic/types';
import { formatTime } from './EntryScreen';
import { usePage } from './pageContext';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  /** The vault's display name as the page knows it (its entry's name). */
  displayName: string;
  /** Hosted automatic sync is on (at unlock, or switched on since). */
  hostedAutoSync: boolean;
}

interface Section {
  id: string;
  title: string;
  body: ReactNode;
}

/** The settings view: collapsible sections, at most one open, none when the view opens. */
export function SettingsView({ vault, reloadVault, displayName, hostedAutoSync }: Props) {
  const [open, setOpen] = useState<string | null>(null);
  const sections: Section[] = [
    {
      id: 'apple-sync',
      title: 'iCloud Drive 设备同步',
      body: <AppleSyncSection vault={vault} reloadVault={reloadVault} displayName={displayName} hostedAutoSync={hostedAutoSync} />,
    },
  ];
  return (
    <div className="table-view settings-view">
      {sections.map((section) => {
        const isOpen = open === section.id;
        const bodyId = `settings-${section.id}-body`;
        return (
          <section key={section.id} id={`settings-${section.id}`} className={`settings-section${isOpen ? ' open' : ''}`}>
            <h2>
              <button
                type="button"
                className="settings-toggle"
                aria-expanded={isOpen}
                aria-controls={bodyId}
                data-testid={`settings-section-${section.id}`}
                onClick={() => setOpen(isOpen ? null : section.id)}
              >
                {section.title}
                <span className="chevron" aria-hidden="true" />
              </button>
            </h2>
            {isOpen && (
              <div id={bodyId} className="settings-body">
                {section.body}
              </div>
            )}
          </section>
        );
      })}
      <p className="hint settings-rest">其他设置暂未开放，将在后续版本中提供。</p>
    </div>
  );
}

function AppleSyncSection({ vault, reloadVault, displayName, hostedAutoSync }: Props) {
  const page = usePage();
  const settings = vault.apple_sync;
  const enabled = settings.enabled === true;
  const lastSync = typeof settings.last_sync_at === 'string' ? settings.last_sync_at : '';

  const setEnabled = async (turnOn: boolean) => {
    const refusal = switchRefusal(turnOn, vault, hostedAutoSync);
    if (refusal) {
      page.setStatus(refusal);
      return;
    }
    await page.run(turnOn ? '正在开启 iCloud Drive 设备同步...' : '正在关闭 iCloud Drive 设备同步...', async () => {
      try {
        const answer = await bridge.invoke('apple_sync_set_enabled', { enabled: turnOn, displayName });
        await reloadVault().catch(() => {});
        page.setStatus(switchStatusText(turnOn, answer));
      } catch (e) {
        // A first pass that fails after the switch was saved leaves it on: show what the core holds.
        await reloadVault().catch(() => {});
        page.setStatus(stripErrorPrefix(bridge.errorText(e), 'iCloud Drive 设备同步设置失败'));
      }
    });
  };

  const syncNow = () =>
    page.run('正在同步 iCloud Drive...', async () => {
      try {
        const answer = await bridge.invoke('apple_sync_now', { displayName });
        await reloadVault().catch(() => {});
        page.setStatus(syncNowStatusText(answer));
      } catch (e) {
        page.setStatus(stripErrorPrefix(bridge.errorText(e), 'iCloud Drive 设备同步失败，请稍后重试'));
      }
    });

  return (
    <div className="settings-panel">
      <label className="checkbox">
        <input
          type="checkbox"
          role="switch"
          data-testid="apple-sync-switch"
          checked={enabled}
          disabled={page.busy.busy}
          onChange={(e) => void setEnabled(e.target.checked)}
        />
        开启 Mac 与 iPhone iCloud 无感同步
      </label>
      <dl className="field-list">
        <div className="field-row">
          <dt>同步状态</dt>
          <dd data-testid="apple-sync-state">{appleSyncStateText(settings)}</dd>
        </div>
        <div className="field-row">
          <dt>上次同步</dt>
          <dd>{lastSync !== '' ? formatTime(lastSync) : '暂无'}</dd>
        </div>
        <div className="field-row">
          <dt>待重试</dt>
          <dd>{settings.pending === true ? '是' : '否'}</dd>
        </div>
      </dl>
      <div className="row-actions">
        <button type="button" data-testid="apple-sync-now" disabled={page.busy.busy} onClick={() => void syncNow()}>
          立即同步
        </button>
      </div>
    </div>
  );
}
