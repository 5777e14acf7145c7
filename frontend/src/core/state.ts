// The one application state record that every screen reads and writes.

import { defaultCullFilters, type CullFilters } from "./vocabulary";
import type { SceneGroupStats } from "./scenes";
import { loadPersistedUiState, type ExportHistoryEntry, type Settings } from "./storage";
import type { UiLang } from "./text";
import type { DashboardProject, Photo, ProjectPerson, Volume } from "./types";
import type { TreeChild } from "./paths";
import { initialWorkflowUi, loadWorkflows, type Workflow, type WorkflowUi } from "./workflows";
import { ALL_REDRAW_PARTS, type PartsOfFields, type RedrawPart } from "./redrawStore";

/** The progress of the eye-assessment pass, the filter index built from the faces. */
export interface EyeIndex {
  projectId: string | null;
  done: number;
  total: number;
  loading: boolean;
  controller: AbortController;
}

export interface ExposureIndex {
  folder: string;
  done: number;
  total: number;
  loading: boolean;
  controller: AbortController;
}

export interface PeopleIndexState {
  projectId: string | null;
  people: ProjectPerson[];
  /** Person id → the engine asset ids of the photos the person appears in. */
  assetMap: Map<string, Set<string>>;
  loading?: boolean;
  rescanning?: boolean;
  /** The people could not be read; the next wish for them asks again. */
  failed?: boolean;
  /** The engine finds no people: its face model is not installed. */
  needsFaceModel?: boolean;
}

export type Workspace = "dashboard" | "cull" | "export";

export interface PhotoContextMenu {
  x: number;
  y: number;
  folder: string;
  photoIds: string[];
  submenuOpen: boolean;
  returnFocus: Element | null;
}

/** Files of a folder whose kind is not read, so its photo list leaves them out. */
/** The photos of a folder whose rating neither their file nor their folder takes. */
export interface FolderRatingsNotHeld {
  folder: string;
  photos: { id: string; file_name: string; reason: string }[];
}

export interface FolderLeftOut {
  folder: string;
  count: number;
  /** Upper-case extensions ("MRW"), each once. */
  kinds: string[];
}

export interface AppState {
  uiLang: UiLang;
  activeWorkspace: Workspace;
  activeFolder: string;
  activeProjectId: string;
  toastText: string;

  projectViewMode: string;
  projectSortOrder: string;
  projectShowTrash: boolean;
  projectSearchQuery: string;
  pinnedFolders: string[];
  systemVolumes: Volume[];
  /** Expansion the user chose per folder; a folder absent here opens by the tree's default. */
  expandedTreePaths: Record<string, boolean>;
  treeChildrenByPath: Record<string, TreeChild[]>;
  dashboardSelectedFolder: string;
  dashboardFolderLoadFailed: string;
  folderSwitcher: unknown;
  /** The camera files of kinds the window does not read that the last folder load left out. */
  folderLeftOut: FolderLeftOut | null;
  folderRatingsNotHeld: FolderRatingsNotHeld | null;
  folderImageCounts: Record<string, number>;
  dashboardPhotoFilter: string;
  folderContextMenu: unknown;
  showProjectToolsDrawer: boolean;
  projects: DashboardProject[];
  clientCodeReturnWorkspace: Workspace | "";

  photos: Photo[];
  selectedPhotoId: string;
  selectedPhotoIds: string[];
  comparePhotoId: string;
  isLoadingFolder: boolean;
  /**
   * Raised whenever the photo list or anything a filter reads changes; the filtered and sorted
   * lists are kept until it moves, so code that changes photos in place must raise it.
   */
  filterVersion: number;

  cullViewMode: "scenes" | "grid" | "loupe" | "compare";
  cullRightTab: string;
  cullInspectorOpen: boolean;
  scenesSidebarScrollTop: number;
  sceneListScrollTop: number;
  cullGridScrollTop: number;
  dashPhotoGridScrollTop: number;
  showFaceBoxes: boolean;
  focusPeaking: boolean;
  focusedFaceIdx: number;
  closeupZoom: number;
  canvasZoom: number;
  canvasPanX: number;
  canvasPanY: number;

  cullFilters: CullFilters;
  cullFilterSections: Record<string, boolean>;
  cullFilterBarVisible: boolean;
  cullSceneGroupEnabled: boolean;
  cullSceneGroupMode: "similarity" | "time";
  cullSceneSimilarity: number;
  cullSceneTimeGapSec: number;
  sceneGroupStats: SceneGroupStats;
  cullSortOrder: string;
  cullSortDirs: Record<string, "asc" | "desc">;
  openFilterMenu: string | null;
  clientRawText: string;
  clientRawQuery: string;
  clientFilterCodes: string[];

  peopleIndex: PeopleIndexState | null;
  eyeIndex: EyeIndex | null;
  exposureIndex: ExposureIndex | null;

  autoAdvance: boolean;
  sprayCanTargetPct: number;
  sprayCanStrictness: "strict" | "normal" | "lenient";

