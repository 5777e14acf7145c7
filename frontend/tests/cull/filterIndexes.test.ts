// The eye, exposure and people indexes the cull filters read: built in the background, counted
// to their totals even when requests fail, and never written by a pass that was replaced.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { classifyExposure, createFilterIndexes, EXPOSURE_EDGE, peopleFilterMap, RESCAN_QUIET_POLLS, type FilterIndexDeps, type PeopleIndexState } from "../../src/cull/filterIndexes";
import { createAppState, type AppState, type StateField } from "../../src/core/state";
import type { ProjectFaces, ProjectPerson } from "../../src/engine/engine";
import type { FaceRecord, Photo } from "../../src/core/types";

/** An n × n RGBA image of one colour, or of two halves. */
function image(n: number, rgb: [number, number, number], lower?: [number, number, number]): Uint8ClampedArray {
  const px = new Uint8ClampedArray(n * n * 4);
  for (let i = 0; i < n * n; i++) {
    const c = lower && i >= (n * n) / 2 ? lower : rgb;
    px.set([...c, 255], i * 4);
  }
  return px;
}

describe("classifyExposure", () => {
  it.each([
    { name: "white", pixels: image(48, [255, 255, 255]), expected: "over" },
    { name: "black", pixels: image(48, [0, 0, 0]), expected: "under" },
    { name: "mid-grey", pixels: image(48, [128, 128, 128]), expected: "proper" },
    // Half clipped sky over a bright ground: highlights with a bright median.
    { name: "bright with clipped highlights", pixels: image(10, [255, 255, 255], [170, 170, 170]), expected: "over" },
    // Half deep shadow with nothing bright: dark throughout the 90th percentile.
    { name: "half shadow, dim rest", pixels: image(10, [5, 5, 5], [60, 60, 60]), expected: "under" },
    // Red with green clipped counts as a highlight; red with blue does not.
    { name: "clipped yellow", pixels: image(48, [250, 250, 20]), expected: "over" },
    { name: "clipped magenta", pixels: image(48, [250, 20, 250]), expected: "proper" },
  ])("$name → $expected", ({ pixels, expected }) => {
    expect(classifyExposure(pixels, Math.sqrt(pixels.length / 4))).toBe(expected);
  });
});

let state: AppState;
// The fields each announcement named.
let announced: StateField[][];
let toasts: string[];

function photo(id: string, extra: Partial<Photo> = {}): Photo {
  return { id, file_name: `${id}.JPG`, file_path: `/s/${id}.JPG`, ...extra };
}

function deps(extra: Partial<FilterIndexDeps> = {}): FilterIndexDeps {
  return {
    state,
    changed: (...fields) => void announced.push(fields),
    bumpFilterVersion: () => state.filterVersion++,
    showToast: (t) => toasts.push(t),
    previewUrl: (p) => `http://x/${p.id}.jpg`,
    decodeSource: async () => null,
    decodeUrl: async () => null,
    ...extra,
  };
}

beforeEach(() => {
  state = createAppState();
  state.activeFolder = "/s";
  announced = [];
  toasts = [];
});
afterEach(() => localStorage.clear());

