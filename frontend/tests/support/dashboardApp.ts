// The page as main.ts assembles it (state, shell, folder flow and the dashboard screens),
// driven against the fake shell: the screens meet the real flow and the real shell here.

import { vi } from "vitest";
import { createProjectsDashboard, type ProjectsDashboard } from "../../src/dashboard/dashboard";
import { resetEngineReachability } from "../../src/engine/engine";
import { createFolderFlow, type FolderFlow } from "../../src/app/folderFlow";
import { createShell, type Shell, type ShellActions, type ShellViews } from "../../src/app/shell";
import { createAppState, type AppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";
import { engineReply, engineRoutes, installFakeShell, type FakeShell, type Handler } from "./fakeShell";
import { loadSkeleton } from "./shellDom";

export interface App {
  state: AppState;
  shell: Shell;
  flow: FolderFlow;
  dashboard: ProjectsDashboard;
  fake: FakeShell;
  toasts: string[];
  views: ShellViews;
  actions: ShellActions;
}

const apps: App[] = [];

/** A StudioProject as `get_projects` and `create_project` answer it. */
export function studioProject(id: string, root: string, extra: Record<string, unknown> = {}) {
  return {
    id,
    name: root.slice(root.lastIndexOf("/") + 1),
    client_name: "Khách Hàng",
    shoot_type: "Ảnh Cưới",
    root_folder: root,
    created_at: "2026-01-01 10:00:00",
    updated_at: "2026-01-01 10:00:00",
    photo_count: 0,
    picked_count: 0,
    cover_photo_path: null,
    cover_photos: [],
    extra_folders: [],
    archived: false,
    folder_exists: true,
    ...extra,
  };
}

export function volume(name: string, path: string, removable = false) {
  return { name, path, used_gb: 10, total_gb: 100, usage_label: "10 GB / 100 GB", is_removable: removable };
}

export function child(path: string, extra: Record<string, unknown> = {}) {
  return { path, name: path.slice(path.lastIndexOf("/") + 1), image_count: 0, has_subfolders: false, ...extra };
}

export function photo(path: string, extra: Partial<Photo> = {}): Photo {
  const name = path.slice(path.lastIndexOf("/") + 1);
  const dot = name.lastIndexOf(".");
  return {
    id: name,
    file_name: name,
    stem: name.slice(0, dot),
    file_path: path,
    ext: name.slice(dot + 1).toUpperCase(),
    is_raw: false,
    width: 6000,
    height: 4000,
    rotation: 1,
    stars: 0,
    color_label: "None",
    pick_flag: 0,
    ...extra,
  };
}

/** Handlers of a desktop whose engine knows no project: the store, drives and folders come from the arguments. */
export function desktopHandlers(setup: {
  projects?: Record<string, unknown>[];
  volumes?: Record<string, unknown>[];
  children?: Record<string, Record<string, unknown>[]>;
  scans?: Record<string, Photo[]>;
  counts?: Record<string, number>;
}): Record<string, Handler> {
  const store = (setup.projects ?? []).map((p) => ({ ...p }));
  return {
    ensure_tavo_engine_running: () => null,
    tavo_engine_request: engineRoutes({ "GET /projects": engineReply(200, { data: [] }) }),
    get_projects: () => structuredClone(store),
    create_project: (args) => {
      const found = store.find((p) => p.root_folder === args.rootFolder);
      if (found) return structuredClone(found);
      const made = studioProject(`local-${store.length + 1}`, args.rootFolder, { name: args.name || "Dự Án Mới" });
      store.unshift(made);
      return structuredClone(made);
    },
    set_project_archived: (args) => {
      const found = store.find((p) => p.id === args.projectId || p.root_folder === args.rootFolder);
      if (!found) throw "Không tìm thấy dự án";
      found.archived = args.archived;
      return structuredClone(found);
    },
    delete_project: (args) => {
      const kept = store.filter((p) => p.id !== args.projectId && p.root_folder !== args.rootFolder);
      store.splice(0, store.length, ...kept);
      return structuredClone(store);
    },
    refresh_project_disk_counts: () => structuredClone(store),
    list_system_volumes: () => structuredClone(setup.volumes ?? []),
    list_directory_children: (args) => {
      const list = setup.children?.[args.dirPath];
      if (!list) throw "Không đọc được thư mục";
      return structuredClone(list);
    },
    count_folder_images: (args) => setup.counts?.[args.folderPath] ?? 0,
    set_watched_project_folders: () => null,
    scan_folder_fast: (args) => {
      const list = setup.scans?.[args.folderPath];
      if (!list) throw "Thư mục không tồn tại";
      return structuredClone(list);
    },
    load_folder_metadata_edits: () => ({}),
    create_folder_history_snapshot: () => null,
    telemetry_record_usage: () => null,
    parse_client_selection: (args) => String(args.rawText).split(/[\s,]+/).filter(Boolean),
    reveal_in_finder: () => null,
    pick_folder_dialog: () => null,
  };
}

// Window and document listeners of the apps of a test, removed when it ends: the page would
// otherwise keep an earlier test's shell answering this test's keys and clicks.
const pageListeners: [EventTarget, string, EventListenerOrEventListenerObject, unknown][] = [];
let restoreListeners: (() => void) | null = null;

function recordPageListeners(): void {
  if (restoreListeners) return;
  const targets: EventTarget[] = [window, document];
  const originals = targets.map((t) => t.addEventListener);
  targets.forEach((target, i) => {
    target.addEventListener = function (this: EventTarget, type: string, fn: EventListenerOrEventListenerObject | null, options?: unknown) {
      if (fn) pageListeners.push([target, type, fn, options]);
      return originals[i]!.call(this, type, fn, options as AddEventListenerOptions);
    } as EventTarget["addEventListener"];
  });
  restoreListeners = () => {
    targets.forEach((target, i) => (target.addEventListener = originals[i]!));
    restoreListeners = null;
  };
}

export function mountApp(handlers: Record<string, Handler>, setup: (state: AppState) => void = () => undefined): App {
  recordPageListeners();
  loadSkeleton();
  resetEngineReachability();
  vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
  const fake = installFakeShell(handlers);
  const state = createAppState();
  setup(state);
  const toasts: string[] = [];
  let flow: FolderFlow | null = null;
  const views: ShellViews = {};
  const actions: ShellActions = {
    openFolderInWorkspace: (folder, workspace, options) => flow!.openFolderInWorkspace(folder, workspace, options),
    startScanWatch: (folder, engineId) => flow?.watchEngineScan(folder, engineId),
    isScanWatchRunning: () => flow?.isScanWatchRunning() ?? false,
    runLocalAnalysis: (folder) => void flow?.startLocalAnalysis(folder),
    onFolderChanged: (payload) => void flow?.handleProjectFolderChanged(payload),
    onLeftOutFiles: (payload) => flow?.handleLeftOutFiles(payload),
    onRatingsNotHeld: (payload) => flow?.handleRatingsNotHeld(payload),
  };
  const shell = createShell({ state, views, actions });
  const showToast = (text: string) => {
    toasts.push(text);
    shell.showToast(text);
  };
  flow = createFolderFlow({
    state,
    changed: shell.store.changed,
    showToast,
    switchWorkspace: shell.switchWorkspace,
    hooks: {
      filteredPhotos: () => shell.filteredPhotos(),
      expandTreeTo: (folder) => actions.expandTreeTo?.(folder),
      ensureFolderChildren: (root) => actions.ensureFolderChildren?.(root),
      invalidateFolderChildren: (root) => actions.invalidateFolderChildren?.(root),
      updateWatchedFolders: () => actions.updateWatchedFolders?.(),
    },
  });
  const dashboard = createProjectsDashboard({
    state,
    changed: shell.store.changed,
    showToast,
    switchWorkspace: shell.switchWorkspace,
    openFolderInWorkspace: (folder, workspace) => flow!.openFolderInWorkspace(folder, workspace),
    requestEngineRescan: (folder, engineId, options) => flow!.requestEngineRescan(folder, engineId, options),
    watchEngineScan: (folder, engineId) => flow!.watchEngineScan(folder, engineId),
    startLocalAnalysis: (folder, options) => void flow!.startLocalAnalysis(folder, options),
  });
  Object.assign(views, dashboard.views);
  Object.assign(actions, dashboard.actions);
  const app = { state, shell, flow, dashboard, fake, toasts, views, actions };
  apps.push(app);
  return app;
}

/** Stops what the apps of a test left running. */
export function unmountApps(): void {
  for (const app of apps.splice(0)) {
    app.flow.stopEngineScanWatch();
    app.fake.uninstall();
  }
  for (const [target, type, fn, options] of pageListeners.splice(0)) {
    target.removeEventListener(type, fn, options as EventListenerOptions);
  }
  restoreListeners?.();
  for (const el of Array.from(document.querySelectorAll(".tavo-confirm-overlay"))) el.remove();
  localStorage.clear();
  vi.useRealTimers();
  vi.unstubAllGlobals();
}

export const flush = async (n = 30) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
};

export const $ = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
export const $$ = <T extends Element = HTMLElement>(selector: string) => Array.from(document.querySelectorAll<T>(selector));

/** Answers the confirmation dialog that is (or soon will be) on screen. */
export async function answerConfirm(yes: boolean): Promise<string> {
  for (let i = 0; i < 50 && !$(".tavo-confirm-overlay"); i++) await new Promise((r) => setTimeout(r, 0));
  const title = $("#tavo-confirm-title")?.textContent ?? "";
  $<HTMLElement>(`[data-confirm="${yes ? 1 : 0}"]`)!.click();
  return title;
}
