import type { Category, Template, TemplateField, VaultData, VaultRecord } from '../src/logic/types';
import { completeVaultData } from '../src/logic/vaultData';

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
