import { describe, expect, it } from 'vitest';
import {
  appleSyncStateText,
  cloudVaultsToOffer,
  cloudVaultName,
  DISCOVERY_FAILED_TEXT,
  discoveryProblemText,
  entriesAfterImport,
  formatSize,
  icloudDiscoveryActive,
  icloudSyncLoopActive,
  importStatusText,
  isRelativeVaultPath,
  knownVaultPaths,
  failedPassNeedsReload,
  periodicPassEffect,
  vaultContentChanged,
  readCloudVaults,
  readImportResult,
  switchStatusText,
  syncNowStatusText,
} from '../src/logic/appleSync';
import { folderSwitchEndsBinding } from '../src/logic/syncSwitch';
import { completeVaultData } from '../src/logic/vaultData';
import { normalizeEntry, type VaultEntry } from '../src/logic/vaultEntries';

const entry = (path: string, name = '', updated_at = '2026-01-01T00:00:00Z'): VaultEntry =>
  normalizeEntry({ path, name, updated_at }) as VaultEntry;

describe('iCloud loops by platform and phase', () => {
  it.each([
    ['macos', 'unlocked', true, true],
    ['linux', 'unlocked', true, true],
    ['windows', 'unlocked', true, false],
    ['', 'unlocked', true, false],
    ['linux', 'unlocked', false, false],
    ['linux', 'app_locked', true, false],
    ['macos', 'unlock', true, false],
  ])('sync loop on %s in phase %s (enabled %s) runs: %s', (platform, phase, enabled, expected) => {
    expect(icloudSyncLoopActive(platform, phase, enabled)).toBe(expected);
  });

  it.each([
    ['macos', 'unlock', true],
    ['linux', 'checking', true],
    ['linux', 'create', true],
    ['linux', 'restore', true],
    ['linux', 'unlocked', false],
    ['macos', 'app_locked', false],
    ['windows', 'unlock', false],
  ])('discovery on %s in phase %s runs: %s', (platform, phase, expected) => {
    expect(icloudDiscoveryActive(platform, phase)).toBe(expected);
  });
});

describe('iCloud vault list', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024 - 1, '10 KB'], // 9.999 KB rounds up past the one-decimal range
    [15_565, '15 KB'],
    [1024 * 1024 - 100, '1.0 MB'], // 1023.9 KB would read as 1024 KB
    [3.25 * 1024 * 1024, '3.3 MB'],
    [512 * 1024 * 1024, '512 MB'],
    [2.5 * 1024 ** 3, '2.5 GB'],
    [2048 * 1024 ** 3, '2048 GB'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
  ])('%d bytes read as %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('names a vault by its display name, or by the first 8 characters of its id', () => {
    expect(cloudVaultName({ vault_id: 'abcdef0123456789', display_name: '  家庭 ' })).toBe('家庭');
    expect(cloudVaultName({ vault_id: 'abcdef0123456789', display_name: ' ' })).toBe('同步文件夹保险箱 abcdef01');
  });

  it('reads the discovery answer and leaves out what is not a vault', () => {
    const list = readCloudVaults([
      { vault_id: 'v1', display_name: 'A', generation: 3, updated_at: '2026-02-01T00:00:00Z', size_bytes: 2048 },
      { vault_id: '', display_name: 'no id' },
      null,
      { vault_id: 'v2' },
    ]);
    expect(list).toEqual([
      { vault_id: 'v1', display_name: 'A', generation: 3, updated_at: '2026-02-01T00:00:00Z', size_bytes: 2048 },
      { vault_id: 'v2', display_name: '', generation: 0, updated_at: '', size_bytes: 0 },
    ]);
    expect(readCloudVaults({ vaults: [] })).toEqual([]);
  });

  it('offers only the vaults no entry of this computer opens', () => {
    const found = readCloudVaults([{ vault_id: 'own' }, { vault_id: 'taken' }, { vault_id: 'new' }]);
    const entries = [{ vault_id: 'own' }, { vault_id: '' }, { vault_id: 'taken' }];
    expect(cloudVaultsToOffer(found, entries).map((v) => v.vault_id)).toEqual(['new']);
    expect(cloudVaultsToOffer(found, []).map((v) => v.vault_id)).toEqual(['own', 'taken', 'new']);
  });
});

describe('a failed listing of the sync folder', () => {
  it("keeps the core's cause, says nothing without a sync folder and never shows a code", () => {
    const linked =
      '同步文件夹中的 /home/u/QuillmarDrive/.quillmar-coordination 应是 Quillmar 的协调文件夹，现在是一个符号链接：请移走或删除这个符号链接，之后会自动继续同步';
    expect(discoveryProblemText(linked)).toBe(linked);
    expect(discoveryProblemText(`Error: ${linked}`)).toBe(linked);
    expect(discoveryProblemText('无法读取同步文件夹')).toBe('无法读取同步文件夹');
    expect(discoveryProblemText('同步文件夹不可用：请先创建 ~/QuillmarDrive')).toBe('');
    expect(discoveryProblemText('internal_error')).toBe(DISCOVERY_FAILED_TEXT);
    expect(discoveryProblemText('')).toBe(DISCOVERY_FAILED_TEXT);
  });
});

