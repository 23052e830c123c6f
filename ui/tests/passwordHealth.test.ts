import { describe, expect, it } from 'vitest';
import {
  EMPTY_ISSUE_FILTER,
  FIELD_CHANGED,
  filterIssues,
  ignoredUntil,
  issuePage,
  findingFieldLabel,
  issueTypeLabel,
  scoringVersionLabel,
  maskUsername,
  presentIssueTypes,
  progressText,
  readProgress,
  readScanAnswer,
  RECORD_GONE,
  severityLabel,
  staleDayChoices,
  staleDaysOf,
  staleIssueMessage,
  tileById,
  tileCount,
  TILES,
  type HealthIssue,
  type TileId,
} from '../src/logic/passwordHealth';
import { completeVaultData } from '../src/logic/vaultData';
import { record, vault } from './fixtures';

const issue = (extra: Partial<HealthIssue> = {}): HealthIssue => ({
  id: 'r1:password:weak_password:1',
  issueType: 'weak_password',
  issueVersion: 1,
  severity: 'high',
  recordId: 'r1',
  fieldKey: 'password',
  recordTitle: 'Mail',
  username: 'alice@example.com',
  siteOrCategory: 'example.com',
  categoryId: 'c-web',
  projectId: '',
  templateId: 't-web',
  reasons: [],
  suggestion: '',
  ignored: false,
  ignoredUntil: '',
  exposure: null,
  ...extra,
});

describe('labels', () => {
  it('name the types and severities in Chinese, and never show a code', () => {
    const cases: [string, string][] = [
      ['reused_password', '重复密码'],
      ['reused_breached_password', '泄露密码重复使用'],
      ['stealer_log_domain_match', 'Stealer Log 与网站关联'],
      ['ambiguous_sensitive_field', '敏感字段分类不明确'],
      ['future_kind', '其他问题'],
      ['toString', '其他问题'],
    ];
    for (const [type, label] of cases) expect(issueTypeLabel(type), type).toBe(label);
    expect(['critical', 'high', 'medium', 'low', 'informational', 'safe', 'High'].map(severityLabel)).toEqual([
      '严重',
      '高风险',
      '中风险',
      '低风险',
      '提示',
      '安全',
      '未分级',
    ]);
  });

  it('name the field of a finding and the scoring rules without a stored key', () => {
    const cases: [string, string | undefined, string, string][] = [
      ['password', '密码', 'password', '密码'],
      ['two_factor_status', undefined, 'two_factor_status', '两步验证状态'],
      ['browser_equivalent_domains', undefined, 'browser_equivalent_domains', '等价域名'],
      ['import_工号', undefined, '工号', '工号'],
      ['field_7', undefined, 'field_7', '记录字段'],
      ['', undefined, '', ''],
    ];
    for (const [key, templateLabel, extra, shown] of cases)
      expect(findingFieldLabel(key, templateLabel, extra), key).toBe(shown);
    expect(scoringVersionLabel('quillmar-health-v1')).toBe('评分规则第 1 版');
    expect(scoringVersionLabel('odd')).toBe('');
  });
});

describe('scan answer', () => {
  it('reads the answer, keeping nulls and capping the recommendations at three', () => {
    const answer = readScanAnswer({
      scannedAt: '2026-12-16T10:00:00Z',
      issues: [{ ...issue(), exposure: null, extra: 1 }],
      summary: {
        score: null,
        scoreLabel: '信息不足',
        scoringVersion: 'quillmar-health-v1',
        analyzedRecords: 0,
        counts: { high: 1, weak_password: 1 },
        topRecommendations: ['a', 'b', 'c', 'd'],
      },
    });
    expect(answer.issues).toEqual([issue()]);
    expect(answer.summary.score).toBeNull();
    expect(answer.summary.topRecommendations).toEqual(['a', 'b', 'c']);
    expect(answer.summary.counts).toEqual({ high: 1, weak_password: 1 });
    const empty = readScanAnswer(null);
    expect(empty.issues).toEqual([]);
    expect(empty.summary.score).toBeNull();
  });

  it('reads the progress payload in either key order', () => {
    const p = readProgress({ completed: 3, kind: 'breach', total: 10 });
    expect(p).toEqual({ kind: 'breach', completed: 3, total: 10 });
    expect(progressText(p)).toBe('正在检查密码泄露 3/10');
    expect(progressText(null)).toBe('正在本地分析...');
    expect(readProgress(null)).toBeNull();
  });
});

