import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearFaceCache, oweEngineMetadata, reloadOwedEngineMetadata, resetEngineReachability } from "../../src/engine/engine";
import {
  CANCELLED_ANALYSIS,
  createFolderFlow,
  type FolderFlow,
  type FolderFlowHooks,
} from "../../src/app/folderFlow";
import { FIRST_PAGE_PHOTOS, loadFolderPhotoList, newPhotosOf, orientedSize } from "../../src/engine/folderList";
import type { DashboardProject } from "../../src/engine/projects";
import { createAppState, type AppState } from "../../src/core/state";
import { KEYS } from "../../src/core/storage";
import { resetFolderUsageReports } from "../../src/engine/telemetry";
import { createRatings, type Ratings } from "../../src/cull/ratings";
import { planSprayCan } from "../../src/cull/sprayCan";
import type { Photo } from "../../src/core/types";
import { engineReply, engineRoutes, installFakeShell, type FakeShell, type Handler } from "../support/fakeShell";
import { loadSkeleton } from "../support/shellDom";

let fake: FakeShell | null = null;
// Every flow a test made: a scan watch left running would otherwise poll the next test's
// shell once its own timers are gone.
const flows: FolderFlow[] = [];

beforeEach(() => {
  loadSkeleton();
  resetEngineReachability();
  clearFaceCache();
  resetFolderUsageReports();
  vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
});

