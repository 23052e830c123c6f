import { describe, expect, it } from 'vitest';
import {
  CANDIDATE_LIST_LIMIT,
  CANDIDATE_STATUS_LABELS,
  DUPLICATE_ACTIONS,
  actionFor,
  canImport,
  candidateRows,
  currentAnswer,
  importedStatusText,
  initialPlanForm,
  planCounts,
  planFormReducer,
  planRequest,
  readImportPlan,
  readImportResult,
  reasonLabel,
  requestDryRun,
  requestImport,
  type PlanDeps,
  type PlanEvent,
  type PlanForm,
  MATCH_PREFIX,
  MATCH_ROW_PREFIX,
  matchText,
  rowNotes,
  rowActions,
} from '../src/logic/importPlan';
import { readImportPreview, type ImportRecordSample } from '../src/logic/importPreview';
import { duplicateAnswer, planAnswer, previewAnswer } from './fixtures';

const preview = readImportPreview(previewAnswer())!;
const plan = (extra: object = {}) => readImportPlan(planAnswer(extra))!;

/** A form with a standing dry-run answer. */
function answered(extra: object = {}, state: PlanForm = initialPlanForm(preview)): PlanForm {
  return planFormReducer(state, {
    type: 'answered',
    answer: { revision: state.revision, request: planRequest(preview, state), plan: plan(extra) },
  });
}

describe('the dry-run answer', () => {
  it('reads the plan as the core writes it', () => {
    const p = readImportPlan(
      planAnswer({
        duplicates: [duplicateAnswer(0, { kind: 'same_file', password_conflict: true }), duplicateAnswer(7)],
        duplicate_count: 2,
      }),
    );
    expect(p).toMatchObject({ original_count: 2, invalid_count: 1, duplicate_count: 2, skip_count: 1, ready: true });
    expect(p?.duplicates.map((d) => [d.import_index, d.kind, d.existing_title, d.password_conflict])).toEqual([
      [0, 'same_file', 'Existing 0', true],
      [7, 'url_username', 'Existing 7', false],
    ]);
  });

  it('names what a duplicate matched: a vault record, or the record of an earlier row of the file', () => {
    const p = readImportPlan(
      planAnswer({
        duplicates: [
          duplicateAnswer(1, { existing_import_index: null }),
          duplicateAnswer(4, { existing_record_id: '', existing_import_index: 2, kind: 'exact' }),
          duplicateAnswer(5, { existing_import_index: -1 }),
        ],
        duplicate_count: 3,
      }),
    );
    expect(p?.duplicates.map((d) => d.existing_import_index)).toEqual([null, 2, null]);
    expect(p?.duplicates.map(matchText)).toEqual([
      `${MATCH_PREFIX}Existing 1 · ${reasonLabel('url_username')}`,
      `${MATCH_ROW_PREFIX}3 条：Existing 4 · ${reasonLabel('exact')}`,
      `${MATCH_PREFIX}Existing 5 · ${reasonLabel('url_username')}`,
    ]);
  });

  it('is no plan without an explicit readiness and a duplicate list; odd candidates are left out', () => {
    for (const answer of [null, [], 'ready', planAnswer({ ready: 'true' }), planAnswer({ duplicates: null })]) {
      expect(readImportPlan(answer), JSON.stringify(answer)).toBeNull();
    }
    const p = readImportPlan(
      planAnswer({ duplicates: [duplicateAnswer(-1), duplicateAnswer(1.5), 'x', duplicateAnswer(3)] }),
    );
    expect(p?.duplicates.map((d) => d.import_index)).toEqual([3]);
  });

  it('names every duplicate reason, and shows the code of one it does not know', () => {
    expect(
      [
        'exact',
        'same_file',
        'source_id',
        'uuid',
        'url_username',
        'domain_username',
        'title_username',
        'title_password_conflict',
        'url_other_username',
        'username_other_site',
        'fuzzy_title',
        'toString',
      ].map(reasonLabel),
    ).toEqual([
      '完全相同',
      '同一文件重复导入',
      '来源 ID 相同',
      'UUID 相同',
      '网址和用户名相同',
      '基础域名和用户名相同',
      '标题和用户名相同',
      '标题相同但密码不同',
      '网址相同但用户名不同',
      '用户名相同但网站不同',
      'fuzzy_title',
      'toString',
    ]);
  });

  it('counts what the plan would do under the six candidate labels and 无效', () => {
    const p = plan({ create_count: 5, duplicate_count: 4, merge_count: 1, overwrite_count: 1, keep_both_count: 1 });
    expect(planCounts(p).map(([, label, n]) => `${label} ${n}`)).toEqual([
      '新增 5',
      '重复 4',
      '跳过 1',
      '合并 1',
      '覆盖 1',
      '保留两份 1',
      '待选择 0',
      '无效 1',
    ]);
  });

  it('counts a row waiting for a choice as 待选择, not as skipped', () => {
    const p = plan({ duplicate_count: 4, skip_count: 1, undecided_count: 3, ready: false });
    const counts = Object.fromEntries(planCounts(p).map(([id, , n]) => [id, n]));
    expect(counts).toMatchObject({ duplicate: 4, skip: 1, undecided: 3 });
  });

  it('reads the earlier row of the file a duplicate repeats', () => {
    const p = readImportPlan(
      planAnswer({ duplicates: [duplicateAnswer(0), duplicateAnswer(3, { repeats_import_index: 0 })] }),
    );
    expect(p?.duplicates.map((d) => d.repeats_import_index)).toEqual([null, 0]);
  });
});

