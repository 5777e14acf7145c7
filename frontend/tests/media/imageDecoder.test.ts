// @vitest-environment node
// Preview loading on the page: the stand-in workers run the real worker queue on the stand-in
// platform, so requests, cancels and failures cross the same messages as in the browser.

import { describe, expect, it, vi } from "vitest";
import { DecodeQueue, type DecodeRequest, type WorkerReply } from "../../src/media/decodeCore";
import { createImageDecoder, LruCache, photoKey, withActiveFlag, withoutActiveFlag, type DecoderEnvironment } from "../../src/media/imageDecoder";
import type { FaceRecord, Photo } from "../../src/core/types";
import { FakeBitmap, fakePlatform, type FakePlatform } from "../support/decodeFakes";

class FakeWorker {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  onmessageerror: ((event: MessageEvent) => void) | null = null;
  messages: (DecodeRequest | { type: "abort"; id: number })[] = [];
  terminated = false;
  readonly queue: DecodeQueue;
  constructor(
    readonly index: number,
    platform: FakePlatform,
  ) {
    this.queue = new DecodeQueue(platform, (reply) => queueMicrotask(() => this.reply(reply)));
  }
  reply(data: WorkerReply | Record<string, unknown>): void {
    this.onmessage?.({ data } as MessageEvent);
  }
  postMessage(message: DecodeRequest): void {
    this.messages.push(message);
    this.queue.handle(message);
  }
  terminate(): void {
    this.terminated = true;
  }
  crash(): void {
    this.onerror?.(new Event("error"));
  }
}

function fakeCanvas(width: number, height: number): HTMLCanvasElement {
  const ctx = { translate() {}, rotate() {}, drawImage() {}, imageSmoothingEnabled: true, imageSmoothingQuality: "low" };
  return { width, height, tagName: "CANVAS", getContext: () => ctx } as unknown as HTMLCanvasElement;
}

interface Setup {
  decoder: ReturnType<typeof createImageDecoder>;
  platform: FakePlatform;
  workers: FakeWorker[];
  pageFetches: string[];
  faces: ReturnType<typeof vi.fn>;
}

function setup(options: { workers?: boolean; bitmaps?: boolean; shell?: boolean } = {}): Setup {
  const platform = fakePlatform();
  const workers: FakeWorker[] = [];
  const pageFetches: string[] = [];
  const faces = vi.fn(async (_project: string, _asset: string, _signal?: AbortSignal): Promise<Partial<FaceRecord>[]> => []);
  const env: DecoderEnvironment = {
    createWorker: () => {
      if (options.workers === false) return null;
      const worker = new FakeWorker(workers.length, platform);
      workers.push(worker);
      return worker;
    },
    fetch: (url, init) => {
      pageFetches.push(url);
      return platform.fetch(url.replace(/^tavo:\/\/localhost\/preview\?path=/, "http://e/"), { signal: init?.signal ?? new AbortController().signal });
    },
    createImageBitmap: options.bitmaps === false ? undefined : (blob, opts) => platform.createImageBitmap(blob, opts),
    createCanvas: fakeCanvas,
    loadImage: async (blob) => {
      const [w, h] = (await blob.text()).split("x").map(Number);
      if (!(w! > 0 && h! > 0)) throw new Error("image decode failed");
      return { naturalWidth: w, naturalHeight: h, width: w, height: h, tagName: "IMG" } as unknown as HTMLImageElement;
    },
    isDesktopShell: () => options.shell ?? true,
    sampleUrls: () => ["sample-0", "sample-1", "sample-2"],
    loadAssetFaces: faces,
  };
  return { decoder: createImageDecoder(env), platform, workers, pageFetches, faces };
}