afterEach(() => {
  for (const flow of flows.splice(0)) flow.stopEngineScanWatch();
  fake?.uninstall();
  fake = null;
  localStorage.clear();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// ------------------------------------------------------------------ fixtures

function scanned(path: string, extra: Partial<Photo> = {}): Photo {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  const ext = name.slice(dot + 1).toUpperCase();
  return {
    id: name,
    file_name: name,
    stem: name.slice(0, dot),
    file_path: path,
    ext,
    is_raw: ["CR3", "NEF", "ARW"].includes(ext),
    width: 6000,
    height: 4000,
    rotation: 1,
    stars: 0,
    color_label: "None",
    pick_flag: 0,
    ...extra,
  };
}

/** An engine project document with one project per root. */
function projectsDoc(roots: Record<string, string>) {
  return { data: Object.entries(roots).map(([id, path]) => ({ id, type: "project", attributes: { name: id, path, asset_count: 0 } })) };
}

/** Assets under the given paths; the first `assessed` carry a scene with a rank. */
function assetsDoc(paths: string[], assessed = 0, extra: (i: number) => Record<string, unknown> = () => ({})) {
  return {
    data: paths.map((path, i) => ({
      id: `a${i}`,
      type: "asset",
      attributes: { path, file_types: [path.slice(path.lastIndexOf(".") + 1)], width: 6000, height: 4000, rotation: 1, ...extra(i) },
    })),
    included: paths.slice(0, assessed).map((_, i) => ({
      id: `s${i}`,
      type: "scene",
      attributes: { scene_id: Math.floor(i / 3) + 1, distill_rank: i % 3, distill_result: i % 3 === 0 ? "best" : "", focus_score: 5 },
      relationships: { asset: { data: { id: `a${i}` } } },
    })),
  };
}

function project(id: string, root: string, engineId: string | null, extra: Partial<DashboardProject> = {}): DashboardProject {
  return {
    id,
    local_id: id,
    engine_id: engineId,
    name: id,
    client_name: "",
    shoot_type: "Wedding",
    root_folder: root,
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

interface Harness {
  state: AppState;
  flow: ReturnType<typeof createFolderFlow>;
  toasts: string[];
  renders: number[];
  hookCalls: string[];
}

function harness(setup: (state: AppState) => void = () => undefined, hooks: FolderFlowHooks = {}): Harness {
  const state = createAppState();
  state.activeWorkspace = "cull";
  setup(state);
  const toasts: string[] = [];
  const renders: number[] = [];
  const hookCalls: string[] = [];
  const rec = (name: string) => (...args: unknown[]) => void hookCalls.push([name, ...args].join(":"));
  const flow = createFolderFlow({
    state,
    changed: () => renders.push(state.photos.length),
    showToast: (text) => toasts.push(text),
    hooks: {
      cancelPrefetch: rec("cancelPrefetch"),
      cancelFullResolution: rec("cancelFullResolution"),
      releaseStageTextures: rec("releaseStageTextures"),
      clearStage: rec("clearStage"),
      expandTreeTo: rec("expandTreeTo"),
      ensureFolderChildren: rec("ensureFolderChildren"),
      invalidateFolderChildren: rec("invalidateFolderChildren"),
      updateWatchedFolders: rec("updateWatchedFolders"),
      refreshSidePanels: rec("refreshSidePanels"),
      refreshOverlays: rec("refreshOverlays"),
      ...hooks,
    },
  });
  flows.push(flow);
  return { state, flow, toasts, renders, hookCalls };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = async (n = 20) => {
  for (let i = 0; i < n; i++) await Promise.resolve();
};

const header = () => ({
  hidden: document.getElementById("header-analyze-progress")!.classList.contains("is-hidden"),
  name: document.getElementById("header-analyze-progress-name")!.textContent,
  text: document.getElementById("header-analyze-progress-text")!.textContent,
  bar: document.getElementById("header-analyze-progress-bar")!.style.width,
});

/** A shell whose engine knows no project, with a quick scan per folder. */
function shellWithScans(scans: Record<string, Photo[] | (() => unknown)>, more: Record<string, Handler> = {}): FakeShell {
  return installFakeShell({
    ensure_tavo_engine_running: () => null,
    tavo_engine_request: engineRoutes({ "GET /projects": engineReply(200, { data: [] }) }),
    scan_folder_fast: (args) => {
      const entry = scans[args.folderPath];
      if (entry === undefined) throw "Thư mục không tồn tại";
      return typeof entry === "function" ? entry() : structuredClone(entry);
    },
    load_folder_metadata_edits: () => ({}),
    ...more,
  });
}

// ------------------------------------------------------------------ the photo list

describe("folder photo list", () => {
  it.each([
    [6000, 4000, 6, [4000, 6000]],
    [6000, 4000, 8, [4000, 6000]],
    [6000, 4000, 3, [6000, 4000]],
    [4000, 6000, 6, [4000, 6000]],
    [undefined, 4000, undefined, [0, 4000]],
  ])("orients %s × %s at orientation %s", (w, h, r, expected) => {
    const size = orientedSize(w, h, r);
    expect([size.width, size.height]).toEqual(expected);
  });

  it.each([
    ["a RAW + JPEG pair found together adds only the RAW", [], ["/F/IMG_1.JPG", "/F/IMG_1.CR3"], ["/F/IMG_1.CR3"]],
    ["a listed JPEG keeps its new RAW out", ["/F/IMG_1.JPG"], ["/F/IMG_1.CR3", "/F/IMG_1.JPG"], []],
    ["a listed photo is matched without regard to case", ["/F/img_2.jpg"], ["/F/IMG_2.JPG", "/F/IMG_3.JPG"], ["/F/IMG_3.JPG"]],
    ["a dot in a folder name is no extension", ["/F.d/IMG"], ["/F.d/IMG.NEF", "/F.d/OTHER"], ["/F.d/OTHER"]],
  ])("newPhotosOf: %s", (_name, existing, found, expected) => {
    const added = newPhotosOf(
      (existing as string[]).map((p) => scanned(p)),
      (found as string[]).map((p) => scanned(p, { is_raw: undefined })),
    );
    expect(added.map((p) => p.file_path)).toEqual(expected);
  });

  it("uses only the project's photos of a folder inside its root, and turns the quick scan by the engine's rotation", async () => {
    const scan = deferred<Photo[]>();
    fake = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: engineRoutes({
        "GET /projects": engineReply(200, projectsDoc({ e1: "/Shoots/W" })),
        "GET /projects/e1/assets": engineReply(
          200,
          assetsDoc(["/Shoots/W/Ceremony/A.NEF", "/Shoots/W/Ceremony/B.NEF", "/Shoots/W/Party/C.NEF"], 0, (i) => (i === 0 ? { rotation: 6 } : {})),
        ),
      }),
      get_project_scene_similarities: () => null,
      scan_folder_fast: () => scan.promise,
    });
    const list = await loadFolderPhotoList("/Shoots/W/Ceremony", {});
    expect(list.map((p) => p.file_path)).toEqual(["/Shoots/W/Ceremony/A.NEF", "/Shoots/W/Ceremony/B.NEF"]);
    expect(list.engineProjectId).toBe("e1");
    expect(fake.callsOf("scan_folder_fast")).toEqual([expect.objectContaining({ folderPath: "/Shoots/W/Ceremony", sidecarRatingsWin: false })]);
    // The scan does not know A's orientation; the engine's rotation for the same path turns it.
    scan.resolve([scanned("/Shoots/W/ceremony/a.nef"), scanned("/Shoots/W/Ceremony/B.NEF", { rotation: 8 })]);
    const local = await list.localScan!;
    expect(local!.map((p) => [p.width, p.height])).toEqual([
      [4000, 6000],
      [6000, 4000],
    ]);
  });

  it("creates the engine project named after the folder and still lists the quick scan while the engine has no photos", async () => {
    const posted: unknown[] = [];
    fake = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: engineRoutes({
        "GET /projects": engineReply(200, { data: [] }),
        "POST /projects?_skip_disk_detect=false": (args: any) => {
          posted.push(args.body.data.attributes);
          return engineReply(201, { data: { id: "new", attributes: { name: "Lễ cưới", path: "/S/Lễ cưới" } } });
        },
        "GET /projects/new/assets": engineReply(200, { data: [] }),
      }),
      get_project_scene_similarities: () => null,
      scan_folder_fast: () => [scanned("/S/Lễ cưới/X.JPG", { rotation: 6 })],
    });
    const list = await loadFolderPhotoList("  /S/Lễ cưới ", { analyze: true, sidecarRatingsWin: true });
    expect(posted).toEqual([expect.objectContaining({ name: "Lễ cưới", path: "/S/Lễ cưới" })]);
    expect(list.map((p) => [p.file_name, p.width, p.height])).toEqual([["X.JPG", 4000, 6000]]);
    expect(list.engineProjectId).toBe("new");
    expect(fake.callsOf("scan_folder_fast")[0]!.sidecarRatingsWin).toBe(true);
    // Made once the quick scan has taken the folder, not before.
    const order = fake.calls.map((c) => (c.name === "tavo_engine_request" ? `${c.args.method} ${c.args.path}` : c.name));
    expect(order.indexOf("scan_folder_fast")).toBeLessThan(order.indexOf("POST /projects?_skip_disk_detect=false"));
  });

  it("passes a quick-scan failure on when the engine gave nothing, and lists the samples outside the shell", async () => {
    fake = shellWithScans({});
    await expect(loadFolderPhotoList("/Missing", {})).rejects.toBe("Thư mục không tồn tại");
    expect(await loadFolderPhotoList("./fixtures/sample-photos", {})).toEqual([]);
    fake.uninstall();
    fake = null;
    expect((await loadFolderPhotoList("./fixtures/sample-photos", {})).length).toBe(8);
  });
});

// ------------------------------------------------------------------ loading a folder

describe("loading a folder", () => {
  it("shows only the second folder when it is opened before the first one's photos arrive", async () => {
    const first = deferred<Photo[]>();
    fake = shellWithScans({ "/A": () => first.promise, "/B": [scanned("/B/b1.JPG"), scanned("/B/b2.JPG")] });
    const h = harness();
    const loadingA = h.flow.loadFolder("/A");
    expect(h.state.isLoadingFolder).toBe(true);
    expect(h.flow.loadingFolder()).toBe("/A");
    const loadingB = h.flow.loadFolder("/B");
    expect(await loadingB).toBe(true);
    first.resolve([scanned("/A/a1.JPG")]);
    expect(await loadingA).toBe(false);
    expect(h.state.activeFolder).toBe("/B");
    expect(h.state.photos.map((p) => p.id)).toEqual(["b1.JPG", "b2.JPG"]);
    expect(h.state.selectedPhotoId).toBe("b1.JPG");
    expect(h.state.isLoadingFolder).toBe(false);
    expect(h.toasts).toEqual(['Đã tải 2 ảnh từ "B"']);
    // A change of folder drops the old previews before anything else.
    expect(h.hookCalls.filter((c) => c.startsWith("cancel") || c.startsWith("release") || c === "clearStage").slice(0, 4)).toEqual([
      "cancelPrefetch",
      "cancelFullResolution",
      "releaseStageTextures",
      "clearStage",
    ]);
  });

  describe("a folder larger than the first page", () => {
    const total = FIRST_PAGE_PHOTOS * 2 + 7;
    const names = Array.from({ length: total }, (_, i) => `/Big/IMG_${String(i).padStart(4, "0")}.JPG`);
    const wholeList = () => names.map((path) => scanned(path));
    function bigShell(whole: () => unknown) {
      return installFakeShell({
        ensure_tavo_engine_running: () => null,
        tavo_engine_request: engineRoutes({ "GET /projects": engineReply(200, { data: [] }) }),
        scan_folder_fast: (args) => {
          if (args.folderPath !== "/Big") throw "Thư mục không tồn tại";
          if (args.firstCount === undefined) return whole();
          return names.slice(0, Number(args.firstCount)).map((path) => scanned(path));
        },
        load_folder_metadata_edits: () => ({}),
      });
    }

    it("shows the page at once, then every photo once in the listing's order, keeping what was done to the page meanwhile", async () => {
      const whole = deferred<Photo[]>();
      fake = bigShell(() => whole.promise);
      const h = harness();
      expect(await h.flow.loadFolder("/Big")).toBe(true);
      expect(h.state.photos.map((p) => p.file_path)).toEqual(names.slice(0, FIRST_PAGE_PHOTOS));
      expect(h.state.selectedPhotoId).toBe("IMG_0000.JPG");
      // Announced only once the whole list is in.
      expect(h.toasts).toEqual([]);
      const first = h.state.photos[0];
      first!.stars = 4;
      first!.rating_source = "manual";
      h.state.photos.splice(3, 1);
      whole.resolve(wholeList());
      await flush(40);
      const expected = names.filter((_, i) => i !== 3);
      expect(h.state.photos.map((p) => p.file_path)).toEqual(expected);
      expect(new Set(h.state.photos.map((p) => p.id)).size).toBe(total - 1);
      expect(h.state.photos[0]).toBe(first);
      expect(first!.stars).toBe(4);
      expect(h.toasts).toEqual([`Đã tải ${total - 1} ảnh từ "Big"`]);
      // The whole listing runs behind the page on screen.
      expect(fake.callsOf("scan_folder_fast").map((c) => [c.firstCount ?? null, c.inBackground ?? false])).toEqual([
        [FIRST_PAGE_PHOTOS, false],
        [null, true],
      ]);
    });

    it("merges the whole list only once the scrolling of the page has rested 300 ms", async () => {
      vi.useFakeTimers();
      const whole = deferred<Photo[]>();
      fake = bigShell(() => whole.promise);
      const h = harness();
      expect(await h.flow.loadFolder("/Big")).toBe(true);
      document.dispatchEvent(new WheelEvent("wheel", { deltaY: 120 }));
      whole.resolve(wholeList());
      await vi.advanceTimersByTimeAsync(200);
      document.body.dispatchEvent(new Event("scroll"));
      await vi.advanceTimersByTimeAsync(299);
      expect(h.state.photos).toHaveLength(FIRST_PAGE_PHOTOS);
      await vi.advanceTimersByTimeAsync(1);
      expect(h.state.photos).toHaveLength(total);
    });

    it("lays an analysis that ended before the whole list over the photos the whole list adds", async () => {
      const whole = deferred<Photo[]>();
      fake = bigShell(() => whole.promise);
      fake.handlers.load_folder_photos = () => names.map((path, i) => ({ id: path.slice(5), file_name: path.slice(5), green_sharpness: i + 1 }));
      const h = harness((s) => {
        s.projects = [project("p", "/Big", null)];
      });
      expect(await h.flow.loadFolder("/Big", "", { analyze: true })).toBe(true);
      await flush(40);
      expect(fake.callsOf("load_folder_photos")).toHaveLength(1);
      whole.resolve(wholeList());
      await flush(40);
      expect(h.state.photos).toHaveLength(total);
      expect(h.state.photos.every((p, i) => p.green_sharpness === i + 1)).toBe(true);
    });

    it("keeps the page and says so when the whole listing fails, and drops a whole list of a load given up", async () => {
      fake = bigShell(() => Promise.reject("Thư mục không tồn tại"));
      const h = harness();
      expect(await h.flow.loadFolder("/Big")).toBe(true);
      await flush(40);
      expect(h.state.photos).toHaveLength(FIRST_PAGE_PHOTOS);
      expect(h.toasts).toEqual(["Không liệt kê được cả thư mục; chỉ hiện các ảnh đầu"]);

      fake.uninstall();
      const whole = deferred<Photo[]>();
      fake = bigShell(() => whole.promise);
      const later = harness();
      expect(await later.flow.loadFolder("/Big")).toBe(true);
      fake.handlers.scan_folder_fast = () => [scanned("/Other/x.JPG")];
      expect(await later.flow.loadFolder("/Other")).toBe(true);
      whole.resolve(wholeList());
      await flush(40);
      expect(later.state.photos.map((p) => p.file_path)).toEqual(["/Other/x.JPG"]);
    });
  });

  it("resets the cull view to the settings and keeps the filters only when asked", async () => {
    fake = shellWithScans({ "/F": [scanned("/F/Sub/a.JPG"), scanned("/F/b.JPG")] });
    const h = harness((s) => {
      s.settings.defaultSort = "filename";
      s.settings.defaultView = "grid";
      s.canvasZoom = 3;
      s.cullFilters.stars = [5];
      s.cullSortDirs = { filename: "desc" };
    });
    await h.flow.loadFolder("/F", "", { silent: true, preserveCullFilters: true, initialSubfolderFilter: ["Sub"] });
    expect([h.state.cullSortOrder, h.state.cullViewMode, h.state.canvasZoom, h.state.cullSortDirs]).toEqual(["filename", "grid", 1, {}]);
    expect(h.state.cullFilters.stars).toEqual([5]);
    expect(h.state.cullFilters.subfolder).toEqual(["Sub"]);
    await h.flow.loadFolder("/F", "", { silent: true });
    expect(h.state.cullFilters.stars).toEqual([]);
    expect(h.toasts).toEqual([]);
  });

  it.each([
    ["a failure", "Thư mục không tồn tại", ["Không thể mở thư mục: Thư mục không tồn tại"]],
    ["a cancelled analysis", `Lỗi: ${CANCELLED_ANALYSIS}`, []],
  ])("reports %s of the listing and leaves the workspace empty", async (_name, error, toasts) => {
    fake = shellWithScans({ "/F": () => Promise.reject(error) });
    const h = harness();
    expect(await h.flow.loadFolder("/F")).toBe(false);
    expect(h.toasts).toEqual(toasts);
    expect([h.state.isLoadingFolder, h.state.photos.length, h.flow.loadingFolder()]).toEqual([false, 0, ""]);
  });

  it("marks a folder failed in the dashboard when its load fails", async () => {
    fake = shellWithScans({});
    const h = harness((s) => (s.activeWorkspace = "dashboard"));
    expect(await h.flow.openFolderInWorkspace("/Gone/")).toBe(false);
    expect(h.state.dashboardSelectedFolder).toBe("/Gone");
    expect(h.state.dashboardFolderLoadFailed).toBe("/Gone");
    expect(h.hookCalls).toContain("expandTreeTo:/Gone");
  });

  it("asks the engine for no project of a folder the quick scan refuses, and says why in the window's language", async () => {
    const refusal = "Choose the folder of one shoot rather than a whole drive";
    const posted: unknown[] = [];
    fake = shellWithScans(
      { "/home/lan": () => Promise.reject(refusal) },
      {
        tavo_engine_request: engineRoutes({
          "GET /projects": engineReply(200, { data: [] }),
          "POST /projects?_skip_disk_detect=false": (args: any) => {
            posted.push(args.body.data.attributes);
            return engineReply(201, { data: { id: "home", attributes: { name: "lan", path: "/home/lan" } } });
          },
          // What the engine would list once it had walked the whole home folder.
          "GET /projects/home/assets": engineReply(200, assetsDoc(["/home/lan/Pictures/a.JPG"])),
        }),
        get_project_scene_similarities: () => null,
        load_folder_photos: () => Promise.reject(refusal),
      },
    );
    const editsRead: string[] = [];
    const h = harness(
      (s) => {
        s.uiLang = "en";
        s.activeWorkspace = "dashboard";
        s.projects = [project("everything", "/home/lan", null)];
      },
      {
        // As the window's store does: a store it cannot read is said in a toast of its own.
        openFolderMetadataEdits: async (folder) => {
          editsRead.push(folder);
          h.toasts.push(`Could not read saved metadata edits: ${refusal}`);
          return {};
        },
      },
    );
    expect(await h.flow.openFolderInWorkspace("/home/lan", "dashboard")).toBe(false);
    await flush(40);
    expect(posted).toEqual([]);
    expect(fake.callsOf("load_folder_photos")).toEqual([]);
    expect(h.toasts).toEqual([`Could not open the folder: ${refusal}`]);
    expect(editsRead).toEqual([]);
    expect([h.state.activeFolder, h.state.photos.length, h.state.dashboardFolderLoadFailed]).toEqual(["", 0, "/home/lan"]);
  });

  it("starts the desktop's analysis for a project folder without an engine, and records the session once", async () => {
    fake = shellWithScans(
      { "/P/Day1": [scanned("/P/Day1/a.JPG", { stars: 4 }), scanned("/P/Day1/b.JPG")] },
      {
        tavo_engine_request: engineRoutes({ "GET /projects": engineReply(200, { data: [] }) }),
        load_folder_photos: () => new Promise(() => undefined),
        create_folder_history_snapshot: () => ({ id: "h1" }),
        telemetry_record_usage: () => true,
      },
    );
    const h = harness((s) => (s.projects = [project("p", "/P", null)]));
    // Creating the engine project fails here (the engine refuses the POST), so the desktop analyses.
    expect(await h.flow.openFolderInWorkspace("/P/Day1", "cull")).toBe(true);
    expect(fake.callsOf("load_folder_photos")).toEqual([expect.objectContaining({ folderPath: "/P/Day1", fresh: false })]);
    expect(localStorage.getItem(KEYS.pendingAnalysisFolder)).toBe("/P/Day1");
    expect(header()).toMatchObject({ hidden: false, name: "Day1", text: "…", bar: "0%" });
    expect(fake.callsOf("create_folder_history_snapshot")).toEqual([
      expect.objectContaining({ folderPath: "/P/Day1", kind: "session_open", label: "", includeRecipes: false }),
    ]);
    await h.flow.loadFolder("/P/Day1", "", { silent: true });
    expect(fake.callsOf("telemetry_record_usage")).toEqual([{ deltas: { cullSessions: 1, photosScanned: 2, photosKept: 1, photosExported: 0 } }]);
    expect(h.hookCalls).toEqual(expect.arrayContaining(["ensureFolderChildren:/P", "updateWatchedFolders"]));
  });

  it("merges the background quick scan: sidecar ratings unless rated since, rotation, and a new RAW only", async () => {
    const scan = deferred<Photo[]>();
    const path = (n: string) => `/W/${n}`;
    fake = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: engineRoutes({
        "GET /projects": engineReply(200, projectsDoc({ e1: "/W" })),
        "GET /projects/e1/assets": engineReply(200, assetsDoc([path("A.JPG"), path("B.JPG")], 2)),
        "PATCH /projects/e1/rescan": engineReply(200, {}),
      }),
      get_project_scene_similarities: () => null,
      scan_folder_fast: () => scan.promise,
      load_folder_metadata_edits: () => ({}),
    });
    let pendingSave = "";
    const h = harness((s) => (s.projects = [project("p", "/W", "e1", { photo_count: 3 })]), {
      isRatingSavePending: (p) => p.id === pendingSave,
    });
    expect(await h.flow.loadFolder("/W", "e1", { silent: true })).toBe(true);
    expect(h.state.photos.map((p) => p.id)).toEqual(["A.JPG", "B.JPG"]);
    pendingSave = "B.JPG";
    scan.resolve([
      scanned(path("a.jpg"), { stars: 3, color_label: "red", pick_flag: 4, rating_source: "xmp", rotation: 6, width: 6000, height: 4000 }),
      scanned(path("B.JPG"), { stars: 5, rating_source: "xmp" }),
      scanned(path("C.JPG")),
      scanned(path("C.CR3")),
      scanned("/Elsewhere/D.JPG"),
    ]);
    await flush(40);
    const a = h.state.photos[0];
    expect([a!.stars, a!.color_label, a!.pick_flag, a!.rotation, a!.width, a!.height]).toEqual([3, "Red", 1, 6, 4000, 6000]);
    expect(h.state.photos[1]!.stars).toBe(0);
    expect(h.state.photos.map((p) => p.file_name)).toEqual(["A.JPG", "B.JPG", "C.CR3"]);
    expect(fake.callsOf("tavo_engine_request").some((c) => c.method === "PATCH" && c.path === "/projects/e1/rescan")).toBe(true);
  });
});

