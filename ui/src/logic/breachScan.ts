// The health centre's breach checks: the requests sent page by page, their answers, the loop that
// follows `nextOffset`, and the result lines.
import { mapHealthScanError } from './errors';
import { formatTime } from './format';
import type { HealthIssue, HealthSummary } from './passwordHealth';

export type BreachScope = 'unchecked' | 'expired' | 'all' | 'selected';

/** The scope select of "密码泄露检测"; "selected" is only sent by "检查此记录". */
export const BREACH_SCOPES: readonly (readonly [BreachScope, string])[] = [
  ['unchecked', '仅未检查'],
  ['expired', '仅超过 30 天'],
  ['all', '全部密码字段'],
];
export const DEFAULT_BREACH_SCOPE: BreachScope = 'unchecked';

export const BREACH_PAGE_LIMIT = 100;
export const BREACH_STALE_DAYS = 30;

export const BREACH_SCAN_LABEL = '正在检查密码泄露...';

/**
 * The `request` of `run_password_breach_scan`. `seriesStartedAt` is the first page's `checkedAt`,
 * sent with every later page, so that the fields checked by the series keep their places in the
 * selection of the scopes that would otherwise drop them ("unchecked", "expired").
 */
export interface BreachScanRequest {
  offset: number;
  limit: number;
  scope: BreachScope;
  recordId: string;
  staleDays: number;
  seriesStartedAt: string;
}

export function breachRequest(
  offset: number,
  scope: BreachScope,
  recordId = '',
  seriesStartedAt = '',
): BreachScanRequest {
  return {
    offset,
    limit: BREACH_PAGE_LIMIT,
    scope,
    recordId: scope === 'selected' ? recordId : '',
    staleDays: BREACH_STALE_DAYS,
    seriesStartedAt,
  };
}

/** One page's answer of `run_password_breach_scan`. */
export interface BreachPageAnswer {
  checkedAt: string;
  totalFields: number;
  processedFields: number;
  nextOffset: number | null;
  breachedFields: number;
  failedFields: number;
  /** Password fields the scope left out (checked recently enough), and their newest check. */
  skippedFields: number;
  lastCheckedAt: string;
}

const size = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : null);

/** The answer, or null when it is not one (a page must say where the next one starts, or null). */
export function readBreachAnswer(raw: unknown): BreachPageAnswer | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const o = raw as Record<string, unknown>;
  const next = o.nextOffset === null ? null : size(o.nextOffset);
  if (next === null && o.nextOffset !== null) return null;
  return {
    checkedAt: typeof o.checkedAt === 'string' ? o.checkedAt : '',
    totalFields: size(o.totalFields) ?? 0,
    processedFields: size(o.processedFields) ?? 0,
    nextOffset: next,
    breachedFields: size(o.breachedFields) ?? 0,
    failedFields: size(o.failedFields) ?? 0,
    skippedFields: size(o.skippedFields) ?? 0,
    lastCheckedAt: typeof o.lastCheckedAt === 'string' ? o.lastCheckedAt : '',
  };
}

/** What a whole check (all its pages) found. */
export interface BreachRunTotals {
  pages: number;
  totalFields: number;
  processedFields: number;
  breachedFields: number;
  failedFields: number;
  /** As the first page said: what the scope left out, and when those were last checked. */
  skippedFields: number;
  lastCheckedAt: string;
}

/** The rejection of a check the user stopped between two pages: the core's own cancel text. */
export const BREACH_CANCELLED = 'breach_scan_cancelled';
export const BREACH_ANSWER_INVALID = 'breach_scan_response_invalid';

/**
 * Runs a check page by page: `call(offset, seriesStartedAt)` from 0 with no start, then from each
 * answer's `nextOffset` with the first answer's `checkedAt`, until `nextOffset` is null.
 * `stopped()` is asked before every page, so a cancel that falls between two pages ends the run
 * too (the core only sees a cancel while a page runs). An answer that does not move on ends the
 * run rather than asking for the same page forever.
 */
export async function runBreachPages(
  call: (offset: number, seriesStartedAt: string) => Promise<unknown>,
  stopped: () => boolean = () => false,
): Promise<BreachRunTotals> {
  const totals: BreachRunTotals = {
    pages: 0,
    totalFields: 0,
    processedFields: 0,
    breachedFields: 0,
    failedFields: 0,
    skippedFields: 0,
    lastCheckedAt: '',
  };
  let offset = 0;
  let seriesStartedAt = '';
  for (;;) {
    if (stopped()) throw new Error(BREACH_CANCELLED);
    const answer = readBreachAnswer(await call(offset, seriesStartedAt));
    if (!answer) throw new Error(BREACH_ANSWER_INVALID);
    if (totals.pages === 0) {
      seriesStartedAt = answer.checkedAt;
      totals.skippedFields = answer.skippedFields;
      totals.lastCheckedAt = answer.lastCheckedAt;
    }
    totals.pages += 1;
    totals.totalFields = answer.totalFields;
    totals.processedFields += answer.processedFields;
    totals.breachedFields += answer.breachedFields;
    totals.failedFields += answer.failedFields;
    if (answer.nextOffset === null) return totals;
    if (answer.nextOffset <= offset) throw new Error(BREACH_ANSWER_INVALID);
    offset = answer.nextOffset;
  }
}

