import { createContext, useContext } from 'react';

/** The automatic hosted-sync loop as the settings section sees it. */
export interface HostedAutoSync {
  /** When the loop's next run is due (ms since the epoch), or null when none is planned. */
  nextRunAt: number | null;
  /** The line of the last run's answer or failure, or empty text. */
  syncLine: string;
  /** One run started by the user, with its messages. */
  runNow(): Promise<void>;
  /** After the switch: the loop follows `on`; the next run is 15 s away (none when off). */
  switched(on: boolean): void;
}

export const HostedAutoSyncContext = createContext<HostedAutoSync | null>(null);

export function useHostedAutoSync(): HostedAutoSync {
  const value = useContext(HostedAutoSyncContext);
  if (!value) throw new Error('hosted auto sync context missing');
  return value;
}
