// Random documents and texts fed to every reader of outside data: engine answers, desktop
// answers, event payloads and stored values. None may throw past its documented answer.

import { afterEach, describe, expect, it } from "vitest";
import fc from "fast-check";
import { loadEngineAssets, loadEnginePeople, loadProjectFaces, parseCaptureTime, resetEngineReachability, clearFaceCache } from "../../src/engine/engine";
import { loadProjectList } from "../../src/engine/projects";
import { loadPersistedUiState } from "../../src/core/storage";
import { regroupScenes, sortPhotos } from "../../src/core/scenes";
import { photoPassesFilters, defaultCullFilters, rawJpegPartners } from "../../src/core/vocabulary";
import { clearExifOrientation, dataUrlToBlob } from "../../src/media/decodeCore";
import { installFakeShell, type FakeShell } from "../support/fakeShell";
import type { Photo, PhotoList } from "../../src/core/types";
import { createFolderFlow } from "../../src/app/folderFlow";
import { newPhotosOf, photoPathKey } from "../../src/engine/folderList";
import { createAppState } from "../../src/core/state";

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
  resetEngineReachability();
  clearFaceCache();
  localStorage.clear();
});

const resource = fc.record(
  {
    id: fc.oneof(fc.string({ maxLength: 6 }), fc.integer(), fc.constant(null)),
    type: fc.constantFrom("asset", "scene", "face", "eye_assessment", "mouth_assessment", "focus_assessment", "person", "project", "x"),
    attributes: fc.oneof(fc.constant(null), fc.dictionary(fc.constantFrom("path", "file_types", "width", "rotation", "capture_time", "label", "background", "xmin", "main", "name", "shoot_type", "asset_count", "display_face_id"), fc.jsonValue())),
    relationships: fc.dictionary(
      fc.constantFrom("asset", "face", "person", "scene"),
      fc.oneof(fc.constant(null), fc.record({ data: fc.oneof(fc.constant(null), fc.record({ id: fc.oneof(fc.string({ maxLength: 6 }), fc.integer()) })) })),
    ),
  },
  { requiredKeys: [] },
);
const documentBody = fc.oneof(fc.jsonValue(), fc.record({ data: fc.oneof(fc.array(resource, { maxLength: 8 }), resource, fc.jsonValue()), included: fc.oneof(fc.array(resource, { maxLength: 8 }), fc.jsonValue()) }, { requiredKeys: [] }));
const reply = fc.record({ status: fc.oneof(fc.constantFrom(200, 204, 404, 500), fc.integer(), fc.constant("200")), body: documentBody }, { requiredKeys: [] });

