// @vitest-environment node
// A rating key on a 10,000-photo shoot in Debian's Chromium, with the product's skeleton and
// style sheet: each run is a batch of key presses timed inside the page, so the figure printed
// per key is the page's own script time (forced layout included).

import { afterAll, bench, describe } from "vitest";
import { createServer } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { chromium } from "playwright-core";
import { scratchDir } from "../../tests/support/scratch";

const CHROMIUM = process.env.TAVO_CHROMIUM ?? "/usr/bin/chromium";
if (!existsSync(CHROMIUM)) throw new Error(`Chromium is missing at ${CHROMIUM}: run scripts/install-deps.sh`);
const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

const root = resolve(__dirname, "../..");
const dist = scratchDir("ratings-bench-");
const { build } = await import("vite");
await build({ root, logLevel: "silent", build: { outDir: dist, emptyOutDir: true, rollupOptions: { input: [join(root, "bench/browser/ratings.html")] } } });
const server = createServer((req, res) => {
  const file = join(dist, normalize(decodeURIComponent((req.url ?? "/").split("?")[0])).replace(/^(\.\.[/\\])+/, ""));
  if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) return void res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
});
await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
const address = server.address();
const port = typeof address === "object" && address ? address.port : 0;
const browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"] });
const page = await browser.newPage({ viewport: { width: 1500, height: 1000 } });
await page.goto(`http://127.0.0.1:${port}/bench/browser/ratings.html`);
await page.waitForFunction(() => Boolean((window as any).__ratings));
// A first round of every case, untimed, so the figures are not the compiler's warm-up.
for (const [mode, filtered] of [["loupe", false], ["loupe", true], ["grid", false]] as const) {
  await page.evaluate(([m, f]) => (window as any).__ratings.keys(m, f, 100), [mode, filtered] as const);
}

const BATCH = 50;
const CASES = [
  { name: "loupe view, no filter", mode: "loupe", filtered: false },
  { name: "loupe view, star filter the photo stays in", mode: "loupe", filtered: true },
  { name: "grid view, no filter", mode: "grid", filtered: false },
] as const;
const perKey: Record<string, number[]> = Object.fromEntries(CASES.map((c) => [c.name, []]));
const withLayout: Record<string, number[]> = Object.fromEntries(CASES.map((c) => [c.name, []]));

afterAll(async () => {
  const summary = (values: number[]) => {
    const xs = [...values].sort((a, b) => a - b);
    const mean = xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
    return `mean ${mean.toFixed(3)} ms, median ${xs[xs.length >> 1]?.toFixed(3)} ms, worst batch ${xs.at(-1)?.toFixed(3)} ms`;
  };
  console.log("Chromium, a rating key with 10,000 photos, per key:");
  for (const c of CASES) {
    console.log(`  ${c.name}: script ${summary(perKey[c.name])}; with its layout ${summary(withLayout[c.name])}`);
  }
  await browser.close();
  await new Promise((done) => server.close(done));
});

describe(`Chromium: a rating key with 10,000 photos, ${BATCH} keys per run`, () => {
  for (const c of CASES) {
    bench(c.name, async () => {
      const [script, total] = await page.evaluate(([mode, filtered, n]) => (window as any).__ratings.keys(mode, filtered, n), [c.mode, c.filtered, BATCH] as const);
      perKey[c.name].push(script);
      withLayout[c.name].push(total);
    });
  }
});