describe("the next day's open of an engine project", () => {
  it("takes each photo's rating source and analysis scores from what the folder holds, so the spray can works again", async () => {
    const path = (n: string) => `/W/${n}`;
    fake = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: engineRoutes({
        "GET /projects": engineReply(200, projectsDoc({ e1: "/W" })),
        // The engine read every photo's stars, and measured none of them without its models.
        "GET /projects/e1/assets": engineReply(200, assetsDoc([path("A.JPG"), path("B.JPG"), path("C.JPG")], 0, (i) => ({ rating: [4, 2, 5][i] }))),
      }),
      get_project_scene_similarities: () => null,
      // The folder's cull state and its kept analysis, as the desktop lists them.
      scan_folder_fast: () => [
        scanned(path("A.JPG"), { stars: 4, rating_source: "auto", green_sharpness: 61.5, overall_cull_score: 0.62, is_blink: false }),
        scanned(path("B.JPG"), { stars: 2, rating_source: "auto", green_sharpness: 40.2, overall_cull_score: 0.4, is_blink: false }),
        scanned(path("C.JPG"), { stars: 5, rating_source: "manual", green_sharpness: 70.1, overall_cull_score: 0.7 }),
      ],
      load_folder_metadata_edits: () => ({}),
    });
    const h = harness((s) => (s.projects = [project("p", "/W", "e1", { photo_count: 3 })]));
    expect(await h.flow.loadFolder("/W", "e1", { silent: true })).toBe(true);
    await flush(40);
    const shown = h.state.photos.map((p) => [p.file_name, p.rating_source, p.green_sharpness, p.overall_cull_score]);
    expect(shown).toEqual([
      ["A.JPG", "auto", 61.5, 0.62],
      ["B.JPG", "auto", 40.2, 0.4],
      ["C.JPG", "manual", 70.1, 0.7],
    ]);
    const plan = planSprayCan(h.state.photos);
    expect([...plan.changes.keys()].sort()).toEqual(["A.JPG", "B.JPG"]);
    expect(plan.manualKept).toBe(1);
  });
});

