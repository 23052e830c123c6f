// A look at a vault entry from the entry screen: the unlock tab when its file exists, the create
// tab otherwise. The page also looks on its own (at start-up, after a lock renews the page); a
// tab the user chose since such a look was due stays chosen, whenever the click lands.
import type { Phase } from './types';

export interface EntryLookDeps {
  invoke<T>(name: string, args: Record<string, unknown>): Promise<T>;
  /** The phase as drawn now. */
  phase(): Phase;
  setPhase(phase: Phase): void;
  setStatus(text: string): void;
  setResolvedPath(path: string): void;
  /** True while a vault is open: no entry is looked at then. */
  vaultOpen(): boolean;
  /** How many times the user has chosen a tab so far. */
  tabChoices(): number;
}

/**
 * Shows `phase` unless the user chose a tab since `since` (the count of choices when the page's
 * own look was due; undefined for a look the user asked for, which shows it anyway).
 */
export function showUnlessChosen(deps: EntryLookDeps, phase: Phase, since?: number): void {
  if (since === undefined || deps.tabChoices() === since) deps.setPhase(phase);
}

/** Looks at the entry at `path`; `since` as for showUnlessChosen. */
export async function lookAtEntry(deps: EntryLookDeps, path: string, since?: number): Promise<void> {
  if (deps.vaultOpen()) return;
  showUnlessChosen(deps, 'checking', since);
  // A tab chosen while the core is asked is kept too: the screen no longer shows the check.
  const show = (phase: Phase) => {
    if (deps.phase() === 'checking') showUnlessChosen(deps, phase, since);
  };
  try {
    const resolved = await deps.invoke<string>('resolved_vault_path', { vaultPath: path });
    deps.setResolvedPath(String(resolved ?? ''));
    const exists = await deps.invoke<boolean>('vault_exists', { vaultPath: path });
    show(exists === true ? 'unlock' : 'create');
  } catch {
    show('create');
    deps.setStatus('无法检查保险箱状态');
  }
}
