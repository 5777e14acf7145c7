// The tree of related folders in the dashboard's side panel: the drives, the chains of
// folders down to each project, extra and pinned folder, and the subfolders listed lazily
// from disk. The subfolder lists it loads are shared with the header's folder switcher and
// the cull toolbar's subfolder filter.

import { ancestorChain, driveTree, isWithinPath, lastSegment, pathKey, projectOfPath, type DriveTree, type TreeChild } from "../core/paths";
import {
  countFolderImages,
  listDirectoryChildren,
  refreshProjectDiskCounts,
  revealFolder,
  setWatchedProjectFolders,
  type DashboardProject,
} from "../engine/projects";
import type { AppState, Workspace, ChangeListener } from "../core/state";
import { KEYS, writeStoredJson } from "../core/storage";
import { countText, escapeHtml } from "../core/text";

export const WATCHED_FOLDER_LIMIT = 16;
export const FOCUS_REFRESH_MS = 3000;

export interface FolderContextMenuState {
  x: number;
  y: number;
  folderPath: string;
  folderName: string;
  isProject: boolean;
  isPinned: boolean;
}

export interface FolderTreeDeps {
  state: AppState;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  showToast(text: string): void;
  openFolderInWorkspace(folder: string, workspace?: Workspace): Promise<boolean>;
  createProjectFromFolder?(folder: string): Promise<void> | void;
  requestEngineRescan?(folder: string, engineId: string, options: { force?: boolean }): Promise<boolean>;
  startLocalAnalysis?(folder: string, options: { fresh?: boolean }): void;
  /** A folder's subfolder list changed while another workspace is shown. */
  onChildrenChanged?(folder: string): void;
  document?: Document;
  now?(): number;
}

export function readFolderContextMenu(state: AppState): FolderContextMenuState | null {
  const menu = state.folderContextMenu as FolderContextMenuState | null;
  return menu && typeof menu === "object" && typeof menu.folderPath === "string" ? menu : null;
}

// Drawn, not taken from a font: the window's fonts need not hold emoji.
const DRIVE_ICON =
  '<svg class="tavo-tree-icon is-drive" width="14" height="14" viewBox="0 0 14 14" aria-hidden="true"><rect x="1.5" y="4" width="11" height="6" rx="1.5" fill="none" stroke="currentColor" stroke-width="1.2"/><circle cx="10" cy="7" r="0.9" fill="currentColor"/></svg>';
const FOLDER_OPEN =
  '<svg class="tavo-tree-icon is-folder-open" width="14" height="14" viewBox="0 0 14 14" aria-hidden="true"><path d="M1.5 3.5h4l1 1.2h5.5v1.3H4L2 11V3.5z M4 6h9l-2 5H2z" fill="none" stroke="currentColor" stroke-width="1.1" stroke-linejoin="round"/></svg>';
const FOLDER_CLOSED =
  '<svg class="tavo-tree-icon is-folder" width="14" height="14" viewBox="0 0 14 14" aria-hidden="true"><path d="M1.5 3.5h4l1 1.2h6v6.8h-11z" fill="none" stroke="currentColor" stroke-width="1.1" stroke-linejoin="round"/></svg>';

let shapeCache: { projects: unknown; volumes: unknown; pinned: unknown; key: string; shape: DriveTree<DashboardProject> } | null = null;

/**
 * The tree's shape for the current projects, drives and pinned folders. Every render draws
 * the tree, so the shape is kept until a project's folders, the drives or the pins change.
 */
export function treeShape(state: AppState): DriveTree<DashboardProject> {
  const key = state.projects
    .map((p) => `${p.root_folder}\u0000${p.archived ? 1 : 0}\u0000${(p.extra_folders ?? []).join("\u0000")}`)
    .join("\n");
  const c = shapeCache;
  if (c && c.projects === state.projects && c.volumes === state.systemVolumes && c.pinned === state.pinnedFolders && c.key === key) {
    return c.shape;
  }
  const shape = driveTree(state.projects, state.systemVolumes, state.pinnedFolders);
  shapeCache = { projects: state.projects, volumes: state.systemVolumes, pinned: state.pinnedFolders, key, shape };
  return shape;
}

