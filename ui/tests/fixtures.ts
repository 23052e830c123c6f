import type { Category, Template, TemplateField, VaultData, VaultRecord } from '../src/logic/types';
import { completeVaultData } from '../src/logic/vaultData';
import { MemoryStore, readPreferences } from '../src/logic/storage';
import type { PageApi } from '../src/views/pageContext';

export const field = (
  key: string,
  label: string,
  field_type = 'text',
  extra: Partial<TemplateField> = {},
): TemplateField => ({
  key,
  label,
  field_type,
  sensitive: false,
  required: key === 'title',
  placeholder: '',
  options: [],
  sort_order: 0,
  ...extra,
});

export const websiteTemplate: Template = {
  id: 't-web',
  name: '网站登录',
  type: 'website',
  color: '#4F6DF5',
  is_system: true,
  fields: [
    field('title', '标题'),
    field('url', '网址', 'url'),
    field('username', '用户名'),
    field('password', '密码', 'password', { sensitive: true }),
    field('notes', '备注', 'textarea'),
  ],
};

export const serverTemplate: Template = {
  id: 't-srv',
  name: '服务器',
  type: 'server',
  color: '#3FA7F5',
  is_system: true,
  fields: [
    field('title', '服务器名称'),
    field('host', 'IP / 域名'),
    field('username', '用户名'),
    field('password', '密码', 'password', { sensitive: true }),
    field('expire_at', '到期时间', 'date'),
    field('notes', '备注', 'textarea'),
  ],
};

export const freeTextTemplate: Template = {
  id: 't-txt',
  name: '自由文本 / TXT',
  type: 'free_text',
  color: '#5D7A8C',
  is_system: true,
  fields: [
    field('title', '标题'),
    field('content', '内容', 'textarea'),
    field('sensitive_content', '是否敏感内容', 'boolean'),
  ],
};

export const category = (id: string, name: string, default_template_id = '', sort_order = 0): Category => ({
  id,
  name,
  icon: '',
  default_template_id,
  sort_order,
});

export const record = (id: string, extra: Partial<VaultRecord> = {}): VaultRecord => ({
  id,
  category_id: 'c-web',
  template_id: 't-web',
  project_id: '',
  title: id,
  fields: {},
  favorite: false,
  view_count: 0,
  tags: [],
  reminder_enabled: false,
  reminder_ids: [],
  created_at: '2026-01-01T00:00:00Z',
  updated_at: '2026-01-01T00:00:00Z',
  ...extra,
});

export const vault = (records: VaultRecord[] = []): VaultData =>
  completeVaultData({
    categories: [
      category('c-srv', '服务器', '', 1),
      category('c-web', '网站', '', 0),
      category('c-txt', '其他', 'missing', 8),
    ],
    templates: [websiteTemplate, serverTemplate, freeTextTemplate],
    records,
  });

/** A preview answer in the core's shape: keys in its order, two records, one missing a title. */
export function previewAnswer(extra: object = {}) {
  return {
    session_id: '5f0c2d4e-8a51-4d0b-9f3e-2b7c1a9e6d40',
    source: 'chrome_csv',
    source_label: 'Chrome CSV',
    detected_encoding: 'UTF-8 BOM',
    file_size_bytes: 2150,
    file_hash: '0123456789ab',
    original_count: 2,
    importable_count: 1,
    invalid_count: 1,
    records: [
      {
        index: 0,
        title: 'Example Mail',
        source_type: '',
        username_masked: 'a••••••••••m',
        url_display: 'mail.example.com',
        target_template_type: 'website',
        valid: true,
      },
      {
        index: 1,
        title: '（缺少标题）',
        source_type: '',
        username_masked: '••',
        url_display: 'forum.example.org:8443',
        target_template_type: 'website',
        valid: false,
      },
    ],
    fields: [
      { source_field: 'name', sample_masked: 'Example Mail', suggested_target: 'title', sensitive: false },
      { source_field: 'password', sample_masked: 'S••••••••••9', suggested_target: 'password', sensitive: true },
      { source_field: 'passphrase', sample_masked: 'c••••••••••e', suggested_target: 'custom_field', sensitive: true },
    ],
    issues: [
      { row: 4, code: 'extra_columns', message: '该行列数多于标题行，多余内容已忽略', blocking: false },
      { row: 2, code: 'missing_title', message: '记录缺少标题', blocking: true },
    ],
    unknown_fields: ['passphrase'],
    ...extra,
  };
}

/** A duplicate candidate of a dry-run answer, keys in the core's order. */
export function duplicateAnswer(import_index: number, extra: object = {}) {
  return {
    import_index,
    existing_record_id: `r-${import_index}`,
    kind: 'url_username',
    imported_title: `Imported ${import_index}`,
    existing_title: `Existing ${import_index}`,
    password_conflict: false,
    totp_conflict: false,
    custom_field_conflict: false,
    suggested_action: 'skip',
    ...extra,
  };
}

/** A dry-run answer in the core's shape (keys in its order) for `previewAnswer`'s session. */
export function planAnswer(extra: object = {}) {
  return {
    session_id: '5f0c2d4e-8a51-4d0b-9f3e-2b7c1a9e6d40',
    source_label: 'Chrome CSV',
    original_count: 2,
    candidate_count: 1,
    invalid_count: 1,
    duplicate_count: 1,
    create_count: 0,
    skip_count: 1,
    merge_count: 0,
    overwrite_count: 0,
    keep_both_count: 0,
    undecided_count: 0,
    warning_count: 2,
    duplicates: [duplicateAnswer(0)],
    ready: true,
    ...extra,
  };
}

// The page's services for a view drawn alone: nothing runs, asks or is stored.
export const stubPage: PageApi = {
  prefs: readPreferences(new MemoryStore()),
  setPrefs: () => {},
  setStatus: () => {},
  busy: { busy: false, label: '', depth: 0 },
  run: async () => undefined,
  ask: async () => false,
  confirmLeave: async () => true,
  registerUnsaved: () => {},
  copySecret: async () => {},
  copyPlain: async () => {},
  reveal: async () => {},
  hideRevealed: () => {},
  forgetRevealed: () => {},
  revealed: {},
  platform: 'linux',
};
