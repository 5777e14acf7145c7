import { afterEach, describe, expect, it } from "vitest";
import { browserCrumbs, droppedFolderPath, visibleProjects } from "../../src/dashboard/dashboard";
import type { DashboardProject } from "../../src/engine/projects";
import { KEYS } from "../../src/core/storage";
import { createThumbQueue } from "../../src/media/thumbQueue";
import { $, $$, answerConfirm, child, desktopHandlers, flush, mountApp, photo, studioProject, unmountApps, volume } from "../support/dashboardApp";

afterEach(unmountApps);

function record(id: string, extra: Partial<DashboardProject> = {}): DashboardProject {
  return {
    id,
    local_id: id,
    engine_id: null,
    name: id,
    client_name: "Wedding",
    shoot_type: "Wedding",
    root_folder: `/Shoots/${id}`,
    created_at: "",
    updated_at: "",
    photo_count: 0,
    picked_count: 0,
    cover_url: "",
    cover_urls: [],
    extra_folders: [],
    archived: false,
    ...extra,
  };
}

async function startedApp(setup: Parameters<typeof desktopHandlers>[0], more: Record<string, (args: any) => unknown> = {}) {
  const app = mountApp({ ...desktopHandlers(setup), ...more });
  await app.shell.start();
  await flush();
  return app;
}

const cardIds = () => $$(".tavo-project-card").map((el) => el.dataset.projectId);

describe("which project cards show", () => {
  const list = [
    record("b", { name: "Bảo", updated_at: "2026-01-03", created_at: "2026-01-01", photo_count: 10 }),
    record("a", { name: "An", updated_at: "2026-01-02", created_at_iso: "2026-05-01", photo_count: 30 }),
    record("t", { name: "Thu", archived: true, updated_at: "2026-01-09", client_name: "Tiệc" }),
    record("c", { name: "Cúc", last_accessed_iso: "2026-02-01", created_at: "2026-01-02", photo_count: 20 }),
  ];
  it.each([
    ["updated_desc", false, "", ["c", "b", "a"]],
    ["created_desc", false, "", ["a", "c", "b"]],
    ["name_asc", false, "", ["a", "b", "c"]],
    ["count_desc", false, "", ["a", "c", "b"]],
    ["", false, "", ["c", "b", "a"]],
    ["updated_desc", false, "shoots/c", ["c"]],
    ["updated_desc", true, "", ["t"]],
    // The search never brings a trashed project into the cards, nor a live one into the Trash.
    ["updated_desc", false, "tiệc", []],
    ["updated_desc", true, "AN", []],
  ])("order %s, trash %s, search %j", (order, trash, query, ids) => {
    const shown = visibleProjects({ projects: list, projectSortOrder: order, projectShowTrash: trash, projectSearchQuery: query });
    expect(shown.map((p) => p.id)).toEqual(ids);
  });

  it("orders the engine's ISO times and the desktop's own by the times they name", () => {
    const mixed = [
      // Opened just now (the desktop's form), opened a minute before (the engine's form),
      // never opened since its creation the day before.
      record("now", { name: "Now", updated_at: "2027-01-02 23:00:18" }),
      record("minute", { name: "Minute", last_accessed_iso: "2027-01-02T22:59:10" }),
      record("never", { name: "Never", last_accessed_iso: "2027-01-01T22:58:00" }),
    ];
    const shown = visibleProjects({ projects: mixed, projectSortOrder: "updated_desc", projectShowTrash: false, projectSearchQuery: "" });
    expect(shown.map((p) => p.id)).toEqual(["now", "minute", "never"]);
  });
});

