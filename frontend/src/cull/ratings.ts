// The user's decisions on photos: stars, pick flag, colour label and quick bin. A change shows
// at once, is saved per photo in order (and mirrored to the engine), is recorded as one undo
// step per action, and is written to the sidecars a moment after the last one. A save that
// fails puts the photo back as it was stored, unless the user changed it again meanwhile.

import { invokeNamed, isDesktopShell } from "../engine/bridge";
import {
  colorDotHTML,
  renderPickFlagMarkHTML,
  renderSceneCardBadgesHTML,
  renderScenePhotoFlagsHTML,
  renderStarDotsHTML,
  renderVfilmItemMetaHTML,
  sceneIdOf,
} from "./cards";
import { createFolderHistorySnapshot, writePhotoMetadataToXmp } from "../engine/commands";
import { oweEngineMetadata } from "../engine/engine";
import { pathKey } from "../core/paths";
import type { AppState, ChangeListener } from "../core/state";
import { fill, sanitizeColorLabel } from "../core/text";
import { batchSnapshotLabel } from "../core/madeTexts";
import type { Photo } from "../core/types";
import { hasLocalPhotos, rawJpegPartners } from "../core/vocabulary";

export const UNDO_LIMIT = 200;
export const AUTO_WRITE_DELAY_MS = 1500;
export const BATCH_SNAPSHOT_MIN = 5;

/** A rating change: any of the three values the user sets (undo also carries the bin). */
export interface RatingChange {
  stars?: number;
  pick_flag?: number;
  color_label?: string;
  quick_bin?: number;
}

export interface RatingValues {
  stars: number;
  pick_flag: number;
  color_label: string;
  quick_bin: number;
}

export interface RatingEntry {
  id: string;
  before: RatingValues;
  after: RatingValues;
  beforeSource: string;
  afterSource: string;
}

export type RatingStep = RatingEntry[];

export interface RatingHistory {
  folder: string;
  undo: RatingStep[];
  redo: RatingStep[];
}

export interface SaveRatingRequest {
  folder: string;
  photoId: string;
  values: RatingValues;
  engineProjectId?: string;
  engineAssetId?: string;
  source: string;
}

export interface XmpWriteResult {
  written: number;
  failed: { photo_id?: string; error?: string }[];
}

export type ChangeOf = (photo: Photo) => RatingChange | null | undefined;

// ------------------------------------------------------------------ small rules

/** Gives `el` the markup `html`, replacing only the children that differ when both have as many. */
export function patchChildren(el: Element, html: string): void {
  const fresh = el.ownerDocument.createElement("template");
  fresh.innerHTML = html;
  const next = Array.from(fresh.content.childNodes);
  const now = Array.from(el.childNodes);
  if (next.length !== now.length) {
    el.innerHTML = html;
    return;
  }
  next.forEach((node, i) => {
    const old = now[i];
    if (!old) return;
    const same =
      old.nodeType === node.nodeType &&
      (node.nodeType === 1 ? (old as Element).outerHTML === (node as Element).outerHTML : old.nodeValue === node.nodeValue);
    if (!same) old.replaceWith(node);
  });
}

/** The flag a toggle sets: the wanted flag, or 0 when the photo already carries it. */
export function pickFlagToggle(current: unknown, wanted: unknown): number {
  const flag = Math.max(-1, Math.min(1, Math.trunc(Number(wanted) || 0))) || 0;
  return flag !== 0 && flag === Math.trunc(Number(current) || 0) ? 0 : flag;
}

export function ratingValues(photo: Photo): RatingValues {
  return {
    stars: Number(photo.stars) || 0,
    pick_flag: Number(photo.pick_flag) || 0,
    color_label: sanitizeColorLabel(photo.color_label),
    quick_bin: Number(photo.quick_bin) || 0,
  };
}

function applied(values: RatingValues, change: RatingChange): RatingValues {
  return {
    stars: change.stars !== undefined ? Math.max(0, Math.min(5, Math.trunc(Number(change.stars) || 0))) : values.stars,
    pick_flag: change.pick_flag !== undefined ? Math.max(-1, Math.min(1, Math.trunc(Number(change.pick_flag) || 0))) : values.pick_flag,
    color_label: change.color_label !== undefined ? sanitizeColorLabel(change.color_label) : values.color_label,
    quick_bin: change.quick_bin !== undefined ? Number(change.quick_bin) || 0 : values.quick_bin,
  };
}

