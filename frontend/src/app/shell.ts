// The spine of the page: the render pass, workspace switching, the global keyboard handler,
// the hover tooltip, the toast and the start-up sequence. The screens plug into it through
// `ShellViews` (drawing) and `ShellActions` (what keys and menus do); each screen's module
// registers its part, so the shell works with whatever screens are present.

import { listenAppEvent } from "../engine/bridge";
import { installPhotoContextMenu, type ContextMenuDeps } from "../cull/contextMenu";
import { PRODUCT_TITLE } from "../core/constants";
import {
  dismissEngineRestart,
  flushOwedEngineMetadata,
  resetEngineReachability,
  watchEngineRestarts,
  watchEngineStart,
} from "../engine/engine";
import { isWithinPath, pathKey } from "../core/paths";
import { loadProjectList, listSystemVolumes, refreshProjectDiskCounts, type DashboardProject, type Volume } from "../engine/projects";
import { photoMatchesCodes } from "../core/clientCodes";
import { KEYS, readStoredJson, readStoredText, removeStored, writeStoredJson, writeStoredText } from "../core/storage";
import { PARTS_OF_STATE, type AppState, type StateField, type Workspace } from "../core/state";
import { errorMessage, fill, showNotice, asText, uiText } from "../core/text";
import type { Photo } from "../core/types";
import { desktopNoticeText } from "../core/madeTexts";
import { replacePhotosInOrder, sortPhotos } from "../core/scenes";
import { hasLocalPhotos, photoPassesFilters, rawJpegPartners, ratedScenes } from "../core/vocabulary";
import { peopleFilterMap } from "../cull/filterIndexes";
import { createRedrawStore, type FrameScheduler, type RedrawPart, type RedrawStore } from "../core/redrawStore";

export interface ShellViews {
  /** Installs a screen's own handlers once at start-up (toolbar, stage, tree, breadcrumb). */
  install?(shell: Shell): void;
  /** Tells the slider control the interface language. */
  setSliderLanguage?(lang: string): void;
  getFilteredPhotos?(state: AppState): Photo[];
  renderCullToolbar?(state: AppState): void;
  renderHeaderFolderSwitcher?(state: AppState): void;
  renderSettingsDialog?(state: AppState): void;
  destroyVirtualLists?(): void;
  renderDashboard?(host: HTMLElement, state: AppState): void;
  renderExport?(host: HTMLElement, state: AppState): void;
  openFirstWorkflow?(state: AppState): void;
  renderCull?(state: AppState): void;
}

export interface ShellActions {
  returnFromClientCodeSearch?(): void;
  focusClientCodeSearch?(): void;
  selectAllShown?(): void;
  clearMultiSelection?(): void;
  undo?(): void;
  redo?(): void;
  stepPhoto?(delta: number): void;
  stepScene?(delta: number): void;
  setStars?(photo: Photo, stars: number): void;
  setColorLabel?(photo: Photo, label: string): void;
  setPickFlag?(photo: Photo, flag: number): void;
  isConfirmDialogShown?(): boolean;
  toggleFocusPeaking?(): void;
  cancelPrefetch?(): void;
  cancelFullResolution?(): void;
  releaseStageTextures?(): void;
  /** Opens a folder of a project with analysis. */
  openFolderWithAnalysis?(project: DashboardProject, folder: string): void;
  /** Opens a folder from the dashboard, the tree, the breadcrumb or the subfolder filter; resolves whether it loaded. */
  openFolderInWorkspace?(
    folder: string,
    workspace?: Workspace,
    options?: { analyze?: boolean; silent?: boolean; preserveCullFilters?: boolean; initialSubfolderFilter?: unknown },
  ): Promise<boolean>;
  updateWatchedFolders?(): void;
  recountFolderImages?(): void;
  /** Folder tree: opens the branches down to a folder, lists a root's children, forgets them below a root. */
  expandTreeTo?(folder: string): void;
  ensureFolderChildren?(root: string): void;
  invalidateFolderChildren?(root: string): void;
  /** Ratings: whether a save of the photo's rating is still on its way. */
  isRatingSavePending?(photo: Photo): boolean;
  /** Filter indexes, built when their menu opens or their filter is set; the people menu's rescan. */
  loadEyeIndex?(): void;
  loadExposureIndex?(): void;
  loadPeopleIndex?(): void;
  rescanPeople?(): void;
  isScanWatchRunning?(): boolean;
  startScanWatch?(folder: string, engineId: string): void;
  runLocalAnalysis?(folder: string): void;
  onFolderChanged?(payload: unknown): void;
  /** A step of the desktop's own analysis of a folder. */
  onAnalyzeProgress?(payload: unknown): void;
  /** The files a folder load left out because their kind is not read. */
  onLeftOutFiles?(payload: unknown): void;
  onRatingsNotHeld?(payload: unknown): void;
  openHistory?(tab?: string): void;
  closeHistory?(): void;
  writeXmpForPhotos?: ContextMenuDeps["writeXmpForPhotos"];
  confirm?: ContextMenuDeps["confirm"];
  applyRatingChanges?: ContextMenuDeps["applyRatingChanges"];
  replaceMetadataEdits?: ContextMenuDeps["replaceMetadataEdits"];
}