/** The tree's HTML: the drives and, below the open ones, their folders. */
export function renderFolderTree(state: AppState, vi: boolean, shape: DriveTree<DashboardProject> = treeShape(state)): string {
  const t = (en: string, v: string) => (vi ? v : en);
  if (shape.volumes.length === 0) {
    return (
      `<div class="tavo-tree-list" role="tree">` +
      `<button type="button" id="btn-tree-import-empty" class="tavo-tree-empty">${escapeHtml(`+ ${t("Add Folder", "Thêm thư mục")}`)}</button>` +
      `</div>`
    );
  }
  const selected = pathKey(state.dashboardSelectedFolder);
  // Rows are keys already: walking a row's own ancestors up the set of related roots costs
  // its depth, where asking every root about every row would cost rows × roots.
  const related = shape.relatedRoots;
  const withinRelated = (key: string): boolean => {
    if (related.has("/")) return key.startsWith("/");
    for (let at = key; at; at = at.slice(0, Math.max(0, at.lastIndexOf("/")))) {
      if (related.has(at)) return true;
    }
    return false;
  };
  const loadedOf = (path: string): TreeChild[] | undefined => state.treeChildrenByPath[pathKey(path)];
  const choice = (path: string): boolean | undefined => state.expandedTreePaths[pathKey(path)];

  const childrenOf = (path: string): { path: string; info: TreeChild | null }[] => {
    const loaded = loadedOf(path) ?? [];
    const out: { path: string; info: TreeChild | null }[] = loaded
      .filter((c) => c && typeof c.path === "string")
      .map((c) => ({ path: c.path, info: c }));
    const seen = new Set(out.map((c) => pathKey(c.path)));
    for (const branch of shape.branchChildren.get(pathKey(path)) ?? []) {
      if (!seen.has(pathKey(branch))) out.push({ path: branch, info: null });
    }
    return out;
  };

  const folderRow = (path: string, depth: number, info: TreeChild | null): string => {
    const key = pathKey(path);
    const branch = shape.branchChildren.get(key) ?? [];
    const loaded = loadedOf(key);
    const hasChildren =
      branch.length > 0 || (loaded === undefined ? (info ? Boolean(info.has_subfolders) : true) : loaded.length > 0);
    const chosen = choice(key);
    const expanded = hasChildren && (chosen ?? (!withinRelated(key) && branch.length > 0));
    const isSelected = key === selected;
    const isProject = shape.projectByRoot.has(key);
    const count = typeof info?.image_count === "number" ? info.image_count : state.folderImageCounts[key];
    const classes = ["tavo-tree-row"];
    if (isSelected) classes.push("is-selected");
    if (isProject) classes.push("is-project-folder");
    const attrs = [
      `class="${classes.join(" ")}"`,
      `style="padding-left:${8 + 18 * depth}px"`,
      `role="treeitem"`,
      `tabindex="${isSelected ? 0 : -1}"`,
      `aria-selected="${isSelected}"`,
      hasChildren ? `aria-expanded="${expanded}"` : "",
      `draggable="true"`,
      `data-tree-path="${escapeHtml(key)}"`,
      // The page's own tooltip, which lets the pointer through: the toolkit's for a `title`
      // lies over the rows below and takes the next click on them.
      `data-tooltip="${escapeHtml(key)}"`,
      expanded && loaded === undefined ? `data-tree-needs-children="1"` : "",
    ].filter(Boolean);
    const arrow = hasChildren
      ? `<span class="tavo-tree-arrow${expanded ? " is-open" : ""}" data-tree-toggle aria-hidden="true">▸</span>`
      : `<span class="tavo-tree-spacer" aria-hidden="true"></span>`;
    const shownCount = typeof count === "number" && Number.isFinite(count) ? countText(count, vi ? "vi" : "en") : "";
    let html =
      `<div ${attrs.join(" ")}>${arrow}${expanded ? FOLDER_OPEN : FOLDER_CLOSED}` +
      `<span class="tavo-tree-name">${escapeHtml(lastSegment(key))}</span>` +
      `<span class="tavo-tree-count">${escapeHtml(shownCount)}</span></div>`;
    if (expanded) for (const child of childrenOf(key)) html += folderRow(child.path, depth + 1, child.info);
    return html;
  };

  let html = `<div class="tavo-tree-list" role="tree">`;
  for (const { volume, childPaths } of shape.volumes) {
    const key = pathKey(volume.path);
    const chosen = choice(key);
    const expanded = chosen ?? (childPaths.length > 0 || withinRelated(key));
    const needs = expanded && loadedOf(key) === undefined;
    html +=
      `<div class="tavo-tree-row is-volume-row" style="padding-left:8px" role="treeitem" tabindex="-1" ` +
      `aria-expanded="${expanded}" data-tree-volume="${escapeHtml(key)}" data-tooltip="${escapeHtml(key)}"` +
      (needs ? ` data-tree-needs-children="1" data-tree-path-load="${escapeHtml(key)}"` : "") +
      `>${DRIVE_ICON}<span class="tavo-tree-name">${escapeHtml(volume.name)}</span>` +
      `<span class="tavo-tree-usage">${escapeHtml(volume.usage_label ?? "")}</span></div>`;
    if (expanded) for (const child of childrenOf(key)) html += folderRow(child.path, 1, child.info);
  }
  return `${html}</div>`;
}

