// Idle and focus-loss locks. The page feeds activity and focus changes in; the controller
// calls `lock` with the status reason when a timer fires.

export interface AutoLockSettings {
  idleMinutes: number; // 0 off
  focusDelaySeconds: number; // 0 off, -1 at once
}

export const focusLockReason = '窗口失去焦点，已自动锁定';
export const idleLockReason = (minutes: number) => `已因 ${minutes} 分钟无操作自动锁定`;

export class AutoLock {
  private active = false;
  private idleTimer: ReturnType<typeof setTimeout> | null = null;
  private focusTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly settings: () => AutoLockSettings,
    private readonly lock: (reason: string) => void,
  ) {}

  /** Switched on while a vault is unlocked and its frame is shown. */
  setActive(active: boolean): void {
    if (active === this.active) return;
    this.active = active;
    if (active) {
      this.restartIdle();
    } else {
      this.stopIdle();
      this.cancelFocusTimer();
    }
  }

  /** Pointer press, key press, scroll, input or focus anywhere in the page. */
  activity(): void {
    if (this.active) this.restartIdle();
  }

  /** Idle setting changed. */
  settingsChanged(): void {
    if (this.active) this.restartIdle();
  }

  /** The window lost focus or the document became hidden. */
  focusLost(): void {
    if (!this.active) return;
    const delay = this.settings().focusDelaySeconds;
    if (delay === 0) return;
    if (delay < 0) {
      this.fire(focusLockReason);
      return;
    }
    if (this.focusTimer !== null) return;
    this.focusTimer = setTimeout(() => {
      this.focusTimer = null;
      this.fire(focusLockReason);
    }, delay * 1000);
  }

  focusGained(): void {
    this.cancelFocusTimer();
  }

  cancelFocusTimer(): void {
    if (this.focusTimer !== null) clearTimeout(this.focusTimer);
    this.focusTimer = null;
  }

  private restartIdle() {
    this.stopIdle();
    const minutes = this.settings().idleMinutes;
    if (minutes <= 0) return;
    this.idleTimer = setTimeout(() => {
      this.idleTimer = null;
      this.fire(idleLockReason(minutes));
    }, minutes * 60_000);
  }

  private stopIdle() {
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  private fire(reason: string) {
    if (!this.active) return;
    this.setActive(false);
    this.lock(reason);
  }
}
