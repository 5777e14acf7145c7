import { afterEach, describe, expect, it, vi } from "vitest";
import { renderFolderTree } from "../../src/dashboard/folderTree";
import { driveOfPath } from "../../src/core/paths";
import { createAppState } from "../../src/core/state";
import { KEYS, loadPersistedUiState } from "../../src/core/storage";
import { $, $$, child, desktopHandlers, flush, mountApp, photo, studioProject, unmountApps, volume } from "../support/dashboardApp";

afterEach(unmountApps);

async function startedApp(setup: Parameters<typeof desktopHandlers>[0], more: Record<string, (args: any) => unknown> = {}) {
  const app = mountApp({ ...desktopHandlers(setup), ...more });
  await app.shell.start();
  await flush();
  return app;
}

const row = (path: string) => $(`.tavo-tree-row[data-tree-path="${path}"]`);
const rows = () => $$(".tavo-tree-row").map((el) => el.dataset.treePath ?? `[${el.dataset.treeVolume}]`);

describe("drives", () => {
  const mounted = [volume("Disk", "/"), volume("CARD", "/media/anna/CARD", true)];
  it.each([
    ["/Volumes/EOS/DCIM", "EOS", "/Volumes/EOS", true],
    ["/media/anna/OLD/DCIM", "OLD", "/media/anna/OLD", true],
    ["/run/media/anna/SD/x", "SD", "/run/media/anna/SD", true],
    ["/mnt/backup/2024", "backup", "/mnt/backup", true],
    ["/media/anna/CARD/DCIM", "CARD", "/media/anna/CARD", false],
    ["/media/anna", "Disk", "/", false],
    ["/home/anna/Shoots", "Disk", "/", false],
  ])("%s lies on %s", (path, name, drivePath, unmounted) => {
    const drive = driveOfPath(mounted, path);
    expect([drive.name, drive.path, Boolean(drive.unmounted)]).toEqual([name, drivePath, unmounted]);
  });
});