function sameValues(a: RatingValues, b: RatingValues): boolean {
  return a.stars === b.stars && a.pick_flag === b.pick_flag && a.color_label === b.color_label && a.quick_bin === b.quick_bin;
}

function holdsValues(photo: Photo, values: RatingValues): boolean {
  return sameValues(ratingValues(photo), values);
}

function setValues(photo: Photo, values: RatingValues, source: string): void {
  photo.stars = values.stars;
  photo.pick_flag = values.pick_flag;
  photo.color_label = values.color_label;
  photo.quick_bin = values.quick_bin;
  photo.rating_source = source;
}

function touchesDecision(change: RatingChange): boolean {
  return change.stars !== undefined || change.color_label !== undefined || change.pick_flag !== undefined;
}

export function chainKey(folder: string, photoId: string): string {
  return `${folder}\u0000${photoId}`;
}

// ------------------------------------------------------------------ desktop calls

/**
 * Stores one photo's rating on the desktop, then mirrors stars and label to the engine. The
 * engine's copy is owed until it answers (recorded before it is sent, sent again after a
 * failed send, a restart of the engine or a reopen); it never holds up the rating. It is
 * owed only once the desktop has stored the rating: sent before, a window killed between the
 * two left the engine (and the files it writes) holding a rating the folder's own record
 * never had, which the next open then showed.
 */
export async function savePhotoRating(request: SaveRatingRequest): Promise<unknown> {
  const { values } = request;
  const stored = isDesktopShell()
    ? await invokeNamed("save_photo_rating", {
        folderPath: request.folder,
        photoId: request.photoId,
        stars: values.stars,
        pickFlag: values.pick_flag,
        colorLabel: values.color_label,
        quickBin: values.quick_bin,
        ratingSource: request.source,
      })
    : { ok: true };
  if (request.engineProjectId && request.engineAssetId) {
    void oweEngineMetadata(request.engineProjectId, request.engineAssetId, values.stars, values.color_label);
  }
  return stored;
}

// ------------------------------------------------------------------ the operations

export interface RatingDeps {
  state: AppState;
  savePhotoRating?(request: SaveRatingRequest): Promise<unknown>;
  ratingSaveChains?: Map<string, Promise<boolean>>;
  lastUserRatingMs?: Map<string, number>;
  /** Invalidates the filtered lists; the photos, when given, changed only in their ratings. */
  bumpFilterVersion(changed?: Photo[]): void;
  showToast(text: string): void;
  errorText(error: unknown): string;
  /** Counts a saved edit toward the folder's automatic history checkpoint. */
  noteEdit?(folder: string): void;
  getFilteredPhotos(): Photo[];
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  stepPhoto(delta: number): void;
  refreshActivePhotoOverlaysOnly(options: { skipCloseups?: boolean }): void;
  resetZoom?(): void;
  createFolderHistorySnapshot?(folder: string, options: { kind: string; label: string; includeRecipes: boolean }): Promise<unknown>;
  /** The photo's metadata edits to carry into its sidecar, or null. */
  photoMetadataEdits?(folder: string, photoId: string): unknown;
  writePhotoMetadataToXmp?: typeof writePhotoMetadataToXmp;
  renderHeaderFolderSwitcher?(): void;
  /** Repaints a photo's card in the dashboard's folder browser (the built-in one patches its markup). */
  refreshDashboardRatedPhoto?(photo: Photo): void;
  /** Redraws the cull toolbar, whose open filter menu counts ratings. */
  renderCullToolbar?(): void;
  /** The RAW+JPEG partner of a photo; by default only for lists the desktop scanned itself. */
  pairedPhotoOf?(photo: Photo): Photo | undefined;
  document?: Document;
  now?(): number;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

export function createRatings(deps: RatingDeps) {
  const state = deps.state;
  const save = deps.savePhotoRating ?? savePhotoRating;
  const chains = deps.ratingSaveChains ?? new Map<string, Promise<boolean>>();
  const lastUserRatingMs = deps.lastUserRatingMs ?? new Map<string, number>();
  const now = deps.now ?? (() => Date.now());
  const setTimer = deps.setTimer ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const snapshot = deps.createFolderHistorySnapshot ?? createFolderHistorySnapshot;
  const writeXmp = deps.writePhotoMetadataToXmp ?? writePhotoMetadataToXmp;
  const doc = () => deps.document ?? globalThis.document;
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);
  const ratingHistory: RatingHistory = { folder: "", undo: [], redo: [] };
  // The values last known to be stored, per photo, while saves of it are on their way.
  const storedValues = new Map<string, { values: RatingValues; source: string }>();
  const autoWrite = new Map<string, { ids: Set<string>; timer: unknown }>();

