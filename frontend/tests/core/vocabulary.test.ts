// @vitest-environment node
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import {
  aiTier,
  cameraFacet,
  clearFilterSection,
  dateFacet,
  defaultCullFilters,
  expressionSet,
  eyeState,
  facetCounts,
  focusIssue,
  focusLevel,
  hasActiveFilters,
  hasLocalPhotos,
  lookDownState,
  onePerPair,
  passesRawJpeg,
  photoPassesFilters,
  pickState,
  ratedScenes,
  rawJpegPartners,
  withPartners,
  type CullFilters,
} from "../../src/core/vocabulary";
import { compareCapture, groupBaseScenes, naturalCompare, photoSimilarity, regroupScenes, sortPhotos } from "../../src/core/scenes";
import type { Photo, PhotoList } from "../../src/core/types";

const photo = (id: string, extra: Partial<Photo> = {}): Photo => ({ id, file_name: id, ...extra });

describe("classifiers", () => {
  it.each([
    [{ distill_result: "undesirable", distill_rank: 0 }, "undesirable"],
    [{ distill_result: "best" }, "best"],
    [{ distill_rank: 0, _scene_member_count: 1 }, "average"],
    [{ distill_rank: 0 }, "best"],
    [{ distill_rank: 0, distill_result: "potential", _scene_member_count: 1 }, "best"],
    [{ distill_result: "unlikely" }, "below"],
    [{ distill_result: "potential", distill_rank: 2 }, "above"],
    [{}, "average"],
  ])("tier of %j is %s", (extra, tier) => {
    expect(aiTier(photo("a", extra as Partial<Photo>))).toBe(tier);
  });

  it.each([
    [[], "none"],
    [[{ eye_status: "not_in_view" }], "none"],
    [[{ eye_status: "open" }], "open"],
    [[{ eye_status: "closed", is_blink: true, is_wedding_exempt: true }], "squint"],
    [[{ eye_status: "open" }, { eye_status: "closed" }], "closed"],
    [[{ status_color: "red" }], "closed"],
    [[{ status_color: "yellow" }], "squint"],
  ])("eyes of %j are %s", (faces, state) => {
    expect(eyeState(photo("a", { faces: faces as any }))).toBe(state);
  });

  const face = (x: number, extra: Record<string, unknown> = {}) => ({ bbox_norm: [x, 0.2, 0.1, 0.1], ...extra });

  it.each([
    ["no faces", [], ["none"]],
    ["scores by threshold", [face(0, { smile_score: 0.7 }), face(0.5, { smile_score: 0.35 }), face(0.9, { smile_score: 0.1 })], ["big_smile", "smile", "neutral"]],
    ["named expressions", [face(0, { expression: "open_smile" }), face(0.5, { expression: "closed_smile" })], ["big_smile", "smile"]],
    ["kiss with a face 0.5 widths away", [face(0, { kiss_score: 0.3 }), face(0.15)], ["none"]],
    ["kiss with a face 0.2 widths away", [face(0, { kiss_score: 0.3 }), face(0.12)], ["kiss"]],
    ["a lone kissing face", [face(0, { expression: "kissing" })], ["none"]],
    ["kissing eye icon next to a neutral face", [face(0, { eye_icon: "Kissing (eyes closed)" }), face(0.1, { expression: "neutral" })], ["neutral", "kiss"]],
  ])("expressions: %s", (_name, faces, expected) => {
    expect([...expressionSet(photo("a", { faces: faces as any }))]).toEqual(expected);
  });

  it.each([
    [{}, "unmeasured"],
    [{ focus_issue: " camera_shake " }, "camera_shake"],
    [{ focus_issue: "blurry", green_sharpness: 80 }, "sharp"],
    [{ green_sharpness: 0, focus_score: 5.4 }, "soft"],
    [{ green_sharpness: 0, focus_score: 0 }, "unmeasured"],
    [{ green_sharpness: 71.9 }, "soft"],
    [{ focus_score: 6 }, "sharp"],
  ])("focus issue of %j is %s", (extra, issue) => {
    expect(focusIssue(photo("a", extra as Partial<Photo>))).toBe(issue);
  });

  it("reads levels, flags, looking down and facets", () => {
    expect(focusLevel(photo("a", { focus_score: 6.6 }))).toBe(7);
    expect(focusLevel(photo("a", { focus_score: 14 }))).toBe(10);
    expect(focusLevel(photo("a", { focus_score: 0 }))).toBeNull();
    expect([1, -1, 0].map((f) => pickState(photo("a", { pick_flag: f })))).toEqual(["picked", "rejected", "unflagged"]);
    expect(lookDownState(photo("a", { faces: [{ looking_down: false }, { looking_down: null as any }] }))).toBe("level");
    expect(lookDownState(photo("a", { faces: [{ looking_down: 1 as any }] }))).toBe("down");
    expect(lookDownState(photo("a", { faces: [{}] }))).toBe("none");
    expect(cameraFacet(photo("a", { camera_make: "Sony", camera_model: "ILCE-7M4" }))).toBe("Sony ILCE-7M4");
    expect(cameraFacet(photo("a"))).toBe("—");
    expect(dateFacet(photo("a", { capture_timestamp_ms: Date.UTC(2026, 0, 5, 23, 59) }))).toBe("2026-01-05");
    expect(facetCounts([photo("a", { lens_model: "B" }), photo("b", { lens_model: "A" }), photo("c", { lens_model: "B" })], (p) => p.lens_model!)).toEqual([
      { value: "A", count: 1 },
      { value: "B", count: 2 },
    ]);
    expect([...ratedScenes([photo("a", { stars: 2, burst_group_id: 3 }), photo("b", { stars: 0, burst_group_id: 4 }), photo("c", { stars: 1 })])]).toEqual([3, 1]);
  });
});

