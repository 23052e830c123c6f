import { useCallback, useState, type MutableRefObject } from 'react';
import * as bridge from '../bridge';
import { DEFAULT_VAULT_NAME, DEFAULT_VAULT_PATH } from '../logic/constants';
import { normalizeVaultPath, samePath } from '../logic/paths';
import type { KeyValueStore } from '../logic/storage';
import type { Phase, VaultData } from '../logic/types';
import {
  findEntry,
  followMovedEntries,
  initialSelection,
  isPlaceholderEntry,
  makeEntry,
  readEntries,
  readLastSelected,
  writeEntries,
  writeLastSelected,
  type VaultEntry,
} from '../logic/vaultEntries';
import { useRefState } from './useRefState';

const MISSING_FILE_TEXT = '本机未找到这个保险箱文件，请重新选择原来的 .enc 文件或移除此入口。';
const NO_LOCAL_VAULT_TEXT = '没有可用的本地保险箱，请点击文件夹按钮选择已有的 .enc 文件，或创建新保险箱。';

export interface VaultEntriesDeps {
  store: KeyValueStore;
  setPhase(phase: Phase): void;
  /** The phase as drawn now: a tab the user chose while an entry was checked stays chosen. */
  phaseRef: { readonly current: Phase };
  setStatus(text: string): void;
  /** The open vault; an entry is not examined while one is open. */
  vaultRef: MutableRefObject<VaultData | null>;
}

/** The stored list as start-up found it. */
export interface StoredSelection {
  list: VaultEntry[];
  /** False when nothing was stored yet (first start on this device). */
  stored: boolean;
  selected: VaultEntry;
}

export interface VaultEntries {
  entries: VaultEntry[];
  entriesRef: MutableRefObject<VaultEntry[]>;
  /** Stores the list and checks which files exist; returns the list as stored. */
  setEntries(next: VaultEntry[]): VaultEntry[];
  /** Whether each entry's file exists, by entry id. */
  existing: Record<string, boolean>;
  selectedPath: string;
  selectedRef: MutableRefObject<string>;
  selectPath(path: string): void;
  /** The selected entry's file as the core resolves it. */
  resolvedPath: string;
  /** The selected entry, looked up at call time. */
  currentEntry(): VaultEntry | undefined;
  /** Looks at a vault entry: unlock screen when its file exists, create screen otherwise. */
  examine(path: string): Promise<void>;
  /** examine() for the selected entry. */
  examineSelected(): Promise<void>;
  /** The create screen at the default place, for a device with no usable vault. */
  showNoVault(): Promise<void>;
  /** Start-up, first step: the stored list and last selection, before the core is asked. */
  restoreStored(): StoredSelection;
  /** Start-up, last step: picks the entry to show (dropping placeholders of missing files). */
  chooseAtStartup(start: StoredSelection, cancelled: () => boolean): Promise<void>;
}

