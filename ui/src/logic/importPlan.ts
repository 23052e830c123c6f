// The import steps after the preview: the plan the user composes (field mapping, targets, what
// to do with duplicates), the dry-run and import answers as the page reads them, and which
// dry-run answer still stands once the user changed something.
import { mapImportExportError } from './errors';
import {
  initialMapping,
  type FieldMapping,
  type ImportFieldEntry,
  type ImportPreview,
  type ImportRecordSample,
  type MappingTarget,
} from './importPreview';

export type DuplicateAction = 'skip' | 'overwrite' | 'merge' | 'keep_both';

/** The actions in the core's order: `label` in the default-action select, `itemLabel` per duplicate. */
export const DUPLICATE_ACTIONS: readonly { value: DuplicateAction; label: string; itemLabel: string }[] = [
  { value: 'skip', label: '跳过', itemLabel: '跳过' },
  { value: 'overwrite', label: '覆盖现有记录', itemLabel: '覆盖' },
  { value: 'merge', label: '合并空字段', itemLabel: '合并空字段' },
  { value: 'keep_both', label: '保留两份', itemLabel: '保留两份' },
];

export const DEFAULT_DUPLICATE_ACTION: DuplicateAction = 'skip';

export const isDuplicateAction = (value: unknown): value is DuplicateAction =>
  typeof value === 'string' && DUPLICATE_ACTIONS.some((a) => a.value === value);

/**
 * What a candidate of the dry run becomes: a new record, its duplicate's action, or (the same login
 * holding another secret, under the default skip) nothing until the user chooses.
 */
export type CandidateStatus = 'create' | DuplicateAction | 'undecided';

export const CANDIDATE_STATUS_LABELS: Record<CandidateStatus, string> = {
  create: '新增',
  skip: '跳过',
  merge: '合并',
  overwrite: '覆盖',
  keep_both: '保留两份',
  undecided: '待选择',
};
/** Offered in a duplicate's select while the user has not chosen. */
export const UNDECIDED_OPTION = '请选择处理方式';
export const UNDECIDED_NOTE = '与现有记录的密码等敏感内容不同，默认不跳过，请选择一种处理方式：';
/** The choices offered for a row waiting for one, in the order the note lists them. */
const UNDECIDED_CHOICES: readonly DuplicateAction[] = ['overwrite', 'keep_both', 'skip'];
export const IN_FILE_MARK = '文件内重复';
export const DUPLICATE_MARK = '重复';
/** A weaker likeness (same user name elsewhere, same base domain at another host): kept as new unless chosen. */
export const SIMILAR_MARK = '相似';
export const SIMILAR_NOTE = '可能是另一个账号：默认新增，可改为其他处理方式';
/** The default action applies to the same login only. */
export const DEFAULT_ACTION_LABEL = '同一登录（网站和用户名相同）的默认处理';
export const MATCH_PREFIX = '匹配现有：';
export const MATCH_ROW_PREFIX = '与本文件第 ';
export const SENSITIVE_CONFLICT_MARK = '存在敏感字段冲突，不能静默合并';
export const DRY_RUN_READY = '试导入完成：数据检查通过，可以确认导入。';
export const DRY_RUN_NOT_READY = '仍有敏感字段冲突，请改为跳过、覆盖或保留两份后重新试导入。';
/** Shown in place of the readiness line once a change has discarded the dry-run answer. */
export const DRY_RUN_STALE = '导入设置已更改，请重新试导入。';
export const DRY_RUN_RUNNING = '正在试导入（不写入保险箱）...';
/** The dry run as the user reads it: the whole import checked, nothing written. */
export const DRY_RUN_BUTTON = '试导入（只检查，不写入）';
export const IMPORT_BUTTON = '确认导入';
/** What the import does: all records or none. */
export const IMPORT_ALL_OR_NOTHING = '导入要么全部写入保险箱，要么一条也不写入；中途出错时保险箱保持原样。';
export const IMPORT_RUNNING = '正在导入...';
export const IMPORT_DONE = '导入完成';
export const RECOVERY_NOTE = '已保留导入前加密恢复点。请安全删除原始明文导出文件。';
/** Empty target ids: the source decides. */
export const AUTO_TARGET = '自动匹配';
export const NO_PROJECT = '不指定项目';
/** The candidate list shows at most this many rows; the counts cover every record. */
export const CANDIDATE_LIST_LIMIT = 200;

