// The real shell, cull workspace and ratings over one open folder, with the desktop scripted
// by the fake shell: what the ratings and the toolbar tests both work on. Saves answer at
// once unless `answerAtOnce` is turned off; then each waits in `pending` for the test.

import { createCheckpointScheduler } from "../../src/core/checkpoints";
import { createCullWorkspace, type CullWorkspace } from "../../src/cull/cullWorkspace";
import type { MetadataEditor } from "../../src/cull/inspector";
import { createRatings, type RatingDeps, type Ratings } from "../../src/cull/ratings";
import { createShell, errorText, type Shell, type ShellViews } from "../../src/app/shell";
import { createStageView } from "../../src/cull/stageView";
import { createAppState, type AppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";
import { installFakeShell, type FakeShell } from "./fakeShell";

export function cullPhoto(id: string, scene: number, extra: Partial<Photo> = {}): Photo {
  return {
    id,
    file_name: `${id}.JPG`,
    file_path: `/s/${id}.JPG`,
    rotation: 1,
    stars: 0,
    pick_flag: 0,
    color_label: "None",
    burst_group_id: scene,
    capture_timestamp_ms: 1_700_000_000_000 + Number(id.replace(/\D/g, "")) * 1000,
    ...extra,
  };
}

export interface Deferred {
  resolve(value?: unknown): void;
  reject(error: unknown): void;
}

export interface CullHarness {
  state: AppState;
  shell: Shell;
  cull: CullWorkspace;
  ratings: Ratings;
  fake: FakeShell;
  views: ShellViews;
  toasts: string[];
  timers: { fn: () => void; ms: number; live: boolean }[];
  pending: { args: Record<string, any>; answer: Deferred }[];
  answerAtOnce: boolean;
  /** Full renders of the cull view so far. */
  renders: number;
  /** Runs, once, the live timers set for `ms`. */
  fireTimers(ms: number): void;
}

export function mountCull(
  photos: Photo[],
  view: AppState["cullViewMode"] = "loupe",
  handlers: Record<string, (args: any) => unknown> = {},
  ratingDeps: Partial<RatingDeps> = {},
  extra: { editor?: (h: CullHarness) => MetadataEditor } = {},
): CullHarness {
  const state = createAppState();
  state.activeWorkspace = "cull";
  state.activeFolder = "/s";
  state.cullSortOrder = "capture";
  state.photos = photos;
  state.cullViewMode = view;
  state.selectedPhotoId = photos[0]?.id ?? "";
  state.autoAdvance = false;
  const h = { state, toasts: [], timers: [], pending: [], answerAtOnce: true, renders: 0 } as unknown as CullHarness;
  h.fireTimers = (ms) => {
    for (const timer of h.timers.filter((t) => t.live && t.ms === ms)) {
      timer.live = false;
      timer.fn();
    }
  };
  h.fake = installFakeShell({
    save_photo_rating: (args) => {
      if (h.answerAtOnce) return { ok: true };
      return new Promise((resolve, reject) => h.pending.push({ args, answer: { resolve, reject } }));
    },
    create_folder_history_snapshot: () => ({ id: "snap" }),
    write_photo_metadata_to_xmp: (args) => ({ written: args.items.length, failed: [] }),
    tavo_engine_request: () => ({ status: 200, body: {} }),
    ...handlers,
  });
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
    previewUrl: (p: Photo | null | undefined) => (p ? `http://x/${p.id}.jpg` : ""),
    decodeSource: async () => null,
    loadPreview() {},
    loadFullResolution: async () => null,
    cancelFullResolution() {},
    prefetchAround() {},
    wasScaled: () => false,
  };
  const stageView = createStageView({
    state,
    stage,
    decoder: decoder as any,
    filteredPhotos: () => h.shell.filteredPhotos(),
    showToast: (t) => h.toasts.push(t),
    changed: (...fields) => h.shell.store.changed(...fields),
    loadImageElement: () => new Promise(() => undefined),
    loadAssetFaces: async () => [],
  });
  h.cull = createCullWorkspace({
    state,
    stageView,
    cards: { thumbUrl: decoder.previewUrl, previewUrl: decoder.previewUrl },
    filteredPhotos: () => h.shell.filteredPhotos(),
    changed: (...fields) => h.shell.store.changed(...fields),
    showToast: (t) => h.toasts.push(t),
    ratings: () => h.ratings,
    editor: extra.editor?.(h) ?? null,
  });
  const checkpoints = createCheckpointScheduler({
    onCheckpoint: (folder) => h.fake.handlers.create_folder_history_snapshot!({ folderPath: folder, kind: "auto" }),
    setTimer: () => null,
    clearTimer: () => undefined,
  });
  h.ratings = createRatings({
    state,
    bumpFilterVersion: (changed) => (changed ? h.shell.ratingsChanged(changed) : state.filterVersion++),
    showToast: (t) => h.toasts.push(t),
    errorText,
    noteEdit: checkpoints.noteEdit,
    getFilteredPhotos: () => h.shell.filteredPhotos(),
    changed: (...fields) => h.shell.store.changed(...fields),
    stepPhoto: (d) => h.cull.stepPhoto(d),
    refreshActivePhotoOverlaysOnly: (o) => h.cull.refreshActivePhotoOverlaysOnly(o),
    resetZoom: () => stageView.resetZoom(),
    setTimer: (fn, ms) => {
      const timer = { fn, ms, live: true };
      h.timers.push(timer);
      return timer;
    },
    clearTimer: (t) => {
      if (t) (t as { live: boolean }).live = false;
    },
    ...ratingDeps,
  });
  h.views = {
    renderCull: () => {
      h.renders++;
      h.cull.renderCull();
    },
    destroyVirtualLists: () => h.cull.destroyVirtualLists(),
  };
  h.shell = createShell({
    state,
    views: h.views,
    actions: {
      stepPhoto: h.cull.stepPhoto,
      stepScene: h.cull.stepScene,
      setStars: h.ratings.setStars,
      setColorLabel: h.ratings.setColorLabel,
      setPickFlag: h.ratings.setPickFlag,
      undo: h.ratings.undo,
      redo: h.ratings.redo,
    },
  });
  h.cull.install();
  return h;
}
