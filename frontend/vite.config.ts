import { configDefaults, defineConfig } from "vitest/config";

// The reply test reads the documents the engine's own test writes into the build tree; it
// runs where ctest names their folder (frontend.replies), and no plain run has them. The
// request test writes the page's documents for the engine's test (engine.page_requests).
const replyDocuments = process.env.TAVO_REPLY_DOCUMENTS;
const requestDocuments = process.env.TAVO_REQUEST_DOCUMENTS;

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
    exclude: [
      ...configDefaults.exclude,
      ...(replyDocuments ? [] : ["tests/replies/**"]),
      ...(requestDocuments ? [] : ["tests/requests/**"]),
    ],
    benchmark: { include: ["bench/**/*.bench.ts"] },
    globalSetup: ["tests/support/scratchRoot.ts"],
  },
});
