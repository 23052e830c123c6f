import { useEffect, useState } from 'react';
import * as bridge from '../../bridge';
import { biometricAvailabilityText, mapBiometricFailure, stripErrorPrefix } from '../../logic/errors';
import {
  CLIPBOARD_OPTIONS,
  EMPTY_APP_LOCK_FORM,
  FOCUS_DELAY_MAX,
  FOCUS_DELAY_MIN,
  FOCUS_LOCK_OPTIONS,
  IDLE_LOCK_OPTIONS,
  APP_LOCK_PASSWORD_RULE,
  REVEAL_OPTIONS,
  appLockArguments,
  appLockStatusText,
  checkAppLockForm,
  clampFocusDelay,
  focusDelayForMode,
  focusLockMode,
  isAppLockFormTouched,
  type AppLockForm,
  type FocusLockMode,
} from '../../logic/localSecurity';
import type { VaultData } from '../../logic/types';
import { usePage } from '../pageContext';
import { useSettingsDraft, type SettingsDrafts } from './drafts';

interface Props {
  vault: VaultData;
  reloadVault(): Promise<VaultData>;
  drafts: SettingsDrafts;
}

const BIOMETRIC_NAME = 'Touch ID';

export function LocalSecuritySection({ vault, reloadVault, drafts }: Props) {
  const page = usePage();
  const prefs = page.prefs;
  const mode = focusLockMode(prefs.focusLockDelaySeconds);
  const [delayText, setDelayText] = useState(String(Math.max(prefs.focusLockDelaySeconds, FOCUS_DELAY_MIN)));
  useEffect(() => {
    if (prefs.focusLockDelaySeconds > 0) setDelayText(String(prefs.focusLockDelaySeconds));
  }, [prefs.focusLockDelaySeconds]);

  const commitDelay = () => {
    const seconds = clampFocusDelay(delayText);
    if (seconds === null) {
      setDelayText(String(prefs.focusLockDelaySeconds));
      return;
    }
    setDelayText(String(seconds));
    if (seconds !== prefs.focusLockDelaySeconds) page.setPrefs({ focusLockDelaySeconds: seconds });
  };

  return (
    <div className="settings-panel">
      <div className="settings-grid">
        <label>
          无操作自动锁定
          <select
            data-testid="idle-lock"
            value={prefs.idleLockMinutes}
            onChange={(e) => page.setPrefs({ idleLockMinutes: Number(e.target.value) })}
          >
            {IDLE_LOCK_OPTIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <label>
          窗口失去焦点后锁定
          <select
            data-testid="focus-lock"
            value={mode}
            onChange={(e) =>
              page.setPrefs({
                focusLockDelaySeconds: focusDelayForMode(e.target.value as FocusLockMode, prefs.focusLockDelaySeconds),
              })
            }
          >
            {FOCUS_LOCK_OPTIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        {mode === 'delay' && (
          <label>
            失焦锁定延迟（秒）
            <input
              type="number"
              data-testid="focus-lock-delay"
              min={FOCUS_DELAY_MIN}
              max={FOCUS_DELAY_MAX}
              step={1}
              value={delayText}
              onChange={(e) => setDelayText(e.target.value)}
              onBlur={commitDelay}
              onKeyDown={(e) => e.key === 'Enter' && commitDelay()}
            />
          </label>
        )}
      </div>

      <AppLockBlock vault={vault} reloadVault={reloadVault} drafts={drafts} />

      <div className="settings-block">
        <label className="checkbox">
          <input
            type="checkbox"
            checked={prefs.captureProtection}
            onChange={(e) => page.setPrefs({ captureProtection: e.target.checked })}
          />
          阻止常规截图和录屏捕获 Quillmar 窗口
        </label>
        <label className="checkbox">
          <input
            type="checkbox"
            checked={prefs.closeToTray}
            onChange={(e) => page.setPrefs({ closeToTray: e.target.checked })}
          />
          点击右上角关闭时缩小到系统托盘（默认）
        </label>
      </div>
      <div className="settings-grid">
        <label>
          敏感字段显示后自动隐藏
          <select
            value={prefs.revealSeconds}
            onChange={(e) => page.setPrefs({ revealSeconds: Number(e.target.value) })}
          >
            {REVEAL_OPTIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <label>
          敏感内容复制后清理剪贴板
          <select
            value={prefs.clipboardClearSeconds}
            onChange={(e) => page.setPrefs({ clipboardClearSeconds: Number(e.target.value) })}
          >
            {CLIPBOARD_OPTIONS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
      </div>
      <p className="settings-line">
        全局紧急锁定快捷键：<kbd>Super + Shift + L</kbd>（仅在 X11 桌面可用，Wayland 下不生效）
      </p>
      <BiometricSwitch />
    </div>
  );
}

function AppLockBlock({ vault, reloadVault, drafts }: Props) {
  const page = usePage();
  const [form, setForm] = useState<AppLockForm>(EMPTY_APP_LOCK_FORM);
  // Why the last try was refused, shown in the form beside the fields as well as in the status line.
  const [error, setError] = useState('');
  const enabled = vault.app_lock.enabled === true;
  const remoteAssisted = vault.remote_unlock?.enabled === true;
  useSettingsDraft(
    drafts,
    'app-lock',
    () => isAppLockFormTouched(form),
    () => setForm(EMPTY_APP_LOCK_FORM),
  );
  const set = (key: keyof AppLockForm) => (e: React.ChangeEvent<HTMLInputElement>) => {
    const value = e.target.value;
    setForm((f) => ({ ...f, [key]: value }));
  };

  const submit = async (enabling: boolean) => {
    const problem = checkAppLockForm(form, { enabling, remoteAssisted });
    setError(problem ?? '');
    if (problem) {
      page.setStatus(problem);
      return;
    }
    await page.run(enabling ? '正在保存应用锁密码...' : '正在关闭应用锁...', async () => {
      try {
        const answer = await bridge.invoke<{ enabled?: unknown } | null>(
          'configure_app_lock',
          appLockArguments(form, enabling),
        );
        setForm(EMPTY_APP_LOCK_FORM);
        await reloadVault().catch(() => undefined);
        page.setStatus(appLockStatusText(enabled, answer?.enabled === true));
      } catch (e) {
        const text = stripErrorPrefix(bridge.errorText(e), '应用锁设置失败');
        setError(text);
        page.setStatus(text);
      }
    });
  };

  return (
    <form
      className="settings-block"
      aria-label="应用锁二级密码"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void submit(true);
      }}
    >
      <h3>应用锁二级密码</h3>
      <p className="settings-line">
        状态：<strong data-testid="app-lock-state">{enabled ? '已启用' : '未启用（默认）'}</strong>
      </p>
      <div className="settings-grid">
        <label>
          当前主密码
          <input
            type="password"
            autoComplete="off"
            data-testid="app-lock-current"
            value={form.currentPassword}
            onChange={set('currentPassword')}
          />
        </label>
        {remoteAssisted && (
          <label>
            Google Authenticator 6 位验证码
            <input
              inputMode="numeric"
              maxLength={6}
              autoComplete="off"
              value={form.totpCode}
              onChange={set('totpCode')}
            />
          </label>
        )}
        <label>
          {enabled ? '新应用锁密码' : '应用锁密码'}
          <input
            type="password"
            autoComplete="off"
            data-testid="app-lock-new"
            aria-describedby="app-lock-rule"
            value={form.newPassword}
            onChange={set('newPassword')}
          />
          <span className="hint" id="app-lock-rule" data-testid="app-lock-rule">
            {APP_LOCK_PASSWORD_RULE}
          </span>
        </label>
        <label>
          再次输入应用锁密码
          <input
            type="password"
            autoComplete="off"
            data-testid="app-lock-confirm"
            value={form.confirmPassword}
            onChange={set('confirmPassword')}
          />
        </label>
      </div>
      {error && (
        <p className="form-error" role="alert" data-testid="app-lock-error">
          {error}
        </p>
      )}
      <p className="hint">应用锁只遮挡已解锁的窗口。退出软件、重新启动、异常退出或紧急锁定后，始终需要输入主密码。</p>
      <div className="row-actions">
        <button type="submit" className="primary" disabled={page.busy.busy}>
          {enabled ? '修改应用锁密码' : '启用应用锁'}
        </button>
        {enabled && (
          <button type="button" className="danger-outline" disabled={page.busy.busy} onClick={() => void submit(false)}>
            关闭应用锁
          </button>
        )}
      </div>
    </form>
  );
}

function BiometricSwitch() {
  const page = usePage();
  const macos = page.platform === 'macos';
  const [availability, setAvailability] = useState('checking');
  useEffect(() => {
    if (!macos) return;
    let live = true;
    bridge.invoke<string>('biometric_availability').then(
      (a) => live && setAvailability(String(a)),
      () => live && setAvailability('unsupported'),
    );
    return () => {
      live = false;
    };
  }, [macos]);
  if (!macos) return <p className="hint">此平台当前不支持系统生物识别确认。</p>;

  const change = async (required: boolean) => {
    await page.run(`等待 ${BIOMETRIC_NAME} 确认...`, async () => {
      try {
        await bridge.invoke('verify_biometric');
      } catch (e) {
        page.setStatus(mapBiometricFailure(bridge.errorText(e)));
        return;
      }
      page.setPrefs({ biometricRequired: required });
      page.setStatus(required ? `已启用 ${BIOMETRIC_NAME} 本人确认` : `已关闭 ${BIOMETRIC_NAME} 本人确认`);
    });
  };
  return (
    <div className="settings-block">
      <label className="checkbox">
        <input
          type="checkbox"
          role="switch"
          checked={page.prefs.biometricRequired}
          disabled={availability !== 'available' || page.busy.busy}
          onChange={(e) => void change(e.target.checked)}
        />
        解锁前要求 {BIOMETRIC_NAME} 本人确认
      </label>
      <p className="hint">{biometricAvailabilityText(availability)}</p>
    </div>
  );
}