describe("ratings made while the quick scan runs", () => {
  it("keeps a rating the user made after the load began over the older value the scan read from the sidecar", async () => {
    const scan = deferred<Photo[]>();
    const path = (n: string) => `/W/${n}`;
    fake = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: engineRoutes({
        "GET /projects": engineReply(200, projectsDoc({ e1: "/W" })),
        "GET /projects/e1/assets": engineReply(200, assetsDoc([path("A.JPG"), path("B.JPG")], 2)),
        "PATCH /projects/e1/rescan": engineReply(200, {}),
      }),
      get_project_scene_similarities: () => null,
      scan_folder_fast: () => scan.promise,
      load_folder_metadata_edits: () => ({}),
      // B's save never ends within the test.
      save_photo_rating: (args) => (args.photoId === "B.JPG" ? new Promise(() => undefined) : { ok: true }),
    });
    let ratings: Ratings | null = null;
    const h = harness((s) => (s.projects = [project("p", "/W", "e1", { photo_count: 2 })]), {
      isRatingSavePending: (p) => ratings?.isRatingSavePending(p) ?? false,
    });
    ratings = createRatings({
      state: h.state,
      bumpFilterVersion: () => h.state.filterVersion++,
      showToast: () => undefined,
      errorText: String,
      getFilteredPhotos: () => h.state.photos,
      changed: () => undefined,
      stepPhoto: () => undefined,
      refreshActivePhotoOverlaysOnly: () => undefined,
      setTimer: () => null,
      clearTimer: () => undefined,
    });
    expect(await h.flow.loadFolder("/W", "e1", { silent: true })).toBe(true);
    const [a, b] = h.state.photos;
    // One save has settled, the other is still on its way when the scan arrives.
    expect(await ratings.commitPhotoRating(a!, { stars: 4 })).toBe(true);
    void ratings.commitPhotoRating(b!, { stars: 2 });
    scan.resolve([scanned(path("A.JPG"), { stars: 1, rating_source: "xmp" }), scanned(path("B.JPG"), { stars: 5, rating_source: "xmp" })]);
    await flush(40);
    expect([a!.stars, a!.rating_source, b!.stars]).toEqual([4, "manual", 2]);
  });
});

// ------------------------------------------------------------------ the engine scan watch

