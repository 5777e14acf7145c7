// @vitest-environment node
// The dialogs of the built page in Debian's Chromium, against a scripted desktop: the model
// pack's download at start-up, the settings dialog from its button and keys, a history restore
// from the header, and a capture-time correction in the cull panel's metadata editor.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type Page } from "playwright-core";
import { serveBuiltPage, type BuiltPage, SWIFTSHADER_FLAGS } from "../support/builtPage";


let built: BuiltPage | undefined;
let base = "";
let browser: Browser;

beforeAll(async () => {
  built = await serveBuiltPage(SWIFTSHADER_FLAGS);
  base = built.base;
  browser = built.browser;
}, 120000);

afterAll(async () => {
  await built?.close();
});

/** Installed before the page's scripts: replies by command name, events sent on demand, a log of calls. */
function fakeDesktop(args: { models: unknown }) {
  const w = window as any;
  const photo = (name: string, minute: number) => ({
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
    burst_group_id: 1,
    capture_timestamp_ms: Date.UTC(2024, 5, 1, 10, minute, 0),
  });
  const replies: Record<string, (a: any) => unknown> = {
    ensure_tavo_engine_running: () => Promise.reject("down"),
    get_projects: () => [{ id: "proj-1", name: "Day", root_folder: "/Shoots/Day" }],
    list_system_volumes: () => [],
    refresh_project_disk_counts: () => [],
    telemetry_get_enabled: () => true,
    telemetry_set_enabled: (a) => a.enabled,
    tavo_models_status: () => args.models,
    tavo_models_start_download: () => new Promise(() => undefined),
    tavo_models_cancel_download: () => null,
    ota_check_update: () => ({ currentVersion: "2.2.0", available: false }),
    scan_folder_fast: () => [photo("A1.JPG", 0), photo("A2.JPG", 1)],
    load_folder_metadata_edits: () => ({}),
    save_folder_metadata_edits: () => ({ ok: true }),
    read_photo_exif_details: (a) => ({ file_path: a.filePath, make: "Sony", model: "ILCE-7M4", date_taken: "2024:06:01 10:00:00" }),
    create_folder_history_snapshot: () => ({ id: "s" }),
    list_folder_history_snapshots: () => [
      { id: "snap-1", kind: "manual", label: "Trước khi gửi khách", created_ms: Date.UTC(2024, 5, 1, 12), star_counts: [1, 0, 0, 0, 1, 0], has_recipes: false },
    ],
    inspect_folder_xmp_recovery: () => ({ total_photos: 2, total_xmp: 2, diff_count: 0, diffs: [], bak_count: 0, bak_latest_ms: null }),
    restore_folder_history_snapshot: () => ({ ratings: { "A1.JPG": { stars: 4, pick_flag: 0, color_label: "Green" } }, xmp_written: 2 }),
    load_folder_photos: () => [],
    get_photo_preview_base64: () => null,
    cancel_raw_full_preview: () => null,
    save_photo_rating: () => ({ ok: true }),
    write_photo_metadata_to_xmp: (a) => ({ written: a.items.length, failed: [] }),
    watch_project_folders: () => null,
  };
  w.__calls = [];
  const listeners = new Map<string, Set<(e: { payload: unknown }) => void>>();
  w.__emit = (event: string, payload: unknown) => {
    for (const fn of listeners.get(event) ?? []) fn({ payload });
  };
  w.tavo = {
    invoke(name: string, payload: any) {
      w.__calls.push([name, payload]);
      const reply = replies[name];
      if (!reply) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(reply(payload));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event: string, fn: (e: { payload: unknown }) => void) {
      const set = listeners.get(event) ?? new Set();
      set.add(fn);
      listeners.set(event, set);
      return () => set.delete(fn);
    },
  };
}

async function openPage(models: unknown = { ready: true }): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  // The browser may already be closing when the last page goes.
  page.on("close", () => void context.close().catch(() => undefined));
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  (page as any).errors = errors;
  await context.route("http://127.0.0.1:33045/**", (route) => route.abort());
  await page.addInitScript(fakeDesktop, { models });
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => (window as any).__calls.some((c: [string]) => c[0] === "get_projects"));
  return page;
}

const callsOf = (page: Page, name: string) =>
  page.evaluate((n) => (window as any).__calls.filter((c: [string]) => c[0] === n).map((c: [string, unknown]) => c[1]), name);