describe("exposure index", () => {
  // Decoded "images" carry their pixels; the surface copies the last one drawn.
  const surface = () => {
    let last: Uint8ClampedArray = new Uint8ClampedArray(0);
    return { draw: (img: any) => (last = img.pixels), read: () => last };
  };
  const colours: Record<string, [number, number, number]> = { w: [255, 255, 255], b: [0, 0, 0], g: [128, 128, 128] };

  it("classifies each photo once, stores the verdicts, and makes the second opening of the folder instant", async () => {
    state.photos = [photo("w1"), photo("b1"), photo("g1"), photo("broken")];
    const decoded: string[] = [];
    const make = () =>
      createFilterIndexes(
        deps({
          createSurface: surface,
          decodeUrl: async (url, options) => {
            expect(options.maxEdge).toBe(EXPOSURE_EDGE);
            const id = /x\/(\w+)\.jpg/.exec(url)![1];
            decoded.push(id!);
            if (id === "broken") throw new Error("bad bytes");
            return { pixels: image(EXPOSURE_EDGE, colours[id![0]!]!) } as any;
          },
        }),
      );
    const indexes = make();
    state.openFilterMenu = "exposure";
    await Promise.all([indexes.loadExposureIndex(), indexes.loadExposureIndex()]);
    await indexes.loadExposureIndex();
    expect(decoded.sort()).toEqual(["b1", "broken", "g1", "w1"]);
    expect(state.photos.map((p) => p.exposure_status)).toEqual(["over", "under", "proper", undefined]);
    // The failed photo still counts, so the progress reaches its total.
    expect(state.exposureIndex).toMatchObject({ done: 4, total: 4, loading: false, folder: "/s" });
    // With its menu open the progress is announced, the photos are not (no exposure filter is set).
    expect(announced.length).toBeGreaterThan(0);
    expect(announced.every((fields) => fields.join() === "exposureIndex")).toBe(true);
    expect(JSON.parse(localStorage.getItem("tavo_exposure_idx_v1:/s")!)).toEqual({ w1: "o", b1: "u", g1: "p" });

    // The folder opens again: the stored verdicts are used; only the unknown photo is decoded.
    decoded.length = 0;
    state.photos = [photo("w1"), photo("b1"), photo("g1"), photo("broken")];
    state.exposureIndex = null;
    await make().loadExposureIndex();
    expect(decoded).toEqual(["broken"]);
    expect(state.photos[0]!.exposure_status).toBe("over");
  });

  it("reads desktop previews without keeping them, counts samples as proper, and stops without a drawing surface", async () => {
    state.photos = [photo("t1"), photo("s1", { sample_url: "data:image/svg+xml;utf8,<svg/>" })];
    const read: string[] = [];
    const indexes = createFilterIndexes(
      deps({
        createSurface: surface,
        previewUrl: (p) => (p.sample_url as string) ?? `tavo://localhost/preview?path=${p.file_path}`,
        readPreviewData: async (p) => {
          read.push(p.id);
          return "data:image/jpeg;base64,AAAA";
        },
        decodeSource: async () => ({ pixels: image(EXPOSURE_EDGE, [0, 0, 0]) }) as any,
      }),
    );
    await indexes.loadExposureIndex();
    expect(read).toEqual(["t1"]);
    expect(state.photos.map((p) => p.exposure_status)).toEqual(["under", "proper"]);

    state.activeFolder = "/other";
    state.photos = [photo("z1")];
    await createFilterIndexes(deps({ createSurface: () => null })).loadExposureIndex();
    expect(state.exposureIndex).toMatchObject({ folder: "/other", loading: false, done: 0 });
  });

  it("lets a pass for another folder write nothing once it was aborted", async () => {
    state.photos = [photo("w1")];
    let release!: () => void;
    const indexes = createFilterIndexes(
      deps({
        createSurface: surface,
        decodeUrl: () => new Promise((resolve) => (release = () => resolve({ pixels: image(EXPOSURE_EDGE, [255, 255, 255]) } as any))),
      }),
    );
    const pass = indexes.loadExposureIndex();
    await new Promise((r) => setTimeout(r, 0));
    indexes.abortIndexPasses();
    release();
    await pass;
    expect(state.photos[0]!.exposure_status).toBeUndefined();
    expect(localStorage.getItem("tavo_exposure_idx_v1:/s")).toBeNull();
  });
});

