import { describe, expect, it } from 'vitest';
import { mapSyncError } from '../src/logic/errors';
import { formatTime } from '../src/logic/format';
import {
  HISTORY_PAGE_SIZE,
  MANUAL_ERROR_CONTEXT,
  bindingConfig,
  downloadConfirmMessage,
  historyLoadedText,
  hostedAccountLabel,
  hostedEntryFields,
  hostedStatusView,
  localIsCurrent,
  manualEntryKey,
  manualResultText,
  readServerBackup,
  readServerBackupList,
  readServerSyncResult,
  svgImageSource,
  type ManualSyncAction,
  type ServerSyncResult,
} from '../src/logic/hostedSync';
import { paginate } from '../src/logic/recordList';
import type { VaultData } from '../src/logic/types';
import { vault } from './fixtures';

const withSync = (sync: Record<string, unknown>, extra: Partial<VaultData> = {}): VaultData => {
  const data = vault();
  return { ...data, vault_id: 'doc-vault-id', ...extra, server_sync: { ...data.server_sync, ...sync } as never };
};

const lineValues = (data: VaultData, failure = '') =>
  Object.fromEntries(hostedStatusView(data, failure).lines.map((l) => [l.label, l.value]));

describe('hosted sync account label', () => {
  it.each([
    ['the configured hosted account first', { account_id: ' team-a ' }, { account_id: 'ru' }, '/v/x.enc', 'team-a'],
    ['the remote-unlock account next', { account_id: '  ' }, { account_id: 'ru-acct' }, '/v/x.enc', 'ru-acct'],
    ['the file name without .enc', {}, {}, '/home/u/工作 保险箱.enc', '工作 保险箱'],
    ['the entry name when the path has no name', {}, {}, '', '我的保险箱'],
  ])('takes %s', (_what, sync, remote, path, expected) => {
    const data = withSync(sync, { remote_unlock: remote });
    expect(hostedAccountLabel(data, path, '我的保险箱')).toBe(expected);
  });

  it('never answers an empty label, which the setup command refuses', () => {
    expect(hostedAccountLabel(withSync({}), '', '  ')).toBe('vault');
  });
});

describe('hosted sync status panel', () => {
  it('shows an unconfigured vault as unbound with nothing synced', () => {
    const view = hostedStatusView(withSync({ status: 'not_configured' }), '');
    expect(view.configured).toBe(false);
    expect(view.bound).toBe(false);
    expect(view.lines.map((l) => l.label)).toEqual([
      '状态',
      '验证器',
      '上次成功同步：',
      '失败原因：',
      '同步校验：',
      '远端版本：',
      '待重试：',
    ]);
    expect(lineValues(withSync({ status: 'not_configured' }))).toMatchObject({
      状态: '未配置',
      验证器: '未绑定',
      '上次成功同步：': '暂无',
      '失败原因：': '无',
      '同步校验：': '暂无',
      '远端版本：': '暂无',
      '待重试：': '否',
    });
  });

  it('shows a bound vault with its progress, the pending backup and the last failure', () => {
    const data = withSync({
      enabled: true,
      totp_bound: true,
      status: 'synced',
      remote_version: 'v-42',
      last_sync_hash: 'abcdef0123456789abcdef',
      last_sync_at: '',
    });
    const pending = {
      ...data,
      backup_settings: { ...data.backup_settings, remote: { ...data.backup_settings.remote, pending: true } },
    };
    const view = hostedStatusView(pending, '连接远程服务失败。');
    expect(view.configured && view.bound).toBe(true);
    expect(lineValues(pending, '连接远程服务失败。')).toMatchObject({
      状态: '已同步',
      验证器: '已绑定',
      '失败原因：': '连接远程服务失败。',
      '同步校验：': '校验码 abcdef012345',
      '远端版本：': 'v-42',
      '待重试：': '是',
    });
  });

  it('names the remote-unlock authenticator for a remote-assisted vault, bound without its own binding', () => {
    const data = withSync({ totp_bound: false }, { remote_unlock: { enabled: true, account_id: 'a' } });
    expect(hostedStatusView(data, '').bound).toBe(true);
    expect(lineValues(data)['验证器']).toBe('使用高级安全登录验证器');
  });

  it.each([
    [
      'upgrade_required_read_only',
      '云端保险箱已使用新版同步协议，请升级 Quillmar 后继续编辑。当前保险箱已进入只读保护。',
    ],
    ['rollout_waiting', '新同步协议等待放行。当前仍使用原同步协议，不影响正常编辑和同步。'],
    ['rekey_pending', '主密码修改需等待该保险箱放行新协议。放行后 Quillmar 会自动继续完成该安全事务。'],
    ['conflict', '需要处理同步冲突'],
    ['synced', ''],
  ])('explains the status %s', (status, notice) => {
    expect(hostedStatusView(withSync({ enabled: true, status }), '').notice).toBe(notice);
  });

  it('shows an unknown status in words, not by its code', () => {
    expect(lineValues(withSync({ status: 'remote_ephemeral' }))['状态']).toBe('状态未知');
  });
});

