// The settings view's sections in the order they are shown, the text of sections whose
// subsystem is not built yet, and the page event that opens the hosted-sync code input.

export const NOT_AVAILABLE_TEXT = '此功能暂未开放，将在后续版本中提供。';

export type SettingsSectionId =
  | 'login-history'
  | 'local-security'
  | 'browser-integration'
  | 'category-display'
  | 'remote-unlock'
  | 'master-password'
  | 'import-export'
  | 'apple-sync'
  | 'local-backup'
  | 'cloud-sync'
  | 'telegram';

export interface SettingsSectionInfo {
  id: SettingsSectionId;
  title: string;
  /** Shown under the title; the login-history line counts its entries (loginHistoryDescription). */
  description: string;
}

export const SETTINGS_SECTIONS: readonly SettingsSectionInfo[] = [
  { id: 'login-history', title: '登录历史与设备', description: '' },
  { id: 'local-security', title: '本地安全', description: '这些设置只影响本机解锁会话。' },
  {
    id: 'browser-integration',
    title: '浏览器集成',
    description: '连接 Chrome 和 Edge 扩展，在网页中安全填充和保存登录资料。',
  },
  { id: 'category-display', title: '界面显示', description: '调整左侧类目列表和记录详情的显示方式。' },
  {
    id: 'remote-unlock',
    title: '高级解锁保护',
    description: '使用 Google Authenticator 和云端安全服务共同保护保险箱解锁。',
  },
  { id: 'master-password', title: '修改主密码', description: '修改后，当前保险箱会立即用新主密码重新加密。' },
  {
    id: 'import-export',
    title: '导入、导出与迁移',
    description: '从其他密码管理器导入资料，或导出明文 CSV 用于迁移。',
  },
  {
    id: 'apple-sync',
    title: '同步文件夹设备同步',
    description: appleSyncDescription(''),
  },
  { id: 'local-backup', title: '本地安全备份', description: '导出、创建和恢复加密备份，并设置自动备份策略。' },
  {
    id: 'cloud-sync',
    title: 'Quillmar 云端跨平台同步',
    description: '在多台设备之间通过 Quillmar 云端同步加密保险箱。',
  },
  {
    id: 'telegram',
    title: 'Telegram 提醒',
    description: '通过你自己的 Telegram Bot 接收登录和到期提醒，安全模式始终开启。',
  },
];

/** The folder-sync line: the folder in use as the core names it (`folder_path` of
 *  `apple_sync_status`); without one, the line names no folder. */
export function appleSyncDescription(folder: string): string {
  const where = folder.trim() === '' ? '你用同步客户端同步的文件夹' : `你用同步客户端同步的文件夹「${folder}」`;
  return `通过${where}在多台电脑之间同步加密保险箱（Quillmar 不会自行创建这个文件夹）。`;
}

/** The folder in use from an `apple_sync_status` answer; empty when it names none. */
export function readFolderInUse(answer: unknown): string {
  if (!answer || typeof answer !== 'object') return '';
  const folder = (answer as Record<string, unknown>).folder_path;
  return typeof folder === 'string' ? folder : '';
}

export function loginHistoryDescription(count: number, remoteAssisted: boolean): string {
  return remoteAssisted
    ? `远程服务记录的登录摘要共 ${count} 条，以及已授权的设备。`
    : `本机记录的登录历史共 ${count} 条，以及已授权的设备。`;
}

/** Clicking a section's title: it opens (closing any other), or closes when it was open. */
export function toggledSection(open: SettingsSectionId | null, clicked: SettingsSectionId): SettingsSectionId | null {
  return open === clicked ? null : clicked;
}

/** Dispatched (with a status text) whenever a hosted-sync action needs the authenticator code. */
export const FOCUS_CLOUD_TOTP_EVENT = 'quillmar:focus-cloud-totp';

export function requestCloudTotp(status: string): void {
  window.dispatchEvent(new CustomEvent(FOCUS_CLOUD_TOTP_EVENT, { detail: { status } }));
}

/** The status text an event carries, or empty text. */
export function cloudTotpStatus(detail: unknown): string {
  if (typeof detail === 'string') return detail;
  if (detail && typeof detail === 'object' && typeof (detail as { status?: unknown }).status === 'string') {
    return (detail as { status: string }).status;
  }
  return '';
}
