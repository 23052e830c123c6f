// Turning a rejected call into a message. Each mapper tests substrings in order; first match wins.
import { IMPORT_CANCELLED } from './importProgress';

export type SyncErrorContext = 'bind' | 'backup' | 'list' | 'download' | 'force_download' | 'restore' | 'none';

export const TOTP_HINTS = [
  '1. 确认 6 位验证码来自当前保险箱绑定的 Google Authenticator。',
  '2. 打开手机和电脑的自动校准时间，时间不同步会导致验证码失效。',
  '3. 确认网络可用后重试。',
].join(' ');

const has = (error: string, ...needles: string[]) => needles.some((n) => error.includes(n));

/** Without a mapper: the text after the first colon (and the blanks after it), or the view's fallback. */
export function stripErrorPrefix(error: string, fallback: string): string {
  const index = error.indexOf(':');
  const rest = (index >= 0 ? error.slice(index + 1) : error).replace(/^\s+/, '');
  return rest === '' ? fallback : rest;
}

/**
 * A refusal the core wrote for the user (a Chinese sentence, no code in it), without the prefix a
 * rejection may carry; null for a code.
 */
export function ownMessage(error: string): string | null {
  const text = error.replace(/^\s*Error:\s*/, '').trim();
  if (!/[\u4e00-\u9fff]/.test(text) || /[a-z0-9]+_[a-z0-9_]+/i.test(text)) return null;
  return text;
}

/** What the user reads when the merge of this computer's and the service's copy stops. */
const MERGE_FAILURES: [string[], string][] = [
  [
    ['security_epoch_conflict'],
    '本机和另一台电脑都修改了主密码，无法自动合并，已停止自动覆盖。请选择保留本地版本或云端版本，之后使用所保留版本的主密码解锁。',
  ],
  [
    ['vault_merge_generation_not_advanced'],
    '本机与云端的版本无法自动合并，本机保险箱保持不变。请稍后重试；如仍失败，请选择保留本地版本或云端版本。',
  ],
  [
    ['server_sync_local_candidate_invalid'],
    '本机保险箱文件无法用当前保险箱密钥打开，本次未合并，本机和云端都保持不变。请锁定后重新解锁再试。',
  ],
  [
    ['server_sync_remote_candidate_invalid'],
    '云端版本无法用本机保险箱的密钥打开，本次未合并，本机保险箱保持不变。请确认云端是同一个保险箱。',
  ],
  [
    ['vault_merge_format_invalid', 'sync_merged_data_invalid'],
    '本机与云端的修改无法合并为有效的保险箱，已停止自动覆盖，本机保险箱保持不变。',
  ],
  [['sync_merged_encrypt_failed'], '合并后的保险箱无法加密保存，本机保险箱保持不变。请稍后重试。'],
  [
    ['server_sync_local_changed_during_merge', 'server_sync_local_changed_after_merge'],
    '合并期间本机保险箱又有修改，这些修改已保留，稍后会自动再次同步。',
  ],
  [
    ['sync_merge_base_store_failed', 'sync_merge_base_vault_id_required'],
    '本机保存的上次同步状态无法读取，本次未合并，本机保险箱保持不变。请稍后重试；如仍失败，请选择保留本地版本或云端版本。',
  ],
];

