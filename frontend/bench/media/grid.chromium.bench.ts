// @vitest-environment node
// The same grid in Debian's Chromium, with real layout: each benchmark run is a batch of steps
// timed inside the page, so the figures printed per step are the page's own script time
// (forced layout included), free of the test's round trips. Beside it, one 6000 × 4000 JPEG
// decoded to the stage's 1600 px through the worker and on the page's thread.

import { afterAll, bench, describe } from "vitest";
import { createServer } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { chromium } from "playwright-core";
import { GRID_CARD_LIMIT, GRID_PHOTOS } from "./gridFixture";
import { scratchDir } from "../../tests/support/scratch";

const CHROMIUM = process.env.TAVO_CHROMIUM ?? "/usr/bin/chromium";
if (!existsSync(CHROMIUM)) throw new Error(`Chromium is missing at ${CHROMIUM}: run scripts/install-deps.sh`);
const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

const root = resolve(__dirname, "../..");
const dist = scratchDir("grid-bench-");
const { build } = await import("vite");
await build({ root, logLevel: "silent", build: { outDir: dist, emptyOutDir: true, rollupOptions: { input: [join(root, "bench/browser/grid.html"), join(root, "bench/browser/decode.html")] } } });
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
await page.goto(`http://127.0.0.1:${port}/bench/browser/grid.html`);
await page.waitForFunction(() => Boolean((window as any).__grid));
const decodePage = await browser.newPage();
await decodePage.goto(`http://127.0.0.1:${port}/bench/browser/decode.html`);
await decodePage.waitForFunction(() => Boolean((window as any).__decode));
const jpegBytes = await decodePage.evaluate(() => (window as any).__decode.prepare());

const BATCH = 50;
const perStep: Record<string, number[]> = { scroll: [], update: [], worker: [], page: [] };
let mostCards = 0;

afterAll(async () => {
  const summary = (xs: number[]) => {
    const sorted = [...xs].sort((a, b) => a - b);
    const mean = xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
    return `mean ${mean.toFixed(3)} ms, median ${sorted[sorted.length >> 1]?.toFixed(3)} ms, worst batch ${sorted.at(-1)?.toFixed(3)} ms`;
  };
  console.log(`Chromium, grid of ${GRID_PHOTOS} photos: at most ${mostCards} cards in the page (limit ${GRID_CARD_LIMIT})`);
  console.log(`  scroll step (one row, new window rendered): ${summary(perStep.scroll)} per step`);
  console.log(`  one card's update after a rating: ${summary(perStep.update)} per update`);
  console.log(`Chromium, a 6000 x 4000 JPEG (${jpegBytes} bytes) to 1600 px, turned:`);
  console.log(`  in the worker: ${summary(perStep.worker)}; on the page's thread: ${summary(perStep.page)}`);
  await browser.close();
  await new Promise((done) => server.close(done));
});

describe(`Chromium: grid of ${GRID_PHOTOS.toLocaleString("en")} photos, ${BATCH} steps per run`, () => {
  bench(`${BATCH} scroll steps`, async () => {
    const [ms, cards] = await page.evaluate((n) => [(window as any).__grid.scrollSteps(n), (window as any).__grid.cards()], BATCH);
    perStep.scroll.push(ms);
    mostCards = Math.max(mostCards, cards);
    if (cards > GRID_CARD_LIMIT) throw new Error(`the grid holds ${cards} cards`);
  });

  bench(`${BATCH} card updates`, async () => {
    perStep.update.push(await page.evaluate((n) => (window as any).__grid.updateCards(n), BATCH));
  });
});

describe("Chromium: one 6000 x 4000 JPEG decoded to 1600 px", () => {
  bench("in the decoding worker", async () => {
    perStep.worker.push(await decodePage.evaluate(() => (window as any).__decode.once(true)));
  });

  bench("on the page's thread", async () => {
    perStep.page.push(await decodePage.evaluate(() => (window as any).__decode.once(false)));
  });
});
