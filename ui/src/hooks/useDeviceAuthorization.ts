import { useCallback, useState } from 'react';
import * as bridge from '../bridge';
import { REMOTE_UNLOCK_BASE_URL } from '../logic/constants';
import { beginDeviceAuthorization, type DeviceAuthorization } from '../logic/deviceAuth';

export interface DeviceAuthorizationApi {
  /** The request the entry screen follows, if any. */
  deviceAuth: DeviceAuthorization | null;
  setDeviceAuth(auth: DeviceAuthorization | null): void;
  /** Drops the request (the vault was opened). */
  end(): void;
  /** Sends a new request to the remote-unlock service; rejects when it could not be sent. */
  begin(mode: DeviceAuthorization['mode'], accountId: string, vaultId: string): Promise<void>;
}

/** This device's request to be authorised for a vault by one of its trusted devices. */
export function useDeviceAuthorization(): DeviceAuthorizationApi {
  const [deviceAuth, setDeviceAuth] = useState<DeviceAuthorization | null>(null);
  const begin = useCallback(async (mode: DeviceAuthorization['mode'], accountId: string, vaultId: string) => {
    setDeviceAuth(await beginDeviceAuthorization(bridge.invoke, mode, accountId, vaultId, REMOTE_UNLOCK_BASE_URL));
  }, []);
  const end = useCallback(() => setDeviceAuth(null), []);
  return { deviceAuth, setDeviceAuth, begin, end };
}
