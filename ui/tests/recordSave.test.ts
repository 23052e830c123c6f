import { describe, expect, it } from 'vitest';
import { saveEditor, type RecordSaveDeps, type SavingEditor } from '../src/hooks/useRecordSave';
import { BusyGuard } from '../src/logic/busy';
import { formFromRecord, newRecordForm, type RecordForm } from '../src/logic/recordForm';
import { MERGE_ATTEMPTS, type ConflictChoice } from '../src/logic/recordMerge';
import type { VaultRecord } from '../src/logic/types';
import { record, vault } from './fixtures';

const fields = { title: 'Mail', username: 'me', password: 'pw-1', notes: '' };
const stored = record('r1', { title: 'Mail', fields, updated_at: 't0' });
const v = vault([stored]);
const base = formFromRecord(stored, v);
const mine: RecordForm = { ...base, fields: { ...base.fields, password: 'mine' } };
const synced = (i: number, extra: Record<string, string> = {}) =>
  record('r1', { title: 'Mail', fields: { ...fields, notes: `n${i}`, ...extra }, updated_at: `t${i + 1}` });

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/**
 * The core behind `invoke`: each command answers from its script in turn (the last answer
 * repeats); an Error or string thrown by a script entry is the core's refusal.
 */
function core(script: Record<string, Answer[]>) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const invoke = async <T>(name: string, args: object): Promise<T> => {
    calls.push({ name, args: args as Record<string, unknown> });
    const answers = script[name] ?? [null];
    const n = calls.filter((c) => c.name === name).length;
    const answer = answers[Math.min(n, answers.length) - 1];
    return (typeof answer === 'function' ? answer(args) : answer) as T;
  };
  return { calls, invoke, sent: (name: string) => calls.filter((c) => c.name === name) };
}
const refuse = (message: string) => () => {
  throw message;
};

function page(script: Record<string, Answer[]>, answers: (ConflictChoice | null)[] = []) {
  const c = core(script);
  const status: string[] = [];
  const asked: { labels: string[]; baseUnknown: boolean }[] = [];
  const shown: string[] = [];
  const focused: string[] = [];
  let reloads = 0;
  let stopped = 0;
  const guard = new BusyGuard((m) => status.push(m));
  const deps: RecordSaveDeps = {
    invoke: c.invoke,
    vault: v,
    currentVault: () => v,
    run: (label, work) => guard.run(label, work),
    setStatus: (text) => status.push(text),
    focusField: (key) => focused.push(key),
    ask: async (labels, baseUnknown) => {
      asked.push({ labels, baseUnknown });
      return answers.shift() ?? null;
    },
    autosave: {
      stop: () => stopped++,
      draftId: 'd-auto',
    },
    reloadVault: async () => {
      reloads++;
      return v;
    },
    saved: (id) => shown.push(id),
    savedStatus: () => '记录已加密保存',
  };
  return { ...c, deps, status, asked, shown, focused, reloads: () => reloads, stopped: () => stopped };
}

const editor = (form = mine, extra: Partial<SavingEditor> = {}): SavingEditor => ({
  form,
  draftId: '',
  base,
  ...extra,
});

describe('the editor save against a refusing core', () => {
  it('merges again after "record_changed" and the next round goes through, against the newer record', async () => {
    const p = page({
      get_record_for_edit: [synced(0), synced(1)],
      update_record: [refuse('record_changed: the record changed'), (a: { record: VaultRecord }) => a.record],
    });
    await saveEditor(editor(), p.deps);
    const updates = p.sent('update_record');
    expect(updates.map((u) => u.args.expectedRecord)).toEqual([synced(0), synced(1)]);
    // The second round keeps what the sync wrote meanwhile and the user's own change.
    expect((updates[1].args.record as VaultRecord).fields).toMatchObject({ notes: 'n1', password: 'mine' });
    expect(p.asked).toEqual([]);
    expect(p.status).toEqual(['记录已加密保存']);
    expect(p.shown).toEqual(['r1']);
    expect(p.stopped()).toBe(1);
    expect(p.reloads()).toBe(1);
    expect(p.sent('delete_draft').map((d) => d.args)).toEqual([{ draftId: 'd-auto' }]);
  });

  it('refused on every round: stops after the last, says so and keeps the editor open', async () => {
    const p = page({
      get_record_for_edit: Array.from({ length: MERGE_ATTEMPTS + 1 }, (_, i) => synced(i)),
      update_record: [refuse('record_changed')],
    });
    await saveEditor(editor(), p.deps);
    expect(p.sent('update_record')).toHaveLength(MERGE_ATTEMPTS);
    expect(p.sent('get_record_for_edit')).toHaveLength(MERGE_ATTEMPTS);
    expect(p.status).toEqual(['记录在保存时又被同步修改，请再保存一次']);
    expect(p.shown).toEqual([]);
    expect(p.stopped()).toBe(0);
    expect(p.sent('delete_draft')).toEqual([]);
  });

  it('another refusal of the core ends the save at once', async () => {
    const p = page({ get_record_for_edit: [synced(0)], update_record: [refuse('vault_locked')] });
    await saveEditor(editor(), p.deps);
    expect(p.sent('update_record')).toHaveLength(1);
    expect(p.status).toEqual(['记录保存失败']);
    expect(p.shown).toEqual([]);
    expect(p.reloads()).toBe(0);
  });

  it('a record it cannot read now stops the save before anything is sent', async () => {
    const p = page({ get_record_for_edit: [refuse('record_not_found')] });
    await saveEditor(editor(), p.deps);
    expect(p.sent('update_record')).toEqual([]);
    expect(p.status).toEqual(['记录保存失败：record_not_found']);
  });

  it('a refusal whose re-merge raises a conflict asks by field name; back to the editor sends nothing more', async () => {
    const p = page(
      {
        get_record_for_edit: [synced(0), synced(1, { password: 'synced' })],
        update_record: [refuse('record_changed')],
      },
      [null],
    );
    await saveEditor(editor(), p.deps);
    expect(p.asked).toEqual([{ labels: ['密码'], baseUnknown: false }]);
    expect(p.sent('update_record')).toHaveLength(1);
    expect(p.status).toEqual([]);
  });

  it('the answer to the question is what is sent', async () => {
    const p = page(
      {
        get_record_for_edit: [synced(0, { password: 'synced' })],
        update_record: [(a: { record: VaultRecord }) => a.record],
      },
      ['theirs'],
    );
    await saveEditor(editor(), p.deps);
    expect((p.sent('update_record')[0].args.record as VaultRecord).fields).toMatchObject({ password: 'synced' });
    expect(p.status).toEqual(['记录已加密保存']);
  });

  it('a new record is added without a merge; a form the core would refuse is not sent', async () => {
    const fresh = newRecordForm(v, 'c-web', null);
    const named = { ...fresh, title: 'New', fields: { ...fresh.fields, title: 'New' } };
    const p = page({ add_record: [{ ...stored, id: 'r2' }] });
    await saveEditor(editor(named, { base: null, draftId: 'd-1' }), p.deps);
    expect(p.calls.map((c) => c.name)).toEqual(['add_record', 'delete_draft']);
    expect(p.calls[0].args).not.toHaveProperty('expectedRecord');
    expect(p.shown).toEqual(['r2']);

    const empty = page({});
    await saveEditor(editor(fresh, { base: null }), empty.deps);
    expect(empty.calls).toEqual([]);
    expect(empty.focused).toEqual(['title']);
    expect(empty.status).toHaveLength(1);
  });
});