  const sameFolder = (a: string, b: string) => Boolean(a) && pathKey(a) === pathKey(b);
  const folderIsActive = (folder: string) => sameFolder(folder, state.activeFolder);
  const photoById = (id: string) => state.photos.find((p) => p.id === id);

  function pairedPhotoOf(photo: Photo): Photo | undefined {
    if (deps.pairedPhotoOf) return deps.pairedPhotoOf(photo);
    if (!hasLocalPhotos(state.photos)) return undefined;
    return rawJpegPartners(state.photos).get(photo.id);
  }

  function withPartners(photos: Photo[]): Photo[] {
    const out: Photo[] = [];
    const seen = new Set<string>();
    for (const p of photos) {
      for (const q of [p, pairedPhotoOf(p)]) {
        if (q && !seen.has(q.id)) {
          seen.add(q.id);
          out.push(q);
        }
      }
    }
    return out;
  }

  /**
   * Applies a change in memory at once and saves it behind the photo's earlier saves (and behind
   * `after`, when given: a batch's safety snapshot). Resolves whether it was stored.
   */
  function commitPhotoRating(photo: Photo, change: RatingChange, source = "manual", after?: Promise<unknown>): Promise<boolean> {
    const folder = state.activeFolder;
    const key = chainKey(folder, photo.id);
    const before = ratingValues(photo);
    const beforeSource = String(photo.rating_source ?? "");
    const values = applied(before, change);
    if (!chains.has(key)) storedValues.set(key, { values: before, source: beforeSource });
    setValues(photo, values, source);
    lastUserRatingMs.set(key, now());
    // The folder flow reads it off the photo to keep this rating over older sidecar values.
    photo.lastUserRatingMs = lastUserRatingMs.get(key);

    const previous = chains.get(key) ?? Promise.resolve(true);
    const run = async (): Promise<boolean> => {
      await previous.catch(() => undefined);
      if (after) await after.catch(() => undefined);
      try {
        await save({
          folder,
          photoId: photo.id,
          values,
          engineProjectId: photo.engine_project_id,
          engineAssetId: photo.engine_asset_id,
          source,
        });
        storedValues.set(key, { values, source });
        deps.noteEdit?.(folder);
        return true;
      } catch (error) {
        const stored = storedValues.get(key) ?? { values: before, source: beforeSource };
        // A newer change of the photo is never overwritten: its own save decides.
        if (holdsValues(photo, values) && photo.rating_source === source) {
          setValues(photo, stored.values, stored.source);
          deps.bumpFilterVersion([photo]);
        }
        deps.showToast(fill(t("Could not save the rating of {name}: {error}", "Lỗi lưu đánh giá {name}: {error}"), { name: photo.file_name || photo.id, error: deps.errorText(error) }));
        return false;
      }
    };
    const promise = run();
    chains.set(key, promise);
    void promise.then(() => {
      if (chains.get(key) === promise) {
        chains.delete(key);
        storedValues.delete(key);
      }
    });
    return promise;
  }

  function isRatingSavePending(photo: Photo, folder = state.activeFolder): boolean {
    return chains.has(chainKey(folder, photo.id));
  }

