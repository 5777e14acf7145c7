// @vitest-environment node
// The decoding worker and the WebGL2 stage in Debian's Chromium (WebGL2 through SwiftShader):
// real JPEG bytes through the built worker script, the page-thread paths a web view without
// worker canvases or orientation control takes, and the stage's shader read back in pixels.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createServer, type Server } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { scratchDir } from "../support/scratch";

const CHROMIUM = process.env.TAVO_CHROMIUM ?? "/usr/bin/chromium";
const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".jpg": "image/jpeg" };

let server: Server;
let base = "";
let browser: Browser;
let page: Page;
const fixtures = new Map<string, { body: Buffer; headers?: Record<string, string> }>();

/** An APP1 segment whose only EXIF entry is the orientation. */
function exifOrientation(code: number): Buffer {
  const tiff = Buffer.from([0x4d, 0x4d, 0x00, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, code, 0, 0, 0, 0, 0, 0]);
  const payload = Buffer.concat([Buffer.from("Exif\0\0", "binary"), tiff]);
  const length = Buffer.alloc(2);
  length.writeUInt16BE(payload.length + 2);
  return Buffer.concat([Buffer.from([0xff, 0xe1]), length, payload]);
}

beforeAll(async () => {
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium is missing at ${CHROMIUM}: run scripts/install-deps.sh`);
  const { build } = await import("vite");
  const root = resolve(__dirname, "../..");
  const dist = scratchDir("media-");
  await build({
    root,
    logLevel: "silent",
    build: { outDir: dist, emptyOutDir: true, rollupOptions: { input: join(root, "tests/browser/media.html") } },
  });
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? "/").split("?")[0]!)).replace(/^(\.\.[/\\])+/, "");
    const fixture = fixtures.get(path);
    if (fixture) {
      res.writeHead(200, { "Content-Type": "image/jpeg", ...fixture.headers }).end(fixture.body);
      return;
    }
    const file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  base = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${base}/tests/browser/media.html`);
  await page.waitForFunction(() => Boolean((window as any).__media));

  // The fixture: 60 × 40, left half red and right half blue, encoded by the browser's own JPEG
  // encoder; a copy carries EXIF orientation 6.
  const jpeg = await page.evaluate(async () => {
    const canvas = new OffscreenCanvas(60, 40);
    const ctx = canvas.getContext("2d")!;
    ctx.fillStyle = "#ff0000";
    ctx.fillRect(0, 0, 30, 40);
    ctx.fillStyle = "#0000ff";
    ctx.fillRect(30, 0, 30, 40);
    const blob = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.95 });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let text = "";
    for (const b of bytes) text += String.fromCharCode(b);
    return btoa(text);
  });
  const plain = Buffer.from(jpeg, "base64");
  expect([plain[0], plain[1]]).toEqual([0xff, 0xd8]);
  fixtures.set("/fixtures/plain.jpg", { body: plain });
  fixtures.set("/fixtures/rotation-8.jpg", { body: plain, headers: { rotation: "8" } });
  fixtures.set("/fixtures/exif-6.jpg", { body: Buffer.concat([plain.subarray(0, 2), exifOrientation(6), plain.subarray(2)]) });
  expect(errors).toEqual([]);
}, 180000);

afterAll(async () => {
  await browser?.close();
  await new Promise((done) => server?.close(done));
});

/** In the page: size, kind and the colour names at the top and bottom centre (or left and right). */
const DESCRIBE = `
  window.__describe = (drawable, along = "vertical") => {
    const w = drawable.width, h = drawable.height;
    const c = document.createElement("canvas");
    c.width = w; c.height = h;
    const ctx = c.getContext("2d");
    ctx.drawImage(drawable, 0, 0);
    const name = (x, y) => {
      const [r, g, b] = ctx.getImageData(x, y, 1, 1).data;
      return r > 180 && g < 80 && b < 80 ? "red" : b > 180 && r < 80 && g < 80 ? "blue" : "other:" + [r, g, b].join(",");
    };
    const ends = along === "vertical" ? [name(w >> 1, 2), name(w >> 1, h - 3)] : [name(2, h >> 1), name(w - 3, h >> 1)];
    const kind = typeof ImageBitmap !== "undefined" && drawable instanceof ImageBitmap ? "bitmap" : drawable.tagName.toLowerCase();
    return { size: [w, h], kind, ends };
  };
`;

async function run<T>(body: string): Promise<T> {
  return page.evaluate(`(async () => { ${DESCRIBE} const M = window.__media; ${body} })()`) as Promise<T>;
}

