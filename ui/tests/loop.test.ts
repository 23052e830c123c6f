import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PeriodicLoop, retryStatusText, syncStatusLine } from '../src/logic/loop';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('periodic loop', () => {
  it('runs first after its delay, then every period, and stops', async () => {
    let runs = 0;
    const loop = new PeriodicLoop(
      async () => {
        runs += 1;
      },
      15_000,
      800,
    );
    loop.start();
    await vi.advanceTimersByTimeAsync(799);
    expect(runs).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(runs).toBe(1);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(runs).toBe(3);
    loop.stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(runs).toBe(3);
  });

  it('skips a run while the previous one is in flight, and survives failures', async () => {
    let runs = 0;
    let release!: () => void;
    const loop = new PeriodicLoop(() => {
      runs += 1;
      if (runs === 1) return new Promise<void>((r) => (release = r));
      return Promise.reject(new Error('offline'));
    }, 1000);
    loop.start();
    await vi.advanceTimersByTimeAsync(0);
    loop.trigger();
    loop.trigger();
    expect(runs).toBe(1);
    release();
    await vi.advanceTimersByTimeAsync(1000);
    expect(runs).toBe(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(runs).toBe(3);
    loop.stop();
  });

  it('maps sync and retry statuses', () => {
    expect(syncStatusLine('backup_pending')).toBe('上次同步未完成，正在等待安全重试。');
    expect(syncStatusLine('uploaded')).toBe('');
    expect(retryStatusText('idle')).toBeNull();
    expect(retryStatusText('synced')).toBe('待同步的远程版本已自动补传');
    expect(retryStatusText('failed')).toBe('远程版本仍在等待补传，将在网络恢复后重试');
    expect(retryStatusText('conflict')).toContain('请选择保留本地版本或云端版本');
  });
});