describe('tiles', () => {
  const counts = {
    high: 2,
    medium: 1,
    reused_password: 2,
    reused_breached_password: 1,
    breached_password: 1,
    http_url: 1,
    non_default_port: 1,
    missing_url: 1,
  };
  it('count their severity or the sum of their types', () => {
    const cases: [TileId, number][] = [
      ['critical', 0],
      ['high', 2],
      ['medium', 1],
      ['breached', 2],
      ['reused', 3],
      ['weak', 0],
      ['url', 2],
      ['incomplete', 1],
    ];
    for (const [id, n] of cases) expect(tileCount(tileById(id)!, counts), id).toBe(n);
  });

  it('filter the list to their types or severity; a reused breached password shows under both tiles', () => {
    const list = [
      issue({ id: 'a', issueType: 'reused_breached_password', severity: 'critical' }),
      issue({ id: 'b', issueType: 'reused_password', severity: 'medium' }),
      issue({ id: 'c', issueType: 'idn_domain', severity: 'low', fieldKey: 'url' }),
      issue({ id: 'd', issueType: 'missing_project', severity: 'informational', fieldKey: '' }),
    ];
    const ids = (tile: TileId | null) => filterIssues(list, { ...EMPTY_ISSUE_FILTER, tile }).map((i) => i.id);
    expect(ids('breached')).toEqual(['a']);
    expect(ids('reused')).toEqual(['a', 'b']);
    expect(ids('url')).toEqual(['c']);
    expect(ids('incomplete')).toEqual(['d']);
    expect(ids('critical')).toEqual(['a']);
    expect(ids(null)).toEqual(['a', 'b', 'c', 'd']);
    expect(TILES.map((t) => t.label)).toEqual([
      '严重',
      '高风险',
      '中风险',
      '低风险',
      '泄露密码',
      '重复密码',
      '弱密码',
      '长期未更新',
      'HTTP / URL 风险',
      '2FA 提示',
      '到期风险',
      '不完整记录',
    ]);
  });
});

describe('issue list', () => {
  const list = [
    issue({ id: 'a', recordTitle: 'GitHub', username: 'Alice', categoryId: 'c1' }),
    issue({ id: 'b', recordTitle: 'Mail', username: 'bob', ignored: true, ignoredUntil: '2099-01-01T00:00:00Z' }),
    issue({ id: 'c', recordTitle: '服务器', username: '', issueType: 'expiry', severity: 'medium', projectId: 'p1' }),
    issue({
      id: 'd',
      recordTitle: 'old',
      username: 'dave',
      ignored: false,
      ignoredUntil: '2000-01-01T00:00:00Z',
      templateId: 't-srv',
    }),
  ];
  const ids = (extra: Partial<typeof EMPTY_ISSUE_FILTER>) =>
    filterIssues(list, { ...EMPTY_ISSUE_FILTER, ...extra }).map((i) => i.id);

  it('shows the open findings by default, a rule that ran out among them', () => {
    expect(ids({})).toEqual(['a', 'c', 'd']);
    expect(ids({ state: 'ignored' })).toEqual(['b']);
    expect(ids({ state: 'all' })).toEqual(['a', 'b', 'c', 'd']);
  });

  it('narrows by each filter and searches title and user name without case', () => {
    expect(ids({ severity: 'medium' })).toEqual(['c']);
    expect(ids({ issueType: 'expiry' })).toEqual(['c']);
    expect(ids({ categoryId: 'c1' })).toEqual(['a']);
    expect(ids({ projectId: 'p1' })).toEqual(['c']);
    expect(ids({ templateId: 't-srv' })).toEqual(['d']);
    expect(ids({ search: 'github' })).toEqual(['a']);
    expect(ids({ search: ' ALICE ' })).toEqual(['a']);
    expect(ids({ search: '服务', state: 'all' })).toEqual(['c']);
    expect(ids({ search: 'BOB', state: 'all' })).toEqual(['b']);
    expect(ids({ search: 'example.com' })).toEqual([]);
  });

  it('pages ten at a time and keeps a page past the end on the last one', () => {
    const many = Array.from({ length: 23 }, (_, n) => issue({ id: `i${n}` }));
    const second = issuePage(many, EMPTY_ISSUE_FILTER, 2);
    expect([second.page, second.pages, second.items.length, second.items[0].id]).toEqual([2, 3, 10, 'i10']);
    const beyond = issuePage(many, EMPTY_ISSUE_FILTER, 9);
    expect([beyond.page, beyond.items.length]).toEqual([3, 3]);
    expect(issuePage([], EMPTY_ISSUE_FILTER, 1).total).toBe(0);
  });

  it('offers the types present, known ones in label order', () => {
    const types = presentIssueTypes([
      issue({ issueType: 'zz_new' }),
      issue({ issueType: 'missing_url' }),
      issue({ issueType: 'weak_password' }),
      issue({ issueType: 'weak_password' }),
    ]);
    expect(types).toEqual(['weak_password', 'missing_url', 'zz_new']);
  });

  it('masks user names around "***", or "**" when two characters or fewer', () => {
    const cases: [string, string][] = [
      ['', ''],
      ['a', '**'],
      ['ab', '**'],
      ['abc', 'a***c'],
      ['alice@example.com', 'a***m'],
      ['张三丰', '张***丰'],
      ['😀x', '**'],
      ['😀ab😀', '😀***😀'],
    ];
    for (const [name, shown] of cases) expect(maskUsername(name), name).toBe(shown);
  });
});

