import { Component, type ReactNode } from 'react';
import * as bridge from '../bridge';
import { PRODUCT_NAME } from '../logic/constants';

// A rendering failure replaces the whole page. No detail of the failure is logged: it may
// hold vault content.
export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch() {
    console.error('Quillmar UI render error (details suppressed)');
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="error-screen" role="alert">
        <div className="error-card">
          <div className="brand-name">{PRODUCT_NAME}</div>
          <h1>界面遇到错误</h1>
          <p>已拦截前端渲染错误，保险箱文件不会被删除。</p>
          <p className="hint">错误编号：UI_RENDER_FAILED。请锁定后重新打开；若问题持续，请记录出现问题前的操作步骤。</p>
          <div className="row-actions">
            <button type="button" onClick={() => window.location.reload()}>
              返回
            </button>
            <button
              type="button"
              className="primary"
              onClick={() => {
                void bridge.invoke('lock_vault').finally(() => window.location.reload());
              }}
            >
              锁定
            </button>
          </div>
        </div>
      </div>
    );
  }
}
