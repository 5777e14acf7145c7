// The facts three cull filters need and the photo list does not carry when a folder opens: the
// faces with their eye assessments, an exposure verdict per photo, and which people appear in
// which photos. Each is built in the background when its filter is first wanted, reports its
// progress to the toolbar, and is replaced (never updated) when its folder or project changes.

import { countEnginePeople, enginePeopleModelInstalled, getEngineProjectStatus, loadAssetFaces, loadEnginePeople, loadProjectFaces, rescanEngineProject } from "../engine/engine";
import { releaseDrawable, type Drawable } from "../media/imageDecoder";
import type { AppState, EyeIndex, ExposureIndex, PeopleIndexState, ChangeListener } from "../core/state";

export type { EyeIndex, ExposureIndex, PeopleIndexState } from "../core/state";
import { loadExposureIndex as readStoredExposure, storeExposureIndex } from "../core/storage";
import { fill } from "../core/text";
import type { FaceRecord, Photo } from "../core/types";

export const EYE_WORKERS = 6;
export const EXPOSURE_WORKERS = 4;
export const EXPOSURE_EDGE = 48;
export const EYE_PROGRESS_EVERY = 40;
export const EXPOSURE_PROGRESS_EVERY = 24;
export const RESCAN_POLL_MS = 8000;
export const RESCAN_LIMIT_MS = 10800000;
/** Polls in a row at the first status, the scan never seen moving, after which a rescan counts as over: it ended between two polls. */
export const RESCAN_QUIET_POLLS = 3;

export type Exposure = "over" | "under" | "proper";

/** Judges an n × n RGBA image: over-exposed, under-exposed or properly exposed. */
export function classifyExposure(pixels: ArrayLike<number>, n: number): Exposure {
  let weighted = 0;
  let weights = 0;
  let highlights = 0;
  let shadows = 0;
  const bins = new Array<number>(64).fill(0);
  for (let r = 0; r < n; r++) {
    const y = (r + 0.5) / n - 0.5;
    for (let c = 0; c < n; c++) {
      const x = (c + 0.5) / n - 0.5;
      const at = (r * n + c) * 4;
      const red = (pixels[at] ?? 0) / 255;
      const green = (pixels[at + 1] ?? 0) / 255;
      const blue = (pixels[at + 2] ?? 0) / 255;
      const l = 0.2126 * red + 0.7152 * green + 0.0722 * blue;
      const w = Math.max(0.4, 1.4 - (x * x + y * y) * 2.2);
      weighted += l * w;
      weights += w;
      if (l >= 0.94 || (red >= 0.97 && green >= 0.97) || (green >= 0.97 && blue >= 0.97)) highlights++;
      if (l <= 0.05) shadows++;
      const bin = Math.max(0, Math.min(63, Math.floor(l * 64)));
      bins[bin] = (bins[bin] ?? 0) + 1;
    }
  }
  const count = n * n;
  const mean = weights > 0 ? weighted / weights : 0.5;
  const high = count > 0 ? highlights / count : 0;
  const low = count > 0 ? shadows / count : 0;
  let median = 0.5;
  let p90 = 0.8;
  let medianSet = false;
  let p90Set = false;
  let running = 0;
  for (let b = 0; b < 64; b++) {
    running += bins[b] ?? 0;
    if (!medianSet && running >= count / 2) {
      median = (b + 0.5) / 64;
      medianSet = true;
    }
    if (!p90Set && running >= count * 0.9) {
      p90 = (b + 0.5) / 64;
      p90Set = true;
    }
  }
  if (mean > 0.76 || (high > 0.14 && median > 0.58) || (high > 0.25 && mean > 0.62)) return "over";
  if (mean < 0.17 || (low > 0.42 && p90 < 0.46) || (low > 0.55 && mean < 0.24)) return "under";
  return "proper";
}

/** A small drawing surface the exposure pass scales images onto and reads back. */
export interface PixelSurface {
  draw(image: Drawable): void;
  read(): ArrayLike<number>;
}