describe("engine scan watch", () => {
  function watchShell(doc: () => unknown) {
    return installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: engineRoutes({
        "GET /projects": engineReply(200, projectsDoc({ e1: "/W" })),
        "GET /projects/e1/assets": () => engineReply(200, doc()),
        "PATCH /projects/e1/rescan": engineReply(200, {}),
      }),
      get_project_scene_similarities: () => null,
    });
  }
  const paths = (n: number) => Array.from({ length: n }, (_, i) => `/W/IMG_${String(i).padStart(4, "0")}.JPG`);

  it("polls after 400 ms and every 3500 ms, shows 90/120 (75%) and keeps the pending key until complete", async () => {
    vi.useFakeTimers();
    let doc = assetsDoc(paths(120), 90);
    fake = watchShell(() => doc);
    const h = harness((s) => {
      s.projects = [project("p", "/W", "e1")];
      s.activeWorkspace = "dashboard";
    });
    document.body.insertAdjacentHTML("beforeend", '<div class="tavo-project-card" data-project-id="p"><span class="picture-count-badge">0 ảnh</span></div>');
    h.flow.watchEngineScan("/W", "e1");
    expect(h.flow.isScanWatchRunning()).toBe(true);
    await vi.advanceTimersByTimeAsync(399);
    expect(fake.callsOf("tavo_engine_request").filter((c) => c.path === "/projects/e1/assets")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(header()).toEqual({ hidden: false, name: "W", text: "90/120 (75%)", bar: "75%" });
    expect(JSON.parse(localStorage.getItem(KEYS.pendingSyncFolder)!)).toEqual({ folder: "/W", engineId: "e1" });
    expect(h.state.projects[0]!.photo_count).toBe(120);
    expect(document.querySelector(".picture-count-badge")!.textContent).toBe("120 ảnh");
    doc = assetsDoc(paths(120), 120);
    await vi.advanceTimersByTimeAsync(3499);
    expect(header().text).toBe("90/120 (75%)");
    await vi.advanceTimersByTimeAsync(1);
    expect(header().hidden).toBe(true);
    expect(localStorage.getItem(KEYS.pendingSyncFolder)).toBeNull();
    expect(h.flow.isScanWatchRunning()).toBe(false);
  });

  it("waits for the scrolling to rest 300 ms before a poll reads the listing", async () => {
    vi.useFakeTimers();
    fake = watchShell(() => assetsDoc(paths(4), 0));
    const h = harness((s) => (s.projects = [project("p", "/W", "e1")]));
    const listings = () => fake!.callsOf("tavo_engine_request").filter((c) => c.path === "/projects/e1/assets").length;
    h.flow.watchEngineScan("/W", "e1");
    await vi.advanceTimersByTimeAsync(350);
    document.dispatchEvent(new WheelEvent("wheel", { deltaY: 120 }));
    await vi.advanceTimersByTimeAsync(200);
    document.body.dispatchEvent(new Event("scroll"));
    // Due at 400 ms; the last scroll at 550 ms holds it to 850 ms.
    await vi.advanceTimersByTimeAsync(299);
    expect(listings()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(listings()).toBe(1);
  });

  it("never reports completion within the 12 s after a rescan, and throttles rescans to one per 4000 ms", async () => {
    vi.useFakeTimers();
    fake = watchShell(() => assetsDoc(paths(3), 3));
    const h = harness((s) => (s.projects = [project("p", "/W", "e1")]));
    expect(await h.flow.requestEngineRescan("/W", "e1")).toBe(true);
    expect(header()).toMatchObject({ hidden: false, text: "Đang quét…", bar: "0%" });
    expect(await h.flow.requestEngineRescan("/W", "e1")).toBe(false);
    await vi.advanceTimersByTimeAsync(400 + 3500 * 3);
    expect(h.flow.isScanWatchRunning()).toBe(true);
    expect(header().text).toBe("3/3 (100%)");
    await vi.advanceTimersByTimeAsync(3500);
    expect(h.flow.isScanWatchRunning()).toBe(false);
    expect(header().hidden).toBe(true);
    expect(await h.flow.requestEngineRescan("/W", "e1")).toBe(true);
  });

  it("merges each poll's engine results into the open list and announces the newly placed photos", async () => {
    vi.useFakeTimers();
    let assessed = 0;
    fake = watchShell(() => assetsDoc(paths(4), assessed));
    const h = harness((s) => {
      s.projects = [project("p", "/W", "e1")];
      s.activeFolder = "/W";
      s.photos = paths(3).map((p) => scanned(p));
    });
    h.flow.watchEngineScan("/W", "e1");
    await vi.advanceTimersByTimeAsync(400);
    // The fourth photo the engine found is added; none is assessed yet.
    expect(h.state.photos.map((p) => p.file_name)).toEqual(["IMG_0000.JPG", "IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"]);
    expect(h.state.photos[0]!.engine_asset_id).toBe("a0");
    expect(h.toasts).toEqual([]);
    assessed = 4;
    const version = h.state.filterVersion;
    await vi.advanceTimersByTimeAsync(3500);
    expect(h.state.photos.every((p) => p.raw_scene_id !== null && p.raw_scene_id !== undefined)).toBe(true);
    expect(h.state.filterVersion).toBeGreaterThan(version);
    expect(h.toasts).toEqual(["Đã có đánh giá AI cho 4 ảnh"]);
    expect(h.flow.isScanWatchRunning()).toBe(false);
  });

  // The engine names its photos by their stem and lists their files' types; a listing that
  // caught a photo between its row and its files' rows has no type for it.
  it.each([
    ["a pair whose files are not listed yet", [[], ["NEF", "JPG"]]],
    ["a lone JPEG whose files are not listed yet", [[], ["JPG"]]],
    ["a photo whose files go missing from one listing", [["NEF", "JPG"], [], ["NEF", "JPG"]]],
  ])("never keeps a photo under its bare stem: %s", async (_, listings) => {
    vi.useFakeTimers();
    const types = listings as string[][];
    let poll = 0;
    const doc = () => {
      const now = types[Math.min(poll++, types.length - 1)]!;
      return {
        data: [
          { id: "a0", type: "asset", attributes: { path: "/W/DSC_0001", file_types: now, width: 6000, height: 4000, rotation: 1 } },
          { id: "a1", type: "asset", attributes: { path: "/W/IMG_0002", file_types: ["JPG"], width: 6000, height: 4000, rotation: 1 } },
        ],
        included: [],
      };
    };
    fake = watchShell(doc);
    const pair = types.some((t) => t.includes("NEF"));
    const files = pair ? ["/W/DSC_0001.NEF", "/W/DSC_0001.JPG", "/W/IMG_0002.JPG"] : ["/W/DSC_0001.JPG", "/W/IMG_0002.JPG"];
    const h = harness((s) => {
      s.projects = [project("p", "/W", "e1")];
      s.activeFolder = "/W";
      s.photos = files.map((p) => scanned(p));
    });
    h.flow.watchEngineScan("/W", "e1");
    await vi.advanceTimersByTimeAsync(400);
    for (let i = 1; i < types.length; i++) {
      expect(h.state.photos.map((p) => p.file_path).sort()).toEqual([...files].sort());
      await vi.advanceTimersByTimeAsync(3500);
    }
    expect(h.state.photos.map((p) => p.id).sort()).toEqual(files.map((f) => f.slice(3)).sort());
    // The photo the engine's files name is the one that takes its asset.
    expect(h.state.photos.find((p) => p.file_path === files[0])!.engine_asset_id).toBe("a0");
  });

  it("keeps polling silently through engine failures while the folder is open, and gives up after an hour", async () => {
    vi.useFakeTimers();
    fake = installFakeShell({ ensure_tavo_engine_running: () => null, tavo_engine_request: () => Promise.reject("engine down") });
    const h = harness((s) => (s.activeFolder = "/W/Day"));
    h.flow.watchEngineScan("/W", "e1");
    await vi.advanceTimersByTimeAsync(400 + 3500);
    expect(fake.callsOf("tavo_engine_request").length).toBeGreaterThanOrEqual(2);
    await vi.advanceTimersByTimeAsync(3600000 - 3900 - 1);
    expect(h.flow.isScanWatchRunning()).toBe(true);
    await vi.advanceTimersByTimeAsync(3500);
    expect(h.flow.isScanWatchRunning()).toBe(false);
    const polls = fake.callsOf("tavo_engine_request").length;
    await vi.advanceTimersByTimeAsync(10000);
    expect(fake.callsOf("tavo_engine_request").length).toBe(polls);
    expect(h.toasts).toEqual([]);
  });

  it("stops when nothing keeps the root relevant and the engine lists no photos", async () => {
    vi.useFakeTimers();
    fake = watchShell(() => ({ data: [] }));
    const h = harness((s) => (s.activeFolder = "/Elsewhere"));
    h.flow.watchEngineScan("/W", "e1");
    await vi.advanceTimersByTimeAsync(400);
    expect(h.flow.isScanWatchRunning()).toBe(false);
  });

  it.each([
    ["a finished engine scan", 0x16f],
    ["a failed engine scan", 0x83],
    ["an engine scan failed before reading anything", 0x80],
  ])("hands the open folder to the desktop's own analysis once %s left its photos unassessed", async (_what, ended) => {
    vi.useFakeTimers();
    let status = 1;
    fake = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: engineRoutes({
        "GET /projects": engineReply(200, projectsDoc({ e1: "/W" })),
        "GET /projects/e1/assets": () => engineReply(200, assetsDoc(paths(2), 0)),
        "GET /projects/e1": () => engineReply(200, { data: { id: "e1", type: "project", attributes: { name: "W", path: "/W", status } } }),
      }),
      get_project_scene_similarities: () => null,
      load_folder_photos: () => [{ id: "IMG_0000.JPG", file_name: "IMG_0000.JPG", green_sharpness: 7.5, overall_cull_score: 0.8 }],
    });
    const h = harness((s) => {
      s.projects = [project("p", "/W", "e1")];
      s.activeFolder = "/W";
      s.photos = paths(2).map((p) => scanned(p));
    });
    h.flow.watchEngineScan("/W", "e1");
    // Still scanning: the engine's count shows and the watch goes on.
    await vi.advanceTimersByTimeAsync(400);
    expect(header().text).toBe("0/2 (0%)");
    expect(fake.callsOf("load_folder_photos")).toHaveLength(0);
    // The scan has ended without assessing them: waiting longer would show 0/2 for an hour.
    status = ended;
    await vi.advanceTimersByTimeAsync(3500);
    expect(h.flow.isScanWatchRunning()).toBe(false);
    expect(localStorage.getItem(KEYS.pendingSyncFolder)).toBeNull();
    expect(fake.callsOf("load_folder_photos")).toEqual([expect.objectContaining({ folderPath: "/W" })]);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.state.photos[0]!.overall_cull_score).toBe(0.8);
    expect(header().hidden).toBe(true);
    expect(h.toasts).toEqual(['Đã phân tích xong "W"']);
  });

  it("stops when a load of an unrelated folder starts without analysis", async () => {
    vi.useFakeTimers();
    fake = watchShell(() => assetsDoc(paths(2), 0));
    fake.handlers.scan_folder_fast = () => [];
    fake.handlers.load_folder_metadata_edits = () => ({});
    const h = harness((s) => (s.projects = [project("p", "/W", "e1")]));
    h.flow.watchEngineScan("/W", "e1");
    await h.flow.loadFolder("/Other", "", { silent: true });
    expect(h.flow.isScanWatchRunning()).toBe(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.callsOf("tavo_engine_request").filter((c) => c.path === "/projects/e1/assets")).toHaveLength(0);
  });
});

// ------------------------------------------------------------------ the desktop's own analysis

