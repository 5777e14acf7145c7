// The cull workspace on a 10,000-photo shoot in happy-dom (script time, layout excluded): one
// arrow-key step in the loupe view, which moves the marks, the overlays and the stage in place,
// against a full draw pass of the same view, and one step in the grid view.

import { bench, describe } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { createCullWorkspace } from "../../src/cull/cullWorkspace";
import { createShell } from "../../src/app/shell";
import { createStageView } from "../../src/cull/stageView";
import { createAppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";

const html = readFileSync(resolve(__dirname, "../../index.html"), "utf8");
document.body.innerHTML = /<body[^>]*>([\s\S]*)<\/body>/.exec(html)![1];

const COUNT = 10000;
const photos: Photo[] = Array.from({ length: COUNT }, (_, i) => ({
  id: `DSC_${String(i).padStart(5, "0")}.ARW`,
  file_name: `DSC_${String(i).padStart(5, "0")}.ARW`,
  file_path: `/Shoots/W/DSC_${String(i).padStart(5, "0")}.ARW`,
  is_raw: true,
  rotation: 1,
  stars: i % 6,
  pick_flag: i % 11 === 0 ? 1 : 0,
  color_label: i % 5 === 0 ? "Green" : "None",
  burst_group_id: Math.floor(i / 4) + 1,
  capture_timestamp_ms: 1_700_000_000_000 + i * 1000,
  faces: [{ x_norm: 0.4, y_norm: 0.3, w_norm: 0.08, h_norm: 0.1, focus_sharpness: 80 }],
}));

// happy-dom has no layout: the scrolled lists get a size and a scroll offset of their own.
const SIZED = new Set(["cull-scenes-left-scroll", "cull-scene-list-scroll", "cull-scenes-grid-board"]);
const offsets = new WeakMap<Element, number>();
const proto = HTMLElement.prototype;
Object.defineProperty(proto, "clientHeight", { configurable: true, get(this: HTMLElement) { return SIZED.has(this.id) ? 860 : 0; } });
Object.defineProperty(proto, "clientWidth", { configurable: true, get(this: HTMLElement) { return SIZED.has(this.id) ? (this.id === "cull-scenes-grid-board" ? 1100 : 240) : 0; } });
Object.defineProperty(proto, "scrollTop", {
  configurable: true,
  get(this: HTMLElement) { return offsets.get(this) ?? 0; },
  set(this: HTMLElement, v: number) { offsets.set(this, Math.max(0, Number(v) || 0)); },
});

const state = createAppState();
state.activeWorkspace = "cull";
state.activeFolder = "/Shoots/W";
state.cullSortOrder = "capture";
state.photos = photos;
state.cullViewMode = "loupe";
state.selectedPhotoId = photos[0].id;

const stage = {
  hasPhoto: false,
  currentSourceKey: null as string | null,
  loadPhotoSource() {},
  clearPhoto() {},
  releaseHighResTextures() {},
  setViewportToggles() {},
  updateRecipeUniforms() {},
};
const decoder = {
  previewUrl: (p: Photo | null | undefined) => (p ? `http://127.0.0.1/p/${p.id}` : ""),
  decodeSource: async () => null,
  loadPreview() {},
  loadFullResolution: async () => null,
  cancelFullResolution() {},
  prefetchAround() {},
  wasScaled: () => false,
};
let fullDraws = 0;
let shell: ReturnType<typeof createShell>;
const stageView = createStageView({
  state,
  stage,
  decoder: decoder as never,
  filteredPhotos: () => shell.filteredPhotos(),
  showToast() {},
  changed: (...fields) => shell.store.changed(...fields),
  fetch: async () => new Response(null, { status: 404 }),
  fetchPreviewBase64: async () => null,
  loadImageElement: () => new Promise(() => undefined),
});
const cull = createCullWorkspace({
  state,
  stageView,
  cards: { thumbUrl: decoder.previewUrl, previewUrl: decoder.previewUrl },
  filteredPhotos: () => shell.filteredPhotos(),
  changed: (...fields) => {
    fullDraws++;
    shell.store.changed(...fields);
  },
  showToast() {},
});
shell = createShell({ state, views: { renderCull: () => cull.renderCull(), destroyVirtualLists: () => cull.destroyVirtualLists() } });
shell.store.invalidate();

let direction = 1;
function step() {
  const at = photos.findIndex((p) => p.id === state.selectedPhotoId);
  if (at >= COUNT - 2) direction = -1;
  if (at <= 1) direction = 1;
  cull.stepPhoto(direction);
}

// An in-place step that fell back to a full draw would measure the wrong thing.
function stepInPlace() {
  const before = fullDraws;
  step();
  if (fullDraws !== before) throw new Error("the step drew the whole workspace");
}

describe(`cull workspace with ${COUNT.toLocaleString("en")} photos`, () => {
  bench("loupe view: one arrow-key step (in place)", () => {
    if (state.cullViewMode !== "loupe") {
      state.cullViewMode = "loupe";
      shell.store.invalidate();
    }
    stepInPlace();
  });

  bench("loupe view: a full draw pass", () => {
    state.cullViewMode = "loupe";
    shell.store.invalidate();
  });

  bench("grid view: one arrow-key step (in place)", () => {
    if (state.cullViewMode !== "grid") {
      state.cullViewMode = "grid";
      shell.store.invalidate();
    }
    stepInPlace();
  });
});
