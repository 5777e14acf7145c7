// @vitest-environment node
// The decoding worker's queue and one decode, on the stand-in platform of decodeFakes.ts.

import { afterEach, describe, expect, it, vi } from "vitest";
import {
  ABORTED,
  DecodeQueue,
  WORKER_FETCH_TIMEOUT_MS,
  clearExifOrientation,
  dataUrlToBlob,
  decodeBitmap,
  outputSize,
  runDecode,
  type DecodeRequest,
  type WorkerReply,
} from "../../src/media/decodeCore";
import { fakePlatform, type FakeBitmap, type FakePlatform } from "../support/decodeFakes";

function queueWith(platform: FakePlatform) {
  const replies: WorkerReply[] = [];
  const transfers: Transferable[][] = [];
  const queue = new DecodeQueue(platform, (reply, transfer) => {
    replies.push(reply);
    transfers.push(transfer);
  });
  return { queue, replies, transfers };
}

const flush = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
};

afterEach(() => vi.useRealTimers());

describe("one decode", () => {
  const cases: {
    name: string;
    request: Omit<DecodeRequest, "id">;
    size: [number, number];
    scaled: boolean;
    redrawn: boolean;
    turn?: number;
  }[] = [
    { name: "rotation 6 at edge 1000 of 6000x4000", request: { url: "http://e/6000x4000", rotation: 6, applyRotation: true, maxEdge: 1000 }, size: [667, 1000], scaled: true, redrawn: true, turn: 90 },
    { name: "rotation 8 turns the other way", request: { url: "http://e/600x400", rotation: 8, applyRotation: true }, size: [400, 600], scaled: false, redrawn: true, turn: -90 },
    { name: "rotation 3 keeps the sides", request: { url: "http://e/600x400", rotation: 3, applyRotation: true }, size: [600, 400], scaled: false, redrawn: true, turn: 180 },
    { name: "rotation 1 and no edge return the decoded bitmap itself", request: { url: "http://e/600x400", rotation: 1, applyRotation: true }, size: [600, 400], scaled: false, redrawn: false },
    { name: "a rotation not applied is not drawn", request: { url: "http://e/600x400", rotation: 6, applyRotation: false }, size: [600, 400], scaled: false, redrawn: false },
    { name: "other orientation codes draw as they are", request: { url: "http://e/600x400", rotation: 2, applyRotation: true }, size: [600, 400], scaled: false, redrawn: false },
    { name: "an edge above the image does not enlarge it", request: { url: "http://e/600x400", maxEdge: 2000 }, size: [600, 400], scaled: false, redrawn: false },
    { name: "the response's rotation header wins when rotation is applied", request: { url: "http://e/600x400/6", rotation: 1, applyRotation: true }, size: [400, 600], scaled: false, redrawn: true, turn: 90 },
    { name: "the rotation header is ignored without applyRotation", request: { url: "http://e/600x400/6", rotation: 1 }, size: [600, 400], scaled: false, redrawn: false },
    { name: "a tiny edge never gives a side of 0", request: { url: "http://e/4000x10", maxEdge: 48 }, size: [48, 1], scaled: true, redrawn: true, turn: 0 },
  ];
  it.each(cases)("$name", async ({ request, size, scaled, redrawn, turn }) => {
    const platform = fakePlatform();
    const { bitmap, scaled: wasScaled } = await runDecode(platform, { id: 1, ...request }, new AbortController().signal);
    const b = bitmap as unknown as FakeBitmap;
    expect([b.width, b.height]).toEqual(size);
    expect(wasScaled).toBe(scaled);
    expect(b.origin).toBe(redrawn ? "drawn" : "decoded");
    expect(platform.drawn).toHaveLength(redrawn ? 1 : 0);
    if (redrawn) {
      const ops = platform.drawn[0]!.ops;
      expect(ops[0]).toBe(`translate ${size[0] / 2} ${size[1] / 2}`);
      if (turn) expect(ops).toContain(`rotate ${turn}`);
      else expect(ops.some((op) => op.startsWith("rotate"))).toBe(false);
    }
  });

  it("releases the source bitmap after drawing it turned", async () => {
    const platform = fakePlatform();
    let source: FakeBitmap | null = null;
    const decode = platform.createImageBitmap;
    platform.createImageBitmap = async (blob, options) => (source = (await decode(blob, options)) as unknown as FakeBitmap) as unknown as ImageBitmap;
    await runDecode(platform, { id: 1, url: "http://e/60x40", rotation: 6, applyRotation: true }, new AbortController().signal);
    expect(source!.closed).toBe(true);
  });

  it("honours or ignores the file's own orientation, and decodes with the default where the option is rejected", async () => {
    const platform = fakePlatform();
    await runDecode(platform, { id: 1, url: "http://e/6x4", orientFromImage: true }, new AbortController().signal);
    await runDecode(platform, { id: 2, url: "http://e/6x4" }, new AbortController().signal);
    expect(platform.decodeOptions).toEqual([{ imageOrientation: "from-image" }, { imageOrientation: "none" }]);
    platform.rejectOrientationOption = true;
    const { bitmap } = await runDecode(platform, { id: 3, url: "http://e/6x4" }, new AbortController().signal);
    expect((bitmap as unknown as FakeBitmap).width).toBe(6);
    expect(platform.decodeOptions[2]).toBeUndefined();
  });

  it("reads blobs and data URLs without fetching", async () => {
    const platform = fakePlatform();
    const fromBlob = await runDecode(platform, { id: 1, blob: new Blob(["30x20"]) }, new AbortController().signal);
    const fromBase64 = await runDecode(platform, { id: 2, dataUrl: `data:image/jpeg;base64,${btoa("30x20")}` }, new AbortController().signal);
    const fromText = await runDecode(platform, { id: 3, dataUrl: "data:image/svg+xml;charset=utf-8,30%78%32%30" }, new AbortController().signal);
    for (const r of [fromBlob, fromBase64, fromText]) expect((r.bitmap as unknown as FakeBitmap).width).toBe(30);
    expect(platform.fetched).toEqual([]);
  });

  it("fails a bad status with its code and an undecodable body with the platform's text", async () => {
    const platform = fakePlatform();
    await expect(runDecode(platform, { id: 1, url: "http://status/404" }, new AbortController().signal)).rejects.toThrow(/^HTTP 404$/);
    await expect(runDecode(platform, { id: 2, blob: new Blob(["not an image"]) }, new AbortController().signal)).rejects.toThrow(
      "The source image cannot be decoded.",
    );
  });
});

