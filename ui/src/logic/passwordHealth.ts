// The password-health centre's rules: the scan answer as the page reads it, labels, tiles, the
// issue list's filters and pages, masking, and the ignore dates.
import { paginate, type Page } from './recordList';
import type { VaultData, VaultRecord } from './types';

export interface HealthIssue {
  id: string;
  issueType: string;
  issueVersion: number;
  severity: string;
  recordId: string;
  fieldKey: string;
  recordTitle: string;
  username: string;
  siteOrCategory: string;
  categoryId: string;
  projectId: string;
  templateId: string;
  reasons: string[];
  suggestion: string;
  ignored: boolean;
  ignoredUntil: string;
  exposure: Record<string, unknown> | null;
}

export interface HealthSummary {
  score: number | null;
  scoreLabel: string;
  scoringVersion: string;
  analyzedRecords: number;
  analyzedPasswordFields: number;
  breachScanComplete: boolean;
  passwordBreachedFields: number;
  passwordUnknownFields: number;
  counts: Record<string, number>;
  topRecommendations: string[];
}

export interface LocalScanAnswer {
  scannedAt: string;
  issues: HealthIssue[];
  summary: HealthSummary;
}

/** Payload of "quillmar://password-health-progress". */
export interface HealthProgress {
  kind: string;
  completed: number;
  total: number;
}

export const LOCAL_SCAN_LABEL = '正在本地分析...';
export const HEALTH_PROGRESS_EVENT = 'quillmar://password-health-progress';
export const ISSUES_PER_PAGE = 10;

export const ISSUE_TYPE_LABELS: Record<string, string> = {
  weak_password: '弱密码',
  reused_password: '重复密码',
  breached_password: '已泄露密码',
  reused_breached_password: '泄露密码重复使用',
  stale_password: '长期未更换',
  account_in_breach: '账号出现在泄露事件',
  account_in_password_breach: '账号所在事件包含密码',
  account_and_domain_correlated: '账号与网站泄露关联',
  stealer_log_domain_match: 'Stealer Log 与网站关联',
  http_url: 'HTTP 网站',
  invalid_url: '网址无效',
  similar_domain: '相似域名',
  two_factor_not_enabled: '未启用两步验证',
  expiry: '到期风险',
  missing_url: '缺少网址',
  missing_username: '缺少用户名',
  missing_password: '缺少密码',
  missing_required_field: '缺少必填字段',
  duplicate_username: '重复用户名',
  idn_domain: 'IDN 域名',
  ip_address_login: 'IP 地址登录',
  non_default_port: '非默认端口',
  missing_template: '模板引用错误',
  missing_category: '类目引用错误',
  missing_project: '项目引用错误',
  browser_match_conflict: '浏览器匹配配置冲突',
  equivalent_domain_overbroad: '等价域名范围过宽',
  ambiguous_sensitive_field: '敏感字段分类不明确',
};

export const SEVERITY_LABELS: Record<string, string> = {
  critical: '严重',
  high: '高风险',
  medium: '中风险',
  low: '低风险',
  informational: '提示',
  safe: '安全',
};

const own = (map: object, key: string) => Object.prototype.hasOwnProperty.call(map, key);

/** A type outside the list reads "其他问题": a code is never shown to the user. */
export const issueTypeLabel = (type: string) => (own(ISSUE_TYPE_LABELS, type) ? ISSUE_TYPE_LABELS[type] : '其他问题');
export const severityLabel = (severity: string) =>
  own(SEVERITY_LABELS, severity) ? SEVERITY_LABELS[severity] : '未分级';

/** Keys findings name that no template field carries (the scan reads them off the record). */
const FINDING_FIELD_LABELS: Record<string, string> = {
  two_factor_status: '两步验证状态',
  '2fa_status': '两步验证状态',
  mfa_status: '两步验证状态',
  browser_match_mode: '浏览器匹配方式',
  browser_equivalent_domains: '等价域名',
};

/**
 * The field a finding names, as the user knows it: the template's label, a label the record keeps
 * for a field beyond its template, a known name, else "记录字段" (never the stored key).
 */
export function findingFieldLabel(fieldKey: string, templateLabel: string | undefined, extraLabel: string): string {
  if (!fieldKey) return '';
  if (templateLabel) return templateLabel;
  if (own(FINDING_FIELD_LABELS, fieldKey)) return FINDING_FIELD_LABELS[fieldKey];
  return extraLabel !== fieldKey ? extraLabel : '记录字段';
}

/** The scoring rules' version as a reader sees it ("quillmar-health-v1" reads "评分规则第 1 版"). */
export function scoringVersionLabel(version: string): string {
  const m = /-v(\d+)$/.exec(version.trim());
  return m ? `评分规则第 ${m[1]} 版` : '';
}

/** The findings about a password itself: they offer a replacement password. */
export const PASSWORD_ISSUE_TYPES: readonly string[] = [
  'weak_password',
  'reused_password',
  'breached_password',
  'reused_breached_password',
  'stale_password',
];
export const isPasswordIssue = (issue: Pick<HealthIssue, 'issueType'>) =>
  PASSWORD_ISSUE_TYPES.includes(issue.issueType);

