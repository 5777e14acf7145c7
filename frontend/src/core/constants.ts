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

/**
 * The token the desktop window gave the engine it started ("" outside the window): the web
 * view marks the page's images as another site's, and the engine serves such requests only
 * when they carry it.
 */
export function windowTokenFrom(given: unknown): string {
  return typeof given === "string" && /^[0-9a-f]{64}$/.test(given) ? given : "";
}

const ENGINE_WINDOW_TOKEN = windowTokenFrom((globalThis as { __TAVO_ENGINE_TOKEN__?: unknown }).__TAVO_ENGINE_TOKEN__);

/** The address of an engine image ("/…", with or without a query) as the page loads it. */
export function engineImageUrl(path: string, token: string = ENGINE_WINDOW_TOKEN): string {
  if (!token) return ENGINE_BASE + path;
  return `${ENGINE_BASE}${path}${path.includes("?") ? "&" : "?"}_window=${token}`;
}

/** The application's name as the user sees it. */
export const PRODUCT_TITLE = "Tavo Raw";

/** Version of the running application until the update check answers. */
export const APP_VERSION = "2.2.0";