export const DUPLICATE_REASONS: Record<string, string> = {
  exact: '完全相同',
  same_file: '同一文件重复导入',
  source_id: '来源 ID 相同',
  uuid: 'UUID 相同',
  url_username: '网址和用户名相同',
  domain_username: '基础域名和用户名相同',
  title_username: '标题和用户名相同',
  title_password_conflict: '标题相同但密码不同',
  url_other_username: '网址相同但用户名不同',
  username_other_site: '用户名相同但网站不同',
};

/** A reason the page does not know shows its code. */
export function reasonLabel(kind: string): string {
  return Object.prototype.hasOwnProperty.call(DUPLICATE_REASONS, kind) ? DUPLICATE_REASONS[kind] : kind;
}

export interface DuplicateCandidate {
  import_index: number;
  existing_record_id: string;
  kind: string;
  imported_title: string;
  existing_title: string;
  password_conflict: boolean;
  totp_conflict: boolean;
  custom_field_conflict: boolean;
  /** "skip" for the same login; another action for a weaker likeness, which the default leaves alone. */
  suggested_action: DuplicateAction;
  /** The earlier row of the same file whose record this one matches; null for a vault record. */
  existing_import_index: number | null;
  /** The first earlier row of the file that matched the same vault record, or null. */
  repeats_import_index: number | null;
}

/** A likeness the default action does not apply to: the record is kept unless the user chooses. */
export const isSimilarOnly = (c: Pick<DuplicateCandidate, 'suggested_action'>) => c.suggested_action !== 'skip';

export const hasSensitiveConflict = (
  c: Pick<DuplicateCandidate, 'password_conflict' | 'totp_conflict' | 'custom_field_conflict'>,
) => c.password_conflict || c.totp_conflict || c.custom_field_conflict;

/** The actions a duplicate's row offers: a merge keeps the record's secrets, so a row whose secrets
 *  differ cannot merge (the import would refuse it); `current` stays listed so the row shows it. */
export function rowActions(
  c: Pick<DuplicateCandidate, 'password_conflict' | 'totp_conflict' | 'custom_field_conflict'>,
  current: CandidateStatus,
): readonly (typeof DUPLICATE_ACTIONS)[number][] {
  return DUPLICATE_ACTIONS.filter((a) => a.value !== 'merge' || !hasSensitiveConflict(c) || current === 'merge');
}

/** The same login with another secret: the default skip would drop it, so it waits for a choice. */
export const needsChoice = (
  c: Pick<DuplicateCandidate, 'suggested_action' | 'password_conflict' | 'totp_conflict' | 'custom_field_conflict'>,
) => !isSimilarOnly(c) && hasSensitiveConflict(c);

export interface ImportPlan {
  session_id: string;
  source_label: string;
  original_count: number;
  candidate_count: number;
  invalid_count: number;
  duplicate_count: number;
  create_count: number;
  skip_count: number;
  merge_count: number;
  overwrite_count: number;
  keep_both_count: number;
  /** Duplicates waiting for the user's choice: not skipped, not anything yet. */
  undecided_count: number;
  warning_count: number;
  duplicates: DuplicateCandidate[];
  ready: boolean;
}

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => !!v && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
const isIndex = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

function readCandidate(v: unknown): DuplicateCandidate | null {
  if (!isObject(v) || !isIndex(v.import_index)) return null;
  return {
    import_index: v.import_index,
    existing_record_id: text(v.existing_record_id),
    kind: text(v.kind),
    imported_title: text(v.imported_title),
    existing_title: text(v.existing_title),
    password_conflict: v.password_conflict === true,
    totp_conflict: v.totp_conflict === true,
    custom_field_conflict: v.custom_field_conflict === true,
    suggested_action: isDuplicateAction(v.suggested_action) ? v.suggested_action : 'skip',
    existing_import_index: isIndex(v.existing_import_index) ? v.existing_import_index : null,
    repeats_import_index: isIndex(v.repeats_import_index) ? v.repeats_import_index : null,
  };
}

/** What a duplicate matched: a record of the vault, or the record of an earlier row of the file. */
export function matchText(c: DuplicateCandidate): string {
  const what =
    c.existing_import_index === null
      ? `${MATCH_PREFIX}${c.existing_title}`
      : `${MATCH_ROW_PREFIX}${c.existing_import_index + 1} 条：${c.existing_title}`;
  return `${what} · ${reasonLabel(c.kind)}`;
}

