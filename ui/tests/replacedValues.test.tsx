// The values a sync replaced: what the page reads of the core's list, what it draws, and the
// commands behind 取回 and 忽略.
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import {
  dismissReplacedValue,
  readReplacedValues,
  replacedEntryText,
  notTakenBackText,
  replacedErrorText,
  replacedNoticeText,
  takeBackReplacedValue,
  takenBackText,
  type ReplacedValue,
} from '../src/logic/replacedValues';
import { ReplacedValuesList, ReplacedValuesNotice } from '../src/views/frame/ReplacedValues';

const answer = [
  {
    id: 'e-1',
    recordId: 'r-1',
    recordTitle: '邮箱',
    recordPresent: true,
    field: 'password',
    fieldLabel: '密码',
    value: null,
    winnerDeviceId: '0b5f2c1e-1111-4222-8333-444455556666',
    changedAt: '2025-03-04T05:06:08Z',
    replacedAt: '2025-03-04T05:07:00Z',
  },
  {
    id: 'e-2',
    recordId: 'r-2',
    recordTitle: '',
    recordPresent: false,
    field: 'username',
    fieldLabel: '',
    value: 'alice-a',
    winnerDeviceId: '',
    changedAt: '',
    replacedAt: '2025-03-04T05:07:00Z',
  },
];

describe('the list of replaced values', () => {
  it('reads each entry and skips what is no entry', () => {
    const list = readReplacedValues([...answer, null, { id: '' }, 'x']);
    expect(list.map((e) => e.id)).toEqual(['e-1', 'e-2']);
    expect(list[0].value).toBeNull();
    // A field without a label is named by its key.
    expect(list[1].fieldLabel).toBe('username');
    expect(readReplacedValues({ not: 'a list' })).toEqual([]);
  });

  it.each([
    [0, ''],
    [1, '同步时，另一台电脑的修改替换或删除了本机保存的 1 个值，可以查看并取回'],
    [3, '同步时，另一台电脑的修改替换或删除了本机保存的 3 个值，可以查看并取回'],
  ])('a notice for %i values', (count, text) => {
    expect(replacedNoticeText(count)).toBe(text);
  });

  it('names the record, the field, the other computer and when', () => {
    const [secret, gone] = readReplacedValues(answer);
    const line = replacedEntryText(secret);
    expect(line).toContain('「邮箱」的密码');
    expect(line).toContain('另一台电脑（0b5f2c1e）');
    expect(line).toContain('2025');
    expect(replacedEntryText(gone)).toBe('已不在保险箱中的记录的username：本机保存的值被另一台电脑的修改替换');
  });

  it('draws 取回 and 忽略 for each entry, never a secret, and no take-back for a record that is gone', () => {
    const entries = readReplacedValues(answer);
    const html = renderToStaticMarkup(
      <ReplacedValuesList entries={entries} busy={false} error="" onTakeBack={() => {}} onDismiss={() => {}} />,
    );
    expect(html.match(/>取回</g)).toHaveLength(2);
    expect(html.match(/>忽略</g)).toHaveLength(2);
    expect(html).toContain('本机保存的值属于机密内容，不在此显示');
    expect(html).toContain('本机保存的值：alice-a');
    // The second entry's take-back is disabled.
    const second = html.slice(html.indexOf('data-entry-id="e-2"'));
    expect(second).toMatch(/<button[^>]*disabled=""[^>]*>取回</);
    const first = html.slice(html.indexOf('data-entry-id="e-1"'), html.indexOf('data-entry-id="e-2"'));
    expect(first).not.toMatch(/disabled/);
  });

  it('shows the notice only while values are listed', () => {
    expect(renderToStaticMarkup(<ReplacedValuesNotice count={0} onOpen={() => {}} />)).toBe('');
    const html = renderToStaticMarkup(<ReplacedValuesNotice count={2} onOpen={() => {}} />);
    expect(html).toContain('2 个值');
    expect(html).toContain('>查看<');
  });
});

// Beyond a record's replaced field: a category's and a template's texts, a field the other computer
// removed, a record it moved into the bin, and a category that is gone.
const beyond = readReplacedValues([
  {
    ...answer[1],
    id: 'c-1',
    kind: 'category',
    recordId: 'cat-1',
    recordTitle: '网站',
    recordPresent: true,
    field: 'name',
    fieldLabel: '名称',
    value: '网址',
  },
  {
    ...answer[1],
    id: 't-1',
    kind: 'template',
    recordId: 'tpl-1',
    recordTitle: '登录',
    recordPresent: true,
    field: 'fields/user/label',
    fieldLabel: '字段「账号」的名称',
    value: '用户',
  },
  {
    ...answer[0],
    id: 'f-1',
    recordPresent: true,
    removed: true,
    field: 'username',
    fieldLabel: '用户名',
    value: 'alice-a',
  },
  { ...answer[0], id: 'b-1', recordPresent: true, removed: true, inBin: true, field: '', fieldLabel: '', value: null },
  {
    ...answer[1],
    id: 'c-2',
    kind: 'category',
    recordTitle: '',
    recordPresent: false,
    field: 'name',
    fieldLabel: '名称',
    value: '旧类目',
  },
]);

