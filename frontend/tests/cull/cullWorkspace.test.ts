import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createCullWorkspace, listSizes, type CullWorkspace } from "../../src/cull/cullWorkspace";
import { createShell, type Shell } from "../../src/app/shell";
import { createStageView, type StageView } from "../../src/cull/stageView";
import { createAppState, type AppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";
import { loadSkeleton } from "../support/shellDom";
import fc from "fast-check";

function photo(id: string, scene: number, extra: Partial<Photo> = {}): Photo {
  return {
    id,
    file_name: `${id}.JPG`,
    file_path: `/s/${id}.JPG`,
    rotation: 1,
    width: 6000,
    height: 4000,
    stars: 0,
    pick_flag: 0,
    color_label: "None",
    burst_group_id: scene,
    capture_timestamp_ms: 1_700_000_000_000 + Number(id.replace(/\D/g, "")) * 1000,
    ...extra,
  };
}

let state: AppState;
let shell: Shell;
let cull: CullWorkspace;
let stageView: StageView;
let shown: string[];
let toasts: string[];
let renders: number;

function setUp(photos: Photo[], view: AppState["cullViewMode"] = "scenes") {
  state = createAppState();
  state.activeWorkspace = "cull";
  state.activeFolder = "/s";
  state.cullSortOrder = "capture";
  state.photos = photos;
  state.cullViewMode = view;
  state.selectedPhotoId = photos[0]?.id ?? "";
  shown = [];
  toasts = [];
  renders = 0;
  const stage = {
    hasPhoto: false,
    currentSourceKey: null as string | null,
    loadPhotoSource(_source: unknown, key?: string | null) {
      shown.push(String(key));
      stage.hasPhoto = true;
      stage.currentSourceKey = key ?? null;
    },
    clearPhoto() {
      stage.hasPhoto = false;
    },
    releaseHighResTextures: vi.fn(),
    setViewportToggles: vi.fn(),
    updateRecipeUniforms: vi.fn(),
  };
  const decoder = {
    previewUrl: (p: Photo | null | undefined) => (p ? `http://x/${p.id}.jpg` : ""),
    decodeSource: vi.fn(async () => null),
    loadPreview: vi.fn(),
    loadFullResolution: vi.fn(async () => null),
    cancelFullResolution: vi.fn(),
    prefetchAround: vi.fn(),
    wasScaled: () => false,
  };
  stageView = createStageView({
    state,
    stage,
    decoder: decoder as any,
    filteredPhotos: () => shell.filteredPhotos(),
    showToast: (t) => toasts.push(t),
    changed: (...fields) => shell.store.changed(...fields),
    loadImageElement: async (url) => ({ width: 600, height: 400, src: url }) as unknown as HTMLImageElement,
    loadAssetFaces: async () => [],
  });
  cull = createCullWorkspace({
    state,
    stageView,
    cards: { thumbUrl: decoder.previewUrl, previewUrl: decoder.previewUrl },
    filteredPhotos: () => shell.filteredPhotos(),
    changed: (...fields) => shell.store.changed(...fields),
    showToast: (t) => toasts.push(t),
  });
  shell = createShell({
    state,
    views: {
      renderCull: () => {
        renders++;
        cull.renderCull();
      },
      destroyVirtualLists: () => cull.destroyVirtualLists(),
    },
    actions: { stepPhoto: cull.stepPhoto, stepScene: cull.stepScene },
  });
  cull.install();
  shell.store.invalidate();
}

const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const all = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];
const click = (el: Element | null, init: MouseEventInit = {}) => el!.dispatchEvent(new MouseEvent("click", { bubbles: true, ...init }));
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => loadSkeleton());
afterEach(() => localStorage.clear());

const tenPhotos = () => Array.from({ length: 10 }, (_, i) => photo(`p${i}`, Math.floor(i / 3) + 1));