export interface StartupServices {
  readTelemetrySwitch?(): Promise<unknown> | void;
  scheduleStartupUpdateCheck?(): void;
  checkModelPack?(lang: string, onReady: () => void): Promise<unknown> | void;
  onUpdateStateChange?(listener: () => void): unknown;
}

export interface Shell {
  state: AppState;
  /** Where changes to what the page shows are announced; it redraws once per frame. */
  store: RedrawStore<AppState>;
  /** Draws a scheduled redraw now, for a caller that reads or focuses the drawn page. */
  flushRedraw(): void;
  showToast(text: string): void;
  switchWorkspace(value: string): void;
  reloadProjects(): Promise<void>;
  handleKeyDown(event: KeyboardEvent): void;
  shownPhotosAreLoaded(): boolean;
  /** The open folder's photos as the cull lists show them (filtered and ordered). */
  filteredPhotos(): Photo[];
  /** Raises the data version after a rating change of these photos (nothing else changed). */
  ratingsChanged(photos: Photo[]): void;
  loadInitialData(): Promise<void>;
  start(): Promise<void>;
}

export const WORKSPACES: Workspace[] = ["dashboard", "cull", "export"];

export interface ShellOptions {
  state: AppState;
  document?: Document;
  views?: ShellViews;
  actions?: ShellActions;
  services?: StartupServices;
  /** Where the project list and the volumes are read from. */
  data?: { loadProjectList?: () => Promise<DashboardProject[]>; listSystemVolumes?: () => Promise<Volume[]> };
  /** The page's frame clock; without one every redraw request draws at once. */
  requestFrame?: FrameScheduler;
}

export function errorText(error: unknown): string {
  return errorMessage(error) || uiText("Unknown error", "Lỗi không xác định");
}

const TAB_TEXTS: { id: string; en: string; vi: string }[] = [
  { id: "tab-label-dashboard", en: "Projects", vi: "Dự án" },
  { id: "tab-label-cull", en: "Cull", vi: "Lọc ảnh" },
  { id: "tab-label-export", en: "Export", vi: "Xuất ảnh" },
];

const SCROLL_FIELDS: [string, keyof AppState][] = [
  ["cull-scenes-left-scroll", "scenesSidebarScrollTop"],
  ["cull-scene-list-scroll", "sceneListScrollTop"],
  ["cull-scenes-grid-board", "cullGridScrollTop"],
  ["tavo-proj-photo-grid", "dashPhotoGridScrollTop"],
];

/** The root of the project holding the folder (the deepest one), else the folder itself. */
export function projectRootOf(state: Pick<AppState, "projects" | "activeFolder">): string {
  const folder = state.activeFolder;
  let best = "";
  for (const p of state.projects ?? []) {
    if (!p.root_folder || !isWithinPath(folder, p.root_folder)) continue;
    if (pathKey(p.root_folder).length > best.length) best = pathKey(p.root_folder);
  }
  return best || folder;
}

function indexProgress(index: unknown): [unknown, unknown] {
  const i = index as { done?: unknown; total?: unknown } | null;
  return i && typeof i === "object" ? [i.done ?? null, i.total ?? null] : [null, null];
}

/** The filtered list of a shell, with a way to tell it that photos changed only in their ratings. */
export interface FilteredPhotosMemo {
  (state: AppState): Photo[];
  /**
   * Raises the data version for photos whose ratings changed: the next call then only checks
   * those photos instead of filtering and sorting the whole folder again.
   */
  ratingsChanged(state: AppState, photos: Photo[]): void;
}

/**
 * Filtering and ordering of the open folder's photos, kept until the data version or one of
 * the choices it depends on moves: a render that changed neither reuses the list.
 */
export function memoFilteredPhotos(): FilteredPhotosMemo {
  let lastPhotos: Photo[] | null = null;
  let lastPeople: unknown = null;
  let lastKey = "";
  let lastVersion = -1;
  let last: Photo[] = [];
  // Photos changed in their ratings since the list was made, and the version that names them.
  let patch: { version: number; photos: Photo[] } | null = null;
  const keyOf = (state: AppState, root: string, people: Map<string, Set<string>> | null) =>
    JSON.stringify([
      state.photos.length,
      state.cullFilters,
      state.cullSortOrder,
      state.cullSortDirs[state.cullSortOrder] ?? "asc",
      state.clientFilterCodes,
      state.activeFolder,
      root,
      people?.size ?? -1,
      indexProgress(state.eyeIndex),
      indexProgress(state.exposureIndex),
    ]);
  const memo = ((state: AppState) => {
    const root = projectRootOf(state);
    const people = peopleFilterMap(state);
    const key = keyOf(state, root, people);
    const same = lastPhotos === state.photos && lastPeople === people && key === lastKey;
    if (same && state.filterVersion === lastVersion) return last;
    if (same && patch && patch.version === state.filterVersion) {
      const patched = patchRated(state, root, people, last, patch.photos);
      patch = null;
      if (patched) {
        last = patched;
        lastVersion = state.filterVersion;
        return last;
      }
    }
    patch = null;
    last = filterAndSort(state, root, people);
    lastPhotos = state.photos;
    lastPeople = people;
    lastKey = key;
    lastVersion = state.filterVersion;
    return last;
  }) as FilteredPhotosMemo;
  memo.ratingsChanged = (state, photos) => {
    const pending = patch && patch.version === state.filterVersion ? patch.photos : lastVersion === state.filterVersion ? [] : null;
    state.filterVersion++;
    patch = pending ? { version: state.filterVersion, photos: [...pending, ...photos] } : null;
  };
  return memo;
}

