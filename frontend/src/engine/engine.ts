// Engine transport (through the desktop command inside the shell, direct requests outside it)
// and the engine client that turns JSON:API documents into the photo, face and person records.

import { invokeCommand, invokeNamed, isDesktopShell } from "./bridge";
import { ENGINE_BASE, engineImageUrl } from "../core/constants";
import { enginePathKey, folderKey, isWithinFolder, lastSegment, scopeEngineAssets } from "../core/paths";
import type { FaceRecord, PairMap, Photo, PhotoList, ProjectPerson } from "../core/types";

export type { ProjectPerson } from "../core/types";
import { groupBaseScenes } from "../core/scenes";
import { fieldsOf, jsonFields, listOfValues, type JsonFields } from "../core/json";
import { asText, errorMessage } from "../core/text";
import { KeptListing } from "./listing";
import {
  ASSET,
  CAPABILITY,
  EYE_ASSESSMENT,
  FACE,
  FOCUS_ASSESSMENT,
  LOOKING_DOWN_ASSESSMENT,
  MAIN_SUBJECT_ASSESSMENT,
  MOUTH_ASSESSMENT,
  PERSON,
  PROJECT,
  SCENE,
  attributesOf,
  readAttributes,
  type EngineResource,
  type CapabilityReason,
  type MouthAssessmentAttributes,
  type SaliencySharpness,
} from "./replies";
import { readStoredJson, readStoredText, removeStored, writeStoredJson, writeStoredText } from "../core/storage";

export interface EngineReply {
  ok: boolean;
  status: number;
  body: JsonFields | null;
}

export const ENGINE_TIMEOUT_MS = 30000;
export const ENGINE_PROBE_TIMEOUT_MS = 4000;
export const METADATA_WRITE_TIMEOUT_MS = 8000;
export const FACE_CACHE_CAPACITY = 5000;
export const FACES_PER_PERSON = 4;

const NO_REPLY: EngineReply = { ok: false, status: 0, body: null };

// ---------------------------------------------------------------- reachability

type Reachability = "unknown" | "reachable" | "unreachable";
let reachability: Reachability = "unknown";
let checkInFlight: Promise<boolean> | null = null;

/** Forgets what is known about the engine; the next `ensureEngine` checks again. */
export function resetEngineReachability(): void {
  reachability = "unknown";
  checkInFlight = null;
}

export function engineReachability(): Reachability {
  return reachability;
}

// Why the desktop could not start or use its engine (another user's program on its port, a
// missing program), as the desktop said it; null once the engine answers.
let startFailure: string | null = null;
const startListeners = new Set<(failure: string | null) => void>();

function setStartFailure(failure: string | null): void {
  if (failure === startFailure) return;
  startFailure = failure;
  for (const listener of [...startListeners]) listener(failure);
}

/** Follows why the engine cannot be started; told the present answer at once. */
export function watchEngineStart(listener: (failure: string | null) => void): () => void {
  startListeners.add(listener);
  listener(startFailure);
  return () => startListeners.delete(listener);
}

function isSuccess(status: number): boolean {
  return status >= 200 && status <= 299;
}

/** A signal that fires after `ms`, or when the caller's signal fires. */
function timeoutSignal(ms: number): { signal: AbortSignal; clear: () => void } {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error(`timed out after ${ms} ms`)), ms);
  return { signal: controller.signal, clear: () => clearTimeout(timer) };
}

async function readJson(response: Response): Promise<JsonFields | null> {
  try {
    const text = await response.text();
    return text ? jsonFields(JSON.parse(text)) : null;
  } catch {
    return null;
  }
}

function cancelled(signal: AbortSignal): Promise<typeof NO_REPLY> {
  return new Promise((resolve) => signal.addEventListener("abort", () => resolve(NO_REPLY), { once: true }));
}

/** GET of an engine path ("/…"). A cancelled signal answers status 0 without a request. */
export async function engineGet(path: string, signal?: AbortSignal): Promise<EngineReply> {
  if (signal?.aborted) return { ...NO_REPLY };
  if (isDesktopShell()) {
    let result: unknown;
    const request = invokeCommand("tavo_engine_request", { method: "GET", path, body: null }).catch((error) => {
      reachability = "unreachable";
      throw error;
    });
    try {
      // The command runs to its end in the desktop; a cancel only stops waiting for it.
      result = signal ? await Promise.race([request, cancelled(signal)]) : await request;
    } catch (error) {
      if (signal?.aborted) return { ...NO_REPLY };
      throw error;
    }
    if (signal?.aborted) return { ...NO_REPLY };
    const reply = fieldsOf(result);
    const status = Number(reply.status) || 0;
    return { ok: isSuccess(status), status, body: jsonFields(reply.body) };
  }
  const timer = signal ? null : timeoutSignal(ENGINE_TIMEOUT_MS);
  try {
    const response = await fetch(ENGINE_BASE + path, { signal: signal ?? timer!.signal });
    const ok = isSuccess(response.status);
    return { ok, status: response.status, body: ok ? await readJson(response) : null };
  } catch (error) {
    if (!signal?.aborted) reachability = "unreachable";
    throw error;
  } finally {
    timer?.clear();
  }
}

/** A request with a method and an optional JSON:API document. */
export async function engineSend(method: string, path: string, body: unknown = null): Promise<EngineReply> {
  if (isDesktopShell()) {
    const reply = fieldsOf(await invokeCommand("tavo_engine_request", { method, path, body: body ?? null }));
    const status = Number(reply.status) || 0;
    return { ok: isSuccess(status), status, body: jsonFields(reply.body) };
  }
  const timer = timeoutSignal(ENGINE_TIMEOUT_MS);
  try {
    const init: RequestInit = { method, signal: timer.signal };
    if (body !== null && body !== undefined) {
      init.body = JSON.stringify(body);
      init.headers = { "Content-Type": "application/vnd.api+json" };
    }
    const response = await fetch(ENGINE_BASE + path, init);
    return { ok: isSuccess(response.status), status: response.status, body: await readJson(response) };
  } catch (error) {
    reachability = "unreachable";
    throw error;
  } finally {
    timer.clear();
  }
}

async function checkEngine(): Promise<boolean> {
  if (isDesktopShell()) {
    try {
      await invokeCommand("ensure_tavo_engine_running", {});
    } catch (error) {
      setStartFailure(errorMessage(error) || null);
      return false;
    }
    setStartFailure(null);
    await noteEngineStarts();
    try {
      const reply = await engineGet("/projects");
      return reply.ok;
    } catch {
      return false;
    }
  }
  const timer = timeoutSignal(ENGINE_PROBE_TIMEOUT_MS);
  try {
    const response = await fetch(`${ENGINE_BASE}/projects`, { signal: timer.signal });
    return isSuccess(response.status);
  } catch {
    return false;
  } finally {
    timer.clear();
  }
}

