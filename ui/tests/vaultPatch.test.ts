// The page's copy of the vault takes the core's patches: for each kind of command, the held view
// with the patch applied equals the whole view a reload gives; a revision gap replaces it whole.
import { describe, expect, it } from 'vitest';
import { applyVaultChanges } from '../src/logic/vaultPatch';
import { completeVaultData } from '../src/logic/vaultData';
import type { VaultData, VaultRecord } from '../src/logic/types';
import { category, record, vault } from './fixtures';

type View = Record<string, unknown>;

// The whole view as get_vault_data answers it (the stamps included).
function wholeView(v: VaultData): View {
  return JSON.parse(JSON.stringify({ ...v, sync_metadata: { field_versions: { '/x': 1 } } })) as View;
}

// get_vault_changes' patch as the core writes it: the touched live records in the view's order,
// the other touched ids removed, every other part whole, no stamps.
function patchOf(after: View, touched: string[], revision: number): View {
  const records = (after.records as VaultRecord[]).filter((r) => touched.includes(r.id));
  const live = new Set(records.map((r) => r.id));
  const rest: View = { ...after };
  delete rest.sync_metadata;
  return {
    ...rest,
    records,
    revision,
    full: false,
    removed_record_ids: touched.filter((id) => !live.has(id)).sort(),
  };
}

const base = (): VaultData => {
  const v = vault([
    record('a', { title: 'Alpha' }),
    record('b', { title: 'Beta', tags: ['x'] }),
    record('c', { title: 'Gamma' }),
  ]);
  v.categories = [category('c-web', '网站'), category('c-srv', '服务器', '', 1)];
  v.recycle_bin = [
    { id: 'gone', deleted_at: '2026-01-01T00:00:00Z', purge_at: '2026-01-31T00:00:00Z', record: record('gone') },
  ] as unknown as VaultData['recycle_bin'];
  return completeVaultData(wholeView(v));
};

// One row per kind of command: how the core's whole view changes, and the records it touched.
const kinds: [string, (v: VaultData) => void, string[]][] = [
  ['update_record', (v) => (v.records[1] = { ...v.records[1], title: 'Beta 2', tags: [] }), ['b']],
  ['add_record', (v) => v.records.push(record('new', { title: 'New' })), ['new']],
  [
    'delete_record',
    (v) => {
      const [gone] = v.records.splice(0, 1);
      v.recycle_bin.push({ id: gone.id, deleted_at: 'now', purge_at: 'later', record: gone } as never);
    },
    ['a'],
  ],
  [
    'restore_recycle_bin_record',
    (v) => {
      const entry = v.recycle_bin.shift() as unknown as { record: VaultRecord };
      v.records.push(entry.record);
    },
    ['gone'],
  ],
  ['empty_recycle_bin', (v) => (v.recycle_bin = []), []],
  ['rename_category', (v) => (v.categories[0] = { ...v.categories[0], name: '站点' }), []],
  ['reorder_categories', (v) => v.categories.reverse(), []],
  ['save_backup_settings', (v) => (v.backup_settings.local = { ...v.backup_settings.local, enabled: true }), []],
  [
    'several commands before the ask',
    (v) => {
      v.records.push(record('d'));
      v.records = v.records.filter((r) => r.id !== 'c');
      v.records[0] = { ...v.records[0], favorite: true };
    },
    ['d', 'c', 'a'],
  ],
];

describe('a patch applied to the held view', () => {
  it.each(kinds)('%s gives what a whole reload gives', (_name, change, touched) => {
    const held = base();
    const changed = structuredClone(held);
    change(changed);
    const after = wholeView(changed);
    const applied = applyVaultChanges(held, patchOf(after, touched, 42));
    expect(applied.full).toBe(false);
    expect(applied.revision).toBe(42);
    expect(applied.vault).toEqual(completeVaultData(after));
  });

  it('keeps the objects of the records it did not touch', () => {
    const held = base();
    const changed = structuredClone(held);
    changed.records[1].title = 'Beta 2';
    const { vault: next } = applyVaultChanges(held, patchOf(wholeView(changed), ['b'], 7));
    expect(next.records[0]).toBe(held.records[0]);
    expect(next.records[2]).toBe(held.records[2]);
    expect(next.records[1]).not.toBe(held.records[1]);
  });
});

describe('a revision gap or nothing held', () => {
  it('takes the whole view and drops what was held', () => {
    const held = base();
    const other = structuredClone(held);
    other.records = [record('z', { title: 'Merged elsewhere' })];
    const answer = { ...wholeView(other), revision: 9, full: true, removed_record_ids: [] };
    const applied = applyVaultChanges(held, answer);
    expect(applied.full).toBe(true);
    expect(applied.vault.records.map((r) => r.id)).toEqual(['z']);
    expect(applied.vault).not.toHaveProperty('revision');
    expect(applied.vault).not.toHaveProperty('full');
  });

  it('never patches a page that holds nothing', () => {
    const patch = patchOf(wholeView(base()), ['a'], 3);
    const applied = applyVaultChanges(null, patch);
    expect(applied.full).toBe(true);
    expect(applied.vault.records.map((r) => r.id)).toEqual(['a']);
  });
});
