// The cull toolbar and the spray can as a photographer uses them: clicks on the real toolbar
// over the real shell, cull workspace and ratings, with the desktop scripted by the fake shell.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CullWorkspace } from "../../src/cull/cullWorkspace";
import type { Shell } from "../../src/app/shell";
import type { AppState } from "../../src/core/state";
import type { Ratings } from "../../src/cull/ratings";
import { createCullToolbar, timeGapSliderIndex, type CullToolbar } from "../../src/cull/cullToolbar";
import { createSprayCan } from "../../src/cull/sprayCan";
import { loadPersistedUiState } from "../../src/core/storage";
import type { Photo } from "../../src/core/types";
import { cullPhoto, mountCull, type CullHarness } from "../support/cullHarness";
import type { FakeShell } from "../support/fakeShell";
import { loadSkeleton } from "../support/shellDom";

const photo = cullPhoto;

let h: CullHarness;
let state: AppState;
let shell: Shell;
let cull: CullWorkspace;
let ratings: Ratings;
let fake: FakeShell;
let toasts: string[];
let toolbar: CullToolbar;
let sprayCan: ReturnType<typeof createSprayCan>;
let sprayDone: Promise<void> | undefined;
let indexCalls: string[];
let projectRoot = "/s";
let opened: { folder: string; preserveCullFilters: boolean; initialSubfolderFilter?: string[] }[] = [];

const flush = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
};

function setUp(photos: Photo[], view: AppState["cullViewMode"] = "loupe", handlers: Record<string, (args: any) => unknown> = {}) {
  h = mountCull(photos, view, handlers, { renderCullToolbar: () => toolbar.renderCullToolbar() });
  ({ state, shell, cull, ratings, fake, toasts } = h);
  sprayCan = createSprayCan({
    state,
    filteredPhotos: () => shell.filteredPhotos(),
    shownPhotosAreLoaded: () => shell.shownPhotosAreLoaded(),
    rateEachPhoto: ratings.rateEachPhoto,
    changed: (...fields) => shell.store.changed(...fields),
    showToast: (t) => toasts.push(t),
  });
  indexCalls = [];
  toolbar = createCullToolbar({
    state,
    changed: (...fields) => shell.store.changed(...fields),
    showToast: (t) => toasts.push(t),
    filteredPhotos: () => shell.filteredPhotos(),
    loadEyeIndex: () => indexCalls.push("eyes"),
    loadExposureIndex: () => indexCalls.push("exposure"),
    loadPeopleIndex: () => indexCalls.push("people"),
    listSubfolders: () => indexCalls.push("subfolders"),
    applySprayCan: () => void (sprayDone = sprayCan.applySprayCan()),
    projectRoot: () => projectRoot,
    openFolder: async (folder, options) => {
      opened.push({ folder, ...options });
      return true;
    },
  });
  h.views.renderCullToolbar = () => toolbar.renderCullToolbar();
  toolbar.bindCullToolbar();
  shell.store.invalidate();
}

function key(k: string, init: KeyboardEventInit = {}) {
  shell.handleKeyDown(new KeyboardEvent("keydown", { key: k, ...init }));
}

const byId = (id: string) => state.photos.find((p) => p.id === id)!;
const saves = () => fake.callsOf("save_photo_rating");
const q = (sel: string) => document.querySelector<HTMLElement>(sel);

beforeEach(() => loadSkeleton());
afterEach(() => {
  fake.uninstall();
  localStorage.clear();
});

const photos = (n: number) => Array.from({ length: n }, (_, i) => photo(`p${i}`, Math.floor(i / 3) + 1));

const click = (sel: string) => {
  const el = q(sel);
  if (!el) throw new Error(`nothing at ${sel}`);
  el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
};
const shownIds = () => shell.filteredPhotos().map((p) => p.id);
const scored = (id: string, scene: number, extra: Partial<Photo> = {}) => photo(id, scene, { overall_cull_score: 0.5, green_sharpness: 0.5, ...extra });