  function recordRatingStep(photos: Photo[], change: RatingChange | ChangeOf, source = "manual"): RatingEntry[] | undefined {
    if (ratingHistory.folder !== state.activeFolder) {
      ratingHistory.folder = state.activeFolder;
      ratingHistory.undo = [];
      ratingHistory.redo = [];
    }
    const entries: RatingEntry[] = [];
    for (const photo of photos) {
      const own = typeof change === "function" ? change(photo) : change;
      if (!own) continue;
      const before = ratingValues(photo);
      const after = applied(before, own);
      if (sameValues(before, after)) continue;
      entries.push({ id: photo.id, before, after, beforeSource: String(photo.rating_source ?? ""), afterSource: source });
    }
    if (entries.length === 0) return undefined;
    ratingHistory.undo.push(entries);
    while (ratingHistory.undo.length > UNDO_LIMIT) ratingHistory.undo.shift();
    ratingHistory.redo = [];
    return entries;
  }

  /** Waits for saves; schedules the sidecar writes of the stored photos while the folder is open. */
  async function settle(folder: string, saves: { photo: Photo; saved: Promise<boolean> }[]): Promise<{ ids: string[]; failed: boolean }> {
    const results = await Promise.all(saves.map((s) => s.saved));
    const ids = saves.filter((_, i) => results[i]).map((s) => s.photo.id);
    const failed = results.some((ok) => !ok);
    if (folderIsActive(folder)) scheduleAutoWriteXmp(folder, ids, "rating");
    return { ids, failed };
  }

  function nextShown(oldList: Photo[], photo: Photo, shown: Photo[]): Photo | undefined {
    const ids = new Set(shown.map((p) => p.id));
    const at = oldList.indexOf(photo);
    if (at < 0) return shown[0];
    for (let i = at + 1; i < oldList.length; i++) {
      const p = oldList[i];
      if (p && ids.has(p.id)) return p;
    }
    for (let i = at - 1; i >= 0; i--) {
      const p = oldList[i];
      if (p && ids.has(p.id)) return p;
    }
    return ids.has(photo.id) ? photo : undefined;
  }

  function updateActivePhotoRating(change: RatingChange): void {
    const list = deps.getFilteredPhotos();
    const photo = list.find((p) => p.id === state.selectedPhotoId);
    if (!photo) return;
    const selected = state.selectedPhotoIds;
    if (state.activeWorkspace === "cull" && state.cullViewMode !== "compare" && selected.length > 1 && selected.includes(photo.id)) {
      rateSelectedPhotos(change);
      return;
    }
    const folder = state.activeFolder;
    const partner = pairedPhotoOf(photo);
    const photos = partner ? [photo, partner] : [photo];
    recordRatingStep(photos, change);
    const saves = photos.map((p) => ({ photo: p, saved: commitPhotoRating(p, change) }));
    deps.bumpFilterVersion(photos);
    refreshRatedPhotoCells(photos);
    // An open filter menu counts stars, labels and picks over every open photo.
    if (state.openFilterMenu) deps.renderCullToolbar?.();

    if (state.activeWorkspace === "dashboard" && state.dashboardSelectedFolder) {
      for (const p of photos) (deps.refreshDashboardRatedPhoto ?? refreshDashboardRatedPhoto)(p);
    } else {
      const shown = deps.getFilteredPhotos();
      const left = !shown.includes(photo);
      const resized = shown.length !== list.length;
      if (state.autoAdvance && touchesDecision(change)) {
        if (left || resized) {
          const next = nextShown(list, photo, shown) ?? photo;
          state.selectedPhotoId = next.id;
          if (next !== photo) state.selectedPhotoIds = [next.id];
          deps.resetZoom?.();
          deps.changed("photos", "filterVersion", "selectedPhotoId", "selectedPhotoIds");
        } else {
          deps.stepPhoto(1);
        }
      } else if (resized) {
        if (left) {
          const next = nextShown(list, photo, shown);
          if (next) {
            state.selectedPhotoId = next.id;
            state.selectedPhotoIds = [next.id];
          }
        }
        deps.changed("photos", "filterVersion", "selectedPhotoId", "selectedPhotoIds");
      } else {
        deps.refreshActivePhotoOverlaysOnly({ skipCloseups: true });
      }
    }
    void settle(folder, saves).then(({ failed }) => {
      if (failed && folderIsActive(folder)) deps.changed("photos", "filterVersion");
    });
  }

