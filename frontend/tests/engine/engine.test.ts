// @vitest-environment node
import fc from "fast-check";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  assetToPhoto,
  buildFaceRecords,
  clearFaceCache,
  cachedFaces,
  engineColorLabel,
  engineDiskFull,
  engineGet,
  engineMetadataNewerThan,
  engineReachability,
  engineScores,
  engineSend,
  ensureEngine,
  getEngineProjectStatus,
  getProjectListing,
  loadAssetFaces,
  loadEngineAssets,
  loadEnginePeople,
  loadProjectFaces,
  mainFileType,
  mouthExpression,
  parseCaptureTime,
  dismissEngineRestart,
  flushOwedEngineMetadata,
  oweEngineMetadata,
  owedEngineMetadata,
  patchEngineMetadata,
  pruneFaceCache,
  reloadOwedEngineMetadata,
  watchEngineRestarts,
  resetEngineReachability,
  setProjectScanning,
  ListingRecords,
} from "../../src/engine/engine";
import { FakeProject } from "../support/fakeProject";
import { invokeCommand, listenAppEvent, NO_BRIDGE } from "../../src/engine/bridge";
import { engineReply, engineRoutes, installFakeShell, type FakeShell } from "../support/fakeShell";
import { assetsDoc, facesDoc, peopleDoc, peopleFacesDoc, PROJECT_ID } from "../fixtures/engineDocs";

let shell: FakeShell | null = null;

