// A device-authorisation request as the entry screen follows it.
import { samePath } from './paths';
import { KEYS, type KeyValueStore } from './storage';

export interface DeviceAuthorization {
  mode: 'unlock' | 'restore';
  accountId: string;
  vaultId: string;
  /** The local vault file the request is for: only that vault waits for it. */
  vaultPath: string;
  /** This computer never opened the vault: it asks to be approved, not re-authorised. */
  firstTime: boolean;
  requestId: string;
  matchingNumber: string;
  expiresAt: string;
  status: string;
  recoveryAvailableAt: string;
  recovery: '' | 'telegram' | 'delayed_48h';
}

interface StartAnswer {
  request_id?: string;
  matching_number?: string;
  expires_at?: string;
}

/** Which vault a request waits for on this computer. */
export interface RequestTarget {
  vaultPath: string;
  firstTime: boolean;
}

/** Starts a request for the vault `target` and follows it on the entry screen. */
export type StartDeviceAuth = (
  mode: DeviceAuthorization['mode'],
  accountId: string,
  vaultId: string,
  target: RequestTarget,
) => Promise<void>;

/** Starts a device-authorisation request with the built-in remote-unlock service. */
export async function beginDeviceAuthorization(
  invoke: (name: string, args: object) => Promise<unknown>,
  mode: DeviceAuthorization['mode'],
  accountId: string,
  vaultId: string,
  serverUrl: string,
  target: RequestTarget,
): Promise<DeviceAuthorization> {
  const answer = (await invoke('begin_device_authorization', { serverUrl, accountId, vaultId })) as StartAnswer | null;
  return {
    mode,
    accountId,
    vaultId,
    vaultPath: target.vaultPath,
    firstTime: target.firstTime,
    requestId: String(answer?.request_id ?? ''),
    matchingNumber: String(answer?.matching_number ?? ''),
    expiresAt: String(answer?.expires_at ?? ''),
    status: 'waiting_for_trusted_device',
    recoveryAvailableAt: '',
    recovery: '',
  };
}

/** The request the entry screen shows for what the user has chosen: a restore's on the restore
 *  tab, an unlock's only on its own vault; null lets every other vault open as usual. */
export function requestShown(
  auth: DeviceAuthorization | null,
  phase: string,
  selectedPath: string,
): DeviceAuthorization | null {
  if (!auth) return null;
  if (phase === 'restore') return auth.mode === 'restore' ? auth : null;
  if (phase !== 'unlock') return null;
  return auth.mode === 'unlock' && samePath(auth.vaultPath, selectedPath) ? auth : null;
}

export function requestTitle(auth: Pick<DeviceAuthorization, 'mode' | 'firstTime'>): string {
  if (auth.mode === 'restore') return '新设备安全确认';
  return auth.firstTime ? '本机需要批准' : '本机需要重新授权';
}

const MODES: readonly string[] = ['unlock', 'restore'];
const RECOVERIES: readonly string[] = ['', 'telegram', 'delayed_48h'];

/** The request kept across a lock, which loads the page anew: it holds no secret (the number is
 *  on screen). A request past its expiry, or anything unreadable, is no request. */
export function readStoredRequest(store: KeyValueStore, now = Date.now()): DeviceAuthorization | null {
  let raw: unknown;
  try {
    raw = JSON.parse(store.getItem(KEYS.deviceRequest) ?? 'null');
  } catch {
    return null;
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  if (!MODES.includes(text(r.mode)) || text(r.vaultId) === '' || text(r.requestId) === '') return null;
  const expires = Date.parse(text(r.expiresAt));
  if (Number.isFinite(expires) && expires <= now) return null;
  return {
    mode: r.mode as DeviceAuthorization['mode'],
    accountId: text(r.accountId),
    vaultId: text(r.vaultId),
    vaultPath: text(r.vaultPath),
    firstTime: r.firstTime === true,
    requestId: text(r.requestId),
    matchingNumber: text(r.matchingNumber),
    expiresAt: text(r.expiresAt),
    status: text(r.status) || 'waiting_for_trusted_device',
    recoveryAvailableAt: text(r.recoveryAvailableAt),
    recovery: (RECOVERIES.includes(text(r.recovery)) ? text(r.recovery) : '') as DeviceAuthorization['recovery'],
  };
}

export function writeStoredRequest(store: KeyValueStore, auth: DeviceAuthorization | null): void {
  if (auth === null) store.removeItem(KEYS.deviceRequest);
  else store.setItem(KEYS.deviceRequest, JSON.stringify(auth));
}
