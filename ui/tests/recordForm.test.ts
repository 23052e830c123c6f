import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  categoryDialogChoice,
  categoryIcon,
  fnv1aHue,
  guessCategoryIcon,
  templateAndCategory,
  templateColors,
  templateForCategory,
  templateTypeLabel,
} from '../src/logic/catalog';
import { DraftAutosave } from '../src/logic/draftAutosave';
import { checkNewMasterPassword } from '../src/logic/masterPassword';
import {
  changeCategory,
  changeTemplate,
  draftPayload,
  formFingerprint,
  formFromRecord,
  movedSecrets,
  newRecordForm,
  recordPayload,
  removeField,
  setFormField,
  validateForm,
  type RecordForm,
} from '../src/logic/recordForm';
import { trayReminderStatus } from '../src/logic/reminders';
import type { VaultDraft } from '../src/logic/types';
import { extraFieldKeys, extraFieldLabel, FIELD_LABELS_KEY } from '../src/logic/extraFields';
import { mergeEdit } from '../src/logic/recordMerge';
import { category, field, freeTextTemplate, record, serverTemplate, vault, websiteTemplate } from './fixtures';

describe('new record and template changes', () => {
  it('starts from the selected category and its template', () => {
    const v = vault();
    expect(newRecordForm(v, 'c-srv', 'p1')).toMatchObject({
      category_id: 'c-srv',
      template_id: 't-srv',
      project_id: 'p1',
    });
    // Categories come sorted by sort_order: the first is 网站.
    expect(newRecordForm(v, 'nope', null)).toMatchObject({
      category_id: 'c-web',
      template_id: 't-web',
      project_id: '',
    });
    const free = newRecordForm(v, 'c-txt', null);
    expect(free.template_id).toBe('t-txt');
    expect(free.fields).toEqual({ title: '', content: '', sensitive_content: 'true' });
  });

  it('a category default template wins; an unknown name maps to the custom template, else the first', () => {
    const v = vault();
    expect(templateForCategory(v, category('x', '服务器', 't-web'))?.id).toBe('t-web');
    expect(templateForCategory(v, category('x', '杂项'))?.id).toBe('t-web');
  });

  it('a website-to-server change keeps the title, the shared fields, and the rest beyond the template', () => {
    const form = newRecordForm(vault(), 'c-web', null);
    const filled: RecordForm = {
      ...form,
      title: 'Box',
      fields: { ...form.fields, title: 'Box', url: 'https://x', username: 'root', password: 'pw' },
    };
    const changed = changeTemplate(filled, websiteTemplate, serverTemplate, 'c-srv');
    expect(changed.title).toBe('Box');
    expect(changed.fields).toEqual({
      title: 'Box',
      host: '',
      username: 'root',
      password: 'pw',
      expire_at: '',
      notes: '',
      // The filled url the server template lacks stays, under its old label; the empty notes of
      // the old template are not carried twice.
      url: 'https://x',
      import_field_labels: JSON.stringify({ url: '网址' }),
    });
    expect(changed).toMatchObject({ template_id: 't-srv', category_id: 'c-srv', left_template: ['url'] });
    expect(changed.removed_fields).toEqual([]);
  });

  it('a change to a template without the secrets keeps every value, the secrets masked, and says so', () => {
    const custom = {
      ...freeTextTemplate,
      id: 't-custom',
      type: 'custom_template',
      fields: freeTextTemplate.fields.filter((f) => f.key !== 'sensitive_content'),
    };
    const sshKey = '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----\n';
    const server = {
      ...serverTemplate,
      fields: [...serverTemplate.fields, field('ssh_private_key', 'SSH 私钥', 'textarea', { sensitive: true })],
    };
    const start = formFromRecord(
      record('r1', {
        template_id: 't-srv',
        fields: {
          title: 'db-1',
          host: '10.0.0.5',
          username: 'root',
          password: 'pw',
          ssh_private_key: sshKey,
          notes: '',
        },
      }),
      { ...vault(), templates: [server, custom] },
    );
    const moved = changeTemplate(start, server, custom, 'c-company');
    for (const [key, value] of Object.entries({
      host: '10.0.0.5',
      username: 'root',
      password: 'pw',
      ssh_private_key: sshKey,
    }))
      expect(moved.fields[key]).toBe(value);
    expect(moved.left_template).toEqual(['host', 'username', 'password', 'ssh_private_key']);
    expect(moved.secret_extra).toEqual(['password', 'ssh_private_key']);
    expect(extraFieldLabel(moved.fields, 'ssh_private_key')).toBe('SSH 私钥');
    expect(recordPayload(moved, custom).fields).toMatchObject({
      password: 'pw',
      ssh_private_key: sshKey,
      host: '10.0.0.5',
    });

    // Back again: the fields are the template's own once more, nothing left to tell.
    const back = changeTemplate(moved, custom, server, 'c-srv');
    expect(back.fields).toMatchObject({ password: 'pw', ssh_private_key: sshKey, host: '10.0.0.5' });
    expect(back.left_template).toEqual([]);
    expect(back.secret_extra).toEqual([]);

    // A removal on purpose takes the field off the notice too.
    const removed = removeField(moved, 'host');
    expect(removed.left_template).toEqual(['username', 'password', 'ssh_private_key']);
    // (The expiry date and notes the change emptied are removed too.)
    expect(removed.removed_fields).toEqual(['expire_at', 'notes', 'host']);
  });
});

