// The one application state record that every screen reads and writes.

import { defaultCullFilters, type CullFilters } from "./vocabulary";
import type { SceneGroupStats } from "./scenes";
import { loadPersistedUiState, type ExportHistoryEntry, type Settings } from "./storage";
import type { UiLang } from "./text";
import type { DashboardProject, Photo, ProjectPerson, Volume } from "./types";
import type { TreeChild } from "./paths";
import { initialWorkflowUi, loadWorkflows, type Workflow, type WorkflowUi } from "./workflows";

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
