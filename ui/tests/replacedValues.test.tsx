// The values a sync replaced: what the page reads of the core's list, what it draws, and the
// commands behind 取回 and 忽略.
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import {
  dismissReplacedValue,
  readReplacedValues,
  replacedEntryText,
  replacedErrorText,
  replacedNoticeText,
  takeBackReplacedValue,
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
    [1, '同步时，另一台电脑的修改替换了本机保存的 1 个值，可以查看并取回'],
    [3, '同步时，另一台电脑的修改替换了本机保存的 3 个值，可以查看并取回'],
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
    ['保险箱未解锁', '保险箱未解锁'],
  ])('says %s in the user words', (error, text) => {
    expect(replacedErrorText(error)).toBe(text);
  });
});
