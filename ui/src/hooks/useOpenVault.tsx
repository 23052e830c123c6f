import { useCallback, useRef, useState, type MutableRefObject } from 'react';
import * as bridge from '../bridge';
import { mapSyncError } from '../logic/errors';
import { OFFER_CODE_TEXT, offerOutcome } from '../logic/hostedSync';
import { readDeclinedOffers, rememberDeclinedOffer, type KeyValueStore } from '../logic/storage';
import { OFFER_WITHHELD_TEXT, hostedBlockedReason } from '../logic/syncSwitch';
import type { Phase, VaultData } from '../logic/types';
import { completeVaultData } from '../logic/vaultData';
import { applyVaultChanges } from '../logic/vaultPatch';
import type { ConfirmOptions } from '../views/Modal';
import { useRefState } from './useRefState';

export interface OpenVaultDeps {
  setPhase(phase: Phase): void;
  setStatus(text: string): void;
  ask(options: ConfirmOptions): Promise<boolean>;
  /** Hides what was revealed of the vault (closing drops it). */
  forgetRevealed(): void;
  /** Forgets the frame's unsaved edits (closing drops them). */
  forgetUnsaved(): void;
  /** Where a cancelled automatic-sync offer is remembered. */
  store: KeyValueStore;
}

export interface OpenVault {
  /** The page's copy of the open vault; null while none is open (and under the app lock). */
  vault: VaultData | null;
  vaultRef: MutableRefObject<VaultData | null>;
  setVault(vault: VaultData | null): void;
  /** Changes whenever a vault is opened or closed, so the frame starts afresh. */
  frameKey: number;
  /** Fetches the vault from the core into the page. */
  reloadVault(): Promise<VaultData>;
  /** Shows an unlocked vault: its data, the frame and `status`; `offer` asks about automatic sync. */
  openVault(raw: unknown, status: string, offer?: boolean): void;
  /** Drops the page's copy of the vault and what the frame held of it. */
  closeVault(): void;
  /**
   * Automatic hosted sync as it was when the vault was unlocked, and the local backup folder it
   * passes; both outlive the app lock, which drops the page's copy of the vault.
   */
  autoSync: boolean;
  setAutoSync(on: boolean): void;
  backupDirRef: MutableRefObject<string>;
  /** Set once a revoked device authorisation was handled for this opening. */
  revokedHandled: MutableRefObject<boolean>;
}