describe('the plan request', () => {
  it('sends every field in the preview order, the targets and the decisions by record, in snake_case', () => {
    let state = initialPlanForm(preview);
    const events: PlanEvent[] = [
      { type: 'mapping', sourceField: 'passphrase', target: 'ignore' },
      { type: 'target', which: 'category_id', id: 'c-web' },
      { type: 'target', which: 'project_id', id: 'p-1' },
      { type: 'default_action', action: 'keep_both' },
      { type: 'decision', importIndex: 12, action: 'overwrite' },
      { type: 'decision', importIndex: 3, action: 'merge' },
    ];
    for (const e of events) state = planFormReducer(state, e);
    expect(planRequest(preview, state)).toEqual({
      session_id: '5f0c2d4e-8a51-4d0b-9f3e-2b7c1a9e6d40',
      mappings: [
        { source_field: 'name', target_field: 'title' },
        { source_field: 'password', target_field: 'password' },
        { source_field: 'passphrase', target_field: 'ignore' },
      ],
      default_duplicate_action: 'keep_both',
      duplicate_decisions: [
        { import_index: 3, action: 'merge' },
        { import_index: 12, action: 'overwrite' },
      ],
      target_category_id: 'c-web',
      target_template_id: '',
      target_project_id: 'p-1',
    });
  });

  it('starts from the suggestions, skip by default, no targets and no decisions', () => {
    const request = planRequest(preview, initialPlanForm(preview));
    expect(request.mappings.map((m) => m.target_field)).toEqual(['title', 'password', 'custom_field']);
    expect(request.default_duplicate_action).toBe('skip');
    expect(request.duplicate_decisions).toEqual([]);
    expect([request.target_category_id, request.target_template_id, request.target_project_id]).toEqual(['', '', '']);
  });

  it('takes a decision for its record and the default for the others', () => {
    let state = planFormReducer(initialPlanForm(preview), { type: 'decision', importIndex: 1, action: 'merge' });
    state = planFormReducer(state, { type: 'default_action', action: 'overwrite' });
    expect([actionFor(state, 0), actionFor(state, 1), actionFor(state, 2)]).toEqual([
      'overwrite',
      'merge',
      'overwrite',
    ]);
  });
});

