// Photo orders and scene grouping: cutting a folder's photos into scenes and ranking each scene.

import { compareVi, parentPath } from "./paths";
import type { PairMap, Photo, PhotoList } from "./types";

/** Natural order: digit runs compare as numbers. */
export function naturalCompare(a: string, b: string): number {
  // Read in place, without cutting the names into pieces: a sort of a day's photos calls this
  // for most pairs of a burst that share a capture second.
  const x = String(a ?? "");
  const y = String(b ?? "");
  let i = 0;
  let j = 0;
  while (i < x.length && j < y.length) {
    const digits = isDigit(x.charCodeAt(i));
    const endX = runEnd(x, i, digits);
    const endY = runEnd(y, j, isDigit(y.charCodeAt(j)));
    if (digits && isDigit(y.charCodeAt(j))) {
      // Numbers by value: without their leading zeros, the longer is the larger; at one
      // value, fewer zeros come first.
      const startX = zerosEnd(x, i, endX);
      const startY = zerosEnd(y, j, endY);
      if (endX - startX !== endY - startY) return endX - startX - (endY - startY);
      const order = compareRuns(x, startX, endX, y, startY, endY);
      if (order !== 0) return order;
      if (endX - i !== endY - j) return endX - i - (endY - j);
    } else {
      const order = compareRuns(x, i, endX, y, j, endY);
      if (order !== 0) return order;
    }
    i = endX;
    j = endY;
  }
  return runCount(x, i) - runCount(y, j);
}

function isDigit(code: number): boolean {
  return code >= 48 && code <= 57;
}

/** Where the run of digits (or of other characters) that starts at `from` ends. */
function runEnd(text: string, from: number, digits: boolean): number {
  let end = from + 1;
  while (end < text.length && isDigit(text.charCodeAt(end)) === digits) end++;
  return end;
}

function zerosEnd(text: string, from: number, end: number): number {
  let at = from;
  while (at < end && text.charCodeAt(at) === 48) at++;
  return at;
}

/** -1, 0 or 1: the two runs as the code units of strings compare. */
function compareRuns(x: string, i: number, endX: number, y: string, j: number, endY: number): number {
  for (; i < endX && j < endY; i++, j++) {
    const cx = x.charCodeAt(i);
    const cy = y.charCodeAt(j);
    if (cx !== cy) return cx < cy ? -1 : 1;
  }
  if (i < endX) return 1;
  if (j < endY) return -1;
  return 0;
}

function runCount(text: string, from: number): number {
  let count = 0;
  for (let at = from; at < text.length; at = runEnd(text, at, isDigit(text.charCodeAt(at)))) count++;
  return count;
}

function nameOf(p: Photo): string {
  return p.file_name || p.id || "";
}

function captureOf(p: Photo): number {
  const t = p.capture_timestamp_ms || p.capture_time_ms || 0;
  return Number.isFinite(t) ? t : 0;
}

function compareTimes(ta: number, tb: number, a: Photo, b: Photo): number {
  if (ta && !tb) return -1;
  if (!ta && tb) return 1;
  if (ta !== tb) return ta - tb;
  return naturalCompare(nameOf(a), nameOf(b));
}

/** Capture time, then file name; photos with a time come first. */
export function compareCapture(a: Photo, b: Photo): number {
  return compareTimes(captureOf(a), captureOf(b), a, b);
}

function compareBaseCapture(a: Photo, b: Photo): number {
  return compareTimes(a.capture_timestamp_ms || 0, b.capture_timestamp_ms || 0, a, b);
}

function sceneOf(p: Photo): number {
  return p.burst_group_id ?? 1;
}

export type SortOrder = "scene_rank" | "capture" | "filename";