  function requestBatchSnapshot(folder: string, count: number, label: string): Promise<unknown> | undefined {
    if (count < BATCH_SNAPSHOT_MIN || !folder || !label) return undefined;
    // The snapshot holds the values before the batch: the batch's saves wait for it.
    return snapshot(folder, { kind: "pre_batch", label, includeRecipes: false }).catch(() => undefined);
  }

  function selectedPhotos(): Photo[] {
    const ids = new Set(state.selectedPhotoIds);
    return deps.getFilteredPhotos().filter((p) => ids.has(p.id));
  }

  function rateSelectedPhotos(change: RatingChange): void {
    const folder = state.activeFolder;
    const oldList = deps.getFilteredPhotos();
    const photos = withPartners(selectedPhotos());
    if (photos.length === 0) return;
    const gate = requestBatchSnapshot(folder, photos.length, batchSnapshotLabel("rate", photos.length, state.uiLang));
    recordRatingStep(photos, change);
    const saves = photos.map((p) => ({ photo: p, saved: commitPhotoRating(p, change, "manual", gate) }));
    deps.bumpFilterVersion(photos);
    const active = oldList.find((p) => p.id === state.selectedPhotoId);
    const shown = deps.getFilteredPhotos();
    if (active && !shown.includes(active)) {
      const next = nextShown(oldList, active, shown);
      if (next) state.selectedPhotoId = next.id;
    }
    deps.changed("photos", "filterVersion", "selectedPhotoId");
    deps.showToast(fill(t("Rated {count} photos", "Đã đánh giá {count} ảnh"), { count: photos.length }));
    void settle(folder, saves).then(({ failed }) => {
      if (failed && folderIsActive(folder)) deps.changed("photos", "filterVersion");
    });
  }

  function rateEachPhoto(photos: Photo[], changeOf: ChangeOf, source = "manual", snapshotLabel = ""): { photos: Photo[]; saved: Promise<string[]> } {
    const folder = state.activeFolder;
    const changes = new Map<string, RatingChange>();
    for (const photo of photos) {
      const change = changeOf(photo);
      if (change) changes.set(photo.id, change);
    }
    for (const photo of photos) {
      const change = changes.get(photo.id);
      const partner = change ? pairedPhotoOf(photo) : undefined;
      if (!change || !partner || changes.has(partner.id)) continue;
      if (source !== "manual" && partner.rating_source === "manual") continue;
      changes.set(partner.id, change);
    }
    const targets = withPartners(photos).filter((p) => changes.has(p.id));
    const gate = requestBatchSnapshot(folder, targets.length, snapshotLabel);
    const entries = recordRatingStep(targets, (p) => changes.get(p.id), source) ?? [];
    const inStep = new Set(entries.map((e) => e.id));
    const changed = targets.filter((p) => inStep.has(p.id));
    const saves = changed.map((p) => ({ photo: p, saved: commitPhotoRating(p, changes.get(p.id)!, source, gate) }));
    if (changed.length) deps.bumpFilterVersion(changed);
    return { photos: changed, saved: settle(folder, saves).then(({ ids }) => ids) };
  }

  /** Read ratings from the sidecars (the context menu): one undo step, saved photo by photo. */
  function applyRatingChanges(folder: string, changes: ({ photoId: string } & RatingChange)[]): void {
    if (!folderIsActive(folder)) return;
    const byId = new Map(changes.map((c) => [c.photoId, c]));
    const photos = state.photos.filter((p) => byId.has(p.id));
    const { saved } = rateEachPhoto(photos, (p) => {
      const c = byId.get(p.id)!;
      const change: RatingChange = {};
      if (c.stars !== undefined) change.stars = c.stars;
      if (c.color_label !== undefined) change.color_label = c.color_label;
      if (c.pick_flag !== undefined) change.pick_flag = c.pick_flag;
      return change;
    });
    void saved.then((ids) => {
      if (ids.length < photos.length && folderIsActive(folder)) deps.changed("photos", "filterVersion");
    });
  }

