// A 10,000-photo shoot in the real shell, cull workspace and ratings, for the rating-key
// benchmarks (happy-dom and Chromium): the skeleton must already be in the page.

import { createCullWorkspace } from "../../src/cull/cullWorkspace";
import { createShell } from "../../src/app/shell";
import { createStageView } from "../../src/cull/stageView";
import { createAppState } from "../../src/core/state";
import { createRatings } from "../../src/cull/ratings";
import { errorText } from "../../src/app/shell";
import type { Photo } from "../../src/core/types";

export function mountRatingBench() {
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
  let fullDraws = 0;
  const cull = createCullWorkspace({
    state,
    stageView,
    cards: { thumbUrl: decoder.previewUrl, previewUrl: decoder.previewUrl },
    filteredPhotos: () => shell.filteredPhotos(),
    changed: (...fields) => shell.store.changed(...fields),
    showToast() {},
    ratings: () => ratings,
  });
  const ratings = createRatings({
    state,
    bumpFilterVersion: (changed) => (changed ? shell.ratingsChanged(changed) : state.filterVersion++),
    showToast() {},
    errorText,
    getFilteredPhotos: () => shell.filteredPhotos(),
    changed: () => {
      fullDraws++;
      shell.store.invalidate();
    },
    stepPhoto: (d) => cull.stepPhoto(d),
    refreshActivePhotoOverlaysOnly: (o) => cull.refreshActivePhotoOverlaysOnly(o),
    // The sidecar timer is not what is measured.
    setTimer: () => null,
    clearTimer: () => undefined,
  });
  shell = createShell({
    state,
    views: { renderCull: () => cull.renderCull(), destroyVirtualLists: () => cull.destroyVirtualLists() },
    actions: { setStars: ratings.setStars, stepPhoto: cull.stepPhoto },
  });
  shell.store.invalidate();

  let stars = 3;
  function rateInPlace() {
    stars = stars === 3 ? 4 : 3;
    const before = fullDraws;
    shell.handleKeyDown(new KeyboardEvent("keydown", { key: String(stars) }));
    if (fullDraws !== before) throw new Error("the rating drew the whole workspace");
    // The undo list stays at its cap; keeping it from growing is not what is measured.
    ratings.ratingHistory.undo.length = Math.min(ratings.ratingHistory.undo.length, 10);
  }

  function view(mode: "loupe" | "grid", filtered: boolean) {
    const want = filtered ? [3, 4] : [];
    if (state.cullViewMode !== mode || state.cullFilters.stars.length !== want.length) {
      state.cullViewMode = mode;
      state.cullFilters.stars = want;
      state.selectedPhotoId = photos[0].id;
      state.filterVersion++;
      shell.store.invalidate();
    }
  }

  return { rateInPlace, view, COUNT };
}