describe("selecting photos", () => {
  it("selects a range with Shift, toggles with Cmd, and keeps the last selected photo", () => {
    setUp(tenPhotos(), "loupe");
    cull.selectPhoto("p2");
    cull.handlePhotoClick("p5", { shiftKey: true });
    expect(state.selectedPhotoIds).toEqual(["p2", "p3", "p4", "p5"]);
    cull.handlePhotoClick("p4", { metaKey: true });
    expect(state.selectedPhotoIds).toEqual(["p2", "p3", "p5"]);
    cull.handlePhotoClick("p4", { ctrlKey: true });
    expect(state.selectedPhotoIds).toEqual(["p2", "p3", "p5", "p4"]);
    expect(all(".ps-vfilm-item.is-multi").map((el) => el.dataset.photoId)).toEqual(["p3", "p4", "p5"]);
    state.selectedPhotoIds = ["p2"];
    cull.handlePhotoClick("p2", { metaKey: true });
    expect(state.selectedPhotoIds).toEqual(["p2"]);
    // A plain click makes the clicked photo the only one.
    cull.handlePhotoClick("p7", {});
    expect(state.selectedPhotoIds).toEqual(["p7"]);
    expect(state.selectedPhotoId).toBe("p7");
  });

  it("clamps photo steps at the ends and scene steps at the last scene's lead photo", () => {
    setUp(tenPhotos(), "loupe");
    cull.stepPhoto(-1);
    expect(state.selectedPhotoId).toBe("p0");
    cull.selectPhoto("p9");
    cull.stepPhoto(1);
    expect(state.selectedPhotoId).toBe("p9");
    cull.stepScene(1);
    expect(state.selectedPhotoId).toBe("p9");
    cull.selectPhoto("p8");
    cull.stepScene(1);
    expect(state.selectedPhotoId).toBe("p9");
    cull.stepScene(-1);
    expect(state.selectedPhotoId).toBe("p6");
  });

  it("jumps to a scene's AI-ranked first photo even when it is not the scene's first", () => {
    const photos = tenPhotos();
    photos[4]!.distill_rank = 0;
    photos[3]!.distill_rank = 1;
    setUp(photos, "scenes");
    state.canvasZoom = 3;
    click(q('.ps-scene-card[data-scene-jump="2"]'));
    expect(state.selectedPhotoId).toBe("p4");
    expect(state.selectedPhotoIds).toEqual(["p4"]);
    expect(state.canvasZoom).toBe(1);
    // Shift on a scene card selects from the active photo through that scene.
    click(q('.ps-scene-card[data-scene-jump="3"]'), { shiftKey: true });
    expect(state.selectedPhotoIds).toEqual(["p4", "p5", "p6", "p7", "p8"]);
    click(q('.ps-scene-card[data-scene-jump="3"]'), { metaKey: true });
    expect(state.selectedPhotoIds).toEqual(["p4", "p5"]);
  });

  it("selects every shown photo and clears the selection with a notice", () => {
    setUp(tenPhotos(), "grid");
    cull.selectAllShownPhotos();
    expect(state.selectedPhotoIds.length).toBe(10);
    expect(toasts.at(-1)).toBe("Đã chọn 10 ảnh (Esc để bỏ chọn)");
    expect(cull.clearPhotoSelection()).toBe(true);
    expect(toasts.at(-1)).toBe("Đã bỏ chọn");
    expect(cull.clearPhotoSelection()).toBe(false);
  });
});

