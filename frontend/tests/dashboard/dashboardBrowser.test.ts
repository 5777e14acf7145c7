// @vitest-environment node
// The dashboard of the built page in Debian's Chromium, as a photographer meets it: real
// clicks, a real right click, a real drag of a tree row, against a scripted desktop.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { type Browser, type Page } from "playwright-core";
import { serveBuiltPage, type BuiltPage, NO_GPU_FLAGS, drawn } from "../support/builtPage";


let built: BuiltPage | undefined;
let base = "";
let browser: Browser;

beforeAll(async () => {
  built = await serveBuiltPage(NO_GPU_FLAGS);
  base = built.base;
  browser = built.browser;
}, 120000);

afterAll(async () => {
  await built?.close();
});

/** A desktop with a project store, two drives and a few folders; the engine does not answer. */
function fakeDesktop() {
  const w = window as any;
  const store: any[] = [
    { id: "p-lm", name: "Lan & Minh", client_name: "Khách Hàng", shoot_type: "Ảnh Cưới", root_folder: "/media/anna/CARD/Wedding", created_at: "2026-01-01 10:00:00", updated_at: "2026-01-02 10:00:00", photo_count: 2, picked_count: 0, cover_photo_path: null, cover_photos: [], extra_folders: [], archived: false, folder_exists: true },
  ];
  const children: Record<string, any[]> = {
    "/media/anna/CARD": [
      { path: "/media/anna/CARD/New Shoot", name: "New Shoot", image_count: 3, has_subfolders: false },
      { path: "/media/anna/CARD/Wedding", name: "Wedding", image_count: 2, has_subfolders: true },
    ],
    "/media/anna/CARD/Wedding": [{ path: "/media/anna/CARD/Wedding/Ceremony", name: "Ceremony", image_count: 2, has_subfolders: false }],
    "/": [],
  };
  const photo = (dir: string, name: string) => ({ id: name, file_name: name, stem: name.split(".")[0], file_path: `${dir}/${name}`, ext: "JPG", is_raw: false, width: 600, height: 400, rotation: 1, stars: 0, color_label: "None" });
  const scans: Record<string, any[]> = {
    "/media/anna/CARD/Wedding": [photo("/media/anna/CARD/Wedding", "DSC_0341.JPG"), photo("/media/anna/CARD/Wedding/Ceremony", "DSC_0342.JPG")],
    "/media/anna/CARD/Wedding/Ceremony": [photo("/media/anna/CARD/Wedding/Ceremony", "DSC_0342.JPG")],
  };
  const handlers: Record<string, (a: any) => unknown> = {
    ensure_tavo_engine_running: () => Promise.reject("down"),
    get_projects: () => structuredClone(store),
    create_project: (a) => {
      const made = { ...store[0], id: "p-new", name: a.name, root_folder: a.rootFolder, photo_count: 3 };
      store.unshift(made);
      return structuredClone(made);
    },
    refresh_project_disk_counts: () => structuredClone(store),
    list_system_volumes: () => [
      { name: "Disk", path: "/", used_gb: 1, total_gb: 2, usage_label: "1 GB / 2 GB", is_removable: false },
      { name: "CARD", path: "/media/anna/CARD", used_gb: 1, total_gb: 64, usage_label: "1 GB / 64 GB", is_removable: true },
    ],
    list_directory_children: (a) => structuredClone(children[a.dirPath] ?? []),
    count_folder_images: (a) => (a.folderPath.endsWith("New Shoot") ? 3 : 2),
    set_watched_project_folders: () => null,
    scan_folder_fast: (a) => structuredClone(scans[a.folderPath] ?? []),
    load_folder_metadata_edits: () => ({}),
    load_folder_photos: () => new Promise(() => undefined),
    create_folder_history_snapshot: () => null,
    telemetry_get_enabled: () => true,
    telemetry_record_usage: () => true,
    tavo_models_status: () => ({ ready: true }),
    parse_client_selection: (a) => String(a.rawText).split(/[\s,]+/).filter(Boolean),
  };
  w.__calls = [];
  w.tavo = {
    invoke(name: string, args: any) {
      w.__calls.push([name, args]);
      const handler = handlers[name];
      if (!handler) return Promise.reject(`Command ${name} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen() {
      return () => undefined;
    },
  };
}

async function openPage(): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.route("http://127.0.0.1:33045/**", (route) => route.abort());
  await page.addInitScript(fakeDesktop);
  await page.goto(`${base}/index.html`);
  (page as any).errors = errors;
  await page.waitForSelector('.tavo-project-card[data-project-id="p-lm"]');
  return page;
}

describe("the dashboard in Chromium", () => {
  it("shows the card and the tree, keeps the right-click menu open and creates a project from a dragged tree row", async () => {
    const page = await openPage();
    await drawn(page);
    expect(await page.textContent("#btn-nav-my-projects")).toContain("1");
    await page.waitForSelector('.tavo-tree-row[data-tree-path="/media/anna/CARD/New Shoot"]');
    await drawn(page);
    expect(await page.getAttribute('.tavo-tree-row[data-tree-path="/media/anna/CARD/Wedding"]', "class")).toContain("is-project-folder");

    await page.click('.tavo-tree-row[data-tree-path="/media/anna/CARD/New Shoot"]', { button: "right" });
    await page.waitForSelector("#tavo-folder-context-menu");
    await page.waitForTimeout(50);
    await drawn(page);
    expect(await page.isVisible("#tavo-folder-context-menu")).toBe(true);
    expect(await page.textContent("#tavo-folder-context-menu")).toContain("Tạo dự án từ thư mục này");
    await page.mouse.click(700, 850);
    await page.waitForSelector("#tavo-folder-context-menu", { state: "detached" });

    await page.dragAndDrop('.tavo-tree-row[data-tree-path="/media/anna/CARD/New Shoot"]', "#tavo-project-main-dropzone");
    await page.waitForSelector(".tavo-confirm-dialog");
    await drawn(page);
    expect(await page.textContent("#tavo-confirm-title")).toBe('Tạo dự án "New Shoot"?');
    expect(await page.textContent("#tavo-confirm-msg")).toBe("3 ảnh sẽ được phân tích AI.");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-confirm"))).toBe("1");
    await page.keyboard.press("Enter");
    await page.waitForSelector('.tavo-project-card[data-project-id="p-new"]');
    await drawn(page);
    expect(await page.textContent("#tavo-status-toast")).toContain("New Shoot");
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);

  it("reaches a project card by Tab alone and opens it for culling by Enter", async () => {
    const page = await openPage();
    await page.waitForSelector('.tavo-project-card[data-project-id="p-lm"]');
    const onCard = () => page.evaluate(() => document.activeElement?.getAttribute("data-project-id") ?? "");
    let presses = 0;
    while ((await onCard()) !== "p-lm" && presses < 80) {
      await page.keyboard.press("Tab");
      presses++;
    }
    expect(await onCard()).toBe("p-lm");
    // The card keeps the focus when its click marks it, and Enter opens it.
    await page.keyboard.press(" ");
    await drawn(page);
    expect(await onCard()).toBe("p-lm");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".tavo-folder-switcher-seg");
    expect(await page.getAttribute("#tab-btn-cull", "class")).toContain("is-active");
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);

  it("opens a card for culling and shows where the photos come from in the header", async () => {
    const page = await openPage();
    await page.dblclick('.tavo-project-card[data-project-id="p-lm"]');
    await page.waitForSelector(".tavo-folder-switcher-seg");
    await drawn(page);
    expect(await page.getAttribute("#tab-btn-cull", "class")).toContain("is-active");
    expect(await page.textContent(".tavo-folder-switcher")).toContain("Lan & Minh");
    expect(await page.textContent(".tavo-folder-switcher-count")).toBe("0/2 ảnh có sao");
    await page.click(".tavo-folder-switcher-seg");
    await page.waitForSelector('[data-folder-switch-to="/media/anna/CARD/Wedding/Ceremony"]');
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll(".tavo-folder-switcher-seg").length === 2);
    await drawn(page);
    expect(await page.textContent(".tavo-folder-switcher-seg.is-current")).toBe("Ceremony");

    // The client code round trip: "/" to the bar, Enter back to the cull tab with the chip shown.
    await page.keyboard.press("/");
    await page.waitForSelector("#inp-client-raw-codes:focus");
    await page.keyboard.type("0342 0999");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[data-client-filter-chip]");
    await drawn(page);
    expect(await page.getAttribute("#tab-btn-cull", "class")).toContain("is-active");
    expect(await page.textContent("[data-client-filter-chip]")).toBe("Mã khách 1/2");
    expect((page as any).errors).toEqual([]);
    await page.close();
  }, 60000);
});
