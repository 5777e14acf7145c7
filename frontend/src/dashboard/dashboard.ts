// The projects dashboard tab: the side panel (My Projects, the client code entry, the tree of
// related folders), the project cards with search, sort and the Trash, the folder browser
// with the photos of one folder, and the flows that create, trash, restore and delete projects.

import "./dashboard.css";
import { isDesktopShell, invokeNamed } from "../engine/bridge";
import { colorDotHTML, thumbBackground, thumbRotation } from "../cull/cards";
import { photoMatchesCodes } from "../core/clientCodes";
import { createClientCodeScreens, type ClientCodeScreens } from "./clientCodeScreens";
import { pickFolder } from "../engine/commands";
import { confirmDialog, isConfirmDialogShown } from "../dialogs/confirmDialog";
import { createFolderTree, renderFolderContextMenu, renderFolderTree, treeShape, type FolderTree } from "./folderTree";
import { createHeaderBreadcrumb, type HeaderBreadcrumb } from "./headerBreadcrumb";
import { compareVi, driveOfPath, isWithinPath, lastSegment, pathKey } from "../core/paths";
import {
  archiveProject,
  createDashboardProject,
  deleteProjectPermanently,
  listDirectoryChildren,
  missingFolderProjects,
  projectFolderState,
  type DashboardProject,
} from "../engine/projects";
import type { AppState, Workspace, ChangeListener } from "../core/state";
import { KEYS, writeStoredText } from "../core/storage";
import { asText, countText, errorMessage, escapeHtml, fill } from "../core/text";
import type { Photo } from "../core/types";
import { createVirtualList, type VirtualList } from "../media/virtualList";

export const SORT_ORDERS = ["updated_desc", "created_desc", "name_asc", "count_desc"] as const;
const PLACEHOLDER_PICTURE = '<div class="tavo-project-placeholder" aria-hidden="true">📷</div>';

export interface DashboardDeps {
  state: AppState;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  /** Draws a waiting redraw now. */
  flushRedraw?(): void;
  showToast(text: string): void;
  switchWorkspace(workspace: Workspace): void;
  openFolderInWorkspace(folder: string, workspace?: Workspace): Promise<boolean>;
  requestEngineRescan?(folder: string, engineId: string, options: { force?: boolean; minExpectedTotal?: number }): Promise<boolean>;
  watchEngineScan?(folder: string, engineId: string): void;
  startLocalAnalysis?(folder: string, options: { fresh?: boolean }): void;
  /** The cull toolbar, redrawn when its subfolder menu is open and the lists change. */
  renderCullToolbar?(): void;
  photoThumbUrl?(photo: Photo): string;
  document?: Document;
  now?(): number;
}

// ---------------------------------------------------------------- pure parts

/** The cards the project view shows, in the chosen order. */
export function visibleProjects(state: Pick<AppState, "projects" | "projectShowTrash" | "projectSearchQuery" | "projectSortOrder">): DashboardProject[] {
  const query = state.projectSearchQuery.trim().toLowerCase();
  const kept = state.projects.filter((p) => {
    if (Boolean(p.archived) !== state.projectShowTrash) return false;
    if (!query) return true;
    return `${p.name ?? ""} ${p.root_folder ?? ""} ${p.client_name ?? ""}`.toLowerCase().includes(query);
  });
  const text = (v: unknown) => (v === null || v === undefined ? "" : asText(v));
  // The engine's projects carry ISO times ("2027-01-02T22:58:10"), the desktop's its own
  // form ("2027-01-02 23:00:18"): compared as texts, "T" sorts after " " whatever the time.
  // Both are read as times (a time without a zone as the local time, as they are shown).
  const timeOf = (value: unknown) => {
    const t = Date.parse(text(value).trim().replace(" ", "T"));
    return Number.isFinite(t) ? t : -Infinity;
  };
  const latestFirst = (key: (p: DashboardProject) => unknown) => (a: DashboardProject, b: DashboardProject) => {
    const x = timeOf(key(a));
    const y = timeOf(key(b));
    return x < y ? 1 : x > y ? -1 : 0;
  };
  const sorted = kept.slice();
  switch (state.projectSortOrder) {
    case "name_asc":
      sorted.sort((a, b) => compareVi(text(a.name), text(b.name)));
      break;
    case "count_desc":
      sorted.sort((a, b) => (Number(b.photo_count) || 0) - (Number(a.photo_count) || 0));
      break;
    case "created_desc":
      sorted.sort(latestFirst((p) => p.created_at_iso || p.created_at));
      break;
    default:
      sorted.sort(latestFirst((p) => p.last_accessed_iso || p.updated_at || p.created_at));
  }
  return sorted;
}

/** The list above, kept while none of the choices or the projects' shown facts move. */
export function memoVisibleProjects(): (state: AppState) => DashboardProject[] {
  let lastList: unknown = null;
  let lastKey = "";
  let last: DashboardProject[] = [];
  return (state) => {
    const facts = state.projects
      .map((p) => `${p.id}|${p.archived ? 1 : 0}|${p.photo_count}|${p.name}|${p.updated_at}|${p.root_folder}`)
      .join("\n");
    const key = `${state.projectShowTrash}|${state.projectSearchQuery}|${state.projectSortOrder}\n${facts}`;
    if (lastList === state.projects && key === lastKey) return last;
    last = visibleProjects(state);
    lastList = state.projects;
    lastKey = key;
    return last;
  };
}

/** The photos the folder browser shows: starred only on the "stars" pill, client codes applied. */
export function dashboardPhotos(state: Pick<AppState, "photos" | "dashboardPhotoFilter" | "clientFilterCodes">): Photo[] {
  return state.photos.filter(
    (p) => (state.dashboardPhotoFilter !== "stars" || (Number(p.stars) || 0) >= 1) && photoMatchesCodes(p, state.clientFilterCodes),
  );
}