  function undoRedoRating(direction: "undo" | "redo"): void {
    const from = direction === "undo" ? ratingHistory.undo : ratingHistory.redo;
    const to = direction === "undo" ? ratingHistory.redo : ratingHistory.undo;
    if (!folderIsActive(ratingHistory.folder) || from.length === 0) {
      deps.showToast(direction === "undo" ? t("Nothing to undo", "Không còn gì để hoàn tác") : t("Nothing to redo", "Không còn gì để làm lại"));
      return;
    }
    const folder = state.activeFolder;
    const step = from.pop()!;
    to.push(step);
    const saves: { photo: Photo; saved: Promise<boolean> }[] = [];
    const touched: Photo[] = [];
    for (const entry of step) {
      const photo = photoById(entry.id);
      if (!photo) continue;
      const values = direction === "undo" ? entry.before : entry.after;
      const raw = direction === "undo" ? entry.beforeSource : entry.afterSource;
      const source = raw === undefined || raw === null ? "manual" : String(raw);
      touched.push(photo);
      saves.push({ photo, saved: commitPhotoRating(photo, values, source) });
    }
    const only = touched[0];
    if (!only) return;
    deps.bumpFilterVersion(touched);
    if (step.length === 1 && deps.getFilteredPhotos().includes(only)) {
      state.selectedPhotoId = only.id;
    }
    deps.changed("photos", "filterVersion", "selectedPhotoId");
    const name = step.length === 1 ? only.file_name || only.id : fill(t("{count} photos", "{count} ảnh"), { count: step.length });
    deps.showToast(
      fill(direction === "undo" ? t("Undid rating: {name}", "Đã hoàn tác đánh giá: {name}") : t("Redid rating: {name}", "Đã làm lại đánh giá: {name}"), { name }),
    );
    void settle(folder, saves).then(({ failed }) => {
      if (failed && folderIsActive(folder)) deps.changed("photos", "filterVersion");
    });
  }

  // ------------------------------------------------------------------ repainting one photo

  function refreshRatedPhotoCells(photos: Photo[]): void {
    const d = doc();
    if (!d) return;
    // A slot whose markup stays is not written again, and in one that changes only the
    // children that differ are replaced: the browser repaints only what changed. Past a few
    // separate areas at once it repaints the box around all of them, most of the window.
    const put = (el: Element | null, html: string) => {
      if (el && el.innerHTML !== html) patchChildren(el, html);
    };
    // Only the lists' drawn items are looked at (the lists are virtual: a few dozen at most).
    const items = (hostId: string, selector: string) => Array.from(d.getElementById(hostId)?.querySelectorAll<HTMLElement>(selector) ?? []);
    const ids = new Set(photos.map((p) => p.id));
    const byPhoto = new Map(photos.map((p) => [p.id, p]));
    const strip = [...items("tavo-preset-bar", ".ps-vfilm-item"), ...items("bottom-filmstrip-host", ".ps-vfilm-item")];
    for (const item of strip) {
      const photo = byPhoto.get(item.dataset.photoId ?? "");
      if (!photo) continue;
      item.classList.toggle("is-rejected-dim", (Number(photo.pick_flag) || 0) < 0);
      put(item.querySelector("[data-vfilm-meta]"), renderVfilmItemMetaHTML(photo));
      put(item.querySelector("[data-scene-photo-flags]"), renderScenePhotoFlagsHTML(photo));
    }
    const overlay = d.getElementById("cull-viewport-overlay");
    for (const cell of Array.from(overlay?.querySelectorAll<HTMLElement>(".ps-grid-cell, .tavo-multiview-card") ?? [])) {
      const id = cell.dataset.selectPhoto ?? "";
      if (!ids.has(id)) continue;
      const photo = byPhoto.get(id)!;
      if (cell.classList.contains("tavo-multiview-card")) {
        const stars = cell.querySelector("[data-compare-stars]");
        if (stars) stars.textContent = "★".repeat(Math.max(0, Math.min(5, Number(photo.stars) || 0)));
        put(cell.querySelector("[data-compare-color]"), colorDotHTML(photo));
        continue;
      }
      cell.classList.toggle("is-rejected-dim", (Number(photo.pick_flag) || 0) < 0);
      put(cell.querySelector(".ps-star-dots"), renderStarDotsHTML(photo));
      put(cell.querySelector(".ps-label-slot"), colorDotHTML(photo));
      put(cell.querySelector(".ps-flag-slot"), renderPickFlagMarkHTML(photo));
    }
    const cards = items("cull-scene-list-scroll", ".ps-scene-card[data-scene-card]");
    if (cards.length > 0) {
      const scenes = new Set(photos.map((p) => sceneIdOf(p)));
      const drawn = cards.filter((card) => scenes.has(Number(card.dataset.sceneCard)));
      // One pass over the list gathers the members of every touched scene drawn.
      const members = new Map<number, Photo[]>();
      if (drawn.length > 0) {
        for (const p of deps.getFilteredPhotos()) {
          const scene = sceneIdOf(p);
          if (!scenes.has(scene)) continue;
          const list = members.get(scene);
          if (list) list.push(p);
          else members.set(scene, [p]);
        }
      }
      for (const card of drawn) {
        put(card.querySelector("[data-scene-card-badges]"), renderSceneCardBadgesHTML(members.get(Number(card.dataset.sceneCard)) ?? []));
      }
    }
    deps.renderHeaderFolderSwitcher?.();
  }

