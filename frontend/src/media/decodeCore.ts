// Decoding of one image into a bitmap, and the job queue of a decoding worker. The worker
// script and the page's own fallback share this code; the platform (fetch, bitmap decoding,
// off-screen canvases) is passed in so that both can run it and tests can stand in for it.

/** A fetch that hangs is given up after this long. */
export const WORKER_FETCH_TIMEOUT_MS = 12000;
/** Decodes running at once in one worker; the rest wait in order. */
export const MAX_RUNNING_DECODES = 2;
/** Failure text of a cancelled job. */
export const ABORTED = "aborted";

/** What the page sends: one source, the orientation to apply and the largest edge wanted. */
export interface DecodeRequest {
  type?: "decode";
  id: number;
  url?: string;
  blob?: Blob;
  dataUrl?: string;
  rotation?: number;
  applyRotation?: boolean;
  maxEdge?: number;
  orientFromImage?: boolean;
}

export interface AbortRequest {
  type: "abort";
  id: number;
}

export type WorkerReply = { id: number; bitmap: ImageBitmap; scaled: boolean } | { id: number; error: string };

/** The 2D surface a turned or reduced image is drawn on. */
export interface DrawSurface {
  width: number;
  height: number;
  getContext(kind: "2d"): CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
}

export interface DecodePlatform {
  fetch(url: string, init: { signal: AbortSignal }): Promise<Response>;
  createImageBitmap(blob: Blob, options?: ImageBitmapOptions): Promise<ImageBitmap>;
  /** An off-screen surface of the given size and the bitmap drawn on it. */
  createSurface(width: number, height: number): DrawSurface & { transferToImageBitmap(): ImageBitmap };
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** Turns a data URL into a blob: base64 bodies are decoded, other bodies percent-decoded. */
export function dataUrlToBlob(text: string): Blob {
  const comma = typeof text === "string" ? text.indexOf(",") : -1;
  if (typeof text !== "string" || !text.startsWith("data:") || comma < 0) throw new Error("invalid data URL");
  const header = text.slice(5, comma);
  const body = text.slice(comma + 1);
  if (/;base64$/i.test(header)) {
    let binary: string;
    try {
      binary = atob(body);
    } catch {
      throw new Error("invalid data URL");
    }
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return new Blob([bytes], { type: header.slice(0, -";base64".length) });
  }
  let decoded: string;
  try {
    decoded = decodeURIComponent(body);
  } catch {
    throw new Error("invalid data URL");
  }
  return new Blob([decoded], { type: header });
}

/** The EXIF orientation codes that change how a photo is drawn. */
export function turnsImage(rotation: number): boolean {
  return rotation === 3 || rotation === 6 || rotation === 8;
}

/** Reduction factor so that the longer side fits `maxEdge` (0 = no limit); never enlarges. */
export function scaleFactor(width: number, height: number, maxEdge: number): number {
  const longer = Math.max(width, height);
  return maxEdge > 0 && longer > 0 ? Math.min(1, maxEdge / longer) : 1;
}

/** Size of the drawn result: each side reduced and rounded (at least 1), swapped for 6 and 8. */
export function outputSize(width: number, height: number, rotation: number, factor: number): { width: number; height: number } {
  const w = Math.max(1, Math.round(width * factor));
  const h = Math.max(1, Math.round(height * factor));
  return rotation === 6 || rotation === 8 ? { width: h, height: w } : { width: w, height: h };
}

/** Draws `source` (of the given size) reduced by `factor` and turned by `rotation`, centred on the surface. */
export function drawTurned(
  surface: DrawSurface,
  source: CanvasImageSource,
  width: number,
  height: number,
  rotation: number,
  factor: number,
): void {
  const ctx = surface.getContext("2d");
  if (!ctx) throw new Error("no 2D drawing context");
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "medium";
  const w = Math.max(1, Math.round(width * factor));
  const h = Math.max(1, Math.round(height * factor));
  ctx.translate(surface.width / 2, surface.height / 2);
  if (rotation === 6) ctx.rotate(Math.PI / 2);
  else if (rotation === 8) ctx.rotate(-Math.PI / 2);
  else if (rotation === 3) ctx.rotate(Math.PI);
  ctx.drawImage(source, -w / 2, -h / 2, w, h);
}

/** The EXIF block of a JPEG sits in its first segments; only this much is searched for it. */
export const EXIF_SCAN_BYTES = 128 * 1024;

/** Sets a JPEG's EXIF orientation to 1 in place (the pixels are then taken as stored).
 * Answers whether anything changed; bytes that are not such a JPEG are left alone. */
export function clearExifOrientation(bytes: Uint8Array): boolean {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return false;
  let p = 2;
  while (p + 4 <= bytes.length) {
    if (bytes[p] !== 0xff) return false;
    const marker = bytes[p + 1] ?? 0;
    if (marker === 0xff) {
      p++;
      continue;
    }
    // Start of scan or end of image: no metadata follows.
    if (marker === 0xda || marker === 0xd9) return false;
    if ((marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) {
      p += 2;
      continue;
    }
    const length = ((bytes[p + 2] ?? 0) << 8) | (bytes[p + 3] ?? 0);
    const start = p + 4;
    const end = p + 2 + length;
    if (length < 2 || end > bytes.length) return false;
    if (
      marker === 0xe1 &&
      end - start >= 14 &&
      bytes[start] === 0x45 &&
      bytes[start + 1] === 0x78 &&
      bytes[start + 2] === 0x69 &&
      bytes[start + 3] === 0x66 &&
      bytes[start + 4] === 0 &&
      bytes[start + 5] === 0
    ) {
      return clearTiffOrientation(bytes, start + 6, end);
    }
    p = end;
  }
  return false;
}

function clearTiffOrientation(bytes: Uint8Array, tiff: number, end: number): boolean {
  const little = bytes[tiff] === 0x49 && bytes[tiff + 1] === 0x49;
  const big = bytes[tiff] === 0x4d && bytes[tiff + 1] === 0x4d;
  if (!little && !big) return false;
  const byte = (at: number) => bytes[at] ?? 0;
  const u16 = (at: number) => (little ? byte(at) | (byte(at + 1) << 8) : (byte(at) << 8) | byte(at + 1));
  const u32 = (at: number) => (little ? u16(at) + u16(at + 2) * 65536 : u16(at) * 65536 + u16(at + 2));
  if (u16(tiff + 2) !== 42) return false;
  const ifd = tiff + u32(tiff + 4);
  if (ifd < tiff + 8 || ifd + 2 > end) return false;
  const count = u16(ifd);
  for (let i = 0; i < count; i++) {
    const entry = ifd + 2 + i * 12;
    if (entry + 12 > end) return false;
    if (u16(entry) !== 0x0112) continue;
    // A SHORT of count 1 holds its value in the entry's first two value bytes.
    if (u16(entry + 2) !== 3 || u32(entry + 4) !== 1 || u16(entry + 8) === 1) return false;
    bytes[entry + 8] = little ? 1 : 0;
    bytes[entry + 9] = little ? 0 : 1;
    return true;
  }
  return false;
}

/** The blob with its EXIF orientation neutralised, or the blob itself when it has none. */
export async function withoutExifOrientation(blob: Blob): Promise<Blob> {
  if (typeof blob?.slice !== "function") return blob;
  const head = new Uint8Array(await blob.slice(0, EXIF_SCAN_BYTES).arrayBuffer());
  if (!clearExifOrientation(head)) return blob;
  return new Blob([head, blob.slice(head.length)], { type: blob.type });
}

/** Decodes a blob, honouring or ignoring the file's own orientation; a platform that rejects
 * the orientation option decodes with its default. Browsers differ in what the option "none"
 * means (some still turn by EXIF), so an orientation to be ignored is also cleared from the
 * bytes first: every platform then draws the pixels as stored. */
export async function decodeBitmap(platform: Pick<DecodePlatform, "createImageBitmap">, blob: Blob, orientFromImage: boolean): Promise<ImageBitmap> {
  if (!orientFromImage) blob = await withoutExifOrientation(blob);
  let options: ImageBitmapOptions | null = { imageOrientation: orientFromImage ? "from-image" : "none" };
  try {
    return await platform.createImageBitmap(blob, options);
  } catch (error) {
    if (!(error instanceof TypeError)) throw error;
    options = null;
  }
  return await platform.createImageBitmap(blob);
}

function validRotation(value: unknown): number | null {
  const n = typeof value === "string" && value.trim() !== "" ? Number(value) : typeof value === "number" ? value : NaN;
  return Number.isInteger(n) && n >= 1 && n <= 8 ? n : null;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  const message = (error as { message?: unknown } | null)?.message;
  if (typeof message === "string") return message;
  // The worker's module imports nothing, so the page's text helpers are not at hand here.
  // eslint-disable-next-line @typescript-eslint/no-base-to-string -- an error of any shape becomes text as the page's own helper does
  return error === null || error === undefined ? "" : String(error);
}

/** One decode as the worker runs it: source, decode, reduce and turn, with a cancel check
 * after every wait. Resolves with the bitmap and whether it was reduced. */
export async function runDecode(
  platform: DecodePlatform,
  request: DecodeRequest,
  signal: AbortSignal,
): Promise<{ bitmap: ImageBitmap; scaled: boolean }> {
  const stopIfCancelled = (held?: { close(): void } | null) => {
    if (!signal.aborted) return;
    held?.close();
    throw new Error(ABORTED);
  };
  stopIfCancelled();
  let rotation = request.applyRotation ? validRotation(request.rotation) ?? 1 : 1;
  let blob: Blob;
  if (request.blob) {
    blob = request.blob;
  } else if (typeof request.dataUrl === "string") {
    blob = dataUrlToBlob(request.dataUrl);
  } else {
    const fetchCancel = new AbortController();
    const follow = () => fetchCancel.abort();
    signal.addEventListener("abort", follow, { once: true });
    const timer = platform.setTimeout(() => fetchCancel.abort(), WORKER_FETCH_TIMEOUT_MS);
    try {
      const response = await platform.fetch(String(request.url ?? ""), { signal: fetchCancel.signal });
      stopIfCancelled();
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      if (request.applyRotation) {
        rotation = validRotation(response.headers.get("rotation")) ?? validRotation(request.rotation) ?? 1;
      }
      blob = await response.blob();
    } catch (error) {
      stopIfCancelled();
      throw error;
    } finally {
      platform.clearTimeout(timer);
      signal.removeEventListener("abort", follow);
    }
    stopIfCancelled();
  }

  const source = await decodeBitmap(platform, blob, Boolean(request.orientFromImage));
  stopIfCancelled(source);
  const maxEdge = Number(request.maxEdge) > 0 ? Number(request.maxEdge) : 0;
  const factor = scaleFactor(source.width, source.height, maxEdge);
  const scaled = maxEdge > 0 && Math.max(source.width, source.height) > maxEdge;
  if (factor === 1 && !turnsImage(rotation)) return { bitmap: source, scaled };

  const size = outputSize(source.width, source.height, rotation, factor);
  let surface: ReturnType<DecodePlatform["createSurface"]>;
  try {
    surface = platform.createSurface(size.width, size.height);
    drawTurned(surface, source, source.width, source.height, rotation, factor);
  } finally {
    source.close();
  }
  const bitmap = surface.transferToImageBitmap();
  stopIfCancelled(bitmap);
  return { bitmap, scaled };
}

interface Job {
  request: DecodeRequest;
  controller: AbortController;
}

/** The worker's queue: at most two decodes at a time, first in first out, each cancellable
 * while it waits or while it runs. */
export class DecodeQueue {
  private readonly waiting: Job[] = [];
  private readonly controllers = new Map<number, AbortController>();
  private running = 0;

  constructor(
    private readonly platform: DecodePlatform,
    private readonly post: (reply: WorkerReply, transfer: Transferable[]) => void,
  ) {}

  handle(message: DecodeRequest | AbortRequest): void {
    if (!message || typeof message !== "object" || typeof message.id !== "number") return;
    if (message.type === "abort") {
      this.abort(message.id);
      return;
    }
    const controller = new AbortController();
    this.controllers.set(message.id, controller);
    this.waiting.push({ request: message, controller });
    this.pump();
  }

  /** Jobs waiting and running, for tests and diagnostics. */
  get size(): { waiting: number; running: number } {
    return { waiting: this.waiting.length, running: this.running };
  }

  private abort(id: number): void {
    this.controllers.get(id)?.abort();
    const at = this.waiting.findIndex((job) => job.request.id === id);
    if (at >= 0) {
      this.waiting.splice(at, 1);
      this.controllers.delete(id);
      this.post({ id, error: ABORTED }, []);
    }
  }

  private pump(): void {
    while (this.running < MAX_RUNNING_DECODES && this.waiting.length > 0) {
      const job = this.waiting.shift()!;
      if (job.controller.signal.aborted) {
        this.controllers.delete(job.request.id);
        this.post({ id: job.request.id, error: ABORTED }, []);
        continue;
      }
      this.running++;
      void this.run(job);
    }
  }

  private async run(job: Job): Promise<void> {
    const id = job.request.id;
    try {
      const { bitmap, scaled } = await runDecode(this.platform, job.request, job.controller.signal);
      this.post({ id, bitmap, scaled }, [bitmap]);
    } catch (error) {
      this.post({ id, error: job.controller.signal.aborted ? ABORTED : errorText(error) }, []);
    } finally {
      this.running--;
      if (this.controllers.get(id) === job.controller) this.controllers.delete(id);
      this.pump();
    }
  }
}