/** The folder browser's breadcrumb: the volume, then the segments below it, long paths cut to the last three. */
export function browserCrumbs(state: Pick<AppState, "systemVolumes">, folder: string): { name: string; path: string; collapsed?: boolean }[] {
  const key = pathKey(folder);
  const drive = driveOfPath(state.systemVolumes, key);
  const driveKey = pathKey(drive.path);
  const crumbs: { name: string; path: string; collapsed?: boolean }[] = [{ name: drive.name || driveKey, path: driveKey }];
  if (key === driveKey || !isWithinPath(key, driveKey)) return key === driveKey ? crumbs : [{ name: lastSegment(key), path: key }];
  const below = (driveKey === "/" ? key.slice(1) : key.slice(driveKey.length + 1)).split("/").filter(Boolean);
  const segments: { name: string; path: string }[] = [];
  let current = driveKey;
  for (const part of below) {
    current = current === "/" ? `/${part}` : `${current}/${part}`;
    segments.push({ name: part, path: current });
  }
  if (segments.length > 3) {
    crumbs.push({ name: "…", path: "", collapsed: true });
    crumbs.push(...segments.slice(-3));
  } else {
    crumbs.push(...segments);
  }
  return crumbs;
}

/** The folder a drop carries: a tree row's path, a dropped file's path, a file URI or an absolute path text. */
export function droppedFolderPath(data: DataTransfer | null | undefined): string {
  if (!data) return "";
  const tree = data.getData("text/tavo-folder-path");
  if (tree) return pathKey(tree);
  // The desktop's web view adds the file's own path to a dropped file.
  const file: (File & { path?: string }) | undefined = data.files?.[0];
  if (file && typeof file.path === "string" && file.path) return pathKey(file.path);
  // WebKitGTK hands dropped folders over as file:// URIs; only local files are taken.
  const uris = data.getData("text/uri-list");
  for (const line of uris.split(/\r?\n/)) {
    const uri = line.trim();
    if (!uri || uri.startsWith("#")) continue;
    const encoded = /^file:\/\/(localhost)?(\/[^?#]*)$/i.exec(uri)?.[2];
    if (encoded === undefined) continue;
    try {
      const path = decodeURIComponent(encoded);
      if (!path.includes("\0")) return pathKey(path);
    } catch {
      // A broken escape is not a path.
    }
  }
  const text = data.getData("text/plain").trim();
  return text.startsWith("/") && !text.includes("\n") && !text.includes("\0") ? pathKey(text) : "";
}

function utcStamp(ms: number): string {
  return new Date(ms).toISOString().replace("T", " ").slice(0, 19);
}

function defaultThumbUrl(photo: Photo): string {
  const direct = photo.engine_thumb_url || (photo as { preview_data_url?: string }).preview_data_url || (photo as { sample_url?: string }).sample_url;
  if (typeof direct === "string" && direct) return direct;
  return isDesktopShell() && photo.file_path ? `tavo://localhost/preview?path=${encodeURIComponent(photo.file_path)}` : "";
}

// ---------------------------------------------------------------- the screen

export function createProjectsDashboard(deps: DashboardDeps) {
  const state = deps.state;
  const doc = () => deps.document ?? globalThis.document;
  const now = deps.now ?? (() => Date.now());
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);
  const thumbUrl = deps.photoThumbUrl ?? defaultThumbUrl;
  const cards = memoVisibleProjects();

  let breadcrumb: HeaderBreadcrumb | null = null;
  const tree: FolderTree = createFolderTree({
    state,
    changed: deps.changed,
    showToast: deps.showToast,
    openFolderInWorkspace: deps.openFolderInWorkspace,
    createProjectFromFolder: (folder) => createProjectFromFolder(folder),
    requestEngineRescan: deps.requestEngineRescan,
    startLocalAnalysis: deps.startLocalAnalysis,
    onChildrenChanged: (folder) => {
      breadcrumb?.onChildrenChanged(folder);
      if (state.openFilterMenu === "subfolder") deps.renderCullToolbar?.();
    },
    document: deps.document,
    now: deps.now,
  });
  const codes: ClientCodeScreens = createClientCodeScreens({
    state,
    changed: deps.changed,
    flushRedraw: deps.flushRedraw,
    showToast: deps.showToast,
    switchWorkspace: deps.switchWorkspace,
    openFolderInWorkspace: deps.openFolderInWorkspace,
    document: deps.document,
  });
  breadcrumb = createHeaderBreadcrumb({
    state,
    changed: deps.changed,
    openFolderInWorkspace: deps.openFolderInWorkspace,
    loadFolderChildren: (f) => void tree.loadFolderChildren(f),
    ensureFolderChildren: tree.ensureFolderChildren,
    clientSummary: codes.summary,
    document: deps.document,
  });

  // ------------------------------------------------------------ drawing

  function stateBadge(p: DashboardProject, pill: boolean): string {
    const folderState = projectFolderState(p, state.systemVolumes);
    const cls = pill ? "tavo-project-pill" : "tavo-project-badge";
    if (folderState === "drive_offline") return `<span class="${cls} is-drive-offline">${escapeHtml(t("Drive offline", "Chưa gắn ổ"))}</span>`;
    // The folder may have been moved or renamed as well as deleted: the card says only that
    // it is not found where the project keeps it.
    if (folderState === "folder_missing") return `<span class="${cls} is-folder-missing">${escapeHtml(t("Folder not found", "Không tìm thấy thư mục"))}</span>`;
    return "";
  }

  function coversOf(p: DashboardProject): string[] {
    const list = Array.isArray(p.cover_urls) && p.cover_urls.length ? p.cover_urls : p.cover_url ? [p.cover_url] : [];
    const out: string[] = [];
    for (const url of list) if (typeof url === "string" && url && !out.includes(url)) out.push(url);
    return out.slice(0, 3);
  }

  function cardButtons(p: DashboardProject): string {
    const id = escapeHtml(p.id);
    const restore = state.projectShowTrash
      ? `<button type="button" class="tavo-project-restore" data-restore-project="${id}" title="${escapeHtml(t("Restore", "Khôi phục"))}">↺</button>`
      : "";
    const delTitle = state.projectShowTrash ? t("Delete permanently", "Xóa vĩnh viễn") : t("Move to Trash", "Chuyển vào thùng rác");
    return `${restore}<button type="button" class="tavo-project-delete" data-del-project="${id}" title="${escapeHtml(delTitle)}">✕</button>`;
  }

  function cardAttrs(p: DashboardProject, base: string, extra: string[] = []): string {
    const classes = [base, "tavo-project-card", ...extra];
    if (p.id === state.activeProjectId) classes.push("is-active-project");
    return (
      `class="${classes.join(" ")}" data-project-id="${escapeHtml(p.id)}" data-project-folder="${escapeHtml(p.root_folder ?? "")}" ` +
      // Reached by Tab and opened by Enter, as a double click opens it.
      `data-engine-id="${escapeHtml(p.engine_id ?? "")}" tabindex="0" aria-label="${escapeHtml(p.name)}"`
    );
  }

  const img = (url: string) => `<img src="${escapeHtml(url)}" alt="" loading="lazy" decoding="async" data-cover-img>`;
  const photosLabel = (n: number) => fill(t("{n} photos", "{n} ảnh"), { n: countText(Number(n) || 0, state.uiLang) });
  const updatedLabel = (p: DashboardProject) => `${t("Updated", "Cập nhật")}: ${p.updated_at || p.created_at || ""}`;

  function gridCard(p: DashboardProject): string {
    const covers = coversOf(p);
    let cover: string;
    let extra: string[] = [];
    if (covers.length === 0) {
      extra = ["is-all-broken"];
      cover = `<div class="tavo-project-cover">${PLACEHOLDER_PICTURE}</div>`;
    } else if (covers.length === 1) {
      extra = ["is-single-cover"];
      cover = `<div class="tavo-project-cover"><div class="tavo-cover-main">${img(covers[0] ?? "")}</div>${PLACEHOLDER_PICTURE}</div>`;
    } else {
      const slot = (url: string | undefined, cls: string) => `<div class="${cls}">${url ? img(url) : `<span class="tavo-cover-blank"></span>`}</div>`;
      cover =
        `<div class="tavo-project-cover">${slot(covers[0], "tavo-cover-main")}` +
        `<div class="tavo-cover-side">${slot(covers[1], "tavo-cover-top")}${slot(covers[2], "tavo-cover-bottom")}</div>${PLACEHOLDER_PICTURE}</div>`;
    }
    return (
      `<article ${cardAttrs(p, "list-item", extra)}>` +
      cover +
      `<span class="tavo-project-count">${escapeHtml(photosLabel(p.photo_count))}</span>` +
      stateBadge(p, false) +
      `<div class="tavo-project-actions">${cardButtons(p)}</div>` +
      `<footer class="tavo-project-footer"><div class="tavo-project-name">${escapeHtml(p.name)}</div>` +
      `<div class="tavo-project-updated">${escapeHtml(updatedLabel(p))}</div></footer>` +
      `</article>`
    );
  }

  function listRow(p: DashboardProject): string {
    const covers = coversOf(p);
    return (
      `<article ${cardAttrs(p, "list-row-item")}>` +
      `<div class="tavo-project-thumb">${covers[0] ? img(covers[0]) : PLACEHOLDER_PICTURE}</div>` +
      `<div class="tavo-project-row-main"><div class="tavo-project-name">${escapeHtml(p.name)}</div>` +
      `<div class="tavo-project-root">${escapeHtml(p.root_folder ?? "")}</div></div>` +
      stateBadge(p, true) +
      `<span class="tavo-project-pill">${escapeHtml(photosLabel(p.photo_count))}</span>` +
      `<span class="tavo-project-updated">${escapeHtml(updatedLabel(p))}</span>` +
      `<div class="tavo-project-actions">${cardButtons(p)}</div>` +
      `</article>`
    );
  }

  function projectView(): string {
    const trash = state.projectShowTrash;
    let html = `<div class="tavo-projects-head"><h1 class="tavo-projects-title">${escapeHtml(trash ? t("Recycle Bin", "Thùng rác dự án") : t("My Projects", "Dự án của tôi"))}</h1>`;
    if (trash) html += `<button type="button" id="btn-exit-trash-view">${escapeHtml(`← ${t("Back", "Quay lại dự án")}`)}</button>`;
    html += `</div><div class="tavo-projects-toolbar">`;
    html += `<input type="search" id="inp-project-search" class="tavo-input" placeholder="${escapeHtml(t("Search projects...", "Tìm dự án..."))}" value="${escapeHtml(state.projectSearchQuery)}">`;
    const mode = state.projectViewMode === "list" ? "list" : "grid";
    html +=
      `<div class="tavo-view-switch" role="group">` +
      `<button type="button" data-project-view-mode="grid" class="${mode === "grid" ? "is-active" : ""}" title="${escapeHtml(t("Grid View", "Chế độ lưới"))}">▦</button>` +
      `<button type="button" data-project-view-mode="list" class="${mode === "list" ? "is-active" : ""}" title="${escapeHtml(t("List View", "Chế độ danh sách"))}">☰</button></div>`;
    const labels: Record<(typeof SORT_ORDERS)[number], [string, string]> = {
      updated_desc: ["Recently Updated", "Cập nhật gần nhất"],
      created_desc: ["Date Created", "Ngày tạo mới nhất"],
      name_asc: ["Name (A–Z)", "Tên dự án (A–Z)"],
      count_desc: ["Photo Count", "Số lượng ảnh"],
    };
    html += `<select id="sel-proj-sort">`;
    for (const order of SORT_ORDERS) {
      html += `<option value="${order}"${state.projectSortOrder === order ? " selected" : ""}>${escapeHtml(t(...labels[order]))}</option>`;
    }
    html += `</select>`;
    if (!trash) {
      const missing = missingFolderProjects(state.projects, state.systemVolumes).length;
      if (missing > 0) {
        html +=
          `<button type="button" id="btn-clean-missing-projects" title="${escapeHtml(
            t(
              "Move the projects whose folder is not found on the mounted drives to Trash (the photos stay wherever they are)",
              "Chuyển các dự án không tìm thấy thư mục trên ổ đang gắn vào thùng rác (ảnh ở đâu vẫn ở đó)",
            ),
          )}">${escapeHtml(fill(t("Remove projects not found ({n})", "Gỡ dự án không tìm thấy thư mục ({n})"), { n: missing }))}</button>`;
      }
    }
    html += `<button type="button" id="btn-toggle-trash-view" class="${trash ? "is-active" : ""}" title="${escapeHtml(t("Recycle Bin", "Thùng rác dự án"))}">🗑</button>`;
    html += `</div>`;
    const list = cards(state);
    if (mode === "grid") {
      html += `<div class="tavo-project-grid">`;
      if (!trash) {
        html +=
          `<div id="btn-browse-project-folder" class="tavo-project-add-tile" role="button" tabindex="0" title="${escapeHtml(t("Add folder", "Thêm thư mục"))}">` +
          `<span aria-hidden="true">+</span><span>${escapeHtml(t("Add Folder", "Thêm thư mục"))}</span></div>`;
      }
      for (const p of list) html += gridCard(p);
    } else {
      html += `<div class="tavo-project-list">`;
      if (!trash) {
        html +=
          `<div id="btn-browse-project-folder" class="tavo-project-add-row" role="button" tabindex="0">` +
          `<span aria-hidden="true">+</span><span>${escapeHtml(t("Add Folder", "Thêm thư mục"))}</span></div>`;
      }
      for (const p of list) html += listRow(p);
    }
    return `${html}</div>`;
  }

  function browserLoaded(): boolean {
    return pathKey(state.dashboardSelectedFolder) === pathKey(state.activeFolder) && !state.isLoadingFolder;
  }

  function starredCount(): number {
    let n = 0;
    for (const p of state.photos) if ((Number(p.stars) || 0) >= 1) n++;
    return n;
  }

  function folderBrowser(): string {
    const folder = pathKey(state.dashboardSelectedFolder);
    const loaded = browserLoaded();
    let crumbs = `<nav class="tavo-folder-breadcrumb-box" aria-label="${escapeHtml(t("Folder path", "Đường dẫn thư mục"))}" title="${escapeHtml(folder)}">`;
    const list = browserCrumbs(state, folder);
    list.forEach((c, i) => {
      if (i > 0) crumbs += `<span class="tavo-crumb-sep" aria-hidden="true">›</span>`;
      if (c.collapsed) crumbs += `<span class="tavo-crumb-more">…</span>`;
      else if (i === list.length - 1) crumbs += `<span class="tavo-crumb is-current" aria-current="page">${escapeHtml(c.name)}</span>`;
      else crumbs += `<button type="button" class="tavo-crumb" data-crumb-path="${escapeHtml(c.path)}">${escapeHtml(c.name)}</button>`;
    });
    crumbs += `</nav>`;
    const filter = state.dashboardPhotoFilter === "stars" ? "stars" : "all";
    const pill = (value: string, label: string, count: number) =>
      `<button type="button" class="tavo-dash-pill${filter === value ? " is-active" : ""}" data-dash-photo-filter="${value}"${loaded ? "" : " disabled"}>` +
      `${escapeHtml(label)}${loaded ? ` <span class="tavo-dash-pill-count">(${count})</span>` : ""}</button>`;
    let html =
      `<div class="tavo-folder-browser-head">` +
      `<button type="button" id="btn-back-to-projects-grid" title="${escapeHtml(t("My Projects", "Dự án của tôi"))}">←</button>` +
      crumbs +
      `<div class="tavo-dash-pills">${pill("all", t("All", "Tất cả"), state.photos.length)}${pill("stars", `★ ${t("Starred", "Có sao")}`, starredCount())}</div>` +
      `</div>`;
    if (state.dashboardFolderLoadFailed && pathKey(state.dashboardFolderLoadFailed) === folder && !loaded) {
      html += `<div class="tavo-dash-empty is-error">${escapeHtml(t("Could not open this folder.", "Không mở được thư mục này."))}</div>`;
    } else if (!loaded) {
      html += `<div class="tavo-dash-empty" role="status" aria-live="polite">${escapeHtml(t("Loading photos…", "Đang tải ảnh…"))}</div>`;
    } else if (shownPhotos().length === 0) {
      html +=
        state.photos.length === 0
          ? `<div class="tavo-dash-empty">${escapeHtml(t("No supported photos in this folder.", "Không có ảnh RAW/JPG/PNG trong thư mục này."))}</div>`
          : `<div class="tavo-dash-empty">${escapeHtml(t("No photos match the current filter.", "Không có ảnh nào khớp bộ lọc."))}</div>`;
    } else {
      html += `<div id="tavo-proj-photo-grid" class="tavo-proj-photo-grid"></div>`;
    }
    return html;
  }

  function renderProjectsDashboard(): string {
    const vi = state.uiLang === "vi";
    const shape = treeShape(state);
    const browsing = Boolean(state.dashboardSelectedFolder);
    const shown = state.projects.filter((p) => !p.archived).length;
    const myActive = !browsing && !state.projectShowTrash && !state.showProjectToolsDrawer;
    const codeCount = state.clientFilterCodes.length;
    const win = doc().defaultView;
    let html = `<div class="tavo-projects-layout" id="ps-projects-dropzone">`;
    html +=
      `<aside class="project-side" id="tavo-project-side-dropzone">` +
      `<button type="button" id="btn-nav-my-projects" class="tavo-side-nav${myActive ? " is-active" : ""}">` +
      `<span>${escapeHtml(t("My Projects", "Dự án của tôi"))}</span><span class="tavo-side-count">${shown}</span></button>` +
      `<button type="button" id="btn-toggle-project-tools" class="tavo-side-nav${state.showProjectToolsDrawer ? " is-active" : ""}">` +
      `<span>${escapeHtml(t("Client Code Filter", "Lọc mã ảnh khách"))}</span>` +
      (codeCount ? `<span class="tavo-side-badge">${codeCount}</span>` : "") +
      `</button><div class="tavo-side-divider" role="separator"></div>` +
      `<div class="tavo-side-heading"><span>${escapeHtml(t("Related Folders", "Các thư mục liên quan"))}</span>` +
      `<button type="button" id="btn-import-project-folder" title="${escapeHtml(t("Add folder to the tree (browse only)", "Thêm thư mục vào cây (chỉ xem, chưa tạo dự án)"))}" ` +
      `aria-label="${escapeHtml(t("Add folder to the tree", "Thêm thư mục vào cây"))}">+</button></div>` +
      renderFolderTree(state, vi, shape) +
      `</aside>`;
    html +=
      `<section class="project-main${browsing ? " is-folder-browsing" : ""}" id="tavo-project-main-dropzone">` +
      codes.renderClientBar() +
      (browsing ? folderBrowser() : projectView()) +
      `</section>`;
    html += renderFolderContextMenu(state, vi, { width: win?.innerWidth ?? 1280, height: win?.innerHeight ?? 800 });
    return `${html}</div>`;
  }

  // ------------------------------------------------------------ the folder browser's grid

  let grid: VirtualList<Photo> | null = null;
  let gridItems: Photo[] = [];
  let shownKey = "";
  let shownPhotosList: Photo[] = [];
  let shownSource: unknown = null;

  function shownPhotos(): Photo[] {
    const key = JSON.stringify([state.filterVersion, state.photos.length, state.dashboardPhotoFilter, state.clientFilterCodes]);
    if (shownSource === state.photos && key === shownKey) return shownPhotosList;
    shownPhotosList = dashboardPhotos(state);
    shownSource = state.photos;
    shownKey = key;
    return shownPhotosList;
  }

  function photoCard(photo: Photo): string {
    const id = String(photo.id);
    const slash = id.lastIndexOf("/");
    const sub = slash > 0 ? id.slice(0, slash) : "";
    const stars = Math.max(0, Math.min(5, Number(photo.stars) || 0));
    const bg = thumbBackground(thumbUrl(photo), thumbRotation(photo));
    return (
      `<div class="tavo-proj-photo-card${id === state.selectedPhotoId ? " is-selected" : ""}" data-dash-photo-id="${escapeHtml(id)}" title="${escapeHtml(id)}">` +
      `<div class="tavo-proj-photo-thumb${bg.cls}"${bg.style ? ` style="${bg.style}"` : ""}${bg.attrs ?? ""}>${bg.inner}</div>` +
      (sub ? `<span class="tavo-proj-photo-sub">${escapeHtml(sub)}</span>` : "") +
      `<div class="tavo-proj-photo-meta"><span class="tavo-proj-photo-name">${escapeHtml(photo.file_name || lastSegment(id))}</span>` +
      colorDotHTML(photo) +
      `<span class="tavo-proj-photo-stars">${"★".repeat(stars)}</span></div></div>`
    );
  }

  function mountGrid(root: ParentNode): void {
    grid?.destroy();
    grid = null;
    const container = root.querySelector<HTMLElement>("#tavo-proj-photo-grid");
    if (!container) return;
    gridItems = shownPhotos();
    grid = createVirtualList<Photo>({
      container,
      mode: "grid",
      minColWidth: 176,
      gap: 12,
      overscan: 3,
      getItemHeight: (w) => Math.max(120, Math.round((w * 2) / 3) + 44),
      renderItem: (photo) => photoCard(photo),
    });
    grid.setItems(gridItems);
    if (state.dashPhotoGridScrollTop) container.scrollTop = state.dashPhotoGridScrollTop;
    grid.updateVisible();
  }

  /** A photo's rating or label changed elsewhere: its card and the "Starred" count follow in place. */
  function updateDashboardPhoto(photoId: string): void {
    if (state.activeWorkspace !== "dashboard" || !state.dashboardSelectedFolder) return;
    if (state.dashboardPhotoFilter === "stars") {
      deps.changed("photos");
      return;
    }
    const index = gridItems.findIndex((p) => p.id === photoId);
    if (index >= 0) grid?.updateItem(index);
    const count = doc().querySelector('[data-dash-photo-filter="stars"] .tavo-dash-pill-count');
    if (count) count.textContent = `(${starredCount()})`;
    lastHtml = null;
  }

  function selectDashPhoto(id: string): void {
    state.selectedPhotoId = id;
    state.selectedPhotoIds = [id];
    for (const el of Array.from(doc().querySelectorAll<HTMLElement>(".tavo-proj-photo-card.is-selected"))) el.classList.remove("is-selected");
    for (const el of Array.from(doc().querySelectorAll<HTMLElement>(".tavo-proj-photo-card"))) {
      if (el.dataset.dashPhotoId === id) el.classList.add("is-selected");
    }
  }

  // ------------------------------------------------------------ flows

  async function countOrNull(folder: string): Promise<number | null> {
    if (!isDesktopShell()) return null;
    try {
      const n = await invokeNamed<unknown>("count_folder_images", { folderPath: folder });
      return typeof n === "number" && Number.isFinite(n) ? n : null;
    } catch {
      return null;
    }
  }

  async function createProjectFromFolder(folder: string): Promise<void> {
    const key = pathKey(folder);
    if (!key) return;
    const name = lastSegment(key) || t("New Project", "Dự Án Mới");
    const existing = state.projects.find((p) => pathKey(p.root_folder) === key) ?? null;
    const wasProject = Boolean(existing && !existing.archived);
    if (!wasProject) {
      const cached = state.treeChildrenByPath[key];
      const [children, count] = await Promise.all([cached ? Promise.resolve(cached) : listDirectoryChildren(key), countOrNull(key)]);
      const k = children.length;
      const n = count === null ? "?" : countText(count, state.uiLang);
      const ok = await confirmDialog({
        title: k
          ? fill(t('Create a project from parent folder "{name}"?', 'Tạo dự án từ thư mục mẹ "{name}"?'), { name })
          : fill(t('Create project "{name}"?', 'Tạo dự án "{name}"?'), { name }),
        message: k
          ? fill(
              t(
                "It holds {k} subfolders with {n} photos in total. All of them go into one project and get AI analysis.",
                "Thư mục này có {k} thư mục con, tổng {n} ảnh. Tất cả sẽ gộp vào một dự án và được phân tích AI.",
              ),
              { k, n },
            )
          : fill(t("{n} photos will get AI analysis.", "{n} ảnh sẽ được phân tích AI."), { n }),
        confirmLabel: t("Create Project", "Tạo dự án"),
        document: deps.document,
      });
      if (!ok) return;
    }

    const stamp = utcStamp(now());
    const shown: DashboardProject = existing
      ? { ...existing, archived: false }
      : {
          id: `proj-${now()}`,
          local_id: null,
          engine_id: null,
          name,
          client_name: "Wedding",
          shoot_type: "Wedding",
          root_folder: key,
          created_at: stamp,
          updated_at: stamp,
          photo_count: 0,
          picked_count: 0,
          cover_url: "",
          cover_urls: [],
          extra_folders: [],
          archived: false,
        };
    const withoutRoot = (list: DashboardProject[], ids: string[]) =>
      list.filter((p) => !ids.includes(p.id) && pathKey(p.root_folder) !== key);
    state.projects = [shown, ...withoutRoot(state.projects, [shown.id])];
    const oldPinned = state.pinnedFolders.slice();
    const wasPinned = oldPinned.some((p) => pathKey(p) === key);
    if (wasPinned) tree.setPinnedFolders(oldPinned.filter((p) => pathKey(p) !== key));
    state.activeProjectId = shown.id;
    state.dashboardSelectedFolder = "";
    state.dashboardFolderLoadFailed = "";
    state.projectShowTrash = false;
    state.showProjectToolsDrawer = false;
    state.folderContextMenu = null;
    tree.expandTreeTo(key);
    deps.changed(
      "projects",
      "pinnedFolders",
      "activeProjectId",
      "dashboardSelectedFolder",
      "dashboardFolderLoadFailed",
      "projectShowTrash",
      "showProjectToolsDrawer",
      "folderContextMenu",
      "expandedTreePaths",
    );
    deps.showToast(
      wasProject
        ? `"${name}"${t(" is already a project", " đã là dự án")}`
        : fill(t('Created project "{name}", analyzing photos…', 'Đã tạo dự án "{name}", đang phân tích ảnh…'), { name }),
    );

    let record: DashboardProject;
    try {
      const created = await createDashboardProject({ name, client_name: "Wedding", shoot_type: "Wedding", root_folder: key });
      record = { ...shown, ...created };
      if (existing?.archived) record = { ...record, ...(await archiveProject(record, false)) };
      record.archived = false;
    } catch (error) {
      state.projects = withoutRoot(state.projects, [shown.id]);
      if (existing) state.projects = [existing, ...state.projects];
      if (state.activeProjectId === shown.id && !existing) state.activeProjectId = "";
      if (wasPinned) tree.setPinnedFolders(oldPinned);
      deps.changed("projects", "activeProjectId", "pinnedFolders");
      deps.showToast(fill(t("Could not create the project: {message}", "Không tạo được dự án: {message}"), { message: errorMessage(error) }));
      return;
    }
    state.projects = [record, ...withoutRoot(state.projects, [shown.id, record.id])];
    if (state.activeProjectId === shown.id) state.activeProjectId = record.id;
    void tree.recountFolderImages(true, [key]);
    deps.changed("projects", "activeProjectId");

    tree.updateWatchedFolders();
    if (record.engine_id) {
      if (wasProject) void deps.requestEngineRescan?.(key, record.engine_id, { force: true, minExpectedTotal: record.photo_count || 0 });
      else deps.watchEngineScan?.(key, record.engine_id);
    } else {
      deps.startLocalAnalysis?.(key, {});
    }
    if (wasProject) void tree.loadFolderChildren(key);
  }

  async function setProjectTrashed(id: string, archived: boolean): Promise<void> {
    const project = state.projects.find((p) => p.id === id);
    if (!project) return;
    try {
      const result = await archiveProject(project, archived);
      const merged = { ...project, ...result, archived } as DashboardProject;
      state.projects = state.projects.map((p) => (p.id === id ? merged : p));
      if (archived && state.dashboardSelectedFolder && project.root_folder && isWithinPath(state.dashboardSelectedFolder, project.root_folder)) {
        state.dashboardSelectedFolder = "";
        state.dashboardFolderLoadFailed = "";
      }
      tree.updateWatchedFolders();
      deps.showToast(archived ? t("Moved project to Trash", "Đã chuyển dự án vào Thùng rác") : t("Restored project", "Đã khôi phục dự án"));
    } catch (error) {
      deps.showToast(fill(t("Could not update the Trash: {message}", "Không cập nhật được Thùng rác: {message}"), { message: errorMessage(error) }));
    }
    deps.changed("projects", "dashboardSelectedFolder", "dashboardFolderLoadFailed");
  }

  async function deleteProject(id: string): Promise<void> {
    const project = state.projects.find((p) => p.id === id);
    if (!project) return;
    if (!project.archived) {
      const ok = await confirmDialog({
        title: fill(t('Move project "{name}" to Trash?', 'Chuyển dự án "{name}" vào Thùng rác?'), { name: project.name }),
        message: t("You can restore it from Trash. Photos on disk are kept.", "Có thể khôi phục lại trong Thùng rác. Ảnh trên ổ đĩa không bị xóa."),
        confirmLabel: t("Move to Trash", "Chuyển vào Thùng rác"),
        danger: true,
        document: deps.document,
      });
      if (ok) await setProjectTrashed(id, true);
      return;
    }
    const ok = await confirmDialog({
      title: fill(t('Delete project "{name}" permanently?', 'Xóa vĩnh viễn dự án "{name}"?'), { name: project.name }),
      message: t("Photos on disk are kept.", "Ảnh trên ổ đĩa không bị xóa."),
      confirmLabel: t("Delete", "Xóa vĩnh viễn"),
      danger: true,
      document: deps.document,
    });
    if (!ok) return;
    try {
      const list = await deleteProjectPermanently(project);
      state.projects = Array.isArray(list) ? list : state.projects.filter((p) => p.id !== id);
      if (state.activeProjectId === id) {
        state.activeProjectId = "";
        state.dashboardSelectedFolder = "";
      }
      if (project.root_folder && state.activeFolder && pathKey(state.activeFolder) === pathKey(project.root_folder)) {
        state.activeFolder = "";
        state.photos = [];
        state.selectedPhotoId = "";
        state.selectedPhotoIds = [];
        state.filterVersion++;
      }
      deps.showToast(t("Deleted project", "Đã xóa dự án vĩnh viễn"));
    } catch (error) {
      deps.showToast(fill(t("Could not delete the project: {message}", "Không xóa được dự án: {message}"), { message: errorMessage(error) }));
    }
    deps.changed(
      "projects",
      "activeProjectId",
      "dashboardSelectedFolder",
      "activeFolder",
      "photos",
      "selectedPhotoId",
      "selectedPhotoIds",
      "filterVersion",
    );
  }

  async function cleanMissingProjects(): Promise<void> {
    const missing = missingFolderProjects(state.projects, state.systemVolumes);
    if (missing.length === 0) return;
    const n = missing.length;
    const ok = await confirmDialog({
      // In the button's words: it removes projects, and the photos stay where they are.
      title: fill(t("Remove {n} projects not found?", "Gỡ {n} dự án không tìm thấy thư mục?"), { n }),
      message: t(
        "The projects whose folder is not found on a mounted drive go to the projects' Recycle Bin; the photos stay wherever they are. Projects on drives that are unplugged stay as they are.",
        "Các dự án không tìm thấy thư mục trên ổ đang gắn được chuyển vào Thùng rác dự án; ảnh ở đâu vẫn ở đó. Các dự án trên ổ rời chưa gắn vẫn được giữ nguyên.",
      ),
      confirmLabel: fill(t("Remove ({n})", "Gỡ ({n})"), { n }),
      danger: true,
      document: deps.document,
    });
    if (!ok) return;
    let removed = 0;
    for (const project of missing) {
      try {
        const result = await archiveProject(project, true);
        removed += 1;
        state.projects = state.projects.map((p) =>
          p.id === project.id ? ({ ...p, archived: true, local_id: result.local_id ?? p.local_id }) : p,
        );
      } catch {
        // One project that cannot be archived stays where it is; the others go on.
      }
    }
    tree.updateWatchedFolders();
    deps.changed("projects");
    const failed = n - removed;
    deps.showToast(
      fill(t("Removed {n} projects not found (they are in the projects' Recycle Bin).", "Đã gỡ {n} dự án không tìm thấy thư mục (chúng ở Thùng rác dự án)."), { n: removed }) +
        (failed > 0 ? fill(t(" {failed} could not be removed.", " {failed} dự án không gỡ được."), { failed }) : ""),
    );
  }

  async function chooseFolder(prompt: string): Promise<string | null> {
    try {
      return await pickFolder(prompt);
    } catch (error) {
      deps.showToast(fill(t("Could not open the folder chooser: {message}", "Không mở được hộp thoại chọn thư mục: {message}"), { message: errorMessage(error) }));
      return null;
    }
  }

  async function browseForProject(): Promise<void> {
    const folder = await chooseFolder(t("Choose a folder for the new project", "Chọn thư mục tạo dự án"));
    if (folder) await createProjectFromFolder(folder);
  }

  async function browseForTreeFolder(): Promise<void> {
    const folder = await chooseFolder(t("Choose a folder to browse", "Chọn thư mục để xem"));
    if (folder) tree.addFolderToTree(folder);
  }

  function leaveBrowser(): void {
    state.dashboardSelectedFolder = "";
    state.dashboardFolderLoadFailed = "";
    state.projectShowTrash = false;
    state.showProjectToolsDrawer = false;
    state.folderContextMenu = null;
    deps.changed("dashboardSelectedFolder", "dashboardFolderLoadFailed", "projectShowTrash", "showProjectToolsDrawer", "folderContextMenu");
  }

  function openForCull(folder: string): void {
    // A project whose folder is not where it was (moved, renamed, deleted) has nothing to
    // show: it says so instead of a grid of photos that cannot be read.
    const project = state.projects.find((p) => !p.archived && pathKey(p.root_folder) === pathKey(folder));
    if (project && projectFolderState(project, state.systemVolumes) === "folder_missing") {
      deps.showToast(
        fill(
          t(
            "Folder not found: {folder}. It may have been moved or renamed; remove the project with ✕ and add the folder from its new place.",
            "Không tìm thấy thư mục: {folder}. Có thể thư mục đã được chuyển hoặc đổi tên; gỡ dự án bằng ✕ rồi thêm thư mục từ chỗ mới.",
          ),
          { folder },
        ),
      );
      return;
    }
    state.cullViewMode = (state.settings.defaultView) || "scenes";
    void deps.openFolderInWorkspace(folder, "cull");
  }

  // ------------------------------------------------------------ binding

  function bindDropZones(root: HTMLElement): void {
    const main = root.querySelector<HTMLElement>("#tavo-project-main-dropzone");
    const side = root.querySelector<HTMLElement>("#tavo-project-side-dropzone");
    const carriesTreeRow = (event: DragEvent) => Array.from(event.dataTransfer?.types ?? []).includes("text/tavo-folder-path");
    const leave = (zone: HTMLElement) => (event: DragEvent) => {
      const to = event.relatedTarget as Node | null;
      if (!to || !zone.contains(to)) zone.classList.remove("is-drop-target");
    };
    if (main) {
      main.addEventListener("dragover", (event) => {
        event.preventDefault();
        main.classList.add("is-drop-target");
      });
      main.addEventListener("dragleave", leave(main));
      main.addEventListener("drop", (event) => {
        event.preventDefault();
        main.classList.remove("is-drop-target");
        const folder = droppedFolderPath(event.dataTransfer);
        if (folder) void createProjectFromFolder(folder);
      });
    }
    if (side) {
      side.addEventListener("dragover", (event) => {
        if (carriesTreeRow(event)) return;
        event.preventDefault();
        side.classList.add("is-drop-target");
      });
      side.addEventListener("dragleave", leave(side));
      side.addEventListener("drop", (event) => {
        side.classList.remove("is-drop-target");
        if (carriesTreeRow(event)) return;
        event.preventDefault();
        const folder = droppedFolderPath(event.dataTransfer);
        if (folder) tree.addFolderToTree(folder);
      });
    }
  }

  function bindProjectsDashboard(root: HTMLElement): void {
    tree.bindFolderTree(root);
    codes.bindClientBar(root);
    bindDropZones(root);
    const on = (id: string, fn: () => void) => root.querySelector(`#${id}`)?.addEventListener("click", fn);
    on("btn-nav-my-projects", leaveBrowser);
    on("btn-back-to-projects-grid", leaveBrowser);
    on("btn-toggle-project-tools", () => {
      state.showProjectToolsDrawer = !state.showProjectToolsDrawer;
      state.projectShowTrash = false;
      deps.changed("showProjectToolsDrawer", "projectShowTrash");
    });
    on("btn-toggle-trash-view", () => {
      state.projectShowTrash = !state.projectShowTrash;
      deps.changed("projectShowTrash");
    });
    on("btn-exit-trash-view", () => {
      state.projectShowTrash = false;
      deps.changed("projectShowTrash");
    });
    on("btn-clean-missing-projects", () => void cleanMissingProjects());
    on("btn-import-project-folder", () => void browseForTreeFolder());
    on("btn-tree-import-empty", () => void browseForTreeFolder());
    const add = root.querySelector<HTMLElement>("#btn-browse-project-folder");
    add?.addEventListener("click", () => void browseForProject());
    add?.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" && event.key !== " ") return;
      event.preventDefault();
      void browseForProject();
    });
    const search = root.querySelector<HTMLInputElement>("#inp-project-search");
    search?.addEventListener("input", () => {
      state.projectSearchQuery = search.value;
      deps.changed("projectSearchQuery");
    });
    const sort = root.querySelector<HTMLSelectElement>("#sel-proj-sort");
    sort?.addEventListener("change", () => {
      state.projectSortOrder = sort.value || "updated_desc";
      deps.changed("projectSortOrder");
    });
    for (const button of Array.from(root.querySelectorAll<HTMLElement>("[data-project-view-mode]"))) {
      button.addEventListener("click", () => {
        state.projectViewMode = button.dataset.projectViewMode === "list" ? "list" : "grid";
        writeStoredText(KEYS.projectViewMode, state.projectViewMode);
        deps.changed("projectViewMode");
      });
    }
    for (const button of Array.from(root.querySelectorAll<HTMLButtonElement>("[data-dash-photo-filter]"))) {
      button.addEventListener("click", () => {
        if (button.disabled) return;
        state.dashboardPhotoFilter = button.dataset.dashPhotoFilter === "stars" ? "stars" : "all";
        deps.changed("dashboardPhotoFilter");
      });
    }
    for (const crumb of Array.from(root.querySelectorAll<HTMLElement>("[data-crumb-path]"))) {
      crumb.addEventListener("click", () => void deps.openFolderInWorkspace(crumb.dataset.crumbPath ?? "", "dashboard"));
    }

    const main = root.querySelector<HTMLElement>("#tavo-project-main-dropzone");
    main?.addEventListener("click", (event) => {
      const target = event.target as HTMLElement;
      const restore = target.closest?.<HTMLElement>("[data-restore-project]");
      if (restore) return void setProjectTrashed(restore.dataset.restoreProject ?? "", false);
      const del = target.closest?.<HTMLElement>("[data-del-project]");
      if (del) return void deleteProject(del.dataset.delProject ?? "");
      const card = target.closest?.<HTMLElement>(".tavo-project-card");
      if (card) {
        state.activeProjectId = card.dataset.projectId ?? "";
        for (const el of Array.from(root.querySelectorAll(".tavo-project-card.is-active-project"))) el.classList.remove("is-active-project");
        card.classList.add("is-active-project");
        lastHtml = null;
        return;
      }
      const photo = target.closest?.<HTMLElement>("[data-dash-photo-id]");
      if (photo) {
        selectDashPhoto(photo.dataset.dashPhotoId ?? "");
        lastHtml = null;
      }
    });
    main?.addEventListener("keydown", (event) => {
      const card = event.target as HTMLElement;
      // Only the card's own focus: Enter on its delete button is that button's click.
      if (!card.classList?.contains("tavo-project-card") || event.ctrlKey || event.metaKey || event.altKey) return;
      if (event.key === "Enter") {
        event.preventDefault();
        const folder = card.dataset.projectFolder ?? "";
        if (folder) openForCull(folder);
      } else if (event.key === " ") {
        event.preventDefault();
        card.click();
      }
    });
    main?.addEventListener("dblclick", (event) => {
      const target = event.target as HTMLElement;
      if (target.closest?.("[data-restore-project], [data-del-project]")) return;
      const card = target.closest?.<HTMLElement>(".tavo-project-card");
      if (card) {
        const folder = card.dataset.projectFolder ?? "";
        if (folder) openForCull(folder);
        return;
      }
      const photo = target.closest?.<HTMLElement>("[data-dash-photo-id]");
      if (photo) {
        selectDashPhoto(photo.dataset.dashPhotoId ?? "");
        state.cullViewMode = (state.settings.defaultView) || "scenes";
        deps.switchWorkspace("cull");
      }
    });
    // Load errors do not bubble: caught on the way down.
    root.addEventListener(
      "error",
      (event) => {
        const image = event.target as HTMLElement;
        if (!image || image.tagName !== "IMG" || !image.hasAttribute("data-cover-img")) return;
        image.classList.add("is-broken");
        image.style.display = "none";
        const card = image.closest(".tavo-project-card");
        if (card && Array.from(card.querySelectorAll("img[data-cover-img]")).every((i) => i.classList.contains("is-broken"))) {
          card.classList.add("is-all-broken");
        }
      },
      true,
    );
    mountGrid(root);
  }

  let lastHtml: string | null = null;
  let lastHost: HTMLElement | null = null;

  /** Draws the tab; markup equal to what the page already holds is left alone. */
  function renderDashboard(host: HTMLElement): void {
    const html = renderProjectsDashboard();
    if (host === lastHost && html === lastHtml && host.firstElementChild) {
      const items = shownPhotos();
      if (grid && items !== gridItems) {
        gridItems = items;
        grid.setItems(items, { preserveScroll: true });
      } else {
        // The tab may have been hidden: the grid measures its window again.
        grid?.updateVisible();
      }
      return;
    }
    grid?.destroy();
    grid = null;
    // A card the keyboard is on keeps the focus when the tab is drawn again.
    const focused = doc().activeElement as HTMLElement | null;
    const focusedCard = host.contains(focused) && focused?.classList.contains("tavo-project-card") ? (focused.dataset.projectId ?? "") : "";
    host.innerHTML = html;
    lastHtml = html;
    lastHost = host;
    bindProjectsDashboard(host.firstElementChild as HTMLElement);
    if (focusedCard) {
      const again = Array.from(host.querySelectorAll<HTMLElement>(".tavo-project-card")).find((c) => c.dataset.projectId === focusedCard);
      again?.focus();
    }
  }

  breadcrumb.bindHeaderBreadcrumb();
  doc().defaultView?.addEventListener("focus", () => tree.refreshOnFocus());

  // What the dashboard adds to the shell's views and actions; the page's entry point merges them.
  const views = {
    renderDashboard: (host: HTMLElement) => renderDashboard(host),
    renderHeaderFolderSwitcher: () => breadcrumb.renderHeaderFolderSwitcher(),
  };
  const actions = {
    returnFromClientCodeSearch: codes.returnFromClientCodeSearch,
    focusClientCodeSearch: codes.focusClientCodeSearch,
    isConfirmDialogShown,
    updateWatchedFolders: tree.updateWatchedFolders,
    recountFolderImages: () => void tree.recountFolderImages(false),
    expandTreeTo: tree.expandTreeTo,
    ensureFolderChildren: tree.ensureFolderChildren,
    invalidateFolderChildren: tree.invalidateFolderChildren,
    confirm: (options: { title: string; message: string; confirmLabel: string }) => confirmDialog({ ...options, document: deps.document }),
  };

  return {
    views,
    actions,
    tree,
    codes,
    breadcrumb,
    renderProjectsDashboard,
    bindProjectsDashboard,
    renderDashboard,
    createProjectFromFolder,
    setProjectTrashed,
    deleteProject,
    cleanMissingProjects,
    updateDashboardPhoto,
  };
}

export type ProjectsDashboard = ReturnType<typeof createProjectsDashboard>;
