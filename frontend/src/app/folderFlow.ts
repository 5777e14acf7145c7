// Opening a folder in the cull workspace and improving its photos while analysis results come
// in: the load itself, the watch over an engine scan, the desktop's own analysis for folders
// without an engine project, the merges of their results, the header progress, and the
// reaction to photos appearing on disk. Loads, watches and analyses each carry a generation so
// that only the newest one applies its result.

import { invokeNamed, isDesktopShell } from "../engine/bridge";
import { loadFolderMetadataEdits, loadFolderPhotos, scanFolderFast } from "../engine/commands";
import {
  engineDiskFull,
  engineMetadataNewerThan,
  getEngineProjectStatus,
  oweEngineMetadata,
  ListingRecords,
  loadEngineAssets,
  pruneFaceCache,
  rescanEngineProject,
  setProjectScanning,
} from "../engine/engine";
import { loadFolderPhotoList, newPhotosOf, orientedSize, stemKeyOf } from "../engine/folderList";
import type { DashboardProject } from "../engine/projects";
import { findEngineProject } from "../engine/projects";
import { groupBaseScenes, regroupScenes } from "../core/scenes";
import type { AppState, ChangeListener, StateField, Workspace } from "../core/state";
import { KEYS, readStoredText, removeStored, writeStoredJson, writeStoredText } from "../core/storage";
import { reportFolderOpenUsage } from "../engine/telemetry";
import { errorMessage, fill, sanitizeColorLabel, asText } from "../core/text";
import type { Photo, PhotoList } from "../core/types";
import { isWithinFolder, lastSegment, nfc, pathKey, scopePhotos } from "../core/paths";
import { defaultCullFilters } from "../core/vocabulary";

export const FIRST_POLL_MS = 400;
export const POLL_INTERVAL_MS = 3500;
export const WATCH_LIMIT_MS = 3600000;
/** How long after the last scroll the scan's polls wait before their work. */
export const SCROLL_REST_MS = 300;
export const EXPECTED_TOTAL_GRACE_MS = 90000;
export const RESCAN_GRACE_MS = 12000;
export const RESCAN_THROTTLE_MS = 4000;
/**
 * The stage bits of an engine project whose scan ran to its end. A finished scan that left
 * photos without the engine's scene and rank could not assess them (its models are missing),
 * so waiting longer gives nothing: the desktop's own analysis takes over.
 */
export const ENGINE_SCAN_FINISHED = 0x6f;
/**
 * The bit of an engine project whose scan stopped on a failure. Nothing more comes from that
 * scan, so it has ended as surely as a finished one, and the desktop's own analysis takes over.
 */
export const ENGINE_SCAN_FAILED = 0x80;

/** Whether an engine project's status says its scan will bring no more results. */
export function engineScanEnded(status: number | null): boolean {
  if (status === null) return false;
  return (status & ENGINE_SCAN_FINISHED) === ENGINE_SCAN_FINISHED || (status & ENGINE_SCAN_FAILED) !== 0;
}
/** The desktop's text for an analysis that a newer one replaced; never shown to the user. */
export const CANCELLED_ANALYSIS = "Đã hủy phân tích thư mục cũ";

/** The screens' parts of the flow; each is optional so the flow runs with whatever screens exist. */
export interface FolderFlowHooks {
  cancelPrefetch?(): void;
  cancelFullResolution?(): void;
  releaseStageTextures?(): void;
  /** Empties the stage and forgets which photo it shows. */
  clearStage?(): void;
  /** Forgets which photo the stage shows, so the next render loads the active one. */
  forgetStagePhoto?(): void;
  clearPreviewFailures?(): void;
  /** Stops the eye and exposure index passes in flight. */
  abortIndexPasses?(): void;
  /** Reloads the eye and people indexes when their filters are open or active, after new engine results. */
  reloadFilterIndexes?(options: { eyes: boolean; people: boolean }): void;
  /** Drops the people index unless it is being rebuilt. */
  dropPeopleIndex?(): void;
  expandTreeTo?(folder: string): void;
  ensureFolderChildren?(root: string): void;
  invalidateFolderChildren?(root: string): void;
  updateWatchedFolders?(): void;
  /** The folder's saved metadata edits by photo id. */
  openFolderMetadataEdits?(folder: string): Promise<Record<string, unknown>>;
  /** Applies a photo's saved edits; answers whether its capture time moved. */
  applyEditsToPhoto?(photo: Photo, edits: Record<string, unknown>): boolean;
  /** The open folder's edits as they stand now (they change after the folder opened). */
  folderMetadataEdits?(folder: string): Record<string, unknown>;
  /** Whether a rating save of the photo is still on its way. */
  isRatingSavePending?(photo: Photo): boolean;
  /** Refreshes the cull side panels (lists, inspector) without a full render. */
  refreshSidePanels?(): void;
  /** Shows the active photo on the stage again (its source changed); `reload` reloads its pixels. */
  refreshActivePhoto?(options: { reload: boolean }): void;
  refreshOverlays?(): void;
  /** Filtered and ordered photos as the cull lists show them. */
  filteredPhotos?(state: AppState): Photo[];
}

/** What an opened folder sets afresh: the folder and its photos, and every choice reset with them. */
const OPENED_FOLDER_FIELDS: readonly StateField[] = [
  "activeFolder",
  "photos",
  "selectedPhotoId",
  "selectedPhotoIds",
  "comparePhotoId",
  "photoContextMenu",
  "isLoadingFolder",
  "filterVersion",
  "sceneGroupStats",
  "cullFilters",
  "openFilterMenu",
  "eyeIndex",
  "exposureIndex",
  "cullSortOrder",
  "cullSortDirs",
  "cullViewMode",
  "scenesSidebarScrollTop",
  "sceneListScrollTop",
  "cullGridScrollTop",
  "dashPhotoGridScrollTop",
  "canvasZoom",
  "canvasPanX",
  "canvasPanY",
];

export interface FolderFlowDeps {
  state: AppState;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  showToast(text: string): void;
  switchWorkspace?(workspace: Workspace): void;
  hooks?: FolderFlowHooks;
  now?(): number;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
  document?: Document;
}

export interface LoadFolderOptions {
  analyze?: boolean;
  silent?: boolean;
  preserveCullFilters?: boolean;
  initialSubfolderFilter?: unknown;
}

export interface WatchOptions {
  minExpectedTotal?: number;
  rescanGraceMs?: number;
}

export interface FolderChangedPayload {
  root_folder?: unknown;
  image_count?: unknown;
  settled?: unknown;
}

