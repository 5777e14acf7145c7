import { configDefaults, defineConfig } from "vitest/config";

// The reply test reads the documents the engine's own test writes into the build tree; it
// runs where ctest names their folder (frontend.replies), and no plain run has them.
const replyDocuments = process.env.TAVO_REPLY_DOCUMENTS;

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
    include: ["tests/**/*.test.ts"],
    exclude: replyDocuments ? configDefaults.exclude : [...configDefaults.exclude, "tests/replies/**"],
    benchmark: { include: ["bench/**/*.bench.ts"] },
    globalSetup: ["tests/support/scratchRoot.ts"],
  },
});
