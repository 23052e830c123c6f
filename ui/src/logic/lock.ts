// The lock procedure: one at a time; a failing session lock still ends in a full lock.

export const DEFAULT_LOCK_REASON = '保险箱已锁定';
export const MASTER_PASSWORD_REASON = '请使用主密码完成验证';
export const EMERGENCY_LOCK_REASON = '已通过全局紧急快捷键完整锁定';

export interface LockDeps {
  cancelTimers(): void;
  clearClipboard(): Promise<void>;
  invoke(name: string, args?: object): Promise<unknown>;
  resetVaultState(): void;
  showAppLock(status: string): void;
  showUnlock(status: string): void;
  /**
   * Ends the page with its process and loads it anew on the screen named (nothing of the vault
   * stays in its memory); false where the shell cannot, and the screens change in this page.
   */
  renewPage(after: { state: 'unlock' | 'app_locked'; status: string }): Promise<boolean>;
}

export class LockProcedure {
  private running = false;

  constructor(private readonly deps: LockDeps) {}

  get inProgress(): boolean {
    return this.running;
  }

  /** Resolves true when this call ran the lock, false when one was already running. */
  async lock(options: { full?: boolean; reason?: string } = {}): Promise<boolean> {
    if (this.running) return false;
    this.running = true;
    const reason = options.reason ?? DEFAULT_LOCK_REASON;
    try {
      this.deps.cancelTimers();
      await this.deps.clearClipboard();
      let appLockRequired = false;
      if (options.full) {
        await this.deps.invoke('lock_vault').catch(() => undefined);
      } else {
        try {
          const answer = (await this.deps.invoke('lock_vault_session')) as { app_lock_required?: boolean } | null;
          appLockRequired = answer?.app_lock_required === true;
        } catch {
          await this.deps.invoke('lock_vault').catch(() => undefined);
          appLockRequired = false;
        }
      }
      this.deps.resetVaultState();
      const status = appLockRequired ? `${reason}，请输入应用锁密码继续` : reason;
      if (await this.deps.renewPage({ state: appLockRequired ? 'app_locked' : 'unlock', status })) return true;
      if (appLockRequired) this.deps.showAppLock(status);
      else this.deps.showUnlock(reason);
      return true;
    } finally {
      this.running = false;
    }
  }
}
