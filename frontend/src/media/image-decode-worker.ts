// The image-decoding worker: fetches, decodes, reduces and turns images off the page's thread
// and hands each bitmap back by transfer. Without off-screen canvases or bitmap decoding here
// (some web views lack them inside workers) the script fails at once, and the page then
// decodes on its own thread.

import { DecodeQueue, type AbortRequest, type DecodeRequest } from "./decodeCore";

/** The parts of the worker's global scope this script uses (the DOM typings describe a page). */
interface WorkerScope {
  fetch: typeof fetch;
  createImageBitmap(blob: Blob, options?: ImageBitmapOptions): Promise<ImageBitmap>;
  setTimeout(fn: () => void, ms: number): number;
  clearTimeout(handle: number): void;
  postMessage(message: unknown, transfer: Transferable[]): void;
  onmessage: ((event: MessageEvent<DecodeRequest | AbortRequest>) => void) | null;
}

const scope = self as unknown as WorkerScope;

if (typeof OffscreenCanvas !== "function" || typeof scope.createImageBitmap !== "function") {
  throw new Error("image decoding is not available in this worker");
}

const queue = new DecodeQueue(
  {
    fetch: (url, init) => scope.fetch(url, init),
    createImageBitmap: (blob, options) => (options ? scope.createImageBitmap(blob, options) : scope.createImageBitmap(blob)),
    createSurface: (width, height) => new OffscreenCanvas(width, height),
    setTimeout: (fn, ms) => scope.setTimeout(fn, ms),
    clearTimeout: (handle) => scope.clearTimeout(handle as number),
  },
  (reply, transfer) => scope.postMessage(reply, transfer),
);

scope.onmessage = (event: MessageEvent<DecodeRequest | AbortRequest>) => queue.handle(event.data);