describe('which dry-run answer stands', () => {
  it('lets the import run only after a dry run that answered ready', () => {
    expect(canImport(initialPlanForm(preview))).toBe(false);
    expect(canImport(answered({ ready: false }))).toBe(false);
    expect(canImport(answered())).toBe(true);
  });

  it.each<[string, PlanEvent]>([
    ['a field mapping', { type: 'mapping', sourceField: 'name', target: 'notes' }],
    ['the target template', { type: 'target', which: 'template_id', id: 't-web' }],
    ['the target category', { type: 'target', which: 'category_id', id: 'c-web' }],
    ['the target project', { type: 'target', which: 'project_id', id: 'p-1' }],
    ['the default action', { type: 'default_action', action: 'merge' }],
    ['a duplicate decision', { type: 'decision', importIndex: 0, action: 'keep_both' }],
  ])('a change of %s discards the answer but keeps its duplicates to decide on', (_, event) => {
    const state = planFormReducer(answered(), event);
    expect(currentAnswer(state)).toBeNull();
    expect(canImport(state)).toBe(false);
    expect(state.answer?.plan.duplicates).toHaveLength(1);
  });

  it('needs a new dry run even when a decision is changed back', () => {
    let state = planFormReducer(answered(), { type: 'decision', importIndex: 0, action: 'overwrite' });
    state = planFormReducer(state, { type: 'decision', importIndex: 0, action: 'skip' });
    expect(canImport(state)).toBe(false);
    expect(canImport(answered({}, state))).toBe(true);
  });

  it('keeps the answer when a choice is made again unchanged', () => {
    const state = answered();
    expect(planFormReducer(state, { type: 'mapping', sourceField: 'name', target: 'title' })).toBe(state);
    expect(planFormReducer(state, { type: 'default_action', action: 'skip' })).toBe(state);
    expect(planFormReducer(state, { type: 'target', which: 'project_id', id: '' })).toBe(state);
  });

  it('drops an answer to a request the user changed while it ran', () => {
    const start = initialPlanForm(preview);
    const asked = { revision: start.revision, request: planRequest(preview, start), plan: plan() };
    const changed = planFormReducer(start, { type: 'decision', importIndex: 0, action: 'merge' });
    const state = planFormReducer(changed, { type: 'answered', answer: asked });
    expect(state.answer).toBeNull();
    expect(canImport(state)).toBe(false);
  });
});

