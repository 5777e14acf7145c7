// Entry point of the page: builds the state and the shell, then starts the front-end once
// the document's content has loaded.

import "./styles.css";
import { createShell, type ShellActions, type ShellViews } from "./shell";
import { createAppState } from "./state";
import { checkModelPack } from "./modelPack";
import { onUpdateStateChange, scheduleStartupUpdateCheck } from "./updates";
import { readTelemetrySwitch } from "./telemetry";
import { imageDecoder } from "./imageDecoder";
import { pageStage } from "./photoStage";
import { createFolderFlow, type FolderFlow } from "./folderFlow";
import { createProjectsDashboard } from "./dashboard";

function startFrontEnd(): void {
  const stage = pageStage();
  const decoder = imageDecoder();
  const state = createAppState();
  // The flow and the shell call each other; the flow is made once the shell exists.
  let flow: FolderFlow | null = null;
  // The tree and the ratings screens add their parts to these actions; the flow reaches them here.
  const actions: ShellActions = {
    cancelPrefetch: decoder.cancelPrefetch,
    cancelFullResolution: decoder.cancelFullResolution,
    releaseStageTextures: () => stage?.releaseHighResTextures({ includeActive: true }),
    openFolderWithAnalysis: (_project, folder) => void flow?.openFolderInWorkspace(folder, state.activeWorkspace),
    openFolderInWorkspace: (folder, workspace, options) => flow?.openFolderInWorkspace(folder, workspace, options) ?? Promise.resolve(false),
    startScanWatch: (folder, engineId) => flow?.watchEngineScan(folder, engineId),
    isScanWatchRunning: () => flow?.isScanWatchRunning() ?? false,
    runLocalAnalysis: (folder) => void flow?.startLocalAnalysis(folder),
    onFolderChanged: (payload) => void flow?.handleProjectFolderChanged(payload),
  };
  // Each screen adds its drawing to these views once it exists.
  const views: ShellViews = {};
  const shell = createShell({
    state,
    views,
    services: { readTelemetrySwitch, scheduleStartupUpdateCheck, checkModelPack, onUpdateStateChange },
    actions,
  });
  flow = createFolderFlow({
    state,
    renderApp: shell.renderApp,
    showToast: shell.showToast,
    switchWorkspace: shell.switchWorkspace,
    hooks: {
      cancelPrefetch: () => actions.cancelPrefetch?.(),
      cancelFullResolution: () => actions.cancelFullResolution?.(),
      releaseStageTextures: () => actions.releaseStageTextures?.(),
      clearStage: () => stage?.clearPhoto(),
      filteredPhotos: () => shell.filteredPhotos(),
      expandTreeTo: (folder) => actions.expandTreeTo?.(folder),
      ensureFolderChildren: (root) => actions.ensureFolderChildren?.(root),
      invalidateFolderChildren: (root) => actions.invalidateFolderChildren?.(root),
      updateWatchedFolders: () => actions.updateWatchedFolders?.(),
      isRatingSavePending: (photo) => actions.isRatingSavePending?.(photo) ?? false,
    },
  });
  const dashboard = createProjectsDashboard({
    state,
    renderApp: shell.renderApp,
    showToast: shell.showToast,
    switchWorkspace: shell.switchWorkspace,
    openFolderInWorkspace: (folder, workspace) => actions.openFolderInWorkspace?.(folder, workspace) ?? Promise.resolve(false),
    requestEngineRescan: (folder, engineId, options) => flow?.requestEngineRescan(folder, engineId, options) ?? Promise.resolve(false),
    watchEngineScan: (folder, engineId) => flow?.watchEngineScan(folder, engineId),
    startLocalAnalysis: (folder, options) => void flow?.startLocalAnalysis(folder, options),
    renderCullToolbar: () => views.renderCullToolbar?.(state),
  });
  Object.assign(views, dashboard.views);
  Object.assign(actions, dashboard.actions);
  void shell.start();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startFrontEnd, { once: true });
} else {
  startFrontEnd();
}