function passes(state: AppState, root: string, people: Map<string, Set<string>> | null, p: Photo): boolean {
  const partners = state.cullFilters.rawJpeg.length > 0 && hasLocalPhotos(state.photos) ? rawJpegPartners(state.photos) : null;
  return photoPassesFilters(p, state.cullFilters, people, null, root, partners) && photoMatchesCodes(p, state.clientFilterCodes);
}

/**
 * The list after rating changes of a few photos, or null when it must be made afresh: a photo
 * that no longer passes the filters leaves, one that now passes joins in its sorted place.
 * A filter on rated scenes (where one rating moves a whole scene) needs the full pass.
 */
function patchRated(state: AppState, root: string, people: Map<string, Set<string>> | null, list: Photo[], photos: Photo[]): Photo[] | null {
  if (state.cullFilters.sceneRating.length > 0) return null;
  const shown = photos.length > 8 ? new Set(list) : null;
  const leaving = new Set<Photo>();
  const joining: Photo[] = [];
  const seen = new Set<Photo>();
  for (const p of photos) {
    if (seen.has(p)) continue;
    seen.add(p);
    const was = shown ? shown.has(p) : list.includes(p);
    const now = passes(state, root, people, p);
    if (now && !was) joining.push(p);
    if (was && !now) leaving.add(p);
  }
  return replacePhotosInOrder(list, leaving, joining, state.photos, state.cullSortOrder, state.cullSortDirs[state.cullSortOrder] ?? "asc");
}

function filterAndSort(state: AppState, root: string, people: Map<string, Set<string>> | null): Photo[] {
  const f = state.cullFilters;
  const rated = f.sceneRating.length > 0 ? ratedScenes(state.photos) : null;
  // The RAW/JPEG pairs are only known for a list the desktop scanned itself.
  const partners = f.rawJpeg.length > 0 && hasLocalPhotos(state.photos) ? rawJpegPartners(state.photos) : null;
  const shown = state.photos.filter(
    (p) => photoPassesFilters(p, f, people, rated, root, partners) && photoMatchesCodes(p, state.clientFilterCodes),
  );
  return sortPhotos(shown, state.cullSortOrder, state.cullSortDirs[state.cullSortOrder] ?? "asc");
}

