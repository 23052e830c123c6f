// The status bar line: sticky texts stay; others clear 5 seconds after they were set.

export const READY_TEXT = '就绪';
export const STATUS_CLEAR_MS = 5000;

const STICKY_WORDS = [
  '错误',
  '失败',
  '冲突',
  '请输入',
  '请先关闭',
  '无法',
  '没有找到',
  '未找到',
  '不可用',
  '不正确',
  '损坏',
  '拒绝',
  '失效',
  '未通过',
  '已停止',
  '被撤销',
  '尚未取得',
  // A lock and its reason are what the user needs on return.
  '已锁定',
  '自动锁定',
];
const STICKY_PATTERNS = [/需要.*(验证|处理|升级|关闭|开启)/s, /等待.*(确认|放行|结束)/s];

export function isStickyStatus(text: string): boolean {
  return STICKY_WORDS.some((w) => text.includes(w)) || STICKY_PATTERNS.some((p) => p.test(text));
}

export class StatusLine {
  private text = '';
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<(text: string) => void>();

  constructor(private readonly isBusy: () => boolean) {}

  get current(): string {
    return this.text;
  }

  get display(): string {
    return this.text === '' ? READY_TEXT : this.text;
  }

  subscribe(listener: (text: string) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(text: string): void {
    this.text = text;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (text !== '' && !isStickyStatus(text)) this.scheduleClear(text);
    for (const l of this.listeners) l(this.text);
  }

  private scheduleClear(text: string) {
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.text !== text) return;
      // A busy operation keeps its status on screen; look again later.
      if (this.isBusy()) {
        this.scheduleClear(text);
        return;
      }
      this.set('');
    }, STATUS_CLEAR_MS);
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