describe("the dashboard screen", () => {
  it("shows the store's projects with their covers and folder states, and counts the live ones", async () => {
    const app = await startedApp({
      volumes: [volume("Disk", "/"), volume("CARD", "/media/anna/CARD", true)],
      projects: [
        studioProject("p1", "/Shoots/Gone", { folder_exists: false, cover_photos: ["/Shoots/Gone/a.jpg"] }),
        studioProject("p2", "/media/anna/OLDCARD/Wedding", { folder_exists: false }),
        studioProject("p3", "/Shoots/Trashed", { archived: true }),
        studioProject("p4", "/Shoots/Fine", { cover_photos: ["/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg"] }),
      ],
    });
    expect(app.state.activeWorkspace).toBe("dashboard");
    expect(cardIds().sort()).toEqual(["p1", "p2", "p4"]);
    expect($("#btn-nav-my-projects .tavo-side-count")!.textContent).toBe("3");
    const card = (id: string) => $(`.tavo-project-card[data-project-id="${id}"]`)!;
    // A folder not where the project keeps it may have been moved: the card says not found.
    expect(card("p1").querySelector(".is-folder-missing")!.textContent).toBe("Không tìm thấy thư mục");
    // A card from an unplugged Linux drive is offline, not deleted.
    expect(card("p2").querySelector(".is-drive-offline")!.textContent).toBe("Chưa gắn ổ");
    expect(card("p4").querySelector(".is-drive-offline, .is-folder-missing")).toBeNull();
    expect(card("p1").classList.contains("is-single-cover")).toBe(true);
    expect(card("p4").querySelectorAll("img[data-cover-img]")).toHaveLength(3);
    expect(card("p2").classList.contains("is-all-broken")).toBe(true);
    // The one missing folder on a mounted drive is offered for cleaning.
    expect($("#btn-clean-missing-projects")!.textContent).toBe("Gỡ dự án không tìm thấy thư mục (1)");
    // Its folder is not in the tree; the other projects' folders are.
    const rows = Array.from(document.querySelectorAll<HTMLElement>("[data-tree-path]")).map((r) => r.dataset.treePath);
    expect(rows).not.toContain("/Shoots/Gone");
    expect(rows).toContain("/Shoots/Fine");

    $("#btn-toggle-trash-view")!.click();
    expect(cardIds()).toEqual(["p3"]);
    expect($("#btn-clean-missing-projects")).toBeNull();
    expect($("#btn-browse-project-folder")).toBeNull();
    expect($(".tavo-projects-title")!.textContent).toBe("Thùng rác dự án");
  });

  it("hides a card's broken covers and shows the placeholder once all of them failed", async () => {
    await startedApp({ projects: [studioProject("p", "/S/P", { cover_photos: ["/S/P/1.jpg", "/S/P/2.jpg"] })] });
    const card = $(".tavo-project-card")!;
    const images = Array.from(card.querySelectorAll("img"));
    images[0]!.dispatchEvent(new Event("error"));
    expect(card.classList.contains("is-all-broken")).toBe(false);
    images[1]!.dispatchEvent(new Event("error"));
    expect(card.classList.contains("is-all-broken")).toBe(true);
  });

  it("moves the active mark in place on a click and keeps the list view choice", async () => {
    const app = await startedApp({ projects: [studioProject("p1", "/S/1"), studioProject("p2", "/S/2")] });
    const grid = $(".tavo-project-grid")!;
    $('.tavo-project-card[data-project-id="p2"]')!.click();
    expect(app.state.activeProjectId).toBe("p2");
    expect($(".tavo-project-grid")).toBe(grid);
    expect($$(".is-active-project").map((el) => el.dataset.projectId)).toEqual(["p2"]);
    // A render that changes nothing on the tab leaves its elements in place.
    app.shell.store.invalidate();
    const before = $(".tavo-project-grid");
    app.shell.store.invalidate();
    app.shell.store.invalidate();
    expect($(".tavo-project-grid")).toBe(before);
    expect($$(".is-active-project").map((el) => el.dataset.projectId)).toEqual(["p2"]);
    $('[data-project-view-mode="list"]')!.click();
    expect($$(".list-row-item.tavo-project-card")).toHaveLength(2);
    expect(localStorage.getItem(KEYS.projectViewMode)).toBe("list");
  });

  it("trashes after confirming, restores, and deletes for good only from the Trash", async () => {
    const app = await startedApp({ projects: [studioProject("p1", "/S/Lan & Minh", { name: "Lan & Minh" }), studioProject("p2", "/S/2")] });
    $('[data-del-project="p1"]')!.click();
    expect(await answerConfirm(false)).toBe('Chuyển dự án "Lan & Minh" vào Thùng rác?');
    await flush();
    expect(app.fake.callsOf("set_project_archived")).toHaveLength(0);

    $('[data-del-project="p1"]')!.click();
    await answerConfirm(true);
    await flush();
    expect(app.fake.callsOf("set_project_archived")[0]).toMatchObject({ projectId: "p1", archived: true, root_folder: "/S/Lan & Minh" });
    expect(cardIds()).toEqual(["p2"]);
    expect(app.toasts).toContain("Đã chuyển dự án vào Thùng rác");

    $("#btn-toggle-trash-view")!.click();
    $('[data-restore-project="p1"]')!.click();
    await flush();
    expect(app.state.projects.find((p) => p.id === "p1")!.archived).toBe(false);
    expect(app.toasts).toContain("Đã khôi phục dự án");
    $("#btn-exit-trash-view")!.click();

    $('[data-del-project="p2"]')!.click();
    await answerConfirm(true);
    await flush();
    $("#btn-toggle-trash-view")!.click();
    $('[data-del-project="p2"]')!.click();
    expect(await answerConfirm(true)).toBe('Xóa vĩnh viễn dự án "2"?');
    await flush();
    expect(app.fake.callsOf("delete_project")[0]).toMatchObject({ projectId: "p2" });
    expect(app.state.projects.map((p) => p.id)).toEqual(["p1"]);
    expect(app.toasts).toContain("Đã xóa dự án vĩnh viễn");
  });

  it("reports a failed Trash update and leaves the project where it was", async () => {
    const app = await startedApp(
      { projects: [studioProject("p1", "/S/1")] },
      { set_project_archived: () => Promise.reject("Không ghi được projects.json"), create_project: () => Promise.reject("đĩa đầy") },
    );
    $('[data-del-project="p1"]')!.click();
    await answerConfirm(true);
    await flush();
    expect(app.state.projects[0]!.archived).toBe(false);
    expect(app.toasts.at(-1)).toBe("Không cập nhật được Thùng rác: đĩa đầy");
  });

  it("cleans only the missing-folder projects of mounted drives, skipping one that fails", async () => {
    const app = await startedApp(
      {
        volumes: [volume("Disk", "/")],
        projects: [
          studioProject("gone1", "/S/gone1", { folder_exists: false }),
          studioProject("gone2", "/S/gone2", { folder_exists: false }),
          studioProject("card", "/run/media/anna/CARD/x", { folder_exists: false }),
          studioProject("ok", "/S/ok"),
        ],
      },
      {
        set_project_archived: (args) => {
          if (args.projectId === "gone2") throw "bận";
          return studioProject(args.projectId, args.rootFolder, { archived: true });
        },
      },
    );
    $("#btn-clean-missing-projects")!.click();
    // The dialog says what its button does, and the count is of the projects really removed.
    expect($("#btn-clean-missing-projects")!.textContent).toBe("Gỡ dự án không tìm thấy thư mục (2)");
    expect(await answerConfirm(true)).toBe("Gỡ 2 dự án không tìm thấy thư mục?");
    await flush();
    const archived = app.state.projects.filter((p) => p.archived).map((p) => p.id);
    expect(archived).toEqual(["gone1"]);
    expect(app.toasts.at(-1)).toBe("Đã gỡ 1 dự án không tìm thấy thư mục (chúng ở Thùng rác dự án). 1 dự án không gỡ được.");
  });
});

