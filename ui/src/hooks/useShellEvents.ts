import { useEffect, useRef, type MutableRefObject } from 'react';
import * as bridge from '../bridge';
import { EMERGENCY_LOCK_REASON } from '../logic/lock';
import type { Preferences } from '../logic/storage';
import type { ConfirmOptions } from '../views/Modal';
import { UNSAVED_TEXTS } from '../views/pageContext';
import { subscription } from './subscription';
import type { UnsavedEditsApi } from './useUnsavedEdits';

export interface ShellEventsDeps {
  prefsRef: MutableRefObject<Preferences>;
  unsaved: Pick<UnsavedEditsApi, 'kind' | 'discard'>;
  ask(options: ConfirmOptions): Promise<boolean>;
  lock(options: { full?: boolean; reason?: string }): Promise<boolean>;
}

/** What the shell tells the page: the emergency lock, the window's close request, progress. */
export function useShellEvents({ prefsRef, unsaved, ask, lock }: ShellEventsDeps): void {
  const { kind: unsavedKind, discard: discardUnsaved } = unsaved;
  const quitting = useRef(false);

  // Emergency lock from the tray or the global shortcut.
  useEffect(
    () =>
      subscription(() =>
        bridge.listen('quillmar://emergency-lock', () => void lock({ full: true, reason: EMERGENCY_LOCK_REASON })),
      ),
    [lock],
  );

  // The core never emits download progress here; the subscription stays so an updater can use it.
  useEffect(() => subscription(() => bridge.listen('quillmar://download-progress', () => {})), []);

  // Window close: with close-to-tray the core hides the window; otherwise the page quits itself.
  useEffect(
    () =>
      subscription(() =>
        bridge.onCloseRequested((event) => {
          if (prefsRef.current.closeToTray || quitting.current) return;
          event.preventDefault();
          const kind = unsavedKind();
          const quit = () => {
            quitting.current = true;
            bridge.invoke('quit_quillmar_app').catch(() => {
              quitting.current = false;
            });
          };
          if (!kind) {
            quit();
            return;
          }
          void ask({
            title: '内容尚未保存',
            message: UNSAVED_TEXTS[kind].close,
            confirmLabel: '关闭',
            danger: true,
          }).then((ok) => {
            if (!ok) return;
            discardUnsaved();
            quit();
          });
        }),
      ),
    [prefsRef, unsavedKind, discardUnsaved, ask],
  );
}
