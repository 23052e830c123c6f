import { useState } from 'react';
import {
  BREACH_SCOPES,
  breachShownLine,
  DEFAULT_BREACH_SCOPE,
  exposureLine,
  type BreachScope,
} from '../logic/breachScan';
import { extraFieldLabel } from '../logic/extraFields';
import { formatTime } from '../logic/format';
import { usePasswordHealth, type PasswordHealthApi } from '../hooks/usePasswordHealth';
import type { BreachCheckApi } from '../hooks/useBreachCheck';
import {
  EMPTY_ISSUE_FILTER,
  ISSUE_SEVERITIES,
  ISSUE_STATES,
  isPasswordIssue,
  issuePage,
  findingFieldLabel,
  issueTypeLabel,
  scoringVersionLabel,
  maskUsername,
  presentIssueTypes,
  progressText,
  severityLabel,
  staleDayChoices,
  staleDaysOf,
  staleIssueMessage,
  TILES,
  tileCount,
  type HealthIssue,
  type IssueFilter,
  type IssueState,
} from '../logic/passwordHealth';
import type { VaultData } from '../logic/types';
import { HeldInput } from './HeldText';
import { usePage } from './pageContext';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  onOpenRecord(recordId: string): void;
  /** Opens the record's editor with the generator for that field. */
  onReplacePassword(recordId: string, fieldKey: string): void;
}

/** The password-health centre of the main view "password_health". */
export function PasswordHealthView({ reloadVault, breach, ...rest }: Props & { breach: BreachCheckApi }) {
  const health = usePasswordHealth(reloadVault, breach);
  return <HealthCentre health={health} {...rest} />;
}