describe("eye index", () => {
  const face = (blink: boolean): Partial<FaceRecord> => ({ face_crop_url: "http://x/crop", is_blink: blink, eye_status: blink ? "closed" : "open" });
  const enginePhoto = (id: string) => photo(id, { engine_project_id: "P", engine_asset_id: `A-${id}` });

  it("takes every photo's faces from one detailed project answer", async () => {
    state.photos = [enginePhoto("a"), enginePhoto("b"), enginePhoto("c")];
    let perAsset = 0;
    const answer: ProjectFaces = {
      detailed: true,
      faceAssetIds: new Set(["A-a", "A-b"]),
      byAsset: new Map([
        ["A-a", [face(true) as FaceRecord]],
        ["A-b", [face(false) as FaceRecord]],
        ["A-c", []],
      ]),
    };
    state.cullFilters.eyes = ["closed"];
    await createFilterIndexes(
      deps({ engine: { loadProjectFaces: async () => answer, loadAssetFaces: async () => (perAsset++, []) } }),
    ).loadEyeIndex();
    expect(perAsset).toBe(0);
    expect(state.photos.map((p) => p.is_blink)).toEqual([true, false, false]);
    expect(state.eyeIndex).toMatchObject({ projectId: "P", done: 3, total: 3, loading: false });
    // The eye filter is set: the end of the pass moves the shown photos, once.
    expect(announced).toEqual([["eyeIndex", "photos", "filterVersion"]]);
  });

  it("asks photo by photo, six at a time, for faces the project answer gives without assessments", async () => {
    state.photos = Array.from({ length: 20 }, (_, i) => enginePhoto(`p${i}`)).concat([enginePhoto("empty"), photo("local")]);
    const answer: ProjectFaces = {
      detailed: false,
      faceAssetIds: new Set(state.photos.slice(0, 20).map((p) => String(p.engine_asset_id))),
      byAsset: new Map([["A-empty", []]]),
    };
    let running = 0;
    let most = 0;
    const asked: string[] = [];
    await createFilterIndexes(
      deps({
        engine: {
          loadProjectFaces: async () => answer,
          loadAssetFaces: async (_p, asset) => {
            asked.push(asset);
            most = Math.max(most, ++running);
            await new Promise((r) => setTimeout(r, 1));
            running--;
            return asset === "A-p3" ? [face(true) as FaceRecord] : [face(false) as FaceRecord];
          },
        },
      }),
    ).loadEyeIndex();
    expect(asked).toHaveLength(20);
    expect(most).toBe(6);
    expect(state.photos.find((p) => p.id === "p3")!.is_blink).toBe(true);
    expect(state.photos.find((p) => p.id === "empty")).toMatchObject({ faces: [], is_blink: false });
    expect(state.photos.find((p) => p.id === "local")!.faces).toBeUndefined();
    expect(state.eyeIndex).toMatchObject({ done: 21, total: 21, loading: false });
  });

  it("writes nothing once a newer index replaced it, and is not built twice for one project", async () => {
    state.photos = [enginePhoto("a")];
    let answer!: (v: ProjectFaces | null) => void;
    const calls: number[] = [];
    const indexes = createFilterIndexes(
      deps({
        engine: {
          loadProjectFaces: () => (calls.push(1), new Promise((resolve) => (answer = resolve))),
          loadAssetFaces: async () => [face(true) as FaceRecord],
        },
      }),
    );
    const pass = indexes.loadEyeIndex();
    await indexes.loadEyeIndex();
    expect(calls).toHaveLength(1);
    state.eyeIndex = null;
    answer({ detailed: true, faceAssetIds: new Set(["A-a"]), byAsset: new Map([["A-a", [face(true) as FaceRecord]]]) });
    await pass;
    expect(state.photos[0]!.faces).toBeUndefined();
  });
});

