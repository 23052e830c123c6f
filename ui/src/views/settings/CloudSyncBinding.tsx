// Binding the hosted sync: a dedicated authenticator, then its first code.
import { useState } from 'react';
import * as bridge from '../../bridge';
import { PRODUCT_NAME } from '../../logic/constants';
import type { SyncErrorContext } from '../../logic/errors';
import { bindingConfig, hostedAccountLabel, isSixDigitCode } from '../../logic/hostedSync';
import { readTotpSetup, type TotpSetup } from '../../logic/remoteUnlock';
import { hostedBlockedReason } from '../../logic/syncSwitch';
import { requestCloudTotp } from '../../logic/settingsSections';
import type { VaultData } from '../../logic/types';
import { useHostedAutoSync } from '../../hooks/hostedAutoSync';
import { AuthenticatorDetails } from '../AuthenticatorSetup';
import { usePage } from '../pageContext';
import { EndFolderSyncOffer, enableAfterBinding } from './AutomaticSyncBlock';
import { CodeInput } from './CodeInput';

interface Props {
  /** The vault is not bound yet; the block shows only then (what it generated stays meanwhile). */
  shown: boolean;
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  vaultPath: string;
  displayName: string;
  rememberHostedSync(settings: unknown): void;
  failed(error: unknown, context: SyncErrorContext): void;
  setFailure(text: string): void;
}

export function CloudSyncBinding({
  shown,
  vault,
  reloadVault,
  vaultPath,
  displayName,
  rememberHostedSync,
  failed,
  setFailure,
}: Props) {
  const page = usePage();
  const [pending, setPending] = useState<TotpSetup | null>(null);
  const [bindCode, setBindCode] = useState('');
  const hostedAuto = useHostedAutoSync();
  const busy = page.busy.busy;

  const generate = () =>
    page.run('正在生成云同步验证器...', async () => {
      const account = hostedAccountLabel(vault, vaultPath, displayName);
      try {
        const setup = readTotpSetup(
          await bridge.invoke('generate_remote_totp_setup', { accountLabel: account, issuer: PRODUCT_NAME }),
          account,
        );
        if (setup === null) throw new Error('remote_totp_setup_invalid');
        setPending(setup);
        setBindCode('');
        setFailure('');
        page.setStatus('请用 Google Authenticator 扫描二维码，然后输入显示的 6 位验证码');
      } catch (e) {
        failed(e, 'bind');
      }
    });

  const bind = async () => {
    if (!pending) return;
    if (!isSixDigitCode(bindCode)) {
      requestCloudTotp('请先输入验证器中显示的最新 6 位验证码。');
      return;
    }
    await page.run('正在绑定云同步...', async () => {
      try {
        const answer = await bridge.invoke('server_sync_configure', {
          config: bindingConfig(vault, pending.account, pending.secret, bindCode),
        });
        setPending(null);
        setBindCode('');
        setFailure('');
        rememberHostedSync(answer);
        const status = String((answer as Record<string, unknown> | null)?.status ?? '');
        let text =
          status === 'automatic_enable_pending'
            ? 'Google 验证器已绑定；Quillmar 云端自动同步将在网络恢复后继续开启'
            : 'Google 验证器已绑定';
        // A bound vault syncs automatically from here on, with the code just given.
        let enableError: unknown = null;
        try {
          text = (await enableAfterBinding(bindCode, vault)) ?? text;
        } catch (e) {
          enableError = e;
        }
        const data = await reloadVault().catch(() => null);
        hostedAuto.switched(data?.server_sync.automatic === true);
        if (enableError !== null) failed(enableError, 'bind');
        else page.setStatus(text);
      } catch (e) {
        failed(e, 'bind');
      }
    });
  };

  const showQr = pending !== null;
  // Folder sync on: the binding could only be refused after the user scanned and typed a code.
  const blocked = hostedBlockedReason(vault);

  if (!shown) return null;
  return (
    <div className="settings-block">
      <h3>绑定云同步</h3>
      <p className="hint">生成专用的 Google Authenticator 验证器，扫描二维码后输入 6 位验证码完成绑定。</p>
      {blocked !== null && (
        <EndFolderSyncOffer
          reason={blocked}
          testId="cloud-sync-excludes-folder"
          displayName={displayName}
          reloadVault={reloadVault}
        />
      )}
      <div className="row-actions">
        <button
          type="button"
          data-testid="cloud-sync-generate"
          disabled={busy || blocked !== null}
          title={blocked ?? undefined}
          onClick={() => void generate()}
        >
          生成云同步验证器
        </button>
      </div>
      {showQr && (
        <div className="totp-setup">
          <AuthenticatorDetails setup={pending} alt="云同步验证器二维码" testIdPrefix="cloud-sync-totp" />
          <p className="hint" data-testid="cloud-sync-account">
            {`云端账户名：${pending.account}。在新电脑上“从云端恢复保险箱”时填写这个账户名。`}
          </p>
          <CodeInput value={bindCode} onChange={setBindCode} />
          <div className="row-actions">
            <button
              type="button"
              className="primary"
              disabled={busy || blocked !== null}
              title={blocked ?? undefined}
              onClick={() => void bind()}
            >
              绑定云同步
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
