import { describe, expect, it } from 'vitest';
import {
  compareVersions,
  displayVersion,
  downloadPageFor,
  notInstalledText,
  updateCheckOutcome,
  updateFailureText,
  type VersionInfo,
} from '../src/logic/updates';

const SITE = 'https://quillmar.example/download';

const info = (over: Partial<VersionInfo> = {}): VersionInfo => ({
  app: 'quillmar',
  platform: 'macos',
  latest_version: '0.2.0',
  min_supported_version: '0.1.0',
  download_url: 'https://quillmar.example/Quillmar-0.2.0.dmg',
  sha256: 'a'.repeat(64),
  release_notes_url: 'https://quillmar.example/notes',
  force_update: false,
  message: '修复若干问题',
  ...over,
});

describe('version order', () => {
  it.each([
    ['0.1.89', '0.1.89', 0],
    ['0.1.90', '0.1.89', 1],
    ['0.1.100', '0.1.99', 1],
    ['1', '0.9.9', 1],
    ['0.2', '0.2.0', 0],
    ['0.2.0.1', '0.2', 1],
    ['0.1.x', '0.1.0', 0],
    ['0.1.1-beta', '0.1.0', 0],
    ['', '0.0.0', 0],
    ['0.1.89', '0.2.0', -1],
  ])('%s against %s', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  it('drops only a leading v of the running version', () => {
    expect(displayVersion('v0.1.89')).toBe('0.1.89');
    expect(displayVersion('0.1.89')).toBe('0.1.89');
    expect(displayVersion('V0.1.89')).toBe('V0.1.89');
  });
});

describe('check outcome', () => {
  it('not newer: the running version is current', () => {
    for (const latest of ['0.1.89', '0.1.5', '0.1.89.0']) {
      expect(updateCheckOutcome('v0.1.89', info({ latest_version: latest }), 'macos', SITE)).toEqual({
        kind: 'latest',
        status: '当前已是最新版本：0.1.89',
        notice: { message: '', notesUrl: '', belowMinimum: '' },
      });
    }
  });

  it('what the service says reaches the user on every platform: its message, its notes, the minimum', () => {
    const old = info({ min_supported_version: '0.1.95' });
    const linux = updateCheckOutcome('0.1.89', old, 'linux', SITE);
    expect(linux).toEqual({
      kind: 'other-newer',
      latest: '0.2.0',
      notice: {
        message: '修复若干问题',
        notesUrl: 'https://quillmar.example/notes',
        belowMinimum: '当前版本 0.1.89 低于最低支持版本 0.1.95，请尽快更新。',
      },
    });
    const mac = updateCheckOutcome('0.1.89', old, 'macos', SITE);
    expect(mac.kind === 'mac-newer' && mac.message).toBe(
      '当前版本 0.1.89，最新版本 0.2.0。\n当前版本 0.1.89 低于最低支持版本 0.1.95，请尽快更新。\n修复若干问题',
    );
    // At or above the minimum nothing is flagged; a notes address that is not https is not offered.
    for (const min of ['0.1.89', '0.1.0', '']) {
      const outcome = updateCheckOutcome('0.1.89', info({ min_supported_version: min }), 'linux', SITE);
      expect(outcome.notice.belowMinimum).toBe('');
    }
    const plain = updateCheckOutcome('0.1.89', info({ release_notes_url: 'javascript:alert(1)' }), 'linux', SITE);
    expect(plain.notice.notesUrl).toBe('');
    // A service that calls the running version current yet above its minimum is still flagged.
    const odd = updateCheckOutcome(
      '0.1.89',
      info({ latest_version: '0.1.89', min_supported_version: '0.2' }),
      'linux',
      SITE,
    );
    expect(odd.kind).toBe('latest');
    expect(odd.notice.belowMinimum).toBe('当前版本 0.1.89 低于最低支持版本 0.2，请尽快更新。');
  });

  it('newer on macOS asks before opening the download page', () => {
    const outcome = updateCheckOutcome('0.1.89', info(), 'macos', SITE);
    expect(outcome).toEqual({
      kind: 'mac-newer',
      status: '发现新的 Mac 版本 0.2.0，请确认后打开官方下载页。',
      title: '发现新的 Mac 版本',
      message: '当前版本 0.1.89，最新版本 0.2.0。\n修复若干问题',
      url: 'https://quillmar.example/Quillmar-0.2.0.dmg',
      notice: { message: '修复若干问题', notesUrl: 'https://quillmar.example/notes', belowMinimum: '' },
    });
  });

  it('newer elsewhere goes to the core, which never installs', () => {
    expect(updateCheckOutcome('0.1.89', info(), 'linux', SITE)).toMatchObject({ kind: 'other-newer', latest: '0.2.0' });
    expect(notInstalledText('0.2.0')).toBe(
      '发现新版本 0.2.0。此版本不会自动安装更新，请通过系统的软件包管理器更新 Quillmar。',
    );
  });

  it.each([
    ['the maker https download', info(), 'https://quillmar.example/Quillmar-0.2.0.dmg'],
    [
      'a sub-domain of the site',
      info({ download_url: 'https://cdn.quillmar.example/a.dmg' }),
      'https://cdn.quillmar.example/a.dmg',
    ],
    ['plain http', info({ download_url: 'http://quillmar.example/a.dmg' }), 'https://quillmar.example/notes'],
    ['another site', info({ download_url: 'https://evil.example/a.dmg' }), 'https://quillmar.example/notes'],
    [
      'a look-alike host',
      info({ download_url: 'https://badquillmar.example/a.dmg' }),
      'https://quillmar.example/notes',
    ],
    ['not an address', info({ download_url: 'javascript:alert(1)' }), 'https://quillmar.example/notes'],
    ['no notes either', info({ download_url: '', release_notes_url: '' }), SITE],
  ])('download page: %s', (_name, answer, expected) => {
    expect(downloadPageFor(answer, SITE)).toBe(expected);
  });

  it('failure texts', () => {
    const base = '检查更新失败：无法连接 Quillmar 版本服务器，请确认网络可用，或稍后再试。';
    expect(updateFailureText('')).toBe(base);
    expect(updateFailureText('version_server_unreachable: operation timed out')).toBe(base);
  });

  it.each([
    [
      'version_server_unavailable: 503 Service Unavailable',
      '检查更新失败：Quillmar 版本服务器暂时不可用（状态码 503），请稍后再试。',
    ],
    [
      'version_server_unavailable: 404 Not Found',
      '版本服务器没有提供适用于本系统的 Quillmar 版本，请通过系统的软件包管理器查看更新。',
    ],
    [
      'version_response_platform_mismatch: expected linux, received macos',
      '版本服务器没有提供适用于本系统的 Quillmar 版本，请通过系统的软件包管理器查看更新。',
    ],
    ['version_response_invalid: trailing characters', '检查更新失败：版本服务器的回答无法识别，请稍后再试。'],
  ])('a failed check says what happened: %s', (error, text) => {
    expect(updateFailureText(error)).toBe(text);
  });
});
