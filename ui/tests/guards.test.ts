import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AutoLock } from '../src/logic/autolock';
import { BUSY_REFUSAL, BusyGuard } from '../src/logic/busy';
import { ClipboardGuard } from '../src/logic/clipboard';
import { LockProcedure } from '../src/logic/lock';
import { isStickyStatus, StatusLine } from '../src/logic/status';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('busy guard', () => {
  it('refuses a second top-level operation and runs nested ones at once', async () => {
    const refused: string[] = [];
    const guard = new BusyGuard((m) => refused.push(m));
    let release!: () => void;
    const outer = guard.run('保存中', async (nested) => {
      const inner = await nested('内部', async () => {
        expect(guard.snapshot()).toEqual({ busy: true, label: '内部', depth: 2 });
        return 'inner';
      });
      expect(guard.snapshot().label).toBe('保存中');
      await new Promise<void>((r) => (release = r));
      return inner;
    });
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    expect(await guard.run('第二个', async () => 'never')).toBeUndefined();
    expect(refused).toEqual([BUSY_REFUSAL]);
    release();
    expect(await outer).toBe('inner');
    expect(guard.snapshot()).toEqual({ busy: false, label: '', depth: 0 });
  });

  it('is free again after an operation fails', async () => {
    const guard = new BusyGuard(() => {});
    await expect(
      guard.run('x', async () => {
        throw 'boom';
      }),
    ).rejects.toBe('boom');
    expect(guard.busy).toBe(false);
    expect(await guard.run('y', async () => 1)).toBe(1);
  });
});

describe('status line', () => {
  it.each([
    ['记录保存失败', true],
    ['请输入应用锁密码', true],
    ['需要重新验证', true],
    ['等待对方确认', true],
    ['需要', false],
    ['记录已加密保存', false],
    ['等待', false],
    // Locks and their reasons stay for the user's return.
    ['保险箱已锁定', true],
    ['窗口失去焦点，已自动锁定', true],
    ['已因 5 分钟无操作自动锁定', true],
    ['此保险箱已开启云端同步，本机需要批准，保险箱已锁定。请在已授权的电脑上确认两位数字后重新解锁。', true],
    ['保险箱已解锁', false],
  ])('%j sticky: %s', (text, sticky) => {
    expect(isStickyStatus(text)).toBe(sticky);
  });

  it('clears a plain status after 5 s unless busy or replaced', () => {
    let busy = false;
    const line = new StatusLine(() => busy);
    line.set('记录已加密保存');
    vi.advanceTimersByTime(4999);
    expect(line.display).toBe('记录已加密保存');
    vi.advanceTimersByTime(1);
    expect(line.display).toBe('就绪');
    busy = true;
    line.set('正在处理');
    vi.advanceTimersByTime(12000);
    expect(line.display).toBe('正在处理');
    busy = false;
    vi.advanceTimersByTime(5000);
    expect(line.display).toBe('就绪');
    line.set('删除失败');
    vi.advanceTimersByTime(60000);
    expect(line.display).toBe('删除失败');
  });
});

describe('automatic locks', () => {
  const make = (idleMinutes: number, focusDelaySeconds: number) => {
    const reasons: string[] = [];
    const lock = new AutoLock(
      () => ({ idleMinutes, focusDelaySeconds }),
      (r) => reasons.push(r),
    );
    lock.setActive(true);
    return { lock, reasons };
  };

  it('input every minute keeps the vault open; five quiet minutes lock it', () => {
    const { lock, reasons } = make(5, 10);
    for (let i = 0; i < 30; i += 1) {
      vi.advanceTimersByTime(60_000);
      lock.activity();
    }
    expect(reasons).toEqual([]);
    vi.advanceTimersByTime(5 * 60_000 - 1);
    expect(reasons).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(reasons).toEqual(['已因 5 分钟无操作自动锁定']);
  });

  it('idle setting 0 never locks', () => {
    const { reasons } = make(0, 0);
    vi.advanceTimersByTime(24 * 3600_000);
    expect(reasons).toEqual([]);
  });

  it('focus loss locks after the delay, at once with -1, never with 0; regaining focus cancels', () => {
    const delayed = make(0, 10);
    delayed.lock.focusLost();
    vi.advanceTimersByTime(9000);
    delayed.lock.focusGained();
    vi.advanceTimersByTime(60_000);
    expect(delayed.reasons).toEqual([]);
    delayed.lock.focusLost();
    vi.advanceTimersByTime(10_000);
    expect(delayed.reasons).toEqual(['窗口失去焦点，已自动锁定']);

    const atOnce = make(0, -1);
    atOnce.lock.focusLost();
    expect(atOnce.reasons).toEqual(['窗口失去焦点，已自动锁定']);

    const never = make(0, 0);
    never.lock.focusLost();
    vi.advanceTimersByTime(3600_000);
    expect(never.reasons).toEqual([]);
  });

  it('does nothing while inactive and fires only once', () => {
    const { lock, reasons } = make(5, -1);
    lock.setActive(false);
    lock.focusLost();
    vi.advanceTimersByTime(10 * 60_000);
    expect(reasons).toEqual([]);
    lock.setActive(true);
    lock.focusLost();
    lock.focusLost();
    expect(reasons).toHaveLength(1);
  });
});