describe('a category change moves the record and nothing else', () => {
  const serverRecord = record('s1', {
    category_id: 'c-srv',
    template_id: 't-srv',
    fields: { title: 'db-1', host: '10.0.0.5', username: 'root', password: 'pw', expire_at: '', notes: '' },
  });
  const imported = record('i1', {
    fields: { title: 'Mail', url: 'https://m', import_工号: 'A1', import_field_labels: '{"import_工号":"工号"}' },
  });
  // A category whose default template is another one: an edit still keeps its own.
  const v = {
    ...vault([serverRecord, imported]),
    categories: [...vault().categories, category('c-co', '公司资料', 't-txt')],
  };

  it.each([
    ['a server record to 网站', serverRecord, 'c-web'],
    ['a server record to a category of another default template', serverRecord, 'c-co'],
    ['an imported record with its labels', imported, 'c-txt'],
  ])('%s keeps template, fields, their order and labels', (_name, stored, categoryId) => {
    const start = formFromRecord(stored, v);
    const moved = changeCategory(start, v, categoryId);
    expect(moved.category_id).toBe(categoryId);
    expect(moved.template_id).toBe(stored.template_id);
    expect(Object.entries(moved.fields)).toEqual(Object.entries(start.fields));
    expect(moved.removed_fields).toEqual([]);
    expect(moved.left_template ?? []).toEqual([]);
    const template = v.templates.find((t) => t.id === stored.template_id);
    expect(recordPayload(moved, template).fields).toEqual(recordPayload(start, template).fields);
  });

  it('a new record takes the category template, with its defaults: a free-text note starts sensitive', () => {
    const fresh = newRecordForm(v, 'c-web', null);
    const note = changeCategory(fresh, v, 'c-co');
    expect(note).toMatchObject({ category_id: 'c-co', template_id: 't-txt' });
    expect(note.fields).toEqual({ title: '', content: '', sensitive_content: 'true' });
    // Picked from the template list the same way.
    const picked = changeTemplate(fresh, websiteTemplate, freeTextTemplate);
    expect(picked.fields.sensitive_content).toBe('true');
    // A value the form already holds for the key stays the user's.
    const unticked = { ...note, fields: { ...note.fields, sensitive_content: 'false' } };
    expect(changeTemplate(unticked, freeTextTemplate, freeTextTemplate).fields.sensitive_content).toBe('false');
  });

  it('a default the user never touched goes with its template; what the user typed or saved stays', () => {
    const fresh = newRecordForm(v, 'c-web', null);
    // 网站 → 其他 → 网站 without typing: the record is a plain website record again.
    const passed = changeCategory(changeCategory(fresh, v, 'c-txt'), v, 'c-web');
    expect(passed.fields).toEqual(fresh.fields);
    expect(passed.fields).not.toHaveProperty(FIELD_LABELS_KEY);
    expect(passed.left_template ?? []).toEqual([]);
    expect(recordPayload(passed, websiteTemplate).fields).toEqual(recordPayload(fresh, websiteTemplate).fields);

    // The same box ticked off and on again by the user is the user's choice: it stays.
    const note = changeCategory(fresh, v, 'c-txt');
    const retyped = setFormField(setFormField(note, 'sensitive_content', 'false'), 'sensitive_content', 'true');
    const kept = changeCategory(retyped, v, 'c-web');
    expect(kept.fields.sensitive_content).toBe('true');
    expect(kept.left_template).toContain('sensitive_content');
    // Typed content stays beyond the template while the untouched box goes.
    const typed = changeCategory(setFormField(note, 'content', 'door 4729'), v, 'c-web');
    expect(typed.fields.content).toBe('door 4729');
    expect(typed.fields).not.toHaveProperty('sensitive_content');

    // A stored note's flag is what the user saved: an edit to another template keeps it.
    const stored = record('n1', {
      category_id: 'c-txt',
      template_id: 't-txt',
      fields: { title: 'n', content: '', sensitive_content: 'true' },
    });
    const edited = changeTemplate(formFromRecord(stored, v), freeTextTemplate, websiteTemplate);
    expect(edited.fields.sensitive_content).toBe('true');
    // While a default the change itself brought in goes again on the way back.
    const there = changeTemplate(formFromRecord(serverRecord, v), serverTemplate, freeTextTemplate);
    expect(there.fields.sensitive_content).toBe('true');
    const back = changeTemplate(there, freeTextTemplate, serverTemplate);
    expect(back.fields).not.toHaveProperty('sensitive_content');
    expect(back.fields).not.toHaveProperty(FIELD_LABELS_KEY);
  });

  it('a template change and back leaves no internal label key and no emptied field behind', () => {
    const custom = {
      ...freeTextTemplate,
      id: 't-custom',
      type: 'custom_template',
      fields: freeTextTemplate.fields.slice(0, 2),
    };
    const data = { ...v, templates: [...v.templates, custom] };
    const start = formFromRecord(serverRecord, data);
    const away = changeTemplate(start, serverTemplate, custom);
    expect(away.fields[FIELD_LABELS_KEY]).toBeDefined();
    // The emptied expiry date and notes the custom template lacks are removed, not left empty.
    expect(away.removed_fields).toEqual(expect.arrayContaining(['expire_at', 'notes']));
    const merged = mergeEdit(start, away, start).resolve('mine');
    expect(merged.fields).not.toHaveProperty('expire_at');
    expect(merged.fields).not.toHaveProperty('notes');
    expect(extraFieldKeys(merged.fields, custom).every((k) => merged.fields[k].trim() !== '')).toBe(true);

    const back = changeTemplate(away, custom, serverTemplate);
    expect(back.fields).not.toHaveProperty(FIELD_LABELS_KEY);
    expect(recordPayload(back, serverTemplate).fields).not.toHaveProperty(FIELD_LABELS_KEY);
    expect(extraFieldKeys(back.fields, serverTemplate)).toEqual([]);
    // A record saved away and edited again: its label key goes once every field is back in the template.
    const saved = formFromRecord(
      record('s1', {
        ...serverRecord,
        template_id: 't-custom',
        fields: recordPayload(away, custom).fields as Record<string, string>,
      }),
      data,
    );
    const again = changeTemplate(saved, custom, serverTemplate);
    expect(again.fields).not.toHaveProperty(FIELD_LABELS_KEY);
    expect(again.removed_fields).toContain(FIELD_LABELS_KEY);
    expect(mergeEdit(saved, again, saved).resolve('mine').fields).not.toHaveProperty(FIELD_LABELS_KEY);
  });

  it('a new record names the secrets its template change moved beyond the template, for the core to stamp', () => {
    const vaultTemplate = {
      ...freeTextTemplate,
      id: 't-keys',
      type: 'custom_template',
      fields: [field('title', '标题'), field('api_token', '令牌', 'text', { sensitive: true })],
    };
    const data = { ...v, templates: [...v.templates, vaultTemplate] };
    const fresh = {
      ...newRecordForm(data, 'c-web', null),
      template_id: 't-keys',
      fields: { title: 'x', api_token: 'tok' },
    };
    const moved = changeTemplate(fresh, vaultTemplate, websiteTemplate);
    expect(movedSecrets(moved)).toEqual(['api_token']);
    expect(movedSecrets(changeTemplate(moved, websiteTemplate, vaultTemplate))).toEqual([]);
  });
});