describe("local analysis", () => {
  const records = [
    { id: "a.JPG", file_name: "a.JPG", faces: [{ face_index: 0 }], green_sharpness: 7.5, overall_cull_score: 0.8, focus_score: 6, focus_issue: "motion_blur", is_blink: true, is_burst_hero: true, burst_group_id: 4 },
    { id: "other", file_name: "b.JPG", green_sharpness: 0, overall_cull_score: 0.4, is_burst_hero: false, burst_group_id: 4 },
  ];

  async function opened(loadFolderPhotos: Handler) {
    fake = shellWithScans({ "/L": [scanned("/L/a.JPG"), scanned("/L/b.JPG", { green_sharpness: 2 })] }, { load_folder_photos: loadFolderPhotos });
    const h = harness();
    await h.flow.loadFolder("/L", "", { silent: true });
    return h;
  }

  it("applies the results, caches them for the page, and runs again only when fresh", async () => {
    const h = await opened(() => structuredClone(records));
    await h.flow.startLocalAnalysis("/L");
    const [a, b] = h.state.photos;
    expect([a!.faces, a!.green_sharpness, a!.overall_cull_score, a!.focus_score, a!.focus_issue, a!.is_blink]).toEqual([
      [{ face_index: 0 }],
      7.5,
      0.8,
      6,
      "motion_blur",
      true,
    ]);
    expect([b!.green_sharpness, b!.overall_cull_score, b!._base_scene_group]).toEqual([2, 0.4, 4]);
    expect(h.toasts).toEqual(['Đã phân tích xong "L"']);
    expect(localStorage.getItem(KEYS.pendingAnalysisFolder)).toBeNull();
    expect(header().hidden).toBe(true);
    await h.flow.startLocalAnalysis("/L/");
    expect(fake!.callsOf("load_folder_photos")).toHaveLength(1);
    await h.flow.startLocalAnalysis("/L", { fresh: true });
    expect(fake!.callsOf("load_folder_photos").map((c) => c.fresh)).toEqual([false, true]);
  });

  it.each([
    ["a failure", "Công cụ phân tích lỗi", ['Không phân tích được "L": Công cụ phân tích lỗi']],
    ["a cancelled analysis", CANCELLED_ANALYSIS, []],
  ])("keeps the pending key after %s", async (_name, error, toasts) => {
    const h = await opened(() => Promise.reject(error));
    await h.flow.startLocalAnalysis("/L");
    expect(h.toasts).toEqual(toasts);
    expect(localStorage.getItem(KEYS.pendingAnalysisFolder)).toBe("/L");
    expect(header().hidden).toBe(true);
  });

  it("starts one analysis of a folder at a time, and an older one does not hide the newer one's progress", async () => {
    const runs: ReturnType<typeof deferred<unknown>>[] = [];
    const h = await opened(() => {
      const d = deferred<unknown>();
      runs.push(d);
      return d.promise;
    });
    void h.flow.startLocalAnalysis("/L");
    void h.flow.startLocalAnalysis("/L");
    expect(runs).toHaveLength(1);
    const fresh = h.flow.startLocalAnalysis("/L", { fresh: true });
    runs[0]!.reject(CANCELLED_ANALYSIS);
    await flush();
    expect(header().hidden).toBe(false);
    expect(h.flow.analysingFolder()).toBe("/L");
    runs[1]!.resolve(structuredClone(records));
    await fresh;
    expect(header().hidden).toBe(true);
    expect(h.toasts).toEqual(['Đã phân tích xong "L"']);
  });
});

describe("local analysis progress", () => {
  it("moves the header's bar with the desktop's analyze-progress events of the folder being analysed", async () => {
    const { createShell } = await import("../../src/app/shell");
    const run = deferred<unknown>();
    fake = shellWithScans(
      { "/W/Lễ": [scanned("/W/Lễ/a.JPG"), scanned("/W/Lễ/b.JPG")] },
      { get_projects: () => [], list_system_volumes: () => [], load_folder_photos: () => run.promise },
    );
    const state = createAppState();
    let flow: FolderFlow | null = null;
    const shell = createShell({ state, actions: { onAnalyzeProgress: (payload) => flow?.handleAnalyzeProgress(payload) } });
    flow = createFolderFlow({ state, changed: shell.store.changed, showToast: shell.showToast });
    flows.push(flow);
    await shell.start();
    await flow.loadFolder("/W/Lễ", "", { silent: true });
    // Before any analysis runs, a stray event shows nothing.
    fake.emit("analyze-progress", { folder: "/W/Lễ", done: 1, total: 4 });
    expect(header().hidden).toBe(true);

    const analysed = flow.startLocalAnalysis("/W/Lễ");
    expect(header()).toMatchObject({ hidden: false, name: "Lễ", bar: "0%" });
    fake.emit("analyze-progress", { folder: "/W/Lễ/", done: 1, total: 4 });
    expect(header()).toMatchObject({ hidden: false, name: "Lễ", text: "1/4 (25%)", bar: "25%" });
    // A large shoot's events move the header a percent at a time.
    fake.emit("analyze-progress", { folder: "/W/Lễ", done: 1001, total: 4000 });
    expect(header()).toMatchObject({ text: "1/4 (25%)" });
    fake.emit("analyze-progress", { folder: "/W/Lễ", done: 1041, total: 4000 });
    expect(header()).toMatchObject({ text: "1041/4000 (26%)", bar: "26%" });
    fake.emit("analyze-progress", { folder: "/W/Lễ", done: 1, total: 4 });
    // Another folder's events and malformed ones leave the bar where it is.
    for (const payload of [
      { folder: "/W/Other", done: 3, total: 4 },
      { folder: "/W/Lễ", done: 2, total: 0 },
      { folder: "/W/Lễ", done: "x", total: 4 },
      { done: 2, total: 4 },
      null,
    ]) {
      fake.emit("analyze-progress", payload);
    }
    expect(header()).toMatchObject({ text: "1/4 (25%)", bar: "25%" });
    fake.emit("analyze-progress", { folder: "/W/Lễ", done: 9, total: 4 });
    expect(header()).toMatchObject({ text: "4/4 (100%)", bar: "100%" });

    run.resolve([{ id: "a.JPG", file_name: "a.JPG", green_sharpness: 3 }]);
    await analysed;
    expect(header().hidden).toBe(true);
    fake.emit("analyze-progress", { folder: "/W/Lễ", done: 4, total: 4 });
    expect(header().hidden).toBe(true);
  });
});

// ------------------------------------------------------------------ changes on disk

describe("project-folder-changed", () => {
  it("without settled only updates the counts and the tree", async () => {
    fake = shellWithScans({ "/W": [scanned("/W/new.JPG")] });
    const h = harness((s) => {
      s.projects = [project("p", "/W", "e1", { photo_count: 2 })];
      s.activeFolder = "/W";
      s.photos = [scanned("/W/a.JPG")];
    });
    await h.flow.handleProjectFolderChanged({ root_folder: "/W/", image_count: 5, settled: false, subdirs: [] });
    expect(h.hookCalls).toContain("invalidateFolderChildren:/W");
    expect(h.state.folderImageCounts["/W"]).toBe(5);
    expect(h.state.projects[0]!.photo_count).toBe(5);
    expect(fake.callsOf("scan_folder_fast")).toHaveLength(0);
    expect(fake.callsOf("tavo_engine_request")).toHaveLength(0);
    await h.flow.handleProjectFolderChanged({ root_folder: "  " });
    expect(h.hookCalls.filter((c) => c.startsWith("invalidate"))).toHaveLength(1);
  });

  it("when settled adds the new photos of the open folder (a RAW + JPEG pair as the RAW) and asks the engine to rescan", async () => {
    vi.useFakeTimers();
    fake = shellWithScans(
      { "/W/Day": [scanned("/W/Day/a.JPG"), scanned("/W/Day/IMG_1.JPG"), scanned("/W/Day/IMG_1.CR3")] },
      {
        tavo_engine_request: engineRoutes({
          "GET /projects": engineReply(200, projectsDoc({ e1: "/W" })),
          "PATCH /projects/e1/rescan": engineReply(200, {}),
          "GET /projects/e1/assets": engineReply(200, { data: [] }),
        }),
      },
    );
    const h = harness((s) => {
      s.projects = [project("p", "/W", "e1", { photo_count: 2 })];
      s.activeFolder = "/W/Day";
      s.photos = [scanned("/W/Day/a.JPG")];
      s.selectedPhotoId = "a.JPG";
    });
    const version = h.state.filterVersion;
    await h.flow.handleProjectFolderChanged({ root_folder: "/W", image_count: 4, settled: true });
    expect(h.state.photos.map((p) => p.file_name).sort()).toEqual(["IMG_1.CR3", "a.JPG"]);
    expect(h.state.filterVersion).toBeGreaterThan(version);
    expect(fake.callsOf("scan_folder_fast")).toEqual([expect.objectContaining({ folderPath: "/W/Day", sidecarRatingsWin: true })]);
    expect(fake.callsOf("tavo_engine_request").filter((c) => c.method === "PATCH")).toEqual([
      expect.objectContaining({ path: "/projects/e1/rescan" }),
    ]);
    expect(h.flow.isScanWatchRunning()).toBe(true);
    h.flow.stopEngineScanWatch();
  });

  it("leaves the list alone while a folder loads", async () => {
    const pending = deferred<Photo[]>();
    fake = shellWithScans({ "/W": () => pending.promise });
    const h = harness((s) => {
      s.projects = [project("p", "/W", null)];
      s.activeFolder = "/W";
      s.photos = [scanned("/W/a.JPG")];
    });
    const loading = h.flow.loadFolder("/W", "", { silent: true });
    await h.flow.handleProjectFolderChanged({ root_folder: "/W", settled: true });
    pending.resolve([]);
    await loading;
    // Only the load itself listed the folder: its first page, then (the page being empty) the whole.
    expect(fake.callsOf("scan_folder_fast").map((c) => c.firstCount ?? null)).toEqual([FIRST_PAGE_PHOTOS, null]);
  });
});

// ------------------------------------------------------------------ repaint only what changed

