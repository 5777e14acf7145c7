// What the cull workspace's stage shows and how the user moves it: the engine's progressive
// preview for photos the engine knows, a locally decoded preview otherwise, a full-resolution
// source once the user zooms in; fitting the box to the photo, wheel zoom around the pointer,
// drag to pan, double click, zoom onto a face, focus peaking, and the one-line report of a
// preview that cannot be loaded. Only the newest request for the active photo reaches the
// stage: each path checks the photo generation and the active photo before showing anything.

import { cancelRawFullPreview, fetchPhotoPreviewBase64 } from "../engine/commands";
import { leadPhoto, sceneIdOf } from "./cards";
import { loadAssetFaces } from "../engine/engine";
import { faceBadge, faceTooltip, mostTellingFace } from "./faces";
import { LruCache, releaseDrawable, type Drawable, type ImageDecoder } from "../media/imageDecoder";
import type { StageSource } from "../media/photoStage";
import type { AppState, ChangeListener } from "../core/state";
import { errorMessage, fill } from "../core/text";
import type { FaceRecord, Photo } from "../core/types";

export const DECODED_CACHE_CAPACITY = 16;
export const SIZE_MEMORY_CAPACITY = 400;
export const PREVIEW_DATA_CACHE_CAPACITY = 6;
export const FAILURE_MEMORY_MS = 10000;
export const RAW_FULL_THRESHOLD = 2000;
export const WHEEL_STEP = 0.22;
export const MAX_ZOOM = 5;
export const FIT_RELEASE_EDGE = 3000;
export const CLICK_GUARD_MS = 60;

/** The part of the WebGL2 stage this controller drives. */
export interface StageLike {
  loadPhotoSource(source: StageSource | null | undefined, key?: string | null): void;
  clearPhoto(): void;
  releaseHighResTextures(options?: { includeActive?: boolean; maxEdge?: number }): void;
  setViewportToggles(toggles: { focusPeaking?: boolean; clippingWarning?: boolean }): void;
  updateRecipeUniforms(): void;
  hasPhoto: boolean;
  currentSourceKey: string | null;
  onContextRestored?: (() => void) | null;
}

export type DecoderLike = Pick<
  ImageDecoder,
  "previewUrl" | "decodeSource" | "loadPreview" | "loadFullResolution" | "cancelFullResolution" | "prefetchAround" | "wasScaled"
>;

/** Preview bytes as fetched, or a data URL from the desktop fallback. */
export type PreviewData = Blob | string;

export interface StageViewDeps {
  state: AppState;
  stage: StageLike | null;
  decoder: DecoderLike;
  document?: Document;
  filteredPhotos(): Photo[];
  showToast(text: string): void;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  /** Redraws the active photo's overlays after its faces arrived. */
  refreshOverlays?(): void;
  fetch?(url: string, init?: { signal?: AbortSignal }): Promise<Response>;
  fetchPreviewBase64?(filePath: string): Promise<unknown>;
  cancelRawFullPreview?(): Promise<void>;
  loadAssetFaces?(projectId: string, assetId: string): Promise<Partial<FaceRecord>[]>;
  now?(): number;
  devicePixelRatio?(): number;
  /** Loads a non-`tavo:` address as an image element. */
  loadImageElement?(url: string): Promise<HTMLImageElement>;
}

const turns = (r: number) => r === 3 || r === 6 || r === 8;