/** A new list in the given order and direction. */
export function sortPhotos(photos: Photo[], order: string, direction: string = "asc"): Photo[] {
  const sign = direction === "desc" ? -1 : 1;
  const list = photos.slice();
  if (order === "filename") return list.sort((a, b) => sign * naturalCompare(a.file_name ?? "", b.file_name ?? ""));
  list.sort((a, b) => sign * compareCapture(a, b));
  const first = new Map<number, number>();
  list.forEach((p, i) => {
    if (!first.has(sceneOf(p))) first.set(sceneOf(p), i);
  });
  const scenePos = (p: Photo) => first.get(sceneOf(p)) ?? 0;
  const rankOf = (p: Photo) => (typeof p.distill_rank === "number" && Number.isFinite(p.distill_rank) ? p.distill_rank : 999);
  if (order === "scene_rank") {
    return list.sort(
      (a, b) => scenePos(a) - scenePos(b) || sign * (rankOf(a) - rankOf(b)) || compareCapture(a, b),
    );
  }
  return list.sort((a, b) => scenePos(a) - scenePos(b) || sign * compareCapture(a, b));
}

// A photo's place in the folder's list, the last key of every order (the sort is stable over
// the list in folder order). Kept per list object while its length stays.
const folderPlaces = new WeakMap<Photo[], { length: number; places: Map<Photo, number> }>();

function folderPlaceOf(photos: Photo[]): (p: Photo) => number {
  let entry = folderPlaces.get(photos);
  if (!entry || entry.length !== photos.length) {
    const places = new Map<Photo, number>();
    photos.forEach((p, i) => places.set(p, i));
    entry = { length: photos.length, places };
    folderPlaces.set(photos, entry);
  }
  const places = entry.places;
  return (p) => places.get(p) ?? Number.MAX_SAFE_INTEGER;
}

