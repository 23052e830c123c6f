import { useState } from 'react';
import * as bridge from '../../bridge';
import { mapSyncError, type SyncErrorContext } from '../../logic/errors';
import { hostedStatusView, nextRunRetries } from '../../logic/hostedSync';
import type { VaultData } from '../../logic/types';
import { useHostedAutoSync } from '../../hooks/hostedAutoSync';
import { usePage } from '../pageContext';
import { AutomaticSyncBlock, useNextAutoSyncText } from './AutomaticSyncBlock';
import { CloudSyncBinding } from './CloudSyncBinding';
import { CloudSyncManual } from './CloudSyncManual';
import { CodeInput } from './CodeInput';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  vaultPath: string;
  displayName: string;
  /** Keeps the vault entry's hosted identity in step with the answer of a binding. */
  rememberHostedSync(settings: unknown): void;
}

export function CloudSyncSection({ vault, reloadVault, vaultPath, displayName, rememberHostedSync }: Props) {
  const page = usePage();
  const [failure, setFailure] = useState('');
  const [code, setCode] = useState('');
  const hostedAuto = useHostedAutoSync();
  const shownFailure = failure || hostedAuto.syncLine;
  const nextRun = useNextAutoSyncText(vault.server_sync.automatic === true, nextRunRetries(vault, shownFailure));
  const view = hostedStatusView(vault, shownFailure, nextRun);

  const failed = (error: unknown, context: SyncErrorContext) => {
    const text = mapSyncError(bridge.errorText(error), context);
    setFailure(text);
    page.setStatus(text);
  };

  const binding = !view.bound;

  return (
    <div className="settings-panel" data-testid="cloud-sync">
      <div className="settings-block">
        <h3>同步状态</h3>
        <dl className="field-list" data-testid="cloud-sync-status">
          {view.lines.map((line) => (
            <div className="field-row" key={line.label}>
              <dt>{line.label}</dt>
              <dd>{line.value}</dd>
            </div>
          ))}
        </dl>
        {view.notice && (
          <p className="warn" data-testid="cloud-sync-notice">
            {view.notice}
          </p>
        )}
      </div>

      <AutomaticSyncBlock
        vault={vault}
        reloadVault={reloadVault}
        automatic={view.automatic}
        configured={view.configured || view.remoteAssisted}
        displayName={displayName}
        code={code}
        clearCode={() => setCode('')}
        failed={failed}
        clearFailure={() => setFailure('')}
      />

      <CloudSyncBinding
        shown={binding}
        vault={vault}
        reloadVault={reloadVault}
        vaultPath={vaultPath}
        displayName={displayName}
        rememberHostedSync={rememberHostedSync}
        failed={failed}
        setFailure={setFailure}
      />

      {!binding && (
        <div className="settings-block">
          <CodeInput value={code} onChange={setCode} />
          <p className="hint">手动同步、上传、下载、恢复和保存远程版本需要当前验证码；刷新远程历史无需验证码。</p>
        </div>
      )}

      <CloudSyncManual
        shown={view.configured || view.remoteAssisted}
        vault={vault}
        reloadVault={reloadVault}
        code={code}
        failed={failed}
        setFailure={setFailure}
      />
    </div>
  );
}
