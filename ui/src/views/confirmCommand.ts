import * as bridge from '../bridge';
import type { PageApi } from './pageContext';

/** A confirmation whose action runs one command and reloads the vault; a failure shows in it, and it stays open. */
export function confirmCommand(
  page: PageApi,
  reloadVault: () => Promise<unknown>,
  o: {
    title: string;
    message: string;
    confirmLabel: string;
    command: string;
    args?: object;
    done: string;
    failed: string;
    after?: () => void;
    danger?: boolean;
  },
): Promise<boolean> {
  return page.ask({
    title: o.title,
    message: o.message,
    confirmLabel: o.confirmLabel,
    danger: o.danger ?? true,
    action: async () => {
      try {
        await bridge.invoke(o.command, o.args ?? {});
        await reloadVault();
        o.after?.();
        page.setStatus(o.done);
        return true;
      } catch {
        page.setStatus(o.failed);
        return o.failed;
      }
    },
  });
}