export function mapSyncError(error: string, context: SyncErrorContext = 'none'): string {
  if (has(error, 'server_sync_totp_invalid')) {
    return '谷歌验证码错误，请重试。请确认验证码来自当前保险箱，并检查手机与电脑已开启自动校准时间。';
  }
  if (has(error, 'device_authorization_bootstrap_rejected')) {
    return '谷歌验证码错误或当前设备授权未通过，请输入最新 6 位验证码后重试。';
  }
  if (
    has(
      error,
      'server_sync_device_credential_invalid',
      'server_sync_backup_credential_invalid',
      'server_sync_auth_failed',
    )
  ) {
    return '这台电脑的云端访问授权已失效。请重新完成设备授权或 Google Authenticator 验证后重试。';
  }
  // The merge of both copies; before the loose matches below ("generation" holds "rate").
  const merge = MERGE_FAILURES.find(([codes]) => has(error, ...codes));
  if (merge) return merge[1];
  if (has(error, 'sync_schema_v1_rekey_waiting_for_rollout')) {
    return '主密码修改需等待该保险箱放行新协议。放行后 Quillmar 会自动继续完成该安全事务。';
  }
  if (has(error, 'sync_schema_v1_rollout_not_enabled')) {
    return '新同步协议等待放行。当前仍使用原同步协议，不属于网络或凭据错误。';
  }
  if (has(error, 'sync_schema_upgrade_required_read_only')) {
    return '云端保险箱已使用新版同步协议，请升级 Quillmar 后继续编辑。当前保险箱已进入只读保护。';
  }
  if (has(error, 'sync_write_frozen')) {
    return '云端写入暂时冻结，本机加密数据已安全保留并标记待重试；读取和下载仍可使用。';
  }
  if (has(error, 'server_sync_rate_limited', 'rate', 'too_many', '限流')) {
    return '远程服务暂时限制了请求频率。请等待几分钟后再试，避免连续重复提交验证码。';
  }
  if (has(error, 'quota', 'size', 'too_large', '配额')) {
    return '远程空间或单个文件大小超过限制。请减少保留版本数量，稍后再创建备份。';
  }
  if (has(error, 'server_sync_remote_not_found', 'not_found', '404', '未找到')) {
    return context === 'download' || context === 'restore' || context === 'list'
      ? '没有找到可用的远程版本。请先保存一次远程版本，再刷新远程历史。'
      : '远程身份未找到。请确认打开的是原来的保险箱入口，或重新绑定高级安全模式。';
  }
  if (has(error, 'conflict', '冲突')) {
    return '检测到本地和云端都发生过变化。请先创建本地备份，再明确选择覆盖云端或恢复到本地。';
  }
  if (has(error, 'backup_credential_required', 'device_sync_credential_required')) {
    return '这台电脑尚未取得自动同步授权。请在“Google Authenticator 6 位验证码”输入框填写当前验证码，然后重新开启。';
  }
  if (has(error, 'totp', '验证码', 'Verification')) {
    return `谷歌验证码错误，请重试。 ${TOTP_HINTS}`;
  }
  if (has(error, 'server_sync_response_invalid')) {
    return '远程服务返回了无法验证的响应，未对本机保险箱执行任何覆盖。请稍后重试。';
  }
  if (has(error, 'server_sync_service_unavailable', 'device_sync_credential_server_error')) {
    return '云端服务暂时不可用，本机保险箱保持不变。请稍后重试。';
  }
  if (has(error, 'server_sync_network_unavailable', 'fetch', 'network', 'timeout', '连接')) {
    return '连接远程服务失败。请检查网络、防火墙或稍后重试。';
  }
  // A refusal the core wrote for the user says what happened in its own words.
  const own = ownMessage(error);
  if (own !== null) return own;
  const lead: Record<SyncErrorContext, string> = {
    bind: '绑定失败。',
    backup: '远程版本创建失败。',
    list: '远程历史读取失败。',
    download: '远程版本下载或恢复失败。',
    force_download: '远程版本下载或恢复失败。',
    restore: '远程版本下载或恢复失败。',
    none: '远程保存失败。',
  };
  // Code, clock and network hints belong to a code or network failure only.
  return `${lead[context]}请稍后重试。`;
}

