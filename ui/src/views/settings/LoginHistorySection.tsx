import { loginModeText, loginResultText } from '../../logic/loginHistory';
import { formatTime } from '../../logic/format';
import type { VaultData } from '../../logic/types';
import { confirmCommand } from '../confirmCommand';
import { usePage } from '../pageContext';
import { DevicesPanel } from './DevicesPanel';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  endSession(reason: string): Promise<void>;
}

export function LoginHistorySection({ vault, reloadVault, endSession }: Props) {
  const page = usePage();
  const history = vault.login_history;
  const clear = () =>
    confirmCommand(page, reloadVault, {
      title: '清空登录历史',
      message: '确认清空当前保险箱的登录历史？',
      confirmLabel: '清空',
      command: 'clear_login_history',
      done: '登录历史已清空',
      failed: '清空登录历史失败',
    });
  return (
    <div className="settings-panel">
      <div className="view-tools">
        <h3>登录历史</h3>
        <button
          type="button"
          className="danger-outline"
          disabled={history.length === 0 || page.busy.busy}
          onClick={() => void clear()}
        >
          清空登录历史
        </button>
      </div>
      {history.length === 0 ? (
        <p className="hint">暂无登录历史。</p>
      ) : (
        <div className="table-scroll">
          <table className="data-table" data-testid="login-history">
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
              {history.map((h) => (
                <tr key={h.id}>
                  <td>{formatTime(h.occurred_at)}</td>
                  <td className={h.success ? '' : 'warn'}>{loginResultText(h)}</td>
                  <td>{loginModeText(h.auth_mode)}</td>
                  <td>{h.device_name || '-'}</td>
                  <td>{h.ip_address || '-'}</td>
                  <td>{h.region || '-'}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <DevicesPanel vault={vault} endSession={endSession} />
    </div>
  );
}
