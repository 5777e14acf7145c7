// The stage's texture bookkeeping against a recording stand-in for WebGL2; the shader itself
// is checked on real pixels in the browser test (media.test.ts).

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PhotoStage, fittedSize } from "../../src/media/photoStage";

interface Call {
  name: string;
  args: unknown[];
}

function recordingGl() {
  const calls: Call[] = [];
  let nextId = 0;
  const state = { framebufferComplete: true, lost: false, failUpload: false, refuseBitmaps: false };
  let error = "NO_ERROR";
  const make = (kind: string) => ({ kind, id: ++nextId });
  const returns: Record<string, (...args: unknown[]) => unknown> = {
    createShader: () => make("shader"),
    createProgram: () => make("program"),
    createTexture: () => make("texture"),
    createBuffer: () => make("buffer"),
    createFramebuffer: () => make("framebuffer"),
    getAttribLocation: () => 0,
    getUniformLocation: (_p, name) => ({ uniform: name }),
    checkFramebufferStatus: () => (state.framebufferComplete ? "FRAMEBUFFER_COMPLETE" : "FRAMEBUFFER_INCOMPLETE_ATTACHMENT"),
    isContextLost: () => state.lost,
    texSubImage2D: (...args) => {
      if (state.failUpload) throw new Error("InvalidStateError: the image source is detached");
      if (state.refuseBitmaps && args[6] instanceof ImageBitmap) error = "INVALID_VALUE";
    },
    getError: () => {
      const was = error;
      error = "NO_ERROR";
      return was;
    },
  };
  const gl = new Proxy(
    {},
    {
      get(_t, prop: string) {
        if (/^[A-Z0-9_]+$/.test(prop)) return prop;
        return (...args: unknown[]) => {
          calls.push({ name: prop, args });
          return returns[prop]?.(...args);
        };
      },
    },
  );
  const named = (name: string) => calls.filter((c) => c.name === name);
  return { gl, calls, named, state, reset: () => (calls.length = 0) };
}

let fake: ReturnType<typeof recordingGl>;
let canvas: HTMLCanvasElement;

beforeEach(() => {
  fake = recordingGl();
  canvas = document.createElement("canvas");
  canvas.width = 1280;
  canvas.height = 854;
  vi.spyOn(canvas, "getContext").mockImplementation(((kind: string) => (kind === "webgl2" ? fake.gl : null)) as never);
});

afterEach(() => vi.restoreAllMocks());

const image = (width: number, height: number, extra: Record<string, unknown> = {}) => ({ width, height, ...extra }) as never;