/** The answer of `dry_run_import`, or null when it is no plan. Only an explicit true is ready. */
export function readImportPlan(answer: unknown): ImportPlan | null {
  if (!isObject(answer) || typeof answer.ready !== 'boolean' || !Array.isArray(answer.duplicates)) return null;
  return {
    session_id: text(answer.session_id),
    source_label: text(answer.source_label),
    original_count: count(answer.original_count),
    candidate_count: count(answer.candidate_count),
    invalid_count: count(answer.invalid_count),
    duplicate_count: count(answer.duplicate_count),
    create_count: count(answer.create_count),
    skip_count: count(answer.skip_count),
    merge_count: count(answer.merge_count),
    overwrite_count: count(answer.overwrite_count),
    keep_both_count: count(answer.keep_both_count),
    undecided_count: count(answer.undecided_count),
    warning_count: count(answer.warning_count),
    duplicates: answer.duplicates.map(readCandidate).filter((c): c is DuplicateCandidate => c !== null),
    ready: answer.ready,
  };
}

/** The dry run's tiles: what the plan would do with every record of the file. */
export function planCounts(plan: ImportPlan): [string, string, number][] {
  return [
    ['create', CANDIDATE_STATUS_LABELS.create, plan.create_count],
    ['duplicate', DUPLICATE_MARK, plan.duplicate_count],
    ['skip', CANDIDATE_STATUS_LABELS.skip, plan.skip_count],
    ['merge', CANDIDATE_STATUS_LABELS.merge, plan.merge_count],
    ['overwrite', CANDIDATE_STATUS_LABELS.overwrite, plan.overwrite_count],
    ['keep_both', CANDIDATE_STATUS_LABELS.keep_both, plan.keep_both_count],
    ['undecided', CANDIDATE_STATUS_LABELS.undecided, plan.undecided_count],
    ['invalid', '无效', plan.invalid_count],
  ];
}

export interface ImportTargets {
  template_id: string;
  category_id: string;
  project_id: string;
}

/** The `request` of `dry_run_import` and `execute_import`; its keys are the core's snake_case. */
export interface PlanRequest {
  session_id: string;
  mappings: { source_field: string; target_field: MappingTarget }[];
  default_duplicate_action: DuplicateAction;
  duplicate_decisions: { import_index: number; action: DuplicateAction }[];
  target_category_id: string;
  target_template_id: string;
  target_project_id: string;
}

export interface DryRunAnswer {
  /** The form's revision the request was built from. */
  revision: number;
  request: PlanRequest;
  plan: ImportPlan;
}

/**
 * What the user has chosen for one preview. Every change moves `revision` on, so the last
 * dry-run answer no longer stands (it stays for its duplicate list, which the user decides on).
 */
export interface PlanForm {
  mapping: FieldMapping;
  targets: ImportTargets;
  defaultAction: DuplicateAction;
  decisions: Readonly<Record<number, DuplicateAction>>;
  revision: number;
  answer: DryRunAnswer | null;
}

export function initialPlanForm(preview: Pick<ImportPreview, 'fields'>): PlanForm {
  return {
    mapping: initialMapping(preview.fields),
    targets: { template_id: '', category_id: '', project_id: '' },
    defaultAction: DEFAULT_DUPLICATE_ACTION,
    decisions: {},
    revision: 0,
    answer: null,
  };
}

export type PlanEvent =
  | { type: 'mapping'; sourceField: string; target: MappingTarget }
  | { type: 'target'; which: keyof ImportTargets; id: string }
  | { type: 'default_action'; action: DuplicateAction }
  | { type: 'decision'; importIndex: number; action: DuplicateAction }
  | { type: 'answered'; answer: DryRunAnswer };

const changed = (state: PlanForm, next: Partial<PlanForm>): PlanForm => ({
  ...state,
  ...next,
  revision: state.revision + 1,
});

