import { createContext, useContext } from 'react';

/** What follows a capture proposal decided anywhere: the dialog drops it, an approval reloads the vault. */
export type CaptureDone = (captureId: string, approved: boolean | null) => void;

export const CaptureDoneContext = createContext<CaptureDone | null>(null);

export function useCaptureDone(): CaptureDone {
  const value = useContext(CaptureDoneContext);
  if (!value) throw new Error('capture decision context missing');
  return value;
}