describe("following the active photo in place", () => {
  it("moves the marks and the stage in scenes view without drawing the workspace again", async () => {
    setUp(tenPhotos(), "scenes");
    await flush();
    const sidebar = q("#tavo-preset-bar")!.firstElementChild;
    const before = renders;
    cull.stepPhoto(1);
    await flush();
    expect(renders).toBe(before);
    expect(q("#tavo-preset-bar")!.firstElementChild).toBe(sidebar);
    expect(all("#cull-scenes-left-scroll .is-selected").map((el) => el.dataset.photoId)).toEqual(["p1"]);
    // Into the next scene: the strip is refilled with that scene and its card is selected.
    cull.stepPhoto(2);
    await flush();
    expect(renders).toBe(before);
    expect(q("#cull-scenes-left-scroll")!.dataset.sceneId).toBe("2");
    expect(all("#cull-scenes-left-scroll .ps-vfilm-item").map((el) => el.dataset.photoId)).toEqual(["p3", "p4", "p5"]);
    expect(all(".ps-scene-card.is-selected").map((el) => el.dataset.sceneCard)).toEqual(["2"]);
    expect(shown.at(-1)).toBe("/s/p3.JPG@r1");
    expect(q(".ps-bottom-rating-bar")!.dataset.photoId).toBe("p3");
  });

  it("moves the selected card of the grid in place and opens a double-clicked cell in scenes view", () => {
    setUp(tenPhotos(), "grid");
    expect(q("#tavo-photo-stage-box")!.hidden).toBe(true);
    const before = renders;
    click(q('.tavo-grid-photo-card[data-select-photo="p4"]'));
    expect(renders).toBe(before);
    expect(all(".tavo-grid-photo-card.is-selected").map((el) => el.dataset.selectPhoto)).toEqual(["p4"]);
    state.canvasZoom = 2;
    q('.tavo-grid-photo-card[data-select-photo="p6"]')!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(state.cullViewMode).toBe("scenes");
    expect(state.selectedPhotoId).toBe("p6");
    expect(state.canvasZoom).toBe(1);
    expect(q("#tavo-photo-stage-box")!.hidden).toBe(false);
  });
});

describe("refreshing the side panels after new results", () => {
  it("redraws the scene list and strip for regrouped photos without a full draw, keeping the active photo", () => {
    setUp(tenPhotos(), "scenes");
    cull.selectPhoto("p4");
    expect(all(".ps-scene-card").length).toBe(4);
    const before = renders;
    for (const p of state.photos) p.burst_group_id = Number(p.id.slice(1)) < 5 ? 1 : 2;
    state.filterVersion++;
    cull.refreshCullSidePanels();
    expect(renders).toBe(before);
    expect(all(".ps-scene-card").map((el) => el.dataset.sceneCard)).toEqual(["1", "2"]);
    expect(all("#cull-scenes-left-scroll .ps-vfilm-item").map((el) => el.dataset.photoId)).toEqual(["p0", "p1", "p2", "p3", "p4"]);
    expect(q("#cull-scenes-left-scroll .is-selected")!.dataset.photoId).toBe("p4");
  });
});

describe("the compare board", () => {
  it("shows a survey of the selected photos and takes one out with its remove button", () => {
    setUp(tenPhotos(), "compare");
    cull.handlePhotoClick("p2", { shiftKey: true });
    expect(all(".tavo-multiview-card").length).toBe(3);
    expect(q(".tavo-multiview-board")!.classList.contains("is-survey")).toBe(true);
    click(q('[data-survey-remove="p0"]'));
    expect(state.selectedPhotoIds).toEqual(["p1", "p2"]);
    expect(state.selectedPhotoId).toBe("p1");
    expect(all(".tavo-multiview-card").length).toBe(2);
  });

  it("pins the previous photo as reference when the active photo changes, and a pin button pins its photo", () => {
    setUp(tenPhotos(), "compare");
    expect(all(".tavo-multiview-card").map((el) => el.dataset.selectPhoto)).toEqual(["p0", "p1"]);
    click(q('.tavo-multiview-card[data-select-photo="p1"]'));
    expect(state.comparePhotoId).toBe("p0");
    expect(all(".tavo-multiview-card").map((el) => el.dataset.selectPhoto)).toEqual(["p1", "p0"]);
    click(q('[data-pin-compare="p0"]'));
    expect(toasts.at(-1)).toBe("Đã ghim p0 làm ảnh đối chiếu (B)");
  });

  it("resets a zoomed board on a double click and opens the photo in scenes view otherwise", () => {
    setUp(tenPhotos(), "compare");
    state.canvasZoom = 2;
    const reference = () => q('.tavo-multiview-card[data-select-photo="p1"]')!;
    reference().dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(state.canvasZoom).toBe(1);
    expect(state.cullViewMode).toBe("compare");
    reference().dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(state.cullViewMode).toBe("scenes");
    expect(state.selectedPhotoId).toBe("p1");
  });
});