export function planFormReducer(state: PlanForm, event: PlanEvent): PlanForm {
  switch (event.type) {
    case 'mapping':
      if (state.mapping[event.sourceField] === event.target) return state;
      return changed(state, { mapping: { ...state.mapping, [event.sourceField]: event.target } });
    case 'target':
      if (state.targets[event.which] === event.id) return state;
      return changed(state, { targets: { ...state.targets, [event.which]: event.id } });
    case 'default_action':
      if (state.defaultAction === event.action) return state;
      return changed(state, { defaultAction: event.action });
    case 'decision':
      if (actionFor(state, event.importIndex) === event.action && event.importIndex in state.decisions) return state;
      return changed(state, { decisions: { ...state.decisions, [event.importIndex]: event.action } });
    case 'answered':
      // An answer to a request the user has changed since is dropped.
      if (event.answer.revision !== state.revision) return state;
      return { ...state, answer: event.answer };
  }
}

/** The dry-run answer that still describes the form, or null. */
export function currentAnswer(state: PlanForm): DryRunAnswer | null {
  return state.answer && state.answer.revision === state.revision ? state.answer : null;
}

/** The import may run only on a dry-run answer that stands and is ready. */
export const canImport = (state: PlanForm) => currentAnswer(state)?.plan.ready === true;

/**
 * The action for a record: the user's decision, else the default for the same login and the
 * duplicate's own suggestion for a weaker likeness (as the core decides it). The same login with
 * another secret is undecided while the default is skip.
 */
export function actionFor(
  state: Pick<PlanForm, 'decisions' | 'defaultAction'>,
  importIndex: number,
  duplicate?: Pick<
    DuplicateCandidate,
    'suggested_action' | 'password_conflict' | 'totp_conflict' | 'custom_field_conflict'
  > | null,
): DuplicateAction | 'undecided' {
  if (Object.prototype.hasOwnProperty.call(state.decisions, importIndex)) return state.decisions[importIndex];
  if (!duplicate) return state.defaultAction;
  if (isSimilarOnly(duplicate)) return duplicate.suggested_action;
  return state.defaultAction === 'skip' && needsChoice(duplicate) ? 'undecided' : state.defaultAction;
}

/** The request of the form: every field of the preview in its order, decisions by record. */
export function planRequest(
  preview: { session_id: string; fields: readonly ImportFieldEntry[] },
  state: PlanForm,
): PlanRequest {
  return {
    session_id: preview.session_id,
    mappings: preview.fields.map((f) => ({
      source_field: f.source_field,
      target_field: state.mapping[f.source_field] ?? f.suggested_target,
    })),
    default_duplicate_action: state.defaultAction,
    duplicate_decisions: Object.keys(state.decisions)
      .map(Number)
      .sort((a, b) => a - b)
      .map((i) => ({ import_index: i, action: state.decisions[i] })),
    target_category_id: state.targets.category_id,
    target_template_id: state.targets.template_id,
    target_project_id: state.targets.project_id,
  };
}

export interface CandidateRow {
  index: number;
  title: string;
  status: CandidateStatus;
  duplicate: DuplicateCandidate | null;
}

/**
 * The candidate list of the last dry-run answer: the valid records among the preview's samples
 * and every duplicate, in record order, at most `limit` rows. A duplicate shows the action the
 * form holds for it now.
 */
export function candidateRows(
  samples: readonly ImportRecordSample[],
  state: PlanForm,
  limit = CANDIDATE_LIST_LIMIT,
): CandidateRow[] {
  if (!state.answer) return [];
  const duplicates = new Map<number, DuplicateCandidate>();
  for (const d of state.answer.plan.duplicates) if (!duplicates.has(d.import_index)) duplicates.set(d.import_index, d);
  const rows: CandidateRow[] = [];
  const seen = new Set<number>();
  const add = (index: number, title: string) => {
    const duplicate = duplicates.get(index) ?? null;
    rows.push({ index, title, status: duplicate ? actionFor(state, index, duplicate) : 'create', duplicate });
    seen.add(index);
  };
  for (const s of samples) if (s.valid && !seen.has(s.index)) add(s.index, s.title);
  for (const d of duplicates.values()) if (!seen.has(d.import_index)) add(d.import_index, d.imported_title);
  return rows.sort((a, b) => a.index - b.index).slice(0, limit);
}

/** The vault record a duplicate's choice acts on, as the row names it. */
function matchedRecord(c: DuplicateCandidate): string {
  return c.existing_import_index === null
    ? `现有记录「${c.existing_title}」`
    : `本文件第 ${c.existing_import_index + 1} 条导入的记录「${c.existing_title}」`;
}