describe("cull filters", () => {
  const filters = (extra: Partial<CullFilters>): CullFilters => ({ ...defaultCullFilters(), ...extra });
  const passes = (p: Photo, f: Partial<CullFilters>, people: Map<string, Set<string>> | null = null) =>
    photoPassesFilters(p, filters(f), people, ratedScenes([p]), "/S", null);

  it.each([
    ["level 7 above, score 6.6", { focusLevel: 7, focusMode: "above" as const }, { focus_score: 6.6 }, true],
    ["level 7 above, score 5", { focusLevel: 7, focusMode: "above" as const }, { focus_score: 5 }, false],
    ["level 7 above, unscored", { focusLevel: 7, focusMode: "above" as const }, {}, false],
    ["level 7 above, unscored included", { focusLevel: 7, focusIncludeUnscored: true }, {}, true],
    ["level 5 below, score 6", { focusLevel: 5, focusMode: "below" as const }, { focus_score: 6 }, false],
    ["level 6 exact, score 6.2", { focusLevel: 6, focusMode: "exact" as const }, { focus_score: 6.2 }, true],
    ["stars 0 of unrated", { stars: [0] }, {}, true],
    ["stars 3 of unrated", { stars: [3] }, {}, false],
    ["colour None", { colors: ["None"] }, { color_label: "None" }, true],
    ["colour Red", { colors: ["Red"] }, { color_label: "Green" }, false],
    ["picked", { flags: ["picked"] }, { pick_flag: 1 }, true],
    ["rated scene", { sceneRating: ["unrated"] }, { stars: 2 }, false],
    ["ai best", { ai: ["best"] }, { distill_result: "best" }, true],
    ["suggestion none", { aiSuggest: ["none"] }, {}, true],
    ["exposure", { exposure: ["over"] }, { exposure_status: "under" }, false],
    ["subfolder", { subfolder: ["Ceremony"] }, { file_path: "/S/Ceremony/a.jpg" }, true],
    ["date facet", { date: ["—"] }, {}, true],
  ])("%s", (_name, f, extra, expected) => {
    expect(passes(photo("a", extra as Partial<Photo>), f as Partial<CullFilters>)).toBe(expected);
  });

  it("filters people only with an index", () => {
    const people = new Map([["pe1", new Set(["asset-1"])]]);
    expect(passes(photo("a", { engine_asset_id: "asset-1" }), { people: ["pe1"] }, people)).toBe(true);
    expect(passes(photo("b", { engine_asset_id: "asset-2" }), { people: ["pe1"] }, people)).toBe(false);
    expect(passes(photo("c"), { people: ["pe1"] }, null)).toBe(true);
  });

  it("tells active filters and clears sections", () => {
    const f = filters({ focusLevel: 3, focusMode: "below", focusIssues: ["soft"], eyes: ["open"] });
    expect(hasActiveFilters(defaultCullFilters(), [])).toBe(false);
    expect(hasActiveFilters(defaultCullFilters(), ["0001"])).toBe(true);
    expect(hasActiveFilters(f)).toBe(true);
    clearFilterSection(f, "focus");
    expect([f.focusLevel, f.focusMode, f.focusIssues]).toEqual([0, "above", []]);
    clearFilterSection(f, "eyes");
    expect(f.eyes).toEqual([]);
    expect(hasActiveFilters(f)).toBe(false);
  });
});

