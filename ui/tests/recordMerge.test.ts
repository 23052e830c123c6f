import { describe, expect, it } from 'vitest';
import { extraFieldKeys, extraFieldLabel } from '../src/logic/extraFields';
import {
  changeTemplate,
  draftPayload,
  formFromRecord,
  recordPayload,
  removeField,
  resumedEditor,
  type RecordForm,
} from '../src/logic/recordForm';
import {
  MERGE_ATTEMPTS,
  mergeEdit,
  resumeDraft,
  saveAgainstCurrent,
  type ConflictChoice,
  type EditConflict,
} from '../src/logic/recordMerge';
import type { VaultDraft, VaultRecord } from '../src/logic/types';
import { record, serverTemplate, vault, websiteTemplate } from './fixtures';

// An imported login: template fields plus a TOTP secret, a folder and two custom fields.
const loaded = {
  title: 'Mail',
  username: 'me',
  password: 'pw-1',
  notes: '',
  totp: 'JBSWY3DPEHPK3PXP',
  import_folder: 'Work',
  import_工号: 'A10086',
  import_部门: '研发',
  import_field_labels: '{"import_工号":"工号","import_部门":"部门"}',
};

const v = vault([record('r1', { title: 'Mail', fields: loaded })]);
const form = (fields: Record<string, string | undefined>, extra: Partial<RecordForm> = {}): RecordForm => {
  const f = formFromRecord(record('r1', { title: 'Mail', fields: loaded }), v);
  const next = { ...f.fields };
  for (const [k, value] of Object.entries(fields)) {
    if (value === undefined) delete next[k];
    else next[k] = value;
  }
  return { ...f, ...extra, fields: next };
};

describe('an editor save against the record as it is now', () => {
  const base = form({});
  const cases: {
    name: string;
    mine: RecordForm;
    current: RecordForm;
    sent: Record<string, string | undefined>;
    conflicts?: string[];
    theirs?: Record<string, string | undefined>;
  }[] = [
    {
      name: 'an untouched field a sync changed keeps the synced value',
      mine: form({ notes: 'typed' }),
      current: form({ username: 'synced' }),
      sent: { notes: 'typed', username: 'synced' },
    },
    {
      name: 'a touched field the sync left alone is mine',
      mine: form({ username: 'mine' }),
      current: form({ notes: 'synced note' }),
      sent: { username: 'mine', notes: 'synced note' },
    },
    {
      name: 'both changed the same field differently: asked; mine or theirs as chosen',
      mine: form({ username: 'mine' }),
      current: form({ username: 'synced' }),
      sent: { username: 'mine' },
      conflicts: ['username'],
      theirs: { username: 'synced' },
    },
    {
      name: 'both changed it to the same value: no question',
      mine: form({ password: 'pw-2' }),
      current: form({ password: 'pw-2' }),
      sent: { password: 'pw-2' },
    },
    {
      name: 'fields beyond the template go back unchanged',
      mine: form({ notes: 'typed' }),
      current: form({}),
      sent: { totp: loaded.totp, import_工号: 'A10086', import_部门: '研发', import_folder: 'Work' },
    },
    {
      name: 'an explicit removal removes',
      mine: removeField(form({}), 'import_folder'),
      current: form({}),
      sent: { import_folder: undefined, import_工号: 'A10086' },
    },
    {
      name: 'a removal of a field the sync changed is asked',
      mine: removeField(form({}), 'totp'),
      current: form({ totp: 'NEWSECRET' }),
      sent: { totp: undefined },
      conflicts: ['totp'],
      theirs: { totp: 'NEWSECRET' },
    },
    {
      name: 'a field a sync added or removed meanwhile stays as the sync left it',
      mine: form({ notes: 'typed' }),
      current: form({ import_new: 'x', import_部门: undefined }),
      sent: { import_new: 'x', import_部门: undefined, notes: 'typed' },
    },
    {
      name: 'members merge the same way',
      mine: form({}, { favorite: true }),
      current: form({}, { tags: 'synced', title: 'Renamed' }),
      sent: { title: loaded.title },
    },
  ];

  for (const c of cases) {
    it(c.name, () => {
      const merge = mergeEdit(base, c.mine, c.current);
      expect(merge.conflicts.map((x) => x.key)).toEqual(c.conflicts ?? []);
      const out = merge.resolve('mine');
      for (const [k, value] of Object.entries(c.sent)) {
        if (value === undefined) expect(out.fields).not.toHaveProperty(k);
        else expect(out.fields[k]).toBe(value);
      }
      if (c.theirs) {
        const theirs = merge.resolve('theirs');
        for (const [k, value] of Object.entries(c.theirs)) expect(theirs.fields[k]).toBe(value);
      }
    });
  }

  it('members: an untouched one takes the synced value, a touched one mine', () => {
    const out = mergeEdit(base, form({}, { favorite: true }), form({}, { tags: 'synced', title: 'Renamed' })).resolve(
      'mine',
    );
    expect(out).toMatchObject({ favorite: true, tags: 'synced', title: 'Renamed' });
  });

  it('the reminder ids and times come from the record as it is now', () => {
    const out = mergeEdit(base, form({}), form({}, { reminder_ids: ['new'], updated_at: 'later' })).resolve('mine');
    expect(out).toMatchObject({ reminder_ids: ['new'], updated_at: 'later' });
  });
});