describe("the tree", () => {
  it("names a row's whole path in the page's own tooltip, never in the toolkit's over the rows below", async () => {
    await startedApp({
      volumes: [volume("Disk", "/")],
      projects: [studioProject("w", "/home/anna/Wedding")],
      children: { "/": [child("/home", { has_subfolders: true })], "/home": [child("/home/anna", { has_subfolders: true })] },
    });
    await flush();
    const all = $$(".tavo-tree-row");
    expect(all.length).toBeGreaterThan(1);
    for (const el of all) {
      expect(el.hasAttribute("title"), el.outerHTML).toBe(false);
      expect(el.dataset.tooltip).toBe(el.dataset.treePath ?? el.dataset.treeVolume);
    }
  });

  it("opens the chain down to a project's parent by default and keeps the project closed", async () => {
    const app = await startedApp({
      volumes: [volume("Shoots", "/Volumes/Shoots", true), volume("Disk", "/")],
      // A second project inside the first one's root does not open it.
      projects: [
        studioProject("w", "/Volumes/Shoots/2024/Wedding"),
        studioProject("day2", "/Volumes/Shoots/2024/Wedding/Day2"),
        studioProject("off", "/media/anna/GONE/x"),
        // A relative folder lies on no drive.
        studioProject("rel", "./fixtures/sample-photos"),
      ],
      children: {
        "/Volumes/Shoots": [child("/Volumes/Shoots/2023", { has_subfolders: true }), child("/Volumes/Shoots/2024", { has_subfolders: true })],
        "/Volumes/Shoots/2024": [child("/Volumes/Shoots/2024/Wedding", { has_subfolders: true, image_count: 1500 })],
        "/": [child("/home", { has_subfolders: true })],
      },
    });
    await flush();
    expect(rows()).toEqual(["[/Volumes/Shoots]", "/Volumes/Shoots/2023", "/Volumes/Shoots/2024", "/Volumes/Shoots/2024/Wedding", "[/]"]);
    expect(row("/Volumes/Shoots/2024")!.getAttribute("aria-expanded")).toBe("true");
    const wedding = row("/Volumes/Shoots/2024/Wedding")!;
    expect(wedding.getAttribute("aria-expanded")).toBe("false");
    expect(wedding.classList.contains("is-project-folder")).toBe(true);
    expect(wedding.querySelector(".tavo-tree-count")!.textContent).toBe("1.500");
    // The project on the unplugged card adds no drive and no folder.
    expect(app.state.systemVolumes.map((v) => v.path)).not.toContain("/media/anna/GONE");
    expect(rows().some((r) => r.includes("GONE"))).toBe(false);
  });

  it("shows an arrow on a row never listed and drops it once the row lists empty", () => {
    const state = createAppState();
    state.systemVolumes = [volume("Disk", "/")];
    state.pinnedFolders = ["/P"];
    state.treeChildrenByPath["/"] = [child("/P", { has_subfolders: true })];
    const arrowOf = () => {
      document.body.innerHTML = renderFolderTree(state, true);
      return Boolean($('[data-tree-path="/P"] [data-tree-toggle]'));
    };
    expect(arrowOf()).toBe(true);
    state.treeChildrenByPath["/P"] = [];
    expect(arrowOf()).toBe(false);
    state.treeChildrenByPath["/"] = [child("/P", { has_subfolders: false })];
    delete state.treeChildrenByPath["/P"];
    expect(arrowOf()).toBe(false);
  });

  it("expands and collapses from the keyboard and moves the single tab stop", async () => {
    const app = await startedApp({
      volumes: [volume("Disk", "/")],
      projects: [studioProject("p", "/S/P")],
      children: { "/": [child("/S", { has_subfolders: true })], "/S": [child("/S/P", { has_subfolders: true })], "/S/P": [child("/S/P/A")] },
    });
    const list = $(".tavo-tree-list")!;
    const press = (key: string, target: Element) => target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    press("ArrowRight", row("/S/P")!);
    await flush();
    expect(row("/S/P/A")).not.toBeNull();
    expect(app.state.expandedTreePaths["/S/P"]).toBe(true);
    press("ArrowDown", row("/S/P")!);
    expect(document.activeElement).toBe(row("/S/P/A"));
    expect($$('.tavo-tree-row[tabindex="0"]')).toEqual([row("/S/P/A")]);
    press("ArrowLeft", row("/S/P")!);
    expect(row("/S/P/A")).toBeNull();
    const unhandled = new KeyboardEvent("keydown", { key: "x", bubbles: true, cancelable: true });
    list.querySelector(".tavo-tree-row")!.dispatchEvent(unhandled);
    expect(unhandled.defaultPrevented).toBe(false);
  });

  it("opens a row's folder in the browser and marks it expanded first", async () => {
    const app = await startedApp({
      volumes: [volume("Disk", "/")],
      projects: [studioProject("p", "/S/P")],
      children: { "/": [child("/S", { has_subfolders: true })], "/S": [child("/S/P", { has_subfolders: true })], "/S/P": [] },
      scans: { "/S/P": [photo("/S/P/A.JPG")] },
    });
    row("/S/P")!.click();
    await flush();
    expect(app.state.expandedTreePaths["/S/P"]).toBe(true);
    expect(app.state.dashboardSelectedFolder).toBe("/S/P");
    expect(app.state.activeFolder).toBe("/S/P");
    expect(row("/S/P")!.classList.contains("is-selected")).toBe(true);
    expect(row("/S/P")!.tabIndex).toBe(0);
  });
});