describe("RAW+JPEG pairs", () => {
  const raw = (id: string, folder = "/S", extra: Partial<Photo> = {}) =>
    photo(id, { file_name: `${id}.NEF`, file_path: `${folder}/${id}.NEF`, stem: id, is_raw: true, ...extra, id: `${folder}/${id}.NEF` });
  const jpg = (id: string, folder = "/S", extra: Partial<Photo> = {}) =>
    photo(id, { file_name: `${id}.JPG`, file_path: `${folder}/${id}.JPG`, stem: id, ext: "JPG", ...extra, id: `${folder}/${id}.JPG` });

  it("pairs exactly one RAW with exactly one JPEG of a stem in one folder", () => {
    const list = [raw("A"), jpg("A"), raw("B"), jpg("B", "/T"), raw("C"), jpg("C"), jpg("C", "/S", { id: "/S/c.jpeg", file_name: "C.jpeg", ext: "jpeg" })];
    const partners = rawJpegPartners(list);
    expect(partners.get("/S/A.NEF")?.id).toBe("/S/A.JPG");
    expect(partners.get("/S/A.JPG")?.id).toBe("/S/A.NEF");
    expect(partners.has("/S/B.NEF")).toBe(false);
    expect(partners.has("/S/C.NEF")).toBe(false);
    expect(rawJpegPartners(list)).toBe(partners);
    expect(hasLocalPhotos(list)).toBe(true);
    expect(hasLocalPhotos([photo("x", { engine_asset_id: "e" })])).toBe(false);
  });

  it.each([
    ["preferRaw", [true, false, true]],
    ["preferJpg", [false, true, true]],
    ["unpaired", [false, false, true]],
    ["all", [true, true, true]],
  ])("mode %s", (mode, expected) => {
    const list = [raw("A"), jpg("A"), raw("Z")];
    const partners = rawJpegPartners(list);
    expect(list.map((p) => passesRawJpeg(p, mode, partners))).toEqual(expected);
  });

  it("keeps one photo per pair, preferring a manual rating, then the RAW", () => {
    const rated = jpg("A", "/S", { rating_source: "manual" });
    const list = [raw("A"), rated, raw("B"), jpg("B"), jpg("Solo")];
    const partners = rawJpegPartners(list);
    expect(onePerPair(list, partners).map((p) => p.id)).toEqual(["/S/A.JPG", "/S/B.NEF", "/S/Solo.JPG"]);
    expect(onePerPair([list[3]!], partners).map((p) => p.id)).toEqual(["/S/B.JPG"]);
    expect(onePerPair([list[3]!, list[2]!], partners).map((p) => p.id)).toEqual(["/S/B.NEF"]);
    expect(withPartners([list[0]!, list[4]!], partners).map((p) => p.id)).toEqual(["/S/A.NEF", "/S/A.JPG", "/S/Solo.JPG"]);
  });
});