const settle = async () => {
  for (let round = 0; round < 5; round++) {
    for (let i = 0; i < 20; i++) await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
};

const size = (value: unknown) => {
  const v = value as { width: number; height: number };
  return [v.width, v.height];
};

function enginePhoto(i: number, extra: Partial<Photo> = {}): Photo {
  return {
    id: `p${i}`,
    file_name: `P${i}.jpg`,
    engine_asset_id: `a${i}`,
    engine_project_id: "proj",
    engine_thumb_url: `http://e/16x12/t${i}`,
    engine_preview_url: `http://e/600x400/p${i}`,
    ...extra,
  };
}

const noUrl = () => "";

describe("photo URLs and keys", () => {
  it.each([
    ["no photo inside the shell", true, null, false, ""],
    ["no photo in the web preview", false, null, false, "sample-0"],
    ["engine preview when preferred", true, { id: "x", file_name: "x", engine_preview_url: "P", engine_thumb_url: "T" }, true, "P"],
    ["engine thumbnail otherwise", true, { id: "x", file_name: "x", engine_preview_url: "P", engine_thumb_url: "T" }, false, "T"],
    ["preview data before the sample", true, { id: "x", file_name: "x", preview_data_url: "D", sample_url: "S" }, false, "D"],
    ["a local file through the scheme, + encoded", true, { id: "x", file_name: "x", file_path: "/Shoots/A+B/ảnh 1.jpg" }, false, "tavo://localhost/preview?path=%2FShoots%2FA%2BB%2F%E1%BA%A3nh%201.jpg"],
    ["no path inside the shell", true, { id: "x", file_name: "x" }, false, ""],
    // "DSC" = 68 + 83 + 67 = 218, 218 % 3 = 2
    ["a sample by the stem's character codes", false, { id: "x", file_name: "x", stem: "DSC", file_path: "/a.jpg" }, false, "sample-2"],
    // "0" = 48, 48 % 3 = 0
    ["a sample for a photo without a stem", false, { id: "x", file_name: "x" }, false, "sample-0"],
  ])("%s", (_name, shell, photo, prefer, expected) => {
    expect(setup({ shell }).decoder.previewUrl(photo as Photo | null, prefer)).toBe(expected);
  });

  it.each([
    [{ id: "i", engine_asset_id: "a", file_path: "/f", rotation: 6 }, "a@r6"],
    [{ id: "i", file_path: "/f" }, "/f@r1"],
    [{ id: "i", rotation: 0 }, "i@r1"],
    [{ id: "" }, ""],
    [null, ""],
  ])("photoKey %j", (photo, key) => {
    expect(photoKey(photo as Photo | null)).toBe(key);
  });

  it.each([
    ["http://e/p", "http://e/p?_active=true", "http://e/p"],
    ["http://e/p?w=1", "http://e/p?w=1&_active=true", "http://e/p?w=1"],
    ["http://e/p?_active=false", "http://e/p?_active=false", "http://e/p?_active=false"],
  ])("active flag on %s", (url, flagged, plain) => {
    expect(withActiveFlag(url)).toBe(flagged);
    expect(withoutActiveFlag(withActiveFlag(url))).toBe(plain);
  });

  it("removes the flag from the middle of a query", () => {
    expect(withoutActiveFlag("http://e/p?_active=true&w=1")).toBe("http://e/p?w=1");
  });
});

describe("decoding requests", () => {
  it("go to the main, thumbnail or prefetch-slot worker, each created on first use", async () => {
    const { decoder, workers } = setup();
    const a = await decoder.decodeUrl("http://e/60x40", { rotation: 6, applyRotation: true, maxEdge: 30 });
    expect(size(a)).toEqual([20, 30]);
    expect(decoder.wasScaled(a)).toBe(true);
    expect(workers).toHaveLength(1);
    expect(workers[0]!.messages[0]).toMatchObject({ type: "decode", url: "http://e/60x40", rotation: 6, applyRotation: true, maxEdge: 30 });
    await decoder.decodeUrl("http://e/6x4", { useThumbWorker: true });
    await decoder.decodeUrl("http://e/6x4", { prefetchSlot: 2 });
    await decoder.decodeUrl("http://e/6x4", { prefetchSlot: 2 });
    expect(workers.map((w) => w.messages.length)).toEqual([1, 1, 2]);
    expect(decoder.wasScaled(await decoder.decodeUrl("http://e/6x4"))).toBe(false);
  });

  it("fetches and decodes tavo: URLs on the page's thread, with the response's rotation", async () => {
    const { decoder, workers, pageFetches, platform } = setup();
    const canvas = await decoder.decodeUrl("tavo://localhost/preview?path=600x400/6", { applyRotation: true });
    expect(workers).toHaveLength(0);
    expect(pageFetches).toEqual(["tavo://localhost/preview?path=600x400/6"]);
    expect((canvas as unknown as { tagName: string }).tagName).toBe("CANVAS");
    expect(size(canvas)).toEqual([400, 600]);
    expect(platform.decodeOptions).toEqual([{ imageOrientation: "none" }]);
  });

  it.each([
    ["bitmap decoding", true],
    ["image elements only", false],
  ])("decode on the page's thread without workers (%s)", async (_name, bitmaps) => {
    const { decoder, pageFetches } = setup({ workers: false, bitmaps });
    const turned = await decoder.decodeUrl("http://e/600x400", { rotation: 8, applyRotation: true });
    expect((turned as unknown as { tagName: string }).tagName).toBe("CANVAS");
    expect(size(turned)).toEqual([400, 600]);
    const plain = await decoder.decodeUrl("http://e/600x400", { rotation: 8 });
    expect(size(plain)).toEqual([600, 400]);
    expect((plain as unknown as { tagName?: string }).tagName).toBe(bitmaps ? undefined : "IMG");
    expect(await decoder.decodeUrl("http://status/404")).toBeNull();
    expect(await decoder.decodeUrl("http://e/garbage")).toBeNull();
    expect(pageFetches).toHaveLength(4);
    expect(size(await decoder.decodeTiny("http://e/480x320"))).toEqual([48, 32]);
    const source = await decoder.decodeSource(new Blob(["30x20"]), { rotation: 6 });
    expect(size(source)).toEqual([20, 30]);
    // Reduced to the asked edge as the worker would, and known as reduced.
    const reduced = await decoder.decodeUrl("http://e/6000x4000", { rotation: 6, applyRotation: true, maxEdge: 1000 });
    expect(size(reduced)).toEqual([667, 1000]);
    expect(decoder.wasScaled(reduced)).toBe(true);
    expect(decoder.wasScaled(turned)).toBe(false);
    await expect(decoder.decodeSource("data:image/jpeg;base64,@@")).rejects.toThrow("invalid data URL");
  });

  it("resolve null at once when cancelled, tell the worker, and release a bitmap that arrives for a forgotten request", async () => {
    const { decoder, workers, platform } = setup();
    platform.holdFetches = true;
    const controller = new AbortController();
    const load = decoder.decodeUrl("http://e/60x40", { signal: controller.signal });
    await settle();
    controller.abort();
    expect(await load).toBeNull();
    expect(workers[0]!.messages.map((m) => m.type)).toEqual(["decode", "abort"]);
    expect(platform.fetched[0]!.signal.aborted).toBe(true);
    expect(await decoder.decodeUrl("http://e/6x4", { signal: controller.signal })).toBeNull();
    const stray = new FakeBitmap(1, 1);
    workers[0]!.reply({ id: 999, bitmap: stray, scaled: false });
    expect(stray.closed).toBe(true);
    expect(decoder.inspect().pending).toBe(0);
  });

  it("reject with the worker's message, and fall back for good when a worker fails", async () => {
    const { decoder, workers, platform, pageFetches } = setup();
    await expect(decoder.decodeUrl("http://status/502")).rejects.toThrow("HTTP 502");
    platform.holdFetches = true;
    const first = decoder.decodeUrl("http://e/6x4");
    const second = decoder.decodeUrl("http://e/8x4");
    const thumb = decoder.decodeUrl("http://e/2x2", { useThumbWorker: true });
    await settle();
    workers[0]!.crash();
    await expect(first).rejects.toThrow("decode worker failed");
    await expect(second).rejects.toThrow("decode worker failed");
    expect(workers[0]!.terminated).toBe(true);
    platform.holdFetches = false;
    // The thumbnail worker is unharmed; the main place stays empty and decodes on the page.
    platform.answers.get("http://e/2x2")!.resolve(new Response("2x2"));
    expect(size(await thumb)).toEqual([2, 2]);
    expect(size(await decoder.decodeUrl("http://e/6x4"))).toEqual([6, 4]);
    expect(pageFetches).toEqual(["http://e/6x4"]);
    workers[1]!.crash();
    await decoder.decodeUrl("http://e/3x3", { useThumbWorker: true });
    expect(pageFetches).toEqual(["http://e/6x4", "http://e/3x3"]);
    expect(workers).toHaveLength(2);
  });

  it("send sources with the orientation rule: a given rotation is applied, else the file's own is honoured", async () => {
    const { decoder, workers } = setup();
    await decoder.decodeSource(new Blob(["6x4"]), { rotation: 3 });
    await decoder.decodeSource("data:image/jpeg;base64," + btoa("6x4"), { useThumbWorker: true, maxEdge: 4 });
    expect(workers[0]!.messages[0]).toMatchObject({ rotation: 3, applyRotation: true, orientFromImage: false });
    expect(workers[1]!.messages[0]).toMatchObject({ applyRotation: false, orientFromImage: true, maxEdge: 4 });
    await expect(decoder.decodeSource(new Blob(["bad"]))).rejects.toThrow("cannot be decoded");
    const controller = new AbortController();
    controller.abort();
    expect(await decoder.decodeSource(new Blob(["bad"]), { signal: controller.signal })).toBeNull();
  });

  it("decode tiny images: SVG gives null, data URLs as sources, others through the thumbnail worker", async () => {
    const { decoder, workers } = setup();
    expect(await decoder.decodeTiny("data:image/svg+xml;charset=utf-8,%3Csvg%3E")).toBeNull();
    expect(size(await decoder.decodeTiny("data:image/jpeg;base64," + btoa("480x320")))).toEqual([48, 32]);
    expect(size(await decoder.decodeTiny("http://e/96x96", { rotation: 6, applyRotation: true }))).toEqual([48, 48]);
    expect(workers).toHaveLength(1);
    expect(workers[0]!.messages.map((m) => [("dataUrl" in m && m.dataUrl ? "data" : "url"), (m as DecodeRequest).maxEdge])).toEqual([
      ["data", 48],
      ["url", 48],
    ]);
  });
});

describe("thumbnails", () => {
  it("are cached, shared while in flight, rotated only when the engine serves them, and never read from tavo:", async () => {
    const { decoder, workers } = setup();
    const photo = enginePhoto(1, { rotation: 6 });
    const [a, b] = await Promise.all([decoder.loadMiniThumb(photo, noUrl), decoder.loadMiniThumb(photo, noUrl)]);
    expect(a).toBe(b);
    expect(size(a)).toEqual([12, 16]);
    expect(await decoder.loadMiniThumb(photo, noUrl)).toBe(a);
    expect(workers[0]!.messages).toHaveLength(1);
    const local = { id: "l", file_name: "l.jpg", file_path: "/l.jpg", rotation: 6 };
    expect(size(await decoder.loadMiniThumb(local, () => "http://e/16x12"))).toEqual([16, 12]);
    expect(await decoder.loadMiniThumb({ ...local, file_path: "/m.jpg" }, () => "tavo://localhost/preview?path=x")).toBeNull();
    expect(await decoder.loadMiniThumb({ ...local, file_path: "/n.jpg" }, () => "http://status/500")).toBeNull();
  });

  it("keep at most 36, releasing the oldest", async () => {
    const cache = new LruCache<FakeBitmap>(36);
    const bitmaps = Array.from({ length: 38 }, (_, i) => new FakeBitmap(i, 1));
    bitmaps.forEach((b, i) => cache.set(`k${i}`, b));
    cache.get("k2");
    cache.set("k38", new FakeBitmap(1, 1));
    expect(bitmaps.slice(0, 4).map((b) => b.closed)).toEqual([true, true, false, true]);
    expect(cache.size).toBe(36);
    const replaced = cache.peek("k5")!;
    cache.set("k5", new FakeBitmap(2, 2));
    expect(replaced.closed).toBe(true);
  });
});

describe("the stage's progressive load", () => {
  it("delivers the thumbnail first, then the preview with the active flag at the asked edge", async () => {
    const { decoder, workers, platform } = setup();
    platform.holdFetches = true;
    const delivered: [string, number[]][] = [];
    decoder.loadPreview(enginePhoto(1), noUrl, (d, kind) => delivered.push([kind, size(d)]), { maxEdge: 300 });
    await settle();
    platform.answers.get("http://e/16x12/t1")!.resolve(new Response("16x12"));
    await settle();
    platform.answers.get("http://e/600x400/p1?_active=true")!.resolve(new Response("600x400"));
    await settle();
    expect(delivered).toEqual([
      ["mini", [16, 12]],
      ["large", [300, 200]],
    ]);
    const main = workers.find((w) => w.messages.some((m) => (m as DecodeRequest).url?.includes("_active=true")))!;
    expect(main.messages[0]).toMatchObject({ url: "http://e/600x400/p1?_active=true", maxEdge: 300, applyRotation: true });
  });

  it("drops a thumbnail that arrives after the preview", async () => {
    const { decoder, platform } = setup();
    platform.holdFetches = true;
    const kinds: string[] = [];
    decoder.loadPreview(enginePhoto(1), noUrl, (_d, kind) => kinds.push(kind));
    await settle();
    platform.answers.get("http://e/600x400/p1?_active=true")!.resolve(new Response("600x400"));
    await settle();
    platform.answers.get("http://e/16x12/t1")!.resolve(new Response("16x12"));
    await settle();
    expect(kinds).toEqual(["large"]);
  });

  it("delivers a cached preview once as large and never the thumbnail", async () => {
    const { decoder } = setup();
    const photo = enginePhoto(1);
    decoder.loadPreview(photo, noUrl, () => undefined);
    await settle();
    const kinds: string[] = [];
    decoder.loadPreview(photo, noUrl, (_d, kind) => kinds.push(kind));
    await settle();
    expect(kinds).toEqual(["large"]);
  });

  it.each([
    ["a failing preview whose thumbnail loaded stays quiet", enginePhoto(1, { engine_preview_url: "http://status/500" }), ["mini"], null],
    ["both failing reports the preview's error", enginePhoto(1, { engine_preview_url: "http://status/500", engine_thumb_url: "http://status/404" }), [], "HTTP 500"],
    ["no URL at all reports an empty error", { id: "z", file_name: "z" }, [], ""],
  ])("%s", async (_name, photo, kinds, error) => {
    const { decoder } = setup();
    const seen: string[] = [];
    const onError = vi.fn();
    decoder.loadPreview(photo as Photo, noUrl, (_d, kind) => seen.push(kind), { onError });
    await settle();
    expect(seen).toEqual(kinds);
    if (error === null) expect(onError).not.toHaveBeenCalled();
    else expect(onError).toHaveBeenCalledWith(error);
  });

  it("stops delivering once a newer load starts", async () => {
    const { decoder, platform } = setup();
    platform.holdFetches = true;
    const seen: string[] = [];
    const onError = vi.fn();
    decoder.loadPreview(enginePhoto(1), noUrl, (_d, kind) => seen.push(`1:${kind}`), { onError });
    await settle();
    decoder.loadPreview(enginePhoto(2), noUrl, (_d, kind) => seen.push(`2:${kind}`), { onError });
    await settle();
    for (const url of ["http://e/16x12/t1", "http://e/600x400/p1?_active=true", "http://e/16x12/t2", "http://e/600x400/p2?_active=true"]) {
      platform.answers.get(url)?.resolve(new Response(url.includes("16x12") ? "16x12" : "600x400"));
      await settle();
    }
    expect(seen).toEqual(["2:mini", "2:large"]);
    expect(platform.fetched.find((f) => f.url === "http://e/600x400/p1?_active=true")!.signal.aborted).toBe(true);
    expect(onError).not.toHaveBeenCalled();
  });

  it("waits for a prefetch of the same photo instead of decoding it twice", async () => {
    const { decoder, platform } = setup();
    const photos = Array.from({ length: 5 }, (_, i) => enginePhoto(i));
    decoder.prefetchAround(photos, 0, noUrl);
    decoder.loadPreview(photos[1]!, noUrl, () => undefined);
    await settle();
    expect(platform.fetched.filter((f) => f.url.startsWith("http://e/600x400/p1")).map((f) => f.url)).toEqual(["http://e/600x400/p1"]);
  });
});

describe("full resolution", () => {
  it("is skipped when the shown preview is already full size, and loads at full size when it was reduced", async () => {
    const { decoder, workers } = setup();
    const small = enginePhoto(1);
    decoder.loadPreview(small, noUrl, () => undefined);
    await settle();
    expect(await decoder.loadFullResolution(small)).toBeNull();
    const large = enginePhoto(2);
    decoder.loadPreview(large, noUrl, () => undefined, { maxEdge: 100 });
    await settle();
    const full = await decoder.loadFullResolution(large);
    expect(size(full)).toEqual([600, 400]);
    const request = workers.flatMap((w) => w.messages).at(-1) as DecodeRequest;
    expect(request).toMatchObject({ url: "http://e/600x400/p2?_active=true", maxEdge: 0, applyRotation: true });
    expect(await decoder.loadFullResolution({ id: "n", file_name: "n" })).toBeNull();
  });

  it("keeps one load: another photo cancels it, and a null result lets a later call retry", async () => {
    const { decoder, platform } = setup();
    platform.holdFetches = true;
    const first = decoder.loadFullResolution(enginePhoto(1));
    expect(decoder.loadFullResolution(enginePhoto(1))).toBe(first);
    await settle();
    const second = decoder.loadFullResolution(enginePhoto(2, { engine_preview_url: "http://status/500" }));
    expect(await first).toBeNull();
    expect(platform.fetched[0]!.signal.aborted).toBe(true);
    expect(await second).toBeNull();
    expect(decoder.inspect().fullKey).toBe("");
    platform.holdFetches = false;
    const again = await decoder.loadFullResolution(enginePhoto(3));
    expect(size(again)).toEqual([600, 400]);
    decoder.cancelFullResolution();
    expect((again as unknown as FakeBitmap).closed).toBe(true);
    expect(decoder.inspect().fullKey).toBeNull();
  });
});

describe("prefetching", () => {
  const photos = Array.from({ length: 50 }, (_, i) => enginePhoto(i));
  const keys = (...indexes: number[]) => indexes.map((i) => `a${i}@r1`);

  it.each([
    ["10 to 11 goes forward", [10, 11], [], keys(12, 13, 14, 15, 10, 9)],
    ["11 to 10 goes back", [11, 10], [], keys(9, 8, 7, 6, 11, 12)],
    ["a first call goes forward", [10], [], keys(11, 12, 13, 14, 9, 8)],
    ["a step puts the scene targets after the first candidate", [10, 11], [30, 2], keys(12, 30, 2, 13, 14, 15, 10, 9)],
    ["a jump puts the scene targets first", [10, 40], [45, 12], keys(45, 12, 41, 42, 43, 44, 39, 38)],
    ["at the end only valid neighbours remain", [48, 49], [], keys(48, 47)],
  ])("%s", async (_name, moves, targets, expected) => {
    const { decoder, platform } = setup();
    platform.holdFetches = true;
    for (const index of moves) decoder.prefetchAround(photos, index, noUrl, { sceneTargets: targets.map((i) => photos[i]!) });
    expect(decoder.inspect().planned).toEqual(expected);
  });

  it("runs three at a time on the slot workers without the active flag, and re-targets with cancels at every move", async () => {
    const { decoder, platform, workers } = setup();
    platform.holdFetches = true;
    decoder.prefetchAround(photos, 10, noUrl, { maxEdge: 200 });
    expect(decoder.inspect().prefetching).toEqual(keys(11, 12, 13));
    expect(decoder.inspect().queued).toEqual(keys(14, 9, 8));
    const previewRequests = workers.flatMap((w) => w.messages).filter((m) => (m as DecodeRequest).url?.includes("/600x400/"));
    expect(previewRequests.map((m) => (m as DecodeRequest).url)).toEqual(["http://e/600x400/p11", "http://e/600x400/p12", "http://e/600x400/p13"]);
    expect(previewRequests.every((m) => (m as DecodeRequest).maxEdge === 200)).toBe(true);
    await settle();
    const fetchOf = (i: number) => platform.fetched.find((f) => f.url === `http://e/600x400/p${i}`)!;
    decoder.prefetchAround(photos, 30, noUrl);
    await settle();
    for (const i of [11, 12, 13]) expect(fetchOf(i).signal.aborted).toBe(true);
    expect(decoder.inspect().prefetching).toEqual(keys(31, 32, 33));
    platform.holdFetches = false;
    for (const i of [31, 32, 33]) platform.answers.get(`http://e/600x400/p${i}`)!.resolve(new Response("600x400"));
    await settle();
    expect(decoder.inspect().large.keys()).toEqual(expect.arrayContaining(keys(31, 32, 33, 34, 29, 28)));
    decoder.cancelPrefetch();
    expect(decoder.inspect().prefetching).toEqual([]);
    expect(decoder.inspect().queued).toEqual([]);
  });

  it("keeps the current photo's prefetch when the user arrives on it", async () => {
    const { decoder, platform } = setup();
    platform.holdFetches = true;
    decoder.prefetchAround(photos, 10, noUrl);
    decoder.prefetchAround(photos, 11, noUrl);
    const p11 = platform.fetched.find((f) => f.url === "http://e/600x400/p11")!;
    expect(p11.signal.aborted).toBe(false);
  });

  it("loads thumbnails nearest first and faces of the three nearest on each side", async () => {
    const { decoder, workers, faces } = setup();
    const list = Array.from({ length: 20 }, (_, i) => enginePhoto(i, { engine_preview_url: undefined }));
    list[11]!.faces = [{ face_crop_url: "http://e/crop" }];
    faces.mockImplementation(async (_p: string, asset: string) => (asset === "a12" ? [{ is_blink: true, face_index: 0 }] : []));
    decoder.prefetchAround(list, 10, noUrl);
    const thumbOrder = workers[0]!.messages.map((m) => String((m as DecodeRequest).url).replace("http://e/16x12/", ""));
    await settle();
    expect(thumbOrder).toEqual(["t11", "t9", "t12", "t8", "t13", "t7", "t14", "t15", "t16", "t17", "t18"]);
    expect(faces.mock.calls.map((c) => c[1])).toEqual(["a9", "a12", "a8", "a13", "a7"]);
    expect(list[12]!.faces).toEqual([{ is_blink: true, face_index: 0 }]);
    expect(list[12]!.is_blink).toBe(true);
    expect(list[9]!.faces).toBeUndefined();
  });

  it("starts the thumbnails a move cancelled again instead of sharing their cancelled loads", async () => {
    const { decoder, workers, platform } = setup();
    platform.holdFetches = true;
    const list = Array.from({ length: 30 }, (_, i) => enginePhoto(i, { engine_preview_url: undefined }));
    decoder.prefetchAround(list, 10, noUrl);
    decoder.prefetchAround(list, 11, noUrl);
    platform.holdFetches = false;
    for (const answer of platform.answers.values()) answer.resolve(new Response("16x12"));
    await settle();
    const asked = workers[0]!.messages.filter((m) => m.type === "decode").map((m) => String((m as DecodeRequest).url).slice(-3));
    expect(asked.filter((u) => u === "t12")).toHaveLength(2);
    expect(decoder.inspect().mini.keys()).toEqual(expect.arrayContaining(["a12@r1", "a19@r1", "a8@r1"]));
  });

  it("drops faces that come back after a cancel", async () => {
    const { decoder, faces } = setup();
    const list = Array.from({ length: 5 }, (_, i) => enginePhoto(i, { engine_preview_url: undefined }));
    let answer!: (f: Partial<FaceRecord>[]) => void;
    faces.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    decoder.prefetchAround(list, 0, noUrl);
    decoder.cancelPrefetch();
    answer([{ is_blink: false }]);
    await settle();
    expect(list.every((p) => p.faces === undefined)).toBe(true);
  });
});
