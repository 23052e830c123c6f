import { useState } from 'react';
import * as bridge from '../../bridge';
import { useDeviceList } from '../../hooks/deviceList';
import {
  BOOTSTRAP_DONE_TEXT,
  NO_DEVICES_TEXT,
  authenticatorBound,
  bootstrapFailureText,
  deviceActionErrorText,
  deviceLines,
  revokeActionLabel,
  revokeCall,
  revokeDoneText,
  revokeRefusal,
  revokeTitle,
  telegramRecoveryText,
  type AuthorizedDevice,
  type RevokeForm,
} from '../../logic/deviceList';
import type { VaultData } from '../../logic/types';
import { CodeDialog } from '../CodeDialog';
import { Modal } from '../Modal';
import { usePage } from '../pageContext';

interface Props {
  vault: VaultData;
  /** Ends the page's session after this computer revoked itself, showing `reason`. */
  endSession(reason: string): Promise<void>;
}

export const BOOTSTRAP_UNAVAILABLE_TEXT =
  '设备授权需要保险箱的 Google 验证器：请先开启高级解锁保护，或在 Quillmar 云端跨平台同步中绑定验证器。';

/** "已授权设备": the list the device loop keeps fresh, revoking, and registering the first device. */
export function DevicesPanel({ vault, endSession }: Props) {
  const page = usePage();
  const { devices, refresh, removeDevice } = useDeviceList();
  const [revoking, setRevoking] = useState<AuthorizedDevice | null>(null);
  const [bootstrapping, setBootstrapping] = useState(false);
  const codeRequired = authenticatorBound(vault);

  return (
    <>
      <h3>已授权设备</h3>
      {devices.length === 0 ? (
        <>
          <p className="hint" data-testid="no-authorized-devices">
            {NO_DEVICES_TEXT}
          </p>
          {codeRequired ? (
            <div className="row-actions">
              <button type="button" disabled={page.busy.busy} onClick={() => setBootstrapping(true)}>
                登记本机为首台受信任设备
              </button>
            </div>
          ) : (
            // Registering needs the vault's authenticator: a plain local vault has none to ask for.
            <p className="hint" data-testid="bootstrap-unavailable">
              {BOOTSTRAP_UNAVAILABLE_TEXT}
            </p>
          )}
        </>
      ) : (
        <ul className="device-list" data-testid="authorized-devices">
          {devices.map((device) => {
            const [name, ...lines] = deviceLines(device);
            return (
              <li key={device.device_id} className="device-card" data-device-id={device.device_id}>
                <strong>{name}</strong>
                {lines.map((line) => (
                  <span key={line} className="hint">
                    {line}
                  </span>
                ))}
                <button
                  type="button"
                  className="danger-outline"
                  disabled={page.busy.busy}
                  onClick={() => setRevoking(device)}
                >
                  {revokeActionLabel(device)}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <p className="hint" data-testid="telegram-recovery">
        {telegramRecoveryText(vault)}
      </p>
      {revoking && (
        <RevokeDialog
          device={revoking}
          codeRequired={codeRequired}
          onClose={() => setRevoking(null)}
          onRevoked={async () => {
            const done = revokeDoneText(revoking);
            setRevoking(null);
            removeDevice(revoking.device_id);
            if (revoking.is_current) await endSession(done);
            else page.setStatus(done);
          }}
        />
      )}
      {bootstrapping && (
        <CodeDialog
          title="登记本机为首台受信任设备"
          text="输入当前保险箱绑定的 Google Authenticator 6 位验证码，将本机登记为这个保险箱的首台受信任设备。"
          submitLabel="登记本机"
          testId="bootstrap-totp-code"
          onClose={() => setBootstrapping(false)}
          run={async (totpCode) => {
            try {
              await bridge.invoke('bootstrap_current_device_authorization', { totpCode });
            } catch (e) {
              return bootstrapFailureText(bridge.errorText(e));
            }
            // Registered: the list follows; a failing listing leaves the loop to fill it later.
            await refresh().catch(() => undefined);
            setBootstrapping(false);
            page.setStatus(BOOTSTRAP_DONE_TEXT);
            return null;
          }}
        />
      )}
    </>
  );
}

function RevokeDialog({
  device,
  codeRequired,
  onClose,
  onRevoked,
}: {
  device: AuthorizedDevice;
  codeRequired: boolean;
  onClose(): void;
  onRevoked(): Promise<void>;
}) {
  const [form, setForm] = useState<RevokeForm>({ masterPassword: '', totpCode: '' });
  const [error, setError] = useState('');
  const [running, setRunning] = useState(false);
  const submit = async () => {
    if (running) return;
    const refusal = revokeRefusal(form, codeRequired);
    if (refusal) {
      setError(refusal);
      return;
    }
    const call = revokeCall(device, form);
    setRunning(true);
    setError('');
    try {
      await bridge.invoke(call.command, call.args);
    } catch (e) {
      setError(deviceActionErrorText(bridge.errorText(e)));
      setRunning(false);
      return;
    }
    setForm({ masterPassword: '', totpCode: '' });
    setRunning(false);
    await onRevoked();
  };
  return (
    <Modal
      title={revokeTitle(device)}
      onClose={() => !running && onClose()}
      onSubmit={() => void submit()}
      footer={
        <>
          <button type="button" disabled={running} onClick={onClose}>
            取消
          </button>
          <button type="submit" className="danger" disabled={running}>
            {running ? '处理中...' : revokeActionLabel(device)}
          </button>
        </>
      }
    >
      <p>撤销后这台设备需要重新申请授权才能打开此保险箱；本地和云端的加密保险箱文件都不会被删除。</p>
      <label>
        主密码
        <input
          type="password"
          autoComplete="off"
          data-testid="revoke-master-password"
          value={form.masterPassword}
          onChange={(e) => {
            const masterPassword = e.target.value;
            setForm((f) => ({ ...f, masterPassword }));
          }}
        />
      </label>
      {codeRequired && (
        <label>
          Google Authenticator 6 位验证码
          <input
            inputMode="numeric"
            maxLength={6}
            autoComplete="off"
            data-testid="revoke-totp-code"
            value={form.totpCode}
            onChange={(e) => {
              const totpCode = e.target.value.replace(/\D/g, '');
              setForm((f) => ({ ...f, totpCode }));
            }}
          />
        </label>
      )}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
    </Modal>
  );
}