afterEach(() => {
  shell?.uninstall();
  shell = null;
  resetEngineReachability();
  clearFaceCache();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("command bridge", () => {
  it("fails with the marker outside the shell and finds a bridge installed later", async () => {
    await expect(invokeCommand("get_projects")).rejects.toThrow(NO_BRIDGE);
    expect(await listenAppEvent("x", () => undefined)).toBeNull();
    shell = installFakeShell({ echo: (args) => args });
    await expect(invokeCommand("echo", { a: 1 })).resolves.toEqual({ a: 1 });
    const seen: unknown[] = [];
    const stop = await listenAppEvent("export-progress", (e) => seen.push(e.payload));
    shell.emit("export-progress", { done: 1 });
    stop!();
    shell.emit("export-progress", { done: 2 });
    expect(seen).toEqual([{ done: 1 }]);
  });
});

describe("asset records", () => {
  it.each([
    [["xmp", "NEF", "JPG"], "NEF"],
    [["JPG", "cr3"], "cr3"],
    [["xmp"], "xmp"],
    [["XMP", "jpg"], "jpg"],
    // Not reported yet: no type at all, never a guessed raw one.
    [[], ""],
    [undefined, ""],
  ])("main file type of %j is %s", (types, expected) => {
    expect(mainFileType(types)).toBe(expected);
  });

  it.each([
    ["2026-05-04T10:00:00", Date.UTC(2026, 4, 4, 10, 0, 0)],
    ["2026:05:04 10:00:00.2506", Date.UTC(2026, 4, 4, 10, 0, 0) + 251],
    ["2026-05-04T10:00:00Z", Date.UTC(2026, 4, 4, 10, 0, 0)],
    ["2026-05-04", 0],
    ["1970-01-01T00:00:00", 0],
    ["2026-13-04T10:00:00", 0],
    [42, 0],
  ])("capture time %j is %d", (value, expected) => {
    expect(parseCaptureTime(value)).toBe(expected);
  });

  it.each([
    [undefined, "None"],
    ["Dark Red", "Red"],
    ["6", "Red"],
    ["YELLOW", "Yellow"],
    ["8", "Green"],
    ["9", "Blue"],
    ["purple", "Purple"],
    ["orange", "None"],
  ])("label %j is %s", (label, expected) => {
    expect(engineColorLabel(label)).toBe(expected);
  });

  it.each([
    [{ relative_sharpness_score: 0.2 }, null, 35, 0.35],
    [{ relative_sharpness_score: 0.9, scene_ranking_score: 1.5 }, null, 90, 0.99],
    [null, { gradient_coherence: 0.05 }, 69, 0.69],
    [null, { gradient_coherence: 1 }, 98, 0.98],
    [null, null, 0, 0],
    [{ scene_ranking_score: 0.8 }, null, 0, 0],
  ])("scores of scene %j and saliency %j", (scene, saliency, V, Y) => {
    expect(engineScores(scene, saliency)).toEqual({ V, Y });
  });

  it("builds a photo from an asset that already carries its extension", () => {
    const photo = assetToPhoto(assetsDoc.data[0] as any, 1, {
      projectId: PROJECT_ID,
      openFolder: "/Shoots/A",
      scene: assetsDoc.included[0]!.attributes,
      descriptors: { aaaa0001: [1, 2] },
    });
    expect(photo).toMatchObject({
      id: "Ceremony/DSC_0001.NEF",
      file_name: "DSC_0001.NEF",
      stem: "DSC_0001",
      file_path: "/Shoots/A/Ceremony/DSC_0001.NEF",
      ext: "NEF",
      is_raw: true,
      width: 4000,
      height: 6000,
      iso: 400,
      aperture: 1.4,
      af_point_x: 0.4,
      stars: 4,
      pick_flag: 1,
      color_label: "Green",
      rating_source: "manual",
      raw_scene_id: 7,
      is_burst_hero: true,
      green_sharpness: 35,
      overall_cull_score: 0.5,
      visual_descriptor: [1, 2],
      engine_thumb_url: "http://127.0.0.1:33045/assets/aaaa-0001/thumb?_rotate=false",
      engine_preview_url: "http://127.0.0.1:33045/projects/p1/assets/aaaa-0001/preview",
    });
  });

  it("keeps portrait sizes and names photos without a path by position", () => {
    const portrait = assetToPhoto(assetsDoc.data[1] as any, 2, { projectId: "p", openFolder: "/Other", scene: null, descriptors: null });
    expect([portrait.width, portrait.height]).toEqual([4000, 6000]);
    expect(portrait.id).toBe("DSC_0002.JPG");
    expect(portrait.file_path).toBe("/Shoots/A/Ceremony/DSC_0002.JPG");
    expect(portrait.color_label).toBe("Blue");
    const nameless = assetToPhoto({ id: "z", attributes: {} }, 5, { projectId: "p", openFolder: "", scene: null, descriptors: null });
    expect(nameless.file_name).toBe("IMG_5");
    expect([nameless.ext, nameless.is_raw, nameless.capture_timestamp_ms]).toEqual(["", false, 0]);
    expect(nameless.af_point_y).toBe(0.38);
    expect(nameless.rotation).toBe(1);
  });

  it("loads the assets under the open folder, grouped into scenes", async () => {
    shell = installFakeShell({
      tavo_engine_request: engineRoutes({ [`GET /projects/${PROJECT_ID}/assets`]: engineReply(200, assetsDoc) }),
      get_project_scene_similarities: () => ({ pairSimilarities: { "aaaa-0001:aaaa-0002": 0.9 }, descriptors: {} }),
    });
    const list = (await loadEngineAssets(PROJECT_ID, "/Shoots/A/Ceremony", "/Shoots/A"))!;
    expect(list.map((p) => p.id)).toEqual(["DSC_0001.NEF", "DSC_0002.JPG"]);
    expect(list.engineProjectId).toBe(PROJECT_ID);
    expect(list._pairSimilarities).toEqual({ "aaaa0001:aaaa0002": 0.9 });
    expect(list.map((p) => p.burst_group_id)).toEqual([1, 2]);
    expect(list[1]!.prev_visual_sim).toBe(0.9);
    expect(shell.callsOf("get_project_scene_similarities")[0]).toEqual({ projectId: PROJECT_ID, project_id: PROJECT_ID });
    expect(await loadEngineAssets(PROJECT_ID, "/Elsewhere/X", "/Shoots/A")).toEqual([]);
    expect(await loadEngineAssets("", "/", "/")).toBeNull();
    expect(await loadEngineAssets("missing", "/", "/")).toBeNull();
  });
});

describe("project status", () => {
  it("reads the status and whether the library's disk is full, until the engine says there is room", async () => {
    const replies = [
      engineReply(200, { data: { id: PROJECT_ID, type: "project", attributes: { status: 1, disk_full: true } } }),
      engineReply(500, { errors: [{ status: "500" }] }),
      engineReply(200, { data: { id: PROJECT_ID, type: "project", attributes: { status: 367 } } }),
    ];
    shell = installFakeShell({
      tavo_engine_request: engineRoutes({ [`GET /projects/${PROJECT_ID}`]: () => replies.shift() }),
    });
    expect(engineDiskFull(PROJECT_ID)).toBe(false);
    expect(await getEngineProjectStatus(PROJECT_ID)).toBe(1);
    expect(engineDiskFull(PROJECT_ID)).toBe(true);
    expect(engineDiskFull("another")).toBe(false);
    // A reply that says nothing leaves what was known.
    expect(await getEngineProjectStatus(PROJECT_ID)).toBeNull();
    expect(engineDiskFull(PROJECT_ID)).toBe(true);
    expect(await getEngineProjectStatus(PROJECT_ID)).toBe(367);
    expect(engineDiskFull(PROJECT_ID)).toBe(false);
  });
});

describe("face records", () => {
  const build = () => {
    const map = new Map<string, Record<string, any>>();
    for (const inc of facesDoc.included) {
      const faceId = (inc.relationships as any).face?.data?.id;
      if (faceId) map.set(`${faceId}:${inc.type}`, inc.attributes);
    }
    return buildFaceRecords(PROJECT_ID, facesDoc.included.filter((i) => i.type === "face" && (i.relationships as any).asset.data.id === "aaaa-0001") as any, map);
  };

  it("judges a smiling face with closed eyes as a natural squint", () => {
    const smiling = build().find((f) => f.face_id === "f1")!;
    expect(smiling).toMatchObject({
      eye_status: "squint",
      status_color: "yellow",
      is_blink: false,
      is_wedding_exempt: true,
      exempt_reason: "Cười tít mắt tự nhiên",
      ear_score: 0.21,
      person_id: "pe1",
    });
  });

  it("sorts by main-subject weight and keeps the answer numbering", () => {
    const faces = build();
    expect(faces.map((f) => f.face_id)).toEqual(["f2", "f1"]);
    expect(faces[0]).toMatchObject({ person_label: "Mặt #2", is_main_bride: false, focus_sharpness: 92, user_facing_focus_score: 9 });
    expect(faces[0]!.expression).toBe("smile");
    expect(faces[0]!.looking_down).toBe(true);
    expect(faces[1]!.looking_down).toBeNull();
    expect(faces[0]!.face_crop_url).toBe("http://127.0.0.1:33045/projects/p1/faces/f2/preview");
  });

  it.each([
    [{ eye_icon_color: "Grey" }, {}, "not_in_view", "green"],
    [{}, { closed_eye: 0.5 }, "closed", "red"],
    [{ eye_icon_color: "Orange" }, {}, "squint", "yellow"],
    [{ eye_icon: "Kissing" }, { closed_eye: 0.9 }, "squint", "yellow"],
    [{}, { barely_open: 0.4 }, "squint", "yellow"],
    [{}, {}, "open", "green"],
  ])("face %j with eyes %j is %s (%s)", (attributes, eyes, status, color) => {
    const map = new Map([["x:eye_assessment", eyes as Record<string, any>]]);
    const [face] = buildFaceRecords("p", [{ id: "x", attributes }], map);
    expect(face!.eye_status).toBe(status);
    expect(face!.status_color).toBe(color);
    face!.bbox_norm.forEach((v, i) => expect(v).toBeCloseTo([0.4, 0.25, 0.2, 0.2][i]!, 9));
    expect(face!.person_id).toBe("person_1");
  });

  it.each([
    [undefined, null],
    [{}, null],
    [{ open_smile: 0, closed_smile: 0 }, null],
    [{ open_smile: 0.9, obscured_by_something: 0.5 }, null],
    [{ open_smile: 0.3, open_wide_smile: 0.3, closed_smile: 0.5 }, "big_smile"],
    [{ closed_smile: 0.4, kissing: 0.4 }, "smile"],
    [{ pursed_lips: 0.3, kissing: 0.3, closed_smile: 0.5 }, "neutral"],
  ])("mouth %j gives %s", (mouth, expected) => {
    expect(mouthExpression(mouth as any)).toBe(expected);
  });

  it("loads a project's faces once and refetches empty lists while scanning", async () => {
    let detailed = true;
    shell = installFakeShell({
      tavo_engine_request: (args) => {
        if (args.path.includes("include=faces,eyes")) return detailed ? engineReply(200, facesDoc) : engineReply(500, null);
        if (args.path.includes("include=faces")) return engineReply(200, { data: facesDoc.data, included: facesDoc.included.filter((i) => i.type === "face") });
        if (args.path.startsWith("/assets/aaaa-0003/faces")) return engineReply(200, { data: [{ id: "f7", attributes: {} }], included: [] });
        return engineReply(404, null);
      },
    });
    const all = (await loadProjectFaces(PROJECT_ID))!;
    expect(all.detailed).toBe(true);
    expect([...all.faceAssetIds]).toEqual(["aaaa-0001"]);
    expect(all.byAsset.get("aaaa-0001")!.map((f) => f.face_id)).toEqual(["f2", "f1"]);
    expect(all.byAsset.get("aaaa-0002")).toEqual([]);
    expect(cachedFaces("aaaa-0002")).toEqual([]);

    const before = shell.calls.length;
    expect((await loadAssetFaces(PROJECT_ID, "aaaa-0001")).length).toBe(2);
    expect(shell.calls.length).toBe(before);

    setProjectScanning(PROJECT_ID, true);
    pruneFaceCache();
    expect(cachedFaces("aaaa-0002")).toBeUndefined();
    await loadProjectFaces(PROJECT_ID);
    expect(cachedFaces("aaaa-0002")).toBeUndefined();
    expect((await loadAssetFaces(PROJECT_ID, "aaaa-0003")).map((f) => f.face_id)).toEqual(["f7"]);

    detailed = false;
    clearFaceCache();
    const facesOnly = (await loadProjectFaces(PROJECT_ID))!;
    expect(facesOnly.detailed).toBe(false);
    expect(facesOnly.byAsset.has("aaaa-0001")).toBe(false);
    expect(facesOnly.byAsset.get("aaaa-0003")).toEqual([]);
  });
});

describe("the listing of a project being scanned", () => {
  it("asks what changed since its last reply and answers the whole listing", async () => {
    const asset = (id: string, rating: number) => ({ type: "asset", id, attributes: { path: `/s/${id}.JPG`, rating } });
    const face = { type: "face", id: "f1", relationships: { asset: { data: { type: "asset", id: "a2" } } } };
    const replies: Record<string, unknown> = {
      "": { data: [asset("a1", 0), asset("a2", 0)], included: [face], meta: { complete: true, version: "e.4" } },
      "e.4": { data: [asset("a1", 3)], included: [], meta: { version: "e.9", removed: [] } },
    };
    shell = installFakeShell({
      tavo_engine_request: (args) => {
        const since = /filter%5Bchanged_since%5D=([^&]*)/.exec(args.path);
        if (!since) return engineReply(200, { data: [asset("a1", 3), asset("a2", 0)], included: [face] });
        return engineReply(200, replies[decodeURIComponent(since[1]!)]);
      },
    });
    const paths = () => shell!.callsOf("tavo_engine_request").map((a) => a.path);
    setProjectScanning("p1", true);
    expect((await getProjectListing("p1", "include=faces")).body).toEqual({ data: [asset("a1", 0), asset("a2", 0)], included: [face] });
    const merged = await getProjectListing("p1", "include=faces");
    expect(merged.body).toEqual({ data: [asset("a1", 3), asset("a2", 0)], included: [face] });
    expect(paths()).toEqual([
      "/projects/p1/assets?include=faces&filter%5Bchanged_since%5D=",
      "/projects/p1/assets?include=faces&filter%5Bchanged_since%5D=e.4",
    ]);
    // Once the scan is over the listing is asked whole again.
    setProjectScanning("p1", false);
    expect((await getProjectListing("p1", "include=faces")).body).toEqual(merged.body);
    expect(paths().at(-1)).toBe("/projects/p1/assets?include=faces");
  });
});

describe("two asks of a project's listing at once", () => {
  const asset = (id: string, rating: number) => ({ type: "asset", id, attributes: { path: `/s/${id}.JPG`, rating, file_types: ["JPG"] } });

  it("sends the second after the first is merged, so an older reply never lands over a newer one", async () => {
    // The engine answers each ask of changes when the test lets it; the reply to the first
    // ask is the older one.
    const waiting: { since: string; answer: (body: unknown) => void }[] = [];
    shell = installFakeShell({
      tavo_engine_request: (args) =>
        new Promise((resolve) => {
          const since = decodeURIComponent(/filter%5Bchanged_since%5D=([^&]*)/.exec(args.path)?.[1] ?? "none");
          waiting.push({ since, answer: (body) => resolve(engineReply(200, body)) });
        }),
      get_project_scene_similarities: () => null,
    });
    setProjectScanning("p1", true);
    const first = getProjectListing("p1", "");
    const second = getProjectListing("p1", "");
    await vi.waitFor(() => expect(waiting).toHaveLength(1));
    waiting[0]!.answer({ data: [asset("a1", 0), asset("a2", 0)], included: [], meta: { complete: true, version: "e.4" } });
    expect((await first).body).toEqual({ data: [asset("a1", 0), asset("a2", 0)], included: [] });
    // Only now is the second sent, and it asks what changed since the first reply.
    await vi.waitFor(() => expect(waiting).toHaveLength(2));
    expect(waiting.map((w) => w.since)).toEqual(["", "e.4"]);
    waiting[1]!.answer({ data: [asset("a1", 3)], included: [], meta: { version: "e.9", removed: [] } });
    expect((await second).body).toEqual({ data: [asset("a1", 3), asset("a2", 0)], included: [] });
    setProjectScanning("p1", false);
  });

  it("maps one listing of a project at a time: a long one's slices are never interleaved with another's", async () => {
    const many = (rating: number) => ({
      data: Array.from({ length: 2500 }, (_, i) => asset(`a${i}`, rating)),
      included: [],
    });
    let rating = 1;
    const order: string[] = [];
    shell = installFakeShell({
      tavo_engine_request: () => {
        order.push("asked");
        return engineReply(200, many(rating++));
      },
      get_project_scene_similarities: () => null,
    });
    const open = loadEngineAssets("p1", "/s", "/s").then((list) => (order.push("open mapped"), list));
    const poll = loadEngineAssets("p1", "/s", "/s").then((list) => (order.push("poll mapped"), list));
    const [a, b] = await Promise.all([open, poll]);
    // The poll's listing is asked only once the open's is mapped.
    expect(order).toEqual(["asked", "open mapped", "asked", "poll mapped"]);
    // Each a whole listing of its own: every photo once, with the stars of its own reply.
    for (const [list, stars] of [[a, 1], [b, 2]] as const) {
      expect(list).toHaveLength(2500);
      expect(new Set(list!.map((p) => p.id)).size).toBe(2500);
      expect(list!.every((p) => p.stars === stars)).toBe(true);
    }
  });
});

describe("a scan's polls reading the listing with the records of the poll before", () => {
  // Each poll hands back the record of a photo whose resource did not change; what it reads
  // must still be what a reader making every record afresh reads, whatever the scan did.
  type Step = { kind: "add" | "nameless" | "rate" | "scene" | "move" | "remove"; pick: number; value: number };
  const step = fc.record({
    kind: fc.constantFrom<Step["kind"]>("add", "nameless", "rate", "scene", "move", "remove"),
    pick: fc.nat(),
    value: fc.nat({ max: 6 }),
  });

  it("reads what a fresh reader reads at every step: photos found, named by place, rated, placed, moved, gone", async () => {
    await fc.assert(
      fc.asyncProperty(fc.constantFrom("", "/shoot"), fc.array(fc.tuple(fc.array(step, { maxLength: 5 }), fc.boolean()), { minLength: 1, maxLength: 8 }), async (open, rounds) => {
        const project = new FakeProject();
        let pairs: Record<string, number> | null = null;
        shell?.uninstall();
        shell = installFakeShell({
          tavo_engine_request: (args) => {
            const since = /filter%5Bchanged_since%5D=([^&]*)/.exec(args.path)?.[1];
            return engineReply(200, JSON.parse(JSON.stringify(project.changes(since ? decodeURIComponent(since) : null))));
          },
          get_project_scene_similarities: () => ({ pairSimilarities: pairs, descriptors: {} }),
        });
        clearFaceCache();
        setProjectScanning("p", true);
        const records = new ListingRecords();
        for (const [round, withPairs] of rounds) {
          for (const s of round) {
            const ids = [...project.photos.keys()];
            const id = ids[s.pick % Math.max(1, ids.length)];
            if (s.kind === "add" || !id) project.add(`/shoot/${(s.pick * 7919) % 1000}-${s.value}.JPG`);
            // A photo whose files are recorded before its path is named by its place.
            else if (s.kind === "nameless") project.add("");
            else if (s.kind === "rate") project.change(id, (p) => (p.rating = s.value));
            else if (s.kind === "scene") project.change(id, (p) => (p.scene = s.value % 3 === 0 ? null : s.value));
            else if (s.kind === "move") project.change(id, (p) => (p.path = `/shoot/moved-${s.value}-${s.pick}.JPG`), true);
            else project.remove(id);
          }
          const ids = [...project.photos.keys()].sort();
          pairs = withPairs ? Object.fromEntries(ids.slice(1).map((id, i) => [`${ids[i]}:${id}`, 0.5 + i / 100])) : null;
          const kept = await loadEngineAssets("p", open, open, () => Promise.resolve(), records);
          // The same listing again, every record made afresh.
          const fresh = await loadEngineAssets("p", open, open, () => Promise.resolve());
          expect(kept).toEqual(fresh);
        }
        setProjectScanning("p", false);
      }),
      { numRuns: 60 },
    );
  });

  it("keeps a photo's record the listing's own: what the window keyed lies over a copy", async () => {
    const project = new FakeProject();
    const [a, b] = [project.add("/shoot/A.JPG"), project.add("/shoot/B.JPG")];
    shell = installFakeShell({
      tavo_engine_request: (args) => {
        const since = /filter%5Bchanged_since%5D=([^&]*)/.exec(args.path)?.[1];
        return engineReply(200, JSON.parse(JSON.stringify(project.changes(since ? decodeURIComponent(since) : null))));
      },
      get_project_scene_similarities: () => null,
    });
    setProjectScanning("p", true);
    const records = new ListingRecords();
    const first = (await loadEngineAssets("p", "/shoot", "/shoot", () => Promise.resolve(), records))!;
    // Keyed in the window and not answered yet; B's rating changes in the engine.
    await reloadOwedEngineMetadata();
    oweEngineMetadata("p", a, 4, "");
    project.change(b, (p) => (p.rating = 2));
    const second = (await loadEngineAssets("p", "/shoot", "/shoot", () => Promise.resolve(), records))!;
    expect(second.map((p) => [p.engine_asset_id, p.stars])).toEqual([[a, 4], [b, 2]]);
    expect(second[0]).not.toBe(first[0]);
    expect(second[1]).not.toBe(first[1]);
    // Once nothing is owed, the record the listing had for A reads again, unkeyed.
    await flushOwedEngineMetadata();
    const third = (await loadEngineAssets("p", "/shoot", "/shoot", () => Promise.resolve(), records))!;
    expect(third[0]).toBe(first[0]);
    expect(third[0]!.stars).toBe(0);
    setProjectScanning("p", false);
  });
});

describe("people", () => {
  it("counts distinct assets per person, most photos first, with the display face first", async () => {
    shell = installFakeShell({
      tavo_engine_request: engineRoutes({
        "GET /projects/p1/people": engineReply(200, peopleDoc),
        "GET /projects/p1/assets?include=faces": engineReply(200, peopleFacesDoc),
      }),
    });
    const result = (await loadEnginePeople("p1"))!;
    expect(result.people.map((p) => [p.id, p.name, p.photoCount])).toEqual([
      ["pe1", "Cô dâu", 2],
      ["pe2", "", 1],
    ]);
    expect(result.people[0]!.faceUrls).toEqual([
      "http://127.0.0.1:33045/projects/p1/faces/f9/preview",
      "http://127.0.0.1:33045/projects/p1/faces/f1/preview",
      "http://127.0.0.1:33045/projects/p1/faces/f4/preview",
    ]);
    expect(await loadEnginePeople("other")).toBeNull();
  });
});

describe("engine transport inside the shell", () => {
  it("sends nothing for a cancelled request", async () => {
    shell = installFakeShell({ tavo_engine_request: () => engineReply(200, {}) });
    const controller = new AbortController();
    controller.abort();
    expect(await engineGet("/projects", controller.signal)).toEqual({ ok: false, status: 0, body: null });
    expect(shell.calls).toEqual([]);
  });

  it("stops waiting when cancelled while the desktop still works", async () => {
    let answer: (v: unknown) => void = () => undefined;
    shell = installFakeShell({ tavo_engine_request: () => new Promise((resolve) => (answer = resolve)) });
    const controller = new AbortController();
    const pending = engineGet("/projects/p1/assets", controller.signal);
    controller.abort();
    expect(await pending).toEqual({ ok: false, status: 0, body: null });
    answer(engineReply(200, { data: [] }));
    expect(engineReachability()).toBe("unknown");
  });

  it("shares one check between concurrent callers and checks again after a failure", async () => {
    let fail = false;
    shell = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_request: () => {
        if (fail) throw "Không gửi được yêu cầu tới Tavo Revera Engine: refused";
        return engineReply(200, { data: [] });
      },
    });
    const results = await Promise.all([ensureEngine(), ensureEngine(), ensureEngine()]);
    expect(results).toEqual([true, true, true]);
    expect(shell.callsOf("ensure_tavo_engine_running").length).toBe(1);
    expect(await ensureEngine()).toBe(true);
    expect(shell.callsOf("ensure_tavo_engine_running").length).toBe(1);

    fail = true;
    await expect(engineGet("/projects/x")).rejects.toBe("Không gửi được yêu cầu tới Tavo Revera Engine: refused");
    expect(engineReachability()).toBe("unreachable");
    expect(await ensureEngine()).toBe(false);
    expect(shell.callsOf("ensure_tavo_engine_running").length).toBe(2);
    fail = false;
    expect(await ensureEngine()).toBe(true);
    expect(shell.callsOf("ensure_tavo_engine_running").length).toBe(3);
  });

  it("writes stars and labels as one metadata resource and gives up after 8000 ms", async () => {
    vi.useFakeTimers();
    let answer: (value: unknown) => void = () => undefined;
    shell = installFakeShell({ tavo_engine_request: () => new Promise((resolve) => (answer = resolve)) });
    const pending = patchEngineMetadata("p1", "a1", 0, "None");
    await vi.advanceTimersByTimeAsync(7999);
    answer(engineReply(200, {}));
    expect(await pending).toBe(true);
    expect(shell.callsOf("tavo_engine_request")[0]).toEqual({
      method: "PATCH",
      path: "/projects/p1/metadata",
      body: { data: [{ id: "a1", type: "metadata", attributes: { rating: "0", label: "" } }] },
    });

    const slow = patchEngineMetadata("p1", "a1", 5, "Green");
    await vi.advanceTimersByTimeAsync(8000);
    expect(await slow).toBe(false);
    answer(engineReply(500, {}));
    expect(shell.callsOf("tavo_engine_request")[1]!.body.data[0].attributes).toEqual({ rating: "5", label: "Green" });

    expect(await patchEngineMetadata("p1", "a1", undefined, undefined)).toBe(true);
    expect(await patchEngineMetadata("", "a1", 1, "Red")).toBe(false);
    expect(shell.calls.length).toBe(2);
  });
});