// ---------------------------------------------------------------- engine restarts

// The start of the engine this page last told of, as the desktop counts its starts; a later
// one means the engine stopped and the desktop started it again.
const RESTART_SEEN_KEY = "tavo_engine_restart_seen_ms";
let restartedAtMs = 0;
const restartListeners = new Set<(restartedAtMs: number) => void>();

async function noteEngineStarts(): Promise<void> {
  let starts = 0;
  let lastStartMs = 0;
  try {
    const reply = fieldsOf(await invokeCommand("tavo_engine_starts", {}));
    starts = Number(reply.starts) || 0;
    lastStartMs = Number(reply.last_start_ms) || 0;
  } catch {
    return;
  }
  if (starts < 2 || lastStartMs <= restartedAtMs) return;
  if (lastStartMs <= (Number(readStoredText(RESTART_SEEN_KEY)) || 0)) return;
  restartedAtMs = lastStartMs;
  for (const listener of [...restartListeners]) listener(restartedAtMs);
}

/**
 * Follows the desktop's starts of the engine after its first: told the time of the last
 * restart the photographer has not dismissed (at once when there is one), 0 once dismissed.
 */
export function watchEngineRestarts(listener: (restartedAtMs: number) => void): () => void {
  restartListeners.add(listener);
  if (restartedAtMs > 0) listener(restartedAtMs);
  return () => restartListeners.delete(listener);
}

/** The photographer has seen the notice of the last restart. */
export function dismissEngineRestart(): void {
  if (restartedAtMs <= 0) return;
  writeStoredText(RESTART_SEEN_KEY, String(restartedAtMs));
  restartedAtMs = 0;
  for (const listener of [...restartListeners]) listener(0);
}

/** True when the engine answers; concurrent callers share one check. */
export function ensureEngine(): Promise<boolean> {
  if (reachability === "reachable") return Promise.resolve(true);
  if (checkInFlight) return checkInFlight;
  const check = checkEngine().then((ok) => {
    if (checkInFlight === check) {
      checkInFlight = null;
      reachability = ok ? "reachable" : "unreachable";
    }
    return ok;
  });
  checkInFlight = check;
  return check;
}

// ---------------------------------------------------------------- document helpers

type Resource = EngineResource;

function relId(resource: Resource, name: string): string | null {
  const id = resource?.relationships?.[name]?.data?.id;
  return typeof id === "string" && id ? id : id !== undefined && id !== null ? String(id) : null;
}

function listOf(value: unknown): Resource[] {
  return Array.isArray(value) ? (value as Resource[]) : [];
}

function num(value: unknown, fallback = 0): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() ? Number(value) : NaN;
  return Number.isFinite(n) ? n : fallback;
}

function clamp(value: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, value));
}

function round(value: number, digits: number): number {
  const f = 10 ** digits;
  return Math.round(value * f) / f;
}

// ---------------------------------------------------------------- assets to photos

export const RAW_TYPES = ["ARW", "CR3", "CR2", "NEF", "RAF", "DNG", "ORF", "RW2"];

/**
 * The main file type of an asset from its `file_types` list; "" while the engine has not
 * reported its files, so that no type is shown for it rather than a guessed one.
 */
export function mainFileType(fileTypes: unknown): string {
  if (!Array.isArray(fileTypes) || fileTypes.length === 0) return "";
  const all = fileTypes.map((t) => String(t ?? ""));
  const rest = all.filter((t) => t.toLowerCase() !== "xmp");
  const raw = rest.find((t) => RAW_TYPES.includes(t.toUpperCase()));
  return raw ?? rest[0] ?? all[0] ?? "JPG";
}

const CAPTURE_TIME = /^(\d{4})[-:](\d{2})[-:](\d{2})[T ](\d{2}):(\d{2}):(\d{2})(\.\d+)?/;

/** A capture time read as a UTC wall-clock time, in milliseconds; 0 when unreadable. */
export function parseCaptureTime(value: unknown): number {
  if (typeof value !== "string") return 0;
  const m = CAPTURE_TIME.exec(value);
  if (!m) return 0;
  const [y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0] = m.slice(1, 7).map(Number);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return 0;
  const ms = m[7] ? Math.round(Number(`0${m[7]}`) * 1000) : 0;
  const t = Date.UTC(y, mo - 1, d, h, mi, s) + ms;
  return Number.isFinite(t) && t > 0 ? t : 0;
}

/** The engine's `label` attribute as a colour label. */
export function engineColorLabel(value: unknown): string {
  if (value === null || value === undefined) return "None";
  const text = asText(value).toLowerCase();
  if (text.includes("red") || text === "6") return "Red";
  if (text.includes("yellow") || text === "7") return "Yellow";
  if (text.includes("green") || text === "8") return "Green";
  if (text.includes("blue") || text === "9") return "Blue";
  if (text.includes("purple")) return "Purple";
  return "None";
}

/** Sharpness V and cull score Y of an asset from its scene's attributes and saliency data. */
export function engineScores(sceneAttributes: unknown, saliency: SaliencySharpness | null | undefined): { V: number; Y: number } {
  const scene = readAttributes(sceneAttributes, SCENE);
  const K = num(scene.relative_sharpness_score);
  const z = num(saliency?.gradient_coherence);
  const V = K > 0 ? clamp(K * 100, 35, 99) : z > 0 ? clamp(Math.round(48 + z * 420), 42, 98) : 0;
  const Z = num(scene.scene_ranking_score);
  const Y = V <= 0 ? 0 : Z > 0 ? clamp(Z, 0.35, 0.99) : Math.round(V) / 100;
  return { V, Y };
}

function stripHyphenKeys(map: unknown): PairMap | Record<string, unknown> | null {
  if (!map || typeof map !== "object") return null;
  const entries = Object.entries(map as Record<string, unknown>);
  const firstKey = entries[0]?.[0];
  if (firstKey === undefined || !firstKey.includes("-")) return map as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const [key, value] of entries) out[key.replace(/-/g, "")] = value;
  return out;
}

export function assetKey(assetId: unknown): string {
  return asText(assetId).replace(/-/g, "");
}

function relativeInside(filePath: string, folder: string): string | null {
  const f = folderKey(folder);
  const p = folderKey(filePath);
  if (!f || !isWithinFolder(p, f) || p.toLowerCase() === f.toLowerCase()) return null;
  return f === "/" ? p.slice(1) : p.slice(f.length + 1);
}

/**
 * Whether the engine listed a file of the asset. One listed without any (caught between
 * its row and its files' rows) has only a stem to be named by, an id no file has: kept,
 * it stood in the list beside the photo its files make once they are listed.
 */