describe('hosted sync binding', () => {
  it('binds with the generated secret, the trimmed code and the vault id', () => {
    expect(bindingConfig(withSync({ vault_id: '' }), 'acct', 'c2VjcmV0', ' 123456 ')).toEqual({
      account_id: 'acct',
      vault_id: 'doc-vault-id',
      totp_secret: 'c2VjcmV0',
      totp_code: '123456',
    });
    expect(bindingConfig(withSync({ vault_id: 'hosted-id' }), 'acct', 's', '1').vault_id).toBe('hosted-id');
  });

  it('reads the manual key from the setup URI and embeds the QR code only as an image address', () => {
    const uri = 'otpauth://totp/Quillmar:a%20b?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Quillmar&digits=6';
    expect(manualEntryKey(uri)).toBe('JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP');
    expect(manualEntryKey('otpauth://totp/x?issuer=Quillmar')).toBe('');
    const src = svgImageSource('<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>');
    expect(src.startsWith('data:image/svg+xml;charset=utf-8,')).toBe(true);
    expect(src).not.toMatch(/[<>"]/);
  });

  it('keeps the entry hosted identity from the settings answer', () => {
    expect(hostedEntryFields({ enabled: true, account_id: ' acct ', vault_id: 'v1', device_sync_token: '' })).toEqual({
      server_sync_enabled: true,
      server_sync_account_id: 'acct',
      server_sync_vault_id: 'v1',
    });
    expect(hostedEntryFields(null)).toEqual({
      server_sync_enabled: false,
      server_sync_account_id: '',
      server_sync_vault_id: '',
    });
  });
});

describe('hosted history', () => {
  const backup = (n: number) => ({
    id: `backup-${n}`,
    sha256_hash: 'ab'.repeat(32),
    size_bytes: 1000 + n,
    version_tag: `2026-12-17T10:00:${String(n).padStart(2, '0')}Z`,
    created_at: '2026-12-17T10:00:00Z',
  });

  it('reads the versions in the service order and drops entries without an id', () => {
    const list = readServerBackupList([backup(2), { sha256_hash: 'x' }, null, backup(1)]);
    expect(list.map((b) => b.id)).toEqual(['backup-2', 'backup-1']);
    expect(readServerBackupList({ backups: [] })).toEqual([]);
    expect(readServerBackup({ ...backup(3), size_bytes: 'many' })?.size_bytes).toBe(0);
  });

  it('pages the history ten to a page', () => {
    const list = Array.from({ length: 23 }, (_, i) => backup(i));
    const last = paginate(list, HISTORY_PAGE_SIZE, 3);
    expect([last.pages, last.items.length, last.items[0].id]).toEqual([3, 3, 'backup-20']);
  });

  it('announces the count or an empty history', () => {
    expect(historyLoadedText(3)).toBe('已加载 3 个远程历史版本');
    expect(historyLoadedText(0)).toBe('远程暂无历史版本');
  });
});

describe('manual hosted sync', () => {
  const info = (over: Partial<ServerSyncResult> = {}): ServerSyncResult => ({
    ...readServerSyncResult({
      status: 'current',
      message: '当前云端版本信息已读取',
      remote_version: '2025-03-04T05:00:00Z',
      local_hash: 'aa'.repeat(32),
      remote_hash: 'bb'.repeat(32),
      remote_updated_at: '2025-03-04T05:00:00Z',
      synced_at: '2025-03-04T05:06:07Z',
    }),
    ...over,
  });

  it('reads the result record and fills what is missing with empty text', () => {
    expect(readServerSyncResult({ status: 'synced', local_hash: 7 })).toEqual({
      status: 'synced',
      message: '',
      remote_version: '',
      local_hash: '',
      remote_hash: '',
      remote_updated_at: '',
      synced_at: '',
    });
    expect(readServerSyncResult(null).status).toBe('');
    expect(readServerSyncResult(['synced']).status).toBe('');
  });

  it.each([
    ['equal hashes', 'ab'.repeat(32), 'ab'.repeat(32), true],
    ['letters in another case', 'ab'.repeat(32), 'AB'.repeat(32), true],
    ['other bytes', 'ab'.repeat(32), 'cd'.repeat(32), false],
    ['no local hash (the file could not be read)', '', '', false],
  ])('stops before the confirmation only when the local file is current: %s', (_what, local, remote, current) => {
    expect(localIsCurrent(info({ local_hash: local, remote_hash: remote }))).toBe(current);
  });

  it('names current.enc, the time, the version and the first 12 hash characters', () => {
    const message = downloadConfirmMessage(
      info({
        remote_hash: '0123456789abcdef'.repeat(4),
        remote_version: 'v-42',
        remote_updated_at: '2025-06-07T08:09:10Z',
      }),
    );
    expect(message).toContain('current.enc');
    expect(message).toContain(formatTime('2025-06-07T08:09:10Z'));
    expect(message).toContain('v-42');
    expect(message).toContain('0123456789ab');
    expect(message).not.toContain('0123456789abc');
  });

  it.each<[ManualSyncAction, string, string]>([
    ['upload', 'synced', '云同步上传完成'],
    ['force_upload', 'synced', '云同步上传完成'],
    ['upload', 'rollout_waiting', '新同步协议等待放行'],
    ['upload', 'conflict', '发现冲突'],
    ['upload', 'rekey_pending', '主密码修改需等待该保险箱放行新协议'],
    ['download', 'unchanged', '本地已经是当前云端版本'],
    ['restore', 'restored_backup', '已恢复选中的远程历史版本'],
    ['restore', 'restored_upload_pending', '尚未上传到云端，将在下次同步时补传'],
  ])('after %s answering %s the status shows %s', (action, status, expected) => {
    const messages: Record<string, string> = {
      synced: '已上传本地加密 vault.enc 到自有服务器',
      rollout_waiting: '新同步协议等待放行',
      conflict: '发现冲突：本地和自有服务器都有变化，请明确选择覆盖方向',
      rekey_pending: '主密码修改需等待该保险箱放行新协议',
      unchanged: '本地已经是当前云端版本，已拒绝重复覆盖',
      restored_backup: '已恢复选中的远程历史版本',
      restored_upload_pending: '已在本机恢复选中的远程历史版本，但尚未上传到云端，将在下次同步时补传',
    };
    expect(manualResultText(action, info({ status, message: messages[status] }))).toContain(expected);
  });

  it('maps every failure in the context of its action', () => {
    const error = 'server_sync_remote_not_found';
    expect(mapSyncError(error, MANUAL_ERROR_CONTEXT.download)).toContain('没有找到可用的远程版本');
    expect(mapSyncError(error, MANUAL_ERROR_CONTEXT.restore)).toContain('没有找到可用的远程版本');
    expect(mapSyncError(error, MANUAL_ERROR_CONTEXT.upload)).toContain('远程身份未找到');
    expect(mapSyncError('server_vault_anchor_update_failed', MANUAL_ERROR_CONTEXT.force_download)).toContain(
      '远程版本下载或恢复失败',
    );
  });
});
