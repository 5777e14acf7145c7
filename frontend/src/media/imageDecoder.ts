// Preview loading of the cull screens: which URL a photo shows, decoding through the
// background workers (or on the page's thread where workers cannot decode), the caches of
// thumbnails and large previews, the progressive stage load, the full-resolution load and the
// prefetch of the neighbours in the direction of travel.

import { isDesktopShell } from "../engine/bridge";
import {
  dataUrlToBlob,
  decodeBitmap,
  drawTurned,
  outputSize,
  scaleFactor,
  turnsImage,
  withoutExifOrientation,
  type DecodeRequest,
  type WorkerReply,
} from "./decodeCore";
import { loadAssetFaces } from "../engine/engine";
import { samplePhotos } from "../engine/samples";
import type { FaceRecord, Photo } from "../core/types";

/** Anything the stage and the cards can draw. */
export type Drawable = ImageBitmap | HTMLCanvasElement | HTMLImageElement | OffscreenCanvas;

export const MINI_CACHE_CAPACITY = 36;
export const LARGE_CACHE_CAPACITY = 12;
export const PREFETCH_SLOTS = 3;
export const PREVIEWS_AHEAD = 4;
export const PREVIEWS_BEHIND = 2;
export const THUMBS_AHEAD = 8;
export const THUMBS_BEHIND = 3;
export const FACE_PREFETCH_DISTANCE = 3;
export const TINY_EDGE = 48;
export const WORKER_FAILED = "decode worker failed";

/** Releases a bitmap's memory; canvases and image elements are left to the collector. */
export function releaseDrawable(value: unknown): void {
  const close = (value as { close?: unknown } | null)?.close;
  if (typeof close === "function") {
    try {
      (close as () => void).call(value);
    } catch {
      // Already released.
    }
  }
}

/** Least recently used first; inserting or reading moves a key to the newest end; an evicted
 * or replaced value is released. */
export class LruCache<V> {
  private readonly map = new Map<string, V>();
  constructor(
    readonly capacity: number,
    private readonly release: (value: V) => void = releaseDrawable,
  ) {}
  get size(): number {
    return this.map.size;
  }
  has(key: string): boolean {
    return this.map.has(key);
  }
  keys(): string[] {
    return [...this.map.keys()];
  }
  /** The value without moving it. */
  peek(key: string): V | undefined {
    return this.map.get(key);
  }
  get(key: string): V | undefined {
    const value = this.map.get(key);
    if (value === undefined) return undefined;
    this.map.delete(key);
    this.map.set(key, value);
    return value;
  }
  set(key: string, value: V): void {
    const old = this.map.get(key);
    this.map.delete(key);
    if (old !== undefined && old !== value) this.release(old);
    this.map.set(key, value);
    while (this.map.size > this.capacity) {
      const oldest = this.map.keys().next().value as string;
      const evicted = this.map.get(oldest)!;
      this.map.delete(oldest);
      if (evicted !== value) this.release(evicted);
    }
  }
  clear(): void {
    for (const value of this.map.values()) this.release(value);
    this.map.clear();
  }
}

/** The photo's cache key: its engine id, else its path, else its id, with its rotation. */
export function photoKey(photo: Photo | null | undefined): string {
  if (!photo) return "";
  const base = photo.engine_asset_id || photo.file_path || photo.id;
  if (!base) return "";
  return `${base}@r${Number(photo.rotation) || 1}`;
}

/** The URL with the flag that asks the engine to serve it before prefetches. */
export function withActiveFlag(url: string): string {
  if (!url || url.includes("_active=")) return url;
  return `${url}${url.includes("?") ? "&" : "?"}_active=true`;
}

/** The URL without that flag. */
export function withoutActiveFlag(url: string): string {
  if (!url) return url;
  return url.replace(/([?&])_active=true(&|$)/, (_m, lead: string, tail: string) => (tail ? lead : ""));
}

type Slot = "main" | "thumb" | number;

