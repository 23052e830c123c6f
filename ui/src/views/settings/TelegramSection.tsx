import { useState } from 'react';
import * as bridge from '../../bridge';
import { useDeviceList } from '../../hooks/deviceList';
import { TELEGRAM_RECOVERY_FAILED, TELEGRAM_RECOVERY_SAVED, telegramSaveBindsRecovery } from '../../logic/deviceList';
import { mapTelegramTestError } from '../../logic/errors';
import {
  TELEGRAM_SAMPLE_MESSAGE,
  TELEGRAM_SAVED,
  TELEGRAM_SAVE_FAILED,
  notificationSettingsPayload,
  telegramFormChanged,
  telegramFormFrom,
  telegramTestRefusal,
  type TelegramForm,
} from '../../logic/telegramSettings';
import type { VaultData } from '../../logic/types';
import { CodeDialog } from '../CodeDialog';
import { usePage } from '../pageContext';
import { useSettingsDraft, type SettingsDrafts } from './drafts';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  drafts: SettingsDrafts;
}

export function TelegramSection({ vault, reloadVault, drafts }: Props) {
  const page = usePage();
  const { devices } = useDeviceList();
  const stored = telegramFormFrom(vault.notification_settings);
  const [form, setForm] = useState<TelegramForm>(stored);
  // Settings waiting for the code that binds their chat as the recovery channel first.
  const [binding, setBinding] = useState<TelegramForm | null>(null);
  useSettingsDraft(
    drafts,
    'telegram',
    () => telegramFormChanged(form, stored),
    () => setForm(stored),
  );

  // Runs inside a busy operation; true when the settings were stored.
  const save = async (values: TelegramForm, texts = { done: TELEGRAM_SAVED, failed: TELEGRAM_SAVE_FAILED }) => {
    try {
      await bridge.invoke('save_notification_settings', { settings: notificationSettingsPayload(values) });
    } catch {
      page.setStatus(texts.failed);
      return false;
    }
    setForm(values);
    await reloadVault().catch(() => undefined);
    page.setStatus(texts.done);
    return true;
  };

  // A vault with trusted devices binds the chat as its recovery channel before the settings are
  // stored; that asks for the authenticator code. True when the settings were stored now.
  const requestSave = async (values: TelegramForm): Promise<boolean> => {
    if (telegramSaveBindsRecovery(values, devices, vault)) {
      setBinding(values);
      return true;
    }
    return (await page.run('正在保存 Telegram 设置...', () => save(values))) === true;
  };

  const bindAndSave = async (values: TelegramForm, totpCode: string): Promise<boolean> =>
    (await page.run('正在保存 Telegram 设置...', async () => {
      try {
        await bridge.invoke('bind_device_recovery_telegram', {
          botToken: values.botToken,
          chatId: values.chatId,
          totpCode,
        });
      } catch {
        page.setStatus(TELEGRAM_RECOVERY_FAILED);
        return false;
      }
      return save(values, { done: TELEGRAM_RECOVERY_SAVED, failed: TELEGRAM_RECOVERY_FAILED });
    })) === true;

  const test = async () => {
    const refusal = telegramTestRefusal(form);
    if (refusal) {
      page.setStatus(refusal);
      return;
    }
    const values = form;
    const answer = await page.run('正在发送 Telegram 安全测试消息...', async () => {
      try {
        const sent = await bridge.invoke<string>('test_telegram_safe_message', {
          settings: notificationSettingsPayload(values),
          message: TELEGRAM_SAMPLE_MESSAGE,
        });
        const text = typeof sent === 'string' && sent !== '' ? sent : 'Telegram 安全测试消息已发送';
        page.setStatus(text);
        return text;
      } catch (e) {
        page.setStatus(mapTelegramTestError(bridge.errorText(e)));
        return null;
      }
    });
    if (!answer) return;
    await page.ask({
      title: 'Telegram 测试成功',
      message: `${answer}，请在 Telegram 中查看。是否保存当前 Telegram 设置？`,
      confirmLabel: '保存设置',
      cancelLabel: '暂不保存',
      action: () => requestSave(values),
    });
  };

  return (
    <>
      <form
        className="settings-panel"
        aria-label="Telegram 提醒"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void requestSave(form);
        }}
      >
        <label className="checkbox">
          <input
            type="checkbox"
            role="switch"
            data-testid="telegram-enabled"
            checked={form.enabled}
            onChange={(e) => {
              const enabled = e.target.checked;
              setForm((f) => ({ ...f, enabled }));
            }}
          />
          开启 Telegram 登录提醒
        </label>
        <div className="settings-grid">
          <label>
            Bot Token
            <input
              type="password"
              autoComplete="off"
              spellCheck={false}
              data-testid="telegram-token"
              placeholder="123456789:ABC..."
              value={form.botToken}
              onChange={(e) => {
                const botToken = e.target.value;
                setForm((f) => ({ ...f, botToken }));
              }}
            />
          </label>
          <label>
            Chat ID
            <input
              autoComplete="off"
              spellCheck={false}
              data-testid="telegram-chat"
              value={form.chatId}
              onChange={(e) => {
                const chatId = e.target.value;
                setForm((f) => ({ ...f, chatId }));
              }}
            />
          </label>
        </div>
        <p className="settings-line" data-testid="telegram-safe-mode">
          安全模式：<strong>始终开启</strong>
          <span className="hint">消息只包含提醒摘要，不会发送密码、密钥或记录内容。</span>
        </p>
        <div className="row-actions">
          <button type="submit" className="primary" disabled={page.busy.busy}>
            保存设置
          </button>
          <button type="button" disabled={page.busy.busy} onClick={() => void test()}>
            测试安全消息
          </button>
        </div>
      </form>
      {binding && (
        // The code lets the service take the chat as the vault's lost-device recovery channel.
        <CodeDialog
          title="保存 Telegram 设置"
          text="这个 Telegram 会同时作为旧设备丢失时的恢复通道。请输入当前保险箱绑定的 Google Authenticator 6 位验证码。"
          submitLabel="保存设置"
          testId="telegram-recovery-code"
          onClose={() => setBinding(null)}
          run={async (code) => {
            if (!(await bindAndSave(binding, code))) return TELEGRAM_RECOVERY_FAILED;
            setBinding(null);
            return null;
          }}
        />
      )}
    </>
  );
}
