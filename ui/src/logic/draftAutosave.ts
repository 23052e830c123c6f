// Unsaved edits become encrypted drafts 2 seconds after the last change.
import { formFingerprint, isFormEmpty, type RecordForm } from './recordForm';
import type { VaultDraft } from './types';

export const DRAFT_DELAY_MS = 2000;

export interface DraftAutosaveDeps {
  form(): RecordForm;
  startFingerprint(): string;
  isBusy(): boolean;
  saveDraft(draftId: string, form: RecordForm): Promise<VaultDraft>;
  deleteDraft(draftId: string): Promise<void>;
  setStatus(text: string): void;
}

export class DraftAutosave {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private stopped = false;

  constructor(
    private readonly deps: DraftAutosaveDeps,
    public draftId = '',
  ) {}

  /** Call after every change of the form. */
  changed(): void {
    if (this.stopped) return;
    this.schedule();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.act();
    }, DRAFT_DELAY_MS);
  }

  private atStart(): boolean {
    const form = this.deps.form();
    return formFingerprint(form) === this.deps.startFingerprint() || isFormEmpty(form);
  }

  /** Runs one autosave step now (exposed for the timer and for tests). */
  async act(): Promise<void> {
    if (this.stopped) return;
    if (this.running || this.deps.isBusy()) {
      this.schedule();
      return;
    }
    this.running = true;
    try {
      if (this.atStart()) {
        await this.withdraw();
        return;
      }
      try {
        const saved = await this.deps.saveDraft(this.draftId, this.deps.form());
        this.draftId = saved.id;
        if (this.atStart()) {
          await this.withdraw();
          return;
        }
        this.deps.setStatus('未完成内容已加密保存');
      } catch (e) {
        const error = String(e);
        if (error.includes('内容与原记录一致')) {
          await this.withdraw(true);
        } else if (!error.includes('空白内容')) {
          this.deps.setStatus('未完成内容自动保存失败，请先保持当前页面');
        }
      }
    } finally {
      this.running = false;
    }
  }

  private async withdraw(silent = false) {
    if (this.draftId === '') return;
    try {
      await this.deps.deleteDraft(this.draftId);
      this.draftId = '';
      if (!silent) this.deps.setStatus('修改已撤回，未完成记录已清除');
    } catch (e) {
      if (String(e).includes('未完成记录不存在')) {
        this.draftId = '';
        if (!silent) this.deps.setStatus('修改已撤回，未完成记录已清除');
      } else if (!silent) {
        this.deps.setStatus('撤回修改后清理未完成记录失败，请保持当前页面后重试');
      }
    }
  }
}
