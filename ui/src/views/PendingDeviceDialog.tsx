import { useState } from 'react';
import * as bridge from '../bridge';
import {
  decisionArgs,
  decisionDoneText,
  decisionFailureText,
  decisionKeepsRequest,
  offersNumbers,
  pendingTitle,
  type DeviceDecision,
  type PendingDeviceRequest,
} from '../logic/deviceList';
import { formatTime } from '../logic/format';
import { Modal } from './Modal';

/**
 * The first new device's request, over everything while a vault is open. The core asks the owner
 * to confirm before it sends a decision; the request leaves the dialog whatever the outcome.
 */
export function PendingDeviceDialog({
  request,
  onDone,
  setStatus,
}: {
  request: PendingDeviceRequest;
  onDone(): void;
  setStatus(text: string): void;
}) {
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState('');
  const decide = async (decision: DeviceDecision, number = '') => {
    setRunning(true);
    let keep = false;
    try {
      await bridge.invoke('decide_device_authorization', decisionArgs(request, decision, number));
      setStatus(decisionDoneText(decision));
    } catch (e) {
      const error = bridge.errorText(e);
      const text = decisionFailureText(error);
      setStatus(text);
      // Nothing was sent when the owner was not confirmed: the request waits for another try.
      keep = decisionKeepsRequest(error);
      setFailure(keep ? text : '');
    } finally {
      setRunning(false);
      if (!keep) onDone();
    }
  };
  const rows: [string, string][] = [
    ['设备', request.device_name || '-'],
    ['平台', request.platform || '-'],
    ['型号', request.device_model || '-'],
    ['版本', request.app_version || '-'],
    ['公网 IP：', request.public_ip || '-'],
    ['大致地区：', request.approximate_region || '-'],
    ['申请时间：', formatTime(request.created_at)],
  ];
  return (
    <Modal
      title={pendingTitle(request)}
      // Closing without a decision hides it until the next listing.
      onClose={() => !running && onDone()}
      footer={
        <>
          <button type="button" disabled={running} onClick={() => void decide('not_me')}>
            不是我操作
          </button>
          <button type="button" className="danger" disabled={running} onClick={() => void decide('reject')}>
            拒绝申请
          </button>
        </>
      }
    >
      <dl className="field-list" data-testid="pending-device">
        {rows.map(([label, value]) => (
          <div className="field-row" key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      {offersNumbers(request) && (
        <>
          <p className="hint">
            请选择新设备上显示的两位数字；选错会立即终止本次申请。选择后需输入此电脑的登录密码确认。
          </p>
          <div className="row-actions" data-testid="pending-device-numbers">
            {request.choices.map((number) => (
              <button
                type="button"
                key={number}
                className="primary"
                disabled={running}
                onClick={() => void decide('approve', number)}
              >
                {number}
              </button>
            ))}
          </div>
        </>
      )}
      {failure && (
        <p className="warn" role="alert" data-testid="pending-device-failure">
          {failure}
        </p>
      )}
    </Modal>
  );
}