interface WorkerLike {
  postMessage(message: unknown): void;
  terminate?(): void;
  onmessage: ((event: MessageEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  onmessageerror?: ((event: MessageEvent) => void) | null;
}

/** What the decoder needs of the page; tests give their own. */
export interface DecoderEnvironment {
  /** A new decoding worker, or null where workers cannot decode. */
  createWorker(): WorkerLike | null;
  fetch(url: string, init?: { signal?: AbortSignal }): Promise<Response>;
  /** Bitmap decoding on the page, absent where the platform has none. */
  createImageBitmap?: (blob: Blob, options?: ImageBitmapOptions) => Promise<ImageBitmap>;
  createCanvas(width: number, height: number): HTMLCanvasElement;
  /** Loads an image element from a blob (the path without bitmap support). */
  loadImage(blob: Blob): Promise<HTMLImageElement>;
  isDesktopShell(): boolean;
  sampleUrls(): string[];
  loadAssetFaces(projectId: string, assetId: string, signal?: AbortSignal): Promise<Partial<FaceRecord>[]>;
}

/** The page's own platform: workers from the built worker script, fetch, bitmaps and canvases. */
export function defaultDecoderEnvironment(): DecoderEnvironment {
  let samples: string[] | null = null;
  return {
    createWorker() {
      if (typeof Worker !== "function" || typeof OffscreenCanvas !== "function") return null;
      try {
        return new Worker(new URL("./image-decode-worker.ts", import.meta.url), { type: "module", name: "image-decode-worker" }) as unknown as WorkerLike;
      } catch {
        return null;
      }
    },
    fetch: (url, init) => fetch(url, init),
    createImageBitmap:
      typeof createImageBitmap === "function"
        ? (blob, options) => (options ? createImageBitmap(blob, options) : createImageBitmap(blob))
        : undefined,
    createCanvas(width, height) {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      return canvas;
    },
    loadImage(blob) {
      return new Promise((resolve, reject) => {
        const url = URL.createObjectURL(blob);
        const img = new Image();
        img.onload = () => {
          URL.revokeObjectURL(url);
          resolve(img);
        };
        img.onerror = () => {
          URL.revokeObjectURL(url);
          reject(new Error("image decode failed"));
        };
        img.src = url;
      });
    },
    isDesktopShell,
    sampleUrls: () => (samples ??= samplePhotos().map((p) => String(p.sample_url ?? ""))),
    loadAssetFaces,
  };
}

export interface DecodeUrlOptions {
  rotation?: number;
  applyRotation?: boolean;
  maxEdge?: number;
  signal?: AbortSignal;
  prefetchSlot?: number;
  useThumbWorker?: boolean;
}

export interface DecodeSourceOptions {
  maxEdge?: number;
  signal?: AbortSignal;
  rotation?: number;
  useThumbWorker?: boolean;
}

export type UrlFunction = (photo: Photo) => string;
export type PreviewKind = "mini" | "large";

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return "";
}

interface Pending {
  resolve(value: ImageBitmap | null): void;
  reject(error: Error): void;
  slot: Slot;
}

interface PrefetchEntry {
  controller: AbortController;
  promise: Promise<Drawable | null>;
}

export function createImageDecoder(env: DecoderEnvironment = defaultDecoderEnvironment()) {
  // A slot holds its worker, or null once it could not be created or has failed.
  const workers = new Map<Slot, WorkerLike | null>();
  const pending = new Map<number, Pending>();
  const scaledBitmaps = new WeakSet<object>();
  let nextId = 0;

  const mini = new LruCache<Drawable>(MINI_CACHE_CAPACITY);
  const large = new LruCache<Drawable>(LARGE_CACHE_CAPACITY);
  const thumbLoads = new Map<string, { promise: Promise<Drawable | null>; signal?: AbortSignal }>();
  const thumbLoadsWithSignal = new Map<string, { promise: Promise<Drawable | null>; signal?: AbortSignal }>();
  const prefetches = new Map<string, PrefetchEntry>();
  let fullSlot: { key: string; controller: AbortController; promise: Promise<Drawable | null>; result?: Drawable | null } | null = null;
  let previewController: AbortController | null = null;
  let previousIndex: number | null = null;
  let thumbPrefetch: AbortController | null = null;
  let prefetchQueue: Photo[] = [];
  let prefetchMaxEdge = 0;
  let lastPlan: string[] = [];
  const busySlots: boolean[] = new Array<boolean>(PREFETCH_SLOTS).fill(false);

  function failWorker(slot: Slot, worker: WorkerLike): void {
    if (workers.get(slot) !== worker) return;
    workers.set(slot, null);
    worker.onmessage = null;
    worker.onerror = null;
    try {
      worker.terminate?.();
    } catch {
      // Already gone.
    }
    for (const [id, request] of [...pending]) {
      if (request.slot !== slot) continue;
      pending.delete(id);
      request.reject(new Error(WORKER_FAILED));
    }
  }

  function onReply(data: WorkerReply): void {
    if (!data || typeof data.id !== "number") return;
    const request = pending.get(data.id);
    if (!request) {
      if ("bitmap" in data) releaseDrawable(data.bitmap);
      return;
    }
    pending.delete(data.id);
    if ("bitmap" in data && data.bitmap) {
      if (data.scaled) scaledBitmaps.add(data.bitmap);
      request.resolve(data.bitmap);
    } else {
      request.reject(new Error(("error" in data && data.error) || "decode failed"));
    }
  }

  function workerFor(slot: Slot): WorkerLike | null {
    if (workers.has(slot)) return workers.get(slot) ?? null;
    let worker: WorkerLike | null = null;
    try {
      worker = env.createWorker();
    } catch {
      worker = null;
    }
    workers.set(slot, worker);
    if (worker) {
      const w = worker;
      w.onmessage = (event) => onReply(event.data as WorkerReply);
      w.onerror = (event) => {
        event?.preventDefault?.();
        failWorker(slot, w);
      };
      w.onmessageerror = () => failWorker(slot, w);
    }
    return worker;
  }

  /** The worker for a request: its own place when that works, else the main worker. */
  function pickWorker(slot: Slot): { slot: Slot; worker: WorkerLike } | null {
    const own = workerFor(slot);
    if (own) return { slot, worker: own };
    if (slot === "main") return null;
    const main = workerFor("main");
    return main ? { slot: "main", worker: main } : null;
  }

  function requestDecode(target: { slot: Slot; worker: WorkerLike }, message: Omit<DecodeRequest, "id">, signal?: AbortSignal): Promise<ImageBitmap | null> {
    if (signal?.aborted) return Promise.resolve(null);
    const id = ++nextId;
    return new Promise<ImageBitmap | null>((resolve, reject) => {
      const onAbort = () => {
        if (!pending.has(id)) return;
        pending.delete(id);
        try {
          target.worker.postMessage({ type: "abort", id });
        } catch {
          // The worker is gone; nothing runs for this id any more.
        }
        resolve(null);
      };
      const done = () => signal?.removeEventListener("abort", onAbort);
      pending.set(id, {
        slot: target.slot,
        resolve: (value) => {
          done();
          resolve(value);
        },
        reject: (error) => {
          done();
          reject(error);
        },
      });
      signal?.addEventListener("abort", onAbort, { once: true });
      try {
        target.worker.postMessage({ type: "decode", id, ...message });
      } catch (error) {
        pending.delete(id);
        done();
        reject(error instanceof Error ? error : new Error(String(error)));
      }
    });
  }

  /** Decodes on the page's thread: bitmap decoding where it exists, else an image element;
   * turned photos are drawn into a canvas, reduced to `maxEdge` as the worker would (a web
   * view without worker canvases must not hold full-size photos for every preview). */
  async function decodeOnPage(blob: Blob, rotation: number, orientFromImage: boolean, maxEdge: number): Promise<Drawable> {
    let image: ImageBitmap | HTMLImageElement;
    let width: number;
    let height: number;
    if (env.createImageBitmap) {
      const bitmap = await decodeBitmap({ createImageBitmap: env.createImageBitmap }, blob, orientFromImage);
      image = bitmap;
      width = bitmap.width;
      height = bitmap.height;
    } else {
      // Image elements turn by EXIF on their own; an orientation to be ignored is cleared.
      const img = await env.loadImage(orientFromImage ? blob : await withoutExifOrientation(blob));
      image = img;
      width = img.naturalWidth || img.width;
      height = img.naturalHeight || img.height;
    }
    const factor = scaleFactor(width, height, maxEdge);
    if (factor === 1 && !turnsImage(rotation)) return image;
    const size = outputSize(width, height, rotation, factor);
    const canvas = env.createCanvas(size.width, size.height);
    try {
      drawTurned(canvas, image, width, height, turnsImage(rotation) ? rotation : 1, factor);
    } finally {
      releaseDrawable(image);
    }
    if (maxEdge > 0 && Math.max(width, height) > maxEdge) scaledBitmaps.add(canvas);
    return canvas;
  }

  async function decodeUrl(url: string, options: DecodeUrlOptions = {}): Promise<Drawable | null> {
    const { rotation = 1, applyRotation = false, maxEdge = 0, signal, prefetchSlot = -1, useThumbWorker = false } = options;
    if (signal?.aborted || !url) return null;
    const slot: Slot = useThumbWorker ? "thumb" : prefetchSlot >= 0 ? prefetchSlot : "main";
    const target = url.startsWith("tavo://") ? null : pickWorker(slot);
    if (target) return requestDecode(target, { url, rotation, applyRotation, maxEdge }, signal);
    try {
      const response = await env.fetch(url, { signal });
      if (!response.ok) return null;
      let turn = applyRotation ? Number(rotation) || 1 : 1;
      if (applyRotation) {
        const header = Number(response.headers.get("rotation"));
        if (Number.isInteger(header) && header >= 1 && header <= 8) turn = header;
      }
      const blob = await response.blob();
      if (signal?.aborted) return null;
      const drawable = await decodeOnPage(blob, turn, false, maxEdge);
      if (signal?.aborted) {
        releaseDrawable(drawable);
        return null;
      }
      return drawable;
    } catch {
      return null;
    }
  }

  async function decodeSource(source: Blob | string, options: DecodeSourceOptions = {}): Promise<Drawable | null> {
    const { maxEdge = 0, signal, rotation, useThumbWorker = false } = options;
    if (signal?.aborted) return null;
    const apply = rotation !== undefined && rotation !== null;
    const turn = apply ? Number(rotation) || 1 : 1;
    try {
      const target = pickWorker(useThumbWorker ? "thumb" : "main");
      if (target) {
        const message: Omit<DecodeRequest, "id"> =
          typeof source === "string"
            ? { dataUrl: source, rotation: turn, applyRotation: apply, orientFromImage: !apply, maxEdge }
            : { blob: source, rotation: turn, applyRotation: apply, orientFromImage: !apply, maxEdge };
        return await requestDecode(target, message, signal);
      }
      const blob = typeof source === "string" ? dataUrlToBlob(source) : source;
      const drawable = await decodeOnPage(blob, turn, !apply, maxEdge);
      if (signal?.aborted) {
        releaseDrawable(drawable);
        return null;
      }
      return drawable;
    } catch (error) {
      if (signal?.aborted) return null;
      throw error;
    }
  }

  function decodeTiny(url: string, options: { rotation?: number; applyRotation?: boolean; maxEdge?: number; signal?: AbortSignal } = {}): Promise<Drawable | null> {
    const { rotation = 1, applyRotation = false, maxEdge = TINY_EDGE, signal } = options;
    if (!url || url.startsWith("data:image/svg+xml")) return Promise.resolve(null);
    if (url.startsWith("data:")) {
      return decodeSource(url, { maxEdge, signal, rotation: applyRotation ? rotation : undefined, useThumbWorker: true });
    }
    return decodeUrl(url, { rotation, applyRotation, maxEdge, signal, useThumbWorker: true });
  }

  function wasScaled(bitmap: unknown): boolean {
    return typeof bitmap === "object" && bitmap !== null && scaledBitmaps.has(bitmap);
  }

  function previewUrl(photo: Photo | null | undefined, preferPreview = false): string {
    const shell = env.isDesktopShell();
    if (!photo) return shell ? "" : env.sampleUrls()[0] ?? "";
    if (preferPreview && photo.engine_preview_url) return photo.engine_preview_url;
    const direct = photo.engine_thumb_url || photo.preview_data_url || photo.sample_url;
    if (typeof direct === "string" && direct) return direct;
    if (shell) return photo.file_path ? `tavo://localhost/preview?path=${encodeURIComponent(photo.file_path)}` : "";
    const samples = env.sampleUrls();
    if (samples.length === 0) return "";
    const stem = String(photo.stem || "0");
    let sum = 0;
    for (let i = 0; i < stem.length; i++) sum += stem.charCodeAt(i);
    return samples[sum % samples.length] ?? "";
  }

  function loadMiniThumb(photo: Photo, urlOf: UrlFunction, options: { signal?: AbortSignal } = {}): Promise<Drawable | null> {
    const key = photoKey(photo);
    const cached = key ? mini.get(key) : undefined;
    if (cached) return Promise.resolve(cached);
    const signal = options.signal;
    const loads = signal ? thumbLoadsWithSignal : thumbLoads;
    const inFlight = key ? loads.get(key) : undefined;
    // A load whose cancel already fired is about to give null: start afresh instead of sharing it.
    if (inFlight && !inFlight.signal?.aborted) return inFlight.promise;
    const engineThumb = photo.engine_thumb_url;
    const url = engineThumb || urlOf(photo);
    if (!url || url.startsWith("tavo://")) return Promise.resolve(null);
    const load: Promise<Drawable | null> = decodeUrl(url, {
      rotation: Number(photo.rotation) || 1,
      applyRotation: Boolean(engineThumb),
      signal,
      useThumbWorker: true,
    })
      .then((bitmap) => {
        if (bitmap && key) mini.set(key, bitmap);
        return bitmap;
      })
      .catch(() => null)
      .finally(() => {
        if (key && loads.get(key)?.promise === load) loads.delete(key);
      });
    if (key) loads.set(key, { promise: load, signal });
    return load;
  }

  function loadPreview(
    photo: Photo,
    urlOf: UrlFunction,
    deliver: (drawable: Drawable, kind: PreviewKind) => void,
    options: { maxEdge?: number; onError?: (message: string) => void } = {},
  ): void {
    previewController?.abort();
    const controller = new AbortController();
    previewController = controller;
    const signal = controller.signal;
    const key = photoKey(photo);

    const cachedLarge = key ? large.get(key) : undefined;
    if (cachedLarge) {
      deliver(cachedLarge, "large");
      return;
    }
    let deliveredAny = false;
    let deliveredLarge = false;
    let thumbLoad: Promise<unknown> = Promise.resolve();
    const cachedMini = key ? mini.get(key) : undefined;
    if (cachedMini) {
      deliveredAny = true;
      deliver(cachedMini, "mini");
    } else if (photo.engine_thumb_url) {
      thumbLoad = loadMiniThumb(photo, urlOf).then((bitmap) => {
        if (bitmap && !deliveredLarge && !signal.aborted) {
          deliveredAny = true;
          deliver(bitmap, "mini");
        }
      });
    }
    const giveLarge = (drawable: Drawable) => {
      deliveredLarge = true;
      deliveredAny = true;
      deliver(drawable, "large");
    };

    void (async () => {
      const prefetch = key ? prefetches.get(key) : undefined;
      if (prefetch) {
        const bitmap = await prefetch.promise.catch(() => null);
        if (signal.aborted) return;
        if (bitmap) {
          giveLarge(bitmap);
          return;
        }
      }
      const enginePreview = photo.engine_preview_url;
      const url = enginePreview ? withActiveFlag(enginePreview) : urlOf(photo);
      let message = "";
      if (url) {
        try {
          const bitmap = await decodeUrl(url, {
            rotation: Number(photo.rotation) || 1,
            applyRotation: Boolean(enginePreview),
            maxEdge: options.maxEdge ?? 0,
            signal,
          });
          if (bitmap) {
            if (key) large.set(key, bitmap);
            if (!signal.aborted) {
              giveLarge(bitmap);
              return;
            }
          }
        } catch (error) {
          message = messageOf(error);
        }
      }
      await thumbLoad.catch(() => undefined);
      if (!deliveredAny && !signal.aborted) options.onError?.(message);
    })();
  }

  function loadFullResolution(photo: Photo): Promise<Drawable | null> {
    const url = photo?.engine_preview_url;
    if (!url) return Promise.resolve(null);
    const key = photoKey(photo);
    const shown = large.peek(key);
    if (shown && !wasScaled(shown)) return Promise.resolve(null);
    if (fullSlot && fullSlot.key === key) return fullSlot.promise;
    cancelFullResolution();
    const controller = new AbortController();
    const slot: NonNullable<typeof fullSlot> = { key, controller, promise: Promise.resolve(null) };
    slot.promise = decodeUrl(withActiveFlag(url), {
      rotation: Number(photo.rotation) || 1,
      applyRotation: true,
      maxEdge: 0,
      signal: controller.signal,
    })
      .catch(() => null)
      .then((bitmap) => {
        if (fullSlot !== slot || controller.signal.aborted) {
          releaseDrawable(bitmap);
          return null;
        }
        if (!bitmap) slot.key = "";
        slot.result = bitmap;
        return bitmap;
      });
    fullSlot = slot;
    return slot.promise;
  }

  function cancelFullResolution(): void {
    const slot = fullSlot;
    fullSlot = null;
    if (!slot) return;
    slot.controller.abort();
    releaseDrawable(slot.result);
  }

  function pumpPrefetch(): void {
    while (prefetchQueue.length > 0) {
      const free = busySlots.indexOf(false);
      if (free < 0) return;
      const photo = prefetchQueue.shift()!;
      const key = photoKey(photo);
      if (!key || large.has(key) || prefetches.has(key) || !photo.engine_preview_url) continue;
      busySlots[free] = true;
      const controller = new AbortController();
      const entry: PrefetchEntry = { controller, promise: Promise.resolve(null) };
      entry.promise = decodeUrl(photo.engine_preview_url, {
        rotation: Number(photo.rotation) || 1,
        applyRotation: true,
        maxEdge: prefetchMaxEdge,
        signal: controller.signal,
        prefetchSlot: free,
      })
        .then((bitmap) => {
          if (bitmap) large.set(key, bitmap);
          return bitmap;
        })
        .catch(() => null)
        .finally(() => {
          busySlots[free] = false;
          if (prefetches.get(key) === entry) prefetches.delete(key);
          pumpPrefetch();
        });
      prefetches.set(key, entry);
    }
  }

  function prefetchAround(
    photos: Photo[],
    index: number,
    urlOf: UrlFunction,
    options: { maxEdge?: number; sceneTargets?: Photo[] } = {},
  ): void {
    thumbPrefetch?.abort();
    const controller = new AbortController();
    thumbPrefetch = controller;
    const valid = (i: number) => i >= 0 && i < photos.length;
    if (!valid(index)) return;
    const current = photos[index];
    const jump = previousIndex !== null && Math.abs(index - previousIndex) > 1;
    const forward = previousIndex === null || index >= previousIndex;
    previousIndex = index;
    const dir = forward ? 1 : -1;

    const candidates: Photo[] = [];
    const add = (i: number) => {
      const photo = photos[i];
      if (photo && valid(i)) candidates.push(photo);
    };
    for (let d = 1; d <= PREVIEWS_AHEAD; d++) add(index + dir * d);
    for (let d = 1; d <= PREVIEWS_BEHIND; d++) add(index - dir * d);
    const targets = (options.sceneTargets ?? []).filter(Boolean);
    const ordered = jump ? [...targets, ...candidates] : [...candidates.slice(0, 1), ...targets, ...candidates.slice(1)];
    const seen = new Set<string>();
    const list: Photo[] = [];
    for (const photo of ordered) {
      const key = photoKey(photo);
      if (!key || seen.has(key) || !photo.engine_preview_url) continue;
      seen.add(key);
      list.push(photo);
    }
    const keep = new Set(seen);
    keep.add(photoKey(current));
    for (const [key, entry] of [...prefetches]) {
      if (keep.has(key)) continue;
      entry.controller.abort();
      prefetches.delete(key);
    }
    prefetchMaxEdge = options.maxEdge ?? 0;
    lastPlan = list.map(photoKey);
    prefetchQueue = list.filter((photo) => !large.has(photoKey(photo)));
    pumpPrefetch();

    const signal = controller.signal;
    const offsets: number[] = [];
    for (let d = 1; d <= Math.max(THUMBS_AHEAD, THUMBS_BEHIND); d++) {
      if (d <= THUMBS_AHEAD) offsets.push(d);
      if (d <= THUMBS_BEHIND) offsets.push(-d);
    }
    for (const offset of offsets) {
      const i = index + offset;
      const photo = photos[i];
      if (!photo || !valid(i)) continue;
      void loadMiniThumb(photo, urlOf, { signal });
      if (Math.abs(offset) > FACE_PREFETCH_DISTANCE) continue;
      const hasCrop = () => (photo.faces ?? []).some((f) => Boolean(f?.face_crop_url));
      if (!photo.engine_project_id || !photo.engine_asset_id || hasCrop()) continue;
      void env
        .loadAssetFaces(photo.engine_project_id, photo.engine_asset_id, signal)
        .then((faces) => {
          // An empty answer (also what a failed request gives) leaves the photo's faces alone.
          if (signal.aborted || hasCrop() || !Array.isArray(faces) || faces.length === 0) return;
          photo.faces = faces;
          photo.is_blink = faces.some((f) => Boolean(f?.is_blink));
        })
        .catch(() => undefined);
    }
  }

  function cancelPrefetch(): void {
    previousIndex = null;
    thumbPrefetch?.abort();
    thumbPrefetch = null;
    prefetchQueue = [];
    for (const entry of prefetches.values()) entry.controller.abort();
    prefetches.clear();
  }

  return {
    previewUrl,
    decodeUrl,
    decodeSource,
    decodeTiny,
    wasScaled,
    photoKey,
    loadMiniThumb,
    loadPreview,
    loadFullResolution,
    cancelFullResolution,
    prefetchAround,
    cancelPrefetch,
    withActiveFlag,
    withoutActiveFlag,
    /** For tests and diagnostics: the caches and what is in flight. */
    inspect: () => ({
      mini,
      large,
      planned: lastPlan,
      prefetching: [...prefetches.keys()],
      queued: prefetchQueue.map(photoKey),
      pending: pending.size,
      fullKey: fullSlot?.key ?? null,
    }),
  };
}

export type ImageDecoder = ReturnType<typeof createImageDecoder>;

let pageDecoder: ImageDecoder | null = null;

/** The page's one decoder, created on first use. */
export function imageDecoder(): ImageDecoder {
  return (pageDecoder ??= createImageDecoder());
}