const IMPORT_EXACT: Record<string, string> = {
  import_empty_file: '文件为空，无法导入。',
  import_file_too_large: '文件超过 64 MB 安全上限。',
  import_encoding_unsupported: '文件编码无法安全识别，请导出为 UTF-8、UTF-8 BOM 或 UTF-16。',
  import_csv_missing_header: 'CSV 缺少标题行。',
  import_csv_column_limit: 'CSV 列数超过安全上限。',
  import_xml_dtd_forbidden: 'XML 包含被禁止的 DTD 或外部实体。',
  import_xml_limit: 'XML 结构超过安全上限。',
  import_xml_invalid: 'XML 文件损坏或格式不正确。',
  import_session_expired: '导入预览已过期，请重新选择文件。',
  import_sensitive_conflict_requires_explicit_action: '存在敏感字段冲突，请明确选择跳过、覆盖或保留两份。',
  import_rollback_failed: '导入失败且自动回滚未完成。请不要继续操作，使用导入前加密恢复点恢复。',
  import_cancelled: IMPORT_CANCELLED,
  plaintext_export_target_exists: '目标文件已经存在。为防止误覆盖，请选择新的文件名。',
  plaintext_export_confirmation_required: '请先确认明文导出风险。',
  plaintext_export_path_required: '请选择导出路径。',
};

export function mapImportExportError(error: string): string {
  if (Object.prototype.hasOwnProperty.call(IMPORT_EXACT, error)) return IMPORT_EXACT[error];
  if (error.startsWith('import_csv_duplicate_header')) return 'CSV 存在重复列名，请修正后重试。';
  if (has(error, '主密码', 'Google')) return error;
  if (error.startsWith('plaintext_export')) return '明文导出失败，未留下不完整文件。';
  return '无法安全解析该文件，请确认来源和格式。';
}

export function mapHealthScanError(error: string): string {
  if (has(error, 'cancel')) return '扫描已取消';
  if (has(error, 'stale')) return '扫描期间记录发生变化，请重新检查';
  if (has(error, 'locked')) return '保险箱已锁定';
  if (has(error, 'rate', 'network')) return '泄露检查暂时不可用，请稍后重试';
  return '健康检查暂时失败，请稍后重试';
}

export function mapTemplateSaveError(error: string): string {
  if (has(error, '已有记录使用该模板')) return '已有记录使用该模板，不能修改字段或删除；你仍可以修改模板名称。';
  if (has(error, '系统模板')) return '系统模板类型不能修改；字段改乱后可以点恢复默认。';
  if (has(error, '至少需要一个字段')) return '模板至少需要保留一个字段。';
  return '模板保存失败';
}

export function mapTelegramTestError(error: string): string {
  if (has(error, '敏感字段')) return 'Telegram 测试未发送：测试消息不符合安全模式要求';
  if (has(error, 'Bot Token', 'Chat ID')) return 'Telegram 测试失败：请检查 Bot Token 和 Chat ID 是否正确';
  return 'Telegram 测试失败：请检查网络、Bot Token、Chat ID 和 Bot 会话权限';
}

export function mapGeneratorError(error: string): string {
  return error.trim() !== '' ? error : '生成失败，请检查配置后重试';
}

export function biometricAvailabilityText(answer: string): string {
  switch (answer) {
    case 'available':
      return 'Touch ID 已可用。';
    case 'checking':
      return '正在检查 Touch ID...';
    case 'not_configured':
      return 'Touch ID 尚未配置，请先在 macOS 系统设置中添加指纹。';
    case 'disabled_by_policy':
      return 'Touch ID 已被系统策略禁用。';
    case 'device_busy':
    case 'locked_out':
      return 'Touch ID 暂时锁定或设备正忙，请先用系统密码解锁后重试。';
    default:
      return '此设备当前不支持 Touch ID。';
  }
}

export function mapBiometricFailure(error: string): string {
  if (has(error, 'canceled')) return '已取消 Touch ID 确认，保险箱没有解锁';
  if (has(error, 'not_configured')) return 'Touch ID 尚未配置，请先在系统设置中完成设置';
  if (has(error, 'disabled_by_policy')) return 'Touch ID 已被系统策略禁用';
  if (has(error, 'device_busy', 'locked_out')) return 'Touch ID 暂时锁定或设备正忙，请稍后重试';
  if (has(error, 'retries_exhausted')) return 'Touch ID 尝试次数过多，请稍后重试';
  return 'Touch ID 验证失败，保险箱没有解锁';
}

/** Unlock failures that have a text of their own; null means "ask for the wait and show the
 *  password text". "remote_restore_device_not_authorized" is handled by the caller. */
