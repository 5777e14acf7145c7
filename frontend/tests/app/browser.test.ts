// @vitest-environment node
// The built page in Debian's Chromium, with a scripted stand-in for the desktop shell.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { type Browser, type Page } from "playwright-core";
import { serveBuiltPage, type BuiltPage, NO_GPU_FLAGS } from "../support/builtPage";


let built: BuiltPage | undefined;
let base = "";
let workerFile = "";
let browser: Browser;

beforeAll(async () => {
  built = await serveBuiltPage(NO_GPU_FLAGS);
  base = built.base;
  browser = built.browser;
  workerFile = readdirSync(join(built.dist, "assets")).find((f) => f.startsWith("image-decode-worker")) ?? "";
}, 120000);

afterAll(async () => {
  await built?.close();
});

type Reply = { value?: unknown; error?: string; hold?: boolean };

/** A 1 × 1 PNG as the desktop's preview command answers it. */
const TINY_PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

/**
 * Installed before the page's scripts: replies by command name (changeable later through
 * `__replies`; a held reply waits for `__release(name)`), a log of calls, events on demand.
 */
function fakeShell(replies: Record<string, Reply>) {
  const w = window as any;
  w.__calls = [];
  w.__listeners = {};
  w.__replies = replies;
  w.__held = {};
  w.__release = (name: string) => (w.__held[name] ?? []).splice(0).forEach((go: () => void) => go());
  w.tavo = {
    invoke(name: string, args: unknown) {
      w.__calls.push([name, args]);
      const reply = w.__replies[name] as Reply | undefined;
      if (!reply) return Promise.reject(`Command ${name} not found`);
      const answer = () => (reply.error !== undefined ? Promise.reject(reply.error) : Promise.resolve(reply.value));
      if (!reply.hold) return answer();
      return new Promise((resolve) => (w.__held[name] ??= []).push(() => resolve(undefined))).then(answer);
    },
    listen(event: string, fn: (e: { payload: unknown }) => void) {
      (w.__listeners[event] ??= []).push(fn);
      return () => undefined;
    },
  };
  w.__emit = (event: string, payload: unknown) => (w.__listeners[event] ?? []).forEach((fn: any) => fn({ payload }));
}

async function openPage(replies: Record<string, Reply>): Promise<Page> {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.route("http://127.0.0.1:33045/**", (route) => route.abort());
  await page.addInitScript(fakeShell, replies);
  await page.goto(`${base}/index.html`);
  (page as any).errors = errors;
  return page;
}

