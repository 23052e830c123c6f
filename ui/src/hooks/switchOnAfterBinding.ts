import * as bridge from '../bridge';
import type { SyncSwitchOutcome } from '../logic/remoteUnlock';

/** Switches automatic hosted sync on with a binding's code; a failure is answered, never thrown. */
export async function switchOnAfterBinding(code: string, backupDir: string): Promise<SyncSwitchOutcome> {
  try {
    const answer = await bridge.invoke('server_sync_set_automatic', { enabled: true, totpCode: code, backupDir });
    return { ok: true, answer };
  } catch (e) {
    return { ok: false, error: bridge.errorText(e) };
  }
}
