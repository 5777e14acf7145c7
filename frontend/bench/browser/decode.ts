// The decoding benchmark's page: a 6000 × 4000 JPEG made once in the page, then decoded to the
// stage's edge of 1600 px through the worker, or on the page's thread as a web view without
// worker canvases does it.

import { createImageDecoder, defaultDecoderEnvironment } from "../../src/media/imageDecoder";

let source: Blob | null = null;

async function bigJpeg(): Promise<Blob> {
  if (source) return source;
  const canvas = new OffscreenCanvas(6000, 4000);
  const ctx = canvas.getContext("2d")!;
  const gradient = ctx.createLinearGradient(0, 0, 6000, 4000);
  gradient.addColorStop(0, "#2c2420");
  gradient.addColorStop(1, "#7a5c49");
  ctx.fillStyle = gradient;
  ctx.fillRect(0, 0, 6000, 4000);
  for (let i = 0; i < 400; i++) {
    ctx.fillStyle = `hsl(${(i * 37) % 360} 60% 50%)`;
    ctx.fillRect((i * 997) % 6000, (i * 613) % 4000, 120, 80);
  }
  source = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.9 });
  return source;
}

const withWorker = createImageDecoder(defaultDecoderEnvironment());
const onPage = createImageDecoder({ ...defaultDecoderEnvironment(), createWorker: () => null });

(window as unknown as { __decode: unknown }).__decode = {
  prepare: async () => (await bigJpeg()).size,
  /** Milliseconds for one decode to 1600 px with rotation 6; the page's thread stays free with the worker. */
  async once(useWorker: boolean): Promise<number> {
    const blob = await bigJpeg();
    const t0 = performance.now();
    const drawable = await (useWorker ? withWorker : onPage).decodeSource(blob, { rotation: 6, maxEdge: 1600 });
    const ms = performance.now() - t0;
    (drawable as { close?: () => void } | null)?.close?.();
    return ms;
  },
};
