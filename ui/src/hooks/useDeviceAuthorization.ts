import { useCallback, useEffect, useState } from 'react';
import * as bridge from '../bridge';
import { REMOTE_UNLOCK_BASE_URL } from '../logic/constants';
import {
  beginDeviceAuthorization,
  readStoredRequest,
  writeStoredRequest,
  type DeviceAuthorization,
  type RequestTarget,
} from '../logic/deviceAuth';
import type { KeyValueStore } from '../logic/storage';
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
export function useDeviceAuthorization(store: KeyValueStore): DeviceAuthorizationApi {
  // Kept in the store: opening another vault and locking it loads the page anew, and the request
  // must still wait for its own vault.
  const [deviceAuth, setDeviceAuth] = useState<DeviceAuthorization | null>(() => readStoredRequest(store));
  useEffect(() => writeStoredRequest(store, deviceAuth), [store, deviceAuth]);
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
