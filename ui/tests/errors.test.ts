import { describe, expect, it } from 'vitest';
import {
  TOTP_HINTS,
  biometricAvailabilityText,
  mapBiometricFailure,
  mapGeneratorError,
  mapHealthScanError,
  mapImportExportError,
  mapSyncError,
  mapTelegramTestError,
  mapTemplateSaveError,
  mapUnlockFailure,
  profileRemovalFailureText,
  stripErrorPrefix,
  type SyncErrorContext,
} from '../src/logic/errors';

describe('hosted sync error mapper', () => {
  it.each([
    [
      'server_sync_totp_invalid',
      '谷歌验证码错误，请重试。请确认验证码来自当前保险箱，并检查手机与电脑已开启自动校准时间。',
    ],
    ['device_authorization_bootstrap_rejected', '谷歌验证码错误或当前设备授权未通过，请输入最新 6 位验证码后重试。'],
    ['server_sync_auth_failed', '这台电脑的云端访问授权已失效。请重新完成设备授权或 Google Authenticator 验证后重试。'],
    [
      'sync_schema_v1_rekey_waiting_for_rollout',
      '主密码修改需等待该保险箱放行新协议。放行后 Quillmar 会自动继续完成该安全事务。',
    ],
    ['sync_schema_v1_rollout_not_enabled', '新同步协议等待放行。当前仍使用原同步协议，不属于网络或凭据错误。'],
    [
      'sync_schema_upgrade_required_read_only',
      '云端保险箱已使用新版同步协议，请升级 Quillmar 后继续编辑。当前保险箱已进入只读保护。',
    ],
    ['sync_write_frozen', '云端写入暂时冻结，本机加密数据已安全保留并标记待重试；读取和下载仍可使用。'],
    ['too_many requests', '远程服务暂时限制了请求频率。请等待几分钟后再试，避免连续重复提交验证码。'],
    ['配额已满', '远程空间或单个文件大小超过限制。请减少保留版本数量，稍后再创建备份。'],
    ['merge conflict', '检测到本地和云端都发生过变化。请先创建本地备份，再明确选择覆盖云端或恢复到本地。'],
    [
      'device_sync_credential_required',
      '这台电脑尚未取得自动同步授权。请在“Google Authenticator 6 位验证码”输入框填写当前验证码，然后重新开启。',
    ],
    ['bad totp', `谷歌验证码错误，请重试。 ${TOTP_HINTS}`],
    ['server_sync_response_invalid', '远程服务返回了无法验证的响应，未对本机保险箱执行任何覆盖。请稍后重试。'],
    ['server_sync_service_unavailable', '云端服务暂时不可用，本机保险箱保持不变。请稍后重试。'],
    ['network down', '连接远程服务失败。请检查网络、防火墙或稍后重试。'],
  ])('%j', (error, message) => {
    expect(mapSyncError(error)).toBe(message);
  });

  // The merge path's codes, as an automatic run shows them (its failures map in the download context).
  it.each([
    ['security_epoch_conflict', '本机和另一台电脑都修改了主密码'],
    ['vault_merge_generation_not_advanced', '本机与云端的版本无法自动合并'],
    ['server_sync_local_candidate_invalid', '本机保险箱文件无法用当前保险箱密钥打开'],
    ['server_sync_remote_candidate_invalid', '云端版本无法用本机保险箱的密钥打开'],
    ['vault_merge_format_invalid', '无法合并为有效的保险箱'],
    ['sync_merged_data_invalid', '无法合并为有效的保险箱'],
    ['sync_merged_encrypt_failed', '合并后的保险箱无法加密保存'],
    ['server_sync_local_changed_during_merge', '合并期间本机保险箱又有修改'],
    ['server_sync_local_changed_after_merge', '合并期间本机保险箱又有修改'],
    ['sync_merge_base_store_failed', '本机保存的上次同步状态无法读取'],
    ['sync_merge_base_vault_id_required', '本机保存的上次同步状态无法读取'],
  ])('merge failure %s', (error, shown) => {
    const text = mapSyncError(error, 'download');
    expect(text).toContain(shown);
    expect(text).not.toMatch(/[a-z]+_[a-z_]+/);
  });

  it.each<[SyncErrorContext, string]>([
    ['download', '没有找到可用的远程版本。请先保存一次远程版本，再刷新远程历史。'],
    ['restore', '没有找到可用的远程版本。请先保存一次远程版本，再刷新远程历史。'],
    ['list', '没有找到可用的远程版本。请先保存一次远程版本，再刷新远程历史。'],
    ['bind', '远程身份未找到。请确认打开的是原来的保险箱入口，或重新绑定高级安全模式。'],
    ['none', '远程身份未找到。请确认打开的是原来的保险箱入口，或重新绑定高级安全模式。'],
  ])('remote_not_found in context %s', (context, message) => {
    expect(mapSyncError('server_sync_remote_not_found', context)).toBe(message);
  });

  it.each<[SyncErrorContext, string]>([
    ['bind', '绑定失败。'],
    ['backup', '远程版本创建失败。'],
    ['list', '远程历史读取失败。'],
    ['download', '远程版本下载或恢复失败。'],
    ['force_download', '远程版本下载或恢复失败。'],
    ['restore', '远程版本下载或恢复失败。'],
    ['none', '远程保存失败。'],
  ])('fallback for %s names the action without code or clock hints', (context, lead) => {
    expect(mapSyncError('boom', context)).toBe(`${lead}请稍后重试。`);
  });
});