/** Index of the first item of a sorted list that comes after `p`. */
function placeAfter<T>(list: T[], p: T, compare: (a: T, b: T) => number, from = 0, to = list.length): number {
  let lo = from;
  let hi = to;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (compare(list[mid] as T, p) > 0) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/**
 * The list `sortPhotos` would give for the shown photos after some left and some joined, made
 * from the list it gave before: `list` is `sortPhotos` of a selection of `folder` (in folder
 * order), `leaving` are in it, `joining` are not. Only the scenes of the changed photos are
 * placed again; no photo is compared with the whole list. Null when a joining photo is not
 * in the folder's list.
 */
export function replacePhotosInOrder(
  list: Photo[],
  leaving: Set<Photo>,
  joining: Photo[],
  folder: Photo[],
  order: string,
  direction: string = "asc",
): Photo[] | null {
  if (leaving.size === 0 && joining.length === 0) return list;
  const sign = direction === "desc" ? -1 : 1;
  const place = folderPlaceOf(folder);
  if (joining.some((p) => place(p) === Number.MAX_SAFE_INTEGER)) return null;
  if (order === "filename") {
    const compare = (a: Photo, b: Photo) => sign * naturalCompare(a.file_name ?? "", b.file_name ?? "") || place(a) - place(b);
    const out = leaving.size ? list.filter((p) => !leaving.has(p)) : list.slice();
    for (const p of joining) out.splice(placeAfter(out, p, compare), 0, p);
    return out;
  }
  // Scenes stand in the order of their first photo by capture time (within the shown photos);
  // inside a scene the photos go by capture time, or by rank for the AI-rank order.
  const lead = (a: Photo, b: Photo) => sign * compareCapture(a, b) || place(a) - place(b);
  const rankOf = (p: Photo) => (typeof p.distill_rank === "number" && Number.isFinite(p.distill_rank) ? p.distill_rank : 999);
  const within =
    order === "scene_rank" ? (a: Photo, b: Photo) => sign * (rankOf(a) - rankOf(b)) || compareCapture(a, b) || place(a) - place(b) : lead;
  const touched = new Set<number>();
  for (const p of leaving) touched.add(sceneOf(p));
  for (const p of joining) touched.add(sceneOf(p));
  type Block = { first: Photo; photos: Photo[] };
  const kept: Block[] = [];
  const moved = new Map<number, Photo[]>();
  for (const p of list) {
    const scene = sceneOf(p);
    if (touched.has(scene)) {
      if (leaving.has(p)) continue;
      const members = moved.get(scene) ?? [];
      members.push(p);
      moved.set(scene, members);
      continue;
    }
    const last = kept[kept.length - 1];
    const lastLead = last?.photos[0];
    if (last && lastLead && sceneOf(lastLead) === scene) {
      last.photos.push(p);
      if (lead(p, last.first) < 0) last.first = p;
    } else {
      kept.push({ first: p, photos: [p] });
    }
  }
  for (const p of joining) {
    const members = moved.get(sceneOf(p)) ?? [];
    members.splice(placeAfter(members, p, within), 0, p);
    moved.set(sceneOf(p), members);
  }
  const placed: Block[] = [];
  for (const photos of moved.values()) {
    let first = photos[0];
    if (!first) continue;
    for (const p of photos) if (lead(p, first) < 0) first = p;
    placed.push({ first, photos });
  }
  placed.sort((a, b) => lead(a.first, b.first));
  const out: Photo[] = [];
  let k = 0;
  for (const block of placed) {
    for (let next = kept[k]; next && lead(next.first, block.first) < 0; next = kept[++k]) out.push(...next.photos);
    out.push(...block.photos);
  }
  for (let next = kept[k]; next; next = kept[++k]) out.push(...next.photos);
  return out;
}

/** Asset key of a photo: its engine asset id without hyphens. */
export function photoAssetKey(p: Photo): string {
  if (!p.engine_asset_id) return "";
  const id = String(p.engine_asset_id);
  return id.includes("-") ? id.replace(/-/g, "") : id;
}

// Pair maps are indexed once per map object (a map attached to a photo list is not changed
// afterwards): first id → second id → similarity, under both the plain and the hyphenated
// spellings, so that a look-up builds no key text.
const pairIndexes = new WeakMap<object, Map<string, Map<string, number>>>();

function pairIndex(map: PairMap): Map<string, Map<string, number>> {
  let index = pairIndexes.get(map);
  if (index) return index;
  index = new Map();
  for (const key of Object.keys(map)) {
    const value = map[key];
    if (typeof value !== "number" || !Number.isFinite(value)) continue;
    const colon = key.indexOf(":");
    if (colon < 0) continue;
    const first = key.slice(0, colon);
    let inner = index.get(first);
    if (!inner) index.set(first, (inner = new Map<string, number>()));
    inner.set(key.slice(colon + 1), value);
  }
  pairIndexes.set(map, index);
  return index;
}

/** Similarity of two asset ids in a map keyed "id:id", trying both orders and both spellings. */
export function lookupPair(map: PairMap | null | undefined, idA: string, idB: string): number | undefined {
  if (!map) return undefined;
  const index = pairIndex(map);
  const tryKeys = (a: string, b: string): number | undefined => {
    const [lo, hi] = a <= b ? [a, b] : [b, a];
    return index.get(lo)?.get(hi) ?? index.get(hi)?.get(lo);
  };
  const plainA = idA.includes("-") ? idA.replace(/-/g, "") : idA;
  const plainB = idB.includes("-") ? idB.replace(/-/g, "") : idB;
  const found = tryKeys(plainA, plainB);
  if (found !== undefined) return found;
  if (plainA !== idA || plainB !== idB) return tryKeys(idA, idB);
  return undefined;
}

/** Visual similarity 0-1 of two photos, or null when unknown. */
export function photoSimilarity(list: PhotoList, a: Photo, b: Photo): number | null {
  const ka = photoAssetKey(a);
  const kb = photoAssetKey(b);
  if (!ka || !kb) return null;
  const fromMap = lookupPair(list._pairSimilarities, String(a.engine_asset_id), String(b.engine_asset_id));
  if (fromMap !== undefined) return fromMap;
  const viaB = b.window_visual_sims?.[ka];
  if (typeof viaB === "number") return viaB;
  const viaA = a.window_visual_sims?.[kb];
  if (typeof viaA === "number") return viaA;
  return null;
}

function folderOf(p: Photo): string {
  return parentPath(p.file_path || p.id || "").toLowerCase();
}

function byFolder(photos: Photo[], compare: (a: Photo, b: Photo) => number): Map<string, Photo[]> {
  const folders = new Map<string, Photo[]>();
  for (const p of photos) {
    const key = folderOf(p);
    const list = folders.get(key) ?? [];
    list.push(p);
    folders.set(key, list);
  }
  for (const list of folders.values()) list.sort(compare);
  return folders;
}

interface Scene {
  folder: string;
  /** Never empty: a scene starts with its first photo. */
  members: [Photo, ...Photo[]];
}

function orderScenes(scenes: Scene[]): void {
  scenes.sort((a, b) => compareBaseCapture(a.members[0], b.members[0]) || compareVi(a.folder, b.folder));
}

/** Orders the scenes, refills the list scene by scene and numbers them from 1. */
function refillByScene(photos: PhotoList, scenes: Scene[], each: (scene: Scene, n: number) => void): void {
  orderScenes(scenes);
  photos.length = 0;
  scenes.forEach((scene, index) => {
    const n = index + 1;
    for (const p of scene.members) {
      p.burst_group_id = n;
      p.quick_bin = ((n - 1) % 4) + 1;
      photos.push(p);
    }
    each(scene, n);
  });
}

const WINDOW = 8;

/** The first grouping after a load; keeps the engine's or the vision tool's scenes. */
export function groupBaseScenes(photos: PhotoList, pairs?: PairMap | null): PhotoList {
  if (photos.length === 0) return photos;
  const map = pairs ?? photos._pairSimilarities ?? null;
  photos._pairSimilarities = map;
  const scenes: Scene[] = [];
  for (const [folder, members] of byFolder(photos, compareBaseCapture)) {
    let current: Scene | null = null;
    members.forEach((p, i) => {
      if (i > 0) {
        const key = photoAssetKey(p);
        if (map && key) {
          const prev = members[i - 1] as Photo;
          const sim = prev.engine_asset_id ? lookupPair(map, String(prev.engine_asset_id), String(p.engine_asset_id)) : undefined;
          p.prev_visual_sim = sim ?? null;
          const windowSims: Record<string, number> = {};
          for (const q of members.slice(Math.max(0, i - WINDOW), i)) {
            const qk = photoAssetKey(q);
            if (!qk) continue;
            const v = lookupPair(map, String(q.engine_asset_id), String(p.engine_asset_id));
            if (v !== undefined) windowSims[qk] = v;
          }
          p.window_visual_sims = windowSims;
        }
      }
      const prev = i > 0 ? members[i - 1] : null;
      let fresh = current === null;
      if (prev) {
        const sa = prev.raw_scene_id ?? null;
        const sb = p.raw_scene_id ?? null;
        if (sa !== null && sb !== null) fresh = sa !== sb;
        else if ((sa === null) !== (sb === null)) fresh = true;
        else {
          const ta = prev.capture_timestamp_ms || 0;
          const tb = p.capture_timestamp_ms || 0;
          fresh = !ta || !tb || Math.abs(tb - ta) > 4500;
        }
      }
      if (fresh || !current) {
        current = { folder, members: [p] };
        scenes.push(current);
      } else {
        current.members.push(p);
      }
    });
  }
  refillByScene(photos, scenes, (scene, n) => {
    for (const p of scene.members) {
      p._base_scene_group = n;
      p._orig_base_scene = n;
      p._base_is_burst_hero = Boolean(p.is_burst_hero);
      p._base_distill_rank = p.distill_rank ?? null;
    }
  });
  return photos;
}

export interface SceneGroupStats {
  groupCount: number;
  ungroupedCount: number;
  timeFallbackPairs: number;
  engineScenePairs: number;
  pairCount: number;
}

export interface SceneGroupOptions {
  enabled?: boolean;
  /** "similarity" or "time"; any other text groups by similarity. */
  mode?: string;
  similarity?: number;
  maxGapSec?: number;
}

function sameSetup(a: Photo, b: Photo): boolean {
  if (folderOf(a) !== folderOf(b)) return false;
  const ma = String(a.camera_model ?? "").trim().toLowerCase();
  const mb = String(b.camera_model ?? "").trim().toLowerCase();
  return !(ma && mb && ma !== mb);
}

function hasBaseRank(p: Photo): boolean {
  return typeof p._base_distill_rank === "number" && Number.isFinite(p._base_distill_rank);
}

/** Ranks the members of one scene. */
export function rankWithinScene(members: Photo[]): void {
  const n = members.length;
  for (const p of members) p._scene_member_count = n;
  const lead = members[0];
  if (!lead) return;
  const firstScene = lead.raw_scene_id;
  const oneEngineScene =
    firstScene !== null && firstScene !== undefined && members.every((p) => p.raw_scene_id === firstScene);
  const assign = (ordered: Photo[]) =>
    ordered.forEach((p, i) => {
      p.distill_rank = i;
      p.is_burst_hero = i === 0;
    });
  if (oneEngineScene && members.every(hasBaseRank)) {
    assign(members.slice().sort((a, b) => (a._base_distill_rank as number) - (b._base_distill_rank as number) || compareCapture(a, b)));
    return;
  }
  if (n === 1 && !lead.distill_result && !hasBaseRank(lead)) {
    lead.distill_rank = null;
    lead.is_burst_hero = false;
    return;
  }
  if (!members.some((p) => hasBaseRank(p) || (p.overall_cull_score ?? 0) > 0)) {
    members.forEach((p, i) => {
      p.distill_rank = null;
      p.is_burst_hero = i === 0 && n > 1;
    });
    return;
  }
  const score = (p: Photo) => (p.overall_cull_score ?? 0) + (p._base_is_burst_hero ? 0.08 : 0);
  assign(members.slice().sort((a, b) => score(b) - score(a) || compareCapture(a, b)));
}

/** Groups the photos into scenes by similarity or time; answers the statistics. */
export function regroupScenes(photos: PhotoList, options: SceneGroupOptions = {}): SceneGroupStats {
  const stats: SceneGroupStats = { groupCount: 0, ungroupedCount: 0, timeFallbackPairs: 0, engineScenePairs: 0, pairCount: 0 };
  if (photos.length === 0) return stats;
  const enabled = options.enabled ?? true;
  const mode = options.mode ?? "similarity";
  const threshold = Math.min(100, Math.max(0, options.similarity ?? 75)) / 100;
  const gapMs = Math.max(0, options.maxGapSec ?? 10) * 1000;
  for (const p of photos) {
    if (p._base_distill_rank === undefined) p._base_distill_rank = p.distill_rank ?? null;
    if (p._base_is_burst_hero === undefined) p._base_is_burst_hero = Boolean(p.is_burst_hero);
  }
  const all: Scene[] = [];
  for (const [folder, members] of byFolder(photos, compareCapture)) {
    stats.pairCount += members.length - 1;
    const start = members[0];
    if (!start) continue;
    let current: Scene = { folder, members: [start] };
    const scenes: Scene[] = [current];
    let back: Photo | undefined;
    let prev = start;
    for (let i = 1; i < members.length; i++, back = prev, prev = members[i - 1] as Photo) {
      const cur = members[i] as Photo;
      let same: boolean | null = null;
      if (enabled) {
        if (mode === "similarity") {
          const s = photoSimilarity(photos, prev, cur);
          if (s === null) stats.timeFallbackPairs++;
          else same = s >= threshold;
        }
        if (same === null) {
          const ta = captureOf(prev);
          const tb = captureOf(cur);
          if (ta && tb) same = Math.abs(tb - ta) <= gapMs;
          else {
            stats.engineScenePairs++;
            same = prev.raw_scene_id !== null && prev.raw_scene_id !== undefined && prev.raw_scene_id === cur.raw_scene_id;
          }
        }
      } else {
        same = false;
      }
      if (same) {
        current.members.push(cur);
        continue;
      }
      if (enabled && mode === "similarity" && back && current.members.length === 1 && scenes.length >= 2) {
        const bridge = photoSimilarity(photos, back, cur);
        if (
          sameSetup(back, prev) &&
          sameSetup(prev, cur) &&
          sameSetup(back, cur) &&
          bridge !== null &&
          bridge >= threshold
        ) {
          scenes.pop();
          current = scenes[scenes.length - 1] as Scene;
          current.members.push(prev, cur);
          continue;
        }
      }
      current = { folder, members: [cur] };
      scenes.push(current);
    }
    all.push(...scenes);
  }
  refillByScene(photos, all, (scene) => {
    rankWithinScene(scene.members);
    if (scene.members.length > 1) stats.groupCount++;
    else stats.ungroupedCount++;
  });
  return stats;
}
