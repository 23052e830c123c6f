import { usePlaintextExport } from '../../hooks/usePlaintextExport';
import {
  EXPORT_BUTTON,
  EXPORT_CONFIRM,
  EXPORT_HEADING,
  EXPORT_PASSWORD_LABEL,
  EXPORT_TOTP_LABEL,
} from '../../logic/plaintextExport';
import { usePage } from '../pageContext';

/** "高风险明文导出": every record to a CSV file after the master password is typed again. */
export function PlaintextExportBlock({ remoteAssisted }: { remoteAssisted: boolean }) {
  const busy = usePage().busy.busy;
  const exp = usePlaintextExport(remoteAssisted);
  return (
    <form
      className="settings-block"
      aria-label={EXPORT_HEADING}
      data-testid="plaintext-export"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void exp.exportNow();
      }}
    >
      <h3>{EXPORT_HEADING}</h3>
      <label className="checkbox">
        <input
          type="checkbox"
          data-testid="export-confirm"
          checked={exp.form.confirmed}
          onChange={(e) => exp.set('confirmed', e.target.checked)}
        />
        {EXPORT_CONFIRM}
      </label>
      <div className="settings-grid">
        <label>
          {EXPORT_PASSWORD_LABEL}
          <input
            type="password"
            autoComplete="off"
            data-testid="export-password"
            value={exp.form.password}
            onChange={(e) => exp.set('password', e.target.value)}
          />
        </label>
        {remoteAssisted && (
          <label>
            {EXPORT_TOTP_LABEL}
            <input
              inputMode="numeric"
              maxLength={6}
              autoComplete="off"
              data-testid="export-totp"
              value={exp.form.totpCode}
              onChange={(e) => exp.set('totpCode', e.target.value)}
            />
          </label>
        )}
      </div>
      <div className="row-actions">
        <button type="submit" className="danger" data-testid="export-run" disabled={busy || !exp.ready}>
          {EXPORT_BUTTON}
        </button>
      </div>
      {exp.message !== '' && (
        <p
          className={exp.failed ? 'form-error' : 'warn'}
          role={exp.failed ? 'alert' : undefined}
          data-testid={exp.failed ? 'export-error' : 'export-done'}
        >
          {exp.message}
        </p>
      )}
    </form>
  );
}
