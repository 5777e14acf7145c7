// A stand-in for the desktop shell's bridge object: scripted command replies, a log of every
// call, and events delivered on demand.

export type Handler = (args: Record<string, any>) => unknown | Promise<unknown>;

export interface FakeShell {
  calls: { name: string; args: Record<string, any> }[];
  handlers: Record<string, Handler>;
  emit(event: string, payload: unknown): void;
  listeners: Map<string, Set<(e: { payload: unknown }) => void>>;
  callsOf(name: string): Record<string, any>[];
  uninstall(): void;
}

export function installFakeShell(handlers: Record<string, Handler> = {}): FakeShell {
  const listeners = new Map<string, Set<(e: { payload: unknown }) => void>>();
  const shell: FakeShell = {
    calls: [],
    handlers,
    listeners,
    emit(event, payload) {
      for (const fn of listeners.get(event) ?? []) fn({ payload });
    },
    callsOf(name) {
      return shell.calls.filter((c) => c.name === name).map((c) => c.args);
    },
    uninstall() {
      delete (globalThis as any).tavo;
    },
  };
  (globalThis as any).tavo = {
    invoke(name: string, args: Record<string, any>) {
      shell.calls.push({ name, args });
      const handler = shell.handlers[name];
      if (!handler) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event: string, fn: (e: { payload: unknown }) => void) {
      const set = listeners.get(event) ?? new Set();
      set.add(fn);
      listeners.set(event, set);
      return () => set.delete(fn);
    },
  };
  return shell;
}

/** An engine reply as the `tavo_engine_request` command gives it. */
export function engineReply(status: number, body: unknown): { status: number; body: unknown } {
  return { status, body };
}

/** Routes `tavo_engine_request` by method and path to scripted replies. */
export function engineRoutes(routes: Record<string, unknown | ((args: any) => unknown)>): Handler {
  return (args) => {
    const key = `${args.method} ${args.path}`;
    const route = routes[key];
    if (route === undefined) return engineReply(404, { errors: [{ status: "404" }] });
    return typeof route === "function" ? (route as (a: any) => unknown)(args) : route;
  };
}
