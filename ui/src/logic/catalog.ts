// Category icons, template choice for a category, and template colours.
import type { Category, Template, VaultData } from './types';

export const CATEGORY_ICONS: [string, string][] = [
  ['globe', '网站'],
  ['server', '服务器'],
  ['database', '数据库'],
  ['wallet', '钱包'],
  ['exchange', '交易'],
  ['id-card', '证件'],
  ['building', '公司'],
  ['user', '个人'],
  ['key', '密钥'],
  ['file-text', '文档'],
  ['folder', '文件夹'],
  ['shield', '安全'],
  ['credit-card', '银行卡'],
  ['wifi', '网络'],
  ['terminal', '终端'],
  ['cloud', '云服务'],
  ['tag', '标签'],
];

export const FIELD_TYPES: [string, string][] = [
  ['text', '短文本'],
  ['password', '密码'],
  ['textarea', '长文本'],
  ['url', '网址'],
  ['number', '数字'],
  ['date', '日期'],
  ['select', '选项'],
  ['boolean', '勾选'],
];

/** A generic record icon for template types with no icon of their own. */
export const GENERIC_RECORD_ICON = 'record';

export function guessCategoryIcon(name: string, templateType: string): string {
  const t = templateType;
  if (name.includes('网站') || t === 'website') return 'globe';
  if (name.includes('服务器') || t === 'server') return 'server';
  if (name.includes('数据库') || t === 'database') return 'database';
  if (name.includes('钱包') || ['wallet', 'private_key', 'mnemonic', 'wallet_private_key'].includes(t)) return 'wallet';
  if (name.includes('交易所') || t === 'exchange' || t === 'exchange_account') return 'exchange';
  if (name.includes('证件') || t === 'document') return 'id-card';
  if (name.includes('公司') || t === 'company') return 'building';
  if (name.includes('个人') || ['personal', 'bank_card'].includes(t)) return 'user';
  if (t === 'api_key') return 'key';
  if (t === 'free_text') return 'file-text';
  if (t !== '') return GENERIC_RECORD_ICON;
  return 'tag';
}

export function categoryIcon(category: Category, templates: Template[]): string {
  if (category.icon && CATEGORY_ICONS.some(([v]) => v === category.icon)) return category.icon;
  const template = templates.find((t) => t.id === category.default_template_id);
  return guessCategoryIcon(category.name, template?.type ?? '');
}

const NAME_TO_TYPE: Record<string, string> = {
  网站: 'website',
  服务器: 'server',
  数据库: 'database',
  钱包: 'wallet_private_key',
  交易所: 'exchange_account',
  证件: 'document',
  公司资料: 'custom_template',
  个人资料: 'custom_template',
  其他: 'free_text',
};

export function templateTypeForCategoryName(name: string): string {
  return NAME_TO_TYPE[name] ?? 'custom_template';
}

/** The template a new record of this category starts with. */
export function templateForCategory(
  vault: Pick<VaultData, 'templates'>,
  category: Category | undefined,
): Template | undefined {
  const templates = vault.templates;
  if (!category) return templates[0];
  const own = templates.find((t) => t.id === category.default_template_id);
  if (own) return own;
  const type = templateTypeForCategoryName(category.name);
  return templates.find((t) => t.is_system && t.type === type) ?? templates[0];
}

export function fnv1aHue(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i += 1) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619);
  }
  return Math.abs(hash | 0) % 360;
}

function mixTowardWhite(hex: string, share: number): string {
  const channels = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const mixed = channels.map((c) => Math.round(c + (255 - c) * share));
  return `#${mixed
    .map((c) => c.toString(16).padStart(2, '0'))
    .join('')
    .toUpperCase()}`;
}

export interface TemplateColors {
  color: string;
  border: string;
  soft: string;
}

export function templateColors(template: Pick<Template, 'id' | 'type' | 'color'> | undefined): TemplateColors {
  const color = template?.color ?? '';
  if (/^#[0-9A-Fa-f]{6}$/.test(color)) {
    return { color: color.toUpperCase(), border: mixTowardWhite(color, 0.68), soft: mixTowardWhite(color, 0.92) };
  }
  const hue = fnv1aHue(template?.id || template?.type || 'quillmar-default-template');
  return {
    color: `hsl(${hue} 68% 44%)`,
    border: `hsl(${hue} 52% 79%)`,
    soft: `hsl(${hue} 76% 96%)`,
  };
}

const TEMPLATE_TYPE_LABELS: Record<string, string> = {
  website: '网站',
  server: '服务器',
  database: '数据库',
  api_key: 'API Key',
  wallet_private_key: '钱包私钥',
  mnemonic: '助记词',
  free_text: '自由文本',
  bank_card: '银行卡',
  document: '证件',
  software_license: '软件许可证',
  wifi: 'WiFi',
  ssh_key: 'SSH 密钥',
  exchange_account: '交易所账号',
  custom_template: '自定义模板',
  custom: '自定义',
};

/** A template type as the user reads it; types the page does not know count as custom. */
export function templateTypeLabel(type: string): string {
  return TEMPLATE_TYPE_LABELS[type.trim()] ?? '自定义';
}

/**
 * The default template and icon the category dialog shows: what the user picked, else the
 * template the name maps to (as for a new record) and the icon guessed from name and template.
 */
export function categoryDialogChoice(
  name: string,
  templates: Template[],
  picked: { templateId: string; icon: string },
): { templateId: string; icon: string } {
  const trimmed = name.trim();
  const templateId =
    picked.templateId ||
    templateForCategory({ templates }, { id: '', name: trimmed, icon: '', default_template_id: '', sort_order: 0 })
      ?.id ||
    '';
  if (picked.icon && CATEGORY_ICONS.some(([v]) => v === picked.icon)) return { templateId, icon: picked.icon };
  const guessed = guessCategoryIcon(trimmed, templates.find((t) => t.id === templateId)?.type ?? '');
  return { templateId, icon: CATEGORY_ICONS.some(([v]) => v === guessed) ? guessed : 'tag' };
}

/** "<template> · <category>", once when both carry the same name (服务器 · 服务器). */
export function templateAndCategory(templateName: string, categoryName: string): string {
  return templateName === categoryName ? templateName : `${templateName} · ${categoryName}`;
}