describe('the candidate list', () => {
  const sample = (index: number, valid = true): ImportRecordSample => ({
    index,
    title: `Sample ${index}`,
    source_type: '',
    username_masked: '',
    url_display: '',
    target_template_type: 'website',
    target_template_name: '',
    valid,
  });

  it('lists valid samples as new, duplicates by their action, beyond the samples too, in record order', () => {
    const state = planFormReducer(
      answered({ duplicates: [duplicateAnswer(150, { kind: 'exact' }), duplicateAnswer(2)] }),
      { type: 'decision', importIndex: 150, action: 'overwrite' },
    );
    const rows = candidateRows([sample(0), sample(1, false), sample(2), sample(3)], state);
    expect(rows.map((r) => [r.index, r.title, r.status, r.duplicate?.kind ?? null])).toEqual([
      [0, 'Sample 0', 'create', null],
      [2, 'Sample 2', 'skip', 'url_username'],
      [3, 'Sample 3', 'create', null],
      [150, 'Imported 150', 'overwrite', 'exact'],
    ]);
  });

  it('creates a weaker likeness by default: the default action applies to the same login only', () => {
    const similar = duplicateAnswer(2, { kind: 'username_other_site', suggested_action: 'keep_both' });
    const state = answered({ duplicates: [duplicateAnswer(0, { kind: 'url_username' }), similar] });
    const rows = candidateRows([sample(0), sample(2)], state);
    expect(rows.map((r) => [r.index, r.status])).toEqual([
      [0, 'skip'],
      [2, 'keep_both'],
    ]);
    expect(rows[1].duplicate?.suggested_action).toBe('keep_both');
    const overwriting = planFormReducer(state, { type: 'default_action', action: 'overwrite' });
    expect(actionFor(overwriting, 2, rows[1].duplicate)).toBe('keep_both');
    expect(actionFor(overwriting, 0, rows[0].duplicate)).toBe('overwrite');
    // The user's choice wins over the suggestion.
    const decided = planFormReducer(state, { type: 'decision', importIndex: 2, action: 'skip' });
    expect(actionFor(decided, 2, rows[1].duplicate)).toBe('skip');
  });

  it('leaves the same login with another secret undecided under the default skip, until the user chooses', () => {
    const conflict = duplicateAnswer(0, { kind: 'url_username', password_conflict: true });
    const otp = duplicateAnswer(1, { kind: 'domain_username', totp_conflict: true });
    const state = answered({ duplicates: [conflict, otp, duplicateAnswer(2)], ready: false });
    const rows = candidateRows([sample(0), sample(1), sample(2)], state);
    expect(rows.map((r) => [r.index, r.status])).toEqual([
      [0, 'undecided'],
      [1, 'undecided'],
      [2, 'skip'],
    ]);
    expect(CANDIDATE_STATUS_LABELS.undecided).toBe('待选择');
    // A chosen action, or a default other than skip, decides it.
    const overwritten = planFormReducer(state, { type: 'decision', importIndex: 0, action: 'overwrite' });
    expect(actionFor(overwritten, 0, rows[0].duplicate)).toBe('overwrite');
    const skipped = planFormReducer(state, { type: 'decision', importIndex: 0, action: 'skip' });
    expect(actionFor(skipped, 0, rows[0].duplicate)).toBe('skip');
    const keeping = planFormReducer(state, { type: 'default_action', action: 'keep_both' });
    expect(actionFor(keeping, 0, rows[0].duplicate)).toBe('keep_both');
  });

  it('says what each choice does to the vault record; conflict text only where a merge is asked for', () => {
    const conflict = duplicateAnswer(0, { kind: 'url_username', password_conflict: true });
    const similar = duplicateAnswer(1, {
      kind: 'username_other_site',
      suggested_action: 'keep_both',
      password_conflict: true,
    });
    const state = answered({ duplicates: [conflict, similar], ready: false });
    const [waiting, added] = candidateRows([sample(0), sample(1)], state);

    const undecided = rowNotes(waiting);
    expect(undecided.conflict).toBe(false);
    // Every choice offered, each with what it does to 「Existing 0」; 覆盖 names what it replaces.
    expect(undecided.effects.map((e) => e.slice(0, e.indexOf('：')))).toEqual(['覆盖', '保留两份', '跳过']);
    const overwrite = undecided.effects[0];
    for (const part of ['「Existing 0」', '标题', '网址', '备注', '标签']) expect(overwrite).toContain(part);
    expect(undecided.effects[1]).toContain('新记录');

    // A likeness that is simply added: no conflict text, its effect says the vault record stays.
    const similarNotes = rowNotes(added);
    expect(added.status).toBe('keep_both');
    expect(similarNotes.conflict).toBe(false);
    expect(similarNotes.effects).toHaveLength(1);
    expect(similarNotes.effects[0]).toContain('「Existing 1」保持不变');

    // Asked to merge a record holding another secret: now the conflict shows.
    const merging = planFormReducer(state, { type: 'decision', importIndex: 0, action: 'merge' });
    const merged = candidateRows([sample(0)], merging)[0];
    expect(rowNotes(merged).conflict).toBe(true);
    // A new record has nothing to say about a vault record.
    const fresh = candidateRows([sample(5)], state).find((r) => r.index === 5)!;
    expect(rowNotes(fresh)).toEqual({ conflict: false, effects: [], inFile: '' });
  });

  it('marks a duplicate within the file: a record of an earlier row, or an earlier row of the same vault record', () => {
    const state = answered({
      duplicates: [
        duplicateAnswer(0),
        duplicateAnswer(2, { existing_record_id: '', existing_import_index: 1, kind: 'exact' }),
        duplicateAnswer(3, { repeats_import_index: 0 }),
      ],
    });
    const rows = candidateRows([sample(0), sample(1), sample(2), sample(3)], state);
    expect(rows.map((r) => rowNotes(r).inFile)).toEqual([
      '',
      '',
      '文件内重复：与本文件第 2 条相同',
      '文件内重复：本文件第 1 条也匹配同一条现有记录',
    ]);
    // The record made from an earlier row is named as such in what a choice does.
    expect(rowNotes(rows[2]).effects[0]).toContain('本文件第 2 条导入的记录');
  });

  it('is empty before any dry run and never longer than its limit', () => {
    expect(candidateRows([sample(0)], initialPlanForm(preview))).toEqual([]);
    const many = Array.from({ length: CANDIDATE_LIST_LIMIT + 50 }, (_, i) => duplicateAnswer(i));
    const rows = candidateRows([], answered({ duplicates: many }));
    expect(rows).toHaveLength(CANDIDATE_LIST_LIMIT);
    expect(rows[CANDIDATE_LIST_LIMIT - 1].index).toBe(CANDIDATE_LIST_LIMIT - 1);
  });

  it('offers the four actions in order, with the per-item label for an overwrite', () => {
    expect(DUPLICATE_ACTIONS.map((a) => [a.value, a.label, a.itemLabel])).toEqual([
      ['skip', '跳过', '跳过'],
      ['overwrite', '覆盖现有记录', '覆盖'],
      ['merge', '合并空字段', '合并空字段'],
      ['keep_both', '保留两份', '保留两份'],
    ]);
  });
});