describe("pinned folders", () => {
  it("pins a folder outside the related roots, not one inside a project, and keeps them across a restart", async () => {
    const app = await startedApp({
      volumes: [volume("Disk", "/")],
      projects: [studioProject("p", "/S/P")],
      children: {},
      scans: { "/S/P/Inner": [], "/Other": [] },
    });
    app.dashboard.tree.addFolderToTree("/S/P/Inner/");
    await flush();
    expect(app.state.pinnedFolders).toEqual([]);
    expect(app.state.dashboardSelectedFolder).toBe("/S/P/Inner");
    app.dashboard.tree.addFolderToTree("/Other/");
    app.dashboard.tree.addFolderToTree("/Other");
    await flush();
    expect(app.state.pinnedFolders).toEqual(["/Other"]);
    expect(loadPersistedUiState().pinnedFolders).toEqual(["/Other"]);
    expect(app.fake.callsOf("count_folder_images").map((a) => a.folderPath)).toContain("/Other");
  });

  it("removes a pinned folder from the context menu and leaves the browser showing a folder inside it", async () => {
    localStorage.setItem(KEYS.pinnedFolders, JSON.stringify(["/Pin"]));
    const app = await startedApp({ volumes: [volume("Disk", "/")], children: { "/": [child("/Pin", { has_subfolders: true })], "/Pin": [child("/Pin/In")] }, scans: { "/Pin/In": [] } });
    await app.flow.openFolderInWorkspace("/Pin/In", "dashboard");
    await flush();
    row("/Pin")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 50, clientY: 60 }));
    const labels = $$("#tavo-folder-context-menu [data-ctx-action]").map((b) => b.dataset.ctxAction);
    expect(labels).toEqual(["view-folder-photos", "open-in-cull", "create-project", "unpin-folder", "reveal-finder"]);
    $('[data-ctx-action="unpin-folder"]')!.click();
    await flush();
    expect(app.state.pinnedFolders).toEqual([]);
    expect(app.state.dashboardSelectedFolder).toBe("");
    expect($("#tavo-folder-context-menu")).toBeNull();
  });
});

describe("the context menu", () => {
  it("stays open through the click that opened it and closes on a later press outside", async () => {
    const app = await startedApp({ volumes: [volume("Disk", "/")], projects: [studioProject("p", "/S")], children: { "/": [child("/S")], "/S": [] } });
    vi.useFakeTimers();
    row("/S")!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5000, clientY: 5000 }));
    document.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
    const menu = $("#tavo-folder-context-menu")!;
    expect(menu).not.toBeNull();
    // Kept inside the window.
    expect(menu.style.left).toBe(`${window.innerWidth - 265}px`);
    expect($$("[data-ctx-action]").map((b) => b.dataset.ctxAction)).toContain("reanalyze");
    vi.advanceTimersByTime(1);
    menu.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
    expect($("#tavo-folder-context-menu")).not.toBeNull();
    document.body.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
    expect($("#tavo-folder-context-menu")).toBeNull();
    expect(app.state.folderContextMenu).toBeNull();
  });

  it("re-analyses a project folder: an engine project is rescanned, a local one analysed again afresh", async () => {
    const app = await startedApp({ volumes: [volume("Disk", "/")], projects: [studioProject("p", "/S/P")], children: { "/S/P": [] }, scans: { "/S/P": [photo("/S/P/A.JPG")] } });
    const analyses: unknown[] = [];
    const original = app.fake.handlers.load_folder_photos;
    app.fake.handlers.load_folder_photos = (args) => (analyses.push(args), original ? original(args) : []);
    await app.dashboard.tree.reanalyzeFolder("/S/P");
    await flush();
    expect(app.state.activeFolder).toBe("/S/P");
    expect(analyses).toContainEqual(expect.objectContaining({ folderPath: "/S/P", fresh: true }));
    expect(app.fake.callsOf("refresh_project_disk_counts").at(-1)).toMatchObject({ rootFolders: ["/S/P"] });

    app.state.projects[0]!.engine_id = "e1";
    const asked: string[] = [];
    app.fake.handlers.tavo_engine_request = (args) => {
      asked.push(`${args.method} ${args.path}`);
      return { status: 200, body: { data: [] } };
    };
    analyses.length = 0;
    await app.dashboard.tree.reanalyzeFolder("/S/P");
    app.flow.stopEngineScanWatch();
    expect(asked).toContain("PATCH /projects/e1/rescan");
    expect(analyses).toEqual([]);
    expect(app.toasts.at(-1)).toBe("Đang quét lại thư mục và cập nhật phân tích AI…");
  });
});

