import { useState } from 'react';
import * as bridge from '../bridge';
import { stripErrorPrefix } from '../logic/errors';
import { Modal } from './Modal';

export interface CaptureProposal {
  captureId: string;
  operation: string;
  site: string;
  title: string;
  usernameHint: string;
  expiresAt: number;
}

export const captureOperationText = (proposal: CaptureProposal) =>
  proposal.operation === 'propose_update' ? '更新已有登录' : '保存新登录';

/** Decides one proposal: whether it was decided, and the status line it leaves. */
export async function decideCapture(
  captureId: string,
  approve: boolean,
): Promise<{ decided: boolean; status: string }> {
  try {
    await bridge.invoke('decide_browser_capture', { captureId, approve });
    return { decided: true, status: approve ? '网页登录资料已安全保存' : '已拒绝本次网页登录建议' };
  } catch (e) {
    return { decided: false, status: stripErrorPrefix(bridge.errorText(e), '处理网页登录建议失败') };
  }
}

/** The first pending save or update proposal from the browser extension. */
export function CaptureDialog({
  proposal,
  more,
  onDone,
  setStatus,
}: {
  proposal: CaptureProposal;
  more: number;
  onDone(approved: boolean | null): void;
  setStatus(text: string): void;
}) {
  const [running, setRunning] = useState(false);
  const decide = async (approve: boolean) => {
    setRunning(true);
    const { decided, status } = await decideCapture(proposal.captureId, approve);
    setStatus(status);
    setRunning(false);
    onDone(decided ? approve : null);
  };
  return (
    <Modal
      title="确认网页登录资料"
      onClose={() => !running && onDone(null)}
      footer={
        <>
          <button type="button" disabled={running} onClick={() => void decide(false)}>
            拒绝
          </button>
          <button type="button" className="primary" disabled={running} onClick={() => void decide(true)}>
            {running ? '处理中...' : '确认保存'}
          </button>
        </>
      }
    >
      <dl className="field-list">
        <div className="field-row">
          <dt>操作</dt>
          <dd>{captureOperationText(proposal)}</dd>
        </div>
        <div className="field-row">
          <dt>网站</dt>
          <dd>{proposal.site || '-'}</dd>
        </div>
        <div className="field-row">
          <dt>记录</dt>
          <dd>{proposal.title || '-'}</dd>
        </div>
        <div className="field-row">
          <dt>账号</dt>
          <dd>{proposal.usernameHint || '-'}</dd>
        </div>
      </dl>
      {more > 0 && <p className="hint">{`另有 ${more} 条建议等待确认。`}</p>}
    </Modal>
  );
}
