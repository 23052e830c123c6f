// A periodic call started by the page: a first run after `firstDelayMs`, then every `periodMs`;
// a run is skipped while the previous run of the same loop is still in flight.

export class PeriodicLoop {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private inFlight = false;
  private running = false;

  constructor(
    private readonly work: () => Promise<void>,
    private readonly periodMs: number,
    private readonly firstDelayMs = 0,
  ) {}

  get active(): boolean {
    return this.running;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.schedule(this.firstDelayMs);
  }

  stop(): void {
    this.running = false;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** An extra trigger (focus, visibility, network back): runs now unless a run is in flight. */
  trigger(): void {
    if (this.running) void this.runOnce();
  }

  private schedule(delay: number) {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.runOnce().finally(() => {
        if (this.running) this.schedule(this.periodMs);
      });
    }, delay);
  }

  private async runOnce() {
    if (this.inFlight) return;
    this.inFlight = true;
    try {
      await this.work();
    } catch {
      /* failures of periodic calls are silent; the next period tries again */
    } finally {
      this.inFlight = false;
    }
  }
}

export const SYNC_STATUS_LINES: Record<string, string> = {
  conflict: '本机与其他设备存在需要处理的同步冲突。',
  rollout_waiting: '新同步协议等待放行。',
  rekey_pending: '主密码修改等待新同步协议放行。',
  write_frozen: '云端写入暂时冻结，本机数据已保留。',
  upgrade_required_read_only: '云端保险箱需要更新版本后继续编辑。',
  pending: '上次同步未完成，正在等待安全重试。',
  backup_pending: '上次同步未完成，正在等待安全重试。',
  automatic_enable_pending: '上次同步未完成，正在等待安全重试。',
};

export function syncStatusLine(status: string): string {
  return SYNC_STATUS_LINES[status] ?? '';
}

/** Status shown after a pending remote-backup retry, or null for "idle" (nothing to show). */
export function retryStatusText(answer: string): string | null {
  switch (answer) {
    case 'idle':
      return null;
    case 'rollout_waiting':
      return '新同步协议等待放行。当前仍使用原同步协议，不影响正常编辑和同步。';
    case 'rekey_pending':
      return '主密码修改需等待该保险箱放行新协议。放行后 Quillmar 会自动继续完成该安全事务。';
    case 'upgrade_required_read_only':
      return '云端保险箱已使用新版同步协议，请升级 Quillmar 后继续编辑。当前保险箱已进入只读保护。';
    case 'synced':
      return '待同步的远程版本已自动补传';
    // The retry met another device's newer copy that it could not merge safely.
    case 'conflict':
      return '本机与其他设备的修改缺少可安全自动合并的共同状态，已停止自动覆盖，请选择保留本地版本或云端版本。';
    default:
      return '远程版本仍在等待补传，将在网络恢复后重试';
  }
}