/** The open vault as the page holds it: opening, reloading and closing it. */
export function useOpenVault({
  setPhase,
  setStatus,
  ask,
  forgetRevealed,
  forgetUnsaved,
  store,
}: OpenVaultDeps): OpenVault {
  const [vault, vaultRef, setVault] = useRefState<VaultData | null>(null);
  const [frameKey, setFrameKey] = useState(0);
  const [autoSync, setAutoSync] = useState(false);
  const backupDirRef = useRef('');
  const revokedHandled = useRef(false);

  // The revision of the view the page holds; null right after a whole view that came without one
  // (the unlock's answer, get_vault_data), which the core remembers as the page's.
  const revisionRef = useRef<number | null>(null);

  // Takes what changed since the held revision; the whole view comes only after a gap (a sync's
  // merge, another window, a restore) or when nothing is held. Revision 0 is never the core's.
  const reloadVault = useCallback(async () => {
    const held = vaultRef.current;
    const raw = await bridge.invoke('get_vault_changes', { sinceRevision: held ? revisionRef.current : 0 });
    const applied = applyVaultChanges(vaultRef.current, raw);
    revisionRef.current = applied.revision;
    setVault(applied.vault);
    return applied.vault;
  }, [setVault, vaultRef]);

  const closeVault = useCallback(() => {
    forgetRevealed();
    revisionRef.current = null;
    setVault(null);
    forgetUnsaved();
    setFrameKey((k) => k + 1);
  }, [forgetRevealed, setVault, forgetUnsaved]);

  // Asked once per vault and page load when hosted sync is set up but not automatic, or at once
  // when the core asks for it after a device was authorised; asked again for the code when the
  // enabling failed for want of one. Once cancelled it is not asked again for that vault (the
  // settings still switch automatic sync on).
  const offeredVaults = useRef(new Set<string>());
  const offerAutoSync = useCallback(
    async (data: VaultData, atOnce: boolean, askCode = false): Promise<void> => {
      // While folder sync is on the offer could only be refused: the page says why instead.
      if (hostedBlockedReason(data) !== null) {
        if (atOnce || askCode) setStatus(OFFER_WITHHELD_TEXT);
        return;
      }
      const sync = data.server_sync as Record<string, unknown>;
      const configured =
        sync.enabled === true || (data.server_sync.status !== 'not_configured' && data.server_sync.status !== '');
      if (!askCode && readDeclinedOffers(store).includes(data.vault_id)) return;
      if (!atOnce) {
        if (!configured || sync.automatic === true) return;
        if (offeredVaults.current.has(data.vault_id)) return;
        offeredVaults.current.add(data.vault_id);
      }
      let retryPending = false;
      let requiresTotp = askCode;
      if (!atOnce && !askCode) {
        const state = (await bridge.invoke('server_sync_automatic_setup_state').catch(() => null)) as Record<
          string,
          unknown
        > | null;
        if (state?.should_prompt !== true) return;
        retryPending = state.retry_pending === true;
        requiresTotp = state.requires_totp === true;
        setStatus('当前保险箱尚未在这台电脑开启云端自动同步，可一键开启');
      }
      const codeId = 'auto-sync-totp';
      let askAgain = false;
      const accepted = await ask({
        title: '开启 Quillmar 云端自动同步',
        confirmLabel: atOnce ? '一键开启自动同步' : '一键开启',
        message: (
          <>
            <p>
              {askCode
                ? OFFER_CODE_TEXT
                : retryPending
                  ? '上次开启自动同步没有完成，可以现在重试。开启后，本机修改会自动加密同步到云端。'
                  : '开启后，本机修改会自动加密同步到云端，其他已授权设备的修改也会自动合并到本机。'}
            </p>
            {requiresTotp && (
              <label>
                Google Authenticator 6 位验证码
                <input id={codeId} inputMode="numeric" maxLength={6} />
              </label>
            )}
          </>
        ),
        action: async () => {
          const code = (document.getElementById(codeId) as HTMLInputElement | null)?.value.trim() ?? '';
          if (requiresTotp && !/^\d{6}$/.test(code)) {
            setStatus('请先输入验证器中显示的最新 6 位验证码。');
            return '请先输入验证器中显示的最新 6 位验证码。';
          }
          let error: string | null = null;
          let answer: unknown = null;
          try {
            answer = await bridge.invoke('server_sync_set_automatic', {
              enabled: true,
              totpCode: code,
              backupDir: backupDirRef.current,
            });
          } catch (e) {
            error = bridge.errorText(e);
          }
          const reloaded = await reloadVault().catch(() => null);
          if (reloaded) setAutoSync(reloaded.server_sync.automatic === true);
          const outcome = offerOutcome(error, answer, reloaded, error === null ? '' : mapSyncError(error, 'bind'));
          if (outcome.kind === 'ask_code') {
            askAgain = true;
            return true;
          }
          setStatus(outcome.text);
          return outcome.kind === 'done' || outcome.text;
        },
      });
      if (askAgain) await offerAutoSync(data, true, true);
      else if (!accepted) rememberDeclinedOffer(store, data.vault_id);
    },
    [ask, setStatus, reloadVault, store],
  );

  const openVault = useCallback(
    (raw: unknown, status: string, offer = true) => {
      const data = completeVaultData(raw);
      revisionRef.current = null;
      setVault(data);
      setFrameKey((k) => k + 1);
      setAutoSync(data.server_sync.automatic === true);
      backupDirRef.current = data.backup_settings.local.backup_dir;
      revokedHandled.current = false;
      setPhase('unlocked');
      setStatus(status);
      if (offer) void offerAutoSync(data, data.server_sync.status === 'automatic_enable_prompt');
    },
    [setVault, setPhase, setStatus, offerAutoSync],
  );

  return {
    vault,
    vaultRef,
    setVault,
    frameKey,
    reloadVault,
    openVault,
    closeVault,
    autoSync,
    setAutoSync,
    backupDirRef,
    revokedHandled,
  };
}