  photoContextMenu: PhotoContextMenu | null;
  exifDetailsCache: Record<string, unknown>;
  settingsOpen: boolean;
  settingsSection: string;
  historyOpen: boolean;
  historyTab: string;
  historySnapshots: unknown[];
  historyXmpStatus: unknown;
  historyBusy: boolean;
  historyRestoreTargetId: string;
  historyRestoreScope: string;
  historySyncXmp: boolean;
  historyXmpScope: string;
  historyConfirmBak: boolean;
  historySessionSummary: unknown;
  lrBridgeStatus: unknown;

  settings: Settings;
  exportHistory: ExportHistoryEntry[];
  exportSource: "selection" | "filter" | null;
  workflows: Workflow[];
  workflowDraft: Workflow | null;
  workflowUi: WorkflowUi;
  lastWorkflowResult: Record<string, unknown> | null;
}

/** A field of the page's state, as a change names it to the redraw store. */
export type StateField = keyof AppState;

/** Announces changed fields to the page's redraw store; a screen's module gets one of these. */
export type ChangeListener = (...fields: StateField[]) => void;

const ALL = ALL_REDRAW_PARTS;
const NONE: readonly RedrawPart[] = [];
const WORKSPACE: readonly RedrawPart[] = ["workspace"];
const TOOLBAR: readonly RedrawPart[] = ["toolbar"];
const TOOLBAR_AND_WORKSPACE: readonly RedrawPart[] = ["toolbar", "workspace"];
const HEADER_AND_WORKSPACE: readonly RedrawPart[] = ["header", "workspace"];
const NOT_SETTINGS: readonly RedrawPart[] = ["toolbar", "header", "workspace"];

/**
 * Where each field of the state shows: the toolbar (the cull row and its menus), the header
 * (tabs, interface classes, the folder switcher), the settings dialog, the workspace (the
 * dashboard, cull or export screen). The history dialog, the context menu and the toast draw
 * themselves and the scroll offsets are read back from the page, so those fields show in no part.
 * A filter index shows its progress in the toolbar's menus; the photos it lets through move
 * with `filterVersion`, which every change of the filtered list announces.
 */
export const PARTS_OF_STATE: PartsOfFields<AppState> = {
  uiLang: ALL,
  activeWorkspace: NOT_SETTINGS,
  activeFolder: NOT_SETTINGS,
  activeProjectId: WORKSPACE,
  toastText: NONE,

  projectViewMode: WORKSPACE,
  projectSortOrder: WORKSPACE,
  projectShowTrash: WORKSPACE,
  projectSearchQuery: WORKSPACE,
  pinnedFolders: HEADER_AND_WORKSPACE,
  systemVolumes: WORKSPACE,
  expandedTreePaths: WORKSPACE,
  treeChildrenByPath: NOT_SETTINGS,
  dashboardSelectedFolder: WORKSPACE,
  dashboardFolderLoadFailed: WORKSPACE,
  folderSwitcher: ["header"],
  folderLeftOut: ["header"],
  folderRatingsNotHeld: ["header"],
  folderImageCounts: HEADER_AND_WORKSPACE,
  dashboardPhotoFilter: WORKSPACE,
  folderContextMenu: WORKSPACE,
  showProjectToolsDrawer: WORKSPACE,
  projects: NOT_SETTINGS,
  clientCodeReturnWorkspace: WORKSPACE,

  photos: NOT_SETTINGS,
  selectedPhotoId: WORKSPACE,
  selectedPhotoIds: TOOLBAR_AND_WORKSPACE,
  comparePhotoId: WORKSPACE,
  isLoadingFolder: WORKSPACE,
  filterVersion: NOT_SETTINGS,

  cullViewMode: TOOLBAR_AND_WORKSPACE,
  cullRightTab: WORKSPACE,
  cullInspectorOpen: TOOLBAR_AND_WORKSPACE,
  scenesSidebarScrollTop: NONE,
  sceneListScrollTop: NONE,
  cullGridScrollTop: NONE,
  dashPhotoGridScrollTop: NONE,
  showFaceBoxes: ["toolbar", "settings", "workspace"],
  focusPeaking: TOOLBAR_AND_WORKSPACE,
  focusedFaceIdx: WORKSPACE,
  closeupZoom: WORKSPACE,
  canvasZoom: WORKSPACE,
  canvasPanX: WORKSPACE,
  canvasPanY: WORKSPACE,

  cullFilters: NOT_SETTINGS,
  cullFilterSections: TOOLBAR,
  cullFilterBarVisible: TOOLBAR,
  cullSceneGroupEnabled: TOOLBAR_AND_WORKSPACE,
  cullSceneGroupMode: TOOLBAR_AND_WORKSPACE,
  cullSceneSimilarity: TOOLBAR_AND_WORKSPACE,
  cullSceneTimeGapSec: TOOLBAR_AND_WORKSPACE,
  sceneGroupStats: TOOLBAR,
  cullSortOrder: TOOLBAR_AND_WORKSPACE,
  cullSortDirs: TOOLBAR_AND_WORKSPACE,
  openFilterMenu: TOOLBAR,
  clientRawText: TOOLBAR_AND_WORKSPACE,
  clientRawQuery: TOOLBAR_AND_WORKSPACE,
  clientFilterCodes: TOOLBAR_AND_WORKSPACE,

  peopleIndex: TOOLBAR,
  eyeIndex: TOOLBAR,
  exposureIndex: TOOLBAR,

  autoAdvance: ["toolbar", "settings"],
  sprayCanTargetPct: TOOLBAR,
  sprayCanStrictness: TOOLBAR,

  photoContextMenu: NONE,
  exifDetailsCache: WORKSPACE,
  settingsOpen: ["settings"],
  settingsSection: ["settings"],
  historyOpen: NONE,
  historyTab: NONE,
  historySnapshots: NONE,
  historyXmpStatus: NONE,
  historyBusy: NONE,
  historyRestoreTargetId: NONE,
  historyRestoreScope: NONE,
  historySyncXmp: NONE,
  historyXmpScope: NONE,
  historyConfirmBak: NONE,
  historySessionSummary: NONE,
  lrBridgeStatus: NONE,

  settings: ALL,
  exportHistory: WORKSPACE,
  exportSource: TOOLBAR_AND_WORKSPACE,
  workflows: WORKSPACE,
  workflowDraft: WORKSPACE,
  workflowUi: WORKSPACE,
  lastWorkflowResult: WORKSPACE,
};

