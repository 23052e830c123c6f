// How the page shows stored instants: local time to the minute.

/** "YYYY-MM-DD HH:MM" in local time; text that is no instant is shown as it is ("-" when empty). */
export function formatTime(text: string): string {
  const t = Date.parse(text);
  if (!Number.isFinite(t)) return text || '-';
  const d = new Date(t);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
