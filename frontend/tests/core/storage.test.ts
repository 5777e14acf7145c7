import { afterEach, describe, expect, it, vi } from "vitest";
import {
  defaultSettings,
  loadExposureIndex,
  loadPersistedUiState,
  loadSettings,
  pushExportHistory,
  readStoredJson,
  storeExposureIndex,
  validSprayCanTarget,
  writeStoredJson,
  type ExportHistoryEntry,
} from "../../src/core/storage";
import { createAppState } from "../../src/core/state";

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe("stored values", () => {
  it("falls back on missing, corrupt or unreadable values and ignores refused writes", () => {
    expect(readStoredJson("tavo_x", 7)).toBe(7);
    localStorage.setItem("tavo_x", "{not json");
    expect(readStoredJson("tavo_x", 7)).toBe(7);
    writeStoredJson("tavo_x", { a: [1] });
    expect(readStoredJson("tavo_x", null)).toEqual({ a: [1] });
    vi.stubGlobal("localStorage", {
      getItem() {
        throw new Error("denied");
      },
      setItem() {
        throw new DOMException("full", "QuotaExceededError");
      },
    });
    expect(() => writeStoredJson("tavo_y", 1)).not.toThrow();
    expect(readStoredJson("tavo_x", "fallback")).toBe("fallback");
  });

  it("reads every key with its default when nothing is stored", () => {
    expect(loadPersistedUiState()).toEqual({
      uiLang: "vi",
      settings: defaultSettings(),
      cullSortOrder: "capture",
      cullSortDirs: {},
      cullFilterSections: {},
      cullFilterBarVisible: true,
      cullSceneGroupEnabled: true,
      cullSceneGroupMode: "similarity",
      cullSceneSimilarity: 75,
      cullSceneTimeGapSec: 10,
      showFaceBoxes: true,
      autoAdvance: false,
      sprayCanTargetPct: 30,
      sprayCanStrictness: "normal",
      projectViewMode: "grid",
      pinnedFolders: [],
      exportHistory: [],
    });
  });

  it.each([
    ["tavo_cull_sort_order", '"capture_rev"', (s: any) => [s.cullSortOrder, s.cullSortDirs], ["capture", { capture: "desc" }]],
    ["tavo_cull_sort_order", '"bogus"', (s: any) => s.cullSortOrder, "capture"],
    ["tavo_show_face_boxes", "0", (s: any) => s.showFaceBoxes, true],
    ["tavo_show_face_boxes", '"no"', (s: any) => s.showFaceBoxes, true],
    ["tavo_show_face_boxes", "false", (s: any) => s.showFaceBoxes, false],
    ["tavo_spray_can_target_pct", '"lots"', (s: any) => s.sprayCanTargetPct, 30],
    ["tavo_spray_can_target_pct", "80.4", (s: any) => s.sprayCanTargetPct, 80],
    ["tavo_spray_can_target_pct", "81", (s: any) => s.sprayCanTargetPct, 30],
    ["tavo_spray_can_strictness", '"strict"', (s: any) => s.sprayCanStrictness, "strict"],
    ["tavo_cull_scene_group_mode", '"time"', (s: any) => s.cullSceneGroupMode, "time"],
    ["tavo_cull_filter_bar_visible", '"yes"', (s: any) => s.cullFilterBarVisible, true],
    ["tavo_pinned_folders", '["/A/", "", " /B ", 3]', (s: any) => s.pinnedFolders, ["/A", "/B", "3"]],
    ["tavo_export_history", '{"not":"a list"}', (s: any) => s.exportHistory, []],
    ["tavo_ui_lang", "en", (s: any) => s.uiLang, "en"],
    ["tavo_project_view_mode", "list", (s: any) => s.projectViewMode, "list"],
  ])("%s = %s", (key, stored, pick, expected) => {
    localStorage.setItem(key, stored);
    expect(pick(loadPersistedUiState())).toEqual(expected);
  });

  it("keeps a stored direction record over the old reversed order", () => {
    localStorage.setItem("tavo_cull_sort_order", '"capture_rev"');
    localStorage.setItem("tavo_cull_sort_dirs", '{"filename":"desc","capture":"sideways"}');
    expect(loadPersistedUiState().cullSortDirs).toEqual({ filename: "desc" });
  });

  it.each([
    [5, 5],
    [4.4, 30],
    [Number.NaN, 30],
    ["40", 30],
  ])("spray-can target %j is %d", (value, expected) => {
    expect(validSprayCanTarget(value)).toBe(expected);
  });
});

describe("settings record", () => {
  it("migrates the old automatic-write switch and drops unknown or mistyped values", () => {
    localStorage.setItem("tavo_settings", JSON.stringify({ autoWriteXmp: false, aiStarsDemo: true, thumbSize: "huge", navMode: "ud-photo", showFilenames: "yes" }));
    const settings = loadSettings();
    expect(settings).toEqual({ ...defaultSettings(), autoWriteRatings: false, autoWriteColor: false, navMode: "ud-photo" });
    localStorage.setItem("tavo_settings", JSON.stringify({ autoWriteXmp: false, autoWriteColor: true }));
    expect(loadSettings()).toMatchObject({ autoWriteRatings: false, autoWriteColor: true });
    localStorage.setItem("tavo_settings", "[1,2]");
    expect(loadSettings()).toEqual(defaultSettings());
  });

  it("builds the state record from what is stored", () => {
    localStorage.setItem("tavo_cull_auto_advance", "true");
    const state = createAppState();
    expect(state.autoAdvance).toBe(true);
    expect(state.activeWorkspace).toBe("dashboard");
    expect(state.cullFilters.focusMode).toBe("above");
    expect(state.projectSortOrder).toBe("updated_desc");
  });
});

describe("export history and exposure index", () => {
  const entry = (at: number): ExportHistoryEntry => ({ at, project: "W", summary: "", status: "", destination: "/out", ok: true, failedCount: 0, fallbackCount: 0, handoffError: "" });

  it("keeps the newest 12 runs", () => {
    let history: ExportHistoryEntry[] = [];
    for (let i = 1; i <= 13; i++) history = pushExportHistory(history, entry(i));
    expect(history.map((e) => e.at)).toEqual([13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2]);
    expect(readStoredJson<ExportHistoryEntry[]>("tavo_export_history", []).length).toBe(12);
  });

  it("stores short codes for at most 12000 photos and 5 folders", () => {
    const values: Record<string, string> = {};
    for (let i = 0; i < 12001; i++) values[`p${i}`] = i % 2 ? "over" : "proper";
    values.weird = "sideways";
    storeExposureIndex("/F1", values);
    const stored = readStoredJson<Record<string, string>>("tavo_exposure_idx_v1:/F1", {});
    expect(Object.keys(stored).length).toBe(12000);
    expect(stored.p0).toBeUndefined();
    expect(stored.p1).toBe("o");
    expect(loadExposureIndex("/F1").p2).toBe("proper");

    for (const folder of ["/F2", "/F3", "/F4", "/F5", "/F1", "/F6"]) storeExposureIndex(folder, { a: "under" });
    expect(readStoredJson("tavo_exposure_lru_v1", [])).toEqual(["/F6", "/F1", "/F5", "/F4", "/F3"]);
    expect(localStorage.getItem("tavo_exposure_idx_v1:/F2")).toBeNull();
    expect(loadExposureIndex("/F3")).toEqual({ a: "under" });
  });
});