describe("decoding in Chromium", () => {
  it("decodes real JPEG bytes in the worker, turned, reduced and transferred", async () => {
    const result = await run<any>(`
      const env = M.defaultDecoderEnvironment();
      let created = 0;
      const make = env.createWorker;
      env.createWorker = () => { created++; return make(); };
      const d = M.createImageDecoder(env);
      const turned = await d.decodeUrl("/fixtures/plain.jpg", { rotation: 6, applyRotation: true, maxEdge: 30 });
      const header = await d.decodeUrl("/fixtures/rotation-8.jpg", { rotation: 1, applyRotation: true });
      const asIs = await d.decodeUrl("/fixtures/plain.jpg");
      const exifIgnored = await d.decodeUrl("/fixtures/exif-6.jpg");
      const blob = await (await fetch("/fixtures/exif-6.jpg")).blob();
      const exifHonoured = await d.decodeSource(blob);
      const exifOverridden = await d.decodeSource(blob, { rotation: 3 });
      let missing = null;
      try { await d.decodeUrl("/fixtures/none.jpg"); } catch (e) { missing = e.message; }
      return {
        created,
        scaled: d.wasScaled(turned),
        turned: __describe(turned),
        header: __describe(header),
        asIs: __describe(asIs, "horizontal"),
        exifIgnored: __describe(exifIgnored, "horizontal"),
        exifHonoured: __describe(exifHonoured),
        exifOverridden: __describe(exifOverridden, "horizontal"),
        missing,
      };
    `);
    expect(result.created).toBe(1);
    expect(result.scaled).toBe(true);
    // Orientation 6 turns clockwise: the red left half ends on top.
    expect(result.turned).toEqual({ size: [20, 30], kind: "bitmap", ends: ["red", "blue"] });
    // The engine's rotation header (8, counter-clockwise) wins: the blue right half on top.
    expect(result.header).toEqual({ size: [40, 60], kind: "bitmap", ends: ["blue", "red"] });
    expect(result.asIs).toEqual({ size: [60, 40], kind: "bitmap", ends: ["red", "blue"] });
    expect(result.exifIgnored).toEqual({ size: [60, 40], kind: "bitmap", ends: ["red", "blue"] });
    expect(result.exifHonoured).toEqual({ size: [40, 60], kind: "bitmap", ends: ["red", "blue"] });
    expect(result.exifOverridden).toEqual({ size: [60, 40], kind: "bitmap", ends: ["blue", "red"] });
    expect(result.missing).toBe("HTTP 404");
  }, 60000);

  it("decodes on the page's thread where workers cannot, with or without bitmap orientation control", async () => {
    const result = await run<any>(`
      const out = {};
      const noWorkers = { ...M.defaultDecoderEnvironment(), createWorker: () => null };
      const d1 = M.createImageDecoder(noWorkers);
      out.turned = __describe(await d1.decodeUrl("/fixtures/plain.jpg", { rotation: 6, applyRotation: true }));
      out.plain = __describe(await d1.decodeUrl("/fixtures/plain.jpg"), "horizontal");
      out.exif = __describe(await d1.decodeUrl("/fixtures/exif-6.jpg"), "horizontal");
      out.missing = await d1.decodeUrl("/fixtures/none.jpg");
      const small = await d1.decodeUrl("/fixtures/plain.jpg", { rotation: 6, applyRotation: true, maxEdge: 30 });
      out.reduced = { ...__describe(small), scaled: d1.wasScaled(small) };
      // A platform that rejects the orientation option decodes with its default.
      const strict = { ...noWorkers, createImageBitmap: (blob, options) => options ? Promise.reject(new TypeError("bad option")) : createImageBitmap(blob) };
      out.strict = __describe(await M.createImageDecoder(strict).decodeUrl("/fixtures/plain.jpg", { rotation: 8, applyRotation: true }));
      // No bitmap decoding at all: an image element, drawn turned into a canvas when needed.
      const elements = { ...noWorkers, createImageBitmap: undefined };
      const d2 = M.createImageDecoder(elements);
      out.elementTurned = __describe(await d2.decodeUrl("/fixtures/plain.jpg", { rotation: 6, applyRotation: true }));
      out.element = __describe(await d2.decodeUrl("/fixtures/plain.jpg"), "horizontal");
      // A worker that dies at start (no canvases inside it) fails its requests once; the page takes over.
      const dying = { ...M.defaultDecoderEnvironment(), createWorker: () => new Worker(URL.createObjectURL(new Blob(["throw new Error('no OffscreenCanvas')"], { type: "text/javascript" }))) };
      const d3 = M.createImageDecoder(dying);
      try { await d3.decodeUrl("/fixtures/plain.jpg"); out.first = "decoded"; } catch (e) { out.first = e.message; }
      out.after = __describe(await d3.decodeUrl("/fixtures/plain.jpg", { rotation: 3, applyRotation: true }), "horizontal");
      return out;
    `);
    expect(result.turned).toEqual({ size: [40, 60], kind: "canvas", ends: ["red", "blue"] });
    expect(result.plain).toEqual({ size: [60, 40], kind: "bitmap", ends: ["red", "blue"] });
    expect(result.exif).toEqual({ size: [60, 40], kind: "bitmap", ends: ["red", "blue"] });
    expect(result.missing).toBeNull();
    expect(result.reduced).toEqual({ size: [20, 30], kind: "canvas", ends: ["red", "blue"], scaled: true });
    expect(result.strict).toEqual({ size: [40, 60], kind: "canvas", ends: ["blue", "red"] });
    expect(result.elementTurned).toEqual({ size: [40, 60], kind: "canvas", ends: ["red", "blue"] });
    expect(result.element).toEqual({ size: [60, 40], kind: "img", ends: ["red", "blue"] });
    expect(result.first).toBe("decode worker failed");
    expect(result.after).toEqual({ size: [60, 40], kind: "canvas", ends: ["blue", "red"] });
  }, 60000);
});

