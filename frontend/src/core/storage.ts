// What the front-end remembers between launches, in the web view's local storage under
// keys beginning with "tavo_", and the settings record kept there.

import { pathKey } from "./paths";
import type { UiLang } from "./text";

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The parsed JSON value of a key, or the fallback when missing, unreadable or invalid. */
export function readStoredJson<T>(key: string, fallback: T): T {
  try {
    const text = store()?.getItem(key);
    if (text === null || text === undefined) return fallback;
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

/** Stores the JSON text of a value; a full or unavailable store loses the change silently. */
export function writeStoredJson(key: string, value: unknown): void {
  try {
    store()?.setItem(key, JSON.stringify(value));
  } catch {
    // The store refused the write; the value stays in memory for this session.
  }
}

export function readStoredText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeStoredText(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // As for JSON values: a refused write is lost silently.
  }
}

export function removeStored(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // Nothing stored, nothing to remove.
  }
}

export const KEYS = {
  uiLang: "tavo_ui_lang",
  settings: "tavo_settings",
  sortOrder: "tavo_cull_sort_order",
  sortDirs: "tavo_cull_sort_dirs",
  filterSections: "tavo_cull_filter_sections",
  filterBarVisible: "tavo_cull_filter_bar_visible",
  sceneGroupEnabled: "tavo_cull_scene_group_enabled",
  sceneGroupMode: "tavo_cull_scene_group_mode",
  sceneSimilarity: "tavo_cull_scene_similarity_pct",
  sceneTimeGap: "tavo_cull_scene_time_gap_sec",
  showFaceBoxes: "tavo_show_face_boxes",
  autoAdvance: "tavo_cull_auto_advance",
  sprayCanTarget: "tavo_spray_can_target_pct",
  sprayCanStrictness: "tavo_spray_can_strictness",
  projectViewMode: "tavo_project_view_mode",
  pinnedFolders: "tavo_pinned_folders",
  exportHistory: "tavo_export_history",
  workflows: "tavo_workflows_v1",
  exposureIndexPrefix: "tavo_exposure_idx_v1:",
  exposureLru: "tavo_exposure_lru_v1",
  pendingAnalysisFolder: "tavo_pending_analysis_folder",
  pendingSyncFolder: "tavo_pending_sync_folder",
  metadataEdits: "tavo_photo_metadata_edits_v1",
  telemetryEnabled: "tavo_telemetry_enabled",
} as const;

// ---------------------------------------------------------------- settings record

export interface Settings {
  clearOnRepeat: boolean;
  navMode: "lr-photo" | "ud-photo";
  showCloseupBadges: boolean;
  defaultSort: "scene_rank" | "capture" | "filename";
  defaultView: "scenes" | "loupe" | "grid";
  thumbSize: "small" | "medium" | "large";
  showFilenames: boolean;
  showThumbStars: boolean;
  showPhotoNumbers: boolean;
  rankDisplay: "full" | "minimal" | "hidden";
  autoWriteRatings: boolean;
  autoWriteColor: boolean;
}

export function defaultSettings(): Settings {
  return {
    clearOnRepeat: false,
    navMode: "lr-photo",
    showCloseupBadges: true,
    defaultSort: "capture",
    defaultView: "scenes",
    thumbSize: "medium",
    showFilenames: false,
    showThumbStars: true,
    showPhotoNumbers: true,
    rankDisplay: "full",
    autoWriteRatings: true,
    autoWriteColor: false,
  };
}

