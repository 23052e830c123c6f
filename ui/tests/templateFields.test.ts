import { describe, expect, it } from 'vitest';
import { fieldKeyNumber, keysHeldFor, nextFieldKey } from '../src/logic/templateFields';
import { record, vault } from './fixtures';

describe('keys of fields added in the template editor', () => {
  it('reads the number of a field_N key only', () => {
    const cases: [string, number][] = [
      ['field_10', 10],
      ['field_', 0],
      ['field_1a', 0],
      ['Field_3', 0],
      ['title', 0],
      ['field_0001', 1],
    ];
    for (const [key, n] of cases) expect(fieldKeyNumber(key), key).toBe(n);
  });

  it('is one above the highest key ever given, so a removal never frees a key', () => {
    // 工号 field_8, 部门 field_9, 座位号 field_10; 工号 removed; the next is field_11, not field_10.
    const given = ['title', 'field_8', 'field_9', 'field_10'];
    const left = given.filter((k) => k !== 'field_8');
    expect(nextFieldKey([...left, ...given])).toBe('field_11');
    expect(nextFieldKey(['title'])).toBe('field_1');
    expect(nextFieldKey([])).toBe('field_1');
  });

  it('counts the keys that records, binned records and drafts of the template hold', () => {
    const data = vault([
      record('r1', { template_id: 't-x', fields: { field_12: 'kept beyond the template' } }),
      record('r2', { template_id: 't-other', fields: { field_40: 'another template' } }),
    ]);
    data.recycle_bin = [
      {
        id: 'e',
        record: record('r3', { template_id: 't-x', fields: { field_14: 'x' } }),
        reminders: [],
        deleted_at: '',
        purge_at: '',
      },
    ];
    const keys = keysHeldFor(data, 't-x');
    expect(nextFieldKey(['field_2', ...keys])).toBe('field_15');
    expect(keysHeldFor(data, '')).toEqual([]);
  });
});
