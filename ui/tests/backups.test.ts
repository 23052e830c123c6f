import { describe, expect, it } from 'vitest';
import {
  backupFileName,
  defaultBackupFileName,
  exportedText,
  policyForm,
  policyTarget,
  readBackupList,
  readBackupVersion,
  readIntervalMinutes,
  readKeepLatest,
  restoredText,
  versionCreatedText,
} from '../src/logic/backups';
import { completeVaultData } from '../src/logic/vaultData';

const HASH = 'a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8a9b0c1d2e3f4a5b6c7d8e9f0a1b2';
const version = {
  path: '/home/u/vault-backups/vault-20260102-030405.678-x.enc',
  blake3_hash: HASH,
  size_bytes: 2048,
  created_at: '2026-01-02T03:04:05+00:00',
};

describe('backup answers', () => {
  it('reads a version and drops entries that are not one', () => {
    expect(readBackupVersion(version)).toEqual(version);
    expect(readBackupVersion({ ...version, size_bytes: '12' })?.size_bytes).toBe(12);
    expect(readBackupVersion({ blake3_hash: HASH })).toBeNull();
    expect(
      readBackupList([version, null, 'x', { path: '' }, { ...version, path: '/b.enc' }]).map((v) => v.path),
    ).toEqual([version.path, '/b.enc']);
    expect(readBackupList({ not: 'a list' })).toEqual([]);
  });

  it('names the size in its unit and the check code by its first 12 characters', () => {
    expect(exportedText(version)).toBe(`备份已导出到 ${version.path}：2.0 KB，校验码 a1b2c3d4e5f6`);
    expect(versionCreatedText(version)).toBe('已创建加密版本备份：2.0 KB，校验码 a1b2c3d4e5f6');
    expect(restoredText(version)).toBe('已恢复备份：校验码 a1b2c3d4e5f6，请重新解锁');
  });

  it('proposes an export name from the UTC time to the second', () => {
    expect(defaultBackupFileName(new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678)))).toBe(
      'vault-backup-2026-01-02-03-04-05.enc',
    );
  });

  it.each([
    ['/a/b/c.enc', 'c.enc'],
    ['C:\\备份\\v.enc', 'v.enc'],
    ['plain.enc', 'plain.enc'],
  ])('the file name of %j is %j', (path, name) => {
    expect(backupFileName(path)).toBe(name);
  });
});

describe('automatic backup policies', () => {
  it.each([
    ['15', 15],
    ['0', 1],
    ['-3', 1],
    ['2.6', 3],
    ['', 60],
    ['x', 60],
  ])('interval %j reads as %i minutes', (text, minutes) => {
    expect(readIntervalMinutes(text)).toBe(minutes);
  });

  it.each([
    ['10', 10],
    ['0', 1],
    ['101', 100],
    ['100', 100],
    ['', 30],
    ['many', 30],
  ])('keep %j reads as %i', (text, keep) => {
    expect(readKeepLatest(text)).toBe(keep);
  });

  it('keeps the stored folder, last backup and pending flag', () => {
    const stored = completeVaultData({
      backup_settings: {
        local: { backup_dir: '/backups', last_backup_at: '2026-01-01T00:00:00Z', pending: true, trigger: 'weird' },
      },
    }).backup_settings.local;
    const form = policyForm(stored);
    expect(form).toEqual({ enabled: false, automatic: false, trigger: 'on_change', interval: '60', keep: '30' });
    const next = policyTarget(stored, {
      enabled: true,
      automatic: true,
      trigger: 'interval',
      interval: 'abc',
      keep: '500',
    });
    expect(next).toEqual({
      ...stored,
      enabled: true,
      automatic: true,
      trigger: 'interval',
      interval_minutes: 60,
      keep_latest: 100,
    });
    expect(next.backup_dir).toBe('/backups');
    expect(next.pending).toBe(true);
  });
});