describe("the dialogs in the built page", () => {
  it("shows the model download at start-up, hides it into the background and announces the ready pack", async () => {
    const page = await openPage({ ready: false, downloading: false, installedFiles: 0, totalFiles: 9, downloadedBytes: 0, totalBytes: 1287544159 });
    const dialog = page.locator("#tavo-models-dialog");
    await dialog.waitFor({ state: "visible" });
    expect(await dialog.locator("h3").textContent()).toBe("Tải bộ Model AI lọc ảnh");
    expect(await dialog.locator(".ps-models-meta").textContent()).toBe("0 MB / 1.29 GB (0%)0/9");
    await dialog.getByRole("button", { name: "Tải ngầm" }).click();
    await dialog.waitFor({ state: "hidden" });
    await page.evaluate(() => (window as any).__emit("tavo:models:progress", { state: "downloading", currentFile: "eyes.onnx", fileIndex: 2, downloadedBytes: 5e8, speedBps: 2.5e6 }));
    expect(await dialog.isVisible()).toBe(false);
    await page.evaluate(() => (window as any).__emit("tavo:models:progress", { state: "ready" }));
    await page.waitForFunction(() => document.getElementById("tavo-status-toast")!.textContent === "Đã cài đặt xong bộ model AI lọc ảnh.");
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);

  it("offers nothing to download when the desktop has no model service", async () => {
    const page = await openPage({ ready: false, offered: false, installedFiles: 0 });
    await page.waitForFunction(() => (window as any).__calls.some((c: [string]) => c[0] === "tavo_models_status"));
    await page.waitForTimeout(200);
    expect(await page.locator("#tavo-models-dialog").isVisible().catch(() => false)).toBe(false);
    expect(await callsOf(page, "tavo_models_start_download")).toEqual([]);
    await page.close();
  }, 60000);

  it("opens the settings from the header and the keys, and a switch changes the page at once", async () => {
    const page = await openPage();
    await page.click("#btn-header-settings");
    const card = page.locator("#tavo-modal-host .ps-settings-card");
    await card.waitFor({ state: "visible" });
    await page.keyboard.press("Escape");
    await card.waitFor({ state: "detached" });
    await page.keyboard.press("Control+,");
    await card.waitFor({ state: "visible" });
    await page.click('[data-settings-section="interface"]');
    await page.click('[data-setting-toggle="showFilenames"]');
    expect(await page.evaluate(() => document.body.classList.contains("ps-show-filenames"))).toBe(true);
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("tavo_settings")!).showFilenames)).toBe(true);
    await page.click('[data-settings-section="general"]');
    await page.click("[data-ota-check]");
    await page.waitForFunction(() => document.getElementById("tavo-status-toast")!.textContent === "Tavo Raw đang ở bản mới nhất (v2.2.0).");
    await page.mouse.click(5, 890);
    await card.waitFor({ state: "detached" });
    await page.close();
  }, 60000);

  it("restores a snapshot from the history dialog and corrects a capture time in the metadata editor", async () => {
    const page = await openPage();
    await page.click("#tab-btn-cull");
    await page.waitForSelector("#cull-scenes-left-scroll .ps-vfilm-item.is-selected");
    await page.keyboard.press("Control+Shift+H");
    const item = page.locator('[data-history-item="snap-1"]');
    await item.waitFor({ state: "visible" });
    expect(await item.locator(".ps-history-pills").textContent()).toBe("4★ 10★ 1");
    await page.click('[data-history-expand="snap-1"]');
    await page.click('[data-history-confirm-restore="snap-1"]');
    await page.waitForFunction(() => document.getElementById("tavo-status-toast")!.textContent === "Đã khôi phục mốc lịch sử · đã đồng bộ 2 .XMP");
    expect((await callsOf(page, "restore_folder_history_snapshot"))[0]).toMatchObject({ folderPath: "/Shoots/Day", snapshotId: "snap-1", syncRatingsToXmp: true });
    await page.keyboard.press("Escape");
    await page.locator("#history-modal-backdrop").waitFor({ state: "detached" });
    // The restored stars reach the rating pill of the active photo.
    expect(await page.locator(".ps-bottom-rating-bar [data-rate-star].is-on").count()).toBe(4);

    await page.click('[data-cull-right-tab="exif"]');
    await page.waitForFunction(() => document.querySelector(".ps-file-info")?.textContent?.includes("ILCE-7M4"));
    await page.fill('[data-meta-offset="hours"]', "1");
    // Typing a digit in the editor rates nothing.
    await page.fill('[data-meta-field="comment"]', "5");
    await page.click('[data-meta-apply="exif"]');
    await page.waitForFunction(() => document.getElementById("tavo-status-toast")!.textContent === "Đã lưu sửa EXIF cho 1 ảnh · sẽ ghi vào .xmp");
    await page.waitForFunction(() => (window as any).__calls.some((c: [string]) => c[0] === "save_folder_metadata_edits"));
    const saved = (await callsOf(page, "save_folder_metadata_edits")).at(-1) as { edits: Record<string, unknown> };
    expect(saved.edits).toEqual({ "A1.JPG": { date_offset: { hours: 1 }, comment: "5" } });
    expect(await callsOf(page, "save_photo_rating")).toEqual([]);
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 90000);
});