function defaultSurface(): PixelSurface | null {
  let canvas: OffscreenCanvas | HTMLCanvasElement | null = null;
  if (typeof OffscreenCanvas === "function") canvas = new OffscreenCanvas(EXPOSURE_EDGE, EXPOSURE_EDGE);
  else if (typeof document !== "undefined") {
    canvas = document.createElement("canvas");
    canvas.width = EXPOSURE_EDGE;
    canvas.height = EXPOSURE_EDGE;
  }
  type Context = Pick<CanvasRenderingContext2D, "clearRect" | "drawImage" | "getImageData">;
  let c: Context | null = null;
  try {
    c = ((canvas as HTMLCanvasElement | null)?.getContext("2d", { willReadFrequently: true }) as Context | null) ?? null;
  } catch {
    c = null;
  }
  if (!c) return null;
  const ctx = c;
  return {
    draw(image) {
      ctx.clearRect(0, 0, EXPOSURE_EDGE, EXPOSURE_EDGE);
      ctx.drawImage(image, 0, 0, EXPOSURE_EDGE, EXPOSURE_EDGE);
    },
    read: () => ctx.getImageData(0, 0, EXPOSURE_EDGE, EXPOSURE_EDGE).data,
  };
}

export interface FilterIndexDeps {
  state: AppState;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  bumpFilterVersion(): void;
  showToast(text: string): void;
  /** The photo's smallest image address. */
  previewUrl(photo: Photo): string;
  /** Reads a `tavo:` preview of a photo without keeping it in the preview cache. */
  readPreviewData?(photo: Photo, signal: AbortSignal): Promise<Blob | string>;
  decodeSource(source: Blob | string, options: { maxEdge?: number; signal?: AbortSignal; useThumbWorker?: boolean }): Promise<Drawable | null>;
  decodeUrl(url: string, options: { maxEdge?: number; signal?: AbortSignal; useThumbWorker?: boolean }): Promise<Drawable | null>;
  createSurface?(): PixelSurface | null;
  engine?: Partial<{
    loadProjectFaces: typeof loadProjectFaces;
    loadAssetFaces: typeof loadAssetFaces;
    loadEnginePeople: typeof loadEnginePeople;
    rescanEngineProject: typeof rescanEngineProject;
    getEngineProjectStatus: typeof getEngineProjectStatus;
    countEnginePeople: typeof countEnginePeople;
    enginePeopleModelInstalled: typeof enginePeopleModelInstalled;
  }>;
  now?(): number;
  sleep?(ms: number): Promise<void>;
}

const EYE_MENUS = ["eyes", "expression", "lookDown"];

function projectOf(photos: Photo[]): string | null {
  const photo = photos.find((p) => p.engine_project_id);
  return photo ? String(photo.engine_project_id) : null;
}

function hasCrops(photo: Photo): boolean {
  return (photo.faces ?? []).some((f) => Boolean(f?.face_crop_url));
}

function setFaces(photo: Photo, faces: Partial<FaceRecord>[]): void {
  photo.faces = faces;
  photo.is_blink = faces.some((f) => Boolean(f?.is_blink));
}

async function runWorkers<T>(items: T[], count: number, work: (item: T) => Promise<boolean>): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const item = items[next++];
      if (item === undefined || !(await work(item))) return;
    }
  };
  await Promise.all(Array.from({ length: Math.min(count, items.length) }, worker));
}

