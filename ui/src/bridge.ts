/*
 * The page's only dependency on the desktop shell.
 *
 * The shell injects `window.quillmar` before the page's script runs. Its exact shape:
 *
 *   window.quillmar = {
 *     // Core commands: resolves with the command's JSON result, rejects with one error string.
 *     invoke(name: string, args: object): Promise<unknown>,
 *     // Core events ("quillmar://emergency-lock", ...). Returns the unlisten function
 *     // (a Promise of it is accepted too). The handler receives the event payload (JSON or null).
 *     listen(event: string, handler: (payload: unknown) => void): (() => void) | Promise<() => void>,
 *
 *     clipboard: {
 *       writeText(text: string): Promise<void>,
 *       readText(): Promise<string>,
 *     },
 *     dialog: {
 *       // Open panel: one file (with name filters) or one folder. Resolves with the chosen
 *       // path, or null when the user cancels.
 *       open(options: { directory?: boolean, title?: string,
 *                       filters?: { name: string, extensions: string[] }[] }): Promise<string | null>,
 *       // Save panel. Resolves with the chosen path, or null when cancelled.
 *       save(options: { title?: string, defaultPath?: string,
 *                       filters?: { name: string, extensions: string[] }[] }): Promise<string | null>,
 *     },
 *     opener: {
 *       // Opens an http(s)/mailto/tel URL with the system.
 *       openUrl(url: string): Promise<void>,
 *     },
 *     window: {
 *       // Close request of the main window. The handler may call event.preventDefault()
 *       // synchronously to keep the window open. Returns the unlisten function.
 *       onCloseRequested(handler: (event: { preventDefault(): void }) => void): (() => void) | Promise<() => void>,
 *       // Window focus gained (true) or lost (false). Returns the unlisten function.
 *       onFocusChanged(handler: (focused: boolean) => void): (() => void) | Promise<() => void>,
 *       isFocused(): Promise<boolean>,
 *       isMinimized(): Promise<boolean>,
 *       hide(): Promise<void>,
 *       // After a lock: ends the page with its process and loads it anew, its address's query
 *       // naming the screen ("unlock" or "app_locked") and the status line to show.
 *       renewPage(state: string, status: string): Promise<void>,
 *     },
 *   };
 *
 * Everything below wraps that object so that the rest of the page never touches `window` for it,
 * and so that a page opened outside the shell (tests, a plain browser) fails calls cleanly.
 */

export type Unlisten = () => void;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  directory?: boolean;
  title?: string;
  filters?: FileFilter[];
}

export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

export interface CloseRequestEvent {
  preventDefault(): void;
}

export interface QuillmarBridge {
  invoke(name: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
  clipboard: {
    writeText(text: string): Promise<void>;
    readText(): Promise<string>;
  };
  dialog: {
    open(options: OpenOptions): Promise<string | null>;
    save(options: SaveOptions): Promise<string | null>;
  };
  opener: {
    openUrl(url: string): Promise<void>;
  };
  window: {
    onCloseRequested(handler: (event: CloseRequestEvent) => void): Unlisten | Promise<Unlisten>;
    onFocusChanged(handler: (focused: boolean) => void): Unlisten | Promise<Unlisten>;
    isFocused(): Promise<boolean>;
    isMinimized(): Promise<boolean>;
    hide(): Promise<void>;
    renewPage?(state: string, status: string): Promise<void>;
  };
}

declare global {
  interface Window {
    quillmar?: QuillmarBridge;
  }
}

const NO_SHELL = 'desktop shell unavailable';

function shell(): QuillmarBridge {
  const bridge = typeof window !== 'undefined' ? window.quillmar : undefined;
  if (!bridge) throw NO_SHELL;
  return bridge;
}

/** The one error string of a rejected call, whatever shape the rejection took. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error ?? '');
}

export async function invoke<T = unknown>(name: string, args: object = {}): Promise<T> {
  let bridge: QuillmarBridge;
  try {
    bridge = shell();
  } catch (e) {
    return Promise.reject(errorText(e));
  }
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (e) {
    throw errorText(e);
  }
}

async function settle(unlisten: Unlisten | Promise<Unlisten>): Promise<Unlisten> {
  return await unlisten;
}

/** Subscribes to a core event. A subscription that cannot be set up is ignored. */
export async function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  try {
    return await settle(shell().listen(event, handler));
  } catch {
    return () => {};
  }
}

export async function onCloseRequested(handler: (event: CloseRequestEvent) => void): Promise<Unlisten> {
  try {
    return await settle(shell().window.onCloseRequested(handler));
  } catch {
    return () => {};
  }
}

export async function onFocusChanged(handler: (focused: boolean) => void): Promise<Unlisten> {
  try {
    return await settle(shell().window.onFocusChanged(handler));
  } catch {
    return () => {};
  }
}

export async function clipboardWrite(text: string): Promise<void> {
  await shell().clipboard.writeText(text);
}

export async function clipboardRead(): Promise<string> {
  return await shell().clipboard.readText();
}

export async function openPanel(options: OpenOptions): Promise<string | null> {
  return await shell().dialog.open(options);
}

export async function savePanel(options: SaveOptions): Promise<string | null> {
  return await shell().dialog.save(options);
}

export async function openUrl(url: string): Promise<void> {
  await shell().opener.openUrl(url);
}

export async function hideWindow(): Promise<void> {
  await shell().window.hide();
}

/** What a page loaded anew after a lock shows first. */
export type AfterLock = { state: 'unlock' | 'app_locked'; status: string };

/** Drops this page with its process after a lock; false where the shell cannot. */
export async function renewPage(after: AfterLock): Promise<boolean> {
  try {
    const renew = shell().window.renewPage;
    if (typeof renew !== 'function') return false;
    await renew(after.state, after.status);
    return true;
  } catch {
    return false;
  }
}

/** The screen a page loaded anew after a lock starts on, read once from its address. */
export function takeAfterLock(): AfterLock | null {
  if (typeof window === 'undefined') return null;
  const params = new URLSearchParams(window.location.search);
  const state = params.get('after-lock');
  if (state === null) return null;
  window.history.replaceState(null, '', window.location.pathname);
  if (state !== 'unlock' && state !== 'app_locked') return null;
  return { state, status: params.get('status') ?? '' };
}

/**
 * Lets the web view paint twice so that a busy indicator is on screen before a long call.
 * A hidden page gets no animation frames, so a short timer caps the wait.
 */
export function afterPaint(): Promise<void> {
  if (typeof requestAnimationFrame !== 'function') return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}
