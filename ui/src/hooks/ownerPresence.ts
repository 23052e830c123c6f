import * as bridge from '../bridge';
import type { BusyGuard } from '../logic/busy';
import { mapBiometricFailure } from '../logic/errors';

/**
 * Touch ID before an unlock, when this device requires it and the platform has it. False (with
 * the reason on the status line) when the owner did not confirm.
 */
export async function verifyOwnerPresence(
  required: boolean,
  platform: string,
  guard: BusyGuard,
  setStatus: (text: string) => void,
): Promise<boolean> {
  if (!required || platform !== 'macos') return true;
  setStatus('请使用 Touch ID 确认本人在场');
  try {
    await guard.run('等待 Touch ID 确认...', () => bridge.invoke('verify_biometric'));
    return true;
  } catch (e) {
    setStatus(mapBiometricFailure(bridge.errorText(e)));
    return false;
  }
}