describe("filter menus", () => {
  it("opens a menu with counts over all open photos, filters by a value, and clears the section from its head", () => {
    setUp([photo("p1", 1, { stars: 3 }), photo("p2", 1, { stars: 3 }), photo("p3", 2, { stars: 5 }), photo("p4", 2)]);
    click('[data-filter-menu="stars"]');
    expect(state.openFilterMenu).toBe("stars");
    expect(q(".ps-dd-panel.ps-dd-stars")).not.toBeNull();
    const count = (v: number) => q(`[data-filter-section="stars"][data-filter-value="${v}"] .ps-dd-count`)!.textContent;
    expect([count(5), count(3), count(0)]).toEqual(["1", "2", "1"]);
    click('[data-filter-section="stars"][data-filter-value="3"]');
    expect(state.cullFilters.stars).toEqual([3]);
    expect(shownIds()).toEqual(["p1", "p2"]);
    // Counts still cover every open photo, not only the shown ones.
    expect(count(5)).toBe("1");
    expect(q('[data-filter-menu="stars"] em')!.textContent).toBe("1");
    click('[data-filter-section="stars"][data-filter-value="5"]');
    expect(shownIds()).toEqual(["p1", "p2", "p3"]);
    click('[data-filter-clear="stars"]');
    expect(state.cullFilters.stars).toEqual([]);
    expect(shownIds()).toHaveLength(4);
  });

  it.each<[string, boolean, string[]]>([
    ["opening the stars menu", false, ['[data-filter-menu="stars"]']],
    ["a star value in the menu", true, ['[data-filter-menu="stars"]', '[data-filter-section="stars"][data-filter-value="3"]']],
    ["the auto-advance switch", false, ["#btn-toggle-auto-advance-tb"]],
    ["hiding the filter row", false, ["[data-filter-bar-toggle]"]],
    ["the inspector switch", true, ["#btn-toggle-cull-inspector"]],
    ["the scene grouping switch", true, ["#btn-toggle-scene-grouping"]],
  ])("%s draws the photos again: %s", (_name, drawsPhotos, clicks) => {
    setUp([photo("p1", 1, { stars: 3 }), photo("p2", 2, { stars: 5 })]);
    const before = h.renders;
    for (const sel of clicks) click(sel);
    expect(h.renders > before).toBe(drawsPhotos);
  });

  it("an open menu's counts follow a rating made with the keys", () => {
    setUp([photo("p1", 1, { stars: 3 }), photo("p2", 1, { stars: 3 }), photo("p3", 2, { stars: 5 })]);
    state.selectedPhotoId = "p1";
    state.selectedPhotoIds = ["p1"];
    click('[data-filter-menu="stars"]');
    const count = (v: number) => q(`[data-filter-section="stars"][data-filter-value="${v}"] .ps-dd-count`)?.textContent;
    expect([count(5), count(3)]).toEqual(["1", "2"]);
    key("5");
    expect(byId("p1").stars).toBe(5);
    expect(state.openFilterMenu).toBe("stars");
    expect([count(5), count(3)]).toEqual(["2", "1"]);
  });

  it("clears every filter and the client codes with one click, and says so", () => {
    setUp([photo("p1", 1, { color_label: "Red" }), photo("p2", 1)]);
    state.clientFilterCodes = ["9999"];
    state.clientRawText = "9999";
    state.cullFilters.colors = ["Red"];
    state.cullFilters.focusLevel = 4;
    state.filterVersion++;
    shell.store.invalidate();
    expect(q("[data-filter-bar-toggle]")!.classList.contains("has-dot")).toBe(true);
    click("#btn-cull-reset-filter");
    expect(state.cullFilters.colors).toEqual([]);
    expect(state.cullFilters.focusLevel).toBe(0);
    expect(state.clientFilterCodes).toEqual([]);
    expect(state.clientRawText).toBe("");
    expect(toasts.at(-1)).toBe("Đã xóa toàn bộ bộ lọc");
    expect(q("#btn-cull-reset-filter")).toBeNull();
    expect(shownIds()).toEqual(["p1", "p2"]);
  });

  it("hiding the focus section clears its level, mode, unscored switch and states, and is stored", () => {
    setUp([photo("p1", 1, { focus_score: 8 }), photo("p2", 1, { focus_score: 2 })]);
    Object.assign(state.cullFilters, { focusLevel: 5, focusMode: "exact", focusIncludeUnscored: true, focusIssues: ["soft"] });
    state.openFilterMenu = "sections";
    shell.store.invalidate();
    click('[data-filter-section-toggle="focus"]');
    expect(state.cullFilters).toMatchObject({ focusLevel: 0, focusMode: "above", focusIncludeUnscored: false, focusIssues: [] });
    expect(q('.ps-tb-filters [data-filter-menu="focus"]')).toBeNull();
    expect(loadPersistedUiState().cullFilterSections).toEqual({ focus: false });
    // A hidden-by-default section shown from the same menu gets its button.
    click('[data-filter-section-toggle="camera"]');
    expect(q('.ps-tb-filters [data-filter-menu="camera"]')).not.toBeNull();
  });

  it("focus score rows count the scored photos passing each level under the current mode", () => {
    setUp([photo("p1", 1, { focus_score: 8.4 }), photo("p2", 1, { focus_score: 3 }), photo("p3", 1, { focus_score: 14 }), photo("p4", 1)]);
    click('[data-filter-menu="focus"]');
    const count = (n: number) => q(`[data-focus-level="${n}"] .ps-dd-count`)!.textContent;
    expect([count(0), count(8), count(3), count(10)]).toEqual(["3", "2", "3", "1"]);
    click('[data-focus-mode="below"]');
    expect([count(8), count(3)]).toEqual(["2", "1"]);
    click('[data-focus-level="8"]');
    expect(shownIds()).toEqual(["p1", "p2"]);
    click("[data-focus-unscored]");
    expect(shownIds()).toEqual(["p1", "p2", "p4"]);
    expect(q("[data-focus-unscored] .ps-dd-count")!.textContent).toBe("1");
  });

  it("loads the index a menu needs when it opens, and closes on a press outside the toolbar", () => {
    setUp([photo("p1", 1)]);
    for (const id of ["eyes", "expression", "lookDown", "exposure", "people", "subfolder"]) {
      click(`[data-filter-menu="${id}"]`);
      expect(state.openFilterMenu).toBe(id);
    }
    expect(indexCalls).toEqual(["eyes", "eyes", "eyes", "exposure", "people", "subfolders"]);
    click('[data-filter-menu="subfolder"]');
    expect(state.openFilterMenu).toBeNull();
    click('[data-filter-menu="flags"]');
    document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    expect(state.openFilterMenu).toBeNull();
    expect(q("[data-dd-panel]")).toBeNull();
  });

  it("shows the RAW + JPG button for local pairs only, never for engine photos", () => {
    const pair = (engine: boolean) => {
      const extra = engine ? { engine_asset_id: "a" } : {};
      return [
        photo("r1", 1, { file_name: "r1.ARW", file_path: "/s/r1.ARW", stem: "r1", is_raw: true, ext: "ARW", ...extra }),
        photo("j1", 1, { file_name: "r1.JPG", file_path: "/s/r1.JPG", stem: "r1", ext: "JPG", ...extra }),
      ];
    };
    setUp(pair(false));
    expect(q('[data-filter-menu="rawJpeg"]')).not.toBeNull();
    click('[data-filter-menu="rawJpeg"]');
    expect(q("[data-dd-panel]")!.textContent).toContain("1 cặp RAW+JPG (không gộp file)");
    click('[data-raw-jpeg-mode="preferRaw"]');
    expect(state.cullFilters.rawJpeg).toEqual(["preferRaw"]);
    expect(shownIds()).toEqual(["r1"]);
    expect(state.openFilterMenu).toBeNull();
    fake.uninstall();
    setUp(pair(true));
    expect(q('[data-filter-menu="rawJpeg"]')).toBeNull();
  });

  it("splits people into key people (in 8 of 40 photos) and everyone else, numbering the unnamed", () => {
    setUp(Array.from({ length: 40 }, (_, i) => photo(`p${i}`, i + 1, { engine_asset_id: `a${i}` })));
    const person = (id: string, name: string, n: number) => ({ id, name, photoCount: n, assetIds: new Set(Array.from({ length: n }, (_, i) => `a${i}`)), faceUrls: [] });
    state.peopleIndex = { projectId: "proj", people: [person("x", "Lan", 8), person("y", "", 7)], assetMap: new Map() };
    click('[data-filter-menu="people"]');
    const panel = q("[data-dd-panel]")!.textContent!;
    expect(panel.indexOf("Người chính")).toBeLessThan(panel.indexOf("Lan"));
    expect(panel.indexOf("Mọi người khác")).toBeGreaterThan(panel.indexOf("Lan"));
    expect(panel.indexOf("Người 2")).toBeGreaterThan(panel.indexOf("Mọi người khác"));
    expect(document.querySelectorAll('[data-filter-value="x"] .ps-person-ticks i')).toHaveLength(8);
  });
});