export function listsItsFile(asset: Resource): boolean {
  return mainFileType(attributesOf(asset, ASSET).file_types) !== "";
}

/** One photo record from an engine asset resource. */
export function assetToPhoto(
  asset: Resource,
  position: number,
  ctx: { projectId: string; openFolder: string; scene: unknown; descriptors: Record<string, unknown> | null },
): Photo {
  const a = attributesOf(asset, ASSET);
  const type = mainFileType(a.file_types);
  const path = typeof a.path === "string" ? a.path : "";
  const suffix = type ? `.${type}` : "";
  const hasSuffix = path.toLowerCase().endsWith(suffix.toLowerCase());
  const last = path ? lastSegment(path) : "";
  // A path that already carries the extension must not lend it to the stem too.
  const stemFromPath = suffix && hasSuffix && last.toLowerCase().endsWith(suffix.toLowerCase()) ? last.slice(0, -suffix.length) : last;
  const stem = stemFromPath || `IMG_${position}`;
  const file_name = `${stem}${suffix}`;
  const file_path = path ? (hasSuffix ? path : path + suffix) : file_name;
  const rotation = num(a.rotation, 1) || 1;
  let width = num(a.width) > 0 ? num(a.width) : 0;
  let height = num(a.height) > 0 ? num(a.height) : 0;
  if ((rotation === 6 || rotation === 8) && width > height) [width, height] = [height, width];
  const scene = ctx.scene === null || ctx.scene === undefined ? null : readAttributes(ctx.scene, SCENE);
  const { V, Y } = engineScores(scene, a.saliency_sharpness);
  const stars = num(a.rating);
  const pick_flag = a.shipped === true ? 1 : 0;
  const distill_result = typeof scene?.distill_result === "string" ? scene.distill_result : "";
  const distill_rank = scene && typeof scene.distill_rank === "number" ? scene.distill_rank : null;
  const assetId = String(asset.id ?? "");
  return {
    id: relativeInside(file_path, ctx.openFolder) ?? file_name,
    file_name,
    stem,
    file_path,
    ext: type.toUpperCase(),
    is_raw: RAW_TYPES.includes(type.toUpperCase()),
    width,
    height,
    rotation,
    camera_make: typeof a.make === "string" ? a.make : "",
    camera_model: typeof a.model === "string" ? a.model : "",
    lens_model: typeof a.lens === "string" ? a.lens : "",
    iso: Math.round(num(a.iso)),
    aperture: num(a.f_number, num(a.aperture)),
    shutter_speed: a.shutter_speed === undefined || a.shutter_speed === null ? "" : asText(a.shutter_speed),
    focal_length_mm: num(a.focal_length),
    capture_timestamp_ms: parseCaptureTime(a.capture_time),
    af_point_x: num(a.hot_point?.x, 0.5),
    af_point_y: num(a.hot_point?.y, 0.38),
    stars,
    pick_flag,
    // The engine's label, which other programs may have written into the files; a label
    // keyed in this window that the engine has not answered yet is laid over it by the
    // reader of the listing, and the page's merges never take it over a newer edit.
    color_label: engineColorLabel(a.color),
    quick_bin: 1,
    rating_source: stars > 0 || pick_flag > 0 ? "manual" : "",
    raw_scene_id: typeof scene?.scene_id === "string" || typeof scene?.scene_id === "number" ? scene.scene_id : null,
    distill_result,
    distill_rank,
    focus_score: scene && typeof scene.focus_score === "number" ? scene.focus_score : null,
    burst_group_id: 1,
    is_burst_hero: distill_result === "best" || distill_rank === 0,
    green_sharpness: round(V, 1),
    overall_cull_score: round(Y, 2),
    ear_min: 0,
    is_blink: false,
    faces: [],
    engine_project_id: ctx.projectId,
    engine_asset_id: assetId,
    engine_thumb_url: engineImageUrl(`/assets/${assetId}/thumb?_rotate=false`),
    engine_preview_url: engineImageUrl(`/projects/${ctx.projectId}/assets/${assetId}/preview`),
    visual_descriptor: ctx.descriptors?.[assetKey(assetId)] ?? null,
    prev_visual_sim: null,
    window_visual_sims: null,
  };
}

/** Listings longer than this are read in slices of about LISTING_SLICE_MS of work, each
 * step in a task of its own, so that the page draws its frames between them. */
export const SLICED_LISTING = 2000;
const LISTING_SLICE_MS = 12;

/** Resolves in a task of its own, after the page has had its turn to draw. */
function nextTask(): Promise<void> {
  return new Promise((done) => setTimeout(done, 0));
}

// The mapping of each project's listing on its way. A long listing is mapped over many
// tasks; a second one (the open's and a scan poll's) waits for the first, so that one
// listing's photos are all in the window before the next is read and set against them.
const assetLoads = new Map<string, Promise<PhotoList | null>>();

/**
 * The records one reader of a scanning project's listing made, kept for its next read.
 *
 * A scan's polls read the whole listing every few seconds and only a few of its photos change
 * between them. The kept listing hands back the same resource for a photo that did not change,
 * so its record is handed back too instead of being made again: at 20,000 photos that was the
 * larger part of the page's garbage each poll. The records are shared between reads and are
 * the reader's to read, not to keep: a photo taken into the window's list is copied.
 */
export class ListingRecords {
  private made = new WeakMap<Resource, MadeEntry>();
  private madeFor = "";

  private entry(asset: Resource): MadeEntry {
    let entry = this.made.get(asset);
    if (!entry) this.made.set(asset, (entry = { lists: listsItsFile(asset), pathKey: enginePathKey(asset) }));
    return entry;
  }

  /** Whether the asset names a file the window can show. */
  listsItsFile(asset: Resource): boolean {
    return this.entry(asset).lists;
  }

  /** The asset's enginePathKey. */
  pathKey(asset: Resource): string {
    return this.entry(asset).pathKey;
  }

  /** The record of `asset` made for these inputs, made again when any of them is new. */
  record(asset: Resource, position: number, ctx: RecordContext): Photo {
    const key = `${ctx.projectId}\n${ctx.openFolder}`;
    if (key !== this.madeFor) {
      this.made = new WeakMap();
      this.madeFor = key;
    }
    const entry = this.entry(asset);
    const descriptor = ctx.descriptors?.[assetKey(String(asset.id ?? ""))] ?? null;
    const kept = entry.record;
    if (kept && (!kept.byPosition || kept.position === position) && kept.scene === ctx.scene && kept.descriptor === descriptor) {
      // Grouping sets these only where it finds them, over what an earlier read left.
      kept.photo.prev_visual_sim = null;
      kept.photo.window_visual_sims = null;
      return kept.photo;
    }
    const photo = assetToPhoto(asset, position, ctx);
    // Only a photo whose path gives no name is named by its place in the listing.
    entry.record = { position, byPosition: photo.stem === `IMG_${position}`, scene: ctx.scene, descriptor, photo };
    return photo;
  }
}

