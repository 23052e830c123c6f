import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import * as bridge from '../../bridge';
import { useCaptureDone } from '../../hooks/captureDecisions';
import { subscription } from '../../hooks/subscription';
import {
  BROWSER_CLIPBOARD_OPTIONS,
  FIRST_CONNECTION_STEPS,
  MATCH_MODE_OPTIONS,
  PREFERENCES_SAVED_TEXT,
  REGISTERED_TEXT,
  REMOVED_TEXT,
  changedPreferences,
  eventOutcomeText,
  extensionIdForm,
  readBrowserIntegrationState,
  readBrowserRegistration,
  registeredText,
  registrationArguments,
  withRegistration,
  type BrowserIntegrationState,
  type BrowserPreferences,
  type BrowserRegistration,
  type ExtensionIdForm,
} from '../../logic/browserIntegration';
import { EXTENSION_ID, EXTENSION_STORE_URL } from '../../logic/constants';
import { stripErrorPrefix } from '../../logic/errors';
import { formatTime } from '../../logic/format';
import { PeriodicLoop } from '../../logic/loop';
import { decideCapture, type CaptureProposal } from '../CaptureDialog';
import { usePage } from '../pageContext';
import { CaptureProposalList } from './CaptureProposalList';

const STATUS_PERIOD_MS = 5000;
const CAPTURE_EVENT = 'quillmar://browser-capture-proposed';

/**
 * The browser-integration section: its status and the pending capture proposals are read at once
 * and every 5 seconds while the section is open, and again when the extension proposes a capture.
 */
export function BrowserIntegrationSection() {
  const page = usePage();
  const captureDone = useCaptureDone();
  const [state, setState] = useState<BrowserIntegrationState | null>(null);
  const [proposals, setProposals] = useState<CaptureProposal[]>([]);
  const [loadError, setLoadError] = useState('');
  const [form, setForm] = useState<ExtensionIdForm | null>(null);
  // Moved on by every answer of a user's action, so that a status read that began before it
  // cannot bring back what the action changed.
  const generation = useRef(0);

  const refresh = useCallback(async () => {
    const started = generation.current;
    let next: BrowserIntegrationState | null;
    try {
      next = readBrowserIntegrationState(await bridge.invoke('browser_integration_status'));
    } catch (e) {
      setLoadError(stripErrorPrefix(bridge.errorText(e), '无法读取浏览器集成状态'));
      return;
    }
    if (!next || started !== generation.current) return;
    const registration = next.registration;
    setState(next);
    setLoadError('');
    setForm((f) => f ?? extensionIdForm(registration, EXTENSION_ID));
    const listed = await bridge.invoke<CaptureProposal[]>('list_browser_capture_proposals').catch(() => null);
    if (listed && started === generation.current) setProposals(Array.isArray(listed) ? listed : []);
  }, []);

  const loopRef = useRef<PeriodicLoop | null>(null);
  useEffect(() => {
    const loop = new PeriodicLoop(refresh, STATUS_PERIOD_MS);
    loopRef.current = loop;
    loop.start();
    const stopEvent = subscription(() => bridge.listen(CAPTURE_EVENT, () => loop.trigger()));
    return () => {
      loop.stop();
      stopEvent();
    };
  }, [refresh]);

  const answered = (answer: unknown): BrowserRegistration | null => {
    const registration = readBrowserRegistration(answer);
    generation.current += 1;
    if (registration) setState((s) => withRegistration(s, registration));
    return registration;
  };

  const register = async () => {
    if (!form) return;
    const args = registrationArguments(form);
    if ('refusal' in args) {
      page.setStatus(args.refusal);
      return;
    }
    await page.run('正在注册浏览器集成...', async () => {
      try {
        const registration = answered(await bridge.invoke('register_browser_integration', args));
        if (registration) setForm(extensionIdForm(registration, EXTENSION_ID));
        page.setStatus(REGISTERED_TEXT);
      } catch (e) {
        page.setStatus(stripErrorPrefix(bridge.errorText(e), '浏览器集成注册失败'));
      }
    });
  };

  const remove = () =>
    page.run('正在移除浏览器集成...', async () => {
      try {
        const registration = answered(await bridge.invoke('remove_browser_integration'));
        if (registration) setForm(extensionIdForm(registration, EXTENSION_ID));
        page.setStatus(REMOVED_TEXT);
      } catch (e) {
        page.setStatus(stripErrorPrefix(bridge.errorText(e), '浏览器集成移除失败'));
      }
    });

  const savePreferences = (change: Partial<BrowserPreferences>) => {
    if (!state) return;
    const preferences = changedPreferences(state.registration.preferences, change);
    void page.run('正在保存浏览器权限设置...', async () => {
      try {
        answered(await bridge.invoke('save_browser_integration_preferences', { preferences }));
        page.setStatus(PREFERENCES_SAVED_TEXT);
      } catch (e) {
        page.setStatus(stripErrorPrefix(bridge.errorText(e), '浏览器权限设置保存失败'));
      }
    });
  };

  const decide = (captureId: string, approve: boolean) =>
    void page.run('正在处理网页登录建议...', async () => {
      const { decided, status } = await decideCapture(captureId, approve);
      page.setStatus(status);
      if (!decided) return;
      generation.current += 1;
      setProposals((list) => list.filter((p) => p.captureId !== captureId));
      captureDone(captureId, approve);
      loopRef.current?.trigger();
    });

  const openStore = () =>
    bridge.openUrl(EXTENSION_STORE_URL).catch(() => page.setStatus('无法打开 Chrome 商店，请稍后再试'));

  if (!state || !form) {
    return (
      <div className="settings-panel">
        <p className={loadError ? 'hint warn' : 'hint'} data-testid="browser-status-loading">
          {loadError || '正在读取浏览器集成状态...'}
        </p>
      </div>
    );
  }
  return (
    <BrowserIntegrationPanel
      state={state}
      form={form}
      busy={page.busy.busy}
      onForm={setForm}
      onRegister={() => void register()}
      onRemove={() => void remove()}
      onOpenStore={() => void openStore()}
      onPreferences={savePreferences}
    >
      <CaptureProposalList proposals={proposals} busy={page.busy.busy} onDecide={decide} />
    </BrowserIntegrationPanel>
  );
}

