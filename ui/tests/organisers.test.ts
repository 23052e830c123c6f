import { describe, expect, it } from 'vitest';
import { ORGANISERS, itemsInOrder, movedIds } from '../src/logic/organisers';
import { vault } from './fixtures';

describe('sidebar reordering', () => {
  it.each([
    ['down to a later item', 'a', 'c', ['b', 'c', 'a', 'd']],
    ['up to an earlier item', 'd', 'b', ['a', 'd', 'b', 'c']],
    ['to the neighbour', 'b', 'c', ['a', 'c', 'b', 'd']],
    ['onto itself', 'b', 'b', null],
    ['from an unknown item', 'x', 'b', null],
    ['onto an unknown item', 'b', 'x', null],
  ])('moves %s', (_, from, to, expected) => {
    expect(movedIds(['a', 'b', 'c', 'd'], from, to)).toEqual(expected);
  });

  it('renumbers the items in their new order and keeps the rest of each', () => {
    const v = vault();
    const org = ORGANISERS.category;
    const ids = org
      .items(v)
      .map((c) => c.id)
      .reverse();
    const next = org.withItems(v, itemsInOrder(org.items(v), ids));
    expect(next.categories.map((c) => [c.id, c.sort_order])).toEqual(ids.map((id, i) => [id, i]));
    expect(next.categories.map((c) => c.name).sort()).toEqual(v.categories.map((c) => c.name).sort());
    expect(next.projects).toBe(v.projects);
  });
});