describe("the English interface", () => {
  it("draws the tab, the tree menu and the confirmations in English", async () => {
    localStorage.setItem("tavo_ui_lang", "en");
    const app = await startedApp({ volumes: [volume("Disk", "/")], projects: [studioProject("p", "/S/P", { name: "P", photo_count: 5000 })], children: { "/": [child("/S", { has_subfolders: true })], "/S": [child("/S/P", { image_count: 20000 })] } });
    expect(app.state.uiLang).toBe("en");
    expect($(".tavo-projects-title")!.textContent).toBe("My Projects");
    expect($$("#sel-proj-sort option").map((o) => o.textContent)).toEqual(["Recently Updated", "Date Created", "Name (A–Z)", "Photo Count"]);
    expect($("#btn-import-project-folder")!.getAttribute("title")).toBe("Add folder to the tree (browse only)");
    // Counts grouped the English way.
    expect($(".tavo-project-count")!.textContent).toBe("5,000 photos");
    expect($('.tavo-tree-row[data-tree-path="/S/P"] .tavo-tree-count')!.textContent).toBe("20,000");
    $('.tavo-tree-row[data-tree-path="/S/P"]')!.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 1, clientY: 1 }));
    expect($$("[data-ctx-action]").map((b) => b.textContent!.trim())).toEqual(["🖼️View Photos", "⚡Open in Cull", "↻Re-analyze", "📂Show in the file manager"]);
    $('[data-del-project="p"]')!.click();
    expect(await answerConfirm(false)).toBe('Move project "P" to Trash?');
    expect(app.state.projects[0]!.archived).toBe(false);
  });
});

