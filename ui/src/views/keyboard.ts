// Keyboard paths the page adds to what the browser already gives.

const PICKER_TYPES = new Set(['date', 'datetime-local', 'month', 'week', 'time']);

/** An input whose Escape belongs to its own picker popup, not to the editor or dialog around it. */
export function isPickerInput(target: EventTarget | null): boolean {
  return target instanceof HTMLInputElement && PICKER_TYPES.has(target.type);
}

function recordCards(): HTMLElement[] {
  return Array.from(document.querySelectorAll<HTMLElement>('.record-cards .record-card'));
}

/** From the search box: ArrowDown moves to the first record, Enter opens it. */
export function searchBoxKey(e: { key: string; nativeEvent: KeyboardEvent; preventDefault(): void }): void {
  if (e.nativeEvent.isComposing || (e.key !== 'ArrowDown' && e.key !== 'Enter')) return;
  const first = recordCards()[0];
  if (!first) return;
  e.preventDefault();
  first.focus();
  if (e.key === 'Enter') first.click();
}

/** In the record list: the arrow keys move between records; up from the first returns to search. */
export function recordListKey(e: { key: string; target: EventTarget; preventDefault(): void }): void {
  if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
  const cards = recordCards();
  const at = cards.indexOf(e.target as HTMLElement);
  if (at < 0) return;
  e.preventDefault();
  const next = at + (e.key === 'ArrowDown' ? 1 : -1);
  if (next >= 0 && next < cards.length) cards[next].focus();
  else if (next < 0) document.querySelector<HTMLElement>('input[aria-label="搜索记录"]')?.focus();
}

/** Ctrl+S (Command+S on a Mac keyboard): save the open editor instead of the browser's save page. */
export function isSaveShortcut(e: {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  nativeEvent: KeyboardEvent;
}): boolean {
  return (e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 's' && !e.nativeEvent.isComposing;
}