describe("PhotoStage", () => {
  it("asks for an opaque context without antialiasing or depth that keeps its drawing", () => {
    new PhotoStage(canvas);
    expect(canvas.getContext).toHaveBeenCalledWith("webgl2", {
      alpha: false,
      antialias: false,
      depth: false,
      preserveDrawingBuffer: true,
      powerPreference: "high-performance",
    });
    expect(fake.named("createTexture")).toHaveLength(3);
    expect(fake.named("texParameteri").map((c) => c.args[2])).toEqual(expect.arrayContaining(["LINEAR", "CLAMP_TO_EDGE"]));
    expect(fake.named("vertexAttribPointer")[0]!.args).toEqual([0, 2, "FLOAT", false, 0, 0]);
  });

  it("uploads a key once, and reuses a texture's storage for a photo of the same size", () => {
    const stage = new PhotoStage(canvas);
    fake.reset();
    stage.loadPhotoSource(image(600, 400), "a");
    stage.loadPhotoSource(image(600, 400), "a");
    expect(fake.named("texSubImage2D")).toHaveLength(1);
    expect(fake.named("drawArrays")).toHaveLength(2);
    expect([canvas.width, canvas.height]).toEqual([600, 400]);
    expect(stage.ringIndex).toBe(1);
    for (const key of ["b", "c", "d"]) stage.loadPhotoSource(image(600, 400), key);
    // Three textures in turn: three allocations, then "d" lands in a texture already 600 × 400.
    const allocations = fake.named("texImage2D").filter((c) => c.args[3] === 600);
    expect(allocations).toHaveLength(3);
    expect(fake.named("texSubImage2D")).toHaveLength(4);
    expect(stage.ringIndex).toBe(1);
    stage.loadPhotoSource(image(400, 600), "e");
    expect(fake.named("texImage2D").filter((c) => c.args[3] === 400)).toHaveLength(1);
    expect(stage.slotDims).toEqual([
      { width: 600, height: 400 },
      { width: 600, height: 400 },
      { width: 400, height: 600 },
    ]);
  });

  it("takes an image element's natural size and its src as the key", () => {
    const stage = new PhotoStage(canvas);
    stage.loadPhotoSource(image(0, 0, { naturalWidth: 30, naturalHeight: 20, src: "blob:x" }));
    expect(stage.currentSourceKey).toBe("blob:x");
    expect(stage.slotDims[stage.ringIndex]).toEqual({ width: 30, height: 20 });
  });

  it("clears instead of uploading a source of zero size, releasing it", () => {
    const stage = new PhotoStage(canvas);
    stage.loadPhotoSource(image(600, 400), "a");
    const empty = { width: 0, height: 0, close: vi.fn() };
    fake.reset();
    stage.loadPhotoSource(empty as never, "z");
    expect(empty.close).toHaveBeenCalled();
    expect(stage.hasPhoto).toBe(false);
    expect(stage.currentSourceKey).toBeNull();
    expect(fake.named("clearColor")[0]!.args).toEqual([0, 0, 0, 1]);
    expect(fake.named("texSubImage2D")).toHaveLength(0);
  });

  it("uploads through a canvas a decoded bitmap that WebGL refuses (a worker's bitmap in WebKitGTK)", () => {
    class FakeBitmap {
      constructor(
        readonly width: number,
        readonly height: number,
      ) {}
      close() {}
    }
    vi.stubGlobal("ImageBitmap", FakeBitmap);
    try {
      const stage = new PhotoStage(canvas);
      fake.state.refuseBitmaps = true;
      fake.reset();
      stage.loadPhotoSource(new FakeBitmap(600, 400) as never, "a");
      const uploads = fake.named("texSubImage2D").map((c) => c.args[6]);
      expect(uploads).toHaveLength(2);
      expect(uploads[0]).toBeInstanceOf(FakeBitmap);
      expect(uploads[1]).toBeInstanceOf(HTMLCanvasElement);
      expect([(uploads[1] as HTMLCanvasElement).width, (uploads[1] as HTMLCanvasElement).height]).toEqual([600, 400]);
      expect(stage.hasPhoto).toBe(true);
      // A bitmap WebGL takes is uploaded once, as it is.
      fake.state.refuseBitmaps = false;
      fake.reset();
      stage.loadPhotoSource(new FakeBitmap(600, 400) as never, "b");
      expect(fake.named("texSubImage2D").map((c) => c.args[6])).toEqual([expect.any(FakeBitmap)]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("is left empty, not showing the previous photo under the new key, when an upload fails", () => {
    const stage = new PhotoStage(canvas);
    stage.loadPhotoSource(image(600, 400), "a");
    fake.state.failUpload = true;
    expect(() => stage.loadPhotoSource(image(600, 400), "b")).toThrow("detached");
    expect(stage.hasPhoto).toBe(false);
    expect(stage.currentSourceKey).toBeNull();
    fake.state.failUpload = false;
    stage.loadPhotoSource(image(600, 400), "b");
    expect(stage.hasPhoto).toBe(true);
  });

  it("sets the uniforms of the aids and the texel size, and joins renders asked for in one frame", () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((fn) => frames.push(fn));
    const stage = new PhotoStage(canvas);
    stage.loadPhotoSource(image(200, 100), "a");
    fake.reset();
    stage.setViewportToggles({ focusPeaking: true });
    stage.setViewportToggles({ clippingWarning: true });
    stage.updateRecipeUniforms();
    expect(frames).toHaveLength(1);
    frames[0]!(0);
    expect(fake.named("drawArrays")).toEqual([{ name: "drawArrays", args: ["TRIANGLE_STRIP", 0, 4] }]);
    const uniform = (name: string) => fake.calls.find((c) => c.name.startsWith("uniform") && (c.args[0] as { uniform: string }).uniform === name)!.args.slice(1);
    expect(uniform("u_photoTex")).toEqual([0]);
    expect(uniform("u_texelSize")).toEqual([1 / 200, 1 / 100]);
    expect(uniform("u_focusPeakingEnabled")).toEqual([1]);
    expect(uniform("u_clippingWarning")).toEqual([1]);
    // Uniform locations are looked up once.
    stage.renderNow();
    expect(fake.named("getUniformLocation").length).toBe(0);
  });

  it("shrinks the shown texture to 3000 px with a blit and marks a full key as fitted", () => {
    const stage = new PhotoStage(canvas);
    stage.loadPhotoSource(image(4000, 3000), "old");
    stage.loadPhotoSource(image(6000, 4000), "asset@r1:full");
    const shown = stage.photoTex;
    fake.reset();
    stage.releaseHighResTextures();
    expect(fake.named("blitFramebuffer")[0]!.args).toEqual([0, 0, 6000, 4000, 0, 0, 3000, 2000, "COLOR_BUFFER_BIT", "LINEAR"]);
    expect(fake.named("deleteTexture").map((c) => c.args[0])).toEqual(expect.arrayContaining([shown]));
    expect(fake.named("deleteTexture")).toHaveLength(2);
    expect(stage.slotDims).toEqual([
      { width: 0, height: 0 },
      { width: 0, height: 0 },
      { width: 3000, height: 2000 },
    ]);
    expect(stage.currentSourceKey).toBe("asset@r1:fitted");
    expect([canvas.width, canvas.height]).toEqual([3000, 2000]);
    expect(stage.hasPhoto).toBe(true);
  });

  it("changes nothing for a photo within the edge, and keeps the full texture when the blit cannot run", () => {
    const stage = new PhotoStage(canvas);
    stage.loadPhotoSource(image(2400, 1600), "a:full");
    fake.reset();
    stage.releaseHighResTextures({ maxEdge: 3000 });
    expect(fake.named("blitFramebuffer")).toHaveLength(0);
    expect(stage.currentSourceKey).toBe("a:full");
    stage.loadPhotoSource(image(6000, 4000), "b:full");
    fake.state.framebufferComplete = false;
    fake.reset();
    stage.releaseHighResTextures();
    expect(fake.named("blitFramebuffer")).toHaveLength(0);
    expect(stage.slotDims[stage.ringIndex]).toEqual({ width: 6000, height: 4000 });
    expect(stage.currentSourceKey).toBe("b:full");
  });

  it("frees every texture and forgets the photo when the active one is included", () => {
    const stage = new PhotoStage(canvas);
    for (const key of ["a", "b", "c"]) stage.loadPhotoSource(image(600, 400), key);
    fake.reset();
    stage.releaseHighResTextures({ includeActive: true });
    expect(fake.named("deleteTexture")).toHaveLength(3);
    expect(stage.hasPhoto).toBe(false);
    expect([canvas.width, canvas.height]).toEqual([1, 1]);
    fake.reset();
    stage.renderNow();
    expect(fake.named("drawArrays")).toHaveLength(0);
  });

  it("keeps the context through a loss and rebuilds when it comes back, without the photo", () => {
    const stage = new PhotoStage(canvas);
    stage.loadPhotoSource(image(600, 400), "a");
    const restored = vi.fn(() => {
      throw new Error("owner failed");
    });
    stage.onContextRestored = restored;
    const lost = new Event("webglcontextlost", { cancelable: true });
    canvas.dispatchEvent(lost);
    expect(lost.defaultPrevented).toBe(true);
    fake.reset();
    stage.renderNow();
    stage.releaseHighResTextures({ includeActive: true });
    expect(fake.calls).toHaveLength(0);
    canvas.dispatchEvent(new Event("webglcontextrestored"));
    expect(restored).toHaveBeenCalledTimes(1);
    expect(stage.hasPhoto).toBe(false);
    expect(stage.ringIndex).toBe(0);
    expect(stage.slotDims.every((d) => d.width === 0)).toBe(true);
    expect(fake.named("createProgram")).toHaveLength(1);
    stage.loadPhotoSource(image(600, 400), "a");
    expect(stage.hasPhoto).toBe(true);
  });

  it("does nothing without WebGL2, and exports the untouched canvas", async () => {
    const plain = document.createElement("canvas");
    vi.spyOn(plain, "getContext").mockReturnValue(null);
    const blob = new Blob(["x"]);
    vi.spyOn(plain, "toBlob").mockImplementation((cb) => cb(blob));
    const stage = new PhotoStage(plain);
    stage.loadPhotoSource(image(600, 400), "a");
    stage.releaseHighResTextures();
    stage.clearPhoto();
    stage.renderNow();
    expect(stage.gl).toBeNull();
    expect(stage.hasPhoto).toBe(false);
    expect(stage.upload3DLut()).toBe(false);
    expect(stage.getLutKey()).toBeNull();
    await expect(stage.exportCanvasBlob()).resolves.toBe(blob);
  });

  it.each([
    [6000, 4000, 3000, { width: 3000, height: 2000 }],
    [4000, 6000, 3000, { width: 2000, height: 3000 }],
    [2400, 1600, 3000, null],
    [3000, 10, 3000, null],
    [9000, 1, 3000, { width: 3000, height: 1 }],
    [6000, 4000, 0, null],
  ])("fits %i x %i to %i", (w, h, edge, expected) => {
    expect(fittedSize(w, h, edge)).toEqual(expected);
  });
});