describe("orders", () => {
  it("compares natural names and capture times", () => {
    expect(["IMG_10", "IMG_9", "IMG_010", "img_1"].sort(naturalCompare)).toEqual(["IMG_9", "IMG_10", "IMG_010", "img_1"]);
    const timed = photo("b", { capture_timestamp_ms: 5 });
    expect(compareCapture(timed, photo("a"))).toBeLessThan(0);
    expect(compareCapture(photo("a2"), photo("a10"))).toBeLessThan(0);
  });

  it("orders names as reading them piece by piece does, for any names", () => {
    // The reading the order is defined by: runs of digits and of other characters, numbers
    // by value and then by their zeros, the rest as text.
    const byPieces = (a: string, b: string): number => {
      const ra = a.match(/\d+|\D+/g) ?? [];
      const rb = b.match(/\d+|\D+/g) ?? [];
      for (let i = 0; i < Math.min(ra.length, rb.length); i++) {
        const x = ra[i]!;
        const y = rb[i]!;
        if (x === y) continue;
        if (/^\d/.test(x) && /^\d/.test(y)) {
          const nx = x.replace(/^0+/, "");
          const ny = y.replace(/^0+/, "");
          if (nx.length !== ny.length) return nx.length - ny.length;
          if (nx !== ny) return nx < ny ? -1 : 1;
          if (x.length !== y.length) return x.length - y.length;
          continue;
        }
        return x < y ? -1 : 1;
      }
      return ra.length - rb.length;
    };
    const name = fc.string({ unit: fc.constantFrom("0", "0", "1", "9", "a", "B", "_", ".", "é", "\u{1F4F7}"), maxLength: 12 });
    fc.assert(fc.property(name, name, (a, b) => naturalCompare(a, b) === byPieces(a, b)), { numRuns: 5000 });
    for (const [a, b] of [["", ""], ["", "0"], ["IMG_0009", "IMG_9"], ["00", "0"], ["a1b", "a1"], ["DSC_1000.JPG", "DSC_999.JPG"]] as const) {
      expect(naturalCompare(a, b)).toBe(byPieces(a, b));
      expect(naturalCompare(b, a)).toBe(byPieces(b, a));
    }
  });

  it("keeps scenes together and ranks with the 999 rule", () => {
    const list = [
      photo("a", { capture_timestamp_ms: 1000, burst_group_id: 1, distill_rank: 1 }),
      photo("b", { capture_timestamp_ms: 2000, burst_group_id: 1, distill_rank: 0 }),
      photo("c", { capture_timestamp_ms: 3000, burst_group_id: 1 }),
      photo("d", { capture_timestamp_ms: 4000, burst_group_id: 2, distill_rank: 0 }),
    ];
    expect(sortPhotos(list, "scene_rank").map((p) => p.id)).toEqual(["b", "a", "c", "d"]);
    expect(sortPhotos(list, "scene_rank", "desc").map((p) => p.id)).toEqual(["d", "c", "a", "b"]);
    expect(sortPhotos(list, "capture", "desc").map((p) => p.id)).toEqual(["d", "c", "b", "a"]);
    expect(sortPhotos(list, "filename", "desc").map((p) => p.id)).toEqual(["d", "c", "b", "a"]);
    expect(list.map((p) => p.id)).toEqual(["a", "b", "c", "d"]);
  });
});