describe('fields beyond the template', () => {
  it('are listed apart from the template fields, with the source name as label', () => {
    const keys = extraFieldKeys({ ...loaded, '__quillmar_secret_field_present__:password': '1' }, websiteTemplate);
    expect(keys.sort()).toEqual(['import_folder', 'import_工号', 'import_部门', 'totp'].sort());
    expect(extraFieldLabel(loaded, 'import_工号')).toBe('工号');
    expect(extraFieldLabel(loaded, 'import_folder')).toBe('文件夹');
    expect(extraFieldLabel(loaded, 'import_other')).toBe('import_other');
    expect(extraFieldLabel({ import_field_labels: 'not json' }, 'x')).toBe('x');
  });

  it('are sent back with the template fields, and a template change keeps them', () => {
    const f = form({ notes: 'typed' });
    expect(recordPayload(f, websiteTemplate).fields).toMatchObject({
      notes: 'typed',
      totp: loaded.totp,
      import_工号: 'A10086',
      import_field_labels: loaded.import_field_labels,
    });
    const moved = changeTemplate(
      { ...f, fields: { ...f.fields, url: 'https://x' } },
      websiteTemplate,
      serverTemplate,
      'c-srv',
    );
    // The old template's filled url stays beyond the new one, as does what lay beyond before.
    expect(moved.fields).toHaveProperty('url', 'https://x');
    expect(moved.removed_fields).toEqual([]);
    expect(moved.fields).toMatchObject({ totp: loaded.totp, import_部门: '研发', username: 'me' });
  });
});

// The page's save of an edit, with the core's answers scripted: each save reads the record as it is
// now, may ask, and sends the merged form with the record it merged against.
function scriptedSave(records: VaultRecord[], answers: (ConflictChoice | null)[] = []) {
  const asked: { keys: string[]; baseUnknown: boolean }[] = [];
  // Per question: whether it comes again after a save the vault refused as changed meanwhile.
  const again: boolean[] = [];
  const sent: { form: RecordForm; expected: VaultRecord }[] = [];
  let read = 0;
  // The stored record at the time of each read; a save is refused when it changed since.
  const deps = {
    current: async () => {
      const record = records[Math.min(read++, records.length - 1)];
      return { record, form: formFromRecord(record, v) };
    },
    ask: async (conflicts: EditConflict[], baseUnknown: boolean, askedAgain = false) => {
      asked.push({ keys: conflicts.map((c) => c.key), baseUnknown });
      again.push(askedAgain);
      return answers.shift() ?? null;
    },
    save: async (form: RecordForm, expected: VaultRecord) => {
      sent.push({ form, expected });
      return records[Math.min(read, records.length - 1)] === expected ? ('saved' as const) : ('changed' as const);
    },
  };
  return { deps, asked, sent, again };
}

