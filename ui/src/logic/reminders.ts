// Reminders: the stored ones plus automatic expiry reminders, and the status sent to the tray.
import { templateExpiryDate } from './expiry';
import { REMINDER_MESSAGE, EXPIRY_ADVANCE_DAYS } from './recordForm';
import type { Reminder, VaultData } from './types';

export interface TrayReminderStatus {
  due_count: number;
  next_at: string;
}

export const EMPTY_TRAY_STATUS: TrayReminderStatus = { due_count: 0, next_at: '' };

/** Automatic expiry reminders of records that have no stored reminder of their own. */
export function automaticReminders(vault: Pick<VaultData, 'records' | 'reminders' | 'templates'>): Reminder[] {
  const owned = new Set(vault.reminders.map((r) => r.record_id));
  const out: Reminder[] = [];
  for (const record of vault.records) {
    if (owned.has(record.id) || (record.reminder_ids ?? []).length > 0) continue;
    const template = vault.templates.find((t) => t.id === record.template_id);
    const date = templateExpiryDate(record, template);
    if (!date) continue;
    out.push({
      id: `auto:${record.id}`,
      record_id: record.id,
      enabled: true,
      title: `${record.title || '未命名记录'} 到期提醒`,
      remind_at: `${date}T00:00:00Z`,
      repeat: 'none',
      advance_days: [...EXPIRY_ADVANCE_DAYS],
      notify_in_app: true,
      notify_telegram: false,
      message_template: REMINDER_MESSAGE,
    });
  }
  return out;
}

export function allReminders(vault: Pick<VaultData, 'records' | 'reminders' | 'templates'>): Reminder[] {
  return [...vault.reminders, ...automaticReminders(vault)];
}

export function trayReminderStatus(
  vault: Pick<VaultData, 'records' | 'reminders' | 'templates'> | null,
  now: Date,
): TrayReminderStatus {
  if (!vault) return EMPTY_TRAY_STATUS;
  let due = 0;
  let next: { time: number; text: string } | null = null;
  for (const reminder of allReminders(vault)) {
    if (!reminder.enabled || !reminder.notify_in_app) continue;
    const time = Date.parse(reminder.remind_at);
    if (!Number.isFinite(time)) continue;
    if (time <= now.getTime()) due += 1;
    else if (!next || time < next.time) next = { time, text: reminder.remind_at.slice(0, 10) };
  }
  return { due_count: due, next_at: next?.text ?? '' };
}