describe('calling the core', () => {
  const deps = (answer: () => Promise<unknown>) => {
    const calls: [string, object | undefined][] = [];
    const d: PlanDeps = {
      invoke: async (name, args) => {
        calls.push([name, args]);
        return answer();
      },
      errorText: (e) => String(e),
    };
    return { d, calls };
  };
  const request = planRequest(preview, initialPlanForm(preview));

  it('sends the plan as one `request` to the dry run and to the import', async () => {
    const dry = deps(async () => planAnswer());
    expect((await requestDryRun(dry.d, request)).kind).toBe('plan');
    const run = deps(async () => ({ source: 'Chrome CSV', success_count: 1 }));
    expect((await requestImport(run.d, request)).kind).toBe('imported');
    expect([...dry.calls, ...run.calls]).toEqual([
      ['dry_run_import', { request }],
      ['execute_import', { request }],
    ]);
  });

  it.each([
    ['import_session_expired', '导入预览已过期，请重新选择文件。'],
    ['import_sensitive_conflict_requires_explicit_action', '存在敏感字段冲突，请明确选择跳过、覆盖或保留两份。'],
    ['import_rollback_failed', '导入失败且自动回滚未完成。请不要继续操作，使用导入前加密恢复点恢复。'],
    ['import_category_invalid', '无法安全解析该文件，请确认来源和格式。'],
  ])('a refusal %s reads %s at either step', async (error, message) => {
    const failing = deps(() => Promise.reject(error));
    expect(await requestDryRun(failing.d, request)).toEqual({ kind: 'failed', message });
    expect(await requestImport(failing.d, request)).toEqual({ kind: 'failed', message });
  });

  it('takes a dry-run answer it cannot read as a failure', async () => {
    expect(await requestDryRun(deps(async () => ({ ready: true })).d, request)).toEqual({
      kind: 'failed',
      message: '无法安全解析该文件，请确认来源和格式。',
    });
  });
});

describe('the import result', () => {
  it('reads the counts the import applied and names them in the status', () => {
    const r = readImportResult({
      source: 'Chrome CSV',
      original_count: 4,
      success_count: 2,
      skipped_count: 1,
      merged_count: 0,
      overwritten_count: 0,
      kept_both_count: 0,
      invalid_count: 1,
      warning_count: 1,
      executed_at: '2026-12-16T22:00:00Z',
      recovery_point: '/home/u/vaults/vault-backups/e2e-20261216T220000Z-x.enc',
    });
    expect(r).toMatchObject({ success_count: 2, skipped_count: 1, invalid_count: 1 });
    expect(r.recovery_point).toContain('vault-backups');
    expect(importedStatusText(r)).toBe('导入完成：成功 2 条，跳过 1 条，无效 1 条');
  });

  it('still reads an answer it does not understand as a finished import', () => {
    for (const answer of [null, 'done', { success_count: -2, recovery_point: 7 }]) {
      expect(readImportResult(answer)).toMatchObject({ success_count: 0, recovery_point: '' });
    }
  });
});

describe('the actions a duplicate row offers', () => {
  const none = { password_conflict: false, totp_conflict: false, custom_field_conflict: false };
  it.each([
    ['no conflict', none, 'skip', ['skip', 'overwrite', 'merge', 'keep_both']],
    ['another password', { ...none, password_conflict: true }, 'undecided', ['skip', 'overwrite', 'keep_both']],
    ['another code', { ...none, totp_conflict: true }, 'skip', ['skip', 'overwrite', 'keep_both']],
    ['another custom field', { ...none, custom_field_conflict: true }, 'keep_both', ['skip', 'overwrite', 'keep_both']],
    // A merge already chosen stays shown, so the row shows what it holds.
    [
      'a conflict set to merge',
      { ...none, password_conflict: true },
      'merge',
      ['skip', 'overwrite', 'merge', 'keep_both'],
    ],
  ] as const)('%s', (_what, conflicts, current, expected) => {
    expect(rowActions(conflicts, current).map((a) => a.value)).toEqual(expected);
  });
});