  function refreshDashboardRatedPhoto(photo: Photo): void {
    if (state.dashboardPhotoFilter === "stars") {
      deps.changed("photos");
      return;
    }
    const d = doc();
    if (!d) return;
    const card = Array.from(d.querySelectorAll<HTMLElement>("[data-dash-photo-id]")).find((el) => el.dataset.dashPhotoId === photo.id);
    if (card) {
      const stars = card.querySelector(".tavo-proj-photo-stars");
      if (stars) stars.textContent = "★".repeat(Math.max(0, Math.min(5, Number(photo.stars) || 0)));
      const color = card.querySelector("[data-dash-photo-color]");
      if (color) color.innerHTML = colorDotHTML(photo);
    }
    const chip = Array.from(d.querySelectorAll<HTMLElement>("[data-dash-photo-filter]")).find((el) => el.dataset.dashPhotoFilter === "stars");
    if (chip) {
      const count = state.photos.filter((p) => (Number(p.stars) || 0) > 0).length;
      chip.textContent = fill("★ {label} ({count})", { label: t("Starred", "Có sao"), count });
    }
  }

  // ------------------------------------------------------------------ sidecars

  function scheduleAutoWriteXmp(folder: string, ids: string[], reason = "rating"): void {
    if (reason === "rating" && !state.settings.autoWriteRatings) return;
    if (!folder || ids.length === 0) return;
    const entry = autoWrite.get(folder) ?? { ids: new Set<string>(), timer: null };
    for (const id of ids) entry.ids.add(id);
    if (entry.timer !== null) clearTimer(entry.timer);
    entry.timer = setTimer(() => void runAutoWrite(folder), AUTO_WRITE_DELAY_MS);
    autoWrite.set(folder, entry);
  }

  async function runAutoWrite(folder: string): Promise<void> {
    const entry = autoWrite.get(folder);
    if (!entry) return;
    if (entry.timer !== null) clearTimer(entry.timer);
    autoWrite.delete(folder);
    const ids = [...entry.ids];
    const ratings = Boolean(state.settings.autoWriteRatings);
    const color = Boolean(state.settings.autoWriteColor);
    if ((!ratings && !color) || ids.length === 0) return;
    try {
      const result = await writeXmpForPhotos(folder, ids, ratings, color);
      if (result.failed.length) {
        deps.showToast(
          fill(t("Auto-write XMP failed for {count} photos: {first}", "Tự động ghi XMP lỗi {count} ảnh: {first}"), {
            count: result.failed.length,
            first: String(result.failed[0]?.error ?? ""),
          }),
        );
      }
    } catch (error) {
      deps.showToast(fill(t("Auto-write XMP failed: {error}", "Tự động ghi XMP lỗi: {error}"), { error: deps.errorText(error) }));
    }
  }

  /** Writes a folder's waiting sidecars now (an export run starts with it). */
  function flushAutoWriteXmp(folder: string): Promise<void> {
    return autoWrite.has(folder) ? runAutoWrite(folder) : Promise.resolve();
  }

  /** Resolves once the saves of these photos' ratings that are on their way have ended. */
  async function waitForRatingSaves(folder: string, ids: string[]): Promise<void> {
    await Promise.all(ids.map((id) => chains.get(chainKey(folder, id))?.catch(() => false) ?? Promise.resolve(true)));
  }