const CONTEXT_ITEMS: {
  action: string;
  icon: string;
  en: string;
  vi: string;
  shown: (m: FolderContextMenuState) => boolean;
  titleEn?: string;
  titleVi?: string;
}[] = [
  { action: "view-folder-photos", icon: "🖼️", en: "View Photos", vi: "Xem ảnh", shown: () => true },
  { action: "open-in-cull", icon: "⚡", en: "Open in Cull", vi: "Mở trong Lọc ảnh", shown: () => true },
  {
    action: "reanalyze",
    icon: "↻",
    en: "Re-analyze",
    vi: "Phân tích lại",
    shown: (m) => m.isProject,
    titleEn: "Measure every photo again (faces, eyes, sharpness), ignoring earlier results",
    titleVi: "Đo lại mọi ảnh (khuôn mặt, mắt, độ nét), không dùng kết quả cũ",
  },
  { action: "create-project", icon: "➕", en: "Create Project from Folder", vi: "Tạo dự án từ thư mục này", shown: (m) => !m.isProject },
  { action: "unpin-folder", icon: "✕", en: "Remove from Tree", vi: "Gỡ khỏi cây thư mục", shown: (m) => m.isPinned },
];

/** The tree's context menu, or nothing when it is closed. */
export function renderFolderContextMenu(state: AppState, vi: boolean, viewport: { width: number; height: number }): string {
  const menu = readFolderContextMenu(state);
  if (!menu) return "";
  const left = Math.max(0, Math.min(menu.x, viewport.width - 265));
  const top = Math.max(0, Math.min(menu.y, viewport.height - 220));
  const path = escapeHtml(menu.folderPath);
  const item = (action: string, icon: string, label: string, title?: string) =>
    `<button type="button" class="tavo-folder-context-item" data-ctx-action="${action}" data-ctx-path="${path}"` +
    (title ? ` title="${escapeHtml(title)}"` : "") +
    `><span aria-hidden="true">${icon}</span><span>${escapeHtml(label)}</span></button>`;
  let html =
    `<div class="tavo-folder-context-menu" id="tavo-folder-context-menu" role="menu" style="left:${left}px;top:${top}px">` +
    `<div class="tavo-folder-context-head">${escapeHtml(menu.folderName)}</div>`;
  for (const entry of CONTEXT_ITEMS) {
    if (!entry.shown(menu)) continue;
    html += item(entry.action, entry.icon, vi ? entry.vi : entry.en, entry.titleEn ? (vi ? entry.titleVi : entry.titleEn) : undefined);
  }
  html += `<div class="tavo-folder-context-sep" role="separator"></div>`;
  html += item("reveal-finder", "📂", vi ? "Hiển thị trong trình quản lý tệp" : "Show in the file manager");
  return `${html}</div>`;
}