describe("changes on disk", () => {
  it("lists a changed project folder again and shows its new count when the desktop reports the change", async () => {
    const children: Record<string, Record<string, unknown>[]> = { "/": [child("/S", { has_subfolders: true })], "/S": [child("/S/P", { has_subfolders: true })], "/S/P": [child("/S/P/A")] };
    const app = await startedApp({ volumes: [volume("Disk", "/")], projects: [studioProject("p", "/S/P", { photo_count: 1 })], children, counts: { "/S/P": 1 } });
    app.dashboard.tree.setTreeExpanded("/S/P", true);
    await flush();
    expect(row("/S/P/B")).toBeNull();
    children["/S/P"] = [child("/S/P/A"), child("/S/P/B", { image_count: 7 })];
    app.fake.emit("project-folder-changed", { root_folder: "/S/P/", subdirs: ["A", "B"], image_count: 8, subdirs_changed: true, settled: false });
    await flush();
    expect(row("/S/P/B")!.querySelector(".tavo-tree-count")!.textContent).toBe("7");
    expect(app.state.folderImageCounts["/S/P"]).toBe(8);
    expect($('.tavo-project-card[data-project-id="p"] .tavo-project-count')!.textContent).toBe("8 ảnh");
  });
});

describe("watched folders and counts", () => {
  it("sends at most sixteen folders and never the same set twice", async () => {
    const projects = Array.from({ length: 20 }, (_, i) => studioProject(`p${i}`, `/S/${String(i).padStart(2, "0")}`));
    const app = await startedApp({ volumes: [volume("Disk", "/")], projects });
    const sent = app.fake.callsOf("set_watched_project_folders");
    expect(sent).toHaveLength(1);
    expect(sent[0]!.folders).toHaveLength(16);
    expect(sent[0]!.folders[0]).toBe("/S/00");
    app.dashboard.tree.updateWatchedFolders();
    expect(app.fake.callsOf("set_watched_project_folders")).toHaveLength(1);
    app.state.projects[0]!.archived = true;
    app.dashboard.tree.updateWatchedFolders();
    const next = app.fake.callsOf("set_watched_project_folders");
    expect(next).toHaveLength(2);
    expect(next[1]!.folders[0]).toBe("/S/01");
  });

  it("counts each related root once unless forced, and refreshes on focus at most every three seconds", async () => {
    const app = await startedApp({ volumes: [volume("Disk", "/")], projects: [studioProject("p", "/S/P")], counts: { "/S/P": 42 }, children: { "/S/P": [] } });
    expect(app.state.folderImageCounts["/S/P"]).toBe(42);
    const counted = () => app.fake.callsOf("count_folder_images").length;
    const before = counted();
    await app.dashboard.tree.recountFolderImages(false);
    expect(counted()).toBe(before);
    await app.dashboard.tree.recountFolderImages(true);
    expect(counted()).toBe(before + 1);

    let clock = 100_000;
    // A tree with a controllable clock, sharing the app's state.
    const { createFolderTree } = await import("../../src/dashboard/folderTree");
    const timed = createFolderTree({ state: app.state, changed: app.shell.store.changed, showToast: () => undefined, openFolderInWorkspace: async () => true, now: () => clock });
    app.state.dashboardSelectedFolder = "/S/P";
    const listed = () => app.fake.callsOf("list_directory_children").filter((a) => a.dirPath === "/S/P").length;
    const lists = listed();
    timed.refreshOnFocus();
    await flush();
    clock += 2999;
    timed.refreshOnFocus();
    await flush();
    expect(listed()).toBe(lists + 1);
    clock += 1;
    timed.refreshOnFocus();
    await flush();
    expect(listed()).toBe(lists + 2);
  });
});