describe('saving a record', () => {
  it('checks category, template, title and required fields in that order', () => {
    const v = vault();
    const form = newRecordForm(v, 'c-web', null);
    expect(validateForm({ ...form, category_id: '' }, v)?.message).toBe('请选择类目');
    expect(validateForm({ ...form, template_id: '' }, v)?.message).toBe('请选择模板');
    expect(validateForm(form, v)).toEqual({ message: '标题不能为空', fieldKey: 'title' });
    const strict = {
      ...websiteTemplate,
      id: 't-strict',
      fields: [...websiteTemplate.fields.map((f) => (f.key === 'url' ? { ...f, required: true } : f))],
    };
    const v2 = { ...v, templates: [...v.templates, strict] };
    expect(validateForm({ ...form, template_id: 't-strict', fields: { ...form.fields, title: 'A' } }, v2)).toEqual({
      message: '网址不能为空',
      fieldKey: 'url',
    });
  });

  it('refuses a date that is not a calendar date and keeps what was typed', () => {
    const v = vault();
    const form = { ...newRecordForm(v, 'c-srv', null), template_id: 't-srv' };
    const cases: [string, boolean][] = [
      ['2025-02-30', false],
      ['3/4/2025', false],
      ['2025-13-01', false],
      ['明天', false],
      ['2024-02-29', true],
      ['2025/3/4', true],
      ['', true],
    ];
    for (const [date, valid] of cases) {
      const typed = { ...form, fields: { ...form.fields, title: 'Box', host: 'h', expire_at: date } };
      const problem = validateForm(typed, v);
      expect(problem, date).toEqual(
        valid ? null : { message: '请按 年-月-日 填写一个有效日期', fieldKey: 'expire_at' },
      );
      expect(typed.fields.expire_at).toBe(date);
    }
  });

  it('sends the template fields and those beyond it, split tags and an expiry reminder when a date is set', () => {
    const form: RecordForm = {
      ...newRecordForm(vault(), 'c-srv', null),
      fields: { title: ' Box ', host: 'h', expire_at: '2026-09-01', stray: 'x' },
      tags: ' a, ,b ,',
    };
    const payload = recordPayload(form, serverTemplate);
    expect(payload).toMatchObject({
      title: 'Box',
      fields: { title: 'Box', host: 'h', username: '', password: '', expire_at: '2026-09-01', notes: '', stray: 'x' },
      tags: ['a', 'b'],
      reminder_enabled: true,
      reminder: {
        enabled: true,
        title: 'Box 到期提醒',
        remind_at: '2026-09-01T00:00:00Z',
        advance_days: [30, 7, 1],
        notify_in_app: true,
        notify_telegram: false,
        message_template: '记录即将到期，请检查续费。',
      },
    });
    expect(payload).not.toHaveProperty('id');
    const plain = recordPayload({ ...form, fields: { title: 'Box' } }, serverTemplate);
    expect(plain).toMatchObject({ reminder_enabled: false, reminder: null });
  });

  it.each([
    ['an edit of another field keeps the stored reminder', { host: 'h2' }, null],
    ['a new expiry date sends the new reminder', { expire_at: '2027-01-01' }, '2027-01-01T00:00:00Z'],
    ['a new title sends the reminder under it', { title: 'Crate' }, '2026-09-01T00:00:00Z'],
  ])('%s', (_name, change, remindAt) => {
    const loaded: RecordForm = {
      ...newRecordForm(vault(), 'c-srv', null),
      id: 'r1',
      fields: { title: 'Box', host: 'h', expire_at: '2026-09-01' },
    };
    const edited: RecordForm = { ...loaded, fields: { ...loaded.fields, ...change } };
    const payload = recordPayload(edited, serverTemplate, { form: loaded, template: serverTemplate });
    expect(payload.reminder_enabled).toBe(true);
    if (remindAt === null) {
      expect(payload.reminder).toBeNull();
    } else {
      expect(payload.reminder).toMatchObject({ remind_at: remindAt });
    }
  });

  it('an edit carries id, reminder ids and time stamps', () => {
    const v = vault([
      record('r1', {
        reminder_ids: ['rem'],
        fields: { title: 'r1', password: '', '__quillmar_secret_field_present__:password': '1' },
      }),
    ]);
    const form = formFromRecord(v.records[0], v);
    expect(form.fields).not.toHaveProperty('__quillmar_secret_field_present__:password');
    expect(recordPayload(form, websiteTemplate)).toMatchObject({
      id: 'r1',
      reminder_ids: ['rem'],
      created_at: '2026-01-01T00:00:00Z',
    });
  });
});

