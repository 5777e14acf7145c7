// The built pages: under ctest the ones CMake built, else built afresh into a temporary folder.

import { resolve } from "node:path";
import { scratchDir } from "./scratch";

let built: Promise<string> | null = null;

export function builtDist(): Promise<string> {
  if (process.env.TAVO_FRONTEND_DIST) return Promise.resolve(process.env.TAVO_FRONTEND_DIST);
  built ??= (async () => {
    const { build } = await import("vite");
    const dist = scratchDir("dist-");
    await build({ root: resolve(__dirname, "../.."), logLevel: "silent", build: { outDir: dist, emptyOutDir: true } });
    return dist;
  })();
  return built;
}
