// @vitest-environment node
// The cull workspace of the built page in Debian's Chromium (WebGL2 through SwiftShader), with
// a scripted desktop shell: a folder opens, its first photo reaches the stage's pixels, and
// the keyboard, the wheel, a double click and the compare view act on it. The stage's photo is
// also checked on the page-thread decoding paths a web view without worker canvases or without
// bitmap decoding takes.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { crc32, deflateSync } from "node:zlib";
import { type Browser, type Page } from "playwright-core";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { serveBuiltPage, type BuiltPage, SWIFTSHADER_FLAGS } from "../support/builtPage";
import { scratchDir } from "../support/scratch";


let built: BuiltPage | undefined;
let base = "";
let browser: Browser;

/** A solid-colour PNG of the given size as a data URL. */
function solidPng(width: number, height: number, rgb: [number, number, number]): string {
  return `data:image/png;base64,${solidPngBytes(width, height, rgb).toString("base64")}`;
}

function solidPngBytes(width: number, height: number, rgb: [number, number, number]): Buffer {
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
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

beforeAll(async () => {
  built = await serveBuiltPage(SWIFTSHADER_FLAGS);
  base = built.base;
  browser = built.browser;
}, 120000);

afterAll(async () => {
  await built?.close();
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
function fakeShell(args: { replies: Record<string, { value?: unknown; error?: string }>; strip: string[]; engine?: Record<string, unknown> }) {
  const w = window as any;
  for (const name of args.strip) delete w[name];
  w.__calls = [];
  w.tavo = {
    invoke(name: string, payload: unknown) {
      w.__calls.push([name, payload]);
      if (name === "tavo_engine_request" && args.engine) {
        const p = payload as { method: string; path: string };
        const body = args.engine[`${p.method} ${String(p.path).split("?")[0]}`];
        return Promise.resolve(body === undefined ? { status: 404, body: { errors: [{ status: "404" }] } } : { status: 200, body });
      }
      const reply = args.replies[name];
      if (!reply) return Promise.reject(`Command ${name} not found`);
      return reply.error !== undefined ? Promise.reject(reply.error) : Promise.resolve(reply.value);
    },
    listen() {
      return () => undefined;
    },
  };
}

interface EngineSetup {
  /** Engine documents by "METHOD /path" (query left out). */
  documents: Record<string, unknown>;
  /** Image bytes by path below the engine's address. */
  images: Record<string, Buffer>;
}

async function openFolder(strip: string[] = [], engine?: EngineSetup, scanned?: ReturnType<typeof photo>[], width = 1400): Promise<Page> {
  const context = await browser.newContext({ viewport: { width, height: 900 } });
  const page = await context.newPage();
  // The browser may already be closing when the last page goes.
  page.on("close", () => void context.close().catch(() => undefined));
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).errors = errors;
  (page as any).engineHits = [] as string[];
  // The context's route also sees the decoding workers' requests.
  await context.route("http://127.0.0.1:33045/**", (route) => {
    const path = new URL(route.request().url()).pathname;
    const bytes = engine?.images[path];
    (page as any).engineHits.push(path);
    if (!bytes) return route.abort();
    return route.fulfill({ status: 200, body: bytes, headers: { "Content-Type": "image/png", "Access-Control-Allow-Origin": "*" } });
  });
  await page.addInitScript(fakeShell, {
    strip,
    engine: engine?.documents,
    replies: {
      ensure_tavo_engine_running: engine ? { value: null } : { error: "down" },
      get_projects: { value: [{ id: "proj-1", name: "Day", root_folder: "/Shoots/Day" }] },
      list_system_volumes: { value: [] },
      refresh_project_disk_counts: { value: [] },
      telemetry_get_enabled: { value: false },
      tavo_models_status: { value: { ready: true } },
      scan_folder_fast: { value: scanned ?? [photo("A1.JPG", 1), photo("A2.JPG", 1), photo("B3.JPG", 2), photo("B4.JPG", 2)] },
      load_folder_metadata_edits: { value: {} },
      create_folder_history_snapshot: { value: null },
      load_folder_photos: { value: [] },
      get_photo_preview_base64: { value: solidPng(60, 40, [220, 30, 30]) },
      cancel_raw_full_preview: { value: null },
      save_photo_rating: { value: { ok: true } },
      write_photo_metadata_to_xmp: { value: { written: 1, failed: [] } },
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
  await waitForStage(page, "red");
}

async function waitForStage(page: Page, colour: "red" | "blue"): Promise<void> {
  await page.waitForFunction((want) => {
    const canvas = document.getElementById("studio-webgl2-canvas") as HTMLCanvasElement;
    const gl = canvas.getContext("webgl2");
    if (!gl) return false;
    const out = new Uint8Array(4);
    gl.readPixels(Math.floor(canvas.width / 2), Math.floor(canvas.height / 2), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, out);
    return want === "red" ? out[0]! > 180 && out[1]! < 80 : out[2]! > 180 && out[0]! < 80;
  }, colour);
}

/** Opens a filter's menu from its button, or through the overflow menu when the row had no room for it. */
async function openFilterMenu(page: Page, id: string): Promise<void> {
  if (await page.$(`#cull-top-toolbar [data-filter-menu="${id}"]`)) await page.click(`#cull-top-toolbar [data-filter-menu="${id}"]`);
  else {
    await page.click('#cull-top-toolbar [data-filter-menu="more"]');
    await page.click(`[data-filter-open="${id}"]`);
  }
  await page.waitForSelector(`.ps-dd-panel.ps-dd-${id}`);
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
    expect(box[0]! / box[1]!).toBeCloseTo(1.5, 2);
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

  it("shows an engine photo's preview from the engine and its faces as the engine's crops", async () => {
    const asset = (id: string, name: string, scene: number, second: number) => ({
      id,
      type: "asset",
      attributes: { path: `/Shoots/Day/${name}`, file_types: ["JPG"], width: 600, height: 400, rotation: 1, capture_time: `2026:05:04 10:${String(scene * 10).padStart(2, "0")}:${String(second).padStart(2, "0")}` },
    });
    const page = await openFolder([], {
      documents: {
        "GET /projects": { data: [{ id: "e1", type: "project", attributes: { name: "Day", path: "/Shoots/Day", asset_count: 2 } }] },
        "GET /projects/e1/assets": {
          data: [asset("a1", "E1.JPG", 1, 1), asset("a2", "E2.JPG", 1, 2)],
          included: [
            { id: "s1", type: "scene", attributes: { scene_id: 1, distill_rank: 0, distill_result: "best" }, relationships: { asset: { data: { id: "a1" } } } },
            { id: "s2", type: "scene", attributes: { scene_id: 1, distill_rank: 1 }, relationships: { asset: { data: { id: "a2" } } } },
          ],
        },
        "GET /projects/e1": { data: { id: "e1", type: "project", attributes: { name: "Day", path: "/Shoots/Day", status: 4 } } },
        "GET /assets/a1/faces": {
          data: [{ id: "f1", type: "face", attributes: { xmin: 0.4, ymin: 0.3, xmax: 0.5, ymax: 0.45 }, relationships: { asset: { data: { id: "a1" } } } }],
        },
      },
      images: {
        "/assets/a1/thumb": solidPngBytes(30, 20, [30, 200, 30]),
        "/projects/e1/assets/a1/preview": solidPngBytes(60, 40, [30, 30, 220]),
        "/projects/e1/faces/f1/preview": solidPngBytes(20, 20, [200, 200, 200]),
      },
    });
    await waitForStage(page, "blue");
    expect(await page.getAttribute("#cull-scenes-left-scroll .ps-vfilm-item.is-selected", "data-photo-id")).toBeTruthy();
    await page.waitForSelector('.tavo-cull-closeup-box[data-direct-crop="1"]');
    expect(await page.getAttribute(".tavo-cull-closeup-crop", "src")).toBe("http://127.0.0.1:33045/projects/e1/faces/f1/preview");
    expect((page as any).engineHits).toEqual(expect.arrayContaining(["/projects/e1/assets/a1/preview"]));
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

  it("rates with the keys and the rating bar, undoes with Ctrl+Z, saves every change and writes the sidecar afterwards", async () => {
    const page = await openFolder();
    const saved = () =>
      page.evaluate(() => (window as any).__calls.filter((c: [string]) => c[0] === "save_photo_rating").map((c: [string, any]) => [c[1].photoId, c[1].stars, c[1].pickFlag, c[1].colorLabel]));
    const item = '#cull-scenes-left-scroll .ps-vfilm-item[data-photo-id="A1.JPG"]';
    await page.keyboard.press("3");
    await page.waitForSelector('.ps-bottom-rating-bar [data-rate-star="3"].is-on');
    expect(await page.$$eval(`${item} .ps-scene-stars`, (els) => els.map((e) => e.textContent))).toEqual(["★★★"]);
    await page.keyboard.press("6");
    await page.waitForSelector(`${item} .ps-label-dot.is-red`);
    await page.keyboard.press("6");
    await page.waitForFunction((sel) => !document.querySelector(`${sel} .ps-label-dot`), item);
    await page.keyboard.press("p");
    await page.keyboard.press("x");
    await page.waitForSelector(`${item}.is-rejected-dim`);
    await page.keyboard.press("Control+z");
    await page.waitForSelector('.ps-bottom-rating-bar [data-rate-flag="1"].is-on');
    expect(await page.$$eval(`${item}.is-rejected-dim`, (els) => els.length)).toBe(0);
    await page.click('.ps-bottom-rating-bar [data-rate-star="5"]');
    await page.waitForSelector('.ps-bottom-rating-bar [data-rate-star="5"].is-on');
    await page.waitForFunction(() => (window as any).__calls.filter((c: [string]) => c[0] === "save_photo_rating").length === 7);
    expect(await saved()).toEqual([
      ["A1.JPG", 3, 0, "None"],
      ["A1.JPG", 3, 0, "Red"],
      ["A1.JPG", 3, 0, "None"],
      ["A1.JPG", 3, 1, "None"],
      ["A1.JPG", 3, -1, "None"],
      ["A1.JPG", 3, 1, "None"],
      ["A1.JPG", 5, 1, "None"],
    ]);
    // The sidecar follows a moment after the last change, with the stored values.
    await page.waitForFunction(() => (window as any).__calls.some((c: [string]) => c[0] === "write_photo_metadata_to_xmp"), undefined, { timeout: 5000 });
    const writes = await page.evaluate(() => (window as any).__calls.filter((c: [string]) => c[0] === "write_photo_metadata_to_xmp").map((c: [string, any]) => c[1]));
    expect(writes).toEqual([expect.objectContaining({ folderPath: "/Shoots/Day", items: [{ photo_id: "A1.JPG", ratings: true, recipe: null, metadata: null }] })]);
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);

  it("filters from the toolbar's menus: the panel opens below the toolbar, a star row filters, Clear brings every photo back", async () => {
    const page = await openFolder();
    expect(await page.$$eval("#cull-scenes-left-scroll .ps-vfilm-item", (els) => els.length)).toBe(2);
    const items = () => page.$$eval("#cull-scenes-left-scroll .ps-vfilm-item", (els) => els.map((e) => (e as HTMLElement).dataset.photoId));
    await page.keyboard.press("3");
    await page.waitForFunction(() => (window as any).__calls.some((c: [string]) => c[0] === "save_photo_rating"));
    await openFilterMenu(page, "stars");
    const box = await page.$eval("#cull-top-toolbar", (el) => {
      const bar = el.querySelector(".ps-tb-row")!.getBoundingClientRect();
      const panel = el.querySelector("[data-dd-panel]")!.getBoundingClientRect();
      return { barBottom: bar.bottom, panelTop: panel.top, panelLeft: panel.left, height: panel.height };
    });
    expect(box.panelTop).toBeGreaterThanOrEqual(box.barBottom);
    expect(box.panelLeft).toBeGreaterThanOrEqual(8);
    expect(box.height).toBeGreaterThan(0);
    expect(await page.textContent('[data-filter-section="stars"][data-filter-value="3"] .ps-dd-count')).toBe("1");
    await page.click('[data-filter-section="stars"][data-filter-value="3"]');
    await page.waitForFunction(() => document.querySelectorAll("#cull-scenes-left-scroll .ps-vfilm-item").length === 1);
    expect(await items()).toEqual(["A1.JPG"]);
    await page.mouse.click(700, 600);
    await page.waitForFunction(() => !document.querySelector("[data-dd-panel]"));
    await page.click("#btn-cull-reset-filter");
    // The scenes list holds one entry per scene: both scenes are back.
    await page.waitForFunction(() => document.querySelectorAll("#cull-scenes-left-scroll .ps-vfilm-item").length === 2);
    expect(await page.textContent("#tavo-status-toast")).toBe("Đã xóa toàn bộ bộ lọc");
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);

  it("shows a filter button's tip above it, never over its menu, and opens the menu at the first click", async () => {
    const page = await openFolder([], undefined, undefined, 1920);
    const button = '#cull-top-toolbar [data-filter-menu="stars"]';
    // The page's own tip, which never takes a click, and no native one.
    expect(await page.$eval(button, (el) => el.hasAttribute("title"))).toBe(false);
    await page.hover(button);
    await page.waitForFunction(() => document.getElementById("tavo-hover-tooltip")!.classList.contains("is-visible"));
    const placed = await page.$eval(button, (el) => {
      const tip = document.getElementById("tavo-hover-tooltip")!.getBoundingClientRect();
      return { tipBottom: tip.bottom, buttonTop: el.getBoundingClientRect().top };
    });
    expect(placed.tipBottom).toBeLessThanOrEqual(placed.buttonTop);
    await page.click(button);
    await page.waitForSelector("[data-dd-panel]");
    const first = await page.$eval("[data-dd-panel]", (panel) => {
      const row = panel.querySelector("[data-filter-value]")!.getBoundingClientRect();
      const tip = document.getElementById("tavo-hover-tooltip")!;
      const box = tip.getBoundingClientRect();
      const shown = tip.classList.contains("is-visible");
      return { covered: shown && box.bottom > row.top && box.top < row.bottom, x: row.left + 4, y: row.top + row.height / 2 };
    });
    expect(first.covered).toBe(false);
    // The first click on the menu's first row is the row's.
    await page.mouse.click(first.x, first.y);
    await page.waitForFunction(() => document.querySelector("[data-filter-menu=stars] em") !== null);
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);

  it("fits the toolbar into windows from 1280 px: menus without room move into the overflow menu", async () => {
    // Screenshots for a look at the row: beside the build's other test output under ctest.
    const shots = process.env.TAVO_FRONTEND_SCREENSHOTS ?? scratchDir("toolbar-");
    mkdirSync(shots, { recursive: true });
    const moved: Record<number, string[]> = {};
    for (const width of [1280, 1640]) {
      const page = await openFolder([], undefined, undefined, width);
      const layout = await page.$eval("#cull-top-toolbar", (bar) => {
        const row = bar.querySelector(".ps-tb-row")!;
        const filters = bar.querySelector(".ps-tb-filters")!.getBoundingClientRect();
        const right = bar.querySelector(".ps-tb-right")!.getBoundingClientRect();
        const cut = [...bar.querySelectorAll<HTMLElement>(".ps-tb-filters [data-filter-menu]")]
          .filter((b) => {
            const box = b.getBoundingClientRect();
            return box.right > filters.right + 0.5 || box.right > right.left + 0.5;
          })
          .map((b) => b.dataset.filterMenu);
        const more = bar.querySelector('[data-filter-menu="more"]');
        return { cut, rowFits: row.scrollWidth <= row.clientWidth + 1, more: Boolean(more) };
      });
      expect(layout.cut, `${width} px`).toEqual([]);
      expect(layout.rowFits, `${width} px`).toBe(true);
      await page.screenshot({ path: join(shots, `cull-toolbar-${width}.png`) });
      if (layout.more) {
        await page.click('[data-filter-menu="more"]');
        const rows = await page.$$eval("[data-dd-panel] [data-filter-open]", (els) => els.map((e) => (e as HTMLElement).dataset.filterOpen!));
        moved[width] = rows;
        expect(rows.length, `${width} px`).toBeGreaterThan(0);
        // A row of the overflow menu opens that filter's own menu, below the overflow button.
        await page.click(`[data-filter-open="${rows[0]}"]`);
        await page.waitForSelector(`.ps-dd-panel.ps-dd-${rows[0]}`);
        await page.screenshot({ path: join(shots, `cull-toolbar-${width}-overflow.png`) });
      } else {
        moved[width] = [];
      }
      expect((page as any).errors).toEqual([]);
      await page.close();
    }
    // The narrower window moves at least as many menus as the wider one.
    expect(moved[1280]!.length).toBeGreaterThanOrEqual(moved[1640]!.length);
  }, 90000);

  it("draws only the visible part of a 5,000-photo scene in the scenes view, and scrolls through it", async () => {
    // One burst a second apart: a single scene of 5,000 photos.
    const burst = Array.from({ length: 5000 }, (_, i) => ({ ...photo(`IMG_${String(i).padStart(4, "0")}.JPG`, 1), capture_timestamp_ms: 1_700_000_000_000 + i * 1000 }));
    const page = await openFolder([], undefined, burst);
    const strip = "#cull-scenes-left-scroll";
    const drawn = () => page.$$eval(`${strip} .ps-vfilm-item`, (items) => items.map((el) => (el as HTMLElement).dataset.photoId));
    expect(await page.textContent(".ps-scene-card.is-selected .ps-scene-badge")).toBe("5000");
    const first = await drawn();
    expect(first[0]).toBe("IMG_0000.JPG");
    expect(first.length).toBeGreaterThan(5);
    expect(first.length).toBeLessThan(80);
    // The strip's scroll extent is the whole scene's, and its end draws the scene's last photos.
    await page.$eval(strip, (el) => (el.scrollTop = el.scrollHeight));
    await page.waitForFunction((sel) => [...document.querySelectorAll(`${sel} .ps-vfilm-item`)].some((el) => (el as HTMLElement).dataset.photoId === "IMG_4999.JPG"), strip);
    expect((await drawn()).length).toBeLessThan(80);
    // Stepping with the keys from the start keeps the active photo drawn and marked.
    await page.$eval(strip, (el) => (el.scrollTop = 0));
    for (let i = 0; i < 30; i++) await page.keyboard.press("ArrowRight");
    expect(await page.getAttribute(`${strip} .ps-vfilm-item.is-selected`, "data-photo-id")).toBe("IMG_0030.JPG");
    const box = await page.$eval(strip, (el) => {
      const item = el.querySelector(".ps-vfilm-item.is-selected")!.getBoundingClientRect();
      const view = el.getBoundingClientRect();
      return item.top >= view.top - 1 && item.bottom <= view.bottom + 1;
    });
    expect(box).toBe(true);
    // The loupe's strip of the whole folder scrolls to its end the same way.
    await page.keyboard.press("e");
    await page.waitForSelector(`${strip}.ps-loupe-strip`);
    await page.$eval(strip, (el) => (el.scrollTop = el.scrollHeight));
    await page.waitForFunction((sel) => [...document.querySelectorAll(`${sel} .ps-vfilm-item`)].some((el) => (el as HTMLElement).dataset.photoId === "IMG_4999.JPG"), strip);
    expect((await drawn()).length).toBeLessThan(80);
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);
});