describe('clipboard guard', () => {
  const clipboard = () => {
    const state = { text: '' };
    return {
      state,
      access: {
        write: async (t: string) => {
          state.text = t;
        },
        read: async () => state.text,
      },
    };
  };
  // The countdown and the status line are two outputs; the status line is a real StatusLine.
  const outputs = () => {
    const line = new StatusLine(() => false);
    const countdown: string[] = [''];
    return { line, countdown, sinks: [(s: string) => line.set(s), (s: string) => countdown.push(s)] as const };
  };

  it('counts down apart from the status line, then wipes an unchanged clipboard', async () => {
    const { state, access } = clipboard();
    const { line, countdown, sinks } = outputs();
    const guard = new ClipboardGuard(access, ...sinks);
    await guard.copy('s3cret', 60);
    expect(countdown.at(-1)).toBe('已复制，1 分钟后清空剪贴板');
    await vi.advanceTimersByTimeAsync(1000);
    expect(countdown.at(-1)).toBe('已复制，59 秒后清空剪贴板');
    await vi.advanceTimersByTimeAsync(59_000);
    expect(countdown).toContain('正在清理剪贴板...');
    expect(countdown.at(-1)).toBe('');
    expect(line.display).toBe('剪贴板已清理');
    expect(state.text).toBe('');
  });

  it('neither hides the other: a status set during the countdown stays, and so does the countdown', async () => {
    const { access } = clipboard();
    const { line, countdown, sinks } = outputs();
    const guard = new ClipboardGuard(access, ...sinks);
    await guard.copy('s3cret', 30);
    line.set('记录已删除');
    await vi.advanceTimersByTimeAsync(3000);
    expect(line.display).toBe('记录已删除');
    expect(countdown.at(-1)).toBe('已复制，27 秒后清空剪贴板');
    line.set('记录恢复失败');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(line.display).toBe('记录恢复失败');
    expect(countdown.at(-1)).toBe('已复制，7 秒后清空剪贴板');
  });

  it('counts a copy the core made down and reports what the core found, never touching the clipboard', async () => {
    const cases = [
      ['cleared', '剪贴板已清理'],
      ['changed', '剪贴板内容已更改，无需清理'],
      ['failed', '剪贴板自动清理失败，请手动清理'],
    ] as const;
    for (const [outcome, text] of cases) {
      const { state, access } = clipboard();
      state.text = 'untouched';
      const { line, countdown, sinks } = outputs();
      const guard = new ClipboardGuard(access, ...sinks);
      guard.copiedByCore(10);
      expect(countdown.at(-1)).toBe('已复制，10 秒后清空剪贴板');
      await vi.advanceTimersByTimeAsync(10_000);
      expect(countdown.at(-1)).toBe('正在清理剪贴板...');
      guard.coreCleared(outcome);
      expect(countdown.at(-1)).toBe('');
      expect(line.display).toBe(text);
      expect(state.text).toBe('untouched');
    }
  });

  it("ignores the core's word once a lock or a copy of the page took over", async () => {
    const { access } = clipboard();
    const { line, countdown, sinks } = outputs();
    const guard = new ClipboardGuard(access, ...sinks);
    guard.copiedByCore(10);
    await guard.clearNow();
    guard.coreCleared('changed');
    expect(line.display).not.toBe('剪贴板内容已更改，无需清理');
    guard.copiedByCore(10);
    await guard.copy('plain', 30);
    guard.coreCleared('changed');
    expect(countdown.at(-1)).toBe('已复制，30 秒后清空剪贴板');
    expect(line.display).not.toBe('剪贴板内容已更改，无需清理');
  });

  it('leaves text the user copied meanwhile', async () => {
    const { state, access } = clipboard();
    const { line, sinks } = outputs();
    const guard = new ClipboardGuard(access, ...sinks);
    await guard.copy('s3cret', 10);
    state.text = 'my own text';
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state.text).toBe('my own text');
    expect(line.display).toBe('剪贴板内容已更改，无需清理');
  });

  it('reports a failed read, and a newer copy replaces the older guard', async () => {
    const { state, access } = clipboard();
    const { line, countdown, sinks } = outputs();
    const guard = new ClipboardGuard(
      {
        ...access,
        read: async () => {
          throw 'denied';
        },
      },
      ...sinks,
    );
    await guard.copy('one', 10);
    await vi.advanceTimersByTimeAsync(5000);
    await guard.copy('two', 10);
    expect(countdown.at(-1)).toBe('已复制，10 秒后清空剪贴板');
    await vi.advanceTimersByTimeAsync(5000);
    expect(state.text).toBe('two');
    await vi.advanceTimersByTimeAsync(5000);
    expect(line.display).toBe('剪贴板自动清理失败，请手动清理');
  });

  it('clears at once on lock when the secret is still there, and the countdown goes', async () => {
    const { state, access } = clipboard();
    const { countdown, sinks } = outputs();
    const guard = new ClipboardGuard(access, ...sinks);
    await guard.copy('s3cret', 30);
    await guard.clearNow();
    expect(state.text).toBe('');
    expect(guard.guarding).toBe(false);
    expect(countdown.at(-1)).toBe('');
  });
});