export function HealthCentre({
  health,
  vault,
  onOpenRecord,
  onReplacePassword,
}: Omit<Props, 'reloadVault'> & { health: PasswordHealthApi }) {
  const page = usePage();
  const { answer, running, progress } = health;
  const [filter, setFilter] = useState<IssueFilter>(EMPTY_ISSUE_FILTER);
  const [listPage, setListPage] = useState(1);
  const storedDays = staleDaysOf(vault);
  const [days, setDays] = useState<number | null>(null);
  const chosenDays = days ?? storedDays;
  const [scope, setScope] = useState<BreachScope>(DEFAULT_BREACH_SCOPE);

  const narrow = (change: Partial<IssueFilter>) => {
    setFilter((f) => ({ ...f, ...change }));
    setListPage(1);
  };

  const issues = answer?.issues ?? [];
  const summary = answer?.summary;
  const counts = summary?.counts ?? {};
  const shown = issuePage(issues, filter, listPage);
  const recommendations = summary?.topRecommendations ?? [];

  // Opening needs the record as the scan saw it.
  const whenCurrent = (issue: HealthIssue, go: () => void) => {
    const stale = staleIssueMessage(issue, vault.records, answer?.scannedAt ?? '');
    if (stale) page.setStatus(stale);
    else go();
  };

  const fieldLabel = (issue: HealthIssue) => {
    const template = vault.templates.find((t) => t.id === issue.templateId);
    const fields = vault.records.find((r) => r.id === issue.recordId)?.fields ?? {};
    return findingFieldLabel(
      issue.fieldKey,
      template?.fields.find((f) => f.key === issue.fieldKey)?.label,
      extraFieldLabel(fields, issue.fieldKey),
    );
  };

  const select = (label: string, value: string, onChange: (v: string) => void, options: [string, string][]) => (
    <label>
      {label}
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );

  return (
    <section className="table-view health-view" aria-label="密码健康" data-testid="health-centre">
      <div className="view-tools">
        <p className="hint health-progress" aria-live="polite" data-testid="health-progress">
          {running
            ? progressText(progress)
            : answer
              ? `上次检查：${formatTime(answer.scannedAt)} · 已分析 ${summary!.analyzedRecords} 条记录、${summary!.analyzedPasswordFields} 个密码字段`
              : '本地离线检查只读取当前保险箱，不会联网。'}
        </p>
        <div className="row-actions">
          <button type="button" data-testid="health-rerun" disabled={running} onClick={() => void health.scan()}>
            重新运行本地离线检查
          </button>
          <button
            type="button"
            data-testid="health-breach-check"
            disabled={running}
            onClick={() => void health.checkBreaches(scope)}
          >
            检查密码泄露
          </button>
          {running && (
            <button type="button" data-testid="health-cancel" onClick={health.cancel}>
              取消
            </button>
          )}
        </div>
      </div>

      <div className="health-summary">
        <button
          type="button"
          className="health-tile health-score"
          data-testid="health-tile-score"
          aria-pressed={filter.tile === null}
          onClick={() => narrow({ tile: null })}
        >
          <span className="tile-label">总体评分</span>
          <strong className="tile-value" data-testid="health-score">
            {summary?.score ?? '--'}
          </strong>
          <span className="tile-note" data-testid="health-score-label">
            {answer ? summary!.scoreLabel : '尚未扫描'}
          </span>
          {answer && scoringVersionLabel(summary!.scoringVersion) && (
            <span className="tile-note">{scoringVersionLabel(summary!.scoringVersion)}</span>
          )}
        </button>
        {TILES.map((tile) => (
          <button
            key={tile.id}
            type="button"
            className={`health-tile${tile.severity ? ` severity-${tile.severity}` : ''}`}
            data-testid={`health-tile-${tile.id}`}
            aria-pressed={filter.tile === tile.id}
            onClick={() => narrow({ tile: filter.tile === tile.id ? null : tile.id })}
          >
            <span className="tile-label">{tile.label}</span>
            <strong className="tile-value">{answer ? tileCount(tile, counts) : '--'}</strong>
          </button>
        ))}
      </div>

      <div className="health-panels">
        <section className="health-panel" aria-label="密码泄露检测" data-testid="health-breach">
          <h3>密码泄露检测</h3>
          <div className="row-actions">
            <select
              aria-label="检查范围"
              data-testid="health-breach-scope"
              value={scope}
              onChange={(e) => setScope(e.target.value as BreachScope)}
            >
              {BREACH_SCOPES.map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </div>
          <p className="hint" data-testid="health-breach-result">
            {breachShownLine(running && !!progress && progress.kind === 'breach', health.breachOutcome, summary)}
          </p>
          <p className="hint">只有密码哈希的前 5 位会发送到泄露密码库，密码本身不会离开本机。</p>
        </section>
        <section className="health-panel" aria-label="优先处理">
          <h3>优先处理</h3>
          {!answer ? (
            <p className="hint">完成扫描后会显示最多三项优先建议。</p>
          ) : recommendations.length === 0 ? (
            <p className="hint">暂无需要优先处理的问题。</p>
          ) : (
            <ol className="health-recommendations" data-testid="health-recommendations">
              {recommendations.map((text, i) => (
                <li key={i}>{text}</li>
              ))}
            </ol>
          )}
        </section>
        <section className="health-panel" aria-label="密码年龄提示阈值">
          <h3>密码年龄提示阈值</h3>
          <div className="row-actions">
            <select
              aria-label="密码年龄提示阈值"
              data-testid="health-stale-days"
              value={chosenDays}
              onChange={(e) => setDays(Number(e.target.value))}
            >
              {staleDayChoices(storedDays).map((d) => (
                <option key={d} value={d}>
                  {d} 天
                </option>
              ))}
            </select>
            <button
              type="button"
              data-testid="health-stale-days-save"
              disabled={chosenDays === storedDays}
              onClick={() => void health.saveStaleDays(chosenDays).then(() => setDays(null))}
            >
              保存
            </button>
          </div>
          <p className="hint">密码超过该天数未更换时提示“长期未更换”。</p>
        </section>
      </div>

      <section className="health-issues" aria-label="健康问题" data-testid="health-issues">
        <div className="view-tools">
          <h3>健康问题</h3>
          <span className="hint">{answer ? `${shown.total} 个问题` : ''}</span>
        </div>
        <div className="health-filters">
          {select('严重程度', filter.severity, (v) => narrow({ severity: v }), [
            ['', '全部'],
            ...ISSUE_SEVERITIES.map((s): [string, string] => [s, severityLabel(s)]),
          ])}
          {select('问题类型', filter.issueType, (v) => narrow({ issueType: v }), [
            ['', '全部'],
            ...presentIssueTypes(issues).map((t): [string, string] => [t, issueTypeLabel(t)]),
          ])}
          {select('类目', filter.categoryId, (v) => narrow({ categoryId: v }), [
            ['', '全部'],
            ...vault.categories.map((c): [string, string] => [c.id, c.name]),
          ])}
          {select('项目', filter.projectId, (v) => narrow({ projectId: v }), [
            ['', '全部'],
            ...vault.projects.map((p): [string, string] => [p.id, p.name]),
          ])}
          {select('模板', filter.templateId, (v) => narrow({ templateId: v }), [
            ['', '全部'],
            ...vault.templates.map((t): [string, string] => [t.id, t.name]),
          ])}
          {select(
            '状态',
            filter.state,
            (v) => narrow({ state: v as IssueState }),
            ISSUE_STATES.map(([v, text]): [string, string] => [v, text]),
          )}
          <label className="health-search">
            搜索
            <HeldInput
              type="search"
              aria-label="搜索健康问题"
              placeholder="记录标题或用户名"
              value={filter.search}
              onChange={(e) => narrow({ search: e.target.value })}
            />
          </label>
        </div>

        {shown.total === 0 ? (
          <div className="empty-list" data-testid="health-empty">
            <strong>{answer ? '当前筛选下没有问题' : '尚未扫描'}</strong>
          </div>
        ) : (
          <ul className="rows">
            {shown.items.map((issue) => {
              const meta = [issue.siteOrCategory, fieldLabel(issue), maskUsername(issue.username)].filter(Boolean);
              const exposure = exposureLine(issue, formatTime);
              return (
                <li
                  key={issue.id}
                  className={`row health-issue${issue.ignored ? ' ignored' : ''}`}
                  data-testid="health-issue"
                  data-issue-type={issue.issueType}
                  data-record-id={issue.recordId}
                  data-ignored={issue.ignored ? 'true' : 'false'}
                >
                  <div className="health-issue-text">
                    <div className="row-title">
                      <span className="issue-title">{issue.recordTitle || '未命名记录'}</span>
                      <span className={`badge severity-${issue.severity}`}>{severityLabel(issue.severity)}</span>
                      <span className="badge issue-type">{issueTypeLabel(issue.issueType)}</span>
                      {issue.ignored && (
                        <span className="badge ignored-badge">
                          {issue.ignoredUntil ? `延后至 ${formatTime(issue.ignoredUntil)}` : '已忽略'}
                        </span>
                      )}
                    </div>
                    {meta.length > 0 && <div className="record-meta">{meta.join(' · ')}</div>}
                    {exposure && (
                      <div className="record-meta health-exposure" data-testid="health-exposure">
                        {exposure}
                      </div>
                    )}
                    {issue.reasons.length > 0 && (
                      <div className="health-reasons" data-testid="health-reasons">
                        原因：{issue.reasons.join('；')}
                      </div>
                    )}
                    {issue.suggestion && <div className="health-suggestion">建议：{issue.suggestion}</div>}
                  </div>
                  <div className="row-actions">
                    <button type="button" onClick={() => whenCurrent(issue, () => onOpenRecord(issue.recordId))}>
                      查看记录
                    </button>
                    {isPasswordIssue(issue) && (
                      <button
                        type="button"
                        onClick={() => whenCurrent(issue, () => onReplacePassword(issue.recordId, issue.fieldKey))}
                      >
                        生成替换密码
                      </button>
                    )}
                    <button type="button" onClick={() => void health.scan()}>
                      复查
                    </button>
                    {isPasswordIssue(issue) && (
                      <button
                        type="button"
                        disabled={running}
                        onClick={() => void health.checkBreaches('selected', issue.recordId)}
                      >
                        检查此记录
                      </button>
                    )}
                    {issue.ignored ? (
                      <button type="button" onClick={() => void health.restore(issue)}>
                        恢复提醒
                      </button>
                    ) : (
                      <>
                        <button type="button" onClick={() => void health.ignore(issue, 7)}>
                          7 天后
                        </button>
                        <button type="button" onClick={() => void health.ignore(issue, 30)}>
                          30 天后
                        </button>
                        <button type="button" onClick={() => void health.ignore(issue, null)}>
                          忽略
                        </button>
                      </>
                    )}
                  </div>
                </li>
              );
            })}
          </ul>
        )}
        {shown.pages > 1 && (
          <div className="pager">
            <button
              type="button"
              aria-label="上一页"
              disabled={shown.page <= 1}
              onClick={() => setListPage(shown.page - 1)}
            >
              ‹
            </button>
            <span>{`${shown.page} / ${shown.pages} · 共 ${shown.total} 条`}</span>
            <button
              type="button"
              aria-label="下一页"
              disabled={shown.page >= shown.pages}
              onClick={() => setListPage(shown.page + 1)}
            >
              ›
            </button>
          </div>
        )}
      </section>
    </section>
  );
}