/** A value for a double-quoted attribute selector. */
export function cssString(value: string): string {
  return String(value).replace(/["\\]/g, "\\$&").replace(/\n/g, "\\a ");
}

/** The photo's file path (else its id) with its rotation: the key of its pixels here. */
export function sourceKey(photo: Photo): string {
  return `${photo.file_path || photo.id}@r${Number(photo.rotation) || 1}`;
}

/** The lead photo of the scene after (+1) or before (−1) the photo at `index`, found by walking
 * out from it; scenes are runs of photos sharing a number in list order. */
export function neighbourSceneLead(list: Photo[], index: number, direction: 1 | -1): Photo | undefined {
  const own = sceneIdOf(list[index]);
  let i = index;
  while (i >= 0 && i < list.length && sceneIdOf(list[i]) === own) i += direction;
  if (i < 0 || i >= list.length) return undefined;
  const other = sceneIdOf(list[i]);
  const members: Photo[] = [];
  // A scene's photos need not be next to each other in every sort order: take the whole run
  // and, for the scene before, walk back to its first photo.
  let j = i;
  for (let p = list[j]; p && sceneIdOf(p) === other; p = list[(j += direction)]) members.push(p);
  if (direction < 0) members.reverse();
  return leadPhoto(members);
}

export function isEnginePhoto(photo: Photo): boolean {
  return Boolean(photo.engine_thumb_url || photo.engine_preview_url);
}

function sizeOf(image: unknown): { width: number; height: number } {
  const s = image as { width?: number; height?: number; naturalWidth?: number; naturalHeight?: number } | null;
  return { width: Number(s?.naturalWidth) || Number(s?.width) || 0, height: Number(s?.naturalHeight) || Number(s?.height) || 0 };
}

/** Zoom kept within 1 and 5, rounded to two decimals. */
export function clampZoom(zoom: number): number {
  return Math.min(MAX_ZOOM, Math.max(1, Math.round(zoom * 100) / 100));
}

/** The zoom and pan that bring a face to the centre of a target of the given size. */
export function faceFocus(face: Partial<FaceRecord>, size: { width: number; height: number }): { zoom: number; panX: number; panY: number } {
  const x = Number(face.x_norm) || 0;
  const y = Number(face.y_norm) || 0;
  const w = Number(face.w_norm) || 0;
  const h = Number(face.h_norm) || 0;
  const lx = Number(face.left_eye_x) || 0;
  const rx = Number(face.right_eye_x) || 0;
  const ly = Number(face.left_eye_y) || 0;
  const ry = Number(face.right_eye_y) || 0;
  const cx = lx && rx ? (lx + rx) / 2 : x + w * 0.5;
  const cy = ly && ry ? (ly + ry) / 2 : y + h * 0.45;
  const width = Math.max(0.028, w || 0.08);
  const zoom = Math.min(4.5, Math.max(2.6, Math.round((0.2 / width) * 100) / 100));
  return { zoom, panX: (0.5 - cx) * size.width * zoom, panY: (0.5 - cy) * size.height * zoom };
}

/** The box size that fits a photo of the given proportions into the room. */
export function fitBox(photoW: number, photoH: number, areaW: number, areaH: number): { width: number; height: number } {
  const aspect = photoW > 0 && photoH > 0 ? photoW / photoH : 1.5;
  const roomW = Math.max(120, areaW - 28);
  const roomH = Math.max(120, areaH - 60);
  let width = roomW;
  let height = roomW / aspect;
  if (height > roomH) {
    height = roomH;
    width = roomH * aspect;
  }
  return { width: Math.max(1, Math.round(width)), height: Math.max(1, Math.round(height)) };
}

interface FullJob {
  key: string;
  controller: AbortController;
  rawRequested: boolean;
  promise: Promise<Drawable | null>;
}

export function createStageView(deps: StageViewDeps) {
  const state = deps.state;
  const stage = deps.stage;
  const decoder = deps.decoder;
  const doc = () => deps.document ?? globalThis.document;
  const now = deps.now ?? (() => Date.now());
  const doFetch = deps.fetch ?? ((url: string, init?: { signal?: AbortSignal }) => fetch(url, init));
  const base64 = deps.fetchPreviewBase64 ?? fetchPhotoPreviewBase64;
  const cancelRaw = deps.cancelRawFullPreview ?? cancelRawFullPreview;
  const facesOf = deps.loadAssetFaces ?? ((p: string, a: string) => loadAssetFaces(p, a));
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);

  const decoded = new LruCache<Drawable>(DECODED_CACHE_CAPACITY);
  const sizes = new LruCache<{ width: number; height: number }>(SIZE_MEMORY_CAPACITY, () => undefined);
  const previewData = new LruCache<PreviewData>(PREVIEW_DATA_CACHE_CAPACITY, () => undefined);
  const failures = new Map<string, number>();
  let routeFailed = false;
  let generation = 0;
  let shownStageKey = "";
  let wasZoomed = false;
  let localJob: { key: string; controller: AbortController; promise: Promise<Drawable | null> } | null = null;
  let fullJob: FullJob | null = null;
  let clicksBlockedUntil = 0;

  const byId = (id: string) => doc()?.getElementById(id) ?? null;
  const activePhoto = () => state.photos.find((p) => p.id === state.selectedPhotoId);

  function stageKeyOf(photo: Photo): string {
    return [state.activeFolder, photo.id, photo.engine_preview_url ?? "", Number(photo.rotation) || 1, photo.file_path ?? ""].join("\u0000");
  }

  function previewEdge(): number {
    const area = byId("canvas-area");
    const longer = Math.max(area?.clientWidth ?? 0, area?.clientHeight ?? 0) || 1600;
    const ratio = deps.devicePixelRatio?.() ?? doc()?.defaultView?.devicePixelRatio ?? 1;
    return Math.min(4096, Math.max(1600, Math.round(longer * (Number(ratio) || 1))));
  }

  function recentFailure(key: string): boolean {
    const at = failures.get(key);
    if (at === undefined) return false;
    if (now() - at >= FAILURE_MEMORY_MS) {
      failures.delete(key);
      return false;
    }
    return true;
  }

  // ------------------------------------------------------------------ preview data

  async function fetchPreviewData(photo: Photo, key: string, signal: AbortSignal, keep = true): Promise<PreviewData> {
    if (previewData.has(key)) return (keep ? previewData.get(key) : previewData.peek(key))!;
    let broke = false;
    if (!routeFailed) {
      let url = decoder.previewUrl(photo);
      if (url.startsWith("tavo:") && !keep) url += "&nocache=1";
      if (url) {
        try {
          const response = await doFetch(url, { signal });
          if (response.ok) return await response.blob();
        } catch (error) {
          if (signal.aborted || (error as { name?: string })?.name === "AbortError") throw error;
          broke = true;
        }
      }
    }
    if (!photo.file_path) throw new Error(t("no file path", "không có đường dẫn tệp"));
    const answer = await base64(photo.file_path);
    if (signal.aborted) throw new DOMException("aborted", "AbortError");
    if (typeof answer !== "string" || !answer) throw new Error(t("the preview could not be decoded", "không giải mã được preview"));
    const data = answer.startsWith("data:") ? answer : `data:image/jpeg;base64,${answer}`;
    if (broke) routeFailed = true;
    if (keep) previewData.set(key, data);
    return data;
  }

  function decodeRotation(photo: Photo): number | undefined {
    if (!photo.is_raw) return undefined;
    const r = Number(photo.rotation) || 1;
    return turns(r) ? r : 1;
  }

  function abortLocalDecode(): void {
    localJob?.controller.abort();
    localJob = null;
  }

  /** Decodes the photo's local preview at the stage edge; one decode runs at a time. */
  function localDecode(photo: Photo): Promise<Drawable | null> {
    const key = sourceKey(photo);
    if (localJob && localJob.key === key) return localJob.promise;
    abortLocalDecode();
    cancelFullForOther(key);
    const controller = new AbortController();
    const signal = controller.signal;
    const job: { key: string; controller: AbortController; promise: Promise<Drawable | null> } = { key, controller, promise: Promise.resolve(null) };
    job.promise = (async () => {
        try {
          const data = await fetchPreviewData(photo, key, signal);
          if (signal.aborted) return null;
          const image = await decoder.decodeSource(data, { maxEdge: previewEdge(), signal, rotation: decodeRotation(photo) });
          if (!image) return null;
          if (signal.aborted) {
            releaseDrawable(image);
            return null;
          }
          decoded.set(key, image);
          return image;
        } catch (error) {
          if (signal.aborted) return null;
          throw error;
        } finally {
          if (localJob === job) localJob = null;
        }
      })();
    localJob = job;
    return job.promise;
  }

  // ------------------------------------------------------------------ full resolution

  function cancelFullForOther(key: string): void {
    if (!fullJob || fullJob.key === key) return;
    cancelLocalFull();
  }

  function cancelLocalFull(): void {
    const job = fullJob;
    fullJob = null;
    if (!job) return;
    job.controller.abort();
    if (job.rawRequested) void cancelRaw().catch(() => undefined);
  }

  function needsRawFull(photo: Photo, longEdge: number): boolean {
    return !isEnginePhoto(photo) && Boolean(photo.is_raw) && longEdge > 0 && longEdge < RAW_FULL_THRESHOLD;
  }

  function localFullResolution(photo: Photo): Promise<Drawable | null> {
    const key = sourceKey(photo);
    const cached = decoded.peek(key);
    if (!cached) return Promise.resolve(null);
    const cachedEdge = Math.max(sizeOf(cached).width, sizeOf(cached).height);
    const cachedIsFull = !decoder.wasScaled(cached);
    if (cachedIsFull && !needsRawFull(photo, cachedEdge)) return Promise.resolve(null);
    if (fullJob && fullJob.key === key) return fullJob.promise;
    cancelLocalFull();
    const controller = new AbortController();
    const signal = controller.signal;
    const job: FullJob = { key, controller, rawRequested: false, promise: Promise.resolve(null) };
    const current = () => fullJob === job && !signal.aborted;
    const drop = (image: Drawable | null | undefined) => {
      if (image && image !== cached) releaseDrawable(image);
    };
    job.promise = (async () => {
      let full: Drawable | null = cached;
      try {
        if (!cachedIsFull) {
          const data = await fetchPreviewData(photo, key, signal);
          if (!current()) return null;
          full = await decoder.decodeSource(data, { maxEdge: 0, signal, rotation: decodeRotation(photo) });
          if (!current()) {
            drop(full);
            return null;
          }
        }
        const edge = full ? Math.max(sizeOf(full).width, sizeOf(full).height) : 0;
        if (full && needsRawFull(photo, edge) && photo.file_path) {
          job.rawRequested = true;
          const response = await doFetch(`tavo://localhost/raw-full?path=${encodeURIComponent(photo.file_path)}`, { signal });
          if (response.ok) {
            const blob = await response.blob();
            const raw = current() ? await decoder.decodeSource(blob, { maxEdge: 0, signal, rotation: decodeRotation(photo) }) : null;
            if (!current()) {
              drop(raw);
              drop(full);
              return null;
            }
            if (raw) {
              drop(full);
              full = raw;
            }
          }
        }
        if (!current()) {
          drop(full);
          return null;
        }
        return full === cached ? null : full;
      } catch {
        drop(full);
        return null;
      } finally {
        if (fullJob === job) fullJob = null;
      }
    })();
    fullJob = job;
    return job.promise;
  }

  // ------------------------------------------------------------------ showing a photo

  function prefetch(photo: Photo): void {
    const list = deps.filteredPhotos();
    const index = list.findIndex((p) => p.id === photo.id);
    if (index < 0) return;
    const targets = [neighbourSceneLead(list, index, 1), neighbourSceneLead(list, index, -1)].filter(
      (p): p is Photo => Boolean(p) && p!.id !== photo.id,
    );
    decoder.prefetchAround(list, index, (p) => decoder.previewUrl(p), { maxEdge: previewEdge(), sceneTargets: targets });
  }

  /** Says on the stage's box which photo its picture is (`data-stage-photo`, empty for
   * none) and, while the active photo's preview is on its way, that it is coming
   * (`data-stage-pending`, the class `is-preview-pending` and a line naming the photo). */
  function markStage(shown: Photo | null, pending: Photo | null): void {
    const box = byId("tavo-photo-stage-box");
    if (!box) return;
    box.dataset.stagePhoto = shown?.id ?? "";
    box.dataset.stagePending = pending?.id ?? "";
    box.classList.toggle("is-preview-pending", Boolean(pending));
    let note = box.querySelector<HTMLElement>(".ps-stage-pending-note");
    if (!pending) {
      note?.remove();
      return;
    }
    if (!note) {
      note = box.ownerDocument.createElement("div");
      note.className = "ps-stage-pending-note";
      note.setAttribute("role", "status");
      box.append(note);
    }
    note.textContent = fill(t("Loading {name}…", "Đang tải {name}…"), { name: pending.file_name || pending.id });
  }

  /** Whether the stage's picture is this photo's (any of its tiers). */
  function stageHolds(key: string): boolean {
    const held = stage?.currentSourceKey ?? null;
    return Boolean(stage?.hasPhoto) && held !== null && (held === key || held.startsWith(`${key}:`));
  }

  function showPhotoOnStage(photo: Photo | null | undefined): void {
    if (!photo || !stage) return;
    shownStageKey = stageKeyOf(photo);
    const key = sourceKey(photo);
    cancelFullForOther(key);
    const gen = ++generation;
    const current = () => gen === generation && state.selectedPhotoId === photo.id;
    const name = photo.file_name || photo.id;
    // The previous photo's picture never stands under this photo's name: until a tier of
    // this one's preview arrives (its thumbnail first, scaled) the stage is empty and says
    // which photo is coming. A preview at hand arrives before the next frame is drawn.
    if (!stageHolds(key)) {
      stage.clearPhoto();
      markStage(null, photo);
    }

    const fail = (reason?: string) => {
      if (!current()) return;
      shownStageKey = "";
      stage.clearPhoto();
      markStage(null, null);
      if (recentFailure(key)) return;
      failures.set(key, now());
      const text = reason
        ? fill(t("Could not load the preview of {name}: {reason}", "Không tải được ảnh xem trước cho {name}: {reason}"), { name, reason })
        : fill(t("Could not load the preview of {name}", "Không tải được ảnh xem trước cho {name}"), { name });
      deps.showToast(text);
    };
    const show = (image: Drawable | HTMLImageElement, tier?: string) => {
      if (!current()) return;
      const size = sizeOf(image);
      if (size.width > 0 && size.height > 0) sizes.set(key, size);
      try {
        stage.loadPhotoSource(image, tier ? `${key}:${tier}` : key);
      } catch (error) {
        fail(errorMessage(error));
        return;
      }
      markStage(stage.hasPhoto ? photo : null, stage.hasPhoto ? null : photo);
      fitStageBox(size.width, size.height);
      applyStageTransform();
    };

    void loadPhotoFaces(photo, true);

    if (isEnginePhoto(photo)) {
      abortLocalDecode();
      decoder.loadPreview(photo, (p) => decoder.previewUrl(p), (image, kind) => show(image, kind), {
        maxEdge: previewEdge(),
        onError: (reason) => {
          if (photo.file_path && current()) {
            localDecode(photo).then(
              (image) => (image ? show(image) : fail(reason)),
              () => fail(reason),
            );
          } else {
            fail(reason);
          }
        },
      });
      prefetch(photo);
      return;
    }
    prefetch(photo);
    const cached = decoded.get(key);
    if (cached) {
      abortLocalDecode();
      show(cached);
      return;
    }
    if (recentFailure(key)) {
      fail();
      return;
    }
    const url = decoder.previewUrl(photo);
    if (!url.startsWith("tavo:")) {
      abortLocalDecode();
      const load = deps.loadImageElement ?? loadImageElement;
      load(url).then(
        (img) => show(img),
        () => fail(t("the preview data is corrupt", "dữ liệu preview hỏng")),
      );
      return;
    }
    localDecode(photo).then(
      (image) => (image ? show(image) : fail()),
      (error) => fail(errorMessage(error)),
    );
  }

  function loadImageElement(url: string): Promise<HTMLImageElement> {
    return new Promise((resolve, reject) => {
      if (!url) {
        reject(new Error("no address"));
        return;
      }
      const img = new Image();
      img.decoding = "async";
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error("load failed"));
      img.src = url;
    });
  }

  // ------------------------------------------------------------------ box and transform

  function fitStageBox(width?: number, height?: number): void {
    const box = byId("tavo-photo-stage-box");
    const area = byId("canvas-area");
    if (!box) return;
    let w = Number(width) || 0;
    let h = Number(height) || 0;
    const active = activePhoto();
    if (!(w > 0 && h > 0) && active) {
      const remembered = sizes.peek(sourceKey(active));
      if (remembered) ({ width: w, height: h } = remembered);
      else if (Number(active.width) > 0 && Number(active.height) > 0) {
        w = Number(active.width);
        h = Number(active.height);
      }
    }
    if (!(w > 0 && h > 0)) {
      const canvas = byId("studio-webgl2-canvas") as HTMLCanvasElement | null;
      w = canvas?.width || 1280;
      h = canvas?.height || 854;
    }
    const fitted = fitBox(w, h, area?.clientWidth ?? 0, area?.clientHeight ?? 0);
    box.style.width = `${fitted.width}px`;
    box.style.height = `${fitted.height}px`;
  }

  function applyStageTransform(): void {
    const zoomed = state.canvasZoom > 1.01;
    if (!zoomed) {
      state.canvasPanX = 0;
      state.canvasPanY = 0;
      state.focusedFaceIdx = -1;
      if (wasZoomed) {
        decoder.cancelFullResolution();
        stage?.releaseHighResTextures({ includeActive: false, maxEdge: FIT_RELEASE_EDGE });
      }
    }
    wasZoomed = zoomed;
    const transform = zoomed
      ? `translate(${Math.round(state.canvasPanX)}px, ${Math.round(state.canvasPanY)}px) scale(${state.canvasZoom})`
      : "translate(0px, 0px) scale(1)";
    const box = byId("tavo-photo-stage-box");
    if (box) {
      box.style.transform = transform;
      box.style.cursor = zoomed ? "grab" : "zoom-in";
      box.style.setProperty("--marker-inv-scale", zoomed ? (1 / Math.max(1, state.canvasZoom ** 0.72)).toFixed(3) : "1");
    }
    const overlay = byId("cull-viewport-overlay");
    const inspector = byId("operator-inspector-host");
    for (const card of Array.from(overlay?.querySelectorAll<HTMLElement>(".tavo-multiview-img") ?? [])) {
      card.classList.toggle("is-zoomed", zoomed);
      const surface = card.querySelector<HTMLElement>(".tavo-multiview-zoom-surface");
      if (surface) surface.style.transform = zoomed ? transform : "";
    }
    for (const closeup of Array.from(inspector?.querySelectorAll<HTMLElement>(".tavo-cull-closeup-box") ?? [])) {
      closeup.classList.toggle("is-focused-face", state.canvasZoom > 1.05 && Number(closeup.dataset.focusFace) === state.focusedFaceIdx && closeup.dataset.focusFace !== undefined);
    }
    if (zoomed) upgradeSource();
  }

  function upgradeSource(): void {
    const photo = activePhoto();
    if (!photo || !stage || !stage.hasPhoto || shownStageKey !== stageKeyOf(photo)) return;
    const fullKey = `${sourceKey(photo)}:full`;
    if (stage.currentSourceKey === fullKey) return;
    const gen = generation;
    const load = isEnginePhoto(photo) ? decoder.loadFullResolution(photo) : localFullResolution(photo);
    void load.then((image) => {
      if (!image) return;
      if (gen !== generation || state.selectedPhotoId !== photo.id || state.canvasZoom <= 1.01 || stage.currentSourceKey === fullKey) return;
      try {
        stage.loadPhotoSource(image, fullKey);
        stage.updateRecipeUniforms();
      } catch {
        // The fitted preview stays.
      }
    });
  }

  function resetZoom(): void {
    state.canvasZoom = 1;
    state.canvasPanX = 0;
    state.canvasPanY = 0;
    state.focusedFaceIdx = -1;
  }

  // ------------------------------------------------------------------ faces

  function focusFaceOnStage(index = 0): void {
    if (state.cullViewMode === "grid") {
      state.cullViewMode = "scenes";
      deps.changed("cullViewMode");
    }
    const d = doc();
    const compare = state.cullViewMode === "compare";
    const target = compare ? d?.querySelector<HTMLElement>(".tavo-multiview-img") ?? null : byId("tavo-photo-stage-box");
    const face = activePhoto()?.faces?.[index];
    if (!target || !face) {
      state.canvasZoom = state.canvasZoom > 1.5 ? 1 : 2.2;
      state.canvasPanX = 0;
      state.canvasPanY = 0;
      state.focusedFaceIdx = -1;
      applyStageTransform();
      return;
    }
    if (state.focusedFaceIdx === index && state.canvasZoom > 1.3) {
      resetZoom();
      applyStageTransform();
      deps.showToast(t("Reset zoom to Fit (100%)", "Đã thu phóng vừa khung (Fit)"));
      return;
    }
    if (!compare) fitStageBox();
    const size = { width: target.offsetWidth || 600, height: target.offsetHeight || 400 };
    const focus = faceFocus(face, size);
    state.canvasZoom = focus.zoom;
    state.canvasPanX = focus.panX;
    state.canvasPanY = focus.panY;
    state.focusedFaceIdx = index;
    applyStageTransform();
    deps.showToast(
      fill(t("Focused on Subject #{n} ({percent}%)", "Đang phóng to khuôn mặt #{n} ({percent}%)"), {
        n: index + 1,
        percent: Math.round(focus.zoom * 100),
      }),
    );
  }

  async function loadPhotoFaces(photo: Photo | null | undefined, refreshInspector = false): Promise<void> {
    if (!photo?.engine_project_id || !photo.engine_asset_id) return;
    if ((photo.faces ?? []).some((f) => Boolean(f?.face_crop_url))) return;
    let faces: Partial<FaceRecord>[] = [];
    try {
      faces = await facesOf(photo.engine_project_id, photo.engine_asset_id);
    } catch {
      return;
    }
    if (!Array.isArray(faces) || faces.length === 0) return;
    photo.faces = faces;
    photo.is_blink = faces.some((f) => Boolean(f?.is_blink));
    state.filterVersion++;
    const telling = mostTellingFace(photo);
    const d = doc();
    if (telling && d) {
      const tip = faceTooltip(telling.face, telling.index, state.uiLang, photo.focus_issue);
      const id = cssString(photo.id);
      const thumb = d.querySelector<HTMLElement>(`#cull-scenes-grid-board [data-select-photo="${id}"] .ps-grid-thumb`);
      if (thumb && !thumb.querySelector(".tavo-grid-face-marker")) {
        thumb.insertAdjacentHTML("beforeend", `<span class="tavo-grid-face-marker" data-tooltip="${tip}">${faceBadge(telling.face, 1.05)}</span>`);
      }
      const card = d.querySelector<HTMLElement>(
        `.tavo-multiview-card[data-select-photo="${id}"] .tavo-multiview-img, .tavo-multiview-card[data-survey-photo="${id}"] .tavo-multiview-img`,
      );
      if (card && !card.querySelector(".tavo-compare-badge-anchor")) {
        card.insertAdjacentHTML("beforeend", `<span class="tavo-compare-badge-anchor" data-tooltip="${tip}">${faceBadge(telling.face, 1.35)}</span>`);
      }
    }
    if (refreshInspector && state.selectedPhotoId === photo.id) deps.refreshOverlays?.();
  }

  function toggleFocusPeaking(): void {
    state.focusPeaking = !state.focusPeaking;
    if (state.focusPeaking && (state.cullViewMode === "grid" || state.cullViewMode === "compare")) state.cullViewMode = "scenes";
    stage?.setViewportToggles({ focusPeaking: state.focusPeaking });
    deps.changed("focusPeaking", "cullViewMode");
    deps.showToast(
      fill(t("Focus Peaking: {state}", "Viền báo vùng nét (Focus Peaking): {state}"), {
        state: state.focusPeaking ? t("On", "Bật") : t("Off", "Tắt"),
      }),
    );
  }

  // ------------------------------------------------------------------ interactions

  const NO_DRAG = "button, input, label, .tavo-canvas-top-toolbar, .tavo-multiview-meta, #cull-scenes-grid-board";
  const NO_DOUBLE = "button, input, label, .tavo-canvas-top-toolbar, .tavo-multiview-board, #cull-scenes-grid-board";

  function wheelZoom(event: WheelEvent): void {
    const el = event.target as Element | null;
    if (el?.closest?.("#cull-scenes-grid-board")) return;
    event.preventDefault();
    const old = state.canvasZoom || 1;
    const next = clampZoom(old + (event.deltaY < 0 ? WHEEL_STEP : -WHEEL_STEP));
    if (next <= 1.01) {
      resetZoom();
    } else {
      const m = next / old;
      const cardImage = el?.closest?.<HTMLElement>(".tavo-multiview-img");
      const box = el?.closest?.<HTMLElement>("#tavo-photo-stage-box");
      if (cardImage || box) {
        const rect = (cardImage ?? box)!.getBoundingClientRect();
        let cx = rect.left + rect.width / 2;
        let cy = rect.top + rect.height / 2;
        if (!cardImage) {
          cx -= state.canvasPanX;
          cy -= state.canvasPanY;
        }
        const dx = event.clientX - cx;
        const dy = event.clientY - cy;
        state.canvasPanX = dx - (dx - state.canvasPanX) * m;
        state.canvasPanY = dy - (dy - state.canvasPanY) * m;
      } else {
        state.canvasPanX *= m;
        state.canvasPanY *= m;
      }
      state.canvasZoom = next;
    }
    applyStageTransform();
  }

  function install(): void {
    const area = byId("canvas-area");
    if (!area) return;
    const refit = () => {
      fitStageBox();
      applyStageTransform();
    };
    const win = doc()?.defaultView;
    win?.addEventListener("resize", refit);
    const Observer = (win as (Window & { ResizeObserver?: typeof ResizeObserver }) | null | undefined)?.ResizeObserver;
    if (typeof Observer === "function") new Observer(refit).observe(area);
    area.addEventListener("wheel", wheelZoom, { passive: false });

    let drag: { id: number; x: number; y: number; panX: number; panY: number; moved: boolean } | null = null;
    area.addEventListener("pointerdown", (event) => {
      if (event.button !== 0 || state.canvasZoom <= 1.01) return;
      if ((event.target as Element | null)?.closest?.(NO_DRAG)) return;
      drag = { id: event.pointerId, x: event.clientX, y: event.clientY, panX: state.canvasPanX, panY: state.canvasPanY, moved: false };
      try {
        area.setPointerCapture?.(event.pointerId);
      } catch {
        // The drag still works while the pointer stays over the area.
      }
      const box = byId("tavo-photo-stage-box");
      if (box) box.style.cursor = "grabbing";
    });
    area.addEventListener("pointermove", (event) => {
      if (!drag || event.pointerId !== drag.id) return;
      const dx = event.clientX - drag.x;
      const dy = event.clientY - drag.y;
      if (Math.abs(dx) > 4 || Math.abs(dy) > 4) drag.moved = true;
      state.canvasPanX = drag.panX + dx;
      state.canvasPanY = drag.panY + dy;
      applyStageTransform();
    });
    const end = (event: PointerEvent) => {
      if (!drag || event.pointerId !== drag.id) return;
      if (drag.moved) clicksBlockedUntil = now() + CLICK_GUARD_MS;
      drag = null;
      try {
        area.releasePointerCapture?.(event.pointerId);
      } catch {
        // Already released.
      }
      applyStageTransform();
    };
    area.addEventListener("pointerup", end);
    area.addEventListener("pointercancel", end);
    area.addEventListener("dblclick", (event) => {
      if ((event.target as Element | null)?.closest?.(NO_DOUBLE)) return;
      if (state.canvasZoom > 1.15) {
        resetZoom();
        applyStageTransform();
      } else {
        focusFaceOnStage(0);
      }
    });
    if (stage) {
      stage.onContextRestored = () => {
        shownStageKey = "";
        const active = activePhoto();
        if (active && (state.cullViewMode === "scenes" || state.cullViewMode === "loupe")) showPhotoOnStage(active);
      };
    }
  }

  function clearStage(): void {
    generation++;
    shownStageKey = "";
    abortLocalDecode();
    stage?.clearPhoto();
    markStage(null, null);
  }

  return {
    showPhotoOnStage,
    fitStageBox,
    applyStageTransform,
    focusFaceOnStage,
    loadPhotoFaces,
    toggleFocusPeaking,
    install,
    clearStage,
    resetZoom,
    /** Whether the stage already shows this photo (as it is now). */
    isShowing: (photo: Photo) => Boolean(shownStageKey) && shownStageKey === stageKeyOf(photo),
    /** Forgets what the stage shows, so the next draw loads the active photo again. */
    forget: () => {
      shownStageKey = "";
    },
    clearFailure: (photo: Photo) => failures.delete(sourceKey(photo)),
    clearFailures: () => failures.clear(),
    /** Stops full-resolution loads (local and the engine's). */
    cancelFullResolution: () => {
      cancelLocalFull();
      decoder.cancelFullResolution();
    },
    /** A photo's preview data, read without keeping it in the preview cache. */
    readPreviewData: (photo: Photo, signal: AbortSignal) => fetchPreviewData(photo, sourceKey(photo), signal, false),
    /** Whether clicks on photos are ignored right after a pan drag. */
    clicksBlocked: () => now() < clicksBlockedUntil,
    previewEdge,
    /** For tests: the caches. */
    inspect: () => ({ decoded, sizes, previewData, routeFailed, fullKey: fullJob?.key ?? null, rawRequested: fullJob?.rawRequested ?? false }),
  };
}

export type StageView = ReturnType<typeof createStageView>;