/** The stored settings over the defaults, after moving older keys to their new names. */
export function loadSettings(): Settings {
  const stored = readStoredJson<unknown>(KEYS.settings, null);
  const settings = defaultSettings();
  if (!stored || typeof stored !== "object" || Array.isArray(stored)) return settings;
  const copy: Record<string, unknown> = { ...(stored as Record<string, unknown>) };
  if ("autoWriteXmp" in copy) {
    if (!("autoWriteRatings" in copy)) copy.autoWriteRatings = copy.autoWriteXmp;
    if (!("autoWriteColor" in copy)) copy.autoWriteColor = copy.autoWriteXmp;
    delete copy.autoWriteXmp;
  }
  delete copy.aiStarsDemo;
  const out: Record<string, unknown> = { ...settings };
  for (const [key, fallback] of Object.entries(settings)) {
    const value = copy[key];
    if (typeof value !== typeof fallback) continue;
    const allowed = SETTING_CHOICES[key];
    if (allowed && !allowed.includes(value as string)) continue;
    out[key] = value;
  }
  return out as unknown as Settings;
}

const SETTING_CHOICES: Record<string, string[]> = {
  navMode: ["lr-photo", "ud-photo"],
  defaultSort: ["scene_rank", "capture", "filename"],
  defaultView: ["scenes", "loupe", "grid"],
  thumbSize: ["small", "medium", "large"],
  rankDisplay: ["full", "minimal", "hidden"],
};

// ---------------------------------------------------------------- persisted UI state