/** Per-photo results of the desktop's analysis, as `load_folder_photos` answers them. */
export type LocalAnalysisRecord = Photo;

function isCancelledAnalysis(error: unknown): boolean {
  return errorMessage(error).includes(CANCELLED_ANALYSIS) || asText(error).includes(CANCELLED_ANALYSIS);
}

function mergeKey(path: unknown): string {
  return nfc(asText(path).trim()).toLowerCase();
}

function isAssessed(p: Photo): boolean {
  return (p.distill_rank !== null && p.distill_rank !== undefined) || (p.raw_scene_id !== null && p.raw_scene_id !== undefined && p.raw_scene_id !== "");
}

function rotateInto(photo: Photo, rotation: number): void {
  photo.rotation = rotation;
  const size = orientedSize(photo.width, photo.height, rotation);
  photo.width = size.width;
  photo.height = size.height;
}

function withListProps<T extends Photo[]>(target: T, source: PhotoList): T {
  const t = target as unknown as PhotoList;
  if (source.engineProjectId) t.engineProjectId = source.engineProjectId;
  if (source._pairSimilarities !== undefined) t._pairSimilarities = source._pairSimilarities;
  return target;
}

export function createFolderFlow(deps: FolderFlowDeps) {
  const state = deps.state;
  const hooks = deps.hooks ?? {};
  const now = deps.now ?? (() => Date.now());
  const setTimer = deps.setTimer ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const doc = () => deps.document ?? globalThis.document;
  // The scan's polls read and merge the whole listing, which for a shoot of thousands is long
  // work: while the photographer scrolls, it waits for a quiet moment instead of taking
  // the frames the scrolling needs.
  let lastScrollAt = -Infinity;
  let scrollWatched: Document | null = null;
  const noteScroll = () => (lastScrollAt = now());
  function watchScrolling(): void {
    const d = doc();
    if (!d || scrollWatched === d) return;
    scrollWatched = d;
    d.addEventListener("wheel", noteScroll, { capture: true, passive: true });
    d.addEventListener("scroll", noteScroll, { capture: true, passive: true });
  }
  async function scrollingRest(): Promise<void> {
    for (let wait = lastScrollAt + SCROLL_REST_MS - now(); wait > 0; wait = lastScrollAt + SCROLL_REST_MS - now()) {
      await new Promise<void>((done) => setTimer(done, wait));
    }
  }
  // Between the steps of a long listing's reading: the next task, once the scrolling rests.
  // Its grouping of the whole list is one task of a few hundred milliseconds at 20,000 photos.
  async function restingTask(): Promise<void> {
    await new Promise<void>((done) => setTimer(done, 0));
    await scrollingRest();
  }
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);

  let loadGeneration = 0;
  let loadingFolder = "";
  const watch = { folder: "", generation: 0, timer: null as unknown };
  const lastRescan = new Map<string, number>();
  const local = { folder: "", generation: 0, shownPercent: -1 };
  const analysisCache = new Map<string, Photo[]>();
  let folderEdits: { folder: string; edits: Record<string, unknown> } = { folder: "", edits: {} };

  const bump = () => {
    state.filterVersion++;
  };

  function sceneOptions() {
    return {
      enabled: state.cullSceneGroupEnabled,
      mode: state.cullSceneGroupMode,
      similarity: state.cullSceneSimilarity,
      maxGapSec: state.cullSceneTimeGapSec,
    };
  }

  /** Photos joined, left or changed in the open folder's list, with the scenes made from them. */
  function photosChanged(): void {
    deps.changed("photos", "selectedPhotoId", "filterVersion", "sceneGroupStats");
  }

  function regroup(rebuildBase: boolean): void {
    const list = state.photos as PhotoList;
    if (rebuildBase) groupBaseScenes(list);
    state.sceneGroupStats = regroupScenes(list, sceneOptions());
  }

  function projectContaining(folder: string): DashboardProject | null {
    if (!folder) return null;
    let best: DashboardProject | null = null;
    for (const p of state.projects) {
      if (p.archived || !p.root_folder || !isWithinFolder(folder, p.root_folder)) continue;
      if (!best || pathKey(p.root_folder).length > pathKey(best.root_folder).length) best = p;
    }
    return best;
  }

  function projectWithRoot(root: string): DashboardProject | null {
    const key = pathKey(root).toLowerCase();
    return state.projects.find((p) => !p.archived && pathKey(p.root_folder).toLowerCase() === key) ?? null;
  }

  function isActive(folder: string): boolean {
    return Boolean(state.activeFolder) && pathKey(state.activeFolder) === pathKey(folder);
  }

  function applyEdits(photo: Photo, edits: Record<string, unknown>): boolean {
    const own = edits[photo.id];
    if (!own || !hooks.applyEditsToPhoto) return false;
    return hooks.applyEditsToPhoto(photo, own as Record<string, unknown>);
  }

  function editsFor(folder: string): Record<string, unknown> {
    if (hooks.folderMetadataEdits && pathKey(folderEdits.folder) === pathKey(folder)) return hooks.folderMetadataEdits(folder);
    return pathKey(folderEdits.folder) === pathKey(folder) ? folderEdits.edits : {};
  }

  function filtered(): Photo[] {
    return hooks.filteredPhotos ? hooks.filteredPhotos(state) : state.photos;
  }

  // ------------------------------------------------------------------ header progress

  function setHeaderProgress(shown: boolean, name?: string, text?: string, percent = 0): void {
    const d = doc();
    const box = d?.getElementById("header-analyze-progress");
    if (!box) return;
    box.classList.toggle("is-hidden", !shown);
    const nameEl = d.getElementById("header-analyze-progress-name");
    if (name && nameEl) {
      nameEl.textContent = name;
      box.setAttribute("title", name);
    }
    const textEl = d.getElementById("header-analyze-progress-text");
    if (text !== undefined && text !== "" && textEl) textEl.textContent = text;
    const bar = d.getElementById("header-analyze-progress-bar");
    const pct = Number.isFinite(percent) ? Math.min(100, Math.max(0, percent)) : 0;
    if (bar) bar.style.width = `${pct}%`;
  }

  function hideProgressUnlessLocal(): void {
    if (!local.folder) setHeaderProgress(false);
  }

  // ------------------------------------------------------------------ opening and loading

  function setActiveFolder(folder: string): void {
    state.activeFolder = folder;
    state.selectedPhotoIds = [];
    state.comparePhotoId = "";
    state.photoContextMenu = null;
  }

  async function openFolderInWorkspace(folder: string, workspace: Workspace = "dashboard", options: LoadFolderOptions = {}): Promise<boolean> {
    const target = pathKey(folder);
    if (!target) return false;
    const project = projectContaining(target);
    if (project) state.activeProjectId = project.id;
    const inDashboard = workspace === "dashboard";
    state.dashboardSelectedFolder = inDashboard ? target : "";
    if (inDashboard) state.dashboardPhotoFilter = "all";
    state.dashboardFolderLoadFailed = "";
    state.folderContextMenu = null;
    hooks.expandTreeTo?.(target);
    if (!inDashboard && state.activeWorkspace !== workspace) {
      // Marked first, so the workspace switch does not start a load of its own.
      state.isLoadingFolder = true;
      if (deps.switchWorkspace) deps.switchWorkspace(workspace);
      else state.activeWorkspace = workspace;
    }
    deps.changed(
      "activeProjectId",
      "dashboardSelectedFolder",
      "dashboardPhotoFilter",
      "dashboardFolderLoadFailed",
      "folderContextMenu",
      "expandedTreePaths",
      "isLoadingFolder",
      "activeWorkspace",
    );
    const loaded = await loadFolder(target, project?.engine_id ?? "", {
      silent: inDashboard,
      analyze: Boolean(project),
      ...options,
    });
    if (!loaded && pathKey(state.dashboardSelectedFolder) === target && pathKey(state.activeFolder) !== target) {
      state.dashboardFolderLoadFailed = target;
      deps.changed("dashboardFolderLoadFailed");
    }
    return loaded;
  }

  async function loadFolder(folder: string, engineId = "", options: LoadFolderOptions = {}): Promise<boolean> {
    if (!folder) return false;
    const generation = ++loadGeneration;
    const startedAt = now();
    const changes = !state.activeFolder || pathKey(state.activeFolder) !== pathKey(folder);
    loadingFolder = folder;
    state.isLoadingFolder = true;
    hooks.abortIndexPasses?.();
    if (changes) {
      hooks.cancelPrefetch?.();
      hooks.cancelFullResolution?.();
      hooks.releaseStageTextures?.();
      hooks.clearStage?.();
      state.photos = [];
      state.selectedPhotoId = "";
      state.selectedPhotoIds = [];
      bump();
      deps.changed("isLoadingFolder", "photos", "selectedPhotoId", "selectedPhotoIds", "filterVersion");
    }
    if (!options.analyze) {
      if (watch.folder && !isWithinFolder(folder, watch.folder)) stopEngineScanWatch();
      hideProgressUnlessLocal();
    }
    const project = projectContaining(folder);
    const root = project?.root_folder ?? "";
    const id = engineId || project?.engine_id || "";
    try {
      const openEdits = hooks.openFolderMetadataEdits ?? loadFolderMetadataEdits;
      const listed = loadFolderPhotoList(folder, {
        engineProjectId: id,
        projectRootPath: root,
        analyze: Boolean(options.analyze),
        sidecarRatingsWin: Boolean(state.settings.autoWriteRatings),
      });
      // The saved edits are read once the folder lists: a folder that may not be opened is
      // refused once, not a second time as edits that could not be read.
      const [list, edits] = await Promise.all([listed, listed.then(() => openEdits(folder)).catch(() => ({}))]);
      if (generation !== loadGeneration) return false;

      const photos = withListProps(scopePhotos(list, folder), list) as PhotoList;
      hooks.clearPreviewFailures?.();
      setActiveFolder(folder);
      folderEdits = { folder, edits: edits ?? {} };
      for (const p of photos) p.color_label = sanitizeColorLabel(p.color_label);
      if (!changes) keepEditsOver(photos, startedAt);
      state.photos = photos;
      let captureMoved = false;
      for (const p of photos) if (applyEdits(p, folderEdits.edits)) captureMoved = true;
      if (captureMoved) groupBaseScenes(photos);
      bump();
      state.sceneGroupStats = regroupScenes(photos, sceneOptions());
      const pendingScan = list.localScan;
      if (pendingScan) void mergeLocalScan(folder, pendingScan, startedAt);
      const wholeScan = list.wholeScan;

      loadingFolder = "";
      state.isLoadingFolder = false;
      if (options.preserveCullFilters && state.cullFilters) {
        state.cullFilters.subfolder = Array.isArray(options.initialSubfolderFilter) ? options.initialSubfolderFilter.map(String) : [];
      } else {
        state.cullFilters = defaultCullFilters();
      }
      state.openFilterMenu = null;
      state.eyeIndex = null;
      state.exposureIndex = null;
      state.cullSortOrder = state.settings.defaultSort;
      state.cullSortDirs = {};
      state.cullViewMode = state.settings.defaultView;
      state.scenesSidebarScrollTop = 0;
      state.sceneListScrollTop = 0;
      state.cullGridScrollTop = 0;
      state.dashPhotoGridScrollTop = 0;
      state.canvasZoom = 1;
      state.canvasPanX = 0;
      state.canvasPanY = 0;
      bump();

      const first = filtered()[0] ?? photos[0];
      state.selectedPhotoId = first ? first.id : "";
      state.selectedPhotoIds = first ? [first.id] : [];
      hooks.forgetStagePhoto?.();
      bump();

      const listEngineId = photos.engineProjectId ?? "";
      const engineBacked = Boolean(listEngineId) || photos.some((p) => p.engine_project_id && p.engine_asset_id);
      const watchId = id || listEngineId;
      if (options.analyze) {
        if (!engineBacked && !watchId) void startLocalAnalysis(folder);
        else if (watchId) watchEngineScan(root || folder, watchId);
      }
      if (root) hooks.ensureFolderChildren?.(root);
      hooks.updateWatchedFolders?.();
      if (isDesktopShell()) {
        invokeNamed("create_folder_history_snapshot", { folderPath: folder, kind: "session_open", label: "", includeRecipes: false }).catch(
          () => undefined,
        );
      }
      const announce = () => {
        reportFolderOpenUsage(folder, state.photos);
        if (!options.silent) {
          deps.showToast(
            fill(t('Loaded {count} photos from "{name}"', 'Đã tải {count} ảnh từ "{name}"'), {
              count: state.photos.length,
              name: lastSegment(folder),
            }),
          );
        }
      };
      deps.changed(...OPENED_FOLDER_FIELDS);
      // A first page is announced once the whole list is in.
      if (wholeScan) {
        // The page as it came, before anything is taken out of the list meanwhile.
        const pageKeys = new Set(photos.map((p) => mergeKey(p.file_path)));
        void completeFirstPage(folder, wholeScan, generation, pageKeys).then((whole) => whole && announce());
      } else {
        announce();
      }
      return true;
    } catch (error) {
      if (generation === loadGeneration) {
        loadingFolder = "";
        state.isLoadingFolder = false;
        deps.changed("isLoadingFolder");
        if (!isCancelledAnalysis(error)) {
          deps.showToast(fill(t("Could not open the folder: {error}", "Không thể mở thư mục: {error}"), { error: errorMessage(error) || String(error) }));
        }
      }
      return false;
    }
  }

  // ------------------------------------------------------------------ quick-scan merges

  function prepareNew(photo: Photo, edits: Record<string, unknown>): boolean {
    photo.color_label = sanitizeColorLabel(photo.color_label);
    const size = orientedSize(photo.width, photo.height, photo.rotation ?? 1);
    photo.width = size.width;
    photo.height = size.height;
    return applyEdits(photo, edits);
  }

  function ratedSince(photo: Photo, since: number): boolean {
    if (hooks.isRatingSavePending?.(photo)) return true;
    const at = Number(photo.lastUserRatingMs);
    return Number.isFinite(at) && at >= since;
  }

  /**
   * Whether the window's record of a photo is newer than an engine listing asked at
   * `askedAt`: the photo was rated since, its save is on its way, or the engine had not yet
   * answered its stars and label when asked. Such a listing holds the photo as it was.
   */
  function editedSince(photo: Photo, askedAt: number, assetId: unknown = photo.engine_asset_id): boolean {
    return ratedSince(photo, askedAt) || engineMetadataNewerThan(assetId, askedAt);
  }

  /** A reload of the open folder keeps on each photo the edits its listing is older than. */
  function keepEditsOver(photos: Photo[], askedAt: number): void {
    const shown = new Map<string, Photo>();
    for (const p of state.photos) shown.set(mergeKey(p.file_path), p);
    for (const p of photos) {
      const own = shown.get(mergeKey(p.file_path));
      if (!own || !editedSince(own, askedAt, own.engine_asset_id || p.engine_asset_id)) continue;
      p.stars = own.stars;
      p.pick_flag = own.pick_flag;
      p.color_label = own.color_label;
      p.quick_bin = own.quick_bin;
      p.rating_source = own.rating_source;
      p.lastUserRatingMs = own.lastUserRatingMs;
    }
  }

  async function mergeLocalScan(folder: string, pending: Promise<Photo[] | null>, startedAt: number): Promise<void> {
    const scanned = await pending.catch(() => null);
    if (!Array.isArray(scanned) || !isActive(folder)) return;
    const inFolder = scopePhotos(scanned, folder);
    const byPath = new Map<string, Photo>();
    for (const p of state.photos) byPath.set(mergeKey(p.file_path), p);
    let changed = false;
    let timesChanged = false;
    for (const s of inFolder) {
      const photo = byPath.get(mergeKey(s.file_path));
      if (!photo) continue;
      if (s.rating_source && !ratedSince(photo, startedAt)) {
        const label = sanitizeColorLabel(s.color_label);
        const flag = Math.max(-1, Math.min(1, Math.trunc(Number(s.pick_flag) || 0)));
        const stars = Number(s.stars) || 0;
        // A stored rating or label the engine's listing lacks (its send was cut off, by a
        // power cut or a kill, before the engine had it) is given to the engine again.
        if ((photo.stars !== stars || photo.color_label !== label) && photo.engine_project_id && photo.engine_asset_id) {
          void oweEngineMetadata(String(photo.engine_project_id), String(photo.engine_asset_id), stars, label);
        }
        if (photo.stars !== stars || photo.color_label !== label || photo.pick_flag !== flag || photo.rating_source !== s.rating_source) {
          photo.stars = stars;
          photo.color_label = label;
          photo.pick_flag = flag;
          photo.rating_source = s.rating_source;
          changed = true;
        }
      }
      // The scores of the folder's own analysis (kept in the folder from an earlier run) for a
      // photo the engine has not measured: the spray can and the filters work from them.
      if (Number(s.green_sharpness) > 0 && !(Number(photo.green_sharpness) > 0)) {
        photo.green_sharpness = Number(s.green_sharpness);
        if (Number(s.overall_cull_score) > 0) photo.overall_cull_score = Number(s.overall_cull_score);
        if (photo.focus_score === undefined || photo.focus_score === null) photo.focus_score = s.focus_score ?? null;
        if (!photo.focus_issue && s.focus_issue) photo.focus_issue = s.focus_issue;
        if (s.is_blink !== undefined) photo.is_blink = Boolean(s.is_blink);
        if ((photo.faces ?? []).length === 0 && Array.isArray(s.faces) && s.faces.length > 0) photo.faces = s.faces;
        changed = true;
      }
      const scannedRotation = Number(s.rotation) || 1;
      if ((Number(photo.rotation) || 1) === 1 && [3, 6, 8].includes(scannedRotation)) {
        rotateInto(photo, scannedRotation);
        changed = true;
      }
      if (!photo.capture_timestamp_ms && s.capture_timestamp_ms) {
        photo.capture_timestamp_ms = s.capture_timestamp_ms;
        changed = timesChanged = true;
      }
      if (!photo.width && s.width) {
        const size = orientedSize(s.width, s.height, photo.rotation ?? 1);
        photo.width = size.width;
        photo.height = size.height;
        changed = true;
      }
    }
    const added = newPhotosOf(state.photos, inFolder);
    if (added.length) {
      const edits = editsFor(folder);
      for (const p of added) if (prepareNew(p, edits)) timesChanged = true;
      state.photos.push(...added);
      if (!state.selectedPhotoId && state.photos[0]) state.selectedPhotoId = state.photos[0].id;
      const project = projectContaining(folder);
      if (project?.engine_id) {
        void requestEngineRescan(project.root_folder || folder, project.engine_id, {
          minExpectedTotal: Math.max(project.photo_count || 0, state.photos.length),
        });
      }
      changed = true;
    }
    if (!changed) return;
    bump();
    if (timesChanged || added.length) regroup(true);
    photosChanged();
  }

  /**
   * The whole quick listing of a folder opened with its first page. The page's photos stay the
   * objects the window shows, as they are (rated meanwhile, perhaps; the scenes and their heroes
   * are grouped again over the whole list); the other photos follow in the listing's order; a page photo taken out of the list meanwhile is not brought back, and photos added
   * meanwhile (a change on disk, the engine) stay after them. Answers whether it was merged:
   * not when another load began or the folder was left.
   */
  async function completeFirstPage(folder: string, pending: Promise<Photo[] | null>, generation: number, pageKeys: Set<string>): Promise<boolean> {
    watchScrolling();
    const whole = await pending.catch(() => null);
    // Merging and grouping the whole list is long work for a folder of thousands: it waits
    // for a photographer scrolling the first page to rest.
    if (lastScrollAt + SCROLL_REST_MS > now()) await scrollingRest();
    if (generation !== loadGeneration || !isActive(folder)) return false;
    if (!Array.isArray(whole)) {
      deps.showToast(t("Could not list the whole folder; only its first photos are shown", "Không liệt kê được cả thư mục; chỉ hiện các ảnh đầu"));
      return false;
    }
    const shown = new Map<string, Photo>();
    for (const p of state.photos) shown.set(mergeKey(p.file_path), p);
    const edits = editsFor(folder);
    const ordered: Photo[] = [];
    const placed = new Set<string>();
    for (const s of scopePhotos(whole, folder)) {
      const key = mergeKey(s.file_path);
      if (placed.has(key)) continue;
      placed.add(key);
      const own = shown.get(key);
      if (own) ordered.push(own);
      else if (!pageKeys.has(key)) {
        prepareNew(s, edits);
        ordered.push(s);
      }
    }
    for (const p of state.photos) if (!placed.has(mergeKey(p.file_path))) ordered.push(p);
    // In place: the list keeps its own properties (the engine project, the pair map).
    state.photos.length = 0;
    for (const p of ordered) state.photos.push(p);
    if (!state.selectedPhotoId && state.photos[0]) state.selectedPhotoId = state.photos[0].id;
    bump();
    regroup(true);
    // An analysis of the folder that ended before the whole list came covers its new photos too.
    const analysed = analysisCache.get(pathKey(folder));
    if (analysed) applyLocalAnalysis(folder, analysed);
    photosChanged();
    return true;
  }

  // ------------------------------------------------------------------ engine scan watch

  function isScanWatchRunning(): boolean {
    return Boolean(watch.folder);
  }

  function stopEngineScanWatch(): void {
    watch.generation++;
    watch.folder = "";
    if (watch.timer !== null) clearTimer(watch.timer);
    watch.timer = null;
  }

  function watchEngineScan(folder: string, engineId = "", options: WatchOptions = {}): void {
    stopEngineScanWatch();
    if (!folder) return;
    watchScrolling();
    watch.folder = folder;
    const generation = watch.generation;
    const startedAt = now();
    const project = projectContaining(folder);
    const root = project?.root_folder || folder;
    const list = state.photos as PhotoList;
    let id =
      engineId || list.engineProjectId || String(state.photos.find((p) => p.engine_project_id)?.engine_project_id ?? "") || project?.engine_id || "";
    // The listing's records of the photos that did not change since the poll before.
    const records = new ListingRecords();
    const minExpected = Number(options.minExpectedTotal) || 0;
    const graceUntil = options.rescanGraceMs ? startedAt + options.rescanGraceMs : 0;

    const schedule = (ms: number) => {
      if (generation !== watch.generation) return;
      watch.timer = setTimer(() => void poll(), ms);
    };
    const finish = () => {
      if (generation !== watch.generation) return;
      watch.folder = "";
      watch.timer = null;
    };
    const activeInRoot = () => Boolean(state.activeFolder) && isWithinFolder(state.activeFolder, root);

    async function poll(): Promise<void> {
      watch.timer = null;
      if (generation !== watch.generation) return;
      if (now() - startedAt >= WATCH_LIMIT_MS) return finish();
      await scrollingRest();
      if (generation !== watch.generation) return;
      let assets: PhotoList | null = null;
      // No later than the listing's ask: a photo edited since keeps the window's values.
      let askedAt = now();
      try {
        if (!id) {
          const found = await findEngineProject(root);
          id = found?.engine_id ?? "";
        }
        askedAt = now();
        if (id) assets = await loadEngineAssets(id, root, root, restingTask, records);
      } catch {
        assets = null;
      }
      if (generation !== watch.generation) return;
      if (!assets || assets.length === 0) {
        if (activeInRoot() || projectWithRoot(root)) return schedule(POLL_INTERVAL_MS);
        return finish();
      }
      const total = assets.length;
      const assessed = assets.filter(isAssessed).length;
      const elapsed = now() - startedAt;
      const inGrace = (graceUntil > 0 && now() < graceUntil) || (minExpected > 0 && total < minExpected && elapsed < EXPECTED_TOTAL_GRACE_MS);
      const complete = total > 0 && assessed >= total && !inGrace;
      let cannotAssess = false;
      if (!complete && !inGrace) {
        const status = await getEngineProjectStatus(id);
        if (generation !== watch.generation) return;
        cannotAssess = engineScanEnded(status);
      }
      setProjectScanning(id, !complete && !cannotAssess);

      const rootProject = projectWithRoot(root);
      if (rootProject && (rootProject.photo_count || 0) < total) {
        rootProject.photo_count = total;
        if (state.activeWorkspace === "dashboard") {
          const cards = Array.from(doc()?.querySelectorAll<HTMLElement>(".tavo-project-card[data-project-id]") ?? []);
          const card = cards.find((c) => c.dataset.projectId === rootProject.id);
          const badge = card?.querySelector(".picture-count-badge, .list-row-pill");
          if (badge) badge.textContent = fill(t("{total} photos", "{total} ảnh"), { total });
        }
      }
      if (!local.folder) {
        if (complete || cannotAssess) {
          setHeaderProgress(false);
          removeStored(KEYS.pendingSyncFolder);
        } else {
          const percent = Math.round((assessed / Math.max(total, minExpected)) * 100);
          // A full disk stops the scan's writes: the header says so instead of a count that
          // no longer moves.
          const detail = engineDiskFull(id)
            ? t("Disk full: free some space, then scan again", "Ổ đĩa đầy: hãy giải phóng dung lượng rồi quét lại")
            : `${assessed}/${total} (${percent}%)`;
          setHeaderProgress(true, lastSegment(root), detail, percent);
          writeStoredJson(KEYS.pendingSyncFolder, { folder: root, engineId: id });
        }
      }
      let done = complete;
      await scrollingRest();
      if (generation !== watch.generation) return;
      if (activeInRoot()) {
        const inside = scopePhotos(assets, state.activeFolder);
        const wasEmpty = state.photos.length === 0;
        // A photo is added once: an asset the list holds under its id, or under its path with
        // or without the extension, is not new. The engine names no file type (so no
        // extension) for a photo whose files it has not recorded yet.
        const known = new Set(state.photos.map((p) => mergeKey(p.file_path)));
        const knownStems = new Set([...known].map(stemKeyOf));
        const knownAssets = new Set(state.photos.map((p) => String(p.engine_asset_id ?? "")).filter(Boolean));
        const edits = editsFor(state.activeFolder);
        const added: Photo[] = [];
        for (const asset of inside) {
          const key = mergeKey(asset.file_path);
          if (known.has(key) || knownAssets.has(String(asset.engine_asset_id ?? "")) || (!asset.ext && knownStems.has(key))) continue;
          // The poll's records are read again by the next poll: the list takes a copy.
          const photo = { ...asset };
          if (Array.isArray(photo.faces)) photo.faces = [...photo.faces];
          photo.color_label = sanitizeColorLabel(photo.color_label);
          applyEdits(photo, edits);
          added.push(photo);
          known.add(key);
          knownStems.add(stemKeyOf(key));
          if (photo.engine_asset_id) knownAssets.add(String(photo.engine_asset_id));
        }
        if (added.length) {
          state.photos.push(...added);
          if (!state.selectedPhotoId && state.photos[0]) state.selectedPhotoId = state.photos[0].id;
        }
        if (inside.length && state.photos.length) {
          const allAssessed = mergeEngineResults(withListProps(inside, assets), added.length, wasEmpty, askedAt);
          done = allAssessed && complete;
        } else if (added.length) {
          bump();
          regroup(true);
          photosChanged();
        }
      }
      if (done) return finish();
      if (cannotAssess) {
        finish();
        if (activeInRoot()) void startLocalAnalysis(state.activeFolder);
        return;
      }
      schedule(POLL_INTERVAL_MS);
    }

    schedule(FIRST_POLL_MS);
  }

  /** Merges one poll's engine results into the open list; answers whether every matched photo is assessed. */
  function mergeEngineResults(assets: PhotoList, addedCount: number, wasEmpty: boolean, askedAt = now()): boolean {
    const list = state.photos as PhotoList;
    if (assets._pairSimilarities) list._pairSimilarities = assets._pairSimilarities;
    const byPath = new Map<string, Photo>();
    for (const p of state.photos) byPath.set(mergeKey(p.file_path), p);
    const activeId = state.selectedPhotoId;
    let changed = addedCount > 0;
    let placed = 0;
    let matched = 0;
    let allAssessed = true;
    let activeSourceChanged = false;
    for (const asset of assets) {
      const photo = byPath.get(mergeKey(asset.file_path));
      if (!photo) continue;
      matched++;
      const assetRotation = Number(asset.rotation) || 1;
      if ((Number(photo.rotation) || 1) === 1 && assetRotation !== 1) {
        rotateInto(photo, assetRotation);
        changed = true;
      }
      if (!photo.capture_timestamp_ms && asset.capture_timestamp_ms) {
        photo.capture_timestamp_ms = asset.capture_timestamp_ms;
        changed = true;
      }
      if (!photo.width && asset.width) {
        photo.width = asset.width;
        photo.height = asset.height;
        changed = true;
      }
      const knownToEngine = Boolean(photo.engine_asset_id);
      for (const field of [
        "engine_project_id",
        "engine_asset_id",
        "engine_thumb_url",
        "engine_preview_url",
        "visual_descriptor",
        "prev_visual_sim",
        "window_visual_sims",
      ] as const) {
        if ((photo[field] === undefined || photo[field] === null || photo[field] === "") && asset[field] !== undefined && asset[field] !== null) {
          (photo as Record<string, unknown>)[field] = asset[field];
          changed = true;
          if (photo.id === activeId && (field === "engine_preview_url" || field === "engine_thumb_url" || field === "engine_asset_id")) {
            activeSourceChanged = true;
          }
        }
      }
      // Rated in this window before the engine listed it, or stored with values the
      // engine's listing lacks (a send cut off by a power cut): the engine, which writes
      // the photo's files too (a RAW's JPEG partner's own packet among them), is given the
      // window's values now, as it is given every later change.
      const lacksStored =
        Boolean(photo.rating_source) &&
        !editedSince(photo, askedAt, asset.engine_asset_id) &&
        ((Number(photo.stars) || 0) !== (Number(asset.stars) || 0) || sanitizeColorLabel(photo.color_label) !== sanitizeColorLabel(asset.color_label));
      if (!knownToEngine && photo.engine_asset_id && photo.engine_project_id && (Number.isFinite(Number(photo.lastUserRatingMs)) || lacksStored)) {
        void oweEngineMetadata(String(photo.engine_project_id), String(photo.engine_asset_id), Number(photo.stars) || 0, sanitizeColorLabel(photo.color_label));
      }
      // Never over an edit the listing is older than (an undo back to unrated included).
      if (state.settings.autoWriteRatings && !photo.rating_source && !photo.stars && asset.rating_source && !editedSince(photo, askedAt, asset.engine_asset_id)) {
        photo.stars = asset.stars;
        photo.color_label = sanitizeColorLabel(asset.color_label);
        photo.rating_source = asset.rating_source;
        changed = true;
      }
      if (isAssessed(asset)) {
        if (!isAssessed(photo) || photo.raw_scene_id !== asset.raw_scene_id) placed++;
        const baseScene = asset._base_scene_group ?? asset.burst_group_id;
        const baseRank = asset._base_distill_rank ?? asset.distill_rank ?? null;
        // Regrouping rewrites a photo's rank, hero flag and scene number, so the engine's values
        // are compared with the base copies the photo keeps of them; comparing the rewritten
        // ones would count every poll as a change and regroup and repaint the whole list.
        if (
          photo._base_distill_rank !== baseRank ||
          photo.distill_result !== asset.distill_result ||
          photo.raw_scene_id !== asset.raw_scene_id ||
          photo.focus_score !== asset.focus_score ||
          photo._base_is_burst_hero !== Boolean(asset.is_burst_hero)
        ) {
          photo.distill_rank = asset.distill_rank;
          photo.distill_result = asset.distill_result;
          photo.raw_scene_id = asset.raw_scene_id;
          photo.focus_score = asset.focus_score;
          photo.is_burst_hero = asset.is_burst_hero;
          photo._base_scene_group = baseScene;
          photo._orig_base_scene = baseScene;
          photo._base_is_burst_hero = Boolean(asset.is_burst_hero);
          photo._base_distill_rank = baseRank;
          changed = true;
        }
      } else {
        allAssessed = false;
      }
      for (const field of ["next_identity_sim", "next_dup_sim"] as const) {
        if (asset[field] !== undefined && asset[field] !== photo[field]) {
          photo[field] = asset[field];
          changed = true;
        }
      }
      for (const field of ["overall_cull_score", "green_sharpness"] as const) {
        const value = Number(asset[field]);
        if (value > 0 && value !== photo[field]) {
          photo[field] = value;
          changed = true;
        }
      }
    }
    if (changed) {
      const engineList = Boolean(list.engineProjectId) || state.photos.some((p) => p.engine_project_id);
      let facesDropped = false;
      if (engineList && (placed > 0 || addedCount > 0)) {
        pruneFaceCache();
        state.eyeIndex = null;
        hooks.dropPeopleIndex?.();
        facesDropped = true;
      }
      bump();
      regroup(true);
      const filters = state.cullFilters;
      const eyesWanted =
        filters.eyes.length > 0 || filters.expression.length > 0 || filters.lookDown.length > 0 || ["eyes", "expression", "lookDown"].includes(state.openFilterMenu ?? "");
      const peopleWanted = filters.people.length > 0 || state.openFilterMenu === "people";
      if (eyesWanted || peopleWanted) hooks.reloadFilterIndexes?.({ eyes: eyesWanted, people: peopleWanted });
      if (state.activeWorkspace === "cull") {
        if (addedCount > 0 || wasEmpty) {
          deps.changed("photos", "selectedPhotoId", "filterVersion", "sceneGroupStats", "eyeIndex", "peopleIndex");
        } else {
          hooks.refreshSidePanels?.();
          if (activeSourceChanged || facesDropped) {
            hooks.refreshActivePhoto?.({ reload: activeSourceChanged && (state.cullViewMode === "scenes" || state.cullViewMode === "loupe") });
            hooks.refreshOverlays?.();
          }
        }
      } else {
        deps.changed("photos", "selectedPhotoId", "filterVersion", "sceneGroupStats", "eyeIndex", "peopleIndex");
      }
    }
    const ready = matched > 0 && allAssessed;
    if (ready && placed > 0) {
      deps.showToast(fill(t("AI assessment ready for {count} photos", "Đã có đánh giá AI cho {count} ảnh"), { count: placed }));
    }
    return ready;
  }

  async function requestEngineRescan(folder: string, engineId = "", options: { force?: boolean; minExpectedTotal?: number } = {}): Promise<boolean> {
    const project = projectContaining(folder);
    const root = project?.root_folder || folder;
    let id = engineId || project?.engine_id || "";
    if (!id) {
      const found = await findEngineProject(root).catch(() => null);
      id = found?.engine_id ?? "";
    }
    if (!id) return false;
    const last = lastRescan.get(id);
    if (!options.force && last !== undefined && now() - last < RESCAN_THROTTLE_MS) return false;
    lastRescan.set(id, now());
    setProjectScanning(id, true);
    setHeaderProgress(true, lastSegment(root), t("Scanning…", "Đang quét…"), 0);
    const started = await rescanEngineProject(id).catch(() => false);
    if (started) {
      watchEngineScan(root, id, { minExpectedTotal: options.minExpectedTotal, rescanGraceMs: RESCAN_GRACE_MS });
      return true;
    }
    setProjectScanning(id, false);
    hideProgressUnlessLocal();
    return false;
  }

  // ------------------------------------------------------------------ the desktop's own analysis

  async function startLocalAnalysis(folder: string, options: { fresh?: boolean } = {}): Promise<void> {
    if (!folder) return;
    const key = pathKey(folder);
    if (options.fresh) analysisCache.delete(key);
    const cached = analysisCache.get(key);
    if (cached) {
      applyLocalAnalysis(folder, cached);
      return;
    }
    if (local.folder && pathKey(local.folder) === key && !options.fresh) return;
    local.folder = folder;
    writeStoredText(KEYS.pendingAnalysisFolder, folder);
    const generation = ++local.generation;
    const name = lastSegment(folder);
    local.shownPercent = -1;
    setHeaderProgress(true, name, "…", 0);
    try {
      const result = await loadFolderPhotos(folder, Boolean(options.fresh));
      const records = Array.isArray(result) ? (result as Photo[]) : [];
      analysisCache.set(key, records);
      if (readStoredText(KEYS.pendingAnalysisFolder) === folder) removeStored(KEYS.pendingAnalysisFolder);
      applyLocalAnalysis(folder, records);
      if (isActive(folder)) photosChanged();
      deps.showToast(fill(t('Finished analyzing "{name}"', 'Đã phân tích xong "{name}"'), { name }));
    } catch (error) {
      if (!isCancelledAnalysis(error)) {
        deps.showToast(
          fill(t('Could not analyze "{name}": {error}', 'Không phân tích được "{name}": {error}'), {
            name,
            error: errorMessage(error) || String(error),
          }),
        );
      }
    } finally {
      if (local.generation === generation && pathKey(local.folder) === key) {
        local.folder = "";
        setHeaderProgress(false);
      }
    }
  }

  /**
   * A step of the desktop's own analysis ("analyze-progress": folder, done, total): the
   * header's bar moves while the folder being analysed is the one the event names.
   */
  function handleAnalyzeProgress(payload: unknown): void {
    if (!local.folder || !payload || typeof payload !== "object") return;
    const p = payload as { folder?: unknown; done?: unknown; total?: unknown };
    if (typeof p.folder !== "string" || pathKey(p.folder) !== pathKey(local.folder)) return;
    const total = Number(p.total);
    const done = Math.min(total, Number(p.done));
    if (!Number.isFinite(total) || total <= 0 || !Number.isFinite(done) || done < 0) return;
    const percent = Math.floor((done * 100) / total);
    // One step a percent: a shoot of thousands sends an event a photo, and the header need
    // not repaint for each.
    if (percent === local.shownPercent) return;
    local.shownPercent = percent;
    setHeaderProgress(true, lastSegment(local.folder), `${done}/${total} (${percent}%)`, percent);
  }

  /**
   * The files of a loaded folder that its list left out because their kind is not read
   * ("folder-left-out": folder, count, kinds): kept for the header, which names them while
   * that folder is open. A count of 0 clears an earlier notice of the folder.
   */
  function handleLeftOutFiles(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const p = payload as { folder?: unknown; count?: unknown; kinds?: unknown };
    const count = Number(p.count);
    if (typeof p.folder !== "string" || !Number.isInteger(count) || count < 0) return;
    const kinds = Array.isArray(p.kinds) ? p.kinds.filter((k): k is string => typeof k === "string") : [];
    state.folderLeftOut = { folder: p.folder, count, kinds };
    deps.changed("folderLeftOut");
  }

  /**
   * The photos of a listed folder whose owed rating neither their file nor their folder
   * took ("folder-ratings-not-held": folder, photos of id, file_name, reason): kept for the
   * header, which names them while that folder is open. An empty list clears the notice.
   */
  function handleRatingsNotHeld(payload: unknown): void {
    if (!payload || typeof payload !== "object") return;
    const p = payload as { folder?: unknown; photos?: unknown };
    if (typeof p.folder !== "string" || !Array.isArray(p.photos)) return;
    const photos = p.photos
      .filter((q): q is Record<string, unknown> => Boolean(q) && typeof q === "object" && typeof (q as { file_name?: unknown }).file_name === "string")
      .map((q) => ({ id: typeof q.id === "string" ? q.id : "", file_name: String(q.file_name), reason: typeof q.reason === "string" ? q.reason : "" }));
    state.folderRatingsNotHeld = { folder: p.folder, photos };
    deps.changed("folderRatingsNotHeld");
  }

  function applyLocalAnalysis(folder: string, records: Photo[]): void {
    if (!isActive(folder) || records.length === 0) return;
    const byId = new Map<string, Photo>();
    const byName = new Map<string, Photo>();
    for (const r of records) {
      if (!r || typeof r !== "object") continue;
      if (r.id) byId.set(String(r.id), r);
      if (r.file_name) byName.set(String(r.file_name), r);
    }
    for (const photo of state.photos) {
      const r = byId.get(photo.id) ?? byName.get(photo.file_name);
      if (!r) continue;
      photo._analysed = true;
      const engineCrops = (photo.faces ?? []).some((f) => Boolean(f?.face_crop_url) && Boolean(photo.engine_asset_id));
      if (!engineCrops && Array.isArray(r.faces) && r.faces.length > 0) photo.faces = r.faces;
      if (r.green_sharpness !== undefined && r.green_sharpness !== null && r.green_sharpness !== 0) photo.green_sharpness = r.green_sharpness;
      if (r.overall_cull_score !== undefined && r.overall_cull_score !== null && r.overall_cull_score !== 0) photo.overall_cull_score = r.overall_cull_score;
      if ((photo.focus_score === undefined || photo.focus_score === null) && r.focus_score !== undefined) photo.focus_score = r.focus_score;
      photo.focus_issue = r.focus_issue || photo.focus_issue || "";
      if (r.is_blink !== undefined) photo.is_blink = Boolean(r.is_blink);
      const hasEngineScene = photo.raw_scene_id !== null && photo.raw_scene_id !== undefined && photo.raw_scene_id !== "";
      const hasEngineRank = photo.engine_asset_id && photo.distill_rank !== null && photo.distill_rank !== undefined;
      if (!hasEngineScene && !hasEngineRank) {
        if (r.is_burst_hero !== undefined) {
          photo.is_burst_hero = Boolean(r.is_burst_hero);
          photo._base_is_burst_hero = Boolean(r.is_burst_hero);
        }
        if (r.burst_group_id !== undefined) {
          photo.burst_group_id = r.burst_group_id;
          photo._base_scene_group = r.burst_group_id;
          photo._orig_base_scene = r.burst_group_id;
        }
      }
    }
    bump();
    state.sceneGroupStats = regroupScenes(state.photos, sceneOptions());
    if (state.activeWorkspace === "cull") {
      hooks.refreshSidePanels?.();
      hooks.refreshOverlays?.();
    } else if (state.activeWorkspace === "export") {
      hooks.refreshOverlays?.();
    }
  }

  // ------------------------------------------------------------------ changes on disk

  async function handleProjectFolderChanged(payload: unknown): Promise<void> {
    const p = (payload && typeof payload === "object" ? payload : {}) as FolderChangedPayload;
    const root = pathKey(p.root_folder);
    if (!root) return;
    hooks.invalidateFolderChildren?.(root);
    if (typeof p.image_count === "number" && Number.isFinite(p.image_count)) {
      state.folderImageCounts[root] = p.image_count;
      const project = projectWithRoot(root);
      if (project && project.photo_count !== p.image_count) project.photo_count = p.image_count;
      if (state.activeWorkspace === "dashboard") deps.changed("folderImageCounts", "projects");
    }
    if (!p.settled) return;
    const folder = state.activeFolder;
    if (folder && isWithinFolder(folder, root) && !loadingFolder && !state.isLoadingFolder) {
      try {
        const scanned = scopePhotos(await scanFolderFast(folder, Boolean(state.settings.autoWriteRatings)), folder);
        if (isActive(folder)) {
          const added = newPhotosOf(state.photos, scanned);
          if (added.length) {
            const edits = editsFor(folder);
            for (const photo of added) prepareNew(photo, edits);
            state.photos.push(...added);
            if (!state.selectedPhotoId && state.photos[0]) state.selectedPhotoId = state.photos[0].id;
            bump();
            regroup(true);
            photosChanged();
          }
        }
      } catch {
        // The next change on disk or the next open lists the folder again.
      }
    }
    const project = projectWithRoot(root);
    if (project?.engine_id) {
      const expected = typeof p.image_count === "number" ? p.image_count : project.photo_count || 0;
      await requestEngineRescan(root, project.engine_id, { minExpectedTotal: expected });
    }
  }

  return {
    openFolderInWorkspace,
    loadFolder,
    setActiveFolder,
    watchEngineScan,
    stopEngineScanWatch,
    isScanWatchRunning,
    requestEngineRescan,
    startLocalAnalysis,
    handleAnalyzeProgress,
    handleLeftOutFiles,
    handleRatingsNotHeld,
    handleProjectFolderChanged,
    setHeaderProgress,
    mergeEngineResults,
    /** The folder whose load is in progress, empty when none. */
    loadingFolder: () => loadingFolder,
    /** The folder the desktop is analysing, empty when none. */
    analysingFolder: () => local.folder,
  };
}

export type FolderFlow = ReturnType<typeof createFolderFlow>;