describe('draft autosave', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const setup = (startFields: Record<string, string> = { title: 'A', password: '' }) => {
    const start: RecordForm = { ...newRecordForm(vault(), 'c-web', null), id: 'r1', fields: { ...startFields } };
    let form = start;
    const startPrint = formFingerprint(start);
    const calls: string[] = [];
    const statuses: string[] = [];
    let saveImpl = async (id: string, f: RecordForm): Promise<VaultDraft> =>
      draftPayload(f, id || 'd1', websiteTemplate);
    const saver = new DraftAutosave({
      form: () => form,
      startFingerprint: () => startPrint,
      isBusy: () => false,
      saveDraft: (id, f) => {
        calls.push(`save:${id}`);
        return saveImpl(id, f);
      },
      deleteDraft: async (id) => {
        calls.push(`delete:${id}`);
      },
      setStatus: (s) => statuses.push(s),
    });
    return {
      saver,
      calls,
      statuses,
      edit: (fields: Record<string, string>) => {
        form = { ...form, fields: { ...form.fields, ...fields } };
        saver.changed();
      },
      failWith: (e: string) => {
        saveImpl = async () => {
          throw e;
        };
      },
    };
  };

  it('saves 2 s after the last change, not before', async () => {
    const { edit, calls, statuses } = setup();
    edit({ password: 'x' });
    await vi.advanceTimersByTimeAsync(1500);
    edit({ password: 'xy' });
    await vi.advanceTimersByTimeAsync(1999);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toEqual(['save:']);
    expect(statuses).toEqual(['未完成内容已加密保存']);
  });

  it('undoing every change deletes the draft an earlier change saved', async () => {
    const { saver, edit, calls, statuses } = setup();
    edit({ password: 'x' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(saver.draftId).toBe('d1');
    edit({ password: '' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toEqual(['save:', 'delete:d1']);
    expect(statuses.at(-1)).toBe('修改已撤回，未完成记录已清除');
    expect(saver.draftId).toBe('');
  });

  it('maps save errors', async () => {
    const a = setup();
    a.failWith('内容与原记录一致，不保存未完成记录');
    a.edit({ password: 'x' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(a.statuses).toEqual([]);
    const b = setup();
    b.failWith('空白内容不会保存到未完成记录');
    b.edit({ password: 'x' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(b.statuses).toEqual([]);
    const c = setup();
    c.failWith('保存保险箱失败');
    c.edit({ password: 'x' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(c.statuses).toEqual(['未完成内容自动保存失败，请先保持当前页面']);
  });
});

describe('catalog helpers', () => {
  it('guesses icons by name, then by template type', () => {
    expect(guessCategoryIcon('我的网站们', '')).toBe('globe');
    expect(guessCategoryIcon('公司个人', '')).toBe('building');
    expect(guessCategoryIcon('杂项', 'mnemonic')).toBe('wallet');
    expect(guessCategoryIcon('杂项', 'bank_card')).toBe('user');
    expect(guessCategoryIcon('杂项', 'api_key')).toBe('key');
    expect(guessCategoryIcon('杂项', 'wifi')).toBe('record');
    expect(guessCategoryIcon('杂项', '')).toBe('tag');
    expect(categoryIcon({ ...category('x', '网站'), icon: 'cloud' }, [])).toBe('cloud');
  });

  it('mixes valid colours toward white and hashes the rest', () => {
    expect(templateColors({ id: 'x', type: 'website', color: '#4f6df5' })).toEqual({
      color: '#4F6DF5',
      border: '#C7D0FC',
      soft: '#F1F3FE',
    });
    expect(fnv1aHue('')).toBe(Math.abs(2166136261 | 0) % 360);
    const hashed = templateColors({ id: 'abc', type: '', color: 'blue' });
    expect(hashed.color).toBe(`hsl(${fnv1aHue('abc')} 68% 44%)`);
    expect(templateColors({ id: '', type: '', color: '' }).color).toBe(
      `hsl(${fnv1aHue('quillmar-default-template')} 68% 44%)`,
    );
  });

  it('names template types in Chinese, never by their internal keys', () => {
    expect(
      ['website', 'server', 'wallet_private_key', 'custom_template', 'custom', ' wifi ', 'made_up'].map(
        templateTypeLabel,
      ),
    ).toEqual(['网站', '服务器', '钱包私钥', '自定义模板', '自定义', 'WiFi', '自定义']);
  });

  it('shows a template and a category of the same name once', () => {
    expect(templateAndCategory('服务器', '服务器')).toBe('服务器');
    expect(templateAndCategory('网站登录', '网站')).toBe('网站登录 · 网站');
  });
});

describe('new category dialog', () => {
  // The first template of the list is the website one, as in a new vault.
  const custom = { ...serverTemplate, id: 't-custom', name: '自定义模板', type: 'custom_template' };
  const templates = [websiteTemplate, serverTemplate, custom];
  const none = { templateId: '', icon: '' };

  it.each([
    ['', 't-custom', 'tag'],
    ['测试类目', 't-custom', 'tag'],
    ['服务器', 't-srv', 'server'],
    ['网站', 't-web', 'globe'],
    ['我的网站们', 't-custom', 'globe'],
  ])('%j starts with template %s and icon %s', (name, templateId, icon) => {
    expect(categoryDialogChoice(name, templates, none)).toEqual({ templateId, icon });
  });

  it('keeps what the user picked, and guesses from a picked template', () => {
    expect(categoryDialogChoice('测试类目', templates, { templateId: 't-srv', icon: '' })).toEqual({
      templateId: 't-srv',
      icon: 'server',
    });
    expect(categoryDialogChoice('网站', templates, { templateId: '', icon: 'cloud' })).toEqual({
      templateId: 't-web',
      icon: 'cloud',
    });
    expect(categoryDialogChoice('测试', templates, { templateId: '', icon: 'no-such-icon' }).icon).toBe('tag');
  });
});

describe('tray reminder status', () => {
  it('counts stored and automatic expiry reminders', () => {
    const v = vault([
      record('due', { template_id: 't-srv', fields: { expire_at: '2026-01-01' } }),
      record('next', { template_id: 't-srv', fields: { expire_at: '2026-12-01' } }),
      record('own', { template_id: 't-srv', fields: { expire_at: '2026-02-01' }, reminder_ids: ['r-own'] }),
    ]);
    v.reminders = [
      {
        id: 'r-own',
        record_id: 'own',
        enabled: true,
        title: '',
        remind_at: '2026-11-01T00:00:00Z',
        repeat: 'none',
        advance_days: [],
        notify_in_app: true,
        notify_telegram: false,
        message_template: '',
      },
      {
        id: 'r-off',
        record_id: 'x',
        enabled: false,
        title: '',
        remind_at: '2026-01-01T00:00:00Z',
        repeat: 'none',
        advance_days: [],
        notify_in_app: true,
        notify_telegram: false,
        message_template: '',
      },
      {
        id: 'r-bad',
        record_id: 'y',
        enabled: true,
        title: '',
        remind_at: 'soon',
        repeat: 'none',
        advance_days: [],
        notify_in_app: true,
        notify_telegram: false,
        message_template: '',
      },
    ];
    expect(trayReminderStatus(v, new Date('2026-06-01T00:00:00Z'))).toEqual({ due_count: 1, next_at: '2026-11-01' });
    expect(trayReminderStatus(null, new Date())).toEqual({ due_count: 0, next_at: '' });
  });
});

describe('master password rules for a new vault', () => {
  it.each([
    ['short', '主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。'],
    [' leading-space-pass', '主密码首尾不能包含空格。'],
    ['MyQuillmarVault#2026', '主密码包含常见弱密码片段，请换成更随机的长口令。'],
    ['abababababababab', '主密码重复字符太多，请使用更随机的内容。'],
    ['abcdefghijklmnop', '主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。'],
    ['Abcdefghijklmno7', null],
    ['abcdefghijklmnopqrs7', null],
    ['lake tiger opal wind', null],
    ['湖泊老虎蛋白石的风吹过来了', '主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。'],
  ])('%j', (password, expected) => {
    expect(checkNewMasterPassword(password)).toBe(expected);
  });
});