describe("controls and the inspector", () => {
  it("resets every filter from the empty state", () => {
    setUp(tenPhotos(), "scenes");
    state.cullFilters.stars = [5];
    state.clientFilterCodes = ["9999"];
    shell.store.invalidate();
    expect(q(".tavo-cull-empty-title")!.textContent).toBe("Không có ảnh nào khớp với bộ lọc");
    click(q("#btn-empty-reset-filter"));
    expect(state.cullFilters.stars).toEqual([]);
    expect(state.clientFilterCodes).toEqual([]);
    expect(toasts.at(-1)).toBe("Đã xóa toàn bộ bộ lọc");
    expect(all(".ps-vfilm-item").length).toBe(3);
  });

  it("keeps the close-ups' zoom within 1 and 5 from the buttons", () => {
    setUp([photo("p1", 1, { faces: [{ w_norm: 0.05 }] })], "scenes");
    state.closeupZoom = 1.15;
    click(q("#btn-closeup-zoom-out"));
    expect(state.closeupZoom).toBe(1);
    state.closeupZoom = 4.9;
    click(q("#btn-closeup-zoom-in"));
    expect(state.closeupZoom).toBe(5);
    expect(q("#closeup-zoom-readout")!.textContent).toBe("500%");
    expect(q(".tavo-cull-closeup-img")!.style.width).toBe(`${Math.round(8.8 * (5 / 2.2) * 100 * 100) / 100}%`);
  });

  it("treats a 2-pixel drag on a close-up as a click that zooms the stage onto that face", () => {
    setUp([photo("p1", 1, { faces: [{ w_norm: 0.2 }, { x_norm: 0.6, w_norm: 0.05 }] })], "scenes");
    const box = all(".tavo-cull-closeup-box")[1];
    const pointer = (type: string, x: number) => box!.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1, clientX: x, clientY: 10 }));
    pointer("pointerdown", 10);
    pointer("pointermove", 12);
    pointer("pointerup", 12);
    expect(state.focusedFaceIdx).toBe(1);
    expect(state.canvasZoom).toBe(4);
    // A longer drag pans the box instead.
    const first = all(".tavo-cull-closeup-box")[0];
    first!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerId: 2, clientX: 0, clientY: 0 }));
    first!.dispatchEvent(new PointerEvent("pointermove", { bubbles: true, pointerId: 2, clientX: 20, clientY: -7 }));
    first!.dispatchEvent(new PointerEvent("pointerup", { bubbles: true, pointerId: 2, clientX: 20, clientY: -7 }));
    expect([first!.dataset.panX, first!.dataset.panY]).toEqual(["20", "-7"]);
    expect(state.focusedFaceIdx).toBe(1);
  });

  it("keeps the close-ups' pans when the active photo's overlays are refreshed after a rating", () => {
    setUp([photo("p1", 1, { faces: [{ w_norm: 0.1 }] }), photo("p2", 1, { faces: [{ w_norm: 0.1 }] })], "scenes");
    const box = q(".tavo-cull-closeup-box")!;
    box.dataset.panX = "15";
    box.dataset.panY = "-4";
    state.photos[0]!.stars = 4;
    cull.refreshActivePhotoOverlaysOnly();
    expect(q(".tavo-cull-closeup-box")).not.toBe(box);
    expect([q(".tavo-cull-closeup-box")!.dataset.panX, q(".tavo-cull-closeup-box")!.dataset.panY]).toEqual(["15", "-4"]);
    expect(q(".tavo-cull-closeup-img")!.style.transform).toContain("translate(15px, -4px)");
    expect(all(".ps-rate-star.is-on").length).toBe(4);
    cull.stepPhoto(1);
    expect(q(".tavo-cull-closeup-box")!.dataset.panX).toBe("0");
  });

  it("shows a crop of the photo preview, once, when the engine's face crop fails to load", () => {
    setUp([photo("p1", 1, { faces: [{ face_crop_url: "http://e/crop.jpg", w_norm: 0.05, left_eye_x: 0.3, left_eye_y: 0.4, right_eye_x: 0.4, right_eye_y: 0.4 }] })], "scenes");
    const box = q(".tavo-cull-closeup-box")!;
    box.dataset.panX = "9";
    const img = box.querySelector("img")!;
    expect(img.className).toBe("tavo-cull-closeup-crop");
    img.dispatchEvent(new Event("error"));
    expect(box.dataset.directCrop).toBeUndefined();
    expect(img.className).toBe("tavo-cull-closeup-img");
    expect(img.getAttribute("src")).toBe("http://x/p1.jpg");
    expect(box.dataset.baseScale).toBe("8");
    expect(img.style.width).toBe("800%");
    expect(img.style.transform).toBe("translate(9px, 0px) translate(-35%, -40%)");
    img.setAttribute("src", "http://x/other.jpg");
    img.dispatchEvent(new Event("error"));
    expect(img.getAttribute("src")).toBe("http://x/other.jpg");
  });

  it("switches the inspector's tab and views from their buttons", () => {
    setUp(tenPhotos(), "scenes");
    click(q('[data-cull-right-tab="exif"]'));
    expect(state.cullRightTab).toBe("exif");
    expect(q("#cull-exif-editor-host")).not.toBeNull();
    const button = document.createElement("button");
    button.dataset.cullView = "grid";
    document.body.appendChild(button);
    click(button);
    expect(state.cullViewMode).toBe("grid");
    expect(q("#cull-scenes-grid-board .tavo-grid-photo-card")).not.toBeNull();
    const peaking = document.createElement("button");
    peaking.id = "btn-toggle-focus-peaking";
    document.body.appendChild(peaking);
    click(peaking);
    expect(state.focusPeaking).toBe(true);
    expect(state.cullViewMode).toBe("scenes");
  });
});