describe('opening an iCloud vault', () => {
  it('sends the selected path and every entry path, normalised, each file once', () => {
    const entries = [entry('/v/Work.enc'), entry('/v/./home.enc'), entry('vault.enc')];
    expect(knownVaultPaths(' /v/work.ENC ', entries)).toEqual(['/v/work.ENC', '/v/home.enc', 'vault.enc']);
    expect(knownVaultPaths('', [entry('C:\\v\\a.enc'), entry('c:/V/A.enc')])).toEqual(['C:/v/a.enc']);
  });

  it.each([
    ['updated_from_cloud', '同步文件夹中的副本较新，已用第 7 版更新原保险箱，请输入原主密码解锁。'],
    ['kept_local', '本地第 7 版不低于同步文件夹中的副本，已保留本地最新版本。'],
    ['created', '首次发现，已创建本地保险箱入口；请输入原主密码解锁。'],
    ['', '首次发现，已创建本地保险箱入口；请输入原主密码解锁。'],
  ])('action %j shows its status', (action, text) => {
    expect(importStatusText(action, 7)).toBe(text);
  });

  it('reads the import answer; an answer without a path is unusable', () => {
    expect(
      readImportResult({
        path: '/d/icloud-v1.enc',
        vault_id: 'v1',
        generation: 4,
        action: 'created',
        duplicate_paths: ['/x', 5],
      }),
    ).toEqual({
      path: '/d/icloud-v1.enc',
      vault_id: 'v1',
      display_name: '',
      generation: 4,
      action: 'created',
      duplicate_paths: ['/x'],
    });
    expect(readImportResult({ path: ' ' })).toBeNull();
    expect(readImportResult(null)).toBeNull();
  });

  it('drops entries at duplicate paths and adds the answer path named after the vault', () => {
    const now = new Date('2026-03-01T00:00:00Z');
    const entries = [entry('/v/old-copy.enc', '旧副本'), entry('/v/Other.enc', '其他')];
    const next = entriesAfterImport(
      entries,
      { path: '/data/vaults/icloud-v1.enc', display_name: ' 工作 ', duplicate_paths: ['/V/OLD-COPY.enc'] },
      {},
      now,
    );
    expect(next.path).toBe('/data/vaults/icloud-v1.enc');
    expect(next.entries.map((e) => [e.path, e.name])).toEqual([
      ['/data/vaults/icloud-v1.enc', '工作'],
      ['/v/Other.enc', '其他'],
    ]);
  });

  it('keeps the entry that already stands for the answer path, with its name', () => {
    const entries = [entry('/v/Main.enc', '我的保险箱'), entry('/v/dup.enc', 'dup')];
    const next = entriesAfterImport(entries, {
      path: '/v/main.enc',
      display_name: '云端名',
      duplicate_paths: ['/v/dup.enc'],
    });
    expect(next.entries.map((e) => [e.path, e.name])).toEqual([['/v/Main.enc', '我的保险箱']]);
    expect(next.path).toBe('/v/Main.enc');
  });

  it('matches a relative entry through the path the core resolved for it', () => {
    const entries = [entry('vault.enc', '默认保险箱'), entry('dup.enc', '副本')];
    expect(isRelativeVaultPath('vault.enc')).toBe(true);
    expect(isRelativeVaultPath('/home/u/vault.enc')).toBe(false);
    expect(isRelativeVaultPath('C:\\u\\vault.enc')).toBe(false);
    const resolved = {
      'vault.enc': '/home/u/.local/share/quillmar/vault.enc',
      'dup.enc': '/home/u/.local/share/quillmar/dup.enc',
    };
    const next = entriesAfterImport(
      entries,
      {
        path: '/home/u/.local/share/quillmar/vault.enc',
        display_name: '',
        duplicate_paths: ['/home/u/.local/share/quillmar/dup.enc'],
      },
      resolved,
    );
    expect(next.entries.map((e) => [e.path, e.name])).toEqual([['vault.enc', '默认保险箱']]);
    expect(next.path).toBe('vault.enc');
  });

  it('names a new entry after its file when the vault has no display name', () => {
    const next = entriesAfterImport([], { path: '/d/icloud-abc.enc', display_name: '', duplicate_paths: [] });
    expect(next.entries.map((e) => e.name)).toEqual(['icloud-abc']);
  });
});