describe("the exposure index in Chromium", () => {
  it("judges white, black and grey photos decoded by the worker and scaled onto the page's own drawing surface", async () => {
    const result = await run<any>(`
      const colours = { white: "#ffffff", black: "#000000", grey: "#808080" };
      const urls = {};
      for (const [name, colour] of Object.entries(colours)) {
        const canvas = new OffscreenCanvas(64, 48);
        const ctx = canvas.getContext("2d");
        ctx.fillStyle = colour;
        ctx.fillRect(0, 0, 64, 48);
        urls[name] = URL.createObjectURL(await canvas.convertToBlob({ type: "image/jpeg", quality: 0.95 }));
      }
      const state = M.createAppState();
      state.activeFolder = "/F";
      state.photos = Object.keys(urls).map((id) => ({ id, file_name: id + ".JPG" }));
      const decoder = M.createImageDecoder(M.defaultDecoderEnvironment());
      const indexes = M.createFilterIndexes({
        state, changed() {}, bumpFilterVersion() {}, showToast() {},
        previewUrl: (p) => urls[p.id], decodeSource: decoder.decodeSource, decodeUrl: decoder.decodeUrl,
      });
      await indexes.loadExposureIndex();
      return { verdicts: state.photos.map((p) => p.exposure_status), index: [state.exposureIndex.done, state.exposureIndex.total, state.exposureIndex.loading] };
    `);
    expect(result).toEqual({ verdicts: ["over", "under", "proper"], index: [3, 3, false] });
  }, 60000);
});