  /** Resolves once every save of a rating in the folder that is on its way has ended. */
  async function waitForFolderRatingSaves(folder: string): Promise<void> {
    const prefix = chainKey(folder, "");
    await Promise.all([...chains].filter(([key]) => key.startsWith(prefix)).map(([, chain]) => chain.catch(() => false)));
  }

  async function writeXmpForPhotos(folder: string, ids: string[], ratings = true, color = true): Promise<XmpWriteResult> {
    // Colour recipes have no store, so the colour flag has nothing to add: every item carries none.
    void color;
    // A sidecar never carries values older than the stored ones.
    await Promise.all(ids.map((id) => chains.get(chainKey(folder, id))?.catch(() => false) ?? Promise.resolve(true)));
    const items = ids.map((id) => ({
      photo_id: id,
      ratings,
      recipe: null,
      metadata: ratings ? (deps.photoMetadataEdits?.(folder, id) ?? null) : null,
    }));
    const result = (await writeXmp(folder, items)) as Partial<XmpWriteResult> | null;
    return {
      written: typeof result?.written === "number" ? result.written : 0,
      failed: Array.isArray(result?.failed) ? result.failed : [],
    };
  }

  /** Takes over the ratings a history restore put back on the desktop (nothing is saved again). */
  function applyRestoredRatingsMap(folder: string, map: Record<string, Partial<Record<keyof RatingValues | "rating_source", unknown>>>): void {
    if (!folderIsActive(folder)) return;
    const at = now();
    const changed: Photo[] = [];
    for (const photo of state.photos) {
      const entry = map?.[photo.id];
      const before = ratingValues(photo);
      const values: RatingValues = entry
        ? {
            stars: Math.max(0, Math.min(5, Math.trunc(Number(entry.stars) || 0))),
            pick_flag: Math.max(-1, Math.min(1, Math.trunc(Number(entry.pick_flag) || 0))),
            color_label: sanitizeColorLabel(entry.color_label),
            quick_bin: Number(entry.quick_bin) || 0,
          }
        : { stars: 0, pick_flag: 0, color_label: "None", quick_bin: 0 };
      setValues(photo, values, entry && typeof entry.rating_source === "string" ? entry.rating_source : "");
      const key = chainKey(state.activeFolder, photo.id);
      lastUserRatingMs.set(key, at);
      photo.lastUserRatingMs = at;
      const moved = before.stars !== values.stars || before.pick_flag !== values.pick_flag || before.color_label !== values.color_label;
      if (moved) changed.push(photo);
      if (moved && photo.engine_project_id && photo.engine_asset_id) {
        void oweEngineMetadata(photo.engine_project_id, photo.engine_asset_id, values.stars, values.color_label);
      }
    }
    deps.bumpFilterVersion();
  }

  function getSessionSummary() {
    const mine = folderIsActive(ratingHistory.folder);
    return {
      ratingUndo: mine ? ratingHistory.undo.length : 0,
      ratingRedo: mine ? ratingHistory.redo.length : 0,
      recipeCanUndo: false,
      recipeCanRedo: false,
    };
  }

  return {
    commitPhotoRating,
    recordRatingStep,
    undoRedoRating,
    rateSelectedPhotos,
    rateEachPhoto,
    updateActivePhotoRating,
    applyRatingChanges,
    applyRestoredRatingsMap,
    scheduleAutoWriteXmp,
    flushAutoWriteXmp,
    waitForRatingSaves,
    waitForFolderRatingSaves,
    writeXmpForPhotos,
    getSessionSummary,
    isRatingSavePending,
    refreshRatedPhotoCells,
    refreshDashboardRatedPhoto,
    ratingHistory,
    lastUserRatingMs,
    /** The keys and buttons: stars, a colour label and the pick-flag toggle of the active photo. */
    setStars: (_photo: Photo, stars: number) => updateActivePhotoRating({ stars }),
    setColorLabel: (_photo: Photo, label: string) => updateActivePhotoRating({ color_label: label }),
    setPickFlag: (_photo: Photo, flag: number) => updateActivePhotoRating({ pick_flag: flag }),
    undo: () => undoRedoRating("undo"),
    redo: () => undoRedoRating("redo"),
  };
}

export type Ratings = ReturnType<typeof createRatings>;