describe("creating a project from a folder", () => {
  it("asks with the subfolder and photo counts, shows the card at once and then the stored one", async () => {
    let release!: () => void;
    const app = await startedApp(
      { volumes: [volume("Disk", "/")], children: { "/S/Wedding": [child("/S/Wedding/A"), child("/S/Wedding/B")] }, counts: { "/S/Wedding": 1234 } },
      {},
    );
    const create = app.fake.handlers.create_project;
    app.fake.handlers.create_project = (args) => new Promise((resolve) => (release = () => resolve(create!(args))));
    app.state.pinnedFolders = ["/S/Wedding"];
    const flow = app.dashboard.createProjectFromFolder("/S/Wedding/");
    await flush();
    expect($("#tavo-confirm-title")!.textContent).toBe('Tạo dự án từ thư mục mẹ "Wedding"?');
    expect($("#tavo-confirm-msg")!.textContent).toBe(
      "Thư mục này có 2 thư mục con, tổng 1.234 ảnh. Tất cả sẽ gộp vào một dự án và được phân tích AI.",
    );
    await answerConfirm(true);
    await flush();
    const placeholder = app.state.projects[0];
    expect(placeholder!.id).toMatch(/^proj-\d+$/);
    expect(cardIds()[0]).toBe(placeholder!.id);
    expect(app.state.activeProjectId).toBe(placeholder!.id);
    expect(app.state.pinnedFolders).toEqual([]);
    expect(app.toasts.at(-1)).toBe('Đã tạo dự án "Wedding", đang phân tích ảnh…');
    release();
    await flow;
    await flush();
    expect(app.state.projects.map((p) => p.id)).toEqual(["local-1"]);
    expect(app.state.activeProjectId).toBe("local-1");
    expect(app.fake.callsOf("create_project")[0]).toMatchObject({ rootFolder: "/S/Wedding", clientName: "Wedding", shootType: "Wedding" });
  });

  it("takes the placeholder back and re-pins the folder when the store refuses", async () => {
    const app = await startedApp({ volumes: [volume("Disk", "/")], children: { "/S/Solo": [] } }, { create_project: () => Promise.reject("Không ghi được") });
    app.state.pinnedFolders = ["/S/Solo", "/S/Other"];
    const flow = app.dashboard.createProjectFromFolder("/S/Solo");
    expect(await answerConfirm(true)).toBe('Tạo dự án "Solo"?');
    await flow;
    expect(app.state.projects).toEqual([]);
    expect(app.state.activeProjectId).toBe("");
    expect(app.state.pinnedFolders).toEqual(["/S/Solo", "/S/Other"]);
    expect(JSON.parse(localStorage.getItem(KEYS.pinnedFolders)!)).toEqual(["/S/Solo", "/S/Other"]);
    expect(cardIds()).toEqual([]);
    expect(app.toasts.at(-1)).toBe("Không tạo được dự án: Không lưu được dự án vào máy: Không ghi được");
  });

  it("takes the placeholder back and says why when the desktop refuses the folder as one shoot", async () => {
    const refusal = "Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa";
    const app = await startedApp({ volumes: [volume("Disk", "/")], children: { "/home/lan": [] } }, { scan_folder_fast: () => Promise.reject(refusal) });
    const flow = app.dashboard.createProjectFromFolder("/home/lan");
    await answerConfirm(true);
    await flow;
    expect(app.state.projects).toEqual([]);
    expect(cardIds()).toEqual([]);
    expect(app.toasts.at(-1)).toBe(`Không tạo được dự án: ${refusal}`);
    expect(app.fake.callsOf("create_project")).toEqual([]);
    expect(app.fake.callsOf("tavo_engine_request").filter((c) => c.method === "POST")).toEqual([]);
  });

  it("skips the question for a folder that already is a project, and restores a trashed one instead of doubling it", async () => {
    const app = await startedApp({
      projects: [studioProject("live", "/S/Live"), studioProject("old", "/S/Old", { archived: true })],
    });
    await app.dashboard.createProjectFromFolder("/S/Live");
    expect($(".tavo-confirm-overlay")).toBeNull();
    expect(app.toasts).toContain('"Live" đã là dự án');

    const again = app.dashboard.createProjectFromFolder("/S/Old");
    await answerConfirm(true);
    await again;
    await flush();
    expect(app.state.projects.filter((p) => p.root_folder === "/S/Old")).toHaveLength(1);
    expect(app.state.projects.find((p) => p.root_folder === "/S/Old")!.archived).toBe(false);
    expect(app.fake.callsOf("set_project_archived").at(-1)).toMatchObject({ projectId: "old", archived: false });
  });

  it("creates from the folder chooser, does nothing when it is cancelled and reports its failure", async () => {
    const app = await startedApp({ children: { "/S/Picked": [] } });
    $("#btn-browse-project-folder")!.click();
    await flush();
    expect(app.fake.callsOf("pick_folder_dialog")[0]).toMatchObject({ promptTitle: "Chọn thư mục tạo dự án" });
    expect($(".tavo-confirm-overlay")).toBeNull();

    app.fake.handlers.pick_folder_dialog = () => "/S/Picked";
    $("#btn-browse-project-folder")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    expect(await answerConfirm(false)).toBe('Tạo dự án "Picked"?');

    app.fake.handlers.pick_folder_dialog = () => Promise.reject("GTK không mở được");
    $("#btn-browse-project-folder")!.click();
    await flush();
    expect(app.toasts.at(-1)).toBe("Không mở được hộp thoại chọn thư mục: GTK không mở được");
  });
});