describe('iCloud Drive settings section', () => {
  const plain = completeVaultData({});
  const hosted = completeVaultData({ server_sync: { status: 'synced', automatic: true } });

  it('ends the hosted binding first when switching on while hosted sync is on, never switching off', () => {
    const bound = completeVaultData({ server_sync: { status: 'configured', enabled: true } });
    expect(folderSwitchEndsBinding(true, hosted, false)).toBe(true);
    expect(folderSwitchEndsBinding(true, plain, true)).toBe(true);
    // Bound with automatic sync off: the core still refuses the folder switch.
    expect(folderSwitchEndsBinding(true, bound, false)).toBe(true);
    expect(folderSwitchEndsBinding(true, plain, false)).toBe(false);
    expect(folderSwitchEndsBinding(false, hosted, true)).toBe(false);
  });

  it.each([
    [true, { uploaded: true, merged: false }, '同步文件夹设备同步已开启，当前加密保险箱已安全同步'],
    [true, { uploaded: false, merged: true }, '同步文件夹设备同步已开启，当前加密保险箱已安全同步'],
    [true, { uploaded: false, merged: false }, '同步文件夹设备同步已开启'],
    [false, { uploaded: false, merged: false }, '同步文件夹设备同步已关闭；同步文件夹中已有的加密副本不会自动删除'],
  ])('switch %s answered %j shows its outcome', (enabled, answer, text) => {
    expect(switchStatusText(enabled, answer)).toBe(text);
  });

  it('reports a manual pass with its generation', () => {
    expect(syncNowStatusText({ merged: true, uploaded: true, generation: 12 })).toBe(
      '已合并跨设备修改并同步，第 12 版',
    );
    expect(syncNowStatusText({ merged: false, uploaded: false, generation: 3 })).toBe(
      '同步文件夹设备同步完成，第 3 版',
    );
  });

  it('reloads after a periodic pass that merged or uploaded, with a status only for a merge', () => {
    expect(periodicPassEffect({ merged: true, uploaded: true })).toEqual({
      reload: true,
      status: '已自动合并另一台电脑上的加密保险箱修改',
    });
    expect(periodicPassEffect({ merged: false, uploaded: true })).toEqual({ reload: true, status: null });
    expect(periodicPassEffect({ merged: false, uploaded: false })).toEqual({ reload: false, status: null });
    expect(periodicPassEffect(null)).toEqual({ reload: false, status: null });
  });

  it('tells of a merge only when it changed what the vault holds', () => {
    const before = completeVaultData({ vault_id: 'v', records: [{ id: 'r1', title: 'A' }] });
    const same = completeVaultData({ ...before, server_sync: { status: 'synced', generation: 9 } });
    const edited = completeVaultData({ ...before, records: [{ id: 'r1', title: 'B' }] });
    expect(vaultContentChanged(before, same)).toBe(false);
    expect(vaultContentChanged(before, edited)).toBe(true);
    const merged = { merged: true, uploaded: true };
    expect(periodicPassEffect(merged, undefined, vaultContentChanged(before, same))).toEqual({
      reload: true,
      status: null,
    });
    expect(periodicPassEffect(merged, undefined, vaultContentChanged(before, edited)).status).toBe(
      '已自动合并另一台电脑上的加密保险箱修改',
    );
  });

  it('says when a pass set conflict versions aside, whether it merged or not', () => {
    const notice = '同步文件夹中有 1 个冲突版本无法合并，已移到同步文件夹的 .quillmar-set-aside 中保留';
    expect(syncNowStatusText({ merged: false, generation: 4, notice })).toBe(
      `同步文件夹设备同步完成，第 4 版。${notice}`,
    );
    expect(periodicPassEffect({ merged: false, uploaded: true, notice })).toEqual({ reload: true, status: notice });
    expect(periodicPassEffect({ merged: true, uploaded: true, notice })).toEqual({
      reload: true,
      status: `已自动合并另一台电脑上的加密保险箱修改。${notice}`,
    });
    expect(periodicPassEffect({ merged: false, uploaded: false, notice: '' })).toEqual({ reload: false, status: null });
  });

  it('shows how the last pass went: a failure marks pending, the next success clears it', () => {
    const synced = { enabled: true, status: 'synced', pending: false };
    const pending = { enabled: true, status: 'pending', pending: true };
    expect(failedPassNeedsReload(synced)).toBe(true);
    expect(failedPassNeedsReload(pending)).toBe(false);
    expect(failedPassNeedsReload({ enabled: false, status: 'disabled', pending: false })).toBe(false);
    expect(failedPassNeedsReload(undefined)).toBe(false);
    const quiet = { merged: false, uploaded: false, status: 'synced' };
    expect(periodicPassEffect(quiet, pending)).toEqual({ reload: true, status: null });
    expect(periodicPassEffect(quiet, synced)).toEqual({ reload: false, status: null });
  });

  it('describes the state', () => {
    expect(appleSyncStateText(plain.apple_sync)).toBe('未开启');
    expect(appleSyncStateText({ enabled: true, status: 'synced', last_sync_at: '2026-12-20T10:00:00Z' })).toBe(
      '已同步',
    );
    // A document synced elsewhere: this computer has not synced it yet.
    expect(appleSyncStateText({ enabled: true, status: 'synced' })).toBe('等待首次同步');
    expect(appleSyncStateText({ enabled: true, status: 'synced', last_sync_at: '' })).toBe('等待首次同步');
    expect(appleSyncStateText({ enabled: true, status: 'pending' })).toBe('等待同步');
    expect(appleSyncStateText({ enabled: true, status: 'enabled' })).toBe('已开启');
  });
});