export function createShell(options: ShellOptions): Shell {
  const state = options.state;
  const doc = options.document ?? globalThis.document;
  const views = options.views ?? {};
  const actions = options.actions ?? {};
  const services = options.services ?? {};
  const readProjects = options.data?.loadProjectList ?? loadProjectList;
  const readVolumes = options.data?.listSystemVolumes ?? listSystemVolumes;
  const defaultFilteredPhotos = memoFilteredPhotos();
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);
  let firstLoadDone = false;
  // Set while the stage is kept hidden only because the first project load has not ended.
  let waitingForFirstLoad = false;
  let dataLoadStarted: Promise<void> | null = null;

  const byId = (id: string) => doc.getElementById(id);

  function showToast(text: string): void {
    state.toastText = text;
    showNotice(text);
  }

  function applyTabs(): void {
    for (const el of Array.from(doc.querySelectorAll<HTMLElement>("[data-workspace-tab]"))) {
      el.classList.toggle("is-active", el.dataset.workspaceTab === state.activeWorkspace);
    }
    for (const tab of TAB_TEXTS) {
      const el = byId(tab.id);
      if (el) el.textContent = t(tab.en, tab.vi);
    }
    const setTip = (el: Element | null, text: string) => el?.setAttribute("data-tooltip", text);
    setTip(doc.querySelector(".tavo-header-brand"), t("Projects & Folder Tree", "Dự án & Cây thư mục"));
    setTip(byId("tab-btn-dashboard"), t("Projects, Folder Tree & Client Code Matcher", "Dự án, Cây thư mục & Lọc mã ảnh khách chọn"));
    setTip(
      byId("tab-btn-cull"),
      state.settings.navMode === "ud-photo"
        ? t("AI Cull & Face Assessment (↑/↓ photos · ←/→ scenes · 1–5 ★)", "Lọc ảnh AI (↑/↓ qua ảnh · ←/→ qua cảnh · 1–5 ★)")
        : t("AI Cull & Face Assessment (←/→ photos · ↑/↓ scenes · 1–5 ★)", "Lọc ảnh AI (←/→ qua ảnh · ↑/↓ qua cảnh · 1–5 ★)"),
    );
    setTip(
      byId("tab-btn-export"),
      t(
        "Export — files, .XMP sidecars & app hand-off (Ctrl+Shift+E)",
        "Xuất ảnh — xuất tệp, ghi sidecar .XMP & chuyển sang app ngoài (Ctrl+Shift+E)",
      ),
    );
    const historyButton = byId("btn-header-history");
    setTip(historyButton, t("History & Restore (Ctrl+Shift+H)", "Lịch sử & Khôi phục (Ctrl+Shift+H)"));
    historyButton?.setAttribute("aria-label", t("History and Restore", "Lịch sử và Khôi phục"));
    const settingsButton = byId("btn-header-settings");
    setTip(settingsButton, t("Settings (Ctrl+,)", "Cài đặt (Ctrl+,)"));
    settingsButton?.setAttribute("aria-label", t("Settings", "Cài đặt"));
  }

  function applyInterfaceClasses(): void {
    const body = doc.body;
    if (!body) return;
    const s = state.settings;
    for (const size of ["small", "medium", "large"]) body.classList.toggle(`ps-thumb-${size}`, s.thumbSize === size);
    for (const rank of ["full", "minimal", "hidden"]) body.classList.toggle(`ps-rank-${rank}`, s.rankDisplay === rank);
    body.classList.toggle("ps-show-filenames", Boolean(s.showFilenames));
    body.classList.toggle("ps-hide-thumb-stars", !s.showThumbStars);
    body.classList.toggle("ps-hide-photo-nums", !s.showPhotoNumbers);
    body.classList.toggle("ps-hide-closeup-badges", !s.showCloseupBadges);
  }

  function drawParts(asked: ReadonlySet<RedrawPart>): void {
    views.setSliderLanguage?.(state.uiLang);
    const notice = byId("tavo-engine-notice");
    if (notice && engineStartFailure) notice.textContent = desktopNoticeText(engineStartFailure, state.uiLang);
    const restarted = byId("header-engine-restarted");
    if (restarted && engineRestartedAtMs) restarted.textContent = engineRestartedText();
    if (state.cullRightTab === "ai") state.cullRightTab = "closeups";

    const filtered = (views.getFilteredPhotos ?? defaultFilteredPhotos)(state);
    const shownIds = new Set(filtered.map((p) => p.id));
    const kept = state.selectedPhotoIds.filter((id) => shownIds.has(id));
    const active = filtered.find((p) => p.id === state.selectedPhotoId) ?? filtered[0];
    const activeId = active ? active.id : "";
    const selectionMoved = kept.length !== state.selectedPhotoIds.length || activeId !== state.selectedPhotoId;
    if (selectionMoved) {
      state.selectedPhotoIds = kept;
      state.selectedPhotoId = activeId;
    }
    // A photo that left the shown list took the selection with it: what shows the selection is drawn too.
    const parts = selectionMoved ? new Set([...asked, ...PARTS_OF_STATE.selectedPhotoIds, ...PARTS_OF_STATE.selectedPhotoId]) : asked;

    if (parts.has("toolbar")) views.renderCullToolbar?.(state);

    const focused = doc.activeElement as HTMLInputElement | null;
    const focusId = focused?.id ?? "";
    let range: [number | null, number | null] | null = null;
    if (focusId === "inp-project-search" || focusId === "inp-client-raw-codes") {
      range = [focused!.selectionStart ?? null, focused!.selectionEnd ?? null];
    }
    for (const [id, field] of SCROLL_FIELDS) {
      const el = byId(id);
      if (el) (state as unknown as Record<string, number>)[field] = el.scrollTop;
    }
    const restoreFocus = () => {
      if (!range) return;
      const el = byId(focusId) as HTMLInputElement | null;
      if (!el || doc.activeElement === el) return;
      el.focus();
      try {
        el.setSelectionRange(range[0], range[1]);
      } catch {
        // Some inputs have no selection range.
      }
    };

    if (parts.has("header")) {
      applyTabs();
      applyInterfaceClasses();
      views.renderHeaderFolderSwitcher?.(state);
    }
    if (parts.has("settings")) views.renderSettingsDialog?.(state);
    if (!parts.has("workspace")) {
      restoreFocus();
      return;
    }

    const fullPage = byId("tavo-fullpage-workspace");
    const editor = byId("tavo-editor-shell");
    const strip = byId("bottom-filmstrip-host");
    if (strip) strip.innerHTML = "";
    if (state.activeWorkspace === "dashboard" || state.activeWorkspace === "export") {
      views.destroyVirtualLists?.();
      if (fullPage) {
        fullPage.hidden = false;
        fullPage.style.display = "block";
      }
      if (editor) editor.style.display = "none";
      if (state.activeWorkspace === "dashboard") {
        if (fullPage) views.renderDashboard?.(fullPage, state);
      } else {
        if (!state.workflowDraft && state.workflows.length > 0) views.openFirstWorkflow?.(state);
        if (fullPage) views.renderExport?.(fullPage, state);
      }
      restoreFocus();
      return;
    }
    if (fullPage) {
      fullPage.hidden = true;
      fullPage.style.display = "none";
    }
    if (editor) editor.style.display = "";
    if (strip) strip.hidden = true;
    views.renderCull?.(state);
    restoreFocus();
  }

  const store = createRedrawStore(state, PARTS_OF_STATE, drawParts, options.requestFrame);

  async function reloadProjects(): Promise<void> {
    try {
      state.projects = await readProjects();
      actions.updateWatchedFolders?.();
      actions.recountFolderImages?.();
      if (state.activeWorkspace === "dashboard") store.changed("projects");
    } catch (error) {
      showToast(fill(t("Could not read the projects: {error}", "Không đọc được danh sách dự án: {error}"), { error: errorText(error) }));
      return;
    }
    const counts = await refreshProjectDiskCounts([]);
    if (!counts) return;
    let changed = false;
    for (const record of counts) {
      const key = pathKey(record?.root_folder);
      if (!key) continue;
      for (const project of state.projects) {
        if (pathKey(project.root_folder) !== key) continue;
        const count = typeof record.photo_count === "number" ? Math.max(project.photo_count, record.photo_count) : project.photo_count;
        if (count !== project.photo_count) changed = true;
        project.photo_count = count;
        if (typeof record.picked_count === "number") project.picked_count = record.picked_count;
      }
    }
    if (changed && state.activeWorkspace === "dashboard") store.changed("projects");
  }

  function projectContaining(folder: string): DashboardProject | null {
    if (!folder) return null;
    let best: DashboardProject | null = null;
    for (const p of state.projects) {
      if (p.archived || !p.root_folder || !isWithinPath(folder, p.root_folder)) continue;
      if (!best || pathKey(p.root_folder).length > pathKey(best.root_folder).length) best = p;
    }
    return best;
  }

  function openActiveProjectIfIdle(): void {
    if (state.photos.length > 0 || state.isLoadingFolder || state.projects.length === 0) return;
    const folder = state.activeFolder || state.dashboardSelectedFolder;
    const containing = projectContaining(folder);
    if (containing) {
      state.activeProjectId = containing.id;
      actions.openFolderWithAnalysis?.(containing, folder);
      return;
    }
    const project =
      state.projects.find((p) => p.id === state.activeProjectId && !p.archived) ?? state.projects.find((p) => !p.archived);
    if (!project) return;
    state.activeProjectId = project.id;
    actions.openFolderWithAnalysis?.(project, project.root_folder);
  }

  function switchWorkspace(value: string): void {
    if (!WORKSPACES.includes(value as Workspace)) return;
    const workspace = value as Workspace;
    state.clientCodeReturnWorkspace = "";
    state.activeWorkspace = workspace;
    state.folderSwitcher = null;
    if (workspace === "dashboard" || workspace === "export") {
      if (workspace === "dashboard") {
        state.dashboardSelectedFolder = "";
        state.dashboardFolderLoadFailed = "";
        state.projectShowTrash = false;
        state.showProjectToolsDrawer = false;
        state.folderContextMenu = null;
      }
      actions.cancelPrefetch?.();
      actions.cancelFullResolution?.();
      actions.releaseStageTextures?.();
    } else if (!firstLoadDone && state.photos.length === 0 && !state.isLoadingFolder) {
      state.isLoadingFolder = true;
      waitingForFirstLoad = true;
    }
    store.changed(
      "clientCodeReturnWorkspace",
      "activeWorkspace",
      "folderSwitcher",
      "dashboardSelectedFolder",
      "dashboardFolderLoadFailed",
      "projectShowTrash",
      "showProjectToolsDrawer",
      "folderContextMenu",
      "isLoadingFolder",
    );
    if (workspace === "dashboard") {
      void reloadProjects();
    } else if (state.photos.length === 0 && !state.isLoadingFolder) {
      openActiveProjectIfIdle();
    }
  }

  function shownPhotosAreLoaded(): boolean {
    if (state.isLoadingFolder) return false;
    if (state.activeWorkspace === "dashboard" && pathKey(state.dashboardSelectedFolder) !== pathKey(state.activeFolder)) {
      return false;
    }
    return true;
  }

  function activePhoto(): Photo | undefined {
    return state.photos.find((p) => p.id === state.selectedPhotoId);
  }

  function openSettings(): void {
    store.set({ settingsOpen: true });
  }

  function closeSettings(): void {
    store.set({ settingsOpen: false });
  }

  function openHistory(): void {
    if (actions.openHistory) actions.openHistory();
    else state.historyOpen = true;
  }

  function closeHistory(): void {
    if (actions.closeHistory) actions.closeHistory();
    else state.historyOpen = false;
  }

  function inTextField(): boolean {
    const el = doc.activeElement as HTMLElement | null;
    const tag = el?.tagName?.toLowerCase();
    return tag === "input" || tag === "textarea" || tag === "select";
  }

  function handleKeyDown(event: KeyboardEvent): void {
    const key = event.key;
    const lower = key.length === 1 ? key.toLowerCase() : key;
    const cmd = event.metaKey || event.ctrlKey;
    const alt = event.altKey;
    const shift = event.shiftKey;
    const noModifier = !cmd && !alt && !shift;
    const handled = () => event.preventDefault();

    if (doc.querySelector("dialog[open]")) return;
    if (state.openFilterMenu && key === "Escape") {
      store.set({ openFilterMenu: null });
      return handled();
    }
    if (state.historyOpen && key === "Escape") {
      closeHistory();
      return handled();
    }
    if (state.settingsOpen && key === "Escape") {
      closeSettings();
      return handled();
    }
    if (state.clientCodeReturnWorkspace && state.activeWorkspace === "dashboard" && key === "Escape") {
      actions.returnFromClientCodeSearch?.();
      return handled();
    }
    if (!alt && cmd && key === ",") {
      if (state.historyOpen) closeHistory();
      openSettings();
      return handled();
    }
    if (!alt && cmd && shift && lower === "h") {
      if (state.settingsOpen) closeSettings();
      openHistory();
      return handled();
    }
    if (cmd && shift && lower === "e") {
      byId("tab-btn-export")?.click();
      return handled();
    }
    const dashboardWithFolder = state.activeWorkspace === "dashboard" && Boolean(state.dashboardSelectedFolder);
    if (
      inTextField() ||
      state.settingsOpen ||
      state.historyOpen ||
      state.activeWorkspace === "export" ||
      actions.isConfirmDialogShown?.() ||
      (state.activeWorkspace === "dashboard" && !state.dashboardSelectedFolder)
    ) {
      return;
    }
    const cull = state.activeWorkspace === "cull";
    if (cull && noModifier && key === "/") {
      actions.focusClientCodeSearch?.();
      return handled();
    }
    if (cull && cmd && !alt && !shift && lower === "a") {
      actions.selectAllShown?.();
      return handled();
    }
    if (
      cull &&
      state.selectedPhotoIds.length > 1 &&
      ((cmd && !shift && lower === "d") || (cmd && shift && lower === "a") || (noModifier && key === "Escape"))
    ) {
      actions.clearMultiSelection?.();
      return handled();
    }
    if ((cull || dashboardWithFolder) && cmd && !alt && (lower === "z" || (lower === "y" && !shift))) {
      if (lower === "y" || shift) actions.redo?.();
      else actions.undo?.();
      return handled();
    }
    if (cmd || alt) return;

    const udPhoto = state.settings.navMode === "ud-photo";
    const photoKeys = udPhoto ? ["ArrowUp", "ArrowDown"] : ["ArrowLeft", "ArrowRight"];
    const sceneKeys = udPhoto ? ["ArrowLeft", "ArrowRight"] : ["ArrowUp", "ArrowDown"];
    const isPhotoKey = photoKeys.includes(key);
    const isSceneKey = sceneKeys.includes(key) || key === "[" || key === "]";
    if (isPhotoKey || isSceneKey) {
      if (cull && state.cullViewMode !== "compare" && state.selectedPhotoIds.length > 1) state.selectedPhotoIds = [];
      if (isPhotoKey) actions.stepPhoto?.(key === photoKeys[0] ? -1 : 1);
      else actions.stepScene?.(key === sceneKeys[0] || key === "[" ? -1 : 1);
      return handled();
    }
    if (/^[0-9]$/.test(key)) {
      handled();
      if (!shownPhotosAreLoaded()) return;
      const photo = activePhoto();
      if (!photo) return;
      const digit = Number(key);
      if (digit >= 1 && digit <= 5) {
        const repeat = state.settings.clearOnRepeat && (Number(photo.stars) || 0) === digit;
        actions.setStars?.(photo, repeat ? 0 : digit);
      } else if (digit === 0) {
        actions.setStars?.(photo, 0);
      } else {
        const label = ["Red", "Yellow", "Green", "Blue"][digit - 6];
        if (label) actions.setColorLabel?.(photo, photo.color_label === label ? "None" : label);
      }
      return;
    }
    if (!cull) return;
    const views_: Record<string, AppState["cullViewMode"]> = { s: "scenes", g: "grid", e: "loupe", c: "compare" };
    const view = views_[lower];
    if (view) {
      store.set({ cullViewMode: view });
      return handled();
    }
    if (key === "Enter" && state.cullViewMode === "grid") {
      store.set({ cullViewMode: "scenes" });
      return handled();
    }
    if (shift && lower === "p") {
      if (actions.toggleFocusPeaking) {
        actions.toggleFocusPeaking();
      } else {
        store.set({ focusPeaking: !state.focusPeaking });
      }
      return handled();
    }
    if (!shift && (lower === "p" || lower === "x" || lower === "u") && shownPhotosAreLoaded()) {
      const photo = activePhoto();
      if (!photo) return;
      const flag = lower === "p" ? 1 : lower === "x" ? -1 : 0;
      actions.setPickFlag?.(photo, (Number(photo.pick_flag) || 0) === flag ? 0 : flag);
      return handled();
    }
  }

  function installTooltip(): void {
    const tip = byId("tavo-hover-tooltip");
    if (!tip) return;
    const hide = () => tip.classList.remove("is-visible");
    // A dialog covers the page: no tip of a control behind it stays over it, nor shows
    // later (the pointer that opened it still rests on that control).
    const openDialog = () => doc.querySelector<HTMLElement>('[aria-modal="true"], dialog[open]');
    new MutationObserver(() => {
      if (tip.classList.contains("is-visible") && openDialog()) hide();
    }).observe(doc.body, { childList: true, subtree: true });
    doc.addEventListener("pointerover", (event) => {
      const target = (event.target as Element | null)?.closest?.<HTMLElement>("[data-tooltip]");
      const text = target?.getAttribute("data-tooltip") ?? "";
      const dialog = openDialog();
      // A button whose menu is open says nothing: the menu is what the user looks at.
      if (!target || !text || target.classList.contains("is-open") || (dialog && !dialog.contains(target))) return hide();
      tip.textContent = text;
      tip.classList.add("is-visible");
      const win = doc.defaultView;
      const box = target.getBoundingClientRect();
      const width = tip.offsetWidth;
      const height = tip.offsetHeight;
      const viewW = win?.innerWidth ?? 0;
      const viewH = win?.innerHeight ?? 0;
      const left = Math.min(Math.max(8, box.left + box.width / 2 - width / 2), Math.max(8, viewW - 8 - width));
      // A button that opens a menu below it has its tip above it, so that the tip never lies
      // over the menu's first row.
      const opensMenu = target.hasAttribute("data-filter-menu");
      let top = opensMenu ? box.top - 7 - height : box.bottom + 7;
      if (opensMenu ? top < 8 : top + height > viewH - 8) top = opensMenu ? box.bottom + 7 : Math.max(8, box.top - 7 - height);
      tip.style.left = `${left}px`;
      tip.style.top = `${top}px`;
    });
    doc.addEventListener("pointerdown", hide);
    doc.addEventListener("scroll", hide, true);
  }

  function onExportProgress(event: { payload: unknown }): void {
    const p = event?.payload as { done?: unknown; completed?: unknown; total?: unknown } | null;
    if (!p || typeof p !== "object" || !state.workflowUi.running) return;
    const done = Number(p.done ?? p.completed);
    const total = Number(p.total);
    if (!Number.isFinite(done) || !Number.isFinite(total) || total <= 0) return;
    state.workflowUi.progressDone = Math.min(done, total);
    state.workflowUi.progressTotal = total;
    const button = doc.querySelector<HTMLElement>(".ps-wf-footer [data-wf-run]");
    if (button) {
      button.textContent = fill(t("Exporting… {done}/{total}", "Đang xuất… {done}/{total}"), {
        done: Math.min(done, total),
        total,
      });
    }
  }

  async function loadInitialData(): Promise<void> {
    if (dataLoadStarted) return dataLoadStarted;
    dataLoadStarted = (async () => {
      try {
        // Not awaited: a slow answer must not hold up the projects.
        Promise.resolve(services.readTelemetrySwitch?.()).catch(() => undefined);
      } catch {
        // The switch stays on.
      }
      services.scheduleStartupUpdateCheck?.();
      try {
        const check = services.checkModelPack?.(state.uiLang, () => {
          resetEngineReachability();
          showToast(t("AI revera models installed and ready.", "Đã cài đặt xong bộ model AI lọc ảnh."));
        });
        if (check && typeof check.catch === "function") check.catch(() => undefined);
      } catch {
        // The application starts without the model dialog.
      }

      const [projects, volumes] = await Promise.allSettled([readProjects(), readVolumes()]);
      const failures: string[] = [];
      state.projects = projects.status === "fulfilled" ? projects.value : [];
      if (projects.status === "rejected") {
        failures.push(fill(t("Could not read the projects: {error}", "Không đọc được danh sách dự án: {error}"), { error: errorText(projects.reason) }));
      }
      state.systemVolumes = volumes.status === "fulfilled" ? volumes.value : [];
      if (volumes.status === "rejected") failures.push(errorText(volumes.reason));

      const active = state.projects.find((p) => !p.archived);
      state.activeProjectId = active ? active.id : "";
      firstLoadDone = true;
      actions.recountFolderImages?.();
      actions.updateWatchedFolders?.();

      if (waitingForFirstLoad) {
        // A cull tab chosen before the data arrived kept the stage hidden until now.
        waitingForFirstLoad = false;
        state.isLoadingFolder = false;
      }
      if (state.activeWorkspace !== "dashboard" && state.photos.length === 0 && !state.isLoadingFolder) {
        openActiveProjectIfIdle();
      }

      try {
        resumeBackgroundWork();
      } catch {
        // Resuming is best effort: the user can start the work again.
      }
      store.changed("projects", "systemVolumes", "activeProjectId", "isLoadingFolder");
      if (failures.length) showToast(failures.join(" · "));
    })();
    return dataLoadStarted;
  }

  function resumeBackgroundWork(): void {
    const pendingSync = readStoredJson<unknown>(KEYS.pendingSyncFolder, null) as { folder?: unknown; engineId?: unknown } | null;
    if (pendingSync && typeof pendingSync === "object" && typeof pendingSync.folder === "string" && pendingSync.folder) {
      actions.startScanWatch?.(pendingSync.folder, asText(pendingSync.engineId));
      return;
    }
    const pendingFolder = readStoredText(KEYS.pendingAnalysisFolder);
    if (pendingFolder) {
      const project = projectContaining(pendingFolder);
      if (project?.engine_id) {
        removeStored(KEYS.pendingAnalysisFolder);
        actions.startScanWatch?.(project.root_folder || pendingFolder, project.engine_id);
        return;
      }
      if (project && !project.archived) {
        actions.runLocalAnalysis?.(pendingFolder);
        return;
      }
    }
    const active = state.projects.find((p) => p.id === state.activeProjectId);
    if (active?.engine_id && active.root_folder && !actions.isScanWatchRunning?.()) {
      actions.startScanWatch?.(active.root_folder, active.engine_id);
    }
  }

  // The desktop's text of the notice, made again in the language chosen at each redraw.
  let engineStartFailure: string | null = null;

  /** The desktop's reason for having no engine, shown until the engine answers: the work
   * the window offers needs it, and only the photographer can change what blocks it. */
  function showEngineStartFailure(failure: string | null): void {
    engineStartFailure = failure;
    let el = byId("tavo-engine-notice");
    if (!failure) {
      el?.remove();
      return;
    }
    if (!el) {
      el = doc.createElement("div");
      el.id = "tavo-engine-notice";
      el.setAttribute("role", "alert");
      el.setAttribute("data-engine-start-failure", "");
      doc.body.append(el);
    }
    el.textContent = desktopNoticeText(failure, state.uiLang);
  }

  // When the desktop started the window's engine again (it had stopped or was killed): the
  // photographer hears of it in the header, until they click the notice away.
  let engineRestartedAtMs = 0;

  function engineRestartedText(): string {
    return state.uiLang === "vi" ? "Tavo Revera Engine đã được khởi động lại" : "Tavo Revera Engine was restarted";
  }

  function showEngineRestarted(restartedAtMs: number): void {
    engineRestartedAtMs = restartedAtMs;
    let el = byId("header-engine-restarted");
    if (!restartedAtMs) {
      el?.remove();
      return;
    }
    if (!el) {
      el = doc.createElement("button");
      el.id = "header-engine-restarted";
      el.setAttribute("type", "button");
      el.setAttribute("role", "status");
      el.addEventListener("click", () => dismissEngineRestart());
      const host = doc.querySelector(".pc-header-right") ?? doc.body;
      host.prepend(el);
    }
    el.setAttribute("data-restarted-at", String(restartedAtMs));
    el.textContent = engineRestartedText();
  }

  async function start(): Promise<void> {
    doc.title = PRODUCT_TITLE;
    watchEngineStart(showEngineStartFailure);
    watchEngineRestarts(showEngineRestarted);
    // Stars and labels a closed window still owed the engine are sent again.
    void flushOwedEngineMetadata();
    const brandTitle = byId("tavo-header-brand-title");
    if (brandTitle) brandTitle.textContent = PRODUCT_TITLE;
    installTooltip();
    views.install?.(shellApi);
    try {
      await listenAppEvent("project-folder-changed", (event) => actions.onFolderChanged?.(event?.payload));
    } catch {
      // Without the event the tree still refreshes on focus.
    }
    try {
      await listenAppEvent("analyze-progress", (event) => actions.onAnalyzeProgress?.(event?.payload));
    } catch {
      // Without the event the header shows the analysis running, without its count.
    }
    try {
      await listenAppEvent("folder-left-out", (event) => actions.onLeftOutFiles?.(event?.payload));
    } catch {
      // Without the event the header does not name the files left out.
    }
    try {
      await listenAppEvent("folder-ratings-not-held", (event) => actions.onRatingsNotHeld?.(event?.payload));
    } catch {
      // Without the event the header does not name the photos whose files keep no rating.
    }
    try {
      await listenAppEvent("export-progress", onExportProgress);
    } catch {
      // Without the event the export shows no live count.
    }
    installPhotoContextMenu({
      state,
      document: doc,
      showToast,
      changed: store.changed,
      errorText,
      writeXmpForPhotos: actions.writeXmpForPhotos,
      confirm: actions.confirm,
      applyRatingChanges: actions.applyRatingChanges,
      replaceMetadataEdits: actions.replaceMetadataEdits,
    });
    for (const el of Array.from(doc.querySelectorAll<HTMLElement>("[data-workspace-tab]"))) {
      el.addEventListener("click", (event) => {
        event.preventDefault();
        switchWorkspace(el.dataset.workspaceTab ?? "");
      });
    }
    byId("btn-header-history")?.addEventListener("click", () => {
      if (state.settingsOpen) closeSettings();
      openHistory();
    });
    byId("btn-header-settings")?.addEventListener("click", () => {
      if (state.historyOpen) closeHistory();
      openSettings();
    });
    doc.defaultView?.addEventListener("keydown", handleKeyDown);
    // The first draw: nothing has been drawn yet, so every part is.
    store.invalidate();
    // The update check keeps its own state; the settings dialog shows it.
    services.onUpdateStateChange?.(() => {
      if (state.settingsOpen) store.invalidate(["settings"]);
    });
    await loadInitialData();
  }

  const shellApi: Shell = {
    state,
    store,
    flushRedraw: () => store.flush(),
    showToast,
    switchWorkspace,
    reloadProjects,
    handleKeyDown,
    shownPhotosAreLoaded,
    filteredPhotos: () => (views.getFilteredPhotos ?? defaultFilteredPhotos)(state),
    ratingsChanged: (photos) => {
      if (views.getFilteredPhotos) state.filterVersion++;
      else defaultFilteredPhotos.ratingsChanged(state, photos);
    },
    loadInitialData,
    start,
  };
  return shellApi;
}

