// Stand-ins for the decoding platform: "images" are blobs holding their size as text
// ("6000x4000"), fetches answer from the URL's path ("http://e/600x400/6": size, rotation header).

import type { DecodePlatform } from "../../src/media/decodeCore";

export class FakeBitmap {
  closed = false;
  constructor(
    readonly width: number,
    readonly height: number,
    readonly origin = "decoded",
  ) {}
  close(): void {
    this.closed = true;
  }
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface FakePlatform extends DecodePlatform {
  fetched: { url: string; signal: AbortSignal }[];
  decodeOptions: (ImageBitmapOptions | undefined)[];
  drawn: { surface: { width: number; height: number }; ops: string[] }[];
  /** Fetches wait for the test to answer them when set. */
  holdFetches: boolean;
  answers: Map<string, Deferred<Response>>;
  rejectOrientationOption: boolean;
}

function sizeOf(text: string): [number, number] {
  const m = /^(\d+)x(\d+)$/.exec(text.trim());
  if (!m) throw new Error("The source image cannot be decoded.");
  return [Number(m[1]), Number(m[2])];
}

export function fakePlatform(): FakePlatform {
  const platform: FakePlatform = {
    fetched: [],
    decodeOptions: [],
    drawn: [],
    holdFetches: false,
    answers: new Map(),
    rejectOrientationOption: false,
    fetch(url, init) {
      platform.fetched.push({ url, signal: init.signal });
      if (url.startsWith("http://status/")) return Promise.resolve(new Response("", { status: parseInt(url.slice(14), 10) }));
      const answer = deferred<Response>();
      init.signal.addEventListener("abort", () => answer.reject(new DOMException("This operation was aborted", "AbortError")));
      platform.answers.set(url, answer);
      if (!platform.holdFetches) {
        const [size, rotation] = url.replace(/^\w+:\/\/[^/]*\//, "").split("/");
        answer.resolve(new Response(size, { headers: rotation ? { rotation } : {} }));
      }
      return answer.promise;
    },
    async createImageBitmap(blob, options) {
      if (options && platform.rejectOrientationOption) throw new TypeError("The provided value 'none' is not a valid enum value");
      platform.decodeOptions.push(options);
      const [w, h] = sizeOf(await blob.text());
      return new FakeBitmap(w, h) as unknown as ImageBitmap;
    },
    createSurface(width, height) {
      const ops: string[] = [];
      const ctx = {
        imageSmoothingEnabled: false,
        imageSmoothingQuality: "low",
        translate: (x: number, y: number) => ops.push(`translate ${x} ${y}`),
        rotate: (a: number) => ops.push(`rotate ${Math.round((a * 180) / Math.PI)}`),
        drawImage: (_s: unknown, x: number, y: number, w: number, h: number) => ops.push(`draw ${x} ${y} ${w} ${h}`),
      };
      const surface = {
        width,
        height,
        getContext: () => ctx as unknown as OffscreenCanvasRenderingContext2D,
        transferToImageBitmap: () => new FakeBitmap(width, height, "drawn") as unknown as ImageBitmap,
      };
      platform.drawn.push({ surface, ops });
      return surface;
    },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  };
  return platform;
}