describe("where the toolbar shows", () => {
  it("shows the full row in cull, only the filters and a count in export while it takes the filtered photos, nothing elsewhere", () => {
    setUp([photo("p1", 1, { stars: 2 }), photo("p2", 1), photo("p3", 2)]);
    expect(q("#cull-top-toolbar")!.hidden).toBe(false);
    expect(q("#tavo-editor-shell")!.classList.contains("has-cull-toolbar")).toBe(true);
    state.cullFilters.stars = [2];
    state.filterVersion++;
    shell.switchWorkspace("export");
    shell.store.invalidate();
    expect(q("#cull-top-toolbar [data-cull-view]")).toBeNull();
    expect(q(".ps-tb-count")!.textContent).toBe("1 / 3 ảnh");
    // Hidden-by-default sections are all offered here.
    expect(q('#cull-top-toolbar [data-filter-menu="lens"]')).not.toBeNull();
    expect(q("#tavo-fullpage-workspace")!.classList.contains("has-cull-toolbar")).toBe(true);
    state.exportSource = "selection";
    state.selectedPhotoIds = ["p1"];
    shell.store.invalidate();
    expect(q("#cull-top-toolbar")!.hidden).toBe(true);
    expect(q("#cull-top-toolbar")!.innerHTML).toBe("");
    shell.switchWorkspace("dashboard");
    shell.store.invalidate();
    expect(q("#cull-top-toolbar")!.hidden).toBe(true);
    expect(q("#tavo-editor-shell")!.classList.contains("has-cull-toolbar")).toBe(false);
  });
});