describe('import and export mapper', () => {
  it.each([
    ['import_empty_file', '文件为空，无法导入。'],
    ['import_file_too_large', '文件超过 64 MB 安全上限。'],
    ['import_xml_dtd_forbidden', 'XML 包含被禁止的 DTD 或外部实体。'],
    ['plaintext_export_target_exists', '目标文件已经存在。为防止误覆盖，请选择新的文件名。'],
    ['import_csv_duplicate_header:用户名', 'CSV 存在重复列名，请修正后重试。'],
    ['主密码不正确', '主密码不正确'],
    ['Google 验证失败', 'Google 验证失败'],
    ['plaintext_export_write_failed', '明文导出失败，未留下不完整文件。'],
    ['import_empty_file:extra', '无法安全解析该文件，请确认来源和格式。'],
    ['whatever', '无法安全解析该文件，请确认来源和格式。'],
  ])('%j', (error, message) => {
    expect(mapImportExportError(error)).toBe(message);
  });
});

describe('small mappers', () => {
  it.each([
    [mapHealthScanError, 'scan_cancelled', '扫描已取消'],
    [mapHealthScanError, 'stale_records', '扫描期间记录发生变化，请重新检查'],
    [mapHealthScanError, 'vault locked', '保险箱已锁定'],
    [mapHealthScanError, 'network', '泄露检查暂时不可用，请稍后重试'],
    [mapHealthScanError, 'x', '健康检查暂时失败，请稍后重试'],
    [mapTemplateSaveError, '已有记录使用该模板', '已有记录使用该模板，不能修改字段或删除；你仍可以修改模板名称。'],
    [mapTemplateSaveError, '系统模板类型不能修改', '系统模板类型不能修改；字段改乱后可以点恢复默认。'],
    [mapTemplateSaveError, '模板至少需要一个字段', '模板至少需要保留一个字段。'],
    [mapTemplateSaveError, 'x', '模板保存失败'],
    [mapTelegramTestError, '包含敏感字段', 'Telegram 测试未发送：测试消息不符合安全模式要求'],
    [mapTelegramTestError, 'Chat ID 无效', 'Telegram 测试失败：请检查 Bot Token 和 Chat ID 是否正确'],
    [mapTelegramTestError, 'x', 'Telegram 测试失败：请检查网络、Bot Token、Chat ID 和 Bot 会话权限'],
    [mapGeneratorError, '长度无效', '长度无效'],
    [mapGeneratorError, '  ', '生成失败，请检查配置后重试'],
    [mapBiometricFailure, 'user canceled', '已取消 Touch ID 确认，保险箱没有解锁'],
    [mapBiometricFailure, 'locked_out', 'Touch ID 暂时锁定或设备正忙，请稍后重试'],
    [mapBiometricFailure, 'retries_exhausted', 'Touch ID 尝试次数过多，请稍后重试'],
    [mapBiometricFailure, 'x', 'Touch ID 验证失败，保险箱没有解锁'],
    [biometricAvailabilityText, 'available', 'Touch ID 已可用。'],
    [biometricAvailabilityText, 'device_busy', 'Touch ID 暂时锁定或设备正忙，请先用系统密码解锁后重试。'],
    [biometricAvailabilityText, 'unsupported', '此设备当前不支持 Touch ID。'],
  ] as [(e: string) => string, string, string][])('%#: %j', (mapper, error, message) => {
    expect(mapper(error)).toBe(message);
  });

  it('unlock failures', () => {
    expect(mapUnlockFailure('remote_restore_auth_failed')).toContain('Google Authenticator');
    expect(mapUnlockFailure('检测到保险箱版本回滚')).toBe('检测到保险箱版本回滚');
    expect(mapUnlockFailure('密码错误或保险箱损坏')).toBeNull();
  });

  it('tells a service failure from a wrong password when a vault is removed from the list', () => {
    expect(profileRemovalFailureText('remote_unlock_unavailable', true)).toContain('云端安全服务暂时不可用');
    expect(profileRemovalFailureText('vault_profile_removal_auth_failed', true)).toContain('请检查主密码');
    expect(profileRemovalFailureText('vault_profile_removal_auth_failed', false)).toBe('主密码不正确，无法移除。');
  });

  it('strips an error prefix or falls back', () => {
    expect(stripErrorPrefix('keychain_read_failed:  -25300', 'x')).toBe('-25300');
    expect(stripErrorPrefix('code:', '失败')).toBe('失败');
    expect(stripErrorPrefix('类目不存在', '失败')).toBe('类目不存在');
  });
});
