// The software-update panel's rules: version order, what a check's answer means on this
// platform, where the download button leads and the failure text.

/** The version endpoint's record as the core hands it on. */
export interface VersionInfo {
  app: string;
  platform: string;
  latest_version: string;
  min_supported_version: string;
  download_url: string;
  sha256: string;
  release_notes_url: string;
  force_update: boolean;
  message: string;
}

/** The running version as shown: a leading "v" dropped. */
export function displayVersion(version: string): string {
  return version.startsWith('v') ? version.slice(1) : version;
}

/** Dot-separated numeric parts; a missing or non-numeric part counts as 0. */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) => v.split('.').map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  const left = parts(a);
  const right = parts(b);
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const diff = (left[i] ?? 0) - (right[i] ?? 0);
    if (diff !== 0) return diff < 0 ? -1 : 1;
  }
  return 0;
}

/** An https address on the maker's web site: the download page's host or a name below it. */
export function isMakerHttpsUrl(url: string, downloadPage: string): boolean {
  try {
    const address = new URL(url);
    const site = new URL(downloadPage).hostname;
    return address.protocol === 'https:' && (address.hostname === site || address.hostname.endsWith(`.${site}`));
  } catch {
    return false;
  }
}

/** What "打开官方下载页" opens. */
export function downloadPageFor(info: VersionInfo, downloadPage: string): string {
  if (info.platform === 'macos' && isMakerHttpsUrl(info.download_url, downloadPage)) return info.download_url;
  if (info.release_notes_url.trim() !== '') return info.release_notes_url;
  return downloadPage;
}

/** What the service says beside the version: shown under the check's result. */
export interface UpdateNotice {
  /** The answer's own message, when there is a newer version or the running one is unsupported. */
  message: string;
  /** The release notes, offered only as an https address. */
  notesUrl: string;
  /** Set when the running version is below the answer's `min_supported_version`. */
  belowMinimum: string;
}

export type UpdateCheckOutcome =
  | { kind: 'latest'; status: string; notice: UpdateNotice }
  | { kind: 'mac-newer'; status: string; title: string; message: string; url: string; notice: UpdateNotice }
  /** Other platforms: the core is asked to download, which this build always refuses. */
  | { kind: 'other-newer'; latest: string; notice: UpdateNotice };

function isHttpsUrl(url: string): boolean {
  try {
    return new URL(url).protocol === 'https:';
  } catch {
    return false;
  }
}

/** The running version below the service's minimum: the text that says so, else empty. */
export function belowMinimumText(current: string, minimum: string): string {
  if (minimum.trim() === '' || compareVersions(current, minimum) >= 0) return '';
  return `当前版本 ${current} 低于最低支持版本 ${minimum}，请尽快更新。`;
}

function updateNotice(current: string, info: VersionInfo, newer: boolean): UpdateNotice {
  const belowMinimum = belowMinimumText(current, info.min_supported_version);
  const said = newer || belowMinimum !== '';
  return {
    message: said ? info.message.trim() : '',
    notesUrl: said && isHttpsUrl(info.release_notes_url) ? info.release_notes_url : '',
    belowMinimum,
  };
}

export function updateCheckOutcome(
  currentVersion: string,
  info: VersionInfo,
  platform: string,
  downloadPage: string,
): UpdateCheckOutcome {
  const current = displayVersion(currentVersion);
  const newer = compareVersions(info.latest_version, current) > 0;
  const notice = updateNotice(current, info, newer);
  if (!newer) return { kind: 'latest', status: `当前已是最新版本：${current}`, notice };
  if (platform !== 'macos') return { kind: 'other-newer', latest: info.latest_version, notice };
  const message = [`当前版本 ${current}，最新版本 ${info.latest_version}。`, notice.belowMinimum, info.message]
    .filter((t) => t)
    .join('\n');
  return {
    notice,
    kind: 'mac-newer',
    status: `发现新的 Mac 版本 ${info.latest_version}，请确认后打开官方下载页。`,
    title: '发现新的 Mac 版本',
    message,
    url: downloadPageFor(info, downloadPage),
  };
}

export const UPDATE_NOT_INSTALLED_CODE = 'macos_auto_update_not_available_in_batch_m1';

/**
 * The core never installs an update on this platform: the new version is reported instead of
 * the refusal, which would otherwise read as a failed check.
 */
export function notInstalledText(latest: string): string {
  return `发现新版本 ${latest}。此版本不会自动安装更新，请通过系统的软件包管理器更新 Quillmar。`;
}

/**
 * What a failed check says, in words: the core's code names the case (no answer, a refusing
 * server, an answer that is not a version record, or no build for this platform).
 */
export function updateFailureText(error: string): string {
  const text = error.trim();
  const detail = (code: string) => text.slice(code.length).replace(/^:\s*/, '').trim();
  if (text.startsWith('version_response_platform_mismatch')) {
    return '版本服务器没有提供适用于本系统的 Quillmar 版本，请通过系统的软件包管理器查看更新。';
  }
  if (text.startsWith('version_server_unavailable')) {
    const status = detail('version_server_unavailable');
    if (status.startsWith('404')) {
      return '版本服务器没有提供适用于本系统的 Quillmar 版本，请通过系统的软件包管理器查看更新。';
    }
    // The status code alone: its English reason phrase means nothing to the reader.
    const code = /^\d{3}\b/.exec(status)?.[0] ?? '';
    return `检查更新失败：Quillmar 版本服务器暂时不可用${code ? `（状态码 ${code}）` : ''}，请稍后再试。`;
  }
  if (text.startsWith('version_response_invalid')) {
    return '检查更新失败：版本服务器的回答无法识别，请稍后再试。';
  }
  return '检查更新失败：无法连接 Quillmar 版本服务器，请确认网络可用，或稍后再试。';
}
