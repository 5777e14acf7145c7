// The one access layer to the desktop application: its command bridge and its events.
//
// The desktop shell installs `window.tavo` before the page's scripts run:
//   invoke(name, args) -> Promise of the command's JSON result, rejected with a text;
//   listen(event, handler) -> function (possibly async) that stops the delivery.
// Outside the shell (an ordinary browser, the web preview) the object is absent.

export interface ShellBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): (() => void) | Promise<() => void>;
}

/** Message of the error raised when a command is invoked without the shell. */
export const NO_BRIDGE = "NO_BRIDGE";

function bridge(): ShellBridge | null {
  const candidate = (globalThis as { tavo?: unknown }).tavo as Partial<ShellBridge> | undefined;
  return candidate && typeof candidate.invoke === "function" ? (candidate as ShellBridge) : null;
}

/** True when the shell's command bridge is present (looked up at each call). */
export function isDesktopShell(): boolean {
  return bridge() !== null;
}

/** Invokes a desktop command; its result and its failure come back unchanged. */
export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = bridge();
  if (!shell) return Promise.reject(new Error(NO_BRIDGE));
  try {
    return Promise.resolve(shell.invoke(name, args)) as Promise<T>;
  } catch (error) {
    // The shell's own failure passes on as it came: callers read its message and its kind.
    // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors -- the shell's error value is handed on unchanged
    return Promise.reject(error);
  }
}

/** Subscribes to an application event; answers the unsubscribe function, or null outside the shell. */
export async function listenAppEvent(
  event: string,
  handler: (event: { payload: unknown }) => void,
): Promise<(() => void) | null> {
  const shell = bridge();
  if (!shell || typeof shell.listen !== "function") return null;
  return await shell.listen(event, handler);
}

function snakeCase(name: string): string {
  return name.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
}

/** Arguments under their camelCase names plus snake_case copies of the compound names. */
export function withSnakeCase(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...args };
  for (const [key, value] of Object.entries(args)) {
    const snake = snakeCase(key);
    if (snake !== key) out[snake] = value;
  }
  return out;
}

/** Invokes a command whose named arguments are sent under both spellings. */
export function invokeNamed<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return invokeCommand<T>(name, withSnakeCase(args));
}