describe("drops", () => {
  function transfer(data: Record<string, string>, files: { path?: string }[] = []): DataTransfer {
    return {
      getData: (type: string) => data[type] ?? "",
      files: files as unknown as FileList,
      types: Object.keys(data),
    } as unknown as DataTransfer;
  }
  it.each([
    ["a tree row", { "text/tavo-folder-path": "/S/Row/", "text/plain": "/other" }, [], "/S/Row"],
    ["a file with its path", {}, [{ path: "/S/File" }], "/S/File"],
    ["a file URI from the Linux file manager", { "text/uri-list": "# comment\nfile:///home/anna/Ảnh%20cưới/Lan%20%26%20Minh\n" }, [], "/home/anna/Ảnh cưới/Lan & Minh"],
    ["a local-host file URI", { "text/uri-list": "file://localhost/S/X" }, [], "/S/X"],
    ["a remote file URI", { "text/uri-list": "file://server/share/x" }, [], ""],
    ["another scheme", { "text/uri-list": "https://example.com/x" }, [], ""],
    ["an absolute path text", { "text/plain": "  /S/Typed  " }, [], "/S/Typed"],
    ["a relative text", { "text/plain": "S/Typed" }, [], ""],
    ["several lines of text", { "text/plain": "/a\n/b" }, [], ""],
  ])("reads %s", (_name, data, files, expected) => {
    expect(droppedFolderPath(transfer(data, files))).toBe(expected);
  });

  it("creates a project from a drop on the main area, and pins a folder dropped on the side panel but not a tree row", async () => {
    const app = await startedApp({ volumes: [volume("Disk", "/")], children: { "/S/Dropped": [], "/S/Pinned": [] }, scans: { "/S/Pinned": [] } });
    const drop = (el: Element, data: Record<string, string>) => {
      const event = new Event("drop", { bubbles: true, cancelable: true }) as DragEvent;
      Object.defineProperty(event, "dataTransfer", { value: transfer(data) });
      el.dispatchEvent(event);
    };
    drop($("#tavo-project-side-dropzone")!, { "text/tavo-folder-path": "/S/Row" });
    await flush();
    expect(app.state.pinnedFolders).toEqual([]);
    drop($("#tavo-project-side-dropzone")!, { "text/plain": "/S/Pinned" });
    await flush();
    expect(app.state.pinnedFolders).toEqual(["/S/Pinned"]);
    expect(app.state.dashboardSelectedFolder).toBe("/S/Pinned");
    app.dashboard.tree.setPinnedFolders([]);
    app.state.dashboardSelectedFolder = "";
    app.shell.store.invalidate();
    drop($("#tavo-project-main-dropzone")!, { "text/tavo-folder-path": "/S/Dropped" });
    expect(await answerConfirm(true)).toBe('Tạo dự án "Dropped"?');
  });
});