describe("readers of outside data", () => {
  it("turn any engine answer into records or their empty answers", async () => {
    await fc.assert(
      fc.asyncProperty(reply, fc.jsonValue(), async (answer, similarities) => {
        shell?.uninstall();
        resetEngineReachability();
        shell = installFakeShell({
          ensure_tavo_engine_running: () => null,
          tavo_engine_request: () => answer,
          get_project_scene_similarities: () => similarities,
          get_projects: () => (answer as any).body,
        });
        const assets = await loadEngineAssets("p", "/S", "/S");
        expect(assets === null || Array.isArray(assets)).toBe(true);
        const faces = await loadProjectFaces("p");
        expect(faces === null || faces.byAsset instanceof Map).toBe(true);
        const people = await loadEnginePeople("p");
        expect(people === null || Array.isArray(people.people)).toBe(true);
        const projects = await loadProjectList();
        expect(Array.isArray(projects)).toBe(true);
      }),
      { numRuns: 300 },
    );
  }, 60000);

  it("read any capture time text as a time or 0", () => {
    fc.assert(
      fc.property(fc.oneof(fc.string(), fc.stringMatching(/^\d{4}[-:]\d{2}[-:]\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d{1,9})?.{0,6}$/)), (text) => {
        const t = parseCaptureTime(text);
        expect(Number.isFinite(t) && t >= 0).toBe(true);
      }),
    );
  });

  it("read any stored values as valid settings", () => {
    const keys = ["tavo_settings", "tavo_cull_sort_order", "tavo_cull_sort_dirs", "tavo_cull_filter_sections", "tavo_spray_can_target_pct", "tavo_pinned_folders", "tavo_export_history", "tavo_show_face_boxes", "tavo_cull_scene_similarity_pct"];
    fc.assert(
      fc.property(fc.dictionary(fc.constantFrom(...keys), fc.oneof(fc.string(), fc.jsonValue().map((v) => JSON.stringify(v) ?? "null"))), (stored) => {
        localStorage.clear();
        for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
        const s = loadPersistedUiState();
        expect(["scene_rank", "capture", "filename"]).toContain(s.cullSortOrder);
        expect(s.sprayCanTargetPct).toBeGreaterThanOrEqual(5);
        expect(s.sprayCanTargetPct).toBeLessThanOrEqual(80);
        expect(Array.isArray(s.pinnedFolders) && s.pinnedFolders.every((p) => typeof p === "string")).toBe(true);
        expect(Number.isFinite(s.cullSceneSimilarity)).toBe(true);
        expect(["small", "medium", "large"]).toContain(s.settings.thumbSize);
      }),
    );
  });

  it("group, sort and filter any desktop photo list without losing a photo", () => {
    const photoArb = fc.record(
      {
        id: fc.string({ minLength: 1, maxLength: 8 }),
        file_name: fc.string({ maxLength: 8 }),
        file_path: fc.string({ maxLength: 12 }),
        capture_timestamp_ms: fc.oneof(fc.integer({ min: 0, max: 2e12 }), fc.constant(Number.NaN)),
        raw_scene_id: fc.oneof(fc.constant(null), fc.integer({ min: 0, max: 3 })),
        engine_asset_id: fc.oneof(fc.constant(undefined), fc.constantFrom("a-1", "a-2", "a-3")),
        distill_rank: fc.oneof(fc.constant(null), fc.integer({ min: 0, max: 4 })),
        overall_cull_score: fc.double({ min: 0, max: 1, noNaN: true }),
        is_raw: fc.boolean(),
        stars: fc.integer({ min: 0, max: 5 }),
      },
      { requiredKeys: ["id", "file_name"] },
    );
    fc.assert(
      fc.property(fc.array(photoArb, { maxLength: 30 }), fc.constantFrom("similarity", "time"), fc.boolean(), (photos, mode, enabled) => {
        const list = photos.map((p) => ({ ...p })) as PhotoList;
        list._pairSimilarities = { "a1:a2": 0.9, "a2:a3": 0.4 };
        const ids = list.map((p) => p.id).sort();
        regroupScenes(list, { mode, enabled });
        expect(list.map((p) => p.id).sort()).toEqual(ids);
        expect(sortPhotos(list, "scene_rank", "desc").length).toBe(list.length);
        const partners = rawJpegPartners(list);
        for (const p of list) photoPassesFilters(p, { ...defaultCullFilters(), rawJpeg: ["preferRaw"], stars: [0] }, null, null, "/", partners);
      }),
    );
  });

  it("read any image header bytes and data URL text without throwing past their answers", () => {
    const exif = [0x45, 0x78, 0x69, 0x66, 0, 0, 0x4d, 0x4d, 0, 0x2a, 0, 0];
    // Headers that look like a JPEG with an EXIF block often enough to reach the TIFF reader.
    const header = fc.oneof(
      fc.uint8Array({ maxLength: 200 }),
      fc
        .tuple(fc.integer({ min: 0, max: 300 }), fc.uint8Array({ maxLength: 160 }))
        .map(([length, rest]) => new Uint8Array([0xff, 0xd8, 0xff, 0xe1, length >> 8, length & 255, ...exif, ...rest])),
    );
    fc.assert(
      fc.property(header, (bytes) => {
        const copy = bytes.slice();
        const changed = clearExifOrientation(copy);
        expect(copy.length).toBe(bytes.length);
        const differing = copy.reduce((n, b, i) => n + (b !== bytes[i] ? 1 : 0), 0);
        expect(differing <= 2 && (differing > 0) === changed).toBe(true);
      }),
      { numRuns: 3000 },
    );
    fc.assert(
      fc.property(fc.string({ maxLength: 60 }), (text) => {
        try {
          expect(dataUrlToBlob(text)).toBeInstanceOf(Blob);
        } catch (error) {
          expect((error as Error).message).toBe("invalid data URL");
        }
      }),
    );
  });

  it("open a folder, merge its listings and analysis, and take change events from any desktop answer", async () => {
    const record = fc.record(
      {
        id: fc.oneof(fc.string({ maxLength: 4 }), fc.integer()),
        file_name: fc.oneof(fc.constantFrom("a.JPG", "a.CR3", "b.jpg"), fc.string({ maxLength: 5 })),
        file_path: fc.oneof(fc.constantFrom("/F/a.JPG", "/F/a.CR3", "/F/sub/b.jpg", "/G/c.JPG", "/F/"), fc.string({ maxLength: 8 }), fc.constant(null)),
        rotation: fc.oneof(fc.constantFrom(1, 3, 6, 8), fc.jsonValue()),
        width: fc.oneof(fc.integer({ min: -1, max: 9000 }), fc.jsonValue()),
        height: fc.oneof(fc.integer({ min: -1, max: 9000 }), fc.jsonValue()),
        stars: fc.jsonValue(),
        pick_flag: fc.jsonValue(),
        color_label: fc.jsonValue(),
        rating_source: fc.oneof(fc.constantFrom("xmp", ""), fc.jsonValue()),
        faces: fc.jsonValue(),
        burst_group_id: fc.jsonValue(),
      },
      { requiredKeys: [] },
    );
    const answer = fc.oneof(fc.array(fc.oneof(record, fc.jsonValue()), { maxLength: 6 }), fc.jsonValue());
    const payload = fc.oneof(
      fc.jsonValue(),
      fc.record({ root_folder: fc.oneof(fc.constantFrom("/F", "/F/", " /F "), fc.jsonValue()), image_count: fc.jsonValue(), settled: fc.jsonValue() }, { requiredKeys: [] }),
    );
    await fc.assert(
      fc.asyncProperty(answer, answer, answer, payload, async (scan, rescan, analysis, event) => {
        let scanned = scan;
        shell = installFakeShell({
          ensure_tavo_engine_running: () => Promise.reject("down"),
          scan_folder_fast: () => scanned,
          load_folder_photos: () => analysis,
          load_folder_metadata_edits: () => ({}),
        });
        const state = createAppState();
        state.activeWorkspace = "cull";
        const flow = createFolderFlow({ state, changed: () => undefined, showToast: () => undefined });
        await flow.loadFolder("/F", "", { silent: true });
        await flow.startLocalAnalysis("/F");
        const before = new Set(state.photos);
        const known = new Set(state.photos.map(photoPathKey));
        scanned = rescan;
        await flow.handleProjectFolderChanged(event);
        // Whatever the desktop answers, a later listing never adds a photo the list holds.
        for (const added of state.photos.filter((p: Photo) => !before.has(p)).map(photoPathKey)) {
          expect(added).not.toBe("");
          expect(known.has(added)).toBe(false);
          known.add(added);
        }
        expect(newPhotosOf(state.photos, state.photos)).toEqual([]);
        shell.uninstall();
        shell = null;
        resetEngineReachability();
      }),
      { numRuns: 300 },
    );
  }, 60000);
});
