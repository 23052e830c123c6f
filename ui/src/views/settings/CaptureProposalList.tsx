import { captureOperationText, type CaptureProposal } from '../CaptureDialog';

/**
 * "网页保存与更新确认": the extension's proposals still waiting for the user, those closed in the
 * capture dialog included, each decided here as in the dialog.
 */
export function CaptureProposalList({
  proposals,
  busy,
  onDecide,
}: {
  proposals: CaptureProposal[];
  busy: boolean;
  onDecide(captureId: string, approve: boolean): void;
}) {
  return (
    <div className="settings-block" data-testid="capture-proposals">
      <h3>网页保存与更新确认</h3>
      {proposals.length === 0 ? (
        <p className="hint">暂无等待确认的网页登录建议。</p>
      ) : (
        <div className="table-scroll">
          <table className="data-table">
            <thead>
              <tr>
                <th>操作</th>
                <th>网站</th>
                <th>记录</th>
                <th>账号</th>
                <th>处理</th>
              </tr>
            </thead>
            <tbody>
              {proposals.map((proposal) => (
                <tr key={proposal.captureId} data-testid="capture-proposal">
                  <td>{captureOperationText(proposal)}</td>
                  <td>{proposal.site || '-'}</td>
                  <td>{proposal.title || '-'}</td>
                  <td>{proposal.usernameHint || '-'}</td>
                  <td className="row-actions">
                    <button
                      type="button"
                      className="primary"
                      disabled={busy}
                      onClick={() => onDecide(proposal.captureId, true)}
                    >
                      确认
                    </button>
                    <button type="button" disabled={busy} onClick={() => onDecide(proposal.captureId, false)}>
                      拒绝
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