interface PanelProps {
  state: BrowserIntegrationState;
  form: ExtensionIdForm;
  busy: boolean;
  onForm(form: ExtensionIdForm): void;
  onRegister(): void;
  onRemove(): void;
  onOpenStore(): void;
  onPreferences(change: Partial<BrowserPreferences>): void;
  /** Shown between the permissions and the security events. */
  children?: ReactNode;
}

/** A select's options, with the stored value added when it is none of them (the reader takes any). */
function withStored<T extends string | number>(options: readonly [T, string][], value: T): readonly [T, string][] {
  return options.some(([v]) => v === value) ? options : [...options, [value, String(value)]];
}

export function BrowserIntegrationPanel(props: PanelProps) {
  const { state, form, busy, onForm, onPreferences } = props;
  const { registration, lastConnectedAt, events } = state;
  const preferences = registration.preferences;
  return (
    <div className="settings-panel" data-testid="browser-integration">
      <dl className="field-list">
        <div className="field-row">
          <dt>Chrome</dt>
          <dd data-testid="browser-chrome-state">{registeredText(registration.chromeRegistered)}</dd>
        </div>
        <div className="field-row">
          <dt>Edge</dt>
          <dd data-testid="browser-edge-state">{registeredText(registration.edgeRegistered)}</dd>
        </div>
        <div className="field-row">
          <dt>桥接程序</dt>
          {registration.pathValid ? (
            <dd className="path-text">{registration.hostPath}</dd>
          ) : (
            <dd className="warn" data-testid="browser-host-missing">
              桥接程序缺失
            </dd>
          )}
        </div>
        <div className="field-row">
          <dt>协议版本</dt>
          <dd>{registration.protocolVersion}</dd>
        </div>
        <div className="field-row">
          <dt>最近连接</dt>
          <dd data-testid="browser-last-connection">{lastConnectedAt ? formatTime(lastConnectedAt) : '暂无'}</dd>
        </div>
      </dl>

      <div className="settings-block">
        <h3>首次连接需要完成 3 步</h3>
        <ol className="browser-steps">
          {FIRST_CONNECTION_STEPS.map((step) => (
            <li key={step}>{step}</li>
          ))}
        </ol>
        <div className="row-actions">
          <button type="button" onClick={props.onOpenStore}>
            打开 Chrome 商店
          </button>
        </div>
      </div>

      <form
        className="settings-block"
        aria-label="浏览器扩展 ID"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          props.onRegister();
        }}
      >
        <div className="settings-grid">
          <label>
            Chrome 扩展 ID
            <input
              autoComplete="off"
              spellCheck={false}
              data-testid="browser-chrome-id"
              placeholder="32 位 a-p 字符"
              value={form.chrome}
              onChange={(e) => onForm({ ...form, chrome: e.target.value })}
            />
          </label>
          <label>
            Edge 扩展 ID
            <input
              autoComplete="off"
              spellCheck={false}
              data-testid="browser-edge-id"
              placeholder="32 位 a-p 字符"
              value={form.edge}
              onChange={(e) => onForm({ ...form, edge: e.target.value })}
            />
          </label>
        </div>
        <div className="row-actions">
          <button type="submit" className="primary" data-testid="browser-register" disabled={busy}>
            注册或重新注册连接
          </button>
          <button
            type="button"
            className="danger-outline"
            data-testid="browser-remove"
            disabled={busy}
            onClick={props.onRemove}
          >
            移除集成
          </button>
        </div>
      </form>

      <div className="settings-block">
        <h3>浏览器操作权限</h3>
        <label className="checkbox">
          <input
            type="checkbox"
            role="switch"
            data-testid="browser-allow-save"
            checked={preferences.allow_save_new_login}
            disabled={busy}
            onChange={(e) => onPreferences({ allow_save_new_login: e.target.checked })}
          />
          允许提示保存新登录
        </label>
        <label className="checkbox">
          <input
            type="checkbox"
            role="switch"
            data-testid="browser-allow-update"
            checked={preferences.allow_password_update}
            disabled={busy}
            onChange={(e) => onPreferences({ allow_password_update: e.target.checked })}
          />
          允许提示更新已有密码
        </label>
        <div className="settings-grid">
          <label>
            新记录默认匹配方式
            <select
              data-testid="browser-match-mode"
              value={preferences.default_match_mode}
              disabled={busy}
              onChange={(e) => onPreferences({ default_match_mode: e.target.value })}
            >
              {withStored(MATCH_MODE_OPTIONS, preferences.default_match_mode).map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <label>
            浏览器复制后清理剪贴板
            <select
              data-testid="browser-clipboard-seconds"
              value={preferences.clipboard_clear_seconds}
              disabled={busy}
              onChange={(e) => onPreferences({ clipboard_clear_seconds: Number(e.target.value) })}
            >
              {withStored(BROWSER_CLIPBOARD_OPTIONS, preferences.clipboard_clear_seconds).map(([value, label]) => (
                <option key={value} value={value}>
                  {label}
                </option>
              ))}
            </select>
          </label>
        </div>
      </div>

      {props.children}

      <div className="settings-block">
        <h3>最近安全事件</h3>
        {events.length === 0 ? (
          <p className="hint">暂无安全事件。</p>
        ) : (
          <div className="table-scroll">
            <table className="data-table" data-testid="browser-events">
              <thead>
                <tr>
                  <th>操作</th>
                  <th>结果</th>
                  <th>时间</th>
                </tr>
              </thead>
              <tbody>
                {events.map((event, index) => (
                  <tr key={`${event.occurredAt}-${index}`}>
                    <td>{event.operation}</td>
                    <td className={event.success ? '' : 'warn'}>{eventOutcomeText(event)}</td>
                    <td>{formatTime(event.occurredAt)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </div>
    </div>
  );
}
