// One guard for user-started operations: a busy label, a nesting count, and a refusal of a
// second top-level operation while one runs.

export const BUSY_REFUSAL = '当前已有操作正在处理，请稍候。';

export interface BusySnapshot {
  busy: boolean;
  label: string;
  depth: number;
}

export type NestedRun = <T>(label: string, work: () => Promise<T>) => Promise<T>;

export class BusyGuard {
  private depth = 0;
  private label = '';
  private readonly listeners = new Set<(s: BusySnapshot) => void>();

  constructor(
    private readonly onRefused: (message: string) => void,
    private readonly beforeLongWork: () => Promise<void> = async () => {},
  ) {}

  snapshot(): BusySnapshot {
    return { busy: this.depth > 0, label: this.label, depth: this.depth };
  }

  get busy(): boolean {
    return this.depth > 0;
  }

  subscribe(listener: (s: BusySnapshot) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private emit() {
    const s = this.snapshot();
    for (const l of this.listeners) l(s);
  }

  private async enter<T>(label: string, work: () => Promise<T>): Promise<T> {
    this.depth += 1;
    const previous = this.label;
    this.label = label;
    this.emit();
    try {
      return await work();
    } finally {
      this.depth -= 1;
      this.label = this.depth > 0 ? previous : '';
      this.emit();
    }
  }

  /**
   * Runs a top-level operation. Refused (resolves undefined) while another runs. `work` gets a
   * runner for operations started from inside it, which run at once.
   */
  async run<T>(label: string, work: (nested: NestedRun) => Promise<T>): Promise<T | undefined> {
    if (this.depth > 0) {
      this.onRefused(BUSY_REFUSAL);
      return undefined;
    }
    const nested: NestedRun = (innerLabel, innerWork) => this.enter(innerLabel, innerWork);
    return this.enter(label, async () => {
      await this.beforeLongWork();
      return work(nested);
    });
  }
}
