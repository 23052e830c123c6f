import { NotAvailable } from './NotAvailable';

/** The software-update panel above the sections. */
export function UpdatePanel() {
  return (
    <section className="settings-update" aria-labelledby="settings-update-title" data-testid="settings-update">
      <div>
        <h2 id="settings-update-title">软件更新</h2>
        <p className="hint">检查 Quillmar 是否有新版本，并打开官方下载页。</p>
      </div>
      <NotAvailable />
    </section>
  );
}