/** A fresh state with every value it has at load, the stored ones read from local storage. */
export function createAppState(): AppState {
  const stored = loadPersistedUiState();
  return {
    uiLang: stored.uiLang,
    activeWorkspace: "dashboard",
    activeFolder: "",
    activeProjectId: "",
    toastText: "",

    projectViewMode: stored.projectViewMode,
    projectSortOrder: "updated_desc",
    projectShowTrash: false,
    projectSearchQuery: "",
    pinnedFolders: stored.pinnedFolders,
    systemVolumes: [],
    expandedTreePaths: {},
    treeChildrenByPath: {},
    dashboardSelectedFolder: "",
    dashboardFolderLoadFailed: "",
    folderSwitcher: null,
    folderLeftOut: null,
    folderRatingsNotHeld: null,
    folderImageCounts: {},
    dashboardPhotoFilter: "all",
    folderContextMenu: null,
    showProjectToolsDrawer: false,
    projects: [],
    clientCodeReturnWorkspace: "",

    photos: [],
    selectedPhotoId: "",
    selectedPhotoIds: [],
    comparePhotoId: "",
    isLoadingFolder: false,
    filterVersion: 0,

    cullViewMode: "scenes",
    cullRightTab: "closeups",
    cullInspectorOpen: true,
    scenesSidebarScrollTop: 0,
    sceneListScrollTop: 0,
    cullGridScrollTop: 0,
    dashPhotoGridScrollTop: 0,
    showFaceBoxes: stored.showFaceBoxes,
    focusPeaking: false,
    focusedFaceIdx: -1,
    closeupZoom: 2.2,
    canvasZoom: 1,
    canvasPanX: 0,
    canvasPanY: 0,

    cullFilters: defaultCullFilters(),
    cullFilterSections: stored.cullFilterSections,
    cullFilterBarVisible: stored.cullFilterBarVisible,
    cullSceneGroupEnabled: stored.cullSceneGroupEnabled,
    cullSceneGroupMode: stored.cullSceneGroupMode,
    cullSceneSimilarity: stored.cullSceneSimilarity,
    cullSceneTimeGapSec: stored.cullSceneTimeGapSec,
    sceneGroupStats: { groupCount: 0, ungroupedCount: 0, timeFallbackPairs: 0, engineScenePairs: 0, pairCount: 0 },
    cullSortOrder: stored.cullSortOrder,
    cullSortDirs: stored.cullSortDirs,
    openFilterMenu: null,
    clientRawText: "",
    clientRawQuery: "",
    clientFilterCodes: [],

    peopleIndex: null,
    eyeIndex: null,
    exposureIndex: null,

    autoAdvance: stored.autoAdvance,
    sprayCanTargetPct: stored.sprayCanTargetPct,
    sprayCanStrictness: stored.sprayCanStrictness,

    photoContextMenu: null,
    exifDetailsCache: {},
    settingsOpen: false,
    settingsSection: "general",
    historyOpen: false,
    historyTab: "snapshots",
    historySnapshots: [],
    historyXmpStatus: null,
    historyBusy: false,
    historyRestoreTargetId: "",
    historyRestoreScope: "ratings",
    historySyncXmp: true,
    historyXmpScope: "24h",
    historyConfirmBak: false,
    historySessionSummary: null,
    lrBridgeStatus: null,

    settings: stored.settings,
    exportHistory: stored.exportHistory,
    exportSource: null,
    workflows: loadWorkflows(stored.uiLang),
    workflowDraft: null,
    workflowUi: initialWorkflowUi(),
    lastWorkflowResult: null,
  };
}