export function mapUnlockFailure(error: string): string | null {
  if (has(error, 'remote_restore_auth_failed'))
    return 'Google Authenticator 验证码错误或已失效，请使用当前验证码重试。';
  if (has(error, 'remote_unlock_unavailable', 'remote_unlock_challenge_unavailable')) {
    return '云端安全服务暂时不可用，本地加密保险箱未受影响，请稍后重试。';
  }
  if (has(error, 'remote_restore_rate_limited')) return '安全验证尝试过多，请等待服务端限制解除后再试。';
  if (has(error, 'remote_unlock_release_input_invalid')) return '请输入当前有效的 Google Authenticator 6 位验证码。';
  if (has(error, 'remote_unlock_release_rejected', 'remote_unlock_release_invalid')) {
    return '云端安全服务未能完成分片验证，本地加密保险箱未受影响，请稍后重试。';
  }
  if (has(error, '保险箱版本回滚')) return error;
  return null;
}

/** Why a vault could not be removed from the list: the service not releasing the share says
 *  nothing about the password or the code. */
export function profileRemovalFailureText(error: string, remote: boolean): string {
  if (has(error, 'remote_unlock_unavailable')) {
    return '无法移除：云端安全服务暂时不可用，主密码和 Google 验证码没有被判定为错误，请稍后重试。';
  }
  return remote ? '无法移除：请检查主密码、Google 验证码、网络和远程服务是否正常。' : '主密码不正确，无法移除。';
}

export function unlockWaitText(seconds: number): string {
  return seconds > 0 ? `密码错误或保险箱损坏，请等待 ${seconds} 秒后再试` : '密码错误或保险箱损坏';
}

/** Restore failures from the hosted service. */
export function mapRestoreError(error: string, lookup: boolean): string {
  const table: [string, string][] = [
    ['server_sync_totp_invalid', '谷歌验证码错误，请等待验证器显示新的 6 位验证码后重试。'],
    ['remote_restore_network_unavailable', '连接云端服务失败，请检查网络后重试。'],
    ['remote_restore_service_unavailable', '云端服务暂时不可用，请稍后重试。'],
    ['remote_restore_rate_limited', '安全验证尝试过多，请等待服务端限制解除后再试。'],
    ['remote_restore_target_exists', '恢复位置已经存在保险箱文件。为避免覆盖，请选择新的文件名或保存位置。'],
    ['remote_restore_master_password_invalid', '主密码不正确，无法恢复这个保险箱。'],
    ['remote_restore_device_not_authorized', '这台电脑尚未获得授权，请在已授权的旧设备上确认新设备申请。'],
    ['remote_restore_not_found', '这个云端账户下没有找到保险箱，请检查云端账户名（绑定云同步时显示的账户名）。'],
    ['remote_restore_vault_invalid', '云端保险箱数据无法验证，本机没有写入任何文件。'],
    ['remote_restore_storage_failed', '恢复后的保险箱无法写入本机，请检查保存位置后重试。'],
    [
      'remote_restore_auth_failed',
      lookup
        ? // The service cannot tell an unknown account from a wrong code.
          '云端账户名或 Google Authenticator 验证码不正确。账户名是绑定云同步时显示的账户名（普通保险箱默认是保险箱文件名，例如 vault；高级安全模式保险箱是创建时填写的保险箱名称），请核对后使用新的验证码重试。'
        : 'Google Authenticator 验证码错误或已失效，请使用当前验证码重试。',
    ],
  ];
  for (const [needle, message] of table) if (error.includes(needle)) return message;
  return lookup
    ? '无法查找云端保险箱。请检查云端账户名、Google 验证码和网络。'
    : '云端恢复失败。请检查云端账户名、主密码、Google 验证码和设备授权状态。';
}

/** Statuses drawn as errors on the entry panel. */
export function isEntryErrorStatus(status: string): boolean {
  return ['失败', '错误', '损坏', '不正确', '无法', '请等待'].some((n) => status.includes(n));
}