describe("the WebGL2 stage in Chromium", () => {
  /** Loads RGB pixels (rows top first) as ImageData, renders, and reads the canvas back top first. */
  async function draw(width: number, pixels: number[][], toggles: { focusPeaking?: boolean; clippingWarning?: boolean }) {
    return run<number[][]>(`
      const pixels = ${JSON.stringify(pixels)};
      const width = ${width}, height = pixels.length / width;
      const data = new Uint8ClampedArray(width * height * 4);
      pixels.forEach((p, i) => data.set([...p, 255], i * 4));
      const canvas = document.createElement("canvas");
      const stage = new M.PhotoStage(canvas);
      if (!stage.gl) throw new Error("no WebGL2");
      stage.setViewportToggles(${JSON.stringify(toggles)});
      stage.loadPhotoSource(new ImageData(data, width, height), "k");
      stage.renderNow();
      const gl = stage.gl;
      const out = new Uint8Array(width * height * 4);
      gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, out);
      const rows = [];
      for (let y = height - 1; y >= 0; y--) for (let x = 0; x < width; x++) rows.push([...out.slice((y * width + x) * 4, (y * width + x) * 4 + 3)]);
      return rows;
    `);
  }

  const near = (actual: number[], expected: number[]) => actual.every((v, i) => Math.abs(v - expected[i]!) <= 1);
  const G = [128, 128, 128];
  const GREEN = [0, 255, 102];
  const RED = [242, 46, 46];
  const BLUE = [46, 107, 245];

  it.each([
    ["off", 13, {}, G, [141, 141, 141]],
    ["peaking, luma 0.05 above its neighbours", 13, { focusPeaking: true }, G, GREEN],
    ["peaking, luma 0.04 above its neighbours", 10, { focusPeaking: true }, G, [138, 138, 138]],
    ["peaking then clipping: the mark shows as a highlight", 13, { focusPeaking: true, clippingWarning: true }, G, RED],
  ])("marks a 3 x 3 image's centre: %s", async (_name, step, toggles, edge, centre) => {
    const c = 128 + step;
    const out = await draw(3, [G, G, G, G, [c, c, c], G, G, G, G], toggles);
    expect(near(out[4]!, centre)).toBe(true);
    for (const i of [0, 1, 2, 3, 5, 6, 7, 8]) expect(near(out[i]!, edge)).toBe(true);
  }, 60000);

  it("paints blown highlights red and crushed shadows blue, the highlight test first", async () => {
    const out = await draw(4, [[254, 128, 128], [1, 77, 77], [253, 1, 1], G], { clippingWarning: true });
    expect(out.map((p, i) => near(p, [RED, BLUE, RED, G][i]!))).toEqual([true, true, true, true]);
  }, 60000);

  it("draws a JPEG decoded by the worker, shrinks it with a blit and comes back after a lost context", async () => {
    const result = await run<any>(`
      const d = M.createImageDecoder(M.defaultDecoderEnvironment());
      const bitmap = await d.decodeUrl("/fixtures/plain.jpg");
      const canvas = document.getElementById("stage");
      const stage = new M.PhotoStage(canvas);
      const gl = stage.gl;
      const read = (x, y) => { const p = new Uint8Array(4); gl.readPixels(x, gl.drawingBufferHeight - 1 - y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, p); return [...p.slice(0, 3)]; };
      stage.loadPhotoSource(await d.decodeUrl("/fixtures/plain.jpg", { rotation: 6, applyRotation: true }), "turned");
      const upright = { size: [canvas.width, canvas.height], top: read(20, 5), bottom: read(20, 54) };
      stage.loadPhotoSource(bitmap, "plain:full");
      const shown = { size: [canvas.width, canvas.height], left: read(5, 20), right: read(54, 20) };
      stage.releaseHighResTextures({ maxEdge: 30 });
      const fitted = { size: [canvas.width, canvas.height], key: stage.currentSourceKey, left: read(3, 10), right: read(26, 10), dims: stage.slotDims[stage.ringIndex] };
      const lose = gl.getExtension("WEBGL_lose_context");
      let restoredCalls = 0;
      const back = new Promise((done) => { stage.onContextRestored = () => { restoredCalls++; done(); }; });
      const lost = new Promise((done) => canvas.addEventListener("webglcontextlost", done, { once: true }));
      lose.loseContext();
      await Promise.race([lost, new Promise((_r, fail) => setTimeout(() => fail(new Error("no contextlost event")), 5000))]);
      // Restoring is only honoured once the loss event has been dispatched to its end.
      await new Promise((done) => setTimeout(done, 50));
      const duringLoss = stage.hasPhoto;
      lose.restoreContext();
      await Promise.race([back, new Promise((_r, fail) => setTimeout(() => fail(new Error("no contextrestored event")), 5000))]);
      const afterRestore = stage.hasPhoto;
      stage.loadPhotoSource(await d.decodeUrl("/fixtures/plain.jpg"), "plain:full");
      return { upright, shown, fitted, duringLoss, afterRestore, restoredCalls, again: { left: read(5, 20), right: read(54, 20) } };
    `);
    const red = (p: number[]) => p[0]! > 180 && p[1]! < 80 && p[2]! < 80;
    const blue = (p: number[]) => p[2]! > 180 && p[0]! < 80 && p[1]! < 80;
    // Rows are drawn top first: the red half turned clockwise is at the top of the canvas.
    expect(result.upright.size).toEqual([40, 60]);
    expect(red(result.upright.top) && blue(result.upright.bottom)).toBe(true);
    expect(result.shown.size).toEqual([60, 40]);
    expect(red(result.shown.left) && blue(result.shown.right)).toBe(true);
    expect(result.fitted.size).toEqual([30, 20]);
    expect(result.fitted.dims).toEqual({ width: 30, height: 20 });
    expect(result.fitted.key).toBe("plain:fitted");
    expect(red(result.fitted.left) && blue(result.fitted.right)).toBe(true);
    expect(result.duringLoss).toBe(true);
    expect(result.afterRestore).toBe(false);
    expect(result.restoredCalls).toBe(1);
    expect(red(result.again.left) && blue(result.again.right)).toBe(true);
  }, 60000);
});
