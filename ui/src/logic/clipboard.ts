// The clipboard guard: a copied secret is wiped after the configured delay unless the user
// copied something else meanwhile. The running countdown has its own line in the status bar,
// so it neither hides nor is hidden by the page's other messages; the outcome is a status.

export interface ClipboardAccess {
  write(text: string): Promise<void>;
  read(): Promise<string>;
}

export function formatDuration(seconds: number): string {
  return seconds >= 60 ? `${Math.floor(seconds / 60)} 分钟` : `${seconds} 秒`;
}

export const copiedText = (seconds: number) => `已复制，${formatDuration(seconds)}后清空剪贴板`;

/** What the core's clearing of a secret it copied found. */
export type CoreClearing = 'cleared' | 'changed' | 'failed';

const OUTCOMES: Record<CoreClearing, string> = {
  cleared: '剪贴板已清理',
  changed: '剪贴板内容已更改，无需清理',
  failed: '剪贴板自动清理失败，请手动清理',
};

export class ClipboardGuard {
  private value: string | null = null;
  /** A secret the core copied and clears itself: the page only counts down and reports. */
  private coreCopy = false;
  private remaining = 0;
  private ticker: ReturnType<typeof setInterval> | null = null;
  private generation = 0;

  constructor(
    private readonly clipboard: ClipboardAccess,
    private readonly setStatus: (text: string) => void,
    private readonly setCountdown: (text: string) => void,
  ) {}

  get guarding(): boolean {
    return this.value !== null;
  }

  /** Writes the value and guards it for `seconds`. A newer copy replaces the older guard. */
  async copy(value: string, seconds: number): Promise<void> {
    this.stopTicker();
    await this.clipboard.write(value);
    this.value = value;
    this.coreCopy = false;
    this.countDown(seconds, (generation) => void this.expire(generation));
  }

  /** The core put a secret on the clipboard and clears it after `seconds`; its word ends the countdown. */
  copiedByCore(seconds: number): void {
    this.stopTicker();
    this.value = null;
    this.coreCopy = true;
    this.countDown(seconds, () => undefined);
  }

  /** The core's clearing of its copy is done (the lock's and a replaced copy's say nothing). */
  coreCleared(outcome: CoreClearing): void {
    if (!this.coreCopy || !(outcome in OUTCOMES)) return;
    this.coreCopy = false;
    this.stopTicker();
    this.generation += 1;
    this.setCountdown('');
    this.setStatus(OUTCOMES[outcome]);
  }

  private countDown(seconds: number, atZero: (generation: number) => void) {
    this.remaining = seconds;
    const generation = ++this.generation;
    this.setCountdown(copiedText(seconds));
    this.ticker = setInterval(() => {
      if (generation !== this.generation) return;
      this.remaining -= 1;
      if (this.remaining > 0) {
        this.setCountdown(copiedText(this.remaining));
        return;
      }
      this.stopTicker();
      this.setCountdown('正在清理剪贴板...');
      atZero(generation);
    }, 1000);
  }

  private async expire(generation: number) {
    const guarded = this.value;
    if (guarded === null || generation !== this.generation) return;
    this.value = null;
    let outcome: string;
    try {
      const now = await this.clipboard.read();
      if (now === guarded) {
        await this.clipboard.write('');
        outcome = '剪贴板已清理';
      } else {
        outcome = '剪贴板内容已更改，无需清理';
      }
    } catch {
      outcome = '剪贴板自动清理失败，请手动清理';
    }
    if (generation !== this.generation) return;
    this.setCountdown('');
    this.setStatus(outcome);
  }

  /** Lock path: wipe the copied secret if it is still there, and forget it. */
  async clearNow(): Promise<void> {
    this.stopTicker();
    this.generation += 1;
    const guarded = this.value;
    this.value = null;
    // The core takes its own copy back at the lock.
    this.coreCopy = false;
    this.setCountdown('');
    if (guarded === null) return;
    try {
      if ((await this.clipboard.read()) === guarded) await this.clipboard.write('');
    } catch {
      /* the lock goes on */
    }
  }

  private stopTicker() {
    if (this.ticker !== null) clearInterval(this.ticker);
    this.ticker = null;
  }
}
