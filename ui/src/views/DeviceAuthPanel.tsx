import { useEffect, useRef, useState } from 'react';
import * as bridge from '../bridge';
import { requestTitle, type DeviceAuthorization } from '../logic/deviceAuth';
import { formatTime } from '../logic/format';
import { PeriodicLoop } from '../logic/loop';
import { usePage } from './pageContext';

interface StatusAnswer {
  status?: string;
  recovery_available_at?: string | null;
  expires_at?: string;
}

interface Props {
  auth: DeviceAuthorization;
  setAuth(auth: DeviceAuthorization | null): void;
  restart(): void;
  onApproved(): void;
  setStatus(text: string): void;
}

export function DeviceAuthPanel({ auth, setAuth, restart, onApproved, setStatus }: Props) {
  const page = usePage();
  const [totpCode, setTotpCode] = useState('');
  const [telegramCode, setTelegramCode] = useState('');
  // The poll outlives renders; it calls the latest handlers, which see the form as it is now.
  const latest = useRef({ auth, setAuth, setStatus, onApproved });
  latest.current = { auth, setAuth, setStatus, onApproved };

  // Polled after 600 ms, then every 2 s while a trusted device is awaited, and on focus.
  const waiting = auth.status === 'waiting_for_trusted_device';
  useEffect(() => {
    if (!waiting) return undefined;
    // The loop follows the request as it was when the wait began, not every status field.
    const request = latest.current.auth;
    const loop = new PeriodicLoop(
      async () => {
        if (document.hidden) return;
        const answer = await bridge.invoke<StatusAnswer>('device_authorization_status', { vaultId: request.vaultId });
        const status = String(answer?.status ?? '');
        const next = { ...request, status, recoveryAvailableAt: String(answer?.recovery_available_at ?? '') };
        const { setAuth, setStatus, onApproved } = latest.current;
        setAuth(next);
        if (status === 'approved') onApproved();
        else if (status === 'rejected') setStatus('新设备申请已被拒绝或数字选择错误，请重新发起申请');
        else if (status === 'expired') setStatus('新设备申请已超过有效期而失效，请点击“重新发起申请”');
        else if (status === 'cooling_down')
          setStatus(`48 小时安全等待已开始，可在 ${formatTime(next.recoveryAvailableAt)} 后完成授权`);
      },
      2000,
      600,
    );
    loop.start();
    const trigger = () => !document.hidden && loop.trigger();
    window.addEventListener('focus', trigger);
    document.addEventListener('visibilitychange', trigger);
    return () => {
      loop.stop();
      window.removeEventListener('focus', trigger);
      document.removeEventListener('visibilitychange', trigger);
    };
  }, [waiting, auth.requestId]);

  const startRecovery = async (method: 'telegram' | 'delayed_48h') => {
    if (!/^\d{6}$/.test(totpCode)) {
      setStatus('请先输入验证器中显示的最新 6 位验证码。');
      return;
    }
    await page.run('正在发起恢复...', async () => {
      try {
        const answer = await bridge.invoke<StatusAnswer>('start_lost_device_recovery', {
          vaultId: auth.vaultId,
          method,
          totpCode,
        });
        setTotpCode('');
        const recoveryAvailableAt = String(answer?.recovery_available_at ?? '');
        setAuth({
          ...auth,
          recovery: method,
          status: String(answer?.status ?? (method === 'telegram' ? 'waiting_for_telegram' : 'cooling_down')),
          recoveryAvailableAt,
        });
        setStatus(
          method === 'telegram'
            ? '请输入 Telegram 收到的 6 位验证码。'
            : recoveryAvailableAt !== ''
              ? `48 小时安全等待已开始，可在 ${formatTime(recoveryAvailableAt)} 后完成授权`
              : '48 小时安全等待已开始，请在等待结束后完成认证。',
        );
      } catch (e) {
        setStatus(`恢复申请失败：${bridge.errorText(e)}`);
      }
    });
  };

  const verifyTelegram = async () => {
    await page.run('正在验证...', async () => {
      try {
        await bridge.invoke('verify_device_recovery_telegram', { vaultId: auth.vaultId, code: telegramCode });
        setAuth({ ...auth, status: 'approved' });
        onApproved();
      } catch {
        setAuth({ ...auth, status: 'rejected' });
        setStatus('Telegram 验证失败，本次申请已安全终止，请重新发起');
      }
    });
  };

  const finalizeDelayed = async () => {
    if (!/^\d{6}$/.test(totpCode)) {
      setStatus('请先输入验证器中显示的最新 6 位验证码。');
      return;
    }
    await page.run('正在完成认证...', async () => {
      try {
        await bridge.invoke('finalize_delayed_device_recovery', { vaultId: auth.vaultId, totpCode });
        setAuth({ ...auth, status: 'approved' });
        onApproved();
      } catch (e) {
        setStatus(
          bridge.errorText(e).includes('waiting_period')
            ? '48 小时安全等待尚未结束'
            : `认证失败：${bridge.errorText(e)}`,
        );
      }
    });
  };

  // The number to compare sits below a long form: brought into view when it comes.
  const panel = useRef<HTMLElement>(null);
  useEffect(() => {
    if (waiting && auth.matchingNumber !== '') panel.current?.scrollIntoView?.({ block: 'center' });
  }, [waiting, auth.matchingNumber]);

  const ended = auth.status === 'rejected' || auth.status === 'expired';
  return (
    <section className="device-auth" aria-label={requestTitle(auth)} ref={panel}>
      <h2>{requestTitle(auth)}</h2>
      {waiting && (
        <>
          <p className="hint">请在一台已授权且已解锁的旧设备上确认下面的两位数字。</p>
          <div className="matching-number" aria-label="匹配数字">
            {auth.matchingNumber}
          </div>
          <p className="hint">{auth.expiresAt ? `申请有效期至 ${formatTime(auth.expiresAt)}` : ''}</p>
        </>
      )}
      {auth.status === 'approved' && <p>本机已获授权。</p>}
      {ended && (
        <button type="button" onClick={restart}>
          重新发起申请
        </button>
      )}
      {!ended && auth.status !== 'approved' && (
        <details className="lost-device">
          <summary>旧设备不可用？</summary>
          <label>
            Google Authenticator 6 位验证码
            <input
              value={totpCode}
              inputMode="numeric"
              maxLength={6}
              onChange={(e) => setTotpCode(e.target.value.replace(/\D/g, ''))}
            />
          </label>
          <div className="row-actions">
            <button type="button" onClick={() => void startRecovery('telegram')}>
              旧设备丢失 · Telegram
            </button>
            <button type="button" onClick={() => void startRecovery('delayed_48h')}>
              旧设备和 Telegram 均丢失 · 等待 48 小时
            </button>
          </div>
          {auth.recovery === 'telegram' && (
            <div className="path-row">
              <input
                aria-label="Telegram 验证码"
                value={telegramCode}
                inputMode="numeric"
                maxLength={6}
                onChange={(e) => setTelegramCode(e.target.value.replace(/\D/g, ''))}
              />
              <button type="button" onClick={() => void verifyTelegram()}>
                确认
              </button>
            </div>
          )}
          {auth.recovery === 'delayed_48h' && (
            <>
              {auth.recoveryAvailableAt !== '' && (
                <p className="hint">{`安全等待结束时间：${formatTime(auth.recoveryAvailableAt)}`}</p>
              )}
              <button type="button" onClick={() => void finalizeDelayed()}>
                等待结束后完成认证
              </button>
            </>
          )}
        </details>
      )}
    </section>
  );
}