describe("data URLs", () => {
  it.each([
    ["data:image/png;base64,aGk=", "image/png", "hi"],
    ["data:image/png;BASE64,aGk=", "image/png", "hi"],
    ["data:text/plain,a%20b%2Cc", "text/plain", "a b,c"],
    ["data:,x", "", "x"],
  ])("%s", async (url, type, text) => {
    const blob = dataUrlToBlob(url);
    expect(blob.type).toBe(type);
    expect(await blob.text()).toBe(text);
  });

  it.each(["image/png;base64,aGk=", "data:image/png;base64", "", "data:text/plain,%E0%A4%A"])("refuses %j", (url) => {
    expect(() => dataUrlToBlob(url)).toThrow("invalid data URL");
  });
});

describe("the worker's queue", () => {
  it("runs two decodes at a time, first in first out, and answers with the bitmap transferred", async () => {
    const platform = fakePlatform();
    platform.holdFetches = true;
    const { queue, replies, transfers } = queueWith(platform);
    for (let id = 1; id <= 4; id++) queue.handle({ id, url: `http://e/${id}0x10` });
    await flush();
    expect(platform.fetched.map((f) => f.url)).toEqual(["http://e/10x10", "http://e/20x10"]);
    expect(queue.size).toEqual({ waiting: 2, running: 2 });
    platform.answers.get("http://e/20x10")!.resolve(new Response("20x10"));
    await flush();
    expect(replies.map((r) => r.id)).toEqual([2]);
    expect(transfers[0]).toEqual([(replies[0] as { bitmap: unknown }).bitmap]);
    expect(platform.fetched.map((f) => f.url)).toEqual(["http://e/10x10", "http://e/20x10", "http://e/30x10"]);
    platform.answers.get("http://e/10x10")!.resolve(new Response("10x10"));
    platform.answers.get("http://e/30x10")!.resolve(new Response("30x10"));
    await flush();
    platform.answers.get("http://e/40x10")!.resolve(new Response("40x10"));
    await flush();
    expect(replies.map((r) => r.id).sort()).toEqual([1, 2, 3, 4]);
    expect(replies.every((r) => "bitmap" in r && r.scaled === false)).toBe(true);
    expect(queue.size).toEqual({ waiting: 0, running: 0 });
  });

  it("answers a job cancelled while queued with aborted and never fetches it", async () => {
    const platform = fakePlatform();
    platform.holdFetches = true;
    const { queue, replies } = queueWith(platform);
    for (let id = 1; id <= 3; id++) queue.handle({ id, url: `http://e/${id}0x10` });
    queue.handle({ type: "abort", id: 3 });
    expect(replies).toEqual([{ id: 3, error: ABORTED }]);
    platform.answers.get("http://e/10x10")!.resolve(new Response("10x10"));
    await flush();
    expect(platform.fetched.map((f) => f.url)).not.toContain("http://e/30x10");
  });

  it("stops a fetch that a cancel catches in flight", async () => {
    const platform = fakePlatform();
    platform.holdFetches = true;
    const { queue, replies } = queueWith(platform);
    queue.handle({ id: 7, url: "http://e/10x10" });
    await flush();
    queue.handle({ type: "abort", id: 7 });
    await flush();
    expect(platform.fetched[0]!.signal.aborted).toBe(true);
    expect(replies).toEqual([{ id: 7, error: ABORTED }]);
    queue.handle({ type: "abort", id: 99 });
    expect(replies).toHaveLength(1);
  });

  it("gives up a hanging fetch after 12 s and reports the platform's cancel, not aborted", async () => {
    vi.useFakeTimers();
    const platform = fakePlatform();
    platform.holdFetches = true;
    const { queue, replies } = queueWith(platform);
    queue.handle({ id: 1, url: "http://e/10x10" });
    await vi.advanceTimersByTimeAsync(WORKER_FETCH_TIMEOUT_MS - 1);
    expect(replies).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(platform.fetched[0]!.signal.aborted).toBe(true);
    expect(replies).toEqual([{ id: 1, error: "This operation was aborted" }]);
  });

  it("keeps going after a failed job and ignores what is not a request", async () => {
    const platform = fakePlatform();
    const { queue, replies } = queueWith(platform);
    queue.handle(null as unknown as DecodeRequest);
    queue.handle({ id: "x" } as unknown as DecodeRequest);
    queue.handle({ id: 1, dataUrl: "nonsense" });
    queue.handle({ id: 2, url: "http://status/500" });
    queue.handle({ id: 3, url: "http://e/10x10" });
    await flush();
    expect(replies.map((r) => ("error" in r ? r.error : "ok"))).toEqual(["invalid data URL", "HTTP 500", "ok"]);
  });
});