/** The vault files this device knows (kept in local storage) and the one selected. */
export function useVaultEntries({ store, setPhase, phaseRef, setStatus, vaultRef }: VaultEntriesDeps): VaultEntries {
  const [entries, entriesRef, setEntriesState] = useRefState<VaultEntry[]>([]);
  const [selectedPath, selectedRef, setSelected] = useRefState<string>(DEFAULT_VAULT_PATH);
  const [resolvedPath, setResolvedPath] = useState('');
  const [existing, setExisting] = useState<Record<string, boolean>>({});

  const refreshExisting = useCallback(async (list: VaultEntry[]) => {
    const flags: Record<string, boolean> = {};
    await Promise.all(
      list.map(async (e) => {
        flags[e.id] = await bridge.invoke<boolean>('vault_exists', { vaultPath: e.path }).then(
          (v) => v === true,
          () => false,
        );
      }),
    );
    setExisting(flags);
    return flags;
  }, []);

  const setEntries = useCallback(
    (next: VaultEntry[]) => {
      const stored = writeEntries(store, next);
      setEntriesState(stored);
      void refreshExisting(stored);
      return stored;
    },
    [store, setEntriesState, refreshExisting],
  );

  const selectPath = useCallback(
    (path: string) => {
      const normalized = normalizeVaultPath(path);
      setSelected(normalized);
      writeLastSelected(store, normalized);
    },
    [store, setSelected],
  );

  const currentEntry = useCallback(() => findEntry(entriesRef.current, selectedRef.current), [entriesRef, selectedRef]);

  const examine = useCallback(
    async (path: string) => {
      if (vaultRef.current) return;
      setPhase('checking');
      try {
        const resolved = await bridge.invoke<string>('resolved_vault_path', { vaultPath: path });
        setResolvedPath(String(resolved ?? ''));
        const exists = await bridge.invoke<boolean>('vault_exists', { vaultPath: path });
        if (phaseRef.current === 'checking') setPhase(exists === true ? 'unlock' : 'create');
      } catch {
        if (phaseRef.current === 'checking') setPhase('create');
        setStatus('无法检查保险箱状态');
      }
    },
    [vaultRef, phaseRef, setPhase, setStatus],
  );

  const examineSelected = useCallback(() => examine(selectedRef.current), [examine, selectedRef]);

  const showNoVault = useCallback(async () => {
    const path = await bridge.invoke<string>('default_vault_path').catch(() => DEFAULT_VAULT_PATH);
    selectPath(String(path || DEFAULT_VAULT_PATH));
    setResolvedPath(String(path || ''));
    // Nothing to unlock yet: the first thing a new user can do is create a vault.
    setPhase('create');
    setStatus(NO_LOCAL_VAULT_TEXT);
  }, [selectPath, setPhase, setStatus]);

  const restoreStored = useCallback((): StoredSelection => {
    const { entries: list, stored } = readEntries(store);
    const selected = initialSelection(list, readLastSelected(store));
    setEntriesState(stored ? list : []);
    setSelected(selected.path);
    return { list, stored, selected };
  }, [store, setEntriesState, setSelected]);

  const chooseAtStartup = useCallback(
    async (start: StoredSelection, cancelled: () => boolean) => {
      const { stored } = start;
      let { list, selected } = start;
      if (stored) {
        const followed = await followMovedEntries(list, (path) =>
          bridge.invoke<string>('resolved_vault_path', { vaultPath: path }).then((p) => String(p ?? '')),
        );
        if (Object.keys(followed.moved).length > 0) {
          list = setEntries(followed.entries);
          const movedSelection = followed.moved[selected.id];
          if (movedSelection !== undefined) selected = findEntry(list, movedSelection) ?? selected;
          selectPath(selected.path);
        }
        if (cancelled()) return;
        const flags = await refreshExisting(list);
        let kept = list;
        if (list.some((e) => flags[e.id])) kept = list.filter((e) => flags[e.id] || !isPlaceholderEntry(e));
        if (kept.length !== list.length) setEntries(kept);
        if (cancelled()) return;
        const preferred = kept.find((e) => e.id === selected.id && flags[e.id]) ?? kept.find((e) => flags[e.id]);
        if (preferred) {
          selectPath(preferred.path);
          await examine(preferred.path);
        } else if (kept.length > 0) {
          selectPath(kept[0].path);
          const resolved = await bridge
            .invoke<string>('resolved_vault_path', { vaultPath: kept[0].path })
            .catch(() => '');
          setResolvedPath(String(resolved ?? ''));
          setPhase('unlock');
          setStatus(MISSING_FILE_TEXT);
        } else {
          await showNoVault();
        }
        return;
      }
      if (!samePath(selected.path, DEFAULT_VAULT_PATH)) {
        await examine(selected.path);
        return;
      }
      const exists = await bridge.invoke<boolean>('vault_exists', { vaultPath: DEFAULT_VAULT_PATH }).catch(() => false);
      if (cancelled()) return;
      if (exists === true) {
        const list2 = setEntries([makeEntry({ name: DEFAULT_VAULT_NAME, path: DEFAULT_VAULT_PATH })]);
        selectPath(list2[0].path);
        await examine(list2[0].path);
      } else {
        await showNoVault();
      }
    },
    [refreshExisting, setEntries, selectPath, examine, setPhase, setStatus, showNoVault],
  );

  return {
    entries,
    entriesRef,
    setEntries,
    existing,
    selectedPath,
    selectedRef,
    selectPath,
    resolvedPath,
    currentEntry,
    examine,
    examineSelected,
    showNoVault,
    restoreStored,
    chooseAtStartup,
  };
}