interface MadeEntry {
  lists: boolean;
  pathKey: string;
  record?: MadeRecord;
}

interface MadeRecord {
  position: number;
  byPosition: boolean;
  scene: unknown;
  descriptor: unknown;
  photo: Photo;
}

type RecordContext = { projectId: string; openFolder: string; scene: unknown; descriptors: Record<string, unknown> | null };

/**
 * The photo records of a project's assets under the open folder; [] when none, null on failure.
 * A long listing's steps wait for `pause` (by default the next task) between them. With
 * `records`, the records of unchanged photos are those of the reader's last read (see
 * ListingRecords); without, every record is new and the caller's to keep.
 */
export function loadEngineAssets(
  projectId: string,
  openFolder: string,
  projectRoot: string,
  pause: () => Promise<void> = nextTask,
  records?: ListingRecords,
): Promise<PhotoList | null> {
  if (!projectId) return Promise.resolve(null);
  const before = assetLoads.get(projectId) ?? Promise.resolve(null);
  const load = before.then(() => readEngineAssets(projectId, openFolder, projectRoot, pause, records));
  assetLoads.set(projectId, load);
  void load.then(() => {
    if (assetLoads.get(projectId) === load) assetLoads.delete(projectId);
  });
  return load;
}

async function readEngineAssets(
  projectId: string,
  openFolder: string,
  projectRoot: string,
  pause: () => Promise<void>,
  records: ListingRecords | undefined,
): Promise<PhotoList | null> {
  try {
    const [reply, similarities] = await Promise.all([
      getProjectListing(projectId, ""),
      loadSceneSimilarities(projectId),
    ]);
    if (!reply.ok) return null;
    const data = listOf(reply.body?.data);
    if (data.length === 0) return [];
    // A long listing's steps each take a task of their own (see SLICED_LISTING).
    const sliced = data.length > SLICED_LISTING;
    if (sliced) await pause();
    const scenes = new Map<string, unknown>();
    for (const inc of listOf(reply.body?.included)) {
      if (inc?.type !== "scene") continue;
      const asset = relId(inc, "asset");
      if (asset) scenes.set(asset, inc.attributes ?? {});
    }
    if (sliced) await pause();
    const pairs = stripHyphenKeys(similarities?.pairSimilarities) as PairMap | null;
    if (sliced) await pause();
    const descriptors = stripHyphenKeys(similarities?.descriptors);
    const scoped = records
      ? scopeEngineAssets(
          data.filter((asset) => records.listsItsFile(asset)),
          openFolder,
          projectRoot,
          (asset) => records.pathKey(asset),
        )
      : scopeEngineAssets(data.filter(listsItsFile), openFolder, projectRoot);
    if (scoped.length === 0) return [];
    const list: PhotoList = [];
    let sliceStart = performance.now();
    const owed = await owedRecord();
    // The scoped assets keep the listing's order: each one's place is found walking both.
    let place = 0;
    for (const asset of scoped) {
      while (place < data.length && data[place] !== asset) place++;
      const position = ++place;
      const ctx = { projectId, openFolder, scene: scenes.get(String(asset.id)) ?? null, descriptors };
      let photo = records ? records.record(asset, position, ctx) : assetToPhoto(asset, position, ctx);
      // What this window (or a closed one) keyed and the engine has not answered yet is
      // newer than the listing's copy. A kept record stays the listing's own.
      const mine = Object.hasOwn(owed, photo.engine_asset_id ?? "") ? owed[photo.engine_asset_id!] : undefined;
      if (mine && records) photo = { ...photo };
      if (mine?.stars !== undefined) photo.stars = mine.stars;
      if (mine?.colorLabel !== undefined) photo.color_label = engineColorLabel(mine.colorLabel);
      list.push(photo);
      // A long listing is read in slices, each leaving the page a frame: the scan's polls
      // of a shoot of thousands never hold the scrolling grid still.
      if (sliced && list.length % 256 === 0 && performance.now() - sliceStart > LISTING_SLICE_MS) {
        await pause();
        sliceStart = performance.now();
      }
    }
    list.engineProjectId = projectId;
    list._pairSimilarities = pairs;
    if (sliced) await pause();
    groupBaseScenes(list, pairs ?? undefined);
    return list;
  } catch {
    return null;
  }
}