describe('a resumed draft', () => {
  const stored = record('r1', { title: 'Mail', fields: loaded, updated_at: '2025-01-01T00:00:00Z' });
  const synced = record('r1', {
    title: 'Mail',
    fields: { ...loaded, username: 'synced' },
    updated_at: '2025-01-02T00:00:00Z',
  });
  const draftOf = (base: VaultRecord | null): VaultDraft => ({
    id: 'd1',
    source_record_id: 'r1',
    category_id: stored.category_id,
    template_id: stored.template_id,
    project_id: '',
    title: 'Mail',
    fields: { ...loaded, password: 'mine' },
    favorite: false,
    tags: [],
    reminder_enabled: false,
    reminder: null,
    created_at: '',
    updated_at: '',
    ...(base ? { base } : {}),
  });

  it('keeps the record its editor loaded, for an edit only', () => {
    const f = formFromRecord(stored, v);
    expect(draftPayload(f, 'd1', websiteTemplate, new Date(), stored).base).toBe(stored);
    expect(draftPayload({ ...f, id: '' }, 'd1', websiteTemplate, new Date(), stored).base).toBeNull();
  });

  it('changes only what the user changed: a field a sync changed meanwhile keeps the synced value', async () => {
    const resumed = resumedEditor(draftOf(stored), vault([synced]));
    expect(resumed.loaded).toBe(stored);
    const { deps, asked, sent } = scriptedSave([synced]);
    expect(await saveAgainstCurrent(resumed.base, resumed.form, deps)).toBe('saved');
    expect(asked).toEqual([]);
    expect(sent).toHaveLength(1);
    expect(sent[0].form.fields).toMatchObject({ username: 'synced', password: 'mine' });
    expect(sent[0].expected).toBe(synced);
  });

  it('shows the current value of every field the user did not touch, and says which', async () => {
    // The other computer changed the user name, the title and the notes; the user changed the password.
    const changed = record('r1', {
      title: 'Mail (work)',
      fields: { ...loaded, title: 'Mail (work)', username: 'synced', notes: 'from the other computer' },
      updated_at: '2025-01-02T00:00:00Z',
    });
    const { editor, status } = resumeDraft(draftOf(stored), vault([changed]), changed);
    expect(editor.form.fields).toMatchObject({
      username: 'synced',
      notes: 'from the other computer',
      title: 'Mail (work)',
      password: 'mine',
    });
    expect(editor.form.title).toBe('Mail (work)');
    expect(status).toBe('未完成内容已恢复到编辑器；你未改动的「标题」「用户名」「备注」已换成另一台设备同步后的内容');
    // Saved as it stands: nothing to ask, the user's password and the synced values.
    const { deps, asked, sent } = scriptedSave([changed]);
    expect(await saveAgainstCurrent(editor.base, editor.form, deps)).toBe('saved');
    expect(asked).toEqual([]);
    expect(sent[0].form.fields).toMatchObject({ username: 'synced', password: 'mine' });
    // A draft saved again from here merges against what the editor now shows.
    expect(editor.loaded?.fields).toMatchObject({ username: 'synced', password: 'pw-1' });

    // Nothing changed meanwhile: the draft as it was, and the plain status.
    const same = resumeDraft(draftOf(stored), vault([stored]), stored);
    expect(same.editor.form.fields).toMatchObject({ username: 'me', password: 'mine' });
    expect(same.status).toBe('未完成内容已恢复到编辑器');
  });

  it('without the loaded record (an older draft) asks about every value that differs', async () => {
    const resumed = resumedEditor(draftOf(null), vault([synced]));
    expect(resumed.base).toBeNull();
    const mine = scriptedSave([synced], ['mine']);
    expect(await saveAgainstCurrent(resumed.base, resumed.form, mine.deps)).toBe('saved');
    expect(mine.asked).toEqual([{ keys: ['username', 'password'], baseUnknown: true }]);
    expect(mine.sent[0].form.fields).toMatchObject({ username: 'me', password: 'mine' });

    const theirs = scriptedSave([synced], ['theirs']);
    await saveAgainstCurrent(resumed.base, resumed.form, theirs.deps);
    expect(theirs.sent[0].form.fields).toMatchObject({ username: 'synced', password: 'pw-1' });

    const back = scriptedSave([synced], [null]);
    expect(await saveAgainstCurrent(resumed.base, resumed.form, back.deps)).toBe('cancelled');
    expect(back.sent).toEqual([]);
  });
});

describe('the save after the conflict question', () => {
  const stored = record('r1', { title: 'Mail', fields: loaded, updated_at: 't0' });
  const before = record('r1', { title: 'Mail', fields: { ...loaded, password: 'synced' }, updated_at: 't1' });
  const meanwhile = record('r1', {
    title: 'Mail',
    fields: { ...loaded, password: 'synced', notes: 'synced while asked' },
    updated_at: 't2',
  });
  const base = formFromRecord(stored, v);
  const mine = { ...base, fields: { ...base.fields, password: 'mine' } };

  it('names the record it merged against, and merges again when that changed meanwhile', async () => {
    const { deps, asked, sent, again } = scriptedSave([before, meanwhile], ['mine', 'mine']);
    expect(await saveAgainstCurrent(base, mine, deps)).toBe('saved');
    expect(sent.map((x) => x.expected)).toEqual([before, meanwhile]);
    // The answer's first save would have written the note back; the one that went through keeps it.
    expect(sent[1].form.fields).toMatchObject({ password: 'mine', notes: 'synced while asked' });
    expect(asked.map((a) => a.keys)).toEqual([['password'], ['password']]);
    // The second question is told that it comes again, and why.
    expect(again).toEqual([false, true]);
  });

  it('gives up after a few rounds rather than loop', async () => {
    const rounds = Array.from({ length: MERGE_ATTEMPTS + 1 }, (_, i) =>
      record('r1', { title: 'Mail', fields: { ...loaded, notes: `n${i}` }, updated_at: `t${i}` }),
    );
    // Every save finds the record changed again.
    const { deps, sent } = scriptedSave(rounds);
    expect(await saveAgainstCurrent(base, mine, deps)).toBe('changed');
    expect(sent).toHaveLength(MERGE_ATTEMPTS);
  });
});