/** A page's storage that outlives the page: what a reopened window reads. */
function fakeStorage(): Storage {
  const items = new Map<string, string>();
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    getItem: (key: string) => items.get(key) ?? null,
    key: (i: number) => [...items.keys()][i] ?? null,
    removeItem: (key: string) => void items.delete(key),
    setItem: (key: string, value: string) => void items.set(key, String(value)),
  };
}

describe("stars and labels owed to the engine", () => {
  const OWED = "tavo_engine_metadata_owed_v1";
  let storage: Storage;
  // The desktop's record on its disk, as the commands keep it; and the order of what the
  // page asked of the desktop (stores of the record and sends to the engine).
  let file: Record<string, any> | null;
  let order: string[];
  beforeEach(() => {
    storage = fakeStorage();
    vi.stubGlobal("localStorage", storage);
    file = null;
    order = [];
    reloadOwedEngineMetadata();
  });

  const recordCommands = {
    load_owed_engine_sends: () => file ?? {},
    store_owed_engine_sends: (args: Record<string, any>) => {
      const owed = args.owed as Record<string, any>;
      file = Object.keys(owed).length ? JSON.parse(JSON.stringify(owed)) : null;
      order.push(`store ${Object.keys(owed).sort().join(",")}`);
      return null;
    },
  };

  function engineThat(answer: () => number) {
    return installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_starts: () => ({ starts: 1, last_start_ms: 1 }),
      tavo_engine_request: (args) => {
        if (args.method !== "PATCH") return engineReply(200, { data: [] });
        order.push(`send ${args.body.data[0].id}`);
        const status = answer();
        if (status === 0) throw "Không gửi được yêu cầu tới Tavo Revera Engine: refused";
        return engineReply(status, {});
      },
      ...recordCommands,
    });
  }

  const sentTo = (fake: FakeShell) =>
    fake.callsOf("tavo_engine_request").filter((c) => c.method === "PATCH").map((c) => [c.body.data[0].id, c.body.data[0].attributes]);

  it("records on the desktop's disk before sending, sends again until the engine answers, and owes only a photo's last values", async () => {
    vi.useFakeTimers();
    let status = 0;
    shell = engineThat(() => status);
    await oweEngineMetadata("p1", "a1", 3, "Red");
    expect(await owedEngineMetadata()).toEqual(["a1"]);
    expect(file!.a1).toMatchObject({ projectId: "p1", stars: 3, colorLabel: "Red" });
    // Recorded before its first send; nothing of it in the web view's storage.
    expect(order.slice(0, 2)).toEqual(["store a1", "send a1"]);
    expect(storage.getItem(OWED)).toBeNull();
    // Keyed again while the engine is away: the photo now owes its new values only.
    await oweEngineMetadata("p1", "a1", 4, "None");
    await oweEngineMetadata("p1", "a2", 2, "Green");
    await vi.advanceTimersByTimeAsync(2000);
    expect((await owedEngineMetadata()).sort()).toEqual(["a1", "a2"]);
    const failedSends = sentTo(shell).length;
    expect(failedSends).toBeGreaterThan(2);

    status = 200;
    await vi.advanceTimersByTimeAsync(20000);
    expect(await owedEngineMetadata()).toEqual([]);
    expect(file).toBeNull();
    // Labels as the files spell them.
    expect(sentTo(shell).slice(failedSends)).toEqual([
      ["a1", { rating: "4", label: "" }],
      ["a2", { rating: "2", label: "Green" }],
    ]);
    // Nothing owed, nothing sent again.
    await vi.advanceTimersByTimeAsync(60000);
    expect(sentTo(shell).length).toBe(failedSends + 2);
  });

  it("sends what a closed window still owed when the page opens again", async () => {
    let status = 0;
    shell = engineThat(() => status);
    await oweEngineMetadata("p1", "a7", 5, "Yellow");
    expect(await owedEngineMetadata()).toEqual(["a7"]);
    // The window closes; its page opens again with the record the desktop kept.
    reloadOwedEngineMetadata();
    status = 200;
    await flushOwedEngineMetadata();
    expect(sentTo(shell).at(-1)).toEqual(["a7", { rating: "5", label: "Yellow" }]);
    expect(await owedEngineMetadata()).toEqual([]);
    expect(file).toBeNull();
  });

  it("moves what an older window left in the web view's storage into the desktop's record", async () => {
    storage.setItem(OWED, JSON.stringify({ a9: { projectId: "p1", assetId: "a9", stars: 2, colorLabel: "Blue", seq: 4 } }));
    file = { a8: { projectId: "p1", assetId: "a8", stars: 1, seq: 1 } };
    let status = 0;
    shell = engineThat(() => status);
    expect((await owedEngineMetadata()).sort()).toEqual(["a8", "a9"]);
    await vi.waitFor(() => expect(storage.getItem(OWED)).toBeNull());
    expect(Object.keys(file!).sort()).toEqual(["a8", "a9"]);
    status = 200;
    await flushOwedEngineMetadata();
    expect(sentTo(shell).map(([id]) => id)).toEqual(["a8", "a9"]);
    expect(file).toBeNull();
  });

  it.each([
    [200, []],
    [207, []],
    [400, []],
    [404, []],
    [500, ["a1"]],
    [507, ["a1"]],
    [0, ["a1"]],
  ])("an answer of %d leaves owed %j", async (answer, owed) => {
    shell = engineThat(() => answer);
    await oweEngineMetadata("p1", "a1", 1, "Red");
    expect(await owedEngineMetadata()).toEqual(owed);
  });

  it("lays what the engine still owes over the listing's copy of the photo", async () => {
    let status = 0;
    shell = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_starts: () => ({ starts: 1, last_start_ms: 1 }),
      tavo_engine_request: (args) => {
        if (args.method === "PATCH") {
          if (status === 0) throw "refused";
          return engineReply(status, {});
        }
        // The engine's copies, from before the window's keys reached it.
        return engineReply(200, {
          data: ["a1", "a2"].map((id) => ({ type: "asset", id, attributes: { path: `/s/${id}.JPG`, file_types: ["JPG"], rating: 1, color: "blue" } })),
          included: [],
        });
      },
      get_project_scene_similarities: () => null,
    });
    await oweEngineMetadata("p1", "a1", 4, "None");
    const list = (await loadEngineAssets("p1", "/s", "/s"))!;
    expect(list.map((p) => [p.id, p.stars, p.color_label])).toEqual([
      ["a1.JPG", 4, "None"],
      ["a2.JPG", 1, "Blue"],
    ]);
  });

  it("tells whether a listing asked at a time may not hold the window's last values of a photo", async () => {
    vi.useFakeTimers({ now: 10_000 });
    let status = 200;
    shell = engineThat(() => status);
    await oweEngineMetadata("p1", "answered", 3, "Red");
    status = 0;
    await oweEngineMetadata("p1", "owed", 2, "Red");
    vi.setSystemTime(20_000);
    const cases: [string, number, boolean][] = [
      // Still owed: no listing holds it yet.
      ["owed", 30_000, true],
      // Answered at 10 s: a listing asked before then is older, one asked after holds it.
      ["answered", 9_000, true],
      ["answered", 10_000, true],
      ["answered", 11_000, false],
      // Never keyed in this window.
      ["other", 0, false],
      ["", 0, false],
    ];
    expect(cases.map(([id, askedAt]) => engineMetadataNewerThan(id, askedAt))).toEqual(cases.map(([, , newer]) => newer));
  });

  it("says once that the desktop started the engine again, until the notice is dismissed", async () => {
    let starts = { starts: 1, last_start_ms: 1000 };
    shell = installFakeShell({
      ensure_tavo_engine_running: () => null,
      tavo_engine_starts: () => starts,
      tavo_engine_request: () => engineReply(200, { data: [] }),
    });
    const told: number[] = [];
    const stop = watchEngineRestarts((at) => told.push(at));
    expect(await ensureEngine()).toBe(true);
    expect(told).toEqual([]);
    starts = { starts: 2, last_start_ms: 5000 };
    resetEngineReachability();
    expect(await ensureEngine()).toBe(true);
    expect(told).toEqual([5000]);
    dismissEngineRestart();
    expect(told).toEqual([5000, 0]);
    resetEngineReachability();
    expect(await ensureEngine()).toBe(true);
    expect(told).toEqual([5000, 0]);
    starts = { starts: 3, last_start_ms: 9000 };
    resetEngineReachability();
    expect(await ensureEngine()).toBe(true);
    expect(told).toEqual([5000, 0, 9000]);
    stop();
  });
});

