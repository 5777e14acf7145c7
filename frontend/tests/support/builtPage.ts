// The built page served over loopback HTTP to Debian's Chromium, for the tests that drive
// the real page in a browser.

import { createServer, type Server } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { chromium, type Browser } from "playwright-core";
import { builtDist } from "./builtDist";

const CHROMIUM = process.env.TAVO_CHROMIUM ?? "/usr/bin/chromium";
const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const QUIET = ["--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];

/** WebGL2 through SwiftShader, for pages that draw on the GPU. */
export const SWIFTSHADER_FLAGS = ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist", ...QUIET];
/** No GPU at all: the page's fallbacks. */
export const NO_GPU_FLAGS = ["--disable-gpu", "--disable-quic", ...QUIET];

export interface BuiltPage {
  /** The page's address, "http://127.0.0.1:<port>". */
  base: string;
  /** The folder the page was built into. */
  dist: string;
  browser: Browser;
  close(): Promise<void>;
}

/** Serves the built page (files under its folder only) and starts Chromium with `flags`. */
export async function serveBuiltPage(flags: string[]): Promise<BuiltPage> {
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium is missing at ${CHROMIUM}: run scripts/install-deps.sh`);
  const dist = await builtDist();
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? "/").split("?")[0]!)).replace(/^(\.\.[/\\])+/, "");
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const base = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: flags });
  return {
    base,
    dist,
    browser,
    close: async () => {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