export function createFolderTree(deps: FolderTreeDeps) {
  const state = deps.state;
  const now = deps.now ?? (() => Date.now());
  const doc = () => deps.document ?? globalThis.document;
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);
  const loading = new Set<string>();
  let lastWatchText: string | null = null;
  let lastFocusRefresh = -Infinity;
  let renderQueued = false;

  function renderSoon(): void {
    if (renderQueued) return;
    renderQueued = true;
    queueMicrotask(() => {
      renderQueued = false;
      if (state.activeWorkspace === "dashboard") deps.changed("folderImageCounts");
    });
  }

  async function loadFolderChildren(path: string): Promise<void> {
    const key = pathKey(path);
    if (!key || loading.has(key)) return;
    loading.add(key);
    let list: TreeChild[];
    try {
      list = await listDirectoryChildren(key);
    } catch {
      list = [];
    } finally {
      loading.delete(key);
    }
    const previous = state.treeChildrenByPath[key];
    state.treeChildrenByPath[key] = list;
    if (previous !== undefined && JSON.stringify(previous) === JSON.stringify(list)) return;
    if (state.activeWorkspace === "dashboard") deps.changed("treeChildrenByPath");
    else deps.onChildrenChanged?.(key);
  }

  function ensureFolderChildren(path: string): void {
    const key = pathKey(path);
    if (key && state.treeChildrenByPath[key] === undefined) void loadFolderChildren(key);
  }

  function invalidateFolderChildren(path: string): void {
    const key = pathKey(path);
    if (!key) return;
    for (const cached of Object.keys(state.treeChildrenByPath)) {
      if (isWithinPath(cached, key)) delete state.treeChildrenByPath[cached];
    }
    void loadFolderChildren(key);
  }

  function setTreeExpanded(path: string, expanded: boolean): void {
    const key = pathKey(path);
    if (!key) return;
    state.expandedTreePaths[key] = expanded;
    if (expanded) ensureFolderChildren(key);
    deps.changed("expandedTreePaths");
  }

  function expandTreeTo(path: string): void {
    for (const folder of ancestorChain(state.systemVolumes, path)) state.expandedTreePaths[pathKey(folder)] = true;
  }

  function setPinnedFolders(list: string[]): void {
    const keys: string[] = [];
    for (const entry of list) {
      const key = pathKey(entry);
      if (key && !keys.includes(key)) keys.push(key);
    }
    state.pinnedFolders = keys;
    writeStoredJson(KEYS.pinnedFolders, keys);
  }

  function relatedRoots(): string[] {
    return [...treeShape(state).relatedRoots];
  }

  async function recountFolderImages(force = false, folders?: string[]): Promise<void> {
    const list = (folders ?? relatedRoots()).map(pathKey).filter(Boolean);
    await Promise.all(
      [...new Set(list)].map(async (key) => {
        if (!force && typeof state.folderImageCounts[key] === "number") return;
        try {
          const n = await countFolderImages(key);
          state.folderImageCounts[key] = typeof n === "number" && Number.isFinite(n) ? n : 0;
          renderSoon();
        } catch {
          // A folder that cannot be counted keeps showing no count.
        }
      }),
    );
  }

  function openProjectRoot(): string {
    const holder = projectOfPath(state.projects, state.activeFolder);
    return pathKey(holder?.root_folder) || pathKey(state.activeFolder);
  }

  function updateWatchedFolders(): void {
    const ordered: string[] = [];
    const add = (value: unknown) => {
      const key = pathKey(value);
      if (key && !ordered.includes(key)) ordered.push(key);
    };
    for (const p of state.projects) if (!p.archived) add(p.root_folder);
    add(openProjectRoot());
    add(state.dashboardSelectedFolder);
    add(state.activeFolder);
    const folders = ordered.slice(0, WATCHED_FOLDER_LIMIT);
    const text = folders.join("\n");
    if (text === lastWatchText) return;
    lastWatchText = text;
    void setWatchedProjectFolders(folders);
  }

  /** On window focus: the open folder's lists and counts may have changed behind our back. */
  function refreshOnFocus(): void {
    const at = now();
    if (at - lastFocusRefresh < FOCUS_REFRESH_MS) return;
    lastFocusRefresh = at;
    const holder = projectOfPath(state.projects, state.activeFolder || state.dashboardSelectedFolder);
    const target = pathKey(holder?.root_folder) || pathKey(state.dashboardSelectedFolder) || pathKey(state.activeFolder);
    if (target) void loadFolderChildren(target);
    if (state.activeWorkspace === "dashboard") void recountFolderImages(true, target ? [target] : undefined);
  }

  function addFolderToTree(path: string): void {
    const key = pathKey(path);
    if (!key) return;
    if (!treeShape(state).isWithinRelated(key)) setPinnedFolders([...state.pinnedFolders, key]);
    void recountFolderImages(false, [key]);
    void deps.openFolderInWorkspace(key, "dashboard");
  }

  function unpinFolder(path: string): void {
    const key = pathKey(path);
    setPinnedFolders(state.pinnedFolders.filter((p) => pathKey(p) !== key));
    if (state.dashboardSelectedFolder && isWithinPath(state.dashboardSelectedFolder, key)) {
      state.dashboardSelectedFolder = "";
      state.dashboardFolderLoadFailed = "";
    }
    deps.changed("pinnedFolders", "dashboardSelectedFolder", "dashboardFolderLoadFailed");
  }

  async function reanalyzeFolder(path: string): Promise<void> {
    const key = pathKey(path);
    invalidateFolderChildren(key);
    void recountFolderImages(true, [key]);
    void refreshProjectDiskCounts([key]);
    const project = projectOfPath(state.projects, key);
    const root = pathKey(project?.root_folder) || key;
    let started = false;
    if (project?.engine_id && deps.requestEngineRescan) {
      started = await deps.requestEngineRescan(root, project.engine_id, { force: true }).catch(() => false);
    }
    if (pathKey(state.activeFolder) !== key) await deps.openFolderInWorkspace(key, "dashboard");
    if (started) {
      deps.showToast(t("Rescanning folder and updating AI analysis…", "Đang quét lại thư mục và cập nhật phân tích AI…"));
    } else if (pathKey(state.activeFolder) === key) {
      deps.startLocalAnalysis?.(key, { fresh: true });
    }
  }

  async function runContextAction(action: string, path: string): Promise<void> {
    switch (action) {
      case "view-folder-photos":
        await deps.openFolderInWorkspace(path, "dashboard");
        return;
      case "open-in-cull":
        state.cullViewMode = state.settings.defaultView || "scenes";
        await deps.openFolderInWorkspace(path, "cull");
        return;
      case "reanalyze":
        await reanalyzeFolder(path);
        return;
      case "create-project":
        await deps.createProjectFromFolder?.(path);
        return;
      case "unpin-folder":
        unpinFolder(path);
        return;
      case "reveal-finder":
        await revealFolder(path);
        return;
    }
  }

  function openContextMenu(row: HTMLElement, x: number, y: number): void {
    const path = row.dataset.treePath ?? "";
    if (!path) return;
    const isProject = state.projects.some((p) => !p.archived && pathKey(p.root_folder) === path);
    state.folderContextMenu = {
      x,
      y,
      folderPath: path,
      folderName: lastSegment(path),
      isProject,
      isPinned: state.pinnedFolders.some((p) => pathKey(p) === path),
    } satisfies FolderContextMenuState;
    deps.changed("folderContextMenu");
    armOutsideClose();
  }

  let outsideListener: ((event: Event) => void) | null = null;
  function disarmOutsideClose(): void {
    if (outsideListener) doc().removeEventListener("pointerdown", outsideListener, true);
    outsideListener = null;
  }
  function armOutsideClose(): void {
    disarmOutsideClose();
    // Armed a tick later, so the press that opened the menu does not close it again.
    setTimeout(() => {
      if (!readFolderContextMenu(state)) return;
      outsideListener = (event: Event) => {
        const target = event.target as Element | null;
        if (target?.closest?.("#tavo-folder-context-menu")) return;
        disarmOutsideClose();
        if (!readFolderContextMenu(state)) return;
        state.folderContextMenu = null;
        deps.changed("folderContextMenu");
      };
      doc().addEventListener("pointerdown", outsideListener, true);
    }, 0);
  }

  function rowExpanded(row: HTMLElement): boolean {
    return row.getAttribute("aria-expanded") === "true";
  }
  function rowPath(row: HTMLElement): string {
    return row.dataset.treePath ?? row.dataset.treeVolume ?? "";
  }

  /** Attaches the tree's handlers inside a freshly drawn dashboard. */
  function bindFolderTree(root: ParentNode): void {
    for (const el of Array.from(root.querySelectorAll<HTMLElement>('[data-tree-needs-children="1"]'))) {
      ensureFolderChildren(el.dataset.treePathLoad ?? el.dataset.treePath ?? "");
    }
    const list = root.querySelector<HTMLElement>(".tavo-tree-list");
    if (list) {
      list.addEventListener("click", (event) => {
        const target = event.target as HTMLElement;
        const row = target.closest?.<HTMLElement>(".tavo-tree-row");
        if (!row) return;
        const path = rowPath(row);
        if (target.closest("[data-tree-toggle]") || row.dataset.treeVolume) {
          event.stopPropagation();
          setTreeExpanded(path, !rowExpanded(row));
          return;
        }
        if (row.hasAttribute("aria-expanded") && !rowExpanded(row)) state.expandedTreePaths[pathKey(path)] = true;
        void deps.openFolderInWorkspace(path, "dashboard");
      });
      list.addEventListener("contextmenu", (event) => {
        const row = (event.target as HTMLElement).closest?.<HTMLElement>(".tavo-tree-row[data-tree-path]");
        if (!row) return;
        event.preventDefault();
        const box = row.getBoundingClientRect();
        const mouse = event as MouseEvent;
        const x = mouse.clientX || box.left + 24;
        const y = mouse.clientY || box.bottom;
        openContextMenu(row, x, y);
      });
      list.addEventListener("keydown", (event) => {
        const rows = Array.from(list.querySelectorAll<HTMLElement>(".tavo-tree-row"));
        const row = (event.target as HTMLElement).closest?.<HTMLElement>(".tavo-tree-row");
        const index = row ? rows.indexOf(row) : -1;
        const move = (to: number) => {
          const next = rows[Math.max(0, Math.min(rows.length - 1, to))];
          if (!next) return;
          for (const r of rows) r.tabIndex = -1;
          next.tabIndex = 0;
          next.focus();
        };
        const key = event.key;
        if (key === "ArrowDown") move(index + 1);
        else if (key === "ArrowUp") move(index <= 0 ? 0 : index - 1);
        else if (key === "ArrowRight" && row) {
          if (row.getAttribute("aria-expanded") === "false") setTreeExpanded(rowPath(row), true);
        } else if (key === "ArrowLeft" && row) {
          if (rowExpanded(row)) setTreeExpanded(rowPath(row), false);
        } else if (key === "Enter" && row?.dataset.treePath) {
          void deps.openFolderInWorkspace(row.dataset.treePath, "dashboard");
        } else if (key === "ContextMenu" && row?.dataset.treePath) {
          const box = row.getBoundingClientRect();
          openContextMenu(row, box.left + 24, box.bottom);
        } else return;
        event.preventDefault();
        event.stopPropagation();
      });
      list.addEventListener("dragstart", (event) => {
        const row = (event.target as HTMLElement).closest?.<HTMLElement>(".tavo-tree-row[data-tree-path]");
        const data = event.dataTransfer;
        if (!row || !data) return;
        data.setData("text/tavo-folder-path", row.dataset.treePath ?? "");
        data.setData("text/plain", row.dataset.treePath ?? "");
        data.effectAllowed = "copy";
        row.classList.add("is-dragging");
      });
      list.addEventListener("dragend", () => {
        for (const el of Array.from(doc().querySelectorAll(".is-dragging, .is-drop-target"))) {
          el.classList.remove("is-dragging", "is-drop-target");
        }
      });
    }
    const menu = root.querySelector<HTMLElement>("#tavo-folder-context-menu");
    menu?.addEventListener("click", (event) => {
      const button = (event.target as HTMLElement).closest?.<HTMLElement>("[data-ctx-action]");
      if (!button) return;
      disarmOutsideClose();
      state.folderContextMenu = null;
      deps.changed("folderContextMenu");
      void runContextAction(button.dataset.ctxAction ?? "", button.dataset.ctxPath ?? "");
    });
  }

  return {
    loadFolderChildren,
    ensureFolderChildren,
    invalidateFolderChildren,
    setTreeExpanded,
    expandTreeTo,
    setPinnedFolders,
    addFolderToTree,
    updateWatchedFolders,
    recountFolderImages,
    refreshOnFocus,
    reanalyzeFolder,
    runContextAction,
    bindFolderTree,
  };
}

export type FolderTree = ReturnType<typeof createFolderTree>;