/** The project's scene pair similarities and descriptors from the desktop, or null. */
export async function loadSceneSimilarities(
  projectId: string,
): Promise<{ pairSimilarities: unknown; descriptors: unknown } | null> {
  if (!isDesktopShell() || !projectId) return null;
  try {
    const result = jsonFields(await invokeNamed("get_project_scene_similarities", { projectId }));
    if (!result) return null;
    return { pairSimilarities: result.pairSimilarities ?? null, descriptors: result.descriptors ?? null };
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------- faces

// The attributes of each assessment, by "{face id}:{type}".
type AssessmentMap = Map<string, unknown>;

const DETAIL_TYPES = new Set([
  "eye_assessment",
  "mouth_assessment",
  "looking_down_assessment",
  "focus_assessment",
  "eyes",
  "mouth",
  "looking_down",
  "focus",
]);

/** Stores an assessment under "{face id}:{type}"; tells whether the type is a detailed one. */
function keepAssessment(map: AssessmentMap, resource: Resource): boolean {
  const face = relId(resource, "face");
  if (face && resource.type) map.set(`${face}:${resource.type}`, resource.attributes ?? {});
  return DETAIL_TYPES.has(String(resource.type));
}

/** The dominant mouth expression, or null. */
export function mouthExpression(attributes: unknown): FaceRecord["expression"] {
  const mouth = readAttributes(attributes, MOUTH_ASSESSMENT);
  if (Object.keys(mouth).length === 0) return null;
  if (num(mouth.obscured_by_something) >= 0.5) return null;
  const sum = (...keys: (keyof MouthAssessmentAttributes)[]) => keys.reduce((total, key) => total + num(mouth[key]), 0);
  const groups: [NonNullable<FaceRecord["expression"]>, number][] = [
    ["big_smile", sum("open_smile", "open_wide_smile", "open_smile_with_tongue", "open_wide_smile_with_tongue")],
    ["smile", sum("closed_smile")],
    [
      "neutral",
      sum("neutral_closed", "neutral_open", "open_not_smiling", "mouth_angled_down", "tongue_out", "pursed_lips", "kissing"),
    ],
  ];
  let best: (typeof groups)[number] | null = null;
  for (const group of groups) if (group[1] > 0 && (!best || group[1] > best[1])) best = group;
  return best ? best[0] : null;
}

/** A face box and the eye positions estimated inside it. */
export function faceGeometry(x: number, y: number, w: number, h: number) {
  return {
    x_norm: x,
    y_norm: y,
    w_norm: w,
    h_norm: h,
    bbox_norm: [x, y, w, h] as [number, number, number, number],
    left_eye_x: x + 0.34 * w,
    left_eye_y: y + 0.39 * h,
    right_eye_x: x + 0.66 * w,
    right_eye_y: y + 0.39 * h,
  };
}

/** The face records of one asset, main subject first. */
export function buildFaceRecords(projectId: string, faces: Resource[], assessments: AssessmentMap): FaceRecord[] {
  const foreground = faces.filter((f) => attributesOf(f, FACE).background !== true);
  const records = foreground.map((face, s): FaceRecord => {
    const r = attributesOf(face, FACE);
    const id = String(face.id ?? "");
    const get = (type: string) => assessments.get(`${id}:${type}`);
    const eye = readAttributes(get("eye_assessment"), EYE_ASSESSMENT);
    const focus = readAttributes(get("focus_assessment"), FOCUS_ASSESSMENT);
    const mouth = readAttributes(get("mouth_assessment"), MOUTH_ASSESSMENT);
    const main = readAttributes(get("main_subject_assessment"), MAIN_SUBJECT_ASSESSMENT);
    const downAttributes = get("looking_down_assessment");
    const down = downAttributes === undefined ? undefined : readAttributes(downAttributes, LOOKING_DOWN_ASSESSMENT);

    const x = num(r.xmin, 0.4);
    const y = num(r.ymin, 0.25);
    const w = Math.max(0.02, num(r.xmax, 0.6) - x);
    const h = Math.max(0.02, num(r.ymax, 0.45) - y);
    const color = typeof r.eye_icon_color === "string" ? r.eye_icon_color : "Green";
    const icon = typeof r.eye_icon === "string" ? r.eye_icon : "Eyes Open";
    const iconLower = icon.toLowerCase();

    const kiss = Math.max(num(mouth.kissing), num(mouth.one_kissing), 0.9 * num(mouth.almost_kissing));
    const smile = Math.min(1, num(mouth.open_smile) + num(mouth.closed_smile) + num(mouth.open_wide_smile));
    const closedEye = num(eye.closed_eye);
    const kissing = kiss > 0.38 || iconLower.includes("kissing");
    const smiling =
      iconLower.includes("smiling") ||
      iconLower.includes("laughing") ||
      iconLower.includes("probably ok") ||
      (smile > 0.75 && closedEye < 0.72);
    const exempt = kissing || smiling;
    const looksClosed = color === "Red" || closedEye > 0.45 || num(eye.mid_blink) > 0.45;
    const blink = looksClosed && !exempt;
    const squint =
      !blink &&
      ((exempt && looksClosed) || color === "Orange" || num(eye.partially_open_eye) > 0.35 || num(eye.barely_open) > 0.35);
    const notInView = color === "Grey" || num(eye.not_in_view) > 0.65;
    const ear = blink ? 0.14 : squint ? 0.21 : 0.32;

    const K = num(focus.score, 78);
    const sharp = K >= 72 ? Math.min(98.5, K + 12) : K >= 58 ? K + 14 : K;
    const mainWeight = num(main.main, 0.9);
    const isMain = mainWeight >= 0.5 && s === 0;
    const exemptReason = kissing
      ? "Đang hôn · Nhắm mắt tự nhiên"
      : smiling && looksClosed
        ? "Cười tít mắt tự nhiên"
        : squint
          ? icon
          : null;
    const downValue = down && down.looking_down !== undefined && down.looking_down !== null ? num(down.looking_down) >= 0.5 : null;
    const faceId = id;
    return {
      face_index: s,
      face_id: faceId,
      person_id: relId(face, "person") ?? `person_${s + 1}`,
      ...faceGeometry(x, y, w, h),
      face_crop_url: engineImageUrl(`/projects/${projectId}/faces/${faceId}/preview`),
      focus_sharpness: round(sharp, 1),
      face_sharpness: round(sharp, 1),
      user_facing_focus_score:
        focus.user_facing_score !== undefined && focus.user_facing_score !== null ? num(focus.user_facing_score) : Math.round(K / 10),
      eye_icon: icon,
      eye_icon_color: color,
      status_color: blink ? "red" : squint ? "yellow" : "green",
      eye_status: notInView ? "not_in_view" : blink ? "closed" : squint ? "squint" : "open",
      ear_score: ear,
      ear_left: ear,
      ear_right: ear,
      is_blink: blink,
      is_kissing: kissing,
      is_wedding_exempt: exempt,
      exempt_reason: exemptReason,
      is_main_bride: isMain,
      person_label: isMain ? "Chủ thể chính" : `Mặt #${s + 1}`,
      smile_score: round(smile, 2),
      kiss_score: round(kiss, 2),
      expression: mouthExpression(assessments.get(`${id}:mouth_assessment`)),
      looking_down: downValue,
      main_weight: mainWeight,
      assessment_rating: typeof r.assessment_rating === "string" && r.assessment_rating ? r.assessment_rating : "Neutral",
    };
  });
  return records.sort((a, b) => b.main_weight - a.main_weight || a.x_norm - b.x_norm);
}

// Face lists by engine asset id, least recently used first.
const faceCache = new Map<string, FaceRecord[]>();
const scanningProjects = new Set<string>();

export function setProjectScanning(projectId: string, scanning: boolean): void {
  if (scanning) scanningProjects.add(projectId);
  else {
    scanningProjects.delete(projectId);
    for (const key of keptListings.keys()) if (key.startsWith(`${projectId}?`)) keptListings.delete(key);
  }
}

// The listings of the projects being scanned, by project and query: each ask after the
// first is answered with what changed since the last reply, merged into the kept one.
const keptListings = new Map<string, KeptListing>();

/**
 * GET /projects/{id}/assets with `query` (without "?"). While the project scans, the reply is
 * the kept listing merged with what changed since its last version: the same document a full
 * listing answers. An engine that answers something it cannot merge is answered whole.
 */
export function getProjectListing(projectId: string, query: string, signal?: AbortSignal): Promise<EngineReply> {
  // One ask of a kept listing at a time: two sent with the same version and merged in the
  // other order would put the older reply's copies of the photos over the newer one's.
  const key = `${projectId}?${query}`;
  const before = listingAsks.get(key);
  const ask = (before ?? Promise.resolve()).then(
    () => askProjectListing(projectId, query, key, signal),
    () => askProjectListing(projectId, query, key, signal),
  );
  listingAsks.set(key, ask);
  const forget = () => {
    if (listingAsks.get(key) === ask) listingAsks.delete(key);
  };
  ask.then(forget, forget);
  return ask;
}

// The ask of each kept listing on its way, by project and query.
const listingAsks = new Map<string, Promise<EngineReply>>();

async function askProjectListing(projectId: string, query: string, key: string, signal?: AbortSignal): Promise<EngineReply> {
  const path = `/projects/${projectId}/assets`;
  if (!scanningProjects.has(projectId)) {
    keptListings.delete(key);
    return engineGet(query ? `${path}?${query}` : path, signal);
  }
  const kept = keptListings.get(key) ?? new KeptListing();
  for (let attempt = 0; attempt < 2; attempt++) {
    const reply = await engineGet(`${path}?${kept.query(query)}`, signal);
    // An engine that refuses the ask is asked for the whole listing.
    if (!reply.ok) break;
    if (kept.merge(reply.body)) {
      if (scanningProjects.has(projectId)) keptListings.set(key, kept);
      return { ok: true, status: reply.status, body: kept.document() as unknown as JsonFields };
    }
    // A full listing without a version: the engine does not answer changes.
    if (reply.body && reply.body.meta === undefined) return reply;
  }
  keptListings.delete(key);
  return engineGet(query ? `${path}?${query}` : path, signal);
}

function cacheFaces(projectId: string, assetId: string, faces: FaceRecord[]): void {
  if (faces.length === 0 && scanningProjects.has(projectId)) return;
  faceCache.delete(assetId);
  faceCache.set(assetId, faces);
  while (faceCache.size > FACE_CACHE_CAPACITY) {
    const oldest = faceCache.keys().next().value as string;
    faceCache.delete(oldest);
  }
}

export function cachedFaces(assetId: string): FaceRecord[] | undefined {
  return faceCache.get(assetId);
}

/** Drops every cached empty face list. */
export function pruneFaceCache(): void {
  for (const [key, faces] of faceCache) if (faces.length === 0) faceCache.delete(key);
}

export function clearFaceCache(): void {
  faceCache.clear();
  scanningProjects.clear();
  keptListings.clear();
}

export interface ProjectFaces {
  byAsset: Map<string, FaceRecord[]>;
  detailed: boolean;
  faceAssetIds: Set<string>;
}

/** Every asset's faces of a project, with their assessments when the engine has them. */
export async function loadProjectFaces(projectId: string, signal?: AbortSignal): Promise<ProjectFaces | null> {
  try {
    let reply = await getProjectListing(projectId, "_rotated=true&include=faces,eyes,mouth,looking_down,focus,main_subject", signal);
    if (!reply.ok) reply = await getProjectListing(projectId, "_rotated=true&include=faces", signal);
    if (!reply.ok) return null;
    const facesByAsset = new Map<string, Resource[]>();
    const faceAssetIds = new Set<string>();
    const assessments: AssessmentMap = new Map();
    let detailed = false;
    for (const inc of listOf(reply.body?.included)) {
      if (inc?.type === "face") {
        const asset = relId(inc, "asset");
        if (!asset) continue;
        const list = facesByAsset.get(asset) ?? [];
        list.push(inc);
        facesByAsset.set(asset, list);
        if (attributesOf(inc, FACE).background !== true) faceAssetIds.add(asset);
      } else if (inc) {
        if (keepAssessment(assessments, inc)) detailed = true;
      }
    }
    const usable = detailed || faceAssetIds.size === 0;
    const byAsset = new Map<string, FaceRecord[]>();
    for (const asset of listOf(reply.body?.data)) {
      const id = String(asset.id ?? "");
      if (!faceAssetIds.has(id)) {
        byAsset.set(id, []);
        cacheFaces(projectId, id, []);
      } else if (usable) {
        const records = buildFaceRecords(projectId, facesByAsset.get(id) ?? [], assessments);
        byAsset.set(id, records);
        cacheFaces(projectId, id, records);
      }
    }
    return { byAsset, detailed, faceAssetIds };
  } catch {
    return null;
  }
}

/** One asset's faces, from the cache when it holds them. */
export async function loadAssetFaces(projectId: string, assetId: string, signal?: AbortSignal): Promise<FaceRecord[]> {
  if (!projectId || !assetId) return [];
  const cached = faceCache.get(assetId);
  if (cached && (cached.length > 0 || !scanningProjects.has(projectId))) {
    faceCache.delete(assetId);
    faceCache.set(assetId, cached);
    return cached;
  }
  if (signal?.aborted) return [];
  try {
    const reply = await engineGet(
      `/assets/${assetId}/faces?_rotated=true&include=focus,eyes,mouth,looking_down,main_subject`,
      signal,
    );
    if (!reply.ok) return [];
    const assessments: AssessmentMap = new Map();
    for (const inc of listOf(reply.body?.included)) if (inc) keepAssessment(assessments, inc);
    const records = buildFaceRecords(projectId, listOf(reply.body?.data), assessments);
    cacheFaces(projectId, assetId, records);
    return records;
  } catch {
    return [];
  }
}

// ---------------------------------------------------------------- people and project status


/** The people of a project with the assets they appear in, most photos first. */
export async function loadEnginePeople(projectId: string): Promise<{ projectId: string; people: ProjectPerson[] } | null> {
  try {
    const [people, assets] = await Promise.all([
      engineGet(`/projects/${projectId}/people`),
      engineGet(`/projects/${projectId}/assets?include=faces`),
    ]);
    if (!people.ok || !assets.ok) return null;
    const assetsOf = new Map<string, Set<string>>();
    const facesOf = new Map<string, string[]>();
    for (const inc of listOf(assets.body?.included)) {
      if (inc?.type !== "face") continue;
      const person = relId(inc, "person");
      const asset = relId(inc, "asset");
      if (!person || !asset) continue;
      const set = assetsOf.get(person) ?? new Set<string>();
      set.add(asset);
      assetsOf.set(person, set);
      const faces = facesOf.get(person) ?? [];
      if (faces.length < FACES_PER_PERSON && inc.id !== undefined) faces.push(String(inc.id));
      facesOf.set(person, faces);
    }
    const faceUrl = (face: string) => engineImageUrl(`/projects/${projectId}/faces/${face}/preview`);
    const list: ProjectPerson[] = listOf(people.body?.data).map((person) => {
      const id = String(person.id ?? "");
      const faces = (facesOf.get(id) ?? []).slice();
      const attributes = attributesOf(person, PERSON);
      const display = attributes.display_face_id;
      if (display !== undefined && display !== null && display !== "" && !faces.includes(asText(display))) {
        faces.unshift(asText(display));
      }
      const assetIds = assetsOf.get(id) ?? new Set<string>();
      return {
        id,
        name: typeof attributes.name === "string" ? attributes.name : "",
        photoCount: assetIds.size,
        assetIds,
        faceUrls: faces.slice(0, FACES_PER_PERSON).map(faceUrl),
      };
    });
    return {
      projectId,
      people: list.filter((p) => p.photoCount > 0).sort((a, b) => b.photoCount - a.photoCount),
    };
  } catch {
    return null;
  }
}

export async function rescanEngineProject(projectId: string): Promise<boolean> {
  try {
    return (await engineSend("PATCH", `/projects/${projectId}/rescan`)).ok;
  } catch {
    return false;
  }
}

export async function countEnginePeople(projectId: string): Promise<number> {
  try {
    const reply = await engineGet(`/projects/${projectId}/people`);
    return reply.ok && Array.isArray(reply.body?.data) ? reply.body.data.length : 0;
  } catch {
    return 0;
  }
}

/** The engine's capabilities: in the desktop through its own command, since the page's
 * engine requests reach only the project routes. */
async function engineCapabilities(): Promise<EngineReply> {
  if (!isDesktopShell()) return engineGet("/capabilities");
  const reply = fieldsOf(await invokeCommand("tavo_engine_capabilities", {}));
  const status = Number(reply.status) || 0;
  return { ok: isSuccess(status), status, body: jsonFields(reply.body) };
}

/**
 * Whether the engine can find people: false when its people capability is unavailable
 * because a model it needs (the face model) is not installed; null when the engine cannot
 * say.
 */
export async function enginePeopleModelInstalled(): Promise<boolean | null> {
  try {
    const reply = await engineCapabilities();
    const list = reply.ok ? listOfValues(reply.body?.data) : [];
    const people = list.map(fieldsOf).find((c) => c.id === "people_filter");
    if (!people) return null;
    const attributes = attributesOf(people, CAPABILITY);
    if (attributes.available === true) return true;
    const reasons = listOfValues(attributes.reasons);
    return reasons.some((r) => listOfValues((jsonFields(r) as CapabilityReason | null)?.missing).length > 0) ? false : null;
  } catch {
    return null;
  }
}

const diskFullProjects = new Set<string>();

/**
 * Whether the engine said, when the project's status was last read, that the disk holding
 * its library is full: the scan cannot write until there is room again.
 */
export function engineDiskFull(projectId: string): boolean {
  return diskFullProjects.has(projectId);
}

export async function getEngineProjectStatus(projectId: string): Promise<number | null> {
  try {
    const reply = await engineGet(`/projects/${projectId}`);
    const attributes = attributesOf(reply.ok ? reply.body?.data : null, PROJECT);
    if (reply.ok) {
      if (attributes.disk_full === true) diskFullProjects.add(projectId);
      else diskFullProjects.delete(projectId);
    }
    const status = attributes.status;
    return typeof status === "number" && Number.isFinite(status) ? status : null;
  } catch {
    return null;
  }
}

/**
 * Writes stars and a colour label back to the engine; the reply's status, 0 when none came
 * (no engine, or none within 8000 ms).
 */
async function sendEngineMetadata(projectId: string, assetId: string, stars: unknown, colorLabel: unknown): Promise<number> {
  const attributes: Record<string, string> = {};
  if (typeof stars === "number") attributes.rating = String(stars);
  // As the files spell it ("Yellow"), which is how the engine keeps and serves a label.
  if (typeof colorLabel === "string") attributes.label = colorLabel === "None" ? "" : colorLabel;
  if (Object.keys(attributes).length === 0) return 200;
  const document = { data: [{ id: assetId, type: "metadata", attributes }] };
  const request = engineSend("PATCH", `/projects/${projectId}/metadata`, document).then(
    (reply) => reply.status,
    () => 0,
  );
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<number>((resolve) => {
    timer = setTimeout(() => resolve(0), METADATA_WRITE_TIMEOUT_MS);
  });
  try {
    return await Promise.race([request, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** Writes stars and a colour label back to the engine; gives up waiting after 8000 ms. */
export async function patchEngineMetadata(
  projectId: string,
  assetId: string,
  stars: unknown,
  colorLabel: unknown,
): Promise<boolean> {
  if (!projectId || !assetId) return false;
  return isSuccess(await sendEngineMetadata(projectId, assetId, stars, colorLabel));
}

// ---------------------------------------------------------------- owed metadata writes

// The stars and labels keyed in the window that the engine has not answered yet, by photo:
// recorded before they are sent, so that a send the engine never answered (it was stopped,
// killed, or restarting, or the machine lost power) is sent again, after a reopen too,
// until it answers. Only the last values of a photo are owed: they are what it must hold.
// In the desktop the record is the desktop's file, written durably like the cull state
// (the web view's storage is not synced: a power cut could keep the rating and lose its
// send); outside it, the page's storage, where an older window also kept it.
const OWED_METADATA_KEY = "tavo_engine_metadata_owed_v1";
export const OWED_RETRY_FIRST_MS = 500;
export const OWED_RETRY_LONGEST_MS = 15000;

interface OwedMetadata {
  projectId: string;
  assetId: string;
  stars?: number;
  colorLabel?: string;
  seq: number;
}

type OwedRecord = Record<string, OwedMetadata>;

let owedSeq = 0;
let owedFlush: Promise<void> | null = null;
let owedAgain = false;
let owedRetryTimer: ReturnType<typeof setTimeout> | null = null;
let owedRetryMs = OWED_RETRY_FIRST_MS;

// The record as this page holds it, read at its first use; the stored copy is the next
// page's. Changes are counted, and stored one whole record at a time, in order.
let owedHeld: OwedRecord | null = null;
let owedLoading: Promise<OwedRecord> | null = null;
let owedVersion = 0;
let owedStoredVersion = 0;
let owedStoring: Promise<void> | null = null;

function parseOwed(stored: unknown): OwedRecord {
  const out: OwedRecord = {};
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return out;
  for (const [asset, value] of Object.entries(stored as Record<string, unknown>)) {
    const entry = fieldsOf(value);
    if (typeof entry.projectId !== "string" || !entry.projectId || entry.assetId !== asset) continue;
    out[asset] = {
      projectId: entry.projectId,
      assetId: asset,
      stars: typeof entry.stars === "number" ? entry.stars : undefined,
      colorLabel: typeof entry.colorLabel === "string" ? entry.colorLabel : undefined,
      seq: Number(entry.seq) || 0,
    };
  }
  return out;
}

async function loadOwed(): Promise<OwedRecord> {
  const inStorage = parseOwed(readStoredJson<unknown>(OWED_METADATA_KEY, {}));
  if (!isDesktopShell()) return inStorage;
  let record: OwedRecord = {};
  try {
    record = parseOwed(await invokeCommand("load_owed_engine_sends", {}));
  } catch (error) {
    // A damaged record was moved aside by the desktop; the engine's next read of the
    // files still holds what was written to them.
    console.warn(errorMessage(error));
  }
  // What an older window left in the page's storage moves into the desktop's record.
  const moved = Object.values(inStorage).filter((entry) => !Object.hasOwn(record, entry.assetId));
  for (const entry of moved) record[entry.assetId] = entry;
  if (Object.keys(inStorage).length > 0) {
    owedVersion++;
    void persistOwed(record).then(() => removeStored(OWED_METADATA_KEY));
  }
  return record;
}

/** The record, read once; every use waits for it. */
function owedRecord(): Promise<OwedRecord> {
  if (owedHeld !== null) return Promise.resolve(owedHeld);
  if (owedLoading === null) {
    const loading = loadOwed().then((record) => {
      if (owedLoading === loading) {
        owedHeld = record;
        owedLoading = null;
      }
      return owedHeld ?? record;
    });
    owedLoading = loading;
  }
  return owedLoading;
}

async function storeOwed(owed: OwedRecord): Promise<void> {
  if (!isDesktopShell()) {
    if (Object.keys(owed).length === 0) removeStored(OWED_METADATA_KEY);
    else writeStoredJson(OWED_METADATA_KEY, owed);
    return;
  }
  try {
    await invokeCommand("store_owed_engine_sends", { owed });
  } catch (error) {
    // Not on the disk: the page still sends and resends what it holds.
    console.warn(errorMessage(error));
  }
}

/** Resolves once every change of the record made so far is stored. */
function persistOwed(record: OwedRecord | null = owedHeld): Promise<void> {
  if (owedStoredVersion >= owedVersion && owedStoring === null) return Promise.resolve();
  const wanted = owedVersion;
  if (owedStoring === null) {
    const storing = (async () => {
      while (owedStoredVersion < owedVersion) {
        const version = owedVersion;
        await storeOwed({ ...(owedHeld ?? record ?? {}) });
        owedStoredVersion = Math.max(owedStoredVersion, version);
      }
    })();
    owedStoring = storing;
    void storing.finally(() => {
      if (owedStoring === storing) owedStoring = null;
    });
  }
  const storing = owedStoring;
  return storing.then(() => (owedStoredVersion < wanted ? persistOwed(record) : undefined));
}

/** Forgets what this page holds of the record: the next use reads it again, as a reopened page does. */
export function reloadOwedEngineMetadata(): void {
  owedHeld = null;
  owedLoading = null;
  owedStoredVersion = owedVersion;
  owedAnsweredAt.clear();
  owedSeq = 0;
  owedRetryMs = OWED_RETRY_FIRST_MS;
  if (owedRetryTimer !== null) clearTimeout(owedRetryTimer);
  owedRetryTimer = null;
}

/** The photos whose stars and label the engine still owes an answer for. */
export async function owedEngineMetadata(): Promise<string[]> {
  return Object.keys(await owedRecord());
}

/**
 * Owes the engine one photo's stars and label: recorded first (stored, in the desktop on
 * its disk), then sent (after whatever was owed before it), and sent again until the engine
 * answers. Resolves once the pass that sent it has ended, whether or not the engine answered.
 */
export async function oweEngineMetadata(projectId: string, assetId: string, stars: unknown, colorLabel: unknown): Promise<void> {
  if (!projectId || !assetId) return;
  const owed = await owedRecord();
  for (const entry of Object.values(owed)) owedSeq = Math.max(owedSeq, entry.seq);
  owed[assetId] = {
    projectId,
    assetId,
    stars: typeof stars === "number" ? stars : undefined,
    colorLabel: typeof colorLabel === "string" ? colorLabel : undefined,
    seq: ++owedSeq,
  };
  owedVersion++;
  await persistOwed();
  return flushOwedEngineMetadata();
}

// When the engine last answered each photo's owed values: a listing asked before then may
// still hold the photo as it was.
const owedAnsweredAt = new Map<string, number>();

/**
 * Whether a listing the engine was asked for at `askedAt` (a `Date.now()` time) may hold a
 * photo without the stars and label this window gave it: the engine still owes an answer
 * for them, or gave it only after that ask. The record is read by every listing before
 * its photos are merged; until then nothing of it is known here.
 */
export function engineMetadataNewerThan(assetId: unknown, askedAt: number): boolean {
  const id = typeof assetId === "string" ? assetId : "";
  if (!id) return false;
  if (owedHeld === null) void owedRecord();
  else if (Object.hasOwn(owedHeld, id)) return true;
  const answered = owedAnsweredAt.get(id);
  return answered !== undefined && answered >= askedAt;
}

function settleOwed(owed: OwedRecord, entry: OwedMetadata): void {
  owedAnsweredAt.set(entry.assetId, Date.now());
  // A later change of the photo keyed meanwhile is still owed.
  if (owed[entry.assetId]?.seq !== entry.seq) return;
  delete owed[entry.assetId];
  owedVersion++;
  void persistOwed();
}

function retryOwedLater(): void {
  if (owedRetryTimer !== null) return;
  const wait = owedRetryMs;
  owedRetryMs = Math.min(OWED_RETRY_LONGEST_MS, owedRetryMs * 2);
  owedRetryTimer = setTimeout(() => {
    owedRetryTimer = null;
    void ensureEngine().then(() => flushOwedEngineMetadata());
  }, wait);
}

/**
 * Sends what is owed, oldest first, one at a time, each only once it is stored. An answer
 * settles the photo's entry, a refusal too (the engine has said; sending it again would
 * change nothing); a failure of the engine's own (5xx) or no answer stops the pass, which
 * is tried again later.
 */
export function flushOwedEngineMetadata(): Promise<void> {
  if (owedFlush) {
    owedAgain = true;
    return owedFlush;
  }
  const pass = (async () => {
    // Begun after the pass is published below, even with nothing to send.
    await Promise.resolve();
    const owed = await owedRecord();
    for (;;) {
      owedAgain = false;
      const pending = Object.values(owed).sort((a, b) => a.seq - b.seq);
      for (const entry of pending) {
        // An owe keyed while this pass sent is sent only once it is recorded.
        await persistOwed();
        if (owed[entry.assetId]?.seq !== entry.seq) continue;
        const status = await sendEngineMetadata(entry.projectId, entry.assetId, entry.stars, entry.colorLabel);
        if (status === 0 || status >= 500) {
          owedFlush = null;
          retryOwedLater();
          return;
        }
        settleOwed(owed, entry);
      }
      owedRetryMs = OWED_RETRY_FIRST_MS;
      // Checked with nothing awaited between it and the end of the pass: an owe made while
      // it sent is sent by this pass, or starts the next.
      if (!owedAgain) {
        owedFlush = null;
        return;
      }
    }
  })();
  owedFlush = pass;
  return pass;
}