describe("engine transport in the web preview", () => {
  beforeEach(() => resetEngineReachability());

  it("reads bodies of successful replies only and marks a refused connection", async () => {
    const fetchMock = vi.fn(async (url: string) => {
      if (url.endsWith("/ok")) return new Response('{"data":[1]}', { status: 200 });
      if (url.endsWith("/bad")) return new Response('{"errors":[]}', { status: 500 });
      if (url.endsWith("/text")) return new Response("not json", { status: 200 });
      throw new TypeError("Failed to fetch");
    });
    vi.stubGlobal("fetch", fetchMock);
    expect(await engineGet("/ok")).toEqual({ ok: true, status: 200, body: { data: [1] } });
    expect(await engineGet("/bad")).toEqual({ ok: false, status: 500, body: null });
    expect(await engineGet("/text")).toEqual({ ok: true, status: 200, body: null });
    expect(fetchMock.mock.calls[0]![0]).toBe("http://127.0.0.1:33045/ok");
    await expect(engineGet("/down")).rejects.toThrow("Failed to fetch");
    expect(engineReachability()).toBe("unreachable");
  });

  it("sends documents as JSON:API and reads error bodies", async () => {
    const fetchMock = vi.fn(async () => new Response('{"errors":[{"status":"409"}]}', { status: 409 }));
    vi.stubGlobal("fetch", fetchMock);
    const reply = await engineSend("POST", "/projects", { data: { id: "x" } });
    expect(reply).toEqual({ ok: false, status: 409, body: { errors: [{ status: "409" }] } });
    const init = (fetchMock.mock.calls[0] as any)[1];
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/vnd.api+json" });
    expect(JSON.parse(init.body)).toEqual({ data: { id: "x" } });
  });

  it("probes the engine with a time-out", async () => {
    vi.useFakeTimers();
    vi.stubGlobal(
      "fetch",
      vi.fn((_url: string, init: RequestInit) => new Promise((_, reject) => init.signal!.addEventListener("abort", () => reject(new Error("aborted"))))),
    );
    const check = ensureEngine();
    await vi.advanceTimersByTimeAsync(4000);
    expect(await check).toBe(false);
  });
});