describe("the folder browser", () => {
  it.each([
    ["/Volumes/Shoots/a/b/c/d/e/f", ["Shoots", "…", "d", "e", "f"]],
    ["/Volumes/Shoots/a/b", ["Shoots", "a", "b"]],
    ["/Volumes/Shoots", ["Shoots"]],
    ["/home/anna/x", ["Disk", "home", "anna", "x"]],
  ])("crumbs of %s", (folder, names) => {
    const volumes = [volume("Disk", "/"), volume("Shoots", "/Volumes/Shoots", true)];
    expect(browserCrumbs({ systemVolumes: volumes }, folder).map((c) => c.name)).toEqual(names);
  });

  it("shows the loaded folder's photos, filters by stars and codes, and keeps the pills off until loaded", async () => {
    const photos = [photo("/S/F/DSC_0341.JPG", { stars: 3 }), photo("/S/F/DSC_0342.JPG"), photo("/S/F/DSC_0350.ARW", { stars: 1, is_raw: true, rotation: 6 })];
    const app = await startedApp({ volumes: [volume("Disk", "/")], scans: { "/S/F": photos }, children: { "/S/F": [] } });
    const opening = app.flow.openFolderInWorkspace("/S/F", "dashboard");
    expect($<HTMLButtonElement>('[data-dash-photo-filter="stars"]')!.disabled).toBe(true);
    expect($(".tavo-dash-empty")!.textContent).toBe("Đang tải ảnh…");
    await opening;
    await flush();
    const shown = () => $$(".tavo-proj-photo-card").map((el) => el.dataset.dashPhotoId);
    expect(shown()).toEqual(["DSC_0341.JPG", "DSC_0342.JPG", "DSC_0350.ARW"]);
    // A RAW's preview comes unturned: its card turns it.
    expect($('[data-dash-photo-id="DSC_0350.ARW"] .tavo-rot-bg.is-rot-6')).not.toBeNull();
    expect($('[data-dash-photo-id="DSC_0341.JPG"] .tavo-rot-bg')).toBeNull();
    expect($('[data-dash-photo-filter="all"]')!.textContent).toBe("Tất cả (3)");
    $('[data-dash-photo-filter="stars"]')!.click();
    expect(shown()).toEqual(["DSC_0341.JPG", "DSC_0350.ARW"]);
    app.state.clientFilterCodes = ["342"];
    app.shell.store.invalidate();
    expect($(".tavo-dash-empty")!.textContent).toBe("Không có ảnh nào khớp bộ lọc.");
    $('[data-dash-photo-filter="all"]')!.click();
    expect(shown()).toEqual(["DSC_0342.JPG"]);
  });

  // A card drawn again once its thumbnail was fetched (a listing read while the folder scans
  // redraws the grid) shows the fetched picture at once; scrolled away, it must still let go
  // of it like a card the queue filled itself.
  it("lets go of a fetched thumbnail when a card drawn with it leaves the page", async () => {
    const photos = [photo("/S/F/A.JPG", { sample_url: "blob:tavo://app/a" }), photo("/S/F/B.JPG", { sample_url: "blob:tavo://app/b", rotation: 6 })];
    const app = await startedApp({ volumes: [volume("Disk", "/")], scans: { "/S/F": photos }, children: { "/S/F": [] } });
    const queue = createThumbQueue(() => "", {
      load: () => new Promise<boolean>(() => undefined),
      isDesktopShell: () => true,
      concurrency: 2,
      placement: () => ({ visible: true, distance: 0 }),
      schedule: () => undefined,
    });
    queue.attach(document);
    try {
      await app.flow.openFolderInWorkspace("/S/F", "dashboard");
      await flush();
      for (const id of ["A.JPG", "B.JPG"]) {
        const card = $(`[data-dash-photo-id="${id}"]`)!;
        const layers = [card.querySelector<HTMLElement>(".tavo-proj-photo-thumb")!, ...card.querySelectorAll<HTMLElement>(".tavo-rot-bg")];
        const layer = layers.find((el) => el.style.backgroundImage.startsWith("url("))!;
        expect(layer, id).toBeDefined();
        card.remove();
        await Promise.resolve();
        expect(layer.style.backgroundImage, id).toBe("");
      }
    } finally {
      queue.detach();
    }
  });

  it("updates a card's stars and the starred count in place when a rating changes", async () => {
    const app = await startedApp({ volumes: [volume("Disk", "/")], scans: { "/S/F": [photo("/S/F/A.JPG"), photo("/S/F/B.JPG")] }, children: { "/S/F": [] } });
    await app.flow.openFolderInWorkspace("/S/F", "dashboard");
    await flush();
    const gridBefore = $("#tavo-proj-photo-grid");
    app.state.photos[1]!.stars = 4;
    app.dashboard.updateDashboardPhoto("B.JPG");
    expect($("#tavo-proj-photo-grid")).toBe(gridBefore);
    expect($('[data-dash-photo-id="B.JPG"] .tavo-proj-photo-stars')!.textContent).toBe("★★★★");
    expect($('[data-dash-photo-filter="stars"] .tavo-dash-pill-count')!.textContent).toBe("(1)");
  });

  it("says so when the folder cannot be opened", async () => {
    const app = await startedApp({ volumes: [volume("Disk", "/")], children: {} });
    await app.flow.openFolderInWorkspace("/S/Missing", "dashboard");
    await flush();
    expect(app.state.dashboardFolderLoadFailed).toBe("/S/Missing");
    expect($(".tavo-dash-empty.is-error")!.textContent).toBe("Không mở được thư mục này.");
    $("#btn-back-to-projects-grid")!.click();
    expect(app.state.dashboardSelectedFolder).toBe("");
    expect($(".tavo-project-grid")).not.toBeNull();
  });
});
