import { NOT_AVAILABLE_TEXT } from '../../logic/settingsSections';

/** Body of a section whose subsystem is not built yet. */
export function NotAvailable() {
  return <p className="hint not-available">{NOT_AVAILABLE_TEXT}</p>;
}