describe("list sizes", () => {
  it("sizes the lists by thumbnail size and file names", () => {
    expect(listSizes({ thumbSize: "large", showFilenames: true }).stripItemHeight).toBe(167);
    expect(listSizes({ thumbSize: "small", showFilenames: false })).toMatchObject({ sceneItemHeight: 90, stripItemHeight: 95, gridMinColumn: 180 });
    const medium = listSizes({ thumbSize: "medium", showFilenames: false });
    expect(medium.gridItemHeight(240)).toBe(160 + 38);
    expect(medium.gridItemHeight(120)).toBe(110 + 38);
    expect(listSizes({ thumbSize: "medium", showFilenames: true }).gridItemHeight(240)).toBe(160 + 56);
  });
});

describe("the filtered list", () => {
  it("reads the subfolder filter from the project root and recomputes only when what it depends on moves", async () => {
    const { memoFilteredPhotos } = await import("../../src/app/shell");
    const state = createAppState();
    state.projects = [{ id: "p", name: "W", root_folder: "/S/W", archived: false } as never];
    state.activeFolder = "/S/W/Day1";
    state.photos = [photo("a1", 1, { file_path: "/S/W/Day1/a1.JPG" }), photo("b2", 1, { file_path: "/S/W/Day1/Sub/b2.JPG" })];
    state.cullFilters.subfolder = ["Day1/Sub"];
    const filtered = memoFilteredPhotos();
    const first = filtered(state);
    expect(first.map((p) => p.id)).toEqual(["b2"]);
    expect(filtered(state)).toBe(first);
    // A rating changed in place is seen once the data version moves.
    state.cullFilters.subfolder = [];
    state.cullFilters.stars = [3];
    state.photos[0]!.stars = 3;
    expect(filtered(state).map((p) => p.id)).toEqual(["a1"]);
    state.photos[1]!.stars = 3;
    expect(filtered(state).map((p) => p.id)).toEqual(["a1"]);
    state.filterVersion++;
    expect(filtered(state).map((p) => p.id)).toEqual(["a1", "b2"]);
    // A people index that grows is a new input, even when it is the same map.
    state.cullFilters.stars = [];
    state.cullFilters.people = ["anna"];
    state.photos[0]!.engine_asset_id = "x1";
    state.photos[0]!.engine_project_id = "p1";
    const people = new Map<string, Set<string>>();
    state.peopleIndex = { projectId: "p1", people: [], assetMap: people };
    expect(filtered(state).map((p) => p.id)).toEqual([]);
    people.set("anna", new Set(["x1"]));
    expect(filtered(state).map((p) => p.id)).toEqual(["a1"]);
  });
});

