import { useEffect, useState } from 'react';
import * as bridge from '../../bridge';
import { DOWNLOAD_PAGE_URL } from '../../logic/constants';
import {
  UPDATE_NOT_INSTALLED_CODE,
  displayVersion,
  notInstalledText,
  updateCheckOutcome,
  updateFailureText,
  type UpdateNotice,
  type VersionInfo,
} from '../../logic/updates';
import { usePage } from '../pageContext';

/** The software-update panel above the sections. */
export function UpdatePanel() {
  const page = usePage();
  const [version, setVersion] = useState('');
  const [checking, setChecking] = useState(false);
  // The last check's outcome, shown beside the button as well as in the status line.
  const [result, setResult] = useState('');
  // What the service said beside the version: its message, its release notes, the minimum.
  const [notice, setNotice] = useState<UpdateNotice | null>(null);
  const report = (text: string) => {
    setResult(text);
    page.setStatus(text);
  };

  useEffect(() => {
    let cancelled = false;
    bridge.invoke<string>('quillmar_current_version').then(
      (v) => !cancelled && setVersion(displayVersion(String(v))),
      () => !cancelled && setVersion('未知'),
    );
    return () => {
      cancelled = true;
    };
  }, []);

  const check = async () => {
    setChecking(true);
    setResult('');
    setNotice(null);
    try {
      const current = displayVersion(String(await bridge.invoke<string>('quillmar_current_version')));
      setVersion(current);
      const info = await bridge.invoke<VersionInfo>('check_quillmar_version');
      const outcome = updateCheckOutcome(current, info, page.platform, DOWNLOAD_PAGE_URL);
      setNotice(outcome.notice);
      if (outcome.kind === 'latest') {
        report(outcome.status);
      } else if (outcome.kind === 'mac-newer') {
        report(outcome.status);
        const open = await page.ask({ title: outcome.title, message: outcome.message, confirmLabel: '打开官方下载页' });
        if (open) await bridge.openUrl(outcome.url);
      } else {
        try {
          await bridge.invoke('download_quillmar_update', {
            downloadUrl: info.download_url,
            expectedSha256: info.sha256,
          });
          report(notInstalledText(outcome.latest));
        } catch (e) {
          const error = bridge.errorText(e);
          report(error === UPDATE_NOT_INSTALLED_CODE ? notInstalledText(outcome.latest) : updateFailureText(error));
        }
      }
    } catch (e) {
      report(updateFailureText(bridge.errorText(e)));
    } finally {
      setChecking(false);
    }
  };

  return (
    <section className="settings-update" aria-labelledby="settings-update-title" data-testid="settings-update">
      <div>
        <h2 id="settings-update-title">软件更新</h2>
        <p className="hint">
          {page.platform === 'linux'
            ? '检查 Quillmar 是否有新版本。'
            : '检查 Quillmar 是否有新版本，并打开官方下载页。'}
        </p>
      </div>
      <p data-testid="settings-update-version">当前版本 {version}</p>
      <button type="button" onClick={() => void check()} disabled={checking} aria-busy={checking}>
        {checking ? '正在检查更新...' : '检查更新'}
      </button>
      {result && (
        <p className="hint" role="status" data-testid="settings-update-result">
          {result}
        </p>
      )}
      {notice?.belowMinimum && (
        <p className="warn" data-testid="settings-update-unsupported">
          {notice.belowMinimum}
        </p>
      )}
      {notice?.message && (
        <p className="hint" data-testid="settings-update-message">
          {notice.message}
        </p>
      )}
      {notice?.notesUrl && (
        <button type="button" className="link-button" onClick={() => void bridge.openUrl(notice.notesUrl)}>
          查看更新说明
        </button>
      )}
    </section>
  );
}
