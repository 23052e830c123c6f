import { createContext, useContext } from 'react';
import type { AuthorizedDevice, PendingDeviceRequest } from '../logic/deviceList';

/** The device-list loop's results as the views see them. */
export interface DeviceList {
  /** The vault's trusted devices as last listed (empty when the list failed or has not come yet). */
  devices: AuthorizedDevice[];
  /** New devices' requests waiting for a decision, the first one shown as a dialog. */
  pending: PendingDeviceRequest[];
  /** Lists the devices now (after registering this computer); an error of the call is thrown. */
  refresh(): Promise<void>;
  /** A revoked device leaves the list at once. */
  removeDevice(deviceId: string): void;
  /** A decided request leaves the dialog, whatever the outcome. */
  dropRequest(requestId: string): void;
}

export const DeviceListContext = createContext<DeviceList | null>(null);

export function useDeviceList(): DeviceList {
  const value = useContext(DeviceListContext);
  if (!value) throw new Error('device list context missing');
  return value;
}
