import type { Unlisten } from '../bridge';

/** Effect body for a shell subscription whose unlisten function arrives later. */
export function subscription(start: () => Promise<Unlisten>): () => void {
  let unlisten: Unlisten = () => {};
  let cancelled = false;
  void start().then((u) => {
    if (cancelled) u();
    else unlisten = u;
  });
  return () => {
    cancelled = true;
    unlisten();
  };
}
