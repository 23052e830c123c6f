import { useCallback, useRef, useState, type MutableRefObject } from 'react';

/**
 * State mirrored in a ref that the setter updates at once: loops, timers and shell callbacks
 * outlive the render that made them and must read the latest value, not the one they closed over.
 */
export function useRefState<T>(initial: T): [T, MutableRefObject<T>, (next: T) => void] {
  const [value, setValue] = useState<T>(initial);
  const ref = useRef(value);
  const set = useCallback((next: T) => {
    ref.current = next;
    setValue(() => next);
  }, []);
  return [value, ref, set];
}
