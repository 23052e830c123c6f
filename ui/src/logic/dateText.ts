// Dates as the record form keeps them: text in the form YYYY-MM-DD (the expiry rule reads the
// first ten characters), typed by the user or picked from the calendar.

const DATE_TEXT = /^(\d{4})-(\d{2})-(\d{2})$/;
const LOOSE_DATE = /^(\d{4})\s*[-/.年]\s*(\d{1,2})\s*[-/.月]\s*(\d{1,2})\s*日?$/;
const COMPACT_DATE = /^(\d{4})(\d{2})(\d{2})$/;

function calendarDate(year: number, month: number, day: number): string | null {
  if (month < 1 || month > 12 || day < 1) return null;
  const last = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day > last) return null;
  return `${String(year).padStart(4, '0')}-${String(month).padStart(2, '0')}-${String(day).padStart(2, '0')}`;
}

/** Whether the text is empty or a real calendar date written YYYY-MM-DD. */
export function isDateText(text: string): boolean {
  if (text === '') return true;
  const m = DATE_TEXT.exec(text);
  return m !== null && calendarDate(Number(m[1]), Number(m[2]), Number(m[3])) === text;
}

/** A typed date in the form's YYYY-MM-DD ("2025/3/4", "2025.03.04", "20250304", "2025年3月4日");
 *  any other text is kept as typed, so nothing the user wrote is lost. */
export function normalizeDateText(text: string): string {
  const t = text.trim();
  const m = LOOSE_DATE.exec(t) ?? COMPACT_DATE.exec(t);
  if (!m) return t === '' ? '' : text;
  return calendarDate(Number(m[1]), Number(m[2]), Number(m[3])) ?? text;
}