describe('values beyond a record field', () => {
  it('reads the kind, the removal and the bin, a record by default', () => {
    expect(beyond.map((e) => [e.kind, e.removed, e.inBin])).toEqual([
      ['category', false, false],
      ['template', false, false],
      ['record', true, false],
      ['record', true, true],
      ['category', false, false],
    ]);
    expect(readReplacedValues([{ id: 'x', kind: 'other' }])[0].kind).toBe('record');
  });

  it.each([
    ['c-1', '类目「网站」的名称：本机保存的值被另一台电脑', '的修改替换'],
    ['t-1', '模板「登录」的字段「账号」的名称：本机保存的值被', '的修改替换'],
    ['f-1', '「邮箱」的用户名：本机保存的值被另一台电脑（0b5f2c1e）于', '删除'],
    ['b-1', '「邮箱」：本机修改过的这条记录被另一台电脑（0b5f2c1e）于', '移入回收站，取回会把它恢复'],
    ['c-2', '已不在保险箱中的类目的名称：本机保存的值被另一台电脑', '的修改替换'],
  ])('names entry %s by what it belongs to and what happened', (id, start, end) => {
    const line = replacedEntryText(beyond.find((e) => e.id === id)!);
    expect(line.startsWith(start)).toBe(true);
    expect(line.endsWith(end)).toBe(true);
  });

  it('says what a take-back did and why one cannot be made', () => {
    const [category, , , binned, gone] = beyond;
    expect(takenBackText(category)).toBe('已取回类目「网站」的名称，将随下次同步更新到其他电脑');
    expect(takenBackText(binned)).toBe('已从回收站恢复「邮箱」，将随下次同步更新到其他电脑');
    expect(notTakenBackText(category)).toBe('');
    expect(notTakenBackText(gone)).toBe('这个类目已不在保险箱中，无法取回');
    expect(notTakenBackText(readReplacedValues(answer)[1])).toBe('这条记录已不在保险箱中，无法取回');
  });

  it('draws the values that are no secret, none for a record in the bin, and 取回 only where it can work', () => {
    const html = renderToStaticMarkup(
      <ReplacedValuesList entries={beyond} busy={false} error="" onTakeBack={() => {}} onDismiss={() => {}} />,
    );
    const item = (id: string) => {
      const start = html.indexOf(`data-entry-id="${id}"`);
      const end = html.indexOf('</li>', start);
      return html.slice(start, end);
    };
    expect(item('c-1')).toContain('本机保存的值：网址');
    expect(item('f-1')).toContain('本机保存的值：alice-a');
    expect(item('b-1')).not.toContain('本机保存的值');
    for (const id of ['c-1', 't-1', 'f-1', 'b-1']) expect(item(id)).not.toMatch(/disabled/);
    expect(item('c-2')).toMatch(/<button[^>]*disabled=""[^>]*>取回</);
    expect(item('c-2')).toContain('这个类目已不在保险箱中，无法取回');
  });
});

describe('taking back and dismissing', () => {
  const entry: ReplacedValue = readReplacedValues(answer)[0];
  const recorder = (rest: unknown[]) => {
    const calls: [string, unknown][] = [];
    const invoke = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([command, args]);
      return (command === 'list_replaced_values' ? rest : null) as T;
    };
    return { calls, invoke };
  };

  it.each([
    ['取回', takeBackReplacedValue, 'take_back_replaced_value'],
    ['忽略', dismissReplacedValue, 'dismiss_replaced_value'],
  ] as const)('%s sends the entry and lists again', async (_label, act, command) => {
    const { calls, invoke } = recorder([answer[1]]);
    const left = await act(invoke, entry);
    expect(calls).toEqual([
      [command, { entryId: 'e-1' }],
      ['list_replaced_values', undefined],
    ]);
    expect(left.map((e) => e.id)).toEqual(['e-2']);
  });

  it.each([
    ['replaced_value_not_found', '这条记录已处理，请刷新后再试'],
    ['记录不存在', '这条记录已不在保险箱中，无法取回'],
    ['类目不存在', '这个类目已不在保险箱中，无法取回'],
    ['模板不存在', '这个模板已不在保险箱中，无法取回'],
    ['保险箱未解锁', '保险箱未解锁'],
  ])('says %s in the user words', (error, text) => {
    expect(replacedErrorText(error)).toBe(text);
  });
});