describe("data version", () => {
  it("keeps the filtered list until the data version or a choice moves", async () => {
    const { memoFilteredPhotos } = await import("../../src/app/shell");
    const filtered = memoFilteredPhotos();
    const state = createAppState();
    state.photos = [scanned("/F/a.JPG", { stars: 3 }), scanned("/F/b.JPG")];
    const first = filtered(state);
    expect(filtered(state)).toBe(first);
    state.cullFilters.stars = [3];
    expect(filtered(state).map((p) => p.id)).toEqual(["a.JPG"]);
    // A rating changed in place is seen once the version moves.
    state.photos[1]!.stars = 3;
    expect(filtered(state).map((p) => p.id)).toEqual(["a.JPG"]);
    state.filterVersion++;
    expect(filtered(state).map((p) => p.id)).toEqual(["a.JPG", "b.JPG"]);
  });

  it("a poll that brings nothing new neither bumps the version nor repaints", async () => {
    const { groupBaseScenes } = await import("../../src/core/scenes");
    const engine = (i: number): Photo =>
      scanned(`/W/IMG_${i}.JPG`, {
        engine_project_id: "e1",
        engine_asset_id: `a${i}`,
        raw_scene_id: Math.floor(i / 3),
        distill_rank: i % 3,
        distill_result: i % 3 === 0 ? "best" : "",
        is_burst_hero: i % 3 === 0,
        focus_score: 5,
        capture_timestamp_ms: 1000 + i * 900,
      });
    const assets = groupBaseScenes(Array.from({ length: 9 }, (_, i) => engine(i)) as Photo[] & { engineProjectId?: string });
    const h = harness((s) => {
      s.activeFolder = "/W";
      s.photos = Array.from({ length: 9 }, (_, i) => scanned(`/W/IMG_${i}.JPG`, { capture_timestamp_ms: 1000 + i * 900 }));
    });
    expect(h.flow.mergeEngineResults(assets, 0, false)).toBe(true);
    expect(h.toasts).toEqual(["Đã có đánh giá AI cho 9 ảnh"]);
    const version = h.state.filterVersion;
    const panels = h.hookCalls.length;
    expect(h.flow.mergeEngineResults(assets, 0, false)).toBe(true);
    expect(h.state.filterVersion).toBe(version);
    expect(h.hookCalls.length).toBe(panels);
    expect(h.toasts).toHaveLength(1);
  });
});

describe("an engine listing older than the window's edits", () => {
  beforeEach(() => reloadOwedEngineMetadata());
  const paths = (n: number) => Array.from({ length: n }, (_, i) => `/W/IMG_${i}.JPG`);
  const engineDoc = (list: string[], attributes: (i: number) => Record<string, unknown> = () => ({})) => ({
    data: list.map((path, i) => ({
      id: `a${i}`,
      type: "asset",
      attributes: { path, file_types: [path.slice(path.lastIndexOf(".") + 1)], width: 6000, height: 4000, rotation: 1, ...attributes(i) },
    })),
    included: [],
  });
  // A shell whose listing the test answers, and whose engine refuses every metadata write.
  function staleShell(answer: () => Promise<unknown> | unknown, more: Record<string, Handler> = {}) {
    return installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_starts: () => ({ starts: 1, last_start_ms: 1 }),
      tavo_engine_request: engineRoutes({
        "GET /projects": engineReply(200, projectsDoc({ e1: "/W" })),
        "GET /projects/e1/assets": () => answer(),
        "PATCH /projects/e1/metadata": () => Promise.reject("refused"),
        "PATCH /projects/e1/rescan": engineReply(200, {}),
      }),
      get_project_scene_similarities: () => null,
      ...more,
    });
  }

  it("a poll's reply never undoes an edit made while it was asked or not yet answered by the engine", async () => {
    vi.useFakeTimers();
    const reply = deferred<unknown>();
    fake = staleShell(() => reply.promise);
    const h = harness((s) => {
      s.activeFolder = "/W";
      s.photos = paths(3).map((p, i) => scanned(p, { engine_project_id: "e1", engine_asset_id: `a${i}` }));
    });
    h.flow.watchEngineScan("/W", "e1");
    await vi.advanceTimersByTimeAsync(400);
    expect(fake.callsOf("tavo_engine_request").some((c) => c.path.startsWith("/projects/e1/assets"))).toBe(true);
    const [undone, owed] = h.state.photos;
    // While the listing is on its way: one photo is put back to unrated (an undo), another's
    // stars and label are still owed to the engine.
    undone!.lastUserRatingMs = Date.now();
    void oweEngineMetadata("e1", "a1", 0, "None");
    // The engine's copies, from before either reached it.
    reply.resolve(engineReply(200, engineDoc(paths(3), () => ({ rating: 3, color: "red" }))));
    await vi.advanceTimersByTimeAsync(10);
    const shown = h.state.photos.map((p) => [p.id, p.stars, p.color_label, p.rating_source ?? ""]);
    expect(shown).toEqual([
      ["IMG_0.JPG", 0, "None", ""],
      ["IMG_1.JPG", 0, "None", ""],
      // Never edited in this window: the engine's values (another program's, read from the files).
      ["IMG_2.JPG", 3, "Red", "manual"],
    ]);
    expect(owed!.stars).toBe(0);
  });

  it("a reload of the open folder keeps each edit its listing is older than", async () => {
    let rating = 0;
    const scan = deferred<Photo[]>();
    fake = staleShell(() => engineReply(200, engineDoc(paths(2), () => ({ rating, color: rating ? "blue" : "" }))), {
      scan_folder_fast: () => scan.promise,
      load_folder_metadata_edits: () => ({}),
    });
    let pending = "";
    const h = harness((s) => (s.projects = [project("p", "/W", "e1", { photo_count: 2 })]), {
      isRatingSavePending: (p) => p.id === pending,
    });
    expect(await h.flow.loadFolder("/W", "e1", { silent: true })).toBe(true);
    // An edit whose save is still on its way when the folder is opened again; the engine
    // lists another program's stars for both photos.
    const edited = h.state.photos[0]!;
    edited.stars = 5;
    edited.color_label = "Green";
    edited.rating_source = "manual";
    edited.lastUserRatingMs = Date.now() - 1000;
    pending = edited.id;
    rating = 2;
    expect(await h.flow.loadFolder("/W", "e1", { silent: true })).toBe(true);
    scan.resolve([]);
    await flush(40);
    expect(h.state.photos.map((p) => [p.id, p.stars, p.color_label, p.rating_source ?? ""])).toEqual([
      ["IMG_0.JPG", 5, "Green", "manual"],
      ["IMG_1.JPG", 2, "Blue", "manual"],
    ]);
  });

  it("a poll adds each photo once: an asset listed before its files, or under another file of its pair", async () => {
    vi.useFakeTimers();
    const listings = [
      // The engine has not recorded the files yet: no type, so no extension.
      { data: [{ id: "a0", type: "asset", attributes: { path: "/W/IMG_0", file_types: [] } }, { id: "a1", type: "asset", attributes: { path: "/W/IMG_1", file_types: [] } }], included: [] },
      // Its pair's JPEG first, then the RAW beside it.
      { data: [{ id: "a0", type: "asset", attributes: { path: "/W/IMG_0", file_types: ["JPG"] } }, { id: "a1", type: "asset", attributes: { path: "/W/IMG_1", file_types: ["JPG"] } }, { id: "a2", type: "asset", attributes: { path: "/W/DSC_2", file_types: ["JPG"] } }], included: [] },
      { data: [{ id: "a0", type: "asset", attributes: { path: "/W/IMG_0", file_types: ["JPG"] } }, { id: "a1", type: "asset", attributes: { path: "/W/IMG_1", file_types: ["JPG"] } }, { id: "a2", type: "asset", attributes: { path: "/W/DSC_2", file_types: ["JPG", "NEF"] } }], included: [] },
    ];
    let at = 0;
    fake = staleShell(() => engineReply(200, listings[Math.min(at++, listings.length - 1)]));
    const h = harness((s) => {
      s.activeFolder = "/W";
      s.photos = paths(2).map((p) => scanned(p));
    });
    h.flow.watchEngineScan("/W", "e1");
    await vi.advanceTimersByTimeAsync(400);
    expect(h.state.photos.map((p) => p.id)).toEqual(["IMG_0.JPG", "IMG_1.JPG"]);
    await vi.advanceTimersByTimeAsync(3500);
    const listed = () => h.state.photos.map((p) => [p.id, p.engine_asset_id]).sort();
    expect(listed()).toEqual([
      ["DSC_2.JPG", "a2"],
      ["IMG_0.JPG", "a0"],
      ["IMG_1.JPG", "a1"],
    ]);
    await vi.advanceTimersByTimeAsync(3500);
    expect(listed()).toEqual([
      ["DSC_2.JPG", "a2"],
      ["IMG_0.JPG", "a0"],
      ["IMG_1.JPG", "a1"],
    ]);
  });

  it("the open's listing and a poll's, mapped at once, leave each photo in the list once", async () => {
    const many = engineDoc(paths(2500));
    const replies: ReturnType<typeof deferred<unknown>>[] = [];
    fake = staleShell(
      () => {
        const reply = deferred<unknown>();
        replies.push(reply);
        return reply.promise;
      },
      { scan_folder_fast: () => [], load_folder_metadata_edits: () => ({}) },
    );
    const h = harness((s) => {
      s.projects = [project("p", "/W", "e1", { photo_count: 2500 })];
      s.activeFolder = "/W";
    });
    // A poll of the scan and the open both ask; the two replies come in the other order.
    h.flow.watchEngineScan("/W", "e1");
    await vi.waitFor(() => expect(replies.length).toBeGreaterThan(0), { timeout: 3000 });
    const opened = h.flow.loadFolder("/W", "e1", { silent: true });
    await flush(40);
    replies[0]!.resolve(engineReply(200, many));
    await vi.waitFor(() => expect(replies).toHaveLength(2), { timeout: 3000 });
    replies[1]!.resolve(engineReply(200, many));
    expect(await opened).toBe(true);
    await vi.waitFor(() => expect(h.state.photos).toHaveLength(2500), { timeout: 3000 });
    await new Promise((done) => setTimeout(done, 100));
    expect(new Set(h.state.photos.map((p) => p.id)).size).toBe(2500);
    expect(h.state.photos).toHaveLength(2500);
  });

  it("gives the engine the values of a photo rated before the engine listed it", async () => {
    vi.useFakeTimers();
    fake = staleShell(() => engineReply(200, engineDoc(paths(2))));
    const h = harness((s) => {
      s.activeFolder = "/W";
      s.photos = paths(2).map((p) => scanned(p));
    });
    Object.assign(h.state.photos[0]!, { stars: 4, color_label: "Purple", rating_source: "manual", lastUserRatingMs: Date.now() });
    h.flow.watchEngineScan("/W", "e1");
    await vi.advanceTimersByTimeAsync(500);
    const sent = fake.callsOf("tavo_engine_request").filter((c) => c.method === "PATCH" && c.path === "/projects/e1/metadata");
    expect(sent.map((c) => [c.body.data[0].id, c.body.data[0].attributes])).toEqual([["a0", { rating: "4", label: "Purple" }]]);
  });
  // The reopen after a power cut: the desktop's stored ratings hold what the window showed,
  // the engine's listing lacks some of them (their sends were cut off). Each one it lacks is
  // given to the engine; one it holds (in another spelling too) is not sent again.
  it.each([
    ["when the engine listed the shoot before the open", true],
    ["when the engine lists it only at the scan's first poll", false],
  ])("gives the engine every stored rating its listing lacks %s", async (_, listedFirst) => {
    vi.useFakeTimers();
    const stored = [
      scanned(`/W/IMG_0.JPG`, { stars: 4, color_label: "Yellow", rating_source: "manual" }),
      scanned(`/W/IMG_1.JPG`, { stars: 2, color_label: "Red", rating_source: "manual" }),
      scanned(`/W/IMG_2.JPG`, { stars: 0, color_label: "None", rating_source: "" }),
    ];
    let listings = 0;
    fake = staleShell(
      () => {
        listings++;
        if (!listedFirst && listings === 1) return engineReply(200, { data: [], included: [] });
        return engineReply(200, engineDoc(paths(3), (i) => [{ rating: 0 }, { rating: 2, color: "red" }, { rating: 3 }][i]!));
      },
      { scan_folder_fast: () => stored.map((p) => ({ ...p })), load_folder_metadata_edits: () => ({}) },
    );
    const h = harness((s) => (s.projects = [project("p", "/W", "e1", { photo_count: 3 })]));
    expect(await h.flow.loadFolder("/W", "e1", { silent: true, analyze: true })).toBe(true);
    await vi.advanceTimersByTimeAsync(5000);
    const sent = fake.callsOf("tavo_engine_request").filter((c) => c.method === "PATCH" && c.path === "/projects/e1/metadata");
    // Refused by this engine, so sent again and again: always that photo's values alone.
    expect(sent.length).toBeGreaterThan(0);
    expect(new Set(sent.map((c) => JSON.stringify([c.body.data[0].id, c.body.data[0].attributes])))).toEqual(
      new Set([JSON.stringify(["a0", { rating: "4", label: "Yellow" }])]),
    );
    expect(h.state.photos.map((p) => [p.id, p.stars, p.color_label])).toEqual([
      ["IMG_0.JPG", 4, "Yellow"],
      ["IMG_1.JPG", 2, "Red"],
      ["IMG_2.JPG", 3, "None"],
    ]);
  });
});

