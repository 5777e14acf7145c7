import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";

export default defineConfig({
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "happy-dom",
    // Vitest's default of one worker less than the cores leaves a 2-core machine with a
    // single worker that sits idle while Chromium draws a page for the browser tests; a
    // second worker runs the DOM tests meanwhile (66 s instead of 91 s on 2 cores, the same
    // processor time). Larger machines keep the default.
    maxWorkers: Math.max(2, availableParallelism() - 1),
    include: ["tests/**/*.test.ts"],
    benchmark: { include: ["bench/**/*.bench.ts"] },
  },
});
