// Entry point of the page: builds the state and the shell, then starts the front-end once
// the document's content has loaded.

import "./styles.css";
import { createShell, type Shell, type ShellActions, type ShellViews } from "./shell";
import { browserFrameScheduler } from "../core/redrawStore";
import { createAppState, type ChangeListener } from "../core/state";
import { checkModelPack } from "../dialogs/modelPack";
import { onUpdateStateChange, scheduleStartupUpdateCheck } from "../dialogs/updates";
import { readTelemetrySwitch } from "../engine/telemetry";
import { imageDecoder } from "../media/imageDecoder";
import { createThumbQueue } from "../media/thumbQueue";
import { pageStage } from "../media/photoStage";
import { createFolderFlow, type FolderFlow } from "./folderFlow";
import { createStageView } from "../cull/stageView";
import { createCullWorkspace } from "../cull/cullWorkspace";
import { createRatings } from "../cull/ratings";
import { createCheckpointScheduler } from "../core/checkpoints";
import { createFolderHistorySnapshot } from "../engine/commands";
import { createFilterIndexes } from "../cull/filterIndexes";
import { errorText, projectRootOf } from "./shell";
import { createProjectsDashboard } from "../dashboard/dashboard";
import { createCullToolbar } from "../cull/cullToolbar";
import { createSprayCan } from "../cull/sprayCan";
import { applySettingChange } from "./shell";
import { checkForUpdate, installUpdate } from "../dialogs/updates";
import { setTelemetryEnabled, telemetryEnabled } from "../engine/telemetry";
import { createSettingsDialog } from "../dialogs/settingsDialog";
import { createHistoryDialog } from "../dialogs/historyDialog";
import { applyEditsToPhoto, createMetadataEditor, createMetadataStore } from "../dialogs/metadataEditor";
import { createExportWorkspace } from "../export/exportWorkspace";
import { setSliderLanguage } from "../export/sliderField";
import { regroupScenes } from "../core/scenes";

