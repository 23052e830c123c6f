// How the page shows stored instants: local time to the minute.

/**
 * The instant of something that already happened (an edit, a creation), as the page shows and orders
 * it: another computer whose clock ran ahead may have stored a time still to come; it counts as now.
 * NaN for text that is no instant.
 */
export function pastInstant(text: string | undefined, now: number = Date.now()): number {
  const t = Date.parse(text ?? '');
  return Number.isFinite(t) ? Math.min(t, now) : NaN;
}

/** formatTime of a past event's time, never later than now. */
export function formatPastTime(text: string, now: number = Date.now()): string {
  const t = pastInstant(text, now);
  return Number.isFinite(t) ? formatTime(new Date(t).toISOString()) : formatTime(text);
}

/** "YYYY-MM-DD HH:MM" in local time; text that is no instant is shown as it is ("-" when empty). */
export function formatTime(text: string): string {
  const t = Date.parse(text);
  if (!Number.isFinite(t)) return text || '-';
  const d = new Date(t);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