describe("scene grouping", () => {
  const at = (id: string, seconds: number | null, extra: Partial<Photo> = {}) =>
    photo(id, { file_path: `/S/${id}.jpg`, capture_timestamp_ms: seconds === null ? 0 : 1_700_000_000_000 + seconds * 1000, ...extra });

  it.each([
    [4.5, [1, 1]],
    [4.6, [1, 2]],
  ])("base grouping: %s s apart gives scenes %j", (gap, scenes) => {
    const list: PhotoList = [at("a", 0), at("b", gap)];
    groupBaseScenes(list);
    expect(list.map((p) => p.burst_group_id)).toEqual(scenes);
  });

  it("base grouping follows engine scenes, splits photos without time and numbers bins", () => {
    const list: PhotoList = [
      at("a", 0, { raw_scene_id: 1, distill_rank: 0, is_burst_hero: true }),
      at("b", 1, { raw_scene_id: 2 }),
      at("c", 2),
      at("d", null),
      at("e", 100),
      at("f", 101),
    ];
    groupBaseScenes(list);
    expect(list.map((p) => [p.id, p.burst_group_id])).toEqual([
      ["a", 1],
      ["b", 2],
      ["c", 3],
      ["e", 4],
      ["f", 4],
      ["d", 5],
    ]);
    expect(list.map((p) => p.quick_bin)).toEqual([1, 2, 3, 4, 4, 1]);
    expect(list[0]).toMatchObject({ _base_scene_group: 1, _base_is_burst_hero: true, _base_distill_rank: 0 });
  });

  const similar = (ab: number, bc: number, ac: number): PhotoList => {
    const list: PhotoList = ["A", "B", "C"].map((id, i) => at(id, i * 60, { engine_asset_id: `as-${id}`, camera_model: "ILCE-7M4" }));
    list._pairSimilarities = { "asA:asB": ab, "asB:asC": bc, "asA:asC": ac };
    return list;
  };

  it.each([
    ["A–B 0.80, B–C 0.60", similar(0.8, 0.6, 0.1), [["A", "B"], ["C"]], 1, 1],
    ["bridge A–C 0.78", similar(0.5, 0.6, 0.78), [["A", "B", "C"]], 1, 0],
    ["no bridge at A–C 0.70", similar(0.5, 0.6, 0.7), [["A"], ["B"], ["C"]], 0, 3],
  ])("regrouping by similarity at 75: %s", (_name, list, scenes, groups, ungrouped) => {
    const stats = regroupScenes(list, { similarity: 75 });
    const byScene = new Map<number, string[]>();
    for (const p of list) byScene.set(p.burst_group_id!, [...(byScene.get(p.burst_group_id!) ?? []), p.id]);
    expect([...byScene.values()]).toEqual(scenes);
    expect(stats).toMatchObject({ groupCount: groups, ungroupedCount: ungrouped, pairCount: 2, timeFallbackPairs: 0 });
  });

  it("does not bridge across different cameras", () => {
    const list = similar(0.5, 0.6, 0.78);
    list[2]!.camera_model = "Z 9";
    regroupScenes(list, { similarity: 75 });
    expect(new Set(list.map((p) => p.burst_group_id)).size).toBe(3);
  });

  it("falls back to time, then to engine scenes, and counts both", () => {
    const list: PhotoList = [at("a", 0), at("b", 5), at("c", 30), at("d", null, { raw_scene_id: 4 }), at("e", null, { raw_scene_id: 4 })];
    const stats = regroupScenes(list, { mode: "similarity", maxGapSec: 10 });
    const scenes = list.map((p) => [p.id, p.burst_group_id]);
    expect(scenes).toEqual([
      ["a", 1],
      ["b", 1],
      ["c", 2],
      ["d", 3],
      ["e", 3],
    ]);
    expect(stats).toEqual({ groupCount: 2, ungroupedCount: 1, timeFallbackPairs: 4, engineScenePairs: 2, pairCount: 4 });
  });

  it("ranks scenes by engine rank, by score with a hero bonus, or not at all", () => {
    const engine: PhotoList = [
      at("a", 0, { raw_scene_id: 9, distill_rank: 1 }),
      at("b", 1, { raw_scene_id: 9, distill_rank: 0 }),
    ];
    regroupScenes(engine, { maxGapSec: 10, mode: "time" });
    expect(engine.map((p) => [p.id, p.distill_rank, p.is_burst_hero])).toEqual([
      ["a", 1, false],
      ["b", 0, true],
    ]);

    const scored: PhotoList = [
      at("a", 0, { overall_cull_score: 0.7 }),
      at("b", 1, { overall_cull_score: 0.65, is_burst_hero: true, distill_rank: 3 }),
      at("c", 2, { overall_cull_score: 0.2 }),
    ];
    regroupScenes(scored, { mode: "time" });
    expect(scored.map((p) => p.distill_rank)).toEqual([1, 0, 2]);

    const unscored: PhotoList = [at("a", 0), at("b", 1), at("c", 100)];
    regroupScenes(unscored, { mode: "time" });
    expect(unscored.map((p) => [p.distill_rank, p.is_burst_hero, p._scene_member_count])).toEqual([
      [null, true, 2],
      [null, false, 2],
      [null, false, 1],
    ]);
  });

  it("makes every photo its own scene when grouping is off", () => {
    const list: PhotoList = [at("a", 0), at("b", 1)];
    const stats = regroupScenes(list, { enabled: false });
    expect(list.map((p) => p.burst_group_id)).toEqual([1, 2]);
    expect(stats.ungroupedCount).toBe(2);
    expect(regroupScenes([] as PhotoList)).toEqual({ groupCount: 0, ungroupedCount: 0, timeFallbackPairs: 0, engineScenePairs: 0, pairCount: 0 });
  });

  it("looks similarities up in both orders and spellings, then in the windows", () => {
    const list: PhotoList = [photo("a", { engine_asset_id: "x-1" }), photo("b", { engine_asset_id: "y-2", window_visual_sims: { x1: 0.4 } })];
    list._pairSimilarities = { "y-2:x-1": 0.9 };
    expect(photoSimilarity(list, list[0]!, list[1]!)).toBe(0.9);
    list._pairSimilarities = {};
    expect(photoSimilarity(list, list[0]!, list[1]!)).toBe(0.4);
    expect(photoSimilarity(list, list[0]!, photo("c"))).toBeNull();
  });
});