function startFrontEnd(): void {
  const stage = pageStage();
  const decoder = imageDecoder();
  const thumbs = createThumbQueue((p) => decoder.previewUrl(p));
  thumbs.attach(document);
  const state = createAppState();
  // The flow and the shell call each other; the flow is made once the shell exists.
  let flow: FolderFlow | null = null;
  let shell: Shell | null = null;
  // Every screen announces the fields it changed to the shell's store, which redraws what shows them.
  const changed: ChangeListener = (...fields) => shell?.store.changed(...fields);
  const stageView = createStageView({
    state,
    stage,
    decoder,
    filteredPhotos: () => shell?.filteredPhotos() ?? [],
    showToast: (text) => shell?.showToast(text),
    changed,
    refreshOverlays: () => cull.refreshActivePhotoOverlaysOnly(),
  });
  const metadataStore = createMetadataStore({
    showToast: (text) => shell?.showToast(text),
    t: (en, vi) => (state.uiLang === "en" ? en : vi),
  });
  const metadataEditor = createMetadataEditor({
    state,
    store: metadataStore,
    showToast: (text) => shell?.showToast(text),
    changed,
    refreshPanel: () => cull.refreshActivePhotoOverlaysOnly(),
    scheduleSidecarWrite: (folder, ids) => ratings.scheduleAutoWriteXmp(folder, ids),
    bumpFilterVersion: () => state.filterVersion++,
  });
  const cull = createCullWorkspace({
    editor: metadataEditor,
    state,
    stageView,
    cards: { thumbUrl: (p) => thumbs.urlFor(p), previewUrl: (p) => decoder.previewUrl(p, true) },
    filteredPhotos: () => shell?.filteredPhotos() ?? [],
    changed,
    showToast: (text) => shell?.showToast(text),
    ratings: () => actions,
    renderSceneGroupStat: () => toolbar.renderSceneGroupStat(),
  });
  const views: ShellViews = {
    install: () => {
      cull.install();
      toolbar.bindCullToolbar();
    },
    renderCullToolbar: () => toolbar.renderCullToolbar(),
    renderCull: () => {
      stage?.setViewportToggles({ focusPeaking: state.focusPeaking });
      cull.renderCull();
    },
    destroyVirtualLists: () => cull.destroyVirtualLists(),
  };
  // The tree and the ratings screens add their parts to these actions; the flow reaches them here.
  const actions: ShellActions = {
    stepPhoto: (delta) => cull.stepPhoto(delta),
    stepScene: (delta) => cull.stepScene(delta),
    selectAllShown: () => cull.selectAllShownPhotos(),
    clearMultiSelection: () => void cull.clearPhotoSelection(),
    toggleFocusPeaking: () => stageView.toggleFocusPeaking(),
    cancelPrefetch: decoder.cancelPrefetch,
    cancelFullResolution: () => stageView.cancelFullResolution(),
    releaseStageTextures: () => {
      stageView.forget();
      stage?.releaseHighResTextures({ includeActive: true });
    },
    openFolderWithAnalysis: (_project, folder) => void flow?.openFolderInWorkspace(folder, state.activeWorkspace),
    openFolderInWorkspace: (folder, workspace, options) => flow?.openFolderInWorkspace(folder, workspace, options) ?? Promise.resolve(false),
    startScanWatch: (folder, engineId) => flow?.watchEngineScan(folder, engineId),
    isScanWatchRunning: () => flow?.isScanWatchRunning() ?? false,
    runLocalAnalysis: (folder) => void flow?.startLocalAnalysis(folder),
    onFolderChanged: (payload) => void flow?.handleProjectFolderChanged(payload),
    onAnalyzeProgress: (payload) => flow?.handleAnalyzeProgress(payload),
    onLeftOutFiles: (payload) => flow?.handleLeftOutFiles(payload),
    onRatingsNotHeld: (payload) => flow?.handleRatingsNotHeld(payload),
    openHistory: (tab) => history.open(tab),
    closeHistory: () => history.close(),
    replaceMetadataEdits: (folder, edits) => {
      if (metadataStore.replaceMetadataEdits(folder, edits)) metadataEditor.applyReadEdits(folder, Object.keys(edits));
    },
  };
  // Saved ratings lead to automatic history snapshots of their folder.
  const checkpoints = createCheckpointScheduler({
    onCheckpoint: (folder) => createFolderHistorySnapshot(folder, { kind: "auto", label: "", includeRecipes: false }),
  });
  const ratings = createRatings({
    state,
    bumpFilterVersion: (changed) => {
      if (changed && shell) shell.ratingsChanged(changed);
      else state.filterVersion++;
    },
    showToast: (text) => shell?.showToast(text),
    errorText,
    noteEdit: checkpoints.noteEdit,
    getFilteredPhotos: () => shell?.filteredPhotos() ?? [],
    changed,
    stepPhoto: (delta) => cull.stepPhoto(delta),
    refreshActivePhotoOverlaysOnly: (options) => cull.refreshActivePhotoOverlaysOnly(options),
    resetZoom: () => stageView.resetZoom(),
    renderHeaderFolderSwitcher: () => views.renderHeaderFolderSwitcher?.(state),
    refreshDashboardRatedPhoto: (photo) => dashboard.updateDashboardPhoto(photo.id),
    renderCullToolbar: () => views.renderCullToolbar?.(state),
    photoMetadataEdits: (folder, id) => metadataStore.photoMetadataEdits(folder, id),
  });
  const history = createHistoryDialog({
    state,
    showToast: (text) => shell?.showToast(text),
    errorText,
    changed,
    applyRestoredRatingsMap: (folder, map) => ratings.applyRestoredRatingsMap(folder, map),
    getSessionSummary: () => ratings.getSessionSummary(),
    undoRedoRating: (kind) => ratings.undoRedoRating(kind),
    waitForRatingSaves: (folder) => ratings.waitForFolderRatingSaves(folder),
  });
  const settingsDialog = createSettingsDialog({
    state,
    telemetryEnabled,
    setTelemetryEnabled,
    applyChange: (key, value) => {
      if (shell) applySettingChange(shell, key, value, () => history.render());
    },
    changed,
    checkForUpdate,
    installUpdate,
  });
  views.renderSettingsDialog = () => settingsDialog.render();
  const indexes = createFilterIndexes({
    state,
    changed,
    bumpFilterVersion: () => state.filterVersion++,
    showToast: (text) => shell?.showToast(text),
    previewUrl: (p) => decoder.previewUrl(p),
    readPreviewData: (p, signal) => stageView.readPreviewData(p, signal),
    decodeSource: (source, options) => decoder.decodeSource(source, options),
    decodeUrl: (url, options) => decoder.decodeUrl(url, options),
  });
  Object.assign(actions, {
    setStars: ratings.setStars,
    setColorLabel: ratings.setColorLabel,
    setPickFlag: ratings.setPickFlag,
    undo: ratings.undo,
    redo: ratings.redo,
    applyRatingChanges: ratings.applyRatingChanges,
    writeXmpForPhotos: (folder: string, ids: string[]) => ratings.writeXmpForPhotos(folder, ids),
    isRatingSavePending: (photo) => ratings.isRatingSavePending(photo),
    loadEyeIndex: () => void indexes.loadEyeIndex(),
    loadExposureIndex: () => void indexes.loadExposureIndex(),
    loadPeopleIndex: () => void indexes.loadPeopleIndex(),
    rescanPeople: () => void indexes.rescanPeople(),
  } satisfies ShellActions);
  const sprayCan = createSprayCan({
    state,
    filteredPhotos: () => shell?.filteredPhotos() ?? [],
    shownPhotosAreLoaded: () => shell?.shownPhotosAreLoaded() ?? false,
    rateEachPhoto: ratings.rateEachPhoto,
    changed,
    showToast: (text) => shell?.showToast(text),
  });
  const toolbar = createCullToolbar({
    state,
    changed,
    showToast: (text) => shell?.showToast(text),
    filteredPhotos: () => shell?.filteredPhotos() ?? [],
    refreshCullView: () => cull.refreshCullSidePanels(),
    loadEyeIndex: () => void indexes.loadEyeIndex(),
    loadExposureIndex: () => void indexes.loadExposureIndex(),
    loadPeopleIndex: () => void indexes.loadPeopleIndex(),
    rescanPeople: () => void indexes.rescanPeople(),
    listSubfolders: () => actions.ensureFolderChildren?.(projectRootOf(state)),
    applySprayCan: () => void sprayCan.applySprayCan(),
    projectRoot: () => projectRootOf(state),
    openFolder: (folder, options) => actions.openFolderInWorkspace?.(folder, state.activeWorkspace, options) ?? Promise.resolve(false),
  });
  const app = createShell({
    state,
    services: { readTelemetrySwitch, scheduleStartupUpdateCheck, checkModelPack, onUpdateStateChange },
    actions,
    views,
    // Requests made while a key press or an engine answer is handled are drawn once, in the next frame.
    requestFrame: browserFrameScheduler(),
  });
  shell = app;
  flow = createFolderFlow({
    state,
    changed,
    showToast: app.showToast,
    switchWorkspace: app.switchWorkspace,
    hooks: {
      cancelPrefetch: () => actions.cancelPrefetch?.(),
      cancelFullResolution: () => actions.cancelFullResolution?.(),
      releaseStageTextures: () => actions.releaseStageTextures?.(),
      clearStage: () => stageView.clearStage(),
      forgetStagePhoto: () => stageView.forget(),
      clearPreviewFailures: () => stageView.clearFailures(),
      refreshSidePanels: () => cull.refreshCullSidePanels(),
      refreshActivePhoto: ({ reload }) => cull.reloadActiveOnStage(reload),
      refreshOverlays: () => cull.refreshActivePhotoOverlaysOnly({ skipCloseups: false }),
      filteredPhotos: () => app.filteredPhotos(),
      expandTreeTo: (folder) => actions.expandTreeTo?.(folder),
      ensureFolderChildren: (root) => actions.ensureFolderChildren?.(root),
      invalidateFolderChildren: (root) => actions.invalidateFolderChildren?.(root),
      updateWatchedFolders: () => actions.updateWatchedFolders?.(),
      isRatingSavePending: (photo) => actions.isRatingSavePending?.(photo) ?? false,
      abortIndexPasses: () => indexes.abortIndexPasses(),
      reloadFilterIndexes: (options) => indexes.reloadFilterIndexes(options),
      dropPeopleIndex: () => indexes.dropPeopleIndex(),
      openFolderMetadataEdits: (folder) => metadataStore.openFolderMetadataEdits(folder),
      applyEditsToPhoto,
      folderMetadataEdits: (folder) => metadataStore.folderEdits(folder),
    },
  });
  const dashboard = createProjectsDashboard({
    state,
    changed,
    flushRedraw: app.flushRedraw,
    showToast: app.showToast,
    switchWorkspace: app.switchWorkspace,
    openFolderInWorkspace: (folder, workspace) => actions.openFolderInWorkspace?.(folder, workspace) ?? Promise.resolve(false),
    requestEngineRescan: (folder, engineId, options) => flow?.requestEngineRescan(folder, engineId, options) ?? Promise.resolve(false),
    watchEngineScan: (folder, engineId) => flow?.watchEngineScan(folder, engineId),
    startLocalAnalysis: (folder, options) => void flow?.startLocalAnalysis(folder, options),
    renderCullToolbar: () => views.renderCullToolbar?.(state),
    // The folder browser's cards take the grid's small thumbnails through the same queue:
    // a whole preview per card would hold every request of a large folder.
    photoThumbUrl: (photo) => thumbs.urlFor(photo),
  });
  Object.assign(views, dashboard.views satisfies ShellViews);
  Object.assign(actions, dashboard.actions satisfies ShellActions);
  const exportPage = createExportWorkspace({
    state,
    changed,
    showToast: app.showToast,
    filteredPhotos: () => app.filteredPhotos(),
    bumpFilterVersion: () => state.filterVersion++,
    regroupScenes: () => {
      state.sceneGroupStats = regroupScenes(state.photos, {
        enabled: state.cullSceneGroupEnabled,
        mode: state.cullSceneGroupMode,
        similarity: state.cullSceneSimilarity,
        maxGapSec: state.cullSceneTimeGapSec,
      });
    },
    flushAutoWriteXmp: (folder) => ratings.flushAutoWriteXmp(folder),
    waitForRatingSaves: (folder, ids) => ratings.waitForRatingSaves(folder, ids),
    waitForMetadataSaves: (folder) => metadataStore.waitForMetadataSaves(folder),
    photoMetadataEdits: (folder, photo) => metadataStore.photoMetadataEdits(folder, photo.id),
  });
  Object.assign(views, { ...exportPage.views, setSliderLanguage } satisfies ShellViews);
  void app.start();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startFrontEnd, { once: true });
} else {
  startFrontEnd();
}
