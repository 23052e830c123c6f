import { describe, expect, it } from 'vitest';
import { APPLE_SYNC_ON_TEXT } from '../src/logic/hostedSync';
import { endBindingThenFolderSync, endFolderSync, hostedBlockedReason } from '../src/logic/syncSwitch';
import { completeVaultData } from '../src/logic/vaultData';

// The commands a switch sends, in order, answered as the core does: the folder switch is refused
// while the vault is still bound, as apple_sync_set_enabled refuses it.
function fakeCore(bound: boolean) {
  const calls: string[] = [];
  let stillBound = bound;
  const invoke = async (name: string, args: Record<string, unknown> = {}) => {
    calls.push(args.enabled === undefined ? name : `${name}(${String(args.enabled)})`);
    if (name === 'server_sync_disconnect') stillBound = false;
    if (name === 'apple_sync_set_enabled' && args.enabled === true && stillBound) {
      throw new Error('请先关闭 Quillmar 云端跨平台同步，再开启 同步文件夹设备同步');
    }
    return { enabled: args.enabled, uploaded: true, merged: false };
  };
  return { calls, invoke };
}

describe('switching between folder sync and hosted sync', () => {
  it('ends the binding before switching folder sync on, so the core does not refuse', async () => {
    const core = fakeCore(true);
    await expect(endBindingThenFolderSync(core.invoke, 'Home')).resolves.toMatchObject({ enabled: true });
    expect(core.calls).toEqual(['server_sync_disconnect', 'apple_sync_set_enabled(true)']);
  });

  it('switches folder sync off for the way back', async () => {
    const core = fakeCore(false);
    await endFolderSync(core.invoke, 'Home');
    expect(core.calls).toEqual(['apple_sync_set_enabled(false)']);
  });

  it.each([
    [{ apple_sync: { enabled: true, status: 'synced' } }, APPLE_SYNC_ON_TEXT],
    [{ apple_sync: { enabled: false, status: 'disabled' } }, null],
    [{}, null],
  ])('hosted controls for %j are blocked by %s', (data, reason) => {
    expect(hostedBlockedReason(completeVaultData(data))).toBe(reason);
  });
});