export interface PersistedUiState {
  uiLang: UiLang;
  settings: Settings;
  cullSortOrder: string;
  cullSortDirs: Record<string, "asc" | "desc">;
  cullFilterSections: Record<string, boolean>;
  cullFilterBarVisible: boolean;
  cullSceneGroupEnabled: boolean;
  cullSceneGroupMode: "similarity" | "time";
  cullSceneSimilarity: number;
  cullSceneTimeGapSec: number;
  showFaceBoxes: boolean;
  autoAdvance: boolean;
  sprayCanTargetPct: number;
  sprayCanStrictness: "strict" | "normal" | "lenient";
  projectViewMode: string;
  pinnedFolders: string[];
  exportHistory: ExportHistoryEntry[];
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function finiteOr(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

/** The pick target of the spray can: a stored whole number 5-80, else 30. */
export function validSprayCanTarget(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 30;
  const rounded = Math.round(value);
  return rounded >= 5 && rounded <= 80 ? rounded : 30;
}

/** Everything stored, read once at load, each value falling back to its default. */
export function loadPersistedUiState(): PersistedUiState {
  const storedOrder = readStoredJson<unknown>(KEYS.sortOrder, "capture");
  const wasReversed = storedOrder === "capture_rev";
  const order = wasReversed ? "capture" : ["scene_rank", "capture", "filename"].includes(storedOrder as string) ? (storedOrder as string) : "capture";
  const storedDirs = readStoredJson<unknown>(KEYS.sortDirs, null);
  let dirs: Record<string, "asc" | "desc"> = {};
  if (isPlainObject(storedDirs)) {
    for (const [key, value] of Object.entries(storedDirs)) if (value === "asc" || value === "desc") dirs[key] = value;
  } else if (wasReversed) {
    dirs = { capture: "desc" };
  }
  const sections = readStoredJson<unknown>(KEYS.filterSections, {});
  const cleanSections: Record<string, boolean> = {};
  if (isPlainObject(sections)) for (const [k, v] of Object.entries(sections)) if (typeof v === "boolean") cleanSections[k] = v;
  const bool = (key: string, fallback: boolean) => {
    const v = readStoredJson<unknown>(key, fallback);
    return typeof v === "boolean" ? v : fallback;
  };
  const mode = readStoredJson<unknown>(KEYS.sceneGroupMode, "similarity");
  const strictness = readStoredJson<unknown>(KEYS.sprayCanStrictness, "normal");
  const pinned = readStoredJson<unknown>(KEYS.pinnedFolders, []);
  const history = readStoredJson<unknown>(KEYS.exportHistory, []);
  return {
    uiLang: readStoredText(KEYS.uiLang) === "en" ? "en" : "vi",
    settings: loadSettings(),
    cullSortOrder: order,
    cullSortDirs: dirs,
    cullFilterSections: cleanSections,
    cullFilterBarVisible: bool(KEYS.filterBarVisible, true),
    cullSceneGroupEnabled: bool(KEYS.sceneGroupEnabled, true),
    cullSceneGroupMode: mode === "time" ? "time" : "similarity",
    cullSceneSimilarity: finiteOr(readStoredJson<unknown>(KEYS.sceneSimilarity, 75), 75),
    cullSceneTimeGapSec: finiteOr(readStoredJson<unknown>(KEYS.sceneTimeGap, 10), 10),
    showFaceBoxes: readStoredJson<unknown>(KEYS.showFaceBoxes, true) !== false,
    autoAdvance: bool(KEYS.autoAdvance, false),
    sprayCanTargetPct: validSprayCanTarget(readStoredJson<unknown>(KEYS.sprayCanTarget, 30)),
    sprayCanStrictness: strictness === "strict" || strictness === "lenient" ? strictness : "normal",
    projectViewMode: readStoredText(KEYS.projectViewMode) || "grid",
    pinnedFolders: Array.isArray(pinned) ? pinned.map((p) => pathKey(p)).filter((p) => p.length > 0) : [],
    exportHistory: Array.isArray(history) ? (history.filter(isPlainObject) as unknown as ExportHistoryEntry[]) : [],
  };
}

// ---------------------------------------------------------------- export history

export interface ExportHistoryEntry {
  at: number;
  project: string;
  summary: string;
  status: string;
  destination: string;
  ok: boolean;
  failedCount: number;
  fallbackCount: number;
  handoffError: string;
  /** The workflow's name as stored, and the part of the run's result its line is made from:
   * the line is made again in the language chosen when it is shown. */
  workflow?: string;
  result?: Record<string, unknown>;
}

export const EXPORT_HISTORY_LIMIT = 12;

/** Puts an entry first, keeps the newest 12 and stores the list. */
export function pushExportHistory(history: ExportHistoryEntry[], entry: ExportHistoryEntry): ExportHistoryEntry[] {
  const next = [entry, ...history].slice(0, EXPORT_HISTORY_LIMIT);
  writeStoredJson(KEYS.exportHistory, next);
  return next;
}

// ---------------------------------------------------------------- exposure index

export const EXPOSURE_ENTRY_LIMIT = 12000;
export const EXPOSURE_FOLDER_LIMIT = 5;

const EXPOSURE_CODES: Record<string, string> = { over: "o", under: "u", proper: "p" };
const EXPOSURE_NAMES: Record<string, string> = { o: "over", u: "under", p: "proper" };

/** Stores a folder's exposure values (newest 12000) and keeps at most 5 folders. */
export function storeExposureIndex(folder: string, values: Record<string, string>): void {
  const entries = Object.entries(values).filter(([, v]) => v in EXPOSURE_CODES);
  const kept = entries.slice(Math.max(0, entries.length - EXPOSURE_ENTRY_LIMIT));
  const coded: Record<string, string> = {};
  for (const [id, value] of kept) {
    const code = EXPOSURE_CODES[value];
    if (code) coded[id] = code;
  }
  writeStoredJson(KEYS.exposureIndexPrefix + folder, coded);
  const stored = readStoredJson<unknown>(KEYS.exposureLru, []);
  const lru = (Array.isArray(stored) ? stored.filter((f): f is string => typeof f === "string") : []).filter((f) => f !== folder);
  lru.unshift(folder);
  while (lru.length > EXPOSURE_FOLDER_LIMIT) {
    const evicted = lru.pop() as string;
    removeStored(KEYS.exposureIndexPrefix + evicted);
  }
  writeStoredJson(KEYS.exposureLru, lru);
}

/** A folder's stored exposure values as "over", "under" or "proper". */
export function loadExposureIndex(folder: string): Record<string, string> {
  const stored = readStoredJson<unknown>(KEYS.exposureIndexPrefix + folder, {});
  const out: Record<string, string> = {};
  if (isPlainObject(stored)) {
    for (const [id, code] of Object.entries(stored)) {
      const name = typeof code === "string" ? EXPOSURE_NAMES[code] : undefined;
      if (name) out[id] = name;
    }
  }
  return out;
}