// ---- result lines ----

export const BREACH_NOT_CHECKED = '尚未检查，当前状态未知。';
export const BREACH_UNDECIDED = '部分密码因网络、限流或数据源异常而无法确认，请稍后重试。';
export const BREACH_NOT_FOUND = '未在当前已知泄露数据源中发现此密码。';
/** The not-found line for `n` checked passwords: "此密码" only when there is one. */
export const breachNotFoundLine = (n: number) =>
  n > 1 ? `未在当前已知泄露数据源中发现这 ${n} 个密码。` : BREACH_NOT_FOUND;
export const breachFoundLine = (n: number) => `已确认 ${n} 个密码出现在已知泄露密码库中，请查看下方问题并尽快处理。`;
export const NOTHING_TO_CHECK = '没有需要检查的密码字段。';
/** A run whose scope found every password field checked already. */
export const alreadyCheckedLine = (n: number, lastCheckedAt: string) =>
  `${n} 个密码字段都已检查过${lastCheckedAt ? `（最近一次检查：${formatTime(lastCheckedAt)}）` : ''}，本次没有需要检查的密码。如需重新检查，请选择“全部密码字段”。`;

interface Findings {
  complete: boolean;
  breached: number;
  undecided: number;
  /** How many passwords the line speaks of. */
  checked: number;
}

function resultLine({ complete, breached, undecided, checked }: Findings): string {
  if (!complete) return BREACH_NOT_CHECKED;
  if (breached > 0) return breachFoundLine(breached);
  if (undecided > 0) return BREACH_UNDECIDED;
  return breachNotFoundLine(checked);
}

/** The password check's line under "密码泄露检测", from the stored results the scan summarises. */
export function breachResultLine(summary: HealthSummary | undefined): string {
  if (!summary) return BREACH_NOT_CHECKED;
  return resultLine({
    complete: summary.breachScanComplete,
    breached: summary.passwordBreachedFields,
    undecided: summary.passwordUnknownFields,
    checked: summary.analyzedPasswordFields,
  });
}

/** The line after one run (a whole check, or "检查此记录"), from what its pages answered. */
export function breachRunLine(totals: BreachRunTotals): string {
  if (totals.processedFields === 0) {
    return totals.skippedFields > 0 ? alreadyCheckedLine(totals.skippedFields, totals.lastCheckedAt) : NOTHING_TO_CHECK;
  }
  return resultLine({
    complete: true,
    breached: totals.breachedFields,
    undecided: totals.failedFields,
    checked: totals.processedFields,
  });
}

// ---- how a check ended ----

export const BREACH_RUNNING = '正在检查，完成后这里显示新的结果。';
export const BREACH_STOPPED = '密码泄露检测已停止：本次检查未完成，结果未更新，当前状态未知。';
export const breachFailedLine = (reason: string) => `密码泄露检测已停止：${reason}。本次检查未完成，当前状态未知。`;

/** A check that ended: done with its run line, or stopped (by the user, a lock, or a failure). */
export interface BreachOutcome {
  kind: 'done' | 'stopped';
  line: string;
}

/**
 * A check that threw: a stop the user (or a lock) asked for, or a refusal. The status says what
 * happened ("扫描已取消" for a cancel); the view's line says it stopped, never an older result.
 */
export function breachOutcomeAfterError(error: string, stopAsked: boolean): { outcome: BreachOutcome; status: string } {
  const status = mapHealthScanError(error);
  if (stopAsked || /cancel/i.test(error)) return { outcome: { kind: 'stopped', line: BREACH_STOPPED }, status };
  return { outcome: { kind: 'stopped', line: breachFailedLine(status.replace(/[。.]$/, '')) }, status };
}

/** The line under "密码泄露检测": a check running, a stopped one, else what the stored results say. */
export function breachShownLine(running: boolean, outcome: BreachOutcome | null, summary: HealthSummary | undefined) {
  if (running) return BREACH_RUNNING;
  if (outcome?.kind === 'stopped') return outcome.line;
  return breachResultLine(summary);
}

// ---- exposure findings ----

/**
 * The exposure part of a finding from an online check as one line: the breach (and its date), the
 * exposed data and when it was checked; empty for other findings.
 */
export function exposureLine(issue: Pick<HealthIssue, 'exposure'>, formatTime: (iso: string) => string): string {
  const e = issue.exposure;
  if (!e) return '';
  const str = (k: string) => (typeof e[k] === 'string' ? (e[k] as string) : '');
  const parts: string[] = [];
  const breach = str('breachTitle') || str('breachName');
  if (breach) parts.push(`${breach}${str('breachDate') ? `（${str('breachDate')}）` : ''}`);
  const classes = Array.isArray(e.dataClasses) ? e.dataClasses.filter((c) => typeof c === 'string') : [];
  if (classes.length > 0) parts.push(classes.join('、'));
  if (str('checkedAt')) parts.push(formatTime(str('checkedAt')));
  return parts.join(' · ');
}