describe("the subfolder filter", () => {
  const inFolders = () => [
    photo("p1", 1, { file_path: "/s/Ceremony/p1.JPG" }),
    photo("p2", 1, { file_path: "/s/Ceremony/p2.JPG" }),
    photo("p3", 2, { file_path: "/s/Party/p3.JPG" }),
    photo("p4", 3, { file_path: "/s/p4.JPG" }),
  ];

  it("at the project root, filters by the chosen subfolders and counts them on the button", () => {
    projectRoot = "/s";
    opened = [];
    setUp(inFolders());
    click('[data-filter-menu="subfolder"]');
    expect(q('[data-subfolder-toggle="."]')!.textContent).toContain("Ảnh tại thư mục gốc");
    click('[data-subfolder-toggle="Ceremony"]');
    expect(shownIds()).toEqual(["p1", "p2"]);
    click('[data-subfolder-toggle="."]');
    expect(shownIds()).toEqual(["p1", "p2", "p4"]);
    expect(q('[data-filter-menu="subfolder"] em')!.textContent).toBe("2");
    click("[data-subfolder-all]");
    expect(shownIds()).toHaveLength(4);
    expect(opened).toEqual([]);
  });

  it("inside a subfolder, opens the other subfolder itself or the root with the selection", () => {
    projectRoot = "/s";
    opened = [];
    setUp(inFolders().slice(0, 2));
    state.activeFolder = "/s/Ceremony";
    state.treeChildrenByPath = { "/s": [{ path: "/s/Ceremony", name: "Ceremony" }, { path: "/s/Party", name: "Party" }] };
    shell.store.invalidate();
    click('[data-filter-menu="subfolder"]');
    // Ceremony is the effective selection; adding Party opens the root filtered to both.
    click('[data-subfolder-toggle="Party"]');
    expect(opened.at(-1)).toEqual({ folder: "/s", preserveCullFilters: true, initialSubfolderFilter: ["Ceremony", "Party"] });
    click('[data-filter-menu="subfolder"]');
    // Dropping Ceremony leaves nothing: the root opens unfiltered.
    click('[data-subfolder-toggle="Ceremony"]');
    expect(opened.at(-1)).toEqual({ folder: "/s", preserveCullFilters: true, initialSubfolderFilter: undefined });
    click('[data-filter-menu="subfolder"]');
    click("[data-subfolder-all]");
    expect(opened.at(-1)).toEqual({ folder: "/s", preserveCullFilters: true });
    projectRoot = "/s";
  });
});

