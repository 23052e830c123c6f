import { describe, expect, it } from 'vitest';
import { normalizeVaultPath, safeVaultFileName, vaultFileStem } from '../src/logic/paths';
import { KEYS, MemoryStore } from '../src/logic/storage';
import {
  collapseEntries,
  followMovedEntries,
  initialSelection,
  isPlaceholderEntry,
  makeEntry,
  normalizeEntry,
  openedVaultIdentities,
  readEntries,
  removeEntry,
  restoredVaultName,
  upsertEntry,
  writeEntries,
  type VaultEntry,
} from '../src/logic/vaultEntries';

describe('path normalisation', () => {
  it.each([
    ['  /Users/me/./vaults//main.enc ', '/Users/me/vaults/main.enc'],
    ['C:\\Users\\me\\..\\you\\v.enc', 'C:/Users/you/v.enc'],
    ['//server/share/../v.enc', '//server/v.enc'],
    ['/../a.enc', '/a.enc'],
    ['../a/../../b.enc', '../../b.enc'],
    ['./vault.enc', 'vault.enc'],
    ['', '.'],
    ['/', '/'],
    ['C:/', 'C:/'],
    ['a/b/..', 'a'],
    ['e\u0301.enc', '\u00e9.enc'],
  ])('%j becomes %j', (input, expected) => {
    expect(normalizeVaultPath(input)).toBe(expected);
  });

  it('derives names and safe file names', () => {
    expect(vaultFileStem('/a/Work.ENC')).toBe('Work');
    expect(safeVaultFileName('a/b:c*?..')).toBe('a_b_c__.enc');
    expect(safeVaultFileName('...')).toBe('vault.enc');
  });
});

const entry = (path: string, updated_at: string, name = ''): VaultEntry =>
  normalizeEntry({ path, updated_at, name }) as VaultEntry;

describe('vault-entry list', () => {
  it('normalises an entry and names it after its file', () => {
    const e = normalizeEntry({ path: '/Vaults/./Home.enc', updated_at: 'x', remote_unlock_enabled: 'yes' })!;
    expect(e).toMatchObject({
      id: '/vaults/home.enc',
      path: '/Vaults/Home.enc',
      name: 'Home',
      remote_unlock_enabled: false,
    });
    expect(e.remote_unlock_server_url).toBe('');
    expect(normalizeEntry({ path: '/' })!.name).toBe('保险箱');
    expect(normalizeEntry(5)).toBeNull();
  });

  it('collapses paths that differ in case or ./ segments, keeping the later updated_at', () => {
    const list = collapseEntries([
      entry('/v/Main.enc', '2026-01-02T00:00:00Z', 'new'),
      entry('/v/./main.enc', '2026-01-01T00:00:00Z', 'old'),
      entry('/v/other.enc', '2026-01-03T00:00:00Z'),
    ]);
    expect(list.map((e) => e.name)).toEqual(['other', 'new']);
  });

  it('on equal times the later entry in the list wins', () => {
    const list = collapseEntries([
      entry('/a.enc', '2026-01-01T00:00:00Z', 'first'),
      entry('/A.enc', '2026-01-01T00:00:00Z', 'second'),
    ]);
    expect(list.map((e) => e.name)).toEqual(['second']);
  });

  it('reads a missing or unreadable list as the one default entry', () => {
    for (const stored of [undefined, '{bad', '{"a":1}', '"text"']) {
      const store = new MemoryStore(stored === undefined ? {} : { [KEYS.profiles]: stored });
      const { entries, stored: wasStored } = readEntries(store);
      expect(entries).toHaveLength(1);
      expect(entries[0]).toMatchObject({ name: '默认保险箱', path: 'vault.enc' });
      expect(wasStored).toBe(stored !== undefined);
    }
  });

  it('stores the read list back sorted newest first', () => {
    const store = new MemoryStore({
      [KEYS.profiles]: JSON.stringify([
        { path: '/a.enc', updated_at: '2026-01-01T00:00:00Z' },
        { path: '/b.enc', updated_at: '2026-03-01T00:00:00Z' },
        { path: '/A.enc', updated_at: '2026-02-01T00:00:00Z' },
        7,
      ]),
    });
    const { entries } = readEntries(store);
    expect(entries.map((e) => e.path)).toEqual(['/b.enc', '/A.enc']);
    expect(JSON.parse(store.getItem(KEYS.profiles)!).map((e: VaultEntry) => e.path)).toEqual(['/b.enc', '/A.enc']);
  });

  it('an empty list removes the list and the last selection', () => {
    const store = new MemoryStore({ [KEYS.profiles]: '[]', [KEYS.lastSelectedPath]: '/a.enc' });
    writeEntries(store, []);
    expect(store.getItem(KEYS.profiles)).toBeNull();
    expect(store.getItem(KEYS.lastSelectedPath)).toBeNull();
  });

  it('knows placeholder entries, upserts by path and removes by path', () => {
    expect(isPlaceholderEntry(entry('/a.enc', '', '新保险箱'))).toBe(true);
    expect(isPlaceholderEntry(entry('/a.enc', '', '默认保险箱'))).toBe(true);
    expect(isPlaceholderEntry(entry('/a.enc', '', '工作'))).toBe(false);
    let list = [entry('/a.enc', '2026-01-01T00:00:00Z', 'A')];
    list = upsertEntry(list, { path: '/./A.enc', name: 'Renamed' }, new Date('2026-05-01T00:00:00Z'));
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({ name: 'Renamed', path: '/A.enc', updated_at: '2026-05-01T00:00:00.000Z' });
    expect(removeEntry(list, '/a.ENC')).toEqual([]);
  });

  it('selects the stored path, else the first entry', () => {
    const list = [entry('/a.enc', '2', 'A'), entry('/b.enc', '1', 'B')];
    expect(initialSelection(list, '/B.enc').name).toBe('B');
    expect(initialSelection(list, '/c.enc').name).toBe('A');
    expect(initialSelection([], null).path).toBe('vault.enc');
  });

  it("takes an opened vault's identities from its document", () => {
    // A restored vault is remote-assisted: its entry must send the next unlock to the key share.
    const restored = upsertEntry([], {
      path: '/restored.enc',
      name: 'team',
      ...openedVaultIdentities({
        vault_id: 'doc-7',
        remote_unlock: { enabled: true, account_id: 'team', vault_id: 'v-1' },
        server_sync: { enabled: true, account_id: 'team', vault_id: 'v-1' },
      }),
    });
    expect(restored[0]).toMatchObject({
      remote_unlock_enabled: true,
      remote_unlock_account_id: 'team',
      remote_unlock_vault_id: 'v-1',
      server_sync_enabled: true,
      server_sync_account_id: 'team',
      server_sync_vault_id: 'v-1',
      vault_id: 'doc-7',
    });
    // The document's own id stays with the entry when it is stored and read again.
    expect(normalizeEntry(JSON.parse(JSON.stringify(restored[0])))?.vault_id).toBe('doc-7');
    // A document without remote ids keeps those the entry knew.
    const known = { remote_unlock_account_id: 'old-account', remote_unlock_vault_id: 'old-vault', vault_id: 'doc-1' };
    expect(openedVaultIdentities({ remote_unlock: { enabled: false }, server_sync: {} }, known)).toEqual({
      remote_unlock_enabled: false,
      remote_unlock_account_id: 'old-account',
      remote_unlock_vault_id: 'old-vault',
      server_sync_enabled: false,
      server_sync_account_id: '',
      server_sync_vault_id: '',
      vault_id: 'doc-1',
    });
  });
});

