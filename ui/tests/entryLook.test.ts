import { describe, expect, it } from 'vitest';
import { lookAtEntry, showUnlessChosen, type EntryLookDeps } from '../src/logic/entryLook';
import type { Phase } from '../src/logic/types';

// The entry screen as a look sees it: the phase drawn, the user's tab choices, and the core's
// answers held until the test lets them go.
function screen(start: Phase, exists: boolean) {
  const state = { phase: start, choices: 0, resolved: '', status: '', shown: [] as Phase[] };
  const held: Array<() => void> = [];
  const deps: EntryLookDeps = {
    invoke: <T>(name: string) =>
      new Promise<T>((resolve) => {
        const answer = (name === 'vault_exists' ? exists : '/home/u/vault.enc') as T;
        held.push(() => resolve(answer));
      }),
    phase: () => state.phase,
    setPhase: (phase) => {
      state.phase = phase;
      state.shown.push(phase);
    },
    setStatus: (text) => {
      state.status = text;
    },
    setResolvedPath: (path) => {
      state.resolved = path;
    },
    vaultOpen: () => false,
    tabChoices: () => state.choices,
  };
  const choose = (tab: Phase) => {
    state.choices += 1;
    state.phase = tab;
  };
  // Lets the held answers go, one at a time, until the look asks nothing more.
  const answerAll = async () => {
    for (let i = 0; i < 10; i++) {
      await new Promise((r) => setTimeout(r, 0));
      held.shift()?.();
    }
  };
  const answerOne = () => held.shift()?.();
  return { state, deps, choose, answerOne, answerAll };
}

describe('a look at a vault entry', () => {
  it('shows the unlock tab for a file that exists and the create tab otherwise, when nobody chose a tab', async () => {
    for (const [exists, phase] of [
      [true, 'unlock'],
      [false, 'create'],
    ] as const) {
      for (const since of [undefined, 0]) {
        const s = screen('unlock', exists);
        const look = lookAtEntry(s.deps, '/home/u/vault.enc', since);
        expect(s.state.phase).toBe('checking');
        await s.answerAll();
        await look;
        expect(s.state.phase).toBe(phase);
        expect(s.state.resolved).toBe('/home/u/vault.enc');
      }
    }
  });

  it("keeps the tab the user chose after the page's own look was due, whenever the click lands", async () => {
    // The page renewed after a lock starts up: its look at the selected entry is due from the
    // first moment (since 0); the user picks the restore tab before the look starts, while the
    // core is asked where the file is, or while it is asked whether it exists.
    for (const clickAt of [0, 1, 2]) {
      const s = screen('checking', true);
      if (clickAt === 0) s.choose('restore');
      const look = lookAtEntry(s.deps, '/home/u/vault.enc', 0);
      for (let step = 1; step <= 2; step++) {
        await new Promise((r) => setTimeout(r, 0));
        if (clickAt === step) s.choose('restore');
        s.answerOne();
      }
      await s.answerAll();
      await look;
      expect(s.state.phase, `click at ${clickAt}`).toBe('restore');
      expect(s.state.shown, `click at ${clickAt}`).not.toContain('unlock');
      // The unlock tab, when the user goes back to it, names the file.
      expect(s.state.resolved).toBe('/home/u/vault.enc');
    }
    // The page's own choice of the create tab (no vault on this device) yields the same way.
    const s = screen('checking', false);
    s.choose('restore');
    showUnlessChosen(s.deps, 'create', 0);
    expect(s.state.phase).toBe('restore');
  });

  it('a look the user asked for (picking an entry) shows its result over the tab drawn before it', async () => {
    const s = screen('restore', true);
    s.state.choices = 3;
    const look = lookAtEntry(s.deps, '/home/u/vault.enc');
    expect(s.state.phase).toBe('checking');
    await s.answerAll();
    await look;
    expect(s.state.phase).toBe('unlock');
  });
});
