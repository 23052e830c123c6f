// The Telegram section's form. Safe mode has no switch: every settings object the page
// sends, for saving or for the test message, carries it switched on.

export const TELEGRAM_SAMPLE_MESSAGE = 'Quillmar 提醒：服务器 AWS Tokyo 将于 2026-08-01 到期，请检查续费。';

export interface TelegramForm {
  enabled: boolean;
  botToken: string;
  chatId: string;
}

export interface NotificationSettingsPayload {
  telegram_enabled: boolean;
  telegram_bot_token: string;
  telegram_chat_id: string;
  telegram_message_safe_mode: true;
}

export function telegramFormFrom(stored: Record<string, unknown>): TelegramForm {
  return {
    enabled: stored.telegram_enabled === true,
    botToken: typeof stored.telegram_bot_token === 'string' ? stored.telegram_bot_token : '',
    chatId: typeof stored.telegram_chat_id === 'string' ? stored.telegram_chat_id : '',
  };
}

export function notificationSettingsPayload(form: TelegramForm): NotificationSettingsPayload {
  return {
    telegram_enabled: form.enabled,
    telegram_bot_token: form.botToken,
    telegram_chat_id: form.chatId,
    telegram_message_safe_mode: true,
  };
}

/** Why a test message cannot go out yet, or null. */
export function telegramTestRefusal(form: TelegramForm): string | null {
  return form.botToken.trim() === '' || form.chatId.trim() === ''
    ? '请先填写 Telegram Bot Token 和 Chat ID，再发送测试消息'
    : null;
}

export function telegramFormChanged(form: TelegramForm, stored: TelegramForm): boolean {
  return form.enabled !== stored.enabled || form.botToken !== stored.botToken || form.chatId !== stored.chatId;
}

export const TELEGRAM_SAVED = 'Telegram 设置已加密保存';
export const TELEGRAM_SAVE_FAILED = 'Telegram 设置保存失败';