// ---- reading the answer ----

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const object = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function readIssue(raw: unknown): HealthIssue {
  const o = object(raw);
  return {
    id: text(o.id),
    issueType: text(o.issueType),
    issueVersion: count(o.issueVersion),
    severity: text(o.severity),
    recordId: text(o.recordId),
    fieldKey: text(o.fieldKey),
    recordTitle: text(o.recordTitle),
    username: text(o.username),
    siteOrCategory: text(o.siteOrCategory),
    categoryId: text(o.categoryId),
    projectId: text(o.projectId),
    templateId: text(o.templateId),
    reasons: texts(o.reasons),
    suggestion: text(o.suggestion),
    ignored: o.ignored === true,
    ignoredUntil: text(o.ignoredUntil),
    exposure: o.exposure && typeof o.exposure === 'object' ? (o.exposure as Record<string, unknown>) : null,
  };
}

/** The local scan's answer with every part the page uses present. */
export function readScanAnswer(raw: unknown): LocalScanAnswer {
  const o = object(raw);
  const s = object(o.summary);
  const counts: Record<string, number> = {};
  for (const [k, v] of Object.entries(object(s.counts))) counts[k] = count(v);
  return {
    scannedAt: text(o.scannedAt),
    issues: Array.isArray(o.issues) ? o.issues.map(readIssue) : [],
    summary: {
      score: typeof s.score === 'number' ? s.score : null,
      scoreLabel: text(s.scoreLabel),
      scoringVersion: text(s.scoringVersion),
      analyzedRecords: count(s.analyzedRecords),
      analyzedPasswordFields: count(s.analyzedPasswordFields),
      breachScanComplete: s.breachScanComplete === true,
      passwordBreachedFields: count(s.passwordBreachedFields),
      passwordUnknownFields: count(s.passwordUnknownFields),
      counts,
      topRecommendations: texts(s.topRecommendations).slice(0, 3),
    },
  };
}

export function readProgress(raw: unknown): HealthProgress | null {
  const o = object(raw);
  if (typeof o.kind !== 'string') return null;
  return { kind: o.kind, completed: count(o.completed), total: count(o.total) };
}

export function progressText(progress: HealthProgress | null): string {
  if (progress?.kind === 'breach') return `正在检查密码泄露 ${progress.completed}/${progress.total}`;
  return LOCAL_SCAN_LABEL;
}

// ---- summary tiles ----

export type TileId =
  | 'critical'
  | 'high'
  | 'medium'
  | 'low'
  | 'breached'
  | 'reused'
  | 'weak'
  | 'stale'
  | 'url'
  | 'two_factor'
  | 'expiry'
  | 'incomplete';

export interface Tile {
  id: TileId;
  label: string;
  /** A severity tile filters by severity; the others by issue types. */
  severity?: string;
  types?: readonly string[];
}

export const TILES: readonly Tile[] = [
  { id: 'critical', label: '严重', severity: 'critical' },
  { id: 'high', label: '高风险', severity: 'high' },
  { id: 'medium', label: '中风险', severity: 'medium' },
  { id: 'low', label: '低风险', severity: 'low' },
  { id: 'breached', label: '泄露密码', types: ['breached_password', 'reused_breached_password'] },
  { id: 'reused', label: '重复密码', types: ['reused_password', 'reused_breached_password'] },
  { id: 'weak', label: '弱密码', types: ['weak_password'] },
  { id: 'stale', label: '长期未更新', types: ['stale_password'] },
  {
    id: 'url',
    label: 'HTTP / URL 风险',
    types: [
      'http_url',
      'invalid_url',
      'similar_domain',
      'idn_domain',
      'ip_address_login',
      'non_default_port',
      'browser_match_conflict',
      'equivalent_domain_overbroad',
    ],
  },
  { id: 'two_factor', label: '2FA 提示', types: ['two_factor_not_enabled'] },
  { id: 'expiry', label: '到期风险', types: ['expiry'] },
  {
    id: 'incomplete',
    label: '不完整记录',
    types: [
      'missing_url',
      'missing_username',
      'missing_password',
      'missing_required_field',
      'missing_template',
      'missing_category',
      'missing_project',
    ],
  },
];

export const tileById = (id: TileId | null) => TILES.find((t) => t.id === id) ?? null;

export function tileMatches(tile: Tile, issue: Pick<HealthIssue, 'severity' | 'issueType'>): boolean {
  if (tile.severity !== undefined) return issue.severity === tile.severity;
  return (tile.types ?? []).includes(issue.issueType);
}

/** A tile's number, from the summary's counts of findings still open. */
export function tileCount(tile: Tile, counts: Readonly<Record<string, number>>): number {
  const keys = tile.severity !== undefined ? [tile.severity] : (tile.types ?? []);
  return keys.reduce((sum, key) => sum + (own(counts, key) ? counts[key] : 0), 0);
}

// ---- the issue list ----

export type IssueState = 'active' | 'ignored' | 'all';