describe("the page in Chromium", () => {
  it("starts with the desktop's data and reports a failed drive listing once", async () => {
    const page = await openPage({
      ensure_tavo_engine_running: { value: null },
      tavo_engine_request: { value: { status: 200, body: { data: [{ id: "e1", type: "project", attributes: { name: "Lan & Minh", path: "/Shoots/LM", asset_count: 12 } }] } } },
      get_projects: { value: [{ id: "proj-1", name: "Local", root_folder: "/Shoots/Local" }] },
      list_system_volumes: { error: "no mounts" },
      refresh_project_disk_counts: { value: [] },
      telemetry_get_enabled: { value: true },
      tavo_models_status: { value: { ready: true } },
    });
    await page.waitForFunction(() => document.getElementById("tavo-status-toast")?.classList.contains("is-visible"));
    expect(await page.title()).toBe("Tavo Raw");
    expect(await page.textContent("#tab-label-dashboard")).toBe("Dự án");
    expect(await page.textContent("#tavo-status-toast")).toBe("Không đọc được danh sách ổ đĩa: no mounts");
    const calls: string[] = await page.evaluate(() => (window as any).__calls.map((c: [string]) => c[0]));
    expect(calls).toEqual(expect.arrayContaining(["telemetry_get_enabled", "tavo_models_status", "get_projects", "list_system_volumes", "ensure_tavo_engine_running", "tavo_engine_request"]));
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);

  it("ships a decoding worker that turns and reduces an image and transfers the bitmap back", async () => {
    const page = await openPage({ ensure_tavo_engine_running: { error: "down" }, get_projects: { value: [] }, list_system_volumes: { value: [] } });
    const reply = await page.evaluate(async (file) => {
      const canvas = new OffscreenCanvas(60, 40);
      canvas.getContext("2d")!.fillRect(0, 0, 60, 40);
      const blob = await canvas.convertToBlob({ type: "image/jpeg" });
      const worker = new Worker(`./assets/${file}`, { type: "module" });
      const answer = new Promise<any>((resolve) => (worker.onmessage = (e) => resolve(e.data)));
      worker.postMessage({ type: "decode", id: 5, blob, rotation: 6, applyRotation: true, maxEdge: 30 });
      const data = await answer;
      worker.terminate();
      return { id: data.id, bitmap: data.bitmap instanceof ImageBitmap, size: [data.bitmap?.width, data.bitmap?.height], scaled: data.scaled };
    }, workerFile);
    expect(reply).toEqual({ id: 5, bitmap: true, size: [20, 30], scaled: true });
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);

  it("answers the keyboard: Ctrl+Shift+E opens Export even from an input", async () => {
    const page = await openPage({ ensure_tavo_engine_running: { error: "down" }, get_projects: { value: [] }, list_system_volumes: { value: [] } });
    await page.waitForFunction(() => (window as any).__calls.some((c: [string]) => c[0] === "list_system_volumes"));
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "inp-project-search";
      document.body.appendChild(input);
      input.focus();
    });
    await page.keyboard.type("123");
    await page.keyboard.press("Control+Shift+E");
    expect(await page.getAttribute("#tab-btn-export", "class")).toContain("is-active");
    expect(await page.getAttribute("#tab-btn-dashboard", "class")).not.toContain("is-active");
    await page.click("#tab-btn-dashboard");
    expect(await page.getAttribute("#tab-btn-dashboard", "class")).toContain("is-active");
    await page.close();
  }, 60000);
  it("opens a project folder in the cull tab, analyses it on the desktop and adds a photo copied in later", async () => {
    const photo = (name: string, rotation = 1) => ({
      id: name,
      file_name: name,
      stem: name.split(".")[0],
      file_path: `/Shoots/Day/${name}`,
      ext: name.split(".")[1],
      is_raw: name.endsWith(".CR3"),
      width: 6000,
      height: 4000,
      rotation,
      stars: 0,
      color_label: "None",
    });
    const page = await openPage({
      ensure_tavo_engine_running: { error: "down" },
      get_projects: { value: [{ id: "proj-1", name: "Day", root_folder: "/Shoots/Day" }] },
      list_system_volumes: { value: [] },
      refresh_project_disk_counts: { value: [] },
      telemetry_get_enabled: { value: true },
      tavo_models_status: { value: { ready: true } },
      scan_folder_fast: { value: [photo("A.JPG", 6), photo("B.JPG"), photo("C.JPG")] },
      load_folder_metadata_edits: { value: {} },
      create_folder_history_snapshot: { value: { id: "h" } },
      telemetry_record_usage: { value: true },
      load_folder_photos: { value: [{ id: "A.JPG", file_name: "A.JPG", green_sharpness: 9 }], hold: true },
      get_photo_preview_base64: { value: TINY_PNG },
    });
    const toast = () => page.textContent("#tavo-status-toast");
    await page.waitForFunction(() => (window as any).__calls.some((c: [string]) => c[0] === "get_projects"));
    await page.click("#tab-btn-cull");
    await page.waitForFunction(() => document.getElementById("tavo-status-toast")?.textContent?.startsWith("Đã tải"));
    expect(await toast()).toBe('Đã tải 3 ảnh từ "Day"');
    const callsOf = (name: string) =>
      page.evaluate((n) => (window as any).__calls.filter((c: [string]) => c[0] === n).map((c: [string, any]) => c[1]), name);
    // The first page of the list, then the whole.
    expect(await callsOf("scan_folder_fast")).toEqual([
      expect.objectContaining({ folderPath: "/Shoots/Day", sidecarRatingsWin: true, firstCount: 240 }),
      { folderPath: "/Shoots/Day", folder_path: "/Shoots/Day", sidecarRatingsWin: true, sidecar_ratings_win: true, inBackground: true, in_background: true },
    ]);
    expect(await callsOf("load_folder_photos")).toEqual([expect.objectContaining({ folderPath: "/Shoots/Day", fresh: false })]);
    expect(await page.evaluate(() => localStorage.getItem("tavo_pending_analysis_folder"))).toBe("/Shoots/Day");
    expect(await page.getAttribute("#header-analyze-progress", "class")).not.toContain("is-hidden");
    expect(await page.textContent("#header-analyze-progress-name")).toBe("Day");

    await page.evaluate(() => (window as any).__release("load_folder_photos"));
    await page.waitForFunction(() => document.getElementById("tavo-status-toast")?.textContent?.startsWith("Đã phân tích"));
    expect(await toast()).toBe('Đã phân tích xong "Day"');
    expect(await page.getAttribute("#header-analyze-progress", "class")).toContain("is-hidden");
    expect(await page.evaluate(() => localStorage.getItem("tavo_pending_analysis_folder"))).toBeNull();

    // A RAW + JPEG pair lands in the folder: the desktop's watcher reports it once settled.
    await page.evaluate((list) => {
      const w = window as any;
      w.__replies.scan_folder_fast = { value: list };
      w.__emit("project-folder-changed", { root_folder: "/Shoots/Day", image_count: 5, settled: false });
      w.__emit("project-folder-changed", { root_folder: "/Shoots/Day", image_count: 5, settled: true });
    }, [photo("A.JPG", 6), photo("B.JPG"), photo("C.JPG"), photo("D.JPG"), photo("D.CR3")]);
    await page.waitForFunction(() => (window as any).__calls.filter((c: [string]) => c[0] === "scan_folder_fast").length === 3);
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);
});
