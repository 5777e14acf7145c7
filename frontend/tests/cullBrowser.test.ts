// @vitest-environment node
// The cull workspace of the built page in Debian's Chromium (WebGL2 through SwiftShader), with
// a scripted desktop shell: a folder opens, its first photo reaches the stage's pixels, and
// the keyboard, the wheel, a double click and the compare view act on it. The stage's photo is
// also checked on the page-thread decoding paths a web view without worker canvases or without
// bitmap decoding takes.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createServer, type Server } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { crc32, deflateSync } from "node:zlib";
import { chromium, type Browser, type Page } from "playwright-core";
import { builtDist } from "./builtDist";

const CHROMIUM = process.env.TAVO_CHROMIUM ?? "/usr/bin/chromium";
const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

let server: Server;
let base = "";
let browser: Browser;

/** A solid-colour PNG of the given size as a data URL. */
function solidPng(width: number, height: number, rgb: [number, number, number]): string {
  const chunk = (type: string, data: Buffer) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body) >>> 0);
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => rgb).flat())]);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
  return `data:image/png;base64,${png.toString("base64")}`;
}

beforeAll(async () => {
  if (!existsSync(CHROMIUM)) throw new Error(`Chromium is missing at ${CHROMIUM}: run scripts/install-deps.sh`);
  const dist = await builtDist();
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? "/").split("?")[0])).replace(/^(\.\.[/\\])+/, "");
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  base = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}, 120000);

afterAll(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

function photo(name: string, scene: number) {
  return {
    id: name,
    file_name: name,
    stem: name.split(".")[0],
    file_path: `/Shoots/Day/${name}`,
    ext: "JPG",
    is_raw: false,
    width: 600,
    height: 400,
    rotation: 1,
    stars: 0,
    pick_flag: 0,
    color_label: "None",
    burst_group_id: scene,
    capture_timestamp_ms: 1_700_000_000_000 + scene * 600_000 + Number(name.replace(/\D/g, "")) * 1000,
  };
}

/** Installed before the page's scripts: fixed replies by command name and a log of calls. */
function fakeShell(args: { replies: Record<string, { value?: unknown; error?: string }>; strip: string[] }) {
  const w = window as any;
  for (const name of args.strip) delete w[name];
  w.__calls = [];
  w.tavo = {
    invoke(name: string, payload: unknown) {
      w.__calls.push([name, payload]);
      const reply = args.replies[name];
      if (!reply) return Promise.reject(`Command ${name} not found`);
      return reply.error !== undefined ? Promise.reject(reply.error) : Promise.resolve(reply.value);
    },
    listen() {
      return () => undefined;
    },
  };
}

async function openFolder(strip: string[] = []): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).errors = errors;
  await page.route("http://127.0.0.1:33045/**", (route) => route.abort());
  await page.addInitScript(fakeShell, {
    strip,
    replies: {
      ensure_tavo_engine_running: { error: "down" },
      get_projects: { value: [{ id: "proj-1", name: "Day", root_folder: "/Shoots/Day" }] },
      list_system_volumes: { value: [] },
      refresh_project_disk_counts: { value: [] },
      telemetry_get_enabled: { value: false },
      tavo_models_status: { value: { ready: true } },
      scan_folder_fast: { value: [photo("A1.JPG", 1), photo("A2.JPG", 1), photo("B3.JPG", 2), photo("B4.JPG", 2)] },
      load_folder_metadata_edits: { value: {} },
      create_folder_history_snapshot: { value: null },
      load_folder_photos: { value: [] },
      get_photo_preview_base64: { value: solidPng(60, 40, [220, 30, 30]) },
      cancel_raw_full_preview: { value: null },
    },
  });
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => (window as any).__calls.some((c: [string]) => c[0] === "get_projects"));
  await page.click("#tab-btn-cull");
  await page.waitForSelector("#cull-scenes-left-scroll .ps-vfilm-item.is-selected");
  return page;
}

/** The stage's centre pixel, read back from WebGL2. */
function stageCentre(page: Page): Promise<number[]> {
  return page.evaluate(() => {
    const canvas = document.getElementById("studio-webgl2-canvas") as HTMLCanvasElement;
    const gl = canvas.getContext("webgl2")!;
    const out = new Uint8Array(4);
    gl.readPixels(Math.floor(canvas.width / 2), Math.floor(canvas.height / 2), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, out);
    return [...out];
  });
}

async function waitForRedStage(page: Page): Promise<void> {
  await page.waitForFunction(() => {
    const canvas = document.getElementById("studio-webgl2-canvas") as HTMLCanvasElement;
    const gl = canvas.getContext("webgl2");
    if (!gl) return false;
    const out = new Uint8Array(4);
    gl.readPixels(Math.floor(canvas.width / 2), Math.floor(canvas.height / 2), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, out);
    return out[0] > 180 && out[1] < 80;
  });
}

describe("the cull workspace in Chromium", () => {
  it("opens a folder, shows its first photo on the stage and answers keys, wheel, double click and compare", async () => {
    const page = await openFolder();
    await waitForRedStage(page);
    expect(await stageCentre(page)).toEqual([220, 30, 30, 255]);
    const box = await page.evaluate(() => {
      const el = document.getElementById("tavo-photo-stage-box")!;
      return [el.offsetWidth, el.offsetHeight];
    });
    expect(box[0] / box[1]).toBeCloseTo(1.5, 2);
    const selected = () => page.getAttribute("#cull-scenes-left-scroll .ps-vfilm-item.is-selected", "data-photo-id");

    await page.keyboard.press("ArrowRight");
    expect(await selected()).toBe("A2.JPG");
    expect(await page.getAttribute(".ps-bottom-rating-bar", "data-photo-id")).toBe("A2.JPG");
    await page.keyboard.press("ArrowDown");
    expect(await selected()).toBe("B3.JPG");
    expect(await page.getAttribute(".ps-scene-card.is-selected", "data-scene-card")).toBe("2");

    await page.mouse.move(700, 450);
    for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => document.getElementById("tavo-photo-stage-box")!.style.transform.includes("scale(1.66)"));
    await page.mouse.dblclick(700, 450);
    await page.waitForFunction(() => document.getElementById("tavo-photo-stage-box")!.style.transform === "translate(0px, 0px) scale(1)");

    await page.keyboard.press("c");
    await page.waitForSelector(".tavo-multiview-board");
    expect(await page.$$eval(".tavo-multiview-card", (cards) => cards.map((c) => (c as HTMLElement).dataset.selectPhoto))).toEqual(["B3.JPG", "B4.JPG"]);
    await page.click('#cull-scenes-left-scroll .ps-vfilm-item[data-photo-id="A1.JPG"]', { modifiers: ["Shift"] });
    await page.waitForSelector(".tavo-multiview-board.is-survey");
    expect(await page.$$eval(".tavo-multiview-card", (cards) => cards.length)).toBe(3);
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);

  it.each([
    ["without worker canvases", ["OffscreenCanvas"]],
    ["without worker canvases or bitmap decoding", ["OffscreenCanvas", "createImageBitmap"]],
  ])("shows the photo %s, decoding it on the page", async (_name, strip) => {
    const page = await openFolder(strip);
    await waitForRedStage(page);
    expect(await stageCentre(page)).toEqual([220, 30, 30, 255]);
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);
});
