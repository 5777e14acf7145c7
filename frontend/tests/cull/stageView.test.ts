import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStageView, faceFocus, fitBox, sourceKey, type DecoderLike, type StageLike } from "../../src/cull/stageView";
import { createAppState, type AppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";
import { loadSkeleton } from "../support/shellDom";

/** A decoded image of a size; `scaled` marks one the worker reduced. */
interface FakeImage {
  width: number;
  height: number;
  label: string;
  scaled?: boolean;
  closed?: boolean;
  close(): void;
}
function image(label: string, width = 1600, height = 1067, scaled = false): FakeImage {
  return { label, width, height, scaled, close() {
    this.closed = true;
  } };
}

function fakeStage(): StageLike & { shown: string[]; cleared: number; released: unknown[] } {
  const s = {
    shown: [] as string[],
    cleared: 0,
    released: [] as unknown[],
    hasPhoto: false,
    currentSourceKey: null as string | null,
    onContextRestored: null as (() => void) | null,
    loadPhotoSource(source: unknown, key?: string | null) {
      s.shown.push(`${(source as FakeImage).label}|${key}`);
      s.hasPhoto = true;
      s.currentSourceKey = key ?? null;
    },
    clearPhoto() {
      s.cleared++;
      s.hasPhoto = false;
      s.currentSourceKey = null;
    },
    releaseHighResTextures(options?: unknown) {
      s.released.push(options);
    },
    setViewportToggles: vi.fn(),
    updateRecipeUniforms: vi.fn(),
  };
  return s;
}

/** A decoder whose decodes are answered by the test. */
function fakeDecoder() {
  const decodes: { source: unknown; options: any; resolve(v: FakeImage | null): void; reject(e: Error): void }[] = [];
  const previews: { photo: Photo; deliver: (d: any, kind: any) => void; options: any }[] = [];
  const decoder: DecoderLike & { decodes: typeof decodes; previews: typeof previews } = {
    decodes,
    previews,
    previewUrl: (p: Photo | null | undefined, preferPreview = false) =>
      !p ? "" : preferPreview && p.engine_preview_url ? p.engine_preview_url : p.engine_thumb_url || (p.file_path ? `tavo://localhost/preview?path=${encodeURIComponent(p.file_path)}` : ""),
    decodeSource: ((source: unknown, options: any) =>
      new Promise((resolve, reject) => decodes.push({ source, options, resolve, reject }))) as any,
    loadPreview: ((photo: Photo, _urlOf: unknown, deliver: any, options: any) => previews.push({ photo, deliver, options })) as any,
    loadFullResolution: vi.fn(async () => null) as any,
    cancelFullResolution: vi.fn(),
    prefetchAround: vi.fn(),
    wasScaled: (b: unknown) => Boolean((b as FakeImage)?.scaled),
  };
  return decoder;
}

function photo(id: string, extra: Partial<Photo> = {}): Photo {
  return { id, file_name: `${id}.JPG`, file_path: `/s/${id}.JPG`, rotation: 1, width: 6000, height: 4000, burst_group_id: 1, ...extra };
}

const flush = async () => {
  for (let i = 0; i < 6; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
};

let state: AppState;
let stage: ReturnType<typeof fakeStage>;
let decoder: ReturnType<typeof fakeDecoder>;
let toasts: string[];
let fetchMock: ReturnType<typeof vi.fn>;
let base64: ReturnType<typeof vi.fn>;
let cancelRaw: ReturnType<typeof vi.fn>;
let clock = 1000;

function makeView(extra: Partial<Parameters<typeof createStageView>[0]> = {}) {
  return createStageView({
    state,
    stage,
    decoder,
    filteredPhotos: () => state.photos,
    showToast: (text) => toasts.push(text),
    changed: vi.fn(),
    fetch: fetchMock as any,
    fetchPreviewBase64: base64 as any,
    cancelRawFullPreview: cancelRaw as any,
    loadAssetFaces: async () => [],
    now: () => clock,
    devicePixelRatio: () => 1,
    loadImageElement: async () => image("element") as unknown as HTMLImageElement,
    ...extra,
  });
}

beforeEach(() => {
  loadSkeleton();
  state = createAppState();
  state.activeWorkspace = "cull";
  state.activeFolder = "/s";
  stage = fakeStage();
  decoder = fakeDecoder();
  toasts = [];
  clock = 1000;
  fetchMock = vi.fn(async () => new Response(new Blob(["jpeg"]), { status: 200 }));
  base64 = vi.fn(async () => "data:image/jpeg;base64,AAAA");
  cancelRaw = vi.fn(async () => undefined);
});
afterEach(() => localStorage.clear());

describe("fitting and zoom arithmetic", () => {
  it("fits the box to the photo inside the room left by the margins", () => {
    expect(fitBox(6000, 4000, 1228, 860)).toEqual({ width: 1200, height: 800 });
    expect(fitBox(4000, 6000, 1228, 860)).toEqual({ width: 533, height: 800 });
    expect(fitBox(0, 0, 328, 1000)).toEqual({ width: 300, height: 200 });
    expect(fitBox(3, 2, 0, 0)).toEqual({ width: 120, height: 80 });
  });

  it("zooms onto a face between 2.6 and 4.5, centring its eyes", () => {
    expect(faceFocus({ w_norm: 0.1 }, { width: 600, height: 400 }).zoom).toBe(2.6);
    expect(faceFocus({ w_norm: 0.05 }, { width: 600, height: 400 }).zoom).toBe(4);
    expect(faceFocus({ w_norm: 0.01 }, { width: 600, height: 400 }).zoom).toBe(4.5);
    const f = faceFocus({ x_norm: 0.1, w_norm: 0.05, y_norm: 0.1, h_norm: 0.1, left_eye_x: 0.2, right_eye_x: 0.3 }, { width: 600, height: 400 });
    expect(f.panX).toBeCloseTo((0.5 - 0.25) * 600 * 4, 6);
    expect(f.panY).toBeCloseTo((0.5 - 0.145) * 400 * 4, 6);
  });

  it("steps the wheel by 0.22 within 1 and 5 and keeps the point under the pointer", () => {
    const view = makeView();
    view.install();
    const area = document.getElementById("canvas-area")!;
    const wheel = (deltaY: number, target: Element = area) => target.dispatchEvent(new WheelEvent("wheel", { deltaY, bubbles: true, cancelable: true }));
    wheel(100);
    expect(state.canvasZoom).toBe(1);
    for (let i = 0; i < 6; i++) wheel(-100);
    expect(state.canvasZoom).toBe(2.32);
    expect(document.getElementById("tavo-photo-stage-box")!.style.transform).toBe("translate(0px, 0px) scale(2.32)");
    // Over the area outside the box the pan is scaled by the zoom ratio.
    state.canvasPanX = 100;
    wheel(-100);
    expect(state.canvasZoom).toBe(2.54);
    expect(state.canvasPanX).toBeCloseTo(100 * (2.54 / 2.32), 6);
    for (let i = 0; i < 30; i++) wheel(-100);
    expect(state.canvasZoom).toBe(5);
    for (let i = 0; i < 30; i++) wheel(100);
    expect(state.canvasZoom).toBe(1);
    expect(state.canvasPanX).toBe(0);
  });

  it("focuses the first face on a double click and goes back to fit on the second", () => {
    state.photos = [photo("a", { faces: [{ x_norm: 0.4, w_norm: 0.05, y_norm: 0.3, h_norm: 0.1 }] })];
    state.selectedPhotoId = "a";
    const view = makeView();
    view.install();
    const box = document.getElementById("tavo-photo-stage-box")!;
    box.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(state.canvasZoom).toBe(4);
    expect(state.focusedFaceIdx).toBe(0);
    expect(toasts.at(-1)).toBe("Đang phóng to khuôn mặt #1 (400%)");
    box.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    expect(state.canvasZoom).toBe(1);
    expect(state.focusedFaceIdx).toBe(-1);
    // Focusing the focused face again resets to fit with its own message.
    view.focusFaceOnStage(0);
    view.focusFaceOnStage(0);
    expect(state.canvasZoom).toBe(1);
    expect(toasts.at(-1)).toBe("Đã thu phóng vừa khung (Fit)");
    // Without the face the zoom toggles between fit and 2.2.
    view.focusFaceOnStage(3);
    expect(state.canvasZoom).toBe(2.2);
    view.focusFaceOnStage(3);
    expect(state.canvasZoom).toBe(1);
  });

  it("leaves zoom by stopping the engine's full preview and shrinking the textures, once", () => {
    const view = makeView();
    state.canvasZoom = 3;
    view.applyStageTransform();
    state.canvasZoom = 1;
    state.canvasPanX = 50;
    view.applyStageTransform();
    view.applyStageTransform();
    expect(decoder.cancelFullResolution).toHaveBeenCalledTimes(1);
    expect(stage.released).toEqual([{ includeActive: false, maxEdge: 3000 }]);
    expect(state.canvasPanX).toBe(0);
    expect(document.getElementById("tavo-photo-stage-box")!.style.cursor).toBe("zoom-in");
  });

  it("switches to the scenes view when focus peaking is turned on in the grid", () => {
    const view = makeView();
    state.cullViewMode = "grid";
    view.toggleFocusPeaking();
    expect(state.cullViewMode).toBe("scenes");
    expect(stage.setViewportToggles).toHaveBeenCalledWith({ focusPeaking: true });
    expect(toasts.at(-1)).toBe("Viền báo vùng nét (Focus Peaking): Bật");
    state.cullViewMode = "grid";
    view.toggleFocusPeaking();
    expect(state.cullViewMode).toBe("grid");
  });
});

describe("showing a photo", () => {
  it("decodes a local photo's preview and shows it under its key, RAW photos turned by their orientation", async () => {
    const raw = photo("r", { is_raw: true, rotation: 6, file_path: "/s/r.CR3" });
    state.photos = [raw];
    state.selectedPhotoId = "r";
    const view = makeView();
    view.showPhotoOnStage(raw);
    await flush();
    expect(fetchMock.mock.calls[0]![0]).toBe("tavo://localhost/preview?path=%2Fs%2Fr.CR3");
    expect(decoder.decodes[0]!.options).toMatchObject({ maxEdge: 1600, rotation: 6 });
    decoder.decodes[0]!.resolve(image("r-fit", 1067, 1600, true));
    await flush();
    expect(stage.shown).toEqual(["r-fit|/s/r.CR3@r6"]);
    expect(view.isShowing(raw)).toBe(true);
    // A JPEG keeps its own orientation: no rotation is given to the decoder.
    const jpg = photo("j", { rotation: 6 });
    state.photos.push(jpg);
    state.selectedPhotoId = "j";
    view.showPhotoOnStage(jpg);
    await flush();
    expect(decoder.decodes[1]!.options.rotation).toBeUndefined();
    // Going back shows the cached decode without decoding again.
    state.selectedPhotoId = "r";
    view.showPhotoOnStage(raw);
    await flush();
    expect(decoder.decodes.length).toBe(2);
    expect(stage.shown.at(-1)).toBe("r-fit|/s/r.CR3@r6");
  });

  it("never shows a result that arrives after the user moved on", async () => {
    const a = photo("a");
    const b = photo("b");
    state.photos = [a, b];
    state.selectedPhotoId = "a";
    const view = makeView();
    view.showPhotoOnStage(a);
    await flush();
    state.selectedPhotoId = "b";
    view.showPhotoOnStage(b);
    await flush();
    expect(decoder.decodes[0]!.options.signal.aborted).toBe(true);
    decoder.decodes[0]!.resolve(image("a"));
    decoder.decodes[1]!.resolve(image("b"));
    await flush();
    expect(stage.shown).toEqual(["b|/s/b.JPG@r1"]);
  });

  it("never leaves the previous photo's picture under the next photo's name while its preview is on its way", async () => {
    const list = ["a", "b", "c", "d"].map((id) => photo(id, { engine_thumb_url: `http://127.0.0.1:33045/t/${id}`, engine_preview_url: `http://127.0.0.1:33045/p/${id}` }));
    state.photos = list;
    const view = makeView();
    const box = document.getElementById("tavo-photo-stage-box")!;
    const pictured = () => (stage.hasPhoto ? stage.currentSourceKey!.split("@")[0]!.replace("/s/", "").replace(".JPG", "") : "");
    // The invariant after every step: the stage's picture is the selected photo's or none,
    // the box says so, and an empty stage says which photo is coming.
    const check = (step: string) => {
      const shown = pictured();
      expect([state.selectedPhotoId, ""], step).toContain(shown);
      expect(box.dataset.stagePhoto, step).toBe(shown);
      expect(box.dataset.stagePending, step).toBe(shown ? "" : state.selectedPhotoId);
      if (!shown) expect(box.querySelector(".ps-stage-pending-note")?.textContent, step).toBe(`Đang tải ${state.selectedPhotoId}.JPG…`);
    };
    const select = (p: Photo) => {
      state.selectedPhotoId = p.id;
      view.showPhotoOnStage(p);
    };
    select(list[0]!);
    check("a asked");
    decoder.previews[0]!.deliver(image("a-large"), "large");
    check("a shown");
    // A burst: b, c and d asked before any of their previews came.
    select(list[1]!);
    check("b asked");
    select(list[2]!);
    select(list[3]!);
    check("d asked");
    // Late tiers of the photos passed over never reach the stage.
    decoder.previews[1]!.deliver(image("b-mini", 300, 200), "mini");
    decoder.previews[2]!.deliver(image("c-large"), "large");
    check("late tiers");
    // The thumbnail, scaled, stands for the photo until its preview comes.
    decoder.previews[3]!.deliver(image("d-mini", 300, 200), "mini");
    check("d thumbnail");
    expect(stage.shown.at(-1)).toBe("d-mini|/s/d.JPG@r1:mini");
    decoder.previews[3]!.deliver(image("d-large"), "large");
    check("d preview");
    // Back to a photo whose preview is at hand: shown at once, no empty stage between.
    const cleared = stage.cleared;
    select(list[3]!);
    check("d again");
    expect(stage.cleared).toBe(cleared);
    // A preview that cannot be loaded leaves the stage empty, and no longer coming.
    select(list[0]!);
    decoder.previews.at(-1)!.options.onError("HTTP 500");
    await flush();
    decoder.decodes.at(-1)!.reject(new Error("broken"));
    await flush();
    expect(stage.hasPhoto).toBe(false);
    expect(box.dataset.stagePhoto).toBe("");
    expect(box.dataset.stagePending).toBe("");
  });

  it("reports a failing preview once per photo in ten seconds, and falls back to the desktop for good after a network error", async () => {
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    base64.mockResolvedValue(null);
    const a = photo("a");
    state.photos = [a];
    state.selectedPhotoId = "a";
    const view = makeView();
    view.showPhotoOnStage(a);
    await flush();
    expect(toasts).toEqual(["Không tải được ảnh xem trước cho a.JPG: không giải mã được preview"]);
    expect(stage.cleared).toBeGreaterThan(0);
    expect(stage.hasPhoto).toBe(false);
    view.showPhotoOnStage(a);
    await flush();
    expect(toasts.length).toBe(1);
    clock += 10000;
    view.showPhotoOnStage(a);
    await flush();
    expect(toasts.length).toBe(2);
    expect(view.inspect().routeFailed).toBe(false);
    // A fallback that works marks the route broken: later previews skip the fetch.
    base64.mockResolvedValue("data:image/jpeg;base64,AAAA");
    const b = photo("b");
    state.photos.push(b);
    state.selectedPhotoId = "b";
    view.showPhotoOnStage(b);
    await flush();
    expect(decoder.decodes.at(-1)!.source).toBe("data:image/jpeg;base64,AAAA");
    expect(view.inspect().routeFailed).toBe(true);
    const fetches = fetchMock.mock.calls.length;
    const c = photo("c");
    state.photos.push(c);
    state.selectedPhotoId = "c";
    view.showPhotoOnStage(c);
    await flush();
    expect(fetchMock.mock.calls.length).toBe(fetches);
    expect(base64).toHaveBeenLastCalledWith("/s/c.JPG");
  });

  it("shows the engine's tiers as they come and decodes locally when the engine fails", async () => {
    const e = photo("e", { engine_thumb_url: "http://127.0.0.1:33045/t/e", engine_preview_url: "http://127.0.0.1:33045/p/e" });
    state.photos = [e];
    state.selectedPhotoId = "e";
    const view = makeView();
    view.showPhotoOnStage(e);
    expect(decoder.previews[0]!.options.maxEdge).toBe(1600);
    decoder.previews[0]!.deliver(image("mini", 300, 200), "mini");
    decoder.previews[0]!.deliver(image("large"), "large");
    expect(stage.shown).toEqual(["mini|/s/e.JPG@r1:mini", "large|/s/e.JPG@r1:large"]);
    // A tier of an earlier request for the same photo arrives late: the newer request owns the stage.
    view.showPhotoOnStage(e);
    decoder.previews[0]!.deliver(image("stale"), "large");
    expect(stage.shown.at(-1)).toBe("large|/s/e.JPG@r1:large");
    decoder.previews[1]!.options.onError("HTTP 500");
    await flush();
    decoder.decodes[0]!.resolve(image("local"));
    await flush();
    expect(stage.shown.at(-1)).toBe("local|/s/e.JPG@r1");
    expect(toasts).toEqual([]);
  });

  it("asks the desktop for a small local RAW's full preview when zoomed and cancels it on the next photo", async () => {
    const raw = photo("r", { is_raw: true, file_path: "/s/r.NEF" });
    const next = photo("n");
    state.photos = [raw, next];
    state.selectedPhotoId = "r";
    const view = makeView();
    view.showPhotoOnStage(raw);
    await flush();
    decoder.decodes[0]!.resolve(image("embedded-fit", 1600, 1067, true));
    await flush();
    state.canvasZoom = 2.5;
    view.applyStageTransform();
    await flush();
    // The full-size decode of the embedded preview is 1616 px long: below 2000, so the RAW render is asked for.
    expect(decoder.decodes[1]!.options.maxEdge).toBe(0);
    decoder.decodes[1]!.resolve(image("embedded-full", 1616, 1077));
    await flush();
    expect(fetchMock.mock.calls.at(-1)![0]).toBe("tavo://localhost/raw-full?path=%2Fs%2Fr.NEF");
    expect(view.inspect().rawRequested).toBe(true);
    // Leaving zoom stops only the engine's load; the desktop's render goes on.
    state.canvasZoom = 1;
    view.applyStageTransform();
    expect(decoder.cancelFullResolution).toHaveBeenCalledTimes(1);
    expect(cancelRaw).not.toHaveBeenCalled();
    state.selectedPhotoId = "n";
    view.showPhotoOnStage(next);
    await flush();
    expect(cancelRaw).toHaveBeenCalledTimes(1);
  });

  it("shows the RAW full preview under the full key while still zoomed on the same photo", async () => {
    const raw = photo("r", { is_raw: true, file_path: "/s/r.NEF" });
    state.photos = [raw];
    state.selectedPhotoId = "r";
    const view = makeView();
    view.showPhotoOnStage(raw);
    await flush();
    decoder.decodes[0]!.resolve(image("fit", 1600, 1067, true));
    await flush();
    state.canvasZoom = 2;
    view.applyStageTransform();
    await flush();
    decoder.decodes[1]!.resolve(image("embedded-full", 1616, 1077));
    await flush();
    decoder.decodes[2]!.resolve(image("raw-render", 6000, 4000));
    await flush();
    expect(stage.shown.at(-1)).toBe("raw-render|/s/r.NEF@r1:full");
    expect(stage.updateRecipeUniforms).toHaveBeenCalled();
    expect(cancelRaw).not.toHaveBeenCalled();
  });

  it("loads an engine photo's faces once, marks its grid cell and asks for the overlays", async () => {
    const refresh = vi.fn();
    const faces = [{ is_blink: true, status_color: "red" as const }];
    const load = vi.fn(async () => faces);
    const e = photo("e", { engine_project_id: "p", engine_asset_id: "a1" });
    state.photos = [e];
    state.selectedPhotoId = "e";
    document.getElementById("cull-viewport-overlay")!.innerHTML =
      `<div id="cull-scenes-grid-board"><div data-select-photo="e"><div class="ps-grid-thumb"></div></div></div>`;
    const view = makeView({ loadAssetFaces: load, refreshOverlays: refresh });
    const version = state.filterVersion;
    await view.loadPhotoFaces(e, true);
    expect(e.faces).toBe(faces);
    expect(e.is_blink).toBe(true);
    expect(state.filterVersion).toBe(version + 1);
    expect(document.querySelectorAll(".tavo-grid-face-marker").length).toBe(1);
    expect(refresh).toHaveBeenCalledTimes(1);
    // A photo that already has engine crops is not asked again.
    e.faces = [{ face_crop_url: "http://e/c" }];
    await view.loadPhotoFaces(e, true);
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("keys a photo's pixels by its path and rotation", () => {
    expect(sourceKey(photo("a", { rotation: 8 }))).toBe("/s/a.JPG@r8");
    expect(sourceKey({ id: "x", file_name: "x" })).toBe("x@r1");
  });
});