describe("sort and scene grouping", () => {
  it("a direction click on another order makes it current with its own direction, a second click flips it", () => {
    setUp([photo("p1", 1, { file_name: "b.JPG" }), photo("p2", 2, { file_name: "a.JPG" }), photo("p3", 3, { file_name: "c.JPG" })]);
    state.cullSortDirs = {};
    click('[data-filter-menu="sort"]');
    click('[data-sort-dir="filename"]');
    expect(state.cullSortOrder).toBe("filename");
    expect(state.cullSortDirs.filename ?? "asc").toBe("asc");
    click('[data-sort-dir="filename"]');
    expect(state.cullSortDirs.filename).toBe("desc");
    expect(shell.filteredPhotos().map((p) => p.file_name)).toEqual(["c.JPG", "b.JPG", "a.JPG"]);
    expect(loadPersistedUiState()).toMatchObject({ cullSortOrder: "filename", cullSortDirs: { filename: "desc" } });
    click('[data-sort-order="capture"]');
    expect(state.cullSortOrder).toBe("capture");
    expect(state.openFilterMenu).toBeNull();
  });

  it("reads a stored reversed capture order as capture time descending", () => {
    localStorage.setItem("tavo_cull_sort_order", JSON.stringify("capture_rev"));
    expect(loadPersistedUiState()).toMatchObject({ cullSortOrder: "capture", cullSortDirs: { capture: "desc" } });
  });

  it("stands the time slider at the gap's place in the list, and at 0 for a gap not in it", () => {
    expect(timeGapSliderIndex(45)).toBe(8);
    setUp([photo("p1", 1), photo("p2", 1)]);
    state.cullSceneGroupMode = "time";
    state.cullSceneTimeGapSec = 7;
    shell.store.invalidate();
    const slider = q("#cull-scene-similarity-slider") as HTMLInputElement;
    expect(slider.value).toBe("0");
    expect(state.cullSceneTimeGapSec).toBe(7);
    expect(q("#cull-scene-similarity-val")!.textContent).toBe("7 giây");
    slider.value = "8";
    slider.dispatchEvent(new Event("change", { bubbles: true }));
    expect(state.cullSceneTimeGapSec).toBe(45);
    expect(loadPersistedUiState().cullSceneTimeGapSec).toBe(45);
    expect(q("#cull-scene-similarity-val")!.textContent).toBe("45 giây");
    q("#cull-scene-similarity-slider")!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(state.cullSceneTimeGapSec).toBe(10);
  });

  it("moving the slider shows the value at once and regroups 60 ms after the last movement", () => {
    vi.useFakeTimers();
    try {
      setUp([photo("p1", 1), photo("p2", 1)]);
      const slider = q("#cull-scene-similarity-slider") as HTMLInputElement;
      const version = state.filterVersion;
      slider.value = "40";
      slider.dispatchEvent(new Event("input", { bubbles: true }));
      expect(q("#cull-scene-similarity-val")!.textContent).toBe("40%");
      expect(state.cullSceneSimilarity).toBe(40);
      vi.advanceTimersByTime(59);
      expect(state.filterVersion).toBe(version);
      vi.advanceTimersByTime(1);
      expect(state.filterVersion).toBeGreaterThan(version);
      // Only a release stores the value.
      expect(loadPersistedUiState().cullSceneSimilarity).toBe(75);
    } finally {
      vi.useRealTimers();
    }
  });

  it("turning grouping off disables the slider, hides the statistics and is stored", () => {
    setUp([photo("p1", 1), photo("p2", 1), photo("p3", 2)]);
    expect(q("#cull-scene-group-stat")!.textContent).toMatch(/cảnh · .* ảnh lẻ/);
    click("#btn-toggle-scene-grouping");
    expect(state.cullSceneGroupEnabled).toBe(false);
    expect((q("#cull-scene-similarity-slider") as HTMLInputElement).disabled).toBe(true);
    expect(q("#cull-scene-group-stat")).toBeNull();
    expect(loadPersistedUiState().cullSceneGroupEnabled).toBe(false);
  });
});