/** Applies a change made in the settings dialog and stores it. */
export function applySettingChange(
  shell: { state: AppState; store: Pick<RedrawStore<AppState>, "changed"> },
  key: string,
  value?: unknown,
  rerenderHistory?: () => void,
): void {
  const state = shell.state;
  let field: StateField;
  if (key === "uiLang") {
    state.uiLang = value === "en" ? "en" : "vi";
    writeStoredText(KEYS.uiLang, state.uiLang);
    if (state.historyOpen) rerenderHistory?.();
    field = "uiLang";
  } else if (key === "autoAdvance") {
    state.autoAdvance = !state.autoAdvance;
    writeStoredJson(KEYS.autoAdvance, state.autoAdvance);
    field = "autoAdvance";
  } else if (key === "showFaceBoxes") {
    state.showFaceBoxes = !(state.showFaceBoxes !== false);
    writeStoredJson(KEYS.showFaceBoxes, state.showFaceBoxes);
    field = "showFaceBoxes";
  } else if (key in state.settings) {
    const settings = state.settings as unknown as Record<string, unknown>;
    settings[key] = typeof settings[key] === "boolean" ? !settings[key] : value;
    writeStoredJson(KEYS.settings, state.settings);
    field = "settings";
  } else {
    return;
  }
  shell.store.changed(field);
}