describe('entries after the data folder moved', () => {
  const OLD = '/home/u/Library/Application Support/Quillmar/vaults';
  const NEW = '/home/u/.local/share/Quillmar/vaults';
  const resolve = async (path: string) => (path.startsWith(OLD) ? NEW + path.slice(OLD.length) : path);

  it('takes the new place of each moved file and keeps the rest', async () => {
    const moved = makeEntry({ path: `${OLD}/main.enc`, name: '主库', server_sync_enabled: true });
    const elsewhere = makeEntry({ path: '/srv/keep.enc' });
    const relative = makeEntry({ path: 'vault.enc' });
    const { entries, moved: map } = await followMovedEntries([moved, elsewhere, relative], resolve);
    expect(entries.map((e) => e.path)).toEqual([`${NEW}/main.enc`, '/srv/keep.enc', 'vault.enc']);
    expect(entries[0]).toMatchObject({ name: '主库', server_sync_enabled: true, updated_at: moved.updated_at });
    expect(map).toEqual({ [moved.id]: `${NEW}/main.enc` });
  });

  it('changes nothing when the core cannot answer', async () => {
    const entry = makeEntry({ path: `${OLD}/main.enc` });
    const { entries, moved } = await followMovedEntries([entry], () => Promise.reject(new Error('x')));
    expect(entries).toEqual([entry]);
    expect(moved).toEqual({});
  });
});

describe('a restored vault entry', () => {
  it.each([
    ['家庭保险箱', 'vault', '家庭保险箱'],
    ['  家庭保险箱 ', 'vault', '家庭保险箱'],
    ['', 'vault', 'vault'],
    [null, 'vault', 'vault'],
    [42, 'vault', 'vault'],
  ])('header %j, account %j: named %j', (header, account, name) => {
    expect(restoredVaultName(header, account)).toBe(name);
  });
});