export function createFilterIndexes(deps: FilterIndexDeps) {
  const state = deps.state;
  const engine = {
    loadProjectFaces,
    loadAssetFaces,
    loadEnginePeople,
    rescanEngineProject,
    getEngineProjectStatus,
    countEnginePeople,
    enginePeopleModelInstalled,
    ...deps.engine,
  };
  const now = deps.now ?? (() => Date.now());
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);
  const eye = () => state.eyeIndex;
  const exposure = () => state.exposureIndex;
  const people = () => state.peopleIndex;
  let lastPeopleProject: string | null | undefined;

  const eyeMenuOpen = () => EYE_MENUS.includes(state.openFilterMenu ?? "");
  const eyeFilterActive = () => state.cullFilters.eyes.length > 0 || state.cullFilters.expression.length > 0 || state.cullFilters.lookDown.length > 0;

  // ------------------------------------------------------------------ eyes

  async function loadEyeIndex(): Promise<void> {
    const photos = state.photos;
    const project = projectOf(photos);
    if (eye() && eye()!.projectId === project) return;
    const candidates = photos.filter((p) => p.engine_project_id && p.engine_asset_id && !hasCrops(p));
    const index: EyeIndex = { projectId: project, done: 0, total: candidates.length, loading: candidates.length > 0, controller: new AbortController() };
    state.eyeIndex = index;
    if (candidates.length === 0) return;
    const current = () => state.eyeIndex === index && !index.controller.signal.aborted;
    let remaining = candidates;
    if (project) {
      const answer = await engine.loadProjectFaces(project, index.controller.signal);
      if (!current()) return;
      if (answer) {
        const usable = answer.detailed || answer.faceAssetIds.size === 0;
        const left: Photo[] = [];
        for (const photo of candidates) {
          const asset = String(photo.engine_asset_id);
          const faces = answer.byAsset.get(asset);
          if (usable && faces) {
            setFaces(photo, faces);
            index.done++;
          } else if (!usable && !answer.faceAssetIds.has(asset) && faces) {
            setFaces(photo, []);
            index.done++;
          } else {
            left.push(photo);
          }
        }
        remaining = left;
        index.total = index.done + remaining.length;
        if (eyeMenuOpen()) deps.changed("eyeIndex");
      }
    }
    await runWorkers(remaining, EYE_WORKERS, async (photo) => {
      if (!current()) return false;
      const faces = await engine.loadAssetFaces(String(photo.engine_project_id), String(photo.engine_asset_id), index.controller.signal);
      if (!current()) return false;
      if (Array.isArray(faces)) setFaces(photo, faces);
      index.done++;
      if (index.done % EYE_PROGRESS_EVERY === 0 && eyeMenuOpen()) deps.changed("eyeIndex");
      return true;
    });
    if (!current()) return;
    index.loading = false;
    deps.bumpFilterVersion();
    // The shown photos change only under an eye filter; otherwise only an open menu's counts do.
    if (eyeFilterActive()) deps.changed("eyeIndex", "photos", "filterVersion");
    else if (eyeMenuOpen()) deps.changed("eyeIndex");
  }

  // ------------------------------------------------------------------ exposure

  async function verdictOf(photo: Photo, surface: PixelSurface, signal: AbortSignal): Promise<Exposure | null> {
    const url = deps.previewUrl(photo);
    if (!url) return null;
    if (url === photo.sample_url || url.startsWith("data:image/svg+xml")) return "proper";
    let image: Drawable | null = null;
    try {
      if (url.startsWith("tavo:")) {
        if (!deps.readPreviewData) return null;
        const data = await deps.readPreviewData(photo, signal);
        image = await deps.decodeSource(data, { maxEdge: EXPOSURE_EDGE, signal, useThumbWorker: true });
      } else {
        image = await deps.decodeUrl(url, { maxEdge: EXPOSURE_EDGE, signal, useThumbWorker: true });
      }
      if (!image || signal.aborted) return null;
      surface.draw(image);
      return classifyExposure(surface.read(), EXPOSURE_EDGE);
    } catch {
      return null;
    } finally {
      releaseDrawable(image);
    }
  }

  async function loadExposureIndex(): Promise<void> {
    const folder = state.activeFolder;
    const photos = state.photos;
    if (!folder || photos.length === 0) return;
    const existing = exposure();
    if (existing && existing.folder === folder) return;
    existing?.controller.abort();
    const stored = readStoredExposure(folder);
    for (const photo of photos) {
      if (!photo.exposure_status && stored[photo.id]) photo.exposure_status = stored[photo.id];
    }
    const candidates = photos.filter((p) => !p.exposure_status);
    const index: ExposureIndex = { folder, done: 0, total: candidates.length, loading: candidates.length > 0, controller: new AbortController() };
    state.exposureIndex = index;
    const menuOpen = () => state.openFilterMenu === "exposure";
    if (candidates.length === 0) {
      if (menuOpen()) deps.changed("exposureIndex");
      return;
    }
    const surface = (deps.createSurface ?? defaultSurface)();
    if (!surface) {
      index.loading = false;
      return;
    }
    const signal = index.controller.signal;
    const current = () => state.exposureIndex === index && !signal.aborted;
    const found: Record<string, string> = { ...stored };
    let fresh = false;
    await runWorkers(candidates, EXPOSURE_WORKERS, async (photo) => {
      if (!current()) return false;
      const verdict = await verdictOf(photo, surface, signal);
      if (!current()) return false;
      if (verdict) {
        photo.exposure_status = verdict;
        found[photo.id] = verdict;
        fresh = true;
      }
      index.done++;
      if (index.done % EXPOSURE_PROGRESS_EVERY === 0 && menuOpen()) deps.changed("exposureIndex");
      return true;
    });
    if (!current()) return;
    index.loading = false;
    deps.bumpFilterVersion();
    if (fresh) storeExposureIndex(folder, found);
    if (state.cullFilters.exposure.length > 0) deps.changed("exposureIndex", "filterVersion");
    else if (menuOpen()) deps.changed("exposureIndex");
  }

  // ------------------------------------------------------------------ people

  async function loadPeopleIndex(): Promise<void> {
    const project = projectOf(state.photos);
    const existing = people();
    if (existing && existing.projectId === project && !existing.failed) return;
    if (lastPeopleProject !== undefined && lastPeopleProject !== project) state.cullFilters.people = [];
    lastPeopleProject = project;
    if (!project) {
      state.peopleIndex = { projectId: null, people: [], assetMap: new Map() };
      return;
    }
    const index: PeopleIndexState = { projectId: project, people: [], assetMap: new Map(), loading: true };
    state.peopleIndex = index;
    const answer = await engine.loadEnginePeople(project);
    if (state.peopleIndex !== index) return;
    if (!answer) {
      index.failed = true;
    } else {
      // No people: say why when the engine cannot find any. The index stays loading until
      // that is known, so the menu never offers a rescan the missing model makes useless.
      const needsFaceModel = answer.people.length === 0 && (await engine.enginePeopleModelInstalled()) === false;
      if (state.peopleIndex !== index) return;
      index.people = answer.people;
      index.assetMap = new Map(answer.people.map((p) => [p.id, p.assetIds]));
      if (needsFaceModel) index.needsFaceModel = true;
      state.cullFilters.people = state.cullFilters.people.filter((id) => index.assetMap.has(id));
    }
    index.loading = false;
    deps.bumpFilterVersion();
    // A set people filter may have lost people the engine no longer knows: the shown photos move.
    if (state.cullFilters.people.length > 0) deps.changed("peopleIndex", "cullFilters", "filterVersion");
    else if (state.openFilterMenu === "people") deps.changed("peopleIndex");
  }

  async function rescanPeople(): Promise<void> {
    const index = people();
    const project = index?.projectId;
    if (!index || !project || index.rescanning) return;
    const first = await engine.getEngineProjectStatus(project);
    const started = await engine.rescanEngineProject(project);
    if (!started) {
      deps.showToast(t("Could not start the rescan", "Không bắt đầu quét lại được"));
      return;
    }
    const stillOurs = () => people()?.projectId === project;
    if (!stillOurs()) return;
    const live = people()!;
    live.rescanning = true;
    if (state.openFilterMenu === "people") deps.changed("peopleIndex");
    const startedAt = now();
    let moved = false;
    let quiet = 0;
    while (now() - startedAt < RESCAN_LIMIT_MS) {
      await sleep(RESCAN_POLL_MS);
      if (!stillOurs()) return;
      const status = await engine.getEngineProjectStatus(project);
      if (status !== first) moved = true;
      else if (moved) break;
      // A scan shorter than a poll (a project without faces to match) is never seen
      // moving: the status it ends with is the one it started from.
      else if (status !== null && ++quiet >= RESCAN_QUIET_POLLS) break;
      if ((await engine.countEnginePeople(project)) > 0) break;
      if (!stillOurs()) return;
    }
    if (!stillOurs()) return;
    state.peopleIndex = null;
    await loadPeopleIndex();
    const after = people()?.projectId === project ? people()! : null;
    const count = after ? after.people.length : 0;
    deps.showToast(
      count > 0
        ? fill(t("Found {count} people", "Đã tìm thấy {count} người"), { count })
        : after?.needsFaceModel
          ? t("Finding people needs the face model, which is not installed", "Tìm người cần model khuôn mặt, model này chưa được cài đặt")
          : t("The rescan found no people in this project", "Quét lại xong nhưng không tìm thấy người nào"),
    );
  }

  // ------------------------------------------------------------------ lifecycle

  /** Stops the eye and exposure passes (a folder is being opened). */
  function abortIndexPasses(): void {
    eye()?.controller.abort();
    exposure()?.controller.abort();
  }

  /** Drops the people index unless a rescan is rebuilding it. */
  function dropPeopleIndex(): void {
    if (!people()?.rescanning) state.peopleIndex = null;
  }

  function reloadFilterIndexes(options: { eyes: boolean; people: boolean }): void {
    if (options.eyes) void loadEyeIndex();
    if (options.people) void loadPeopleIndex();
  }

  return { loadEyeIndex, loadExposureIndex, loadPeopleIndex, rescanPeople, abortIndexPasses, dropPeopleIndex, reloadFilterIndexes };
}

export type FilterIndexes = ReturnType<typeof createFilterIndexes>;

/** The person-to-assets map the people filter reads, when the index belongs to the photos' project. */
export function peopleFilterMap(state: Pick<AppState, "peopleIndex" | "photos">): Map<string, Set<string>> | null {
  const index = state.peopleIndex;
  if (!index || !index.projectId || index.projectId !== projectOf(state.photos)) return null;
  return index.assetMap;
}