describe("the spray can", () => {
  it("names its safety snapshot in the English window's words", async () => {
    const list = Array.from({ length: 10 }, (_, i) => scored(`p${i}`, i + 1, { overall_cull_score: 0.9 - i * 0.01 }));
    setUp(list);
    state.uiLang = "en";
    click('[data-filter-menu="sprayCan"]');
    click("[data-spray-can-apply]");
    await sprayDone;
    await flush();
    expect(fake.callsOf("create_folder_history_snapshot")[0]).toMatchObject({ kind: "pre_batch", label: "Before Spray Can 10 photos" });
  });

  it("rates the photos in view as one undo step, with a snapshot first, and one undo restores them all", async () => {
    const list = Array.from({ length: 10 }, (_, i) => scored(`p${i}`, i + 1, { overall_cull_score: 0.9 - i * 0.01 }));
    list.push(photo("m1", 20, { rating_source: "manual", stars: 4, pick_flag: 1 }));
    setUp(list);
    click('[data-filter-menu="sprayCan"]');
    expect(q("[data-dd-panel]")!.textContent).toContain("Tự chấm sao và cờ cho 11 ảnh đang hiển thị");
    expect(q("[data-dd-panel]")!.textContent).toContain("1 ảnh đã chấm tay được giữ nguyên");
    click("[data-spray-can-apply]");
    await sprayDone;
    await flush();
    expect(fake.callsOf("create_folder_history_snapshot")[0]).toMatchObject({ kind: "pre_batch", label: "Trước khi Spray Can 10 ảnh" });
    expect(saves()).toHaveLength(10);
    expect(saves().every((s) => s.ratingSource === "auto")).toBe(true);
    // 11 eligible at 30 % → 3 picks, one of them the hand pick.
    expect(list.filter((p) => p.pick_flag === 1).map((p) => p.id)).toEqual(["p0", "p1", "m1"]);
    expect(byId("m1").stars).toBe(4);
    expect(toasts.at(-1)).toBe("Spray Can: chọn 2 ảnh, chấm 10 ảnh, giữ nguyên 1 ảnh đã chấm tay (Ctrl+Z để hoàn tác)");
    expect(state.openFilterMenu).toBeNull();
    expect(ratings.ratingHistory.undo).toHaveLength(1);
    key("z", { metaKey: true });
    expect(list.filter((p) => p.id !== "m1").every((p) => p.stars === 0 && p.pick_flag === 0)).toBe(true);
    // Redone, the ratings equal the plan, so applying it again changes nothing.
    key("z", { metaKey: true, shiftKey: true });
    expect(byId("p0")).toMatchObject({ stars: 5, pick_flag: 1 });
    click('[data-filter-menu="sprayCan"]');
    click("[data-spray-can-apply]");
    await sprayDone;
    expect(toasts.at(-1)).toBe("Spray Can: đánh giá đã đúng mục tiêu, không có gì thay đổi");
  });

  it("says the analysis is missing and changes nothing when every photo in view is rated by hand", async () => {
    setUp([scored("p1", 1, { rating_source: "manual", stars: 2 }), photo("p2", 2)]);
    click('[data-filter-menu="sprayCan"]');
    click("[data-spray-can-apply]");
    await sprayDone;
    expect(toasts.at(-1)).toBe("Chưa có ảnh nào đang hiển thị được chấm điểm nét và mắt. Hãy đợi phân tích xong.");
    expect(saves()).toHaveLength(0);
    expect(ratings.ratingHistory.undo).toHaveLength(0);
  });

  it("plans a RAW+JPEG pair once: the hand-rated JPEG stands for it and the RAW keeps its values", async () => {
    const raw = scored("r1", 1, { file_name: "r1.ARW", file_path: "/s/r1.ARW", stem: "r1", is_raw: true, ext: "ARW" });
    const jpg = scored("j1", 1, { file_name: "r1.JPG", file_path: "/s/r1.JPG", stem: "r1", ext: "JPG", rating_source: "manual", stars: 1 });
    const other = scored("p2", 2, { capture_timestamp_ms: raw.capture_timestamp_ms! + 5000 });
    setUp([raw, jpg, other]);
    click('[data-filter-menu="sprayCan"]');
    click("[data-spray-can-apply]");
    await sprayDone;
    expect(saves().map((s) => s.photoId ?? s.photo_id)).toEqual(["p2"]);
    expect(raw.stars).toBe(0);
    expect(fake.callsOf("create_folder_history_snapshot")).toHaveLength(0);
  });

  it("does nothing while a folder loads, and a failed save puts that one photo back and names it", async () => {
    const list = Array.from({ length: 3 }, (_, i) => scored(`p${i}`, i + 1, { overall_cull_score: 0.9 - i * 0.1 }));
    setUp(list, "loupe", {
      save_photo_rating: (args) => (args.photoId === "p1" ? Promise.reject("disk full") : { ok: true }),
    });
    state.isLoadingFolder = true;
    await sprayCan.applySprayCan();
    expect(saves()).toHaveLength(0);
    expect(toasts).toEqual([]);
    state.isLoadingFolder = false;
    const before = h.renders;
    await sprayCan.applySprayCan();
    await flush();
    expect(saves().map((s) => s.photoId)).toEqual(["p0", "p1", "p2"]);
    expect(byId("p0")).toMatchObject({ stars: 5, pick_flag: 1 });
    expect(byId("p1")).toMatchObject({ stars: 0, pick_flag: 0 });
    expect(toasts.some((t) => t.includes("Lỗi lưu đánh giá") && t.includes("p1") && t.includes("disk full"))).toBe(true);
    // Rendered once for the batch and again after the failed photo reverted.
    expect(h.renders - before).toBeGreaterThanOrEqual(2);
  });

  it("stores the strictness and the valid pick target from the menu", () => {
    setUp([scored("p1", 1)]);
    click('[data-filter-menu="sprayCan"]');
    click('[data-spray-strictness="strict"]');
    expect(state.sprayCanStrictness).toBe("strict");
    expect(q('[data-spray-strictness="strict"]')!.classList.contains("is-active")).toBe(true);
    const slider = q("#spray-can-target") as HTMLInputElement;
    slider.value = "45";
    slider.dispatchEvent(new Event("input", { bubbles: true }));
    expect(q("#spray-can-target-val")!.textContent).toBe("45%");
    expect(loadPersistedUiState()).toMatchObject({ sprayCanStrictness: "strict", sprayCanTargetPct: 45 });
  });
});
