// A device-authorisation request as the entry screen follows it.

export interface DeviceAuthorization {
  mode: 'unlock' | 'restore';
  accountId: string;
  vaultId: string;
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

/** Starts a device-authorisation request with the built-in remote-unlock service. */
export async function beginDeviceAuthorization(
  invoke: (name: string, args: object) => Promise<unknown>,
  mode: DeviceAuthorization['mode'],
  accountId: string,
  vaultId: string,
  serverUrl: string,
): Promise<DeviceAuthorization> {
  const answer = (await invoke('begin_device_authorization', { serverUrl, accountId, vaultId })) as StartAnswer | null;
  return {
    mode,
    accountId,
    vaultId,
    requestId: String(answer?.request_id ?? ''),
    matchingNumber: String(answer?.matching_number ?? ''),
    expiresAt: String(answer?.expires_at ?? ''),
    status: 'waiting_for_trusted_device',
    recoveryAvailableAt: '',
    recovery: '',
  };
}