/** What a choice does to the record the row matched. */
export function choiceEffect(action: DuplicateAction, c: DuplicateCandidate): string {
  const record = matchedRecord(c);
  switch (action) {
    case 'skip':
      return `跳过：不导入这一条，${record}保持不变。`;
    case 'overwrite':
      return `覆盖：用这一条替换${record}的标题、网址、用户名、密码、备注、标签等全部内容，只保留它的编号和创建时间。`;
    case 'merge':
      return `合并空字段：只把这一条的内容填进${record}为空的字段并补上标签，已有内容不变；敏感字段不同时不能合并。`;
    case 'keep_both':
      return `保留两份：另存为一条新记录，${record}保持不变。`;
  }
}

/** A duplicate within the file: the record of an earlier row, or an earlier row of the same vault record. */
export function inFileText(c: DuplicateCandidate): string {
  if (c.existing_import_index !== null) return `${IN_FILE_MARK}：与本文件第 ${c.existing_import_index + 1} 条相同`;
  if (c.repeats_import_index !== null)
    return `${IN_FILE_MARK}：本文件第 ${c.repeats_import_index + 1} 条也匹配同一条现有记录`;
  return '';
}

/**
 * What a row says beside its result: what its choice does (each choice while it waits for one),
 * whether it repeats a row of the file, and the conflict text only where a merge is asked for,
 * the one action a conflict stops.
 */
export function rowNotes(row: CandidateRow): { conflict: boolean; effects: string[]; inFile: string } {
  const d = row.duplicate;
  if (!d || row.status === 'create') return { conflict: false, effects: [], inFile: '' };
  const choices = row.status === 'undecided' ? UNDECIDED_CHOICES : [row.status];
  return {
    conflict: row.status === 'merge' && hasSensitiveConflict(d),
    effects: choices.map((a) => choiceEffect(a, d)),
    inFile: inFileText(d),
  };
}

/** The answer of `execute_import`: the counts are what the import applied. */
export interface ImportResult {
  source: string;
  original_count: number;
  success_count: number;
  skipped_count: number;
  merged_count: number;
  overwritten_count: number;
  kept_both_count: number;
  invalid_count: number;
  warning_count: number;
  executed_at: string;
  recovery_point: string;
}

/** Read whatever came back: a resolved import has happened, so an odd answer still counts as done. */
export function readImportResult(answer: unknown): ImportResult {
  const v = isObject(answer) ? answer : {};
  return {
    source: text(v.source),
    original_count: count(v.original_count),
    success_count: count(v.success_count),
    skipped_count: count(v.skipped_count),
    merged_count: count(v.merged_count),
    overwritten_count: count(v.overwritten_count),
    kept_both_count: count(v.kept_both_count),
    invalid_count: count(v.invalid_count),
    warning_count: count(v.warning_count),
    executed_at: text(v.executed_at),
    recovery_point: text(v.recovery_point),
  };
}

export function resultCounts(result: ImportResult): [string, string, number][] {
  return [
    ['success', '成功', result.success_count],
    ['skipped', '跳过', result.skipped_count],
    ['invalid', '无效', result.invalid_count],
  ];
}

export const importedStatusText = (r: ImportResult) =>
  `${IMPORT_DONE}：成功 ${r.success_count} 条，跳过 ${r.skipped_count} 条，无效 ${r.invalid_count} 条`;

export interface PlanDeps {
  invoke(name: string, args?: object): Promise<unknown>;
  errorText(error: unknown): string;
}

export type DryRunOutcome = { kind: 'plan'; plan: ImportPlan } | { kind: 'failed'; message: string };

export async function requestDryRun(deps: PlanDeps, request: PlanRequest): Promise<DryRunOutcome> {
  let answer: unknown;
  try {
    answer = await deps.invoke('dry_run_import', { request });
  } catch (e) {
    return { kind: 'failed', message: mapImportExportError(deps.errorText(e)) };
  }
  const plan = readImportPlan(answer);
  return plan ? { kind: 'plan', plan } : { kind: 'failed', message: mapImportExportError('') };
}

export type ImportOutcome = { kind: 'imported'; result: ImportResult } | { kind: 'failed'; message: string };

export async function requestImport(deps: PlanDeps, request: PlanRequest): Promise<ImportOutcome> {
  try {
    return { kind: 'imported', result: readImportResult(await deps.invoke('execute_import', { request })) };
  } catch (e) {
    return { kind: 'failed', message: mapImportExportError(deps.errorText(e)) };
  }
}
