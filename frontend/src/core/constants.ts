// Values shared by every module of the front-end.

/** The engine's address when the shell names none: the default port on the loopback interface. */
export const DEFAULT_ENGINE_BASE = "http://127.0.0.1:33045";

/**
 * The engine's address as the desktop shell gives it (the port the user chose); only a
 * loopback address with a port is taken, anything else leaves the default.
 */
export function engineBaseFrom(given: unknown): string {
  if (typeof given === "string" && /^http:\/\/127\.0\.0\.1:[1-9][0-9]{3,4}$/.test(given)) return given;
  return DEFAULT_ENGINE_BASE;
}

/** Address of the engine on the loopback interface. */
export const ENGINE_BASE = engineBaseFrom((globalThis as { __TAVO_ENGINE_BASE__?: unknown }).__TAVO_ENGINE_BASE__);

/** The application's name as the user sees it. */
export const PRODUCT_TITLE = "Tavo Raw";

/** Version of the running application until the update check answers. */
export const APP_VERSION = "2.2.0";