describe("opening with the shell", () => {
  it("opens a folder of an engine project with the engine's photos and watches the scan on the root", async () => {
    vi.useFakeTimers();
    fake = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: engineRoutes({
        "GET /projects": engineReply(200, projectsDoc({ e1: "/W" })),
        "GET /projects/e1/assets": engineReply(200, assetsDoc(["/W/Day/A.JPG", "/W/Day/B.JPG", "/W/Other/C.JPG"], 1)),
      }),
      get_project_scene_similarities: () => null,
      scan_folder_fast: () => [],
      load_folder_metadata_edits: () => ({}),
    });
    const h = harness((s) => (s.projects = [project("p", "/W", "e1")]));
    expect(await h.flow.openFolderInWorkspace("/W/Day", "cull")).toBe(true);
    expect(h.state.photos.map((p) => p.file_name).sort()).toEqual(["A.JPG", "B.JPG"]);
    expect(h.toasts).toEqual(['Đã tải 2 ảnh từ "Day"']);
    expect(h.flow.isScanWatchRunning()).toBe(true);
    expect(fake.callsOf("load_folder_photos")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(400);
    // The watch follows the whole root: 1 of its 3 photos is assessed.
    expect(header()).toMatchObject({ hidden: false, name: "W", text: "1/3 (33%)" });
    h.flow.stopEngineScanWatch();
  });

  it("analyses again at start-up a folder whose analysis did not finish before quitting", async () => {
    const { createShell } = await import("../../src/app/shell");
    localStorage.setItem(KEYS.pendingAnalysisFolder, "/P/Day1");
    fake = shellWithScans(
      { "/P/Day1": [scanned("/P/Day1/a.JPG")] },
      {
        get_projects: () => [{ id: "p", name: "P", root_folder: "/P" }],
        list_system_volumes: () => [],
        refresh_project_disk_counts: () => [],
        load_folder_photos: () => [{ id: "a.JPG", file_name: "a.JPG", green_sharpness: 3 }],
      },
    );
    const state = createAppState();
    let flow: ReturnType<typeof createFolderFlow> | null = null;
    const shell = createShell({
      state,
      actions: {
        startScanWatch: (folder, id) => flow?.watchEngineScan(folder, id),
        runLocalAnalysis: (folder) => void flow?.startLocalAnalysis(folder),
        isScanWatchRunning: () => flow?.isScanWatchRunning() ?? false,
      },
    });
    flow = createFolderFlow({ state, changed: shell.store.changed, showToast: shell.showToast });
    await shell.loadInitialData();
    await flush(40);
    expect(fake.callsOf("load_folder_photos")).toEqual([expect.objectContaining({ folderPath: "/P/Day1", fresh: false })]);
    expect(localStorage.getItem(KEYS.pendingAnalysisFolder)).toBeNull();
    // The result waits in the page's cache until the folder is opened.
    await flow.loadFolder("/P/Day1", "", { analyze: true, silent: true });
    expect(fake.callsOf("load_folder_photos")).toHaveLength(1);
    expect(state.photos[0]!.green_sharpness).toBe(3);
  });
});

describe("header progress", () => {
  it.each([
    [150, "100%"],
    [-5, "0%"],
    [42.5, "42.5%"],
    [Number.NaN, "0%"],
  ])("keeps the bar at %s within 0 and 100 (%s), and hiding keeps the last texts", (percent, width) => {
    const h = harness();
    h.flow.setHeaderProgress(true, "Lễ cưới", "3/4 (75%)", percent);
    expect(header()).toEqual({ hidden: false, name: "Lễ cưới", text: "3/4 (75%)", bar: width });
    expect(document.getElementById("header-analyze-progress")!.getAttribute("title")).toBe("Lễ cưới");
    h.flow.setHeaderProgress(false);
    expect(header()).toMatchObject({ hidden: true, name: "Lễ cưới", text: "3/4 (75%)" });
  });
});