describe('ignore dates', () => {
  it('sends now plus 7 or 30 days in UTC whole seconds, and empty for always', () => {
    const now = new Date('2026-12-16T17:05:09.654Z');
    expect(ignoredUntil(now, 7)).toBe('2026-12-23T17:05:09Z');
    expect(ignoredUntil(now, 30)).toBe('2027-01-15T17:05:09Z');
    expect(ignoredUntil(now, null)).toBe('');
  });
});

describe('stale-password age', () => {
  it("reads the vault's setting, 365 when it has none, and keeps an unlisted value selectable", () => {
    expect(staleDaysOf(vault())).toBe(365);
    expect(staleDaysOf(completeVaultData({ password_health: { stale_password_days: 180 } }))).toBe(180);
    expect(staleDaysOf(completeVaultData({ password_health: { stale_password_days: 'x' } }))).toBe(365);
    expect(staleDayChoices(365)).toEqual([90, 180, 365, 730]);
    expect(staleDayChoices(30)).toEqual([30, 90, 180, 365, 730]);
  });
});

describe('issues against the current vault', () => {
  const scannedAt = '2026-12-16T10:00:00Z';
  const withPassword = (secretUpdatedAt: string) =>
    record('r1', {
      fields: { title: 'Mail', password: '', '__secret_present:password': '1' },
      field_security_metadata: { password: { secret_updated_at: secretUpdatedAt } },
    });

  it('tells a gone record and a changed password field apart from a current one', () => {
    const cases: [string, HealthIssue, ReturnType<typeof record>[], string | null][] = [
      ['record gone', issue(), [record('other')], RECORD_GONE],
      ['secret unchanged', issue(), [withPassword('2026-12-16T09:00:00Z')], null],
      ['secret changed after the scan', issue(), [withPassword('2026-12-16T10:00:01Z')], FIELD_CHANGED],
      ['field removed', issue(), [record('r1', { fields: { title: 'Mail' } })], FIELD_CHANGED],
      [
        'a record-wide finding ignores fields',
        issue({ issueType: 'missing_url', fieldKey: '' }),
        [record('r1', { fields: {} })],
        null,
      ],
      [
        'an address finding ignores the secret time',
        issue({ issueType: 'http_url', fieldKey: 'url' }),
        [withPassword('2027-01-01T00:00:00Z')],
        null,
      ],
    ];
    for (const [what, i, records, message] of cases) {
      expect(staleIssueMessage(i, records, scannedAt), what).toBe(message);
    }
  });
});