describe("output size", () => {
  it.each([
    [6000, 4000, 6, 1 / 6, [667, 1000]],
    [6000, 4000, 1, 0.5, [3000, 2000]],
    [1, 1, 8, 0.001, [1, 1]],
  ])("%i x %i at rotation %i and factor %f", (w, h, r, f, expected) => {
    const size = outputSize(w as number, h as number, r as number, f as number);
    expect([size.width, size.height]).toEqual(expected);
  });
});

describe("EXIF orientation to be ignored", () => {
  /** SOI, an optional segment before, APP1 with one IFD0 entry list, then SOS. */
  function jpeg(options: { little?: boolean; entries?: [number, number, number, number][]; before?: number[]; after?: number[] } = {}): Uint8Array<ArrayBuffer> {
    const little = options.little ?? false;
    const u16 = (v: number) => (little ? [v & 255, v >> 8] : [v >> 8, v & 255]);
    const u32 = (v: number) => (little ? [...u16(v & 0xffff), ...u16(v >>> 16)] : [...u16(v >>> 16), ...u16(v & 0xffff)]);
    const entries = options.entries ?? [[0x0112, 3, 1, 6]];
    const ifd = [...u16(entries.length), ...entries.flatMap(([tag, type, count, value]) => [...u16(tag), ...u16(type), ...u32(count), ...u16(value), 0, 0]), 0, 0, 0, 0];
    const tiff = [...(little ? [0x49, 0x49] : [0x4d, 0x4d]), ...u16(42), ...u32(8), ...ifd];
    const payload = [0x45, 0x78, 0x69, 0x66, 0, 0, ...tiff];
    const app1 = [0xff, 0xe1, (payload.length + 2) >> 8, (payload.length + 2) & 255, ...payload];
    return new Uint8Array([0xff, 0xd8, ...(options.before ?? []), ...app1, ...(options.after ?? []), 0xff, 0xda, 0, 2]);
  }
  const orientationAt = (bytes: Uint8Array, little: boolean) => {
    const tiff = bytes.findIndex((b, i) => b === (little ? 0x49 : 0x4d) && bytes[i + 1] === b);
    const u16 = (at: number) => (little ? bytes[at]! | (bytes[at + 1]! << 8) : (bytes[at]! << 8) | bytes[at + 1]!);
    for (let i = 0; i < u16(tiff + 8); i++) {
      const entry = tiff + 10 + i * 12;
      if (u16(entry) === 0x0112) return u16(entry + 8);
    }
    return -1;
  };

  it.each([
    ["big-endian orientation 6", jpeg(), true, false],
    ["little-endian orientation 8", jpeg({ little: true, entries: [[0x0112, 3, 1, 8]] }), true, true],
    ["after another segment", jpeg({ before: [0xff, 0xe0, 0, 4, 1, 2] }), true, false],
    ["orientation behind another tag", jpeg({ entries: [[0x010f, 2, 1, 0], [0x0112, 3, 1, 3]] }), true, false],
    ["already 1", jpeg({ entries: [[0x0112, 3, 1, 1]] }), false, false],
    ["no orientation tag", jpeg({ entries: [[0x010f, 2, 1, 0]] }), false, false],
    ["a mistyped orientation", jpeg({ entries: [[0x0112, 4, 1, 6]] }), false, false],
    ["not a JPEG", new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 0]), false, false],
  ])("%s", (_name, bytes, changes, little) => {
    const copy = bytes.slice();
    expect(clearExifOrientation(copy)).toBe(changes);
    if (changes) expect(orientationAt(copy, little)).toBe(1);
    else expect(copy).toEqual(bytes);
  });

  it("stops at the start of the scan and at a segment running past the bytes", () => {
    const late = jpeg().slice();
    late.set([0xff, 0xda], 2);
    expect(clearExifOrientation(late)).toBe(false);
    const cut = jpeg().slice(0, 20);
    expect(clearExifOrientation(cut.slice())).toBe(false);
  });

  it("clears it before decoding when the file's own orientation is ignored, and keeps it otherwise", async () => {
    const seen: number[] = [];
    const platform = {
      createImageBitmap: async (blob: Blob) => {
        seen.push(orientationAt(new Uint8Array(await blob.arrayBuffer()), false));
        return {} as ImageBitmap;
      },
    };
    await decodeBitmap(platform, new Blob([jpeg()]), false);
    await decodeBitmap(platform, new Blob([jpeg()]), true);
    expect(seen).toEqual([1, 6]);
  });
});
