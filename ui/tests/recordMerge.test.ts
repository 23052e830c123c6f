import { describe, expect, it } from 'vitest';
import { extraFieldKeys, extraFieldLabel } from '../src/logic/extraFields';
import { changeTemplate, formFromRecord, recordPayload, removeField, type RecordForm } from '../src/logic/recordForm';
import { mergeEdit } from '../src/logic/recordMerge';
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
