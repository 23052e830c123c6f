import { useCallback, useState } from 'react';
import * as bridge from '../bridge';
import { REMOTE_UNLOCK_BASE_URL } from '../logic/constants';
import { beginDeviceAuthorization, type DeviceAuthorization, type RequestTarget } from '../logic/deviceAuth';
import { samePath } from '../logic/paths';

export interface DeviceAuthorizationApi {
  /** The request the entry screen follows, if any. */
  deviceAuth: DeviceAuthorization | null;
  setDeviceAuth(auth: DeviceAuthorization | null): void;
  /** Drops the request when the vault at `path` it waited for was opened. */
  endFor(path: string): void;
  /** Sends a new request to the remote-unlock service; rejects when it could not be sent. */
  begin(mode: DeviceAuthorization['mode'], accountId: string, vaultId: string, target: RequestTarget): Promise<void>;
}

/** This device's request to be authorised for a vault by one of its trusted devices. */
export function useDeviceAuthorization(): DeviceAuthorizationApi {
  const [deviceAuth, setDeviceAuth] = useState<DeviceAuthorization | null>(null);
  const begin = useCallback(
    async (mode: DeviceAuthorization['mode'], accountId: string, vaultId: string, target: RequestTarget) => {
      setDeviceAuth(
        await beginDeviceAuthorization(bridge.invoke, mode, accountId, vaultId, REMOTE_UNLOCK_BASE_URL, target),
      );
    },
    [],
  );
  // Another vault opened meanwhile leaves the request waiting for its own.
  const endFor = useCallback(
    (path: string) => setDeviceAuth((auth) => (auth && samePath(auth.vaultPath, path) ? null : auth)),
    [],
  );
  return { deviceAuth, setDeviceAuth, begin, endFor };
}