describe("the filtered list kept in order after ratings", () => {
  // Scenes that interleave in time, equal capture times and names, and ranks that tie: the
  // list kept up to date rating by rating must be the one a fresh pass makes.
  const photoArb = fc.record({
    scene: fc.integer({ min: 1, max: 4 }),
    second: fc.integer({ min: 0, max: 6 }),
    name: fc.integer({ min: 0, max: 5 }),
    rank: fc.option(fc.integer({ min: 0, max: 3 }), { nil: undefined }),
    stars: fc.integer({ min: 0, max: 5 }),
    flag: fc.integer({ min: -1, max: 1 }),
  });
  const stepArb = fc.record({ at: fc.nat(), stars: fc.integer({ min: 0, max: 5 }), flag: fc.integer({ min: -1, max: 1 }), undo: fc.boolean() });

  it("matches a fresh filter and sort after every rating and undo, in every order", async () => {
    const { memoFilteredPhotos } = await import("../../src/app/shell");
    await fc.assert(
      fc.asyncProperty(
        fc.array(photoArb, { minLength: 1, maxLength: 24 }),
        fc.array(stepArb, { minLength: 1, maxLength: 12 }),
        fc.constantFrom("scene_rank", "capture", "filename"),
        fc.constantFrom("asc", "desc"),
        fc.constantFrom<[string, unknown[]]>(["stars", [3, 4, 5]], ["stars", [0]], ["flags", ["picked"]], ["flags", ["unflagged", "picked"]], ["stars", []]),
        async (records, steps, order, dir, [field, values]) => {
          const state = createAppState();
          state.activeFolder = "/s";
          state.photos = records.map((r, i) =>
            photo(`p${i}`, r.scene, {
              file_name: `IMG_${r.name}.JPG`,
              capture_timestamp_ms: r.second ? 1_700_000_000_000 + r.second * 1000 : 0,
              distill_rank: r.rank,
              stars: r.stars,
              pick_flag: r.flag,
            }),
          );
          state.cullSortOrder = order as AppState["cullSortOrder"];
          state.cullSortDirs = { [order]: dir } as AppState["cullSortDirs"];
          (state.cullFilters as unknown as Record<string, unknown[]>)[field] = values;
          const kept = memoFilteredPhotos();
          const ids = (list: Photo[]) => list.map((p) => p.id);
          kept(state);
          const undo: { p: Photo; stars: number; flag: number }[] = [];
          for (const step of steps) {
            if (step.undo && undo.length) {
              const last = undo.pop()!;
              last.p.stars = last.stars;
              last.p.pick_flag = last.flag;
              kept.ratingsChanged(state, [last.p]);
            } else {
              const p = state.photos[step.at % state.photos.length];
              undo.push({ p: p!, stars: Number(p!.stars), flag: Number(p!.pick_flag) });
              p!.stars = step.stars;
              p!.pick_flag = step.flag;
              kept.ratingsChanged(state, [p!]);
            }
            expect(ids(kept(state))).toEqual(ids(memoFilteredPhotos()(state)));
          }
        },
      ),
      { numRuns: 300 },
    );
  });

  it("takes a photo out of a 5,000-photo list when its rating fails the filter, and undo puts it back in its place", async () => {
    const { memoFilteredPhotos } = await import("../../src/app/shell");
    const state = createAppState();
    state.activeFolder = "/s";
    state.cullSortOrder = "capture";
    state.photos = Array.from({ length: 5000 }, (_, i) => photo(`p${i}`, Math.floor(i / 10) + 1, { stars: 3 }));
    state.cullFilters.stars = [3];
    const kept = memoFilteredPhotos();
    const before = kept(state);
    const target = state.photos[2345];
    target!.stars = 1;
    kept.ratingsChanged(state, [target!]);
    const after = kept(state);
    expect(after.length).toBe(4999);
    expect(after.includes(target!)).toBe(false);
    target!.stars = 3;
    kept.ratingsChanged(state, [target!]);
    expect(kept(state)).toEqual(before);
  });
});