describe('lock procedure', () => {
  const deps = (answers: Record<string, () => Promise<unknown>>, renews = false) => {
    const calls: string[] = [];
    const shown: string[] = [];
    const proc = new LockProcedure({
      cancelTimers: () => calls.push('cancel'),
      clearClipboard: async () => {
        calls.push('clipboard');
      },
      invoke: (name) => {
        calls.push(name);
        return (answers[name] ?? (async () => null))();
      },
      resetVaultState: () => calls.push('reset'),
      showAppLock: (s) => shown.push(`app_locked:${s}`),
      showUnlock: (s) => shown.push(`unlock:${s}`),
      renewPage: async (after) => {
        calls.push(`renew:${after.state}:${after.status}`);
        return renews;
      },
    });
    return { proc, calls, shown };
  };

  it('drops the page with its process after the lock where the shell can', async () => {
    const app = deps({ lock_vault_session: async () => ({ app_lock_required: true }) }, true);
    await app.proc.lock();
    expect(app.calls).toEqual([
      'cancel',
      'clipboard',
      'lock_vault_session',
      'reset',
      'renew:app_locked:保险箱已锁定，请输入应用锁密码继续',
    ]);
    expect(app.shown).toEqual([]);
    const full = deps({}, true);
    await full.proc.lock({ full: true, reason: '已通过全局紧急快捷键完整锁定' });
    expect(full.calls.at(-1)).toBe('renew:unlock:已通过全局紧急快捷键完整锁定');
    expect(full.shown).toEqual([]);
  });

  it('covers the vault with the app lock when the core says so', async () => {
    const { proc, calls, shown } = deps({ lock_vault_session: async () => ({ app_lock_required: true }) });
    await proc.lock();
    expect(calls).toEqual([
      'cancel',
      'clipboard',
      'lock_vault_session',
      'reset',
      'renew:app_locked:保险箱已锁定，请输入应用锁密码继续',
    ]);
    expect(shown).toEqual(['app_locked:保险箱已锁定，请输入应用锁密码继续']);
  });

  it('falls back to a full lock when the session lock fails', async () => {
    const { proc, calls, shown } = deps({
      lock_vault_session: async () => {
        throw '应用锁状态不可用';
      },
    });
    await proc.lock({ reason: '窗口失去焦点，已自动锁定' });
    expect(calls).toContain('lock_vault');
    expect(shown).toEqual(['unlock:窗口失去焦点，已自动锁定']);
  });

  it('runs one lock at a time', async () => {
    let release!: () => void;
    const { proc, shown } = deps({ lock_vault: () => new Promise((r) => (release = () => r(null))) });
    const first = proc.lock({ full: true, reason: '已通过全局紧急快捷键完整锁定' });
    expect(await proc.lock({ full: true })).toBe(false);
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    release();
    expect(await first).toBe(true);
    expect(shown).toEqual(['unlock:已通过全局紧急快捷键完整锁定']);
  });
});