export const ISSUE_STATES: readonly (readonly [IssueState, string])[] = [
  ['active', '待处理'],
  ['ignored', '已忽略或延后'],
  ['all', '全部'],
];

export const ISSUE_SEVERITIES: readonly string[] = ['critical', 'high', 'medium', 'low', 'informational'];

export interface IssueFilter {
  tile: TileId | null;
  severity: string;
  issueType: string;
  categoryId: string;
  projectId: string;
  templateId: string;
  state: IssueState;
  search: string;
}

export const EMPTY_ISSUE_FILTER: IssueFilter = {
  tile: null,
  severity: '',
  issueType: '',
  categoryId: '',
  projectId: '',
  templateId: '',
  state: 'active',
  search: '',
};

export function filterIssues(issues: readonly HealthIssue[], filter: IssueFilter): HealthIssue[] {
  const tile = tileById(filter.tile);
  const needle = filter.search.trim().toLowerCase();
  return issues.filter((issue) => {
    if (filter.state === 'active' && issue.ignored) return false;
    if (filter.state === 'ignored' && !issue.ignored) return false;
    if (tile && !tileMatches(tile, issue)) return false;
    if (filter.severity && issue.severity !== filter.severity) return false;
    if (filter.issueType && issue.issueType !== filter.issueType) return false;
    if (filter.categoryId && issue.categoryId !== filter.categoryId) return false;
    if (filter.projectId && issue.projectId !== filter.projectId) return false;
    if (filter.templateId && issue.templateId !== filter.templateId) return false;
    if (needle) {
      const hay = `${issue.recordTitle}\u0000${issue.username}`.toLowerCase();
      if (!hay.includes(needle)) return false;
    }
    return true;
  });
}

export function issuePage(issues: readonly HealthIssue[], filter: IssueFilter, page: number): Page<HealthIssue> {
  return paginate(filterIssues(issues, filter), ISSUES_PER_PAGE, page);
}

/** The issue types the answer holds, in the order of the label list, for the type filter. */
export function presentIssueTypes(issues: readonly HealthIssue[]): string[] {
  const present = new Set(issues.map((i) => i.issueType));
  const known = Object.keys(ISSUE_TYPE_LABELS).filter((t) => present.has(t));
  const unknown = [...present].filter((t) => !own(ISSUE_TYPE_LABELS, t)).sort();
  return [...known, ...unknown];
}

/** A user name as the list shows it: first and last character around "***"; "**" when short. */
export function maskUsername(name: string): string {
  const chars = Array.from(name);
  if (chars.length === 0) return '';
  if (chars.length <= 2) return '**';
  return `${chars[0]}***${chars[chars.length - 1]}`;
}

// ---- ignoring ----

/** The `ignoredUntil` of "7 天后" / "30 天后": UTC, whole seconds, "Z"; empty for "忽略". */
export function ignoredUntil(now: Date, days: number | null): string {
  if (days === null) return '';
  const until = new Date(now.getTime() + days * 86_400_000);
  return until.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// ---- the stale-password age ----

export const STALE_DAY_OPTIONS: readonly number[] = [90, 180, 365, 730];
export const DEFAULT_STALE_DAYS = 365;

/** The vault's stale-password age; 365 when it holds none. */
export function staleDaysOf(vault: VaultData): number {
  const health = vault.password_health;
  const days =
    health && typeof health === 'object' ? (health as Record<string, unknown>).stale_password_days : undefined;
  return typeof days === 'number' && Number.isInteger(days) && days > 0 ? days : DEFAULT_STALE_DAYS;
}

/** The choices offered, with a stored value outside them kept so the select shows the truth. */
export function staleDayChoices(current: number): number[] {
  return STALE_DAY_OPTIONS.includes(current)
    ? [...STALE_DAY_OPTIONS]
    : [...STALE_DAY_OPTIONS, current].sort((a, b) => a - b);
}

// ---- an issue against the vault as it is now ----

export const RECORD_GONE = '该记录已不存在，请重新运行健康检查';
export const FIELD_CHANGED = '对应密码字段已变化，请重新运行健康检查';

/**
 * Why an issue no longer describes the vault, or null: its record is gone, or (for a password
 * finding) its field was removed or its secret changed after the scan.
 */
export function staleIssueMessage(
  issue: HealthIssue,
  records: readonly VaultRecord[],
  scannedAt: string,
): string | null {
  const record = records.find((r) => r.id === issue.recordId);
  if (!record) return RECORD_GONE;
  if (!isPasswordIssue(issue) || !issue.fieldKey) return null;
  if (!Object.prototype.hasOwnProperty.call(record.fields ?? {}, issue.fieldKey)) return FIELD_CHANGED;
  const metadata = object(object(record.field_security_metadata)[issue.fieldKey]);
  const changed = Date.parse(text(metadata.secret_updated_at));
  const scanned = Date.parse(scannedAt);
  if (Number.isFinite(changed) && Number.isFinite(scanned) && changed > scanned) return FIELD_CHANGED;
  return null;
}