describe("people index", () => {
  const person = (id: string, assets: string[]): ProjectPerson => ({ id, name: id, photoCount: assets.length, assetIds: new Set(assets), faceUrls: [] });

  it("leaves a newer project's index alone when an older project's answer arrives late", async () => {
    state.photos = [photo("a", { engine_project_id: "P1", engine_asset_id: "A1" })];
    const answers: Record<string, (v: unknown) => void> = {};
    const indexes = createFilterIndexes(
      deps({ engine: { loadEnginePeople: (project: string) => new Promise((resolve) => (answers[project] = resolve as any)) as any } }),
    );
    const first = indexes.loadPeopleIndex();
    state.photos = [photo("b", { engine_project_id: "P2", engine_asset_id: "B1" })];
    const second = indexes.loadPeopleIndex();
    answers.P2!({ projectId: "P2", people: [person("bob", ["B1"])] });
    await second;
    answers.P1!({ projectId: "P1", people: [person("ann", ["A1"])] });
    await first;
    const index = state.peopleIndex as PeopleIndexState;
    expect(index.projectId).toBe("P2");
    expect(index.people.map((p) => p.id)).toEqual(["bob"]);
    expect(peopleFilterMap(state)?.get("bob")).toEqual(new Set(["B1"]));
  });

  it("drops chosen people that no longer exist, clears the choice for another project, and asks again after a failure", async () => {
    state.photos = [photo("a", { engine_project_id: "P1", engine_asset_id: "A1" })];
    let fail = true;
    const indexes = createFilterIndexes(
      deps({ engine: { loadEnginePeople: async () => (fail ? null : { projectId: "P1", people: [person("ann", ["A1"])] }) } }),
    );
    await indexes.loadPeopleIndex();
    expect(state.peopleIndex).toMatchObject({ failed: true, people: [] });
    fail = false;
    state.cullFilters.people = ["ann", "gone"];
    await indexes.loadPeopleIndex();
    expect(state.cullFilters.people).toEqual(["ann"]);
    state.photos = [photo("b")];
    await indexes.loadPeopleIndex();
    expect(state.cullFilters.people).toEqual([]);
    expect(state.peopleIndex).toMatchObject({ projectId: null, people: [] });
    // An index of another project is not applied to these photos' filter.
    state.peopleIndex = { projectId: "P1", people: [], assetMap: new Map([["ann", new Set(["A1"])]]) };
    expect(peopleFilterMap(state)).toBeNull();
  });

  it("ends a rescan of a project that already has people after the first wait", async () => {
    state.photos = [photo("a", { engine_project_id: "P1", engine_asset_id: "A1" })];
    state.peopleIndex = { projectId: "P1", people: [], assetMap: new Map() };
    const waits: number[] = [];
    await createFilterIndexes(
      deps({
        sleep: async (ms) => void waits.push(ms),
        engine: {
          getEngineProjectStatus: async () => 3,
          rescanEngineProject: async () => true,
          countEnginePeople: async () => 2,
          loadEnginePeople: async () => ({ projectId: "P1", people: [person("ann", ["A1"]), person("bo", ["A1"])] }),
        },
      }),
    ).rescanPeople();
    expect(waits).toEqual([8000]);
    expect(toasts).toEqual(["Đã tìm thấy 2 người"]);
  });

  it("follows the project's status until it comes back, and reports a rescan that could not start", async () => {
    state.photos = [photo("a", { engine_project_id: "P1", engine_asset_id: "A1" })];
    state.peopleIndex = { projectId: "P1", people: [], assetMap: new Map() };
    const statuses = [1, 1, 5, 5, 1];
    let waits = 0;
    await createFilterIndexes(
      deps({
        sleep: async () => void waits++,
        engine: {
          getEngineProjectStatus: async () => statuses.shift() ?? 1,
          rescanEngineProject: async () => true,
          countEnginePeople: async () => 0,
          loadEnginePeople: async () => ({ projectId: "P1", people: [] }),
        },
      }),
    ).rescanPeople();
    expect(waits).toBe(4);
    expect(toasts).toEqual(["Quét lại xong nhưng không tìm thấy người nào"]);

    await createFilterIndexes(deps({ engine: { getEngineProjectStatus: async () => null, rescanEngineProject: async () => false } })).rescanPeople();
    expect(toasts.at(-1)).toBe("Không bắt đầu quét lại được");
  });

  // Until the engine says whether the face model is there, the empty index stays loading:
  // a menu drawn meanwhile shows progress, never a rescan the missing model makes useless.
  it("keeps an empty people index loading until the face model's answer", async () => {
    state.photos = [photo("a", { engine_project_id: "P1", engine_asset_id: "A1" })];
    let answer: (installed: boolean) => void = () => {};
    const loaded = createFilterIndexes(
      deps({
        engine: {
          loadEnginePeople: async () => ({ projectId: "P1", people: [] }),
          enginePeopleModelInstalled: () => new Promise<boolean>((done) => (answer = done)),
        },
      }),
    ).loadPeopleIndex();
    await new Promise((done) => setTimeout(done, 0));
    expect((state.peopleIndex as PeopleIndexState).loading).toBe(true);
    answer(false);
    await loaded;
    const index = state.peopleIndex as PeopleIndexState;
    expect(index.loading).toBe(false);
    expect(index.needsFaceModel).toBe(true);
  });

  // The engine ended the rescan within a second ("no embeddings found"): its status is the
  // one it started from at every poll, and the wait still ends, saying why no one was found.
  it.each([
    { name: "without the face model", installed: false, toast: "Tìm người cần model khuôn mặt, model này chưa được cài đặt", needs: true },
    { name: "with the face model", installed: true, toast: "Quét lại xong nhưng không tìm thấy người nào", needs: false },
    { name: "when the engine cannot say", installed: null, toast: "Quét lại xong nhưng không tìm thấy người nào", needs: false },
  ])("ends a rescan faster than a poll $name", async ({ installed, toast, needs }) => {
    state.photos = [photo("a", { engine_project_id: "P1", engine_asset_id: "A1" })];
    state.peopleIndex = { projectId: "P1", people: [], assetMap: new Map() };
    let waits = 0;
    await createFilterIndexes(
      deps({
        sleep: async () => void waits++,
        engine: {
          getEngineProjectStatus: async () => 367,
          rescanEngineProject: async () => true,
          countEnginePeople: async () => 0,
          loadEnginePeople: async () => ({ projectId: "P1", people: [] }),
          enginePeopleModelInstalled: async () => installed,
        },
      }),
    ).rescanPeople();
    expect(waits).toBe(RESCAN_QUIET_POLLS);
    expect(toasts).toEqual([toast]);
    const index = state.peopleIndex as PeopleIndexState;
    expect(index.rescanning).toBeFalsy();
    expect(Boolean(index.needsFaceModel)).toBe(needs);
  });
});
