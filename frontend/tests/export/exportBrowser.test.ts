// @vitest-environment node
// The export workspace of the built page in Debian's Chromium with a scripted desktop shell: the
// open folder's photos reach the workflow page, a step is added into its catalogue place, and a
// run asks first, follows the desktop's "export-progress" events and ends with its summary
// and a recent-runs entry.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser } from "playwright-core";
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

function photo(name: string, stars: number) {
  return {
    id: name,
    file_name: name,
    stem: name.split(".")[0],
    file_path: `/Shoots/Wedding/${name}`,
    ext: "ARW",
    is_raw: true,
    width: 600,
    height: 400,
    rotation: 1,
    stars,
    pick_flag: 0,
    color_label: "None",
    burst_group_id: 1,
    capture_timestamp_ms: Date.UTC(2024, 9, 20, 10, 0, stars),
  };
}

/** Installed before the page's scripts: fixed replies, a run the test ends, and events it sends. */
function fakeShell(args: { replies: Record<string, unknown> }) {
  const w = window as any;
  w.__calls = [];
  w.__listeners = {};
  w.__emit = (event: string, payload: unknown) => (w.__listeners[event] ?? []).forEach((fn: (e: unknown) => void) => fn({ payload }));
  w.tavo = {
    invoke(name: string, payload: unknown) {
      w.__calls.push([name, payload]);
      if (name === "run_workflow_pipeline") return new Promise((resolve) => (w.__finishRun = resolve));
      if (name === "ensure_tavo_engine_running") return Promise.reject("down");
      if (!(name in args.replies)) return Promise.reject(`Command ${name} not found`);
      return Promise.resolve(args.replies[name]);
    },
    listen(event: string, fn: (e: unknown) => void) {
      (w.__listeners[event] ??= []).push(fn);
      return () => undefined;
    },
  };
}

describe("the export workspace in Chromium", () => {
  it("runs a workflow on the open folder with live progress and a summary", async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await context.route("http://127.0.0.1:33045/**", (route) => route.abort());
    await page.addInitScript(fakeShell, {
      replies: {
        get_projects: [{ id: "proj-1", name: "Wedding", root_folder: "/Shoots/Wedding" }],
        list_system_volumes: [],
        refresh_project_disk_counts: [],
        telemetry_get_enabled: false,
        tavo_models_status: { ready: true },
        scan_folder_fast: [photo("DSC_0341.ARW", 5), photo("DSC_0342.ARW", 3), photo("DSC_0343.ARW", 0), photo("DSC_0344.ARW", 4)],
        load_folder_metadata_edits: {},
        create_folder_history_snapshot: null,
        load_folder_photos: [],
        get_photo_preview_base64: null,
        cancel_raw_full_preview: null,
      },
    });
    await page.goto(`${base}/index.html`);
    await page.waitForFunction(() => (window as any).__calls.some((c: [string]) => c[0] === "get_projects"));
    await page.click("#tab-btn-export");
    await page.waitForSelector(".ps-wf-footer [data-wf-run]:not([disabled])");
    expect(await page.$$eval(".ps-wf-list-name", (els) => els.map((el) => el.textContent))).toEqual(["Chép file gốc + .XMP", "Mở trong Lightroom Classic"]);
    expect(await page.textContent(".ps-wf-footer [data-wf-run]")).toBe("Chạy workflow (4)");
    // The filter row of the cull toolbar stands above the page while export takes the filtered photos.
    expect(await page.isVisible("#cull-top-toolbar")).toBe(true);

    await page.click('[data-wf-add-at="0"]');
    await page.click('[data-wf-add-step="rename"]');
    expect(await page.$$eval(".ps-wf-chain .ps-wf-node-name", (els) => els.map((el) => el.textContent))).toEqual([
      "Nguồn ảnh",
      "Chuyển đổi ảnh",
      "Ghi metadata lọc ảnh",
      "Đổi tên",
      "Thư mục",
    ]);
    expect(await page.textContent("[data-wf-rename-examples]")).toBe("241020-Wedding-0001, 241020-Wedding-0002, 241020-Wedding-0004");
    expect(await page.isVisible("[data-wf-dirty]")).toBe(true);
    // A smoke look at the page when asked for (TAVO_EXPORT_SCREENSHOT=/tmp/export.png).
    if (process.env.TAVO_EXPORT_SCREENSHOT) await page.screenshot({ path: process.env.TAVO_EXPORT_SCREENSHOT });

    await page.click(".ps-wf-footer [data-wf-run]");
    await page.waitForSelector(".tavo-confirm-overlay");
    expect(await page.textContent("#tavo-confirm-title")).toBe("Chạy “Chép file gốc + .XMP” cho 4 ảnh?");
    expect(await page.textContent("#tavo-confirm-msg")).toBe("Chuyển đổi ảnh → Ghi metadata lọc ảnh → Đổi tên → Thư mục");
    await page.click('[data-confirm="1"]');
    await page.waitForFunction(() => typeof (window as any).__finishRun === "function");
    const run = await page.evaluate(() => (window as any).__calls.find((c: [string]) => c[0] === "run_workflow_pipeline")[1]);
    expect(run.folderPath).toBe("/Shoots/Wedding");
    expect(run.config).toMatchObject({ format: "ORIGINAL", copy_to_subfolder: "01_Anh_Chon", rename_pattern: "{YY}{MM}{DD}-{project}-{seq}", write_xmp_sidecar: true });
    expect(run.config.photo_paths).toHaveLength(4);
    expect(await page.textContent(".ps-wf-footer [data-wf-run]")).toBe("Đang xuất… 0/4");
    await page.evaluate(() => (window as any).__emit("export-progress", { done: 3, total: 4, file_name: "DSC_0343.ARW" }));
    expect(await page.textContent(".ps-wf-footer [data-wf-run]")).toBe("Đang xuất… 3/4");
    expect(await page.isVisible(".ps-wf-footer [data-wf-cancel]")).toBe(true);

    await page.evaluate(() =>
      (window as any).__finishRun({ ok: true, matched_count: 4, exported_count: 4, xmp_sidecars_written: 4, destination_folder: "/Shoots/Wedding/01_Anh_Chon", trashed_paths: [] }),
    );
    await page.waitForSelector(".ps-wf-run");
    expect(await page.textContent(".ps-wf-run-summary")).toBe("Chép file gốc + .XMP: 4 tệp · 4 .xmp");
    expect(await page.textContent(".ps-wf-run-mark")).toBe("✓");
    expect(await page.textContent("#tavo-status-toast")).toBe("Chép file gốc + .XMP: 4 tệp · 4 .xmp");
    expect(await page.textContent(".ps-wf-footer [data-wf-run]")).toBe("Chạy workflow (4)");
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("tavo_export_history") ?? "[]").length)).toBe(1);
    expect(errors).toEqual([]);
    await context.close();
  }, 60000);
});
