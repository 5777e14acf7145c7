// The window header outside the dashboard: where the open photos come from (a breadcrumb from
// the project or pinned folder down to the open folder), how many are rated, the client code
// chip, and the folder switcher that each segment opens.

import { renderClientCodeChip, renderClientCodeSummary, type ClientCodeSummary } from "../core/clientCodes";
import { isWithinPath, lastSegment, matchesSubfolders, pathKey, projectOfPath, subfolderOptions } from "../core/paths";
import type { AppState, Workspace, ChangeListener } from "../core/state";
import { countText, escapeHtml, fill } from "../core/text";

export interface Segment {
  name: string;
  path: string;
}

export type FolderSwitcherState = { path: string; x: number; y: number } | { kind: "client"; x: number; y: number };

export const OTHER_PROJECTS_LIMIT = 6;
export const SWITCHER_HOST_ID = "tavo-folder-switcher-host";

function switcherOf(state: AppState): FolderSwitcherState | null {
  const s = state.folderSwitcher as FolderSwitcherState | null;
  return s && typeof s === "object" ? s : null;
}

function segmentSwitcher(state: AppState): { path: string; x: number; y: number } | null {
  const s = switcherOf(state);
  return s && "path" in s && typeof s.path === "string" ? s : null;
}

function join(base: string, rel: string): string {
  return base === "/" ? `/${rel}` : `${base}/${rel}`;
}

/** The base folder of the breadcrumb and the project whose root it is, if any. */
function baseOf(state: AppState): { base: string; projectName: string } {
  const open = pathKey(state.activeFolder);
  const project = projectOfPath(state.projects, open);
  if (project) return { base: pathKey(project.root_folder), projectName: String(project.name || "") };
  let pinned = "";
  for (const p of state.pinnedFolders) {
    const key = pathKey(p);
    if (key && isWithinPath(open, key) && key.length > pinned.length) pinned = key;
  }
  return { base: pinned || open, projectName: "" };
}

/** The breadcrumb's segments; none on the dashboard or without an open folder. */
export function breadcrumbSegments(state: AppState): Segment[] {
  const open = pathKey(state.activeFolder);
  if (state.activeWorkspace === "dashboard" || !open) return [];
  const { base, projectName } = baseOf(state);
  const vi = state.uiLang === "vi";
  const segments: Segment[] = [{ name: projectName || lastSegment(base), path: base }];
  if (open !== base) {
    const below = base === "/" ? open.slice(1) : open.slice(base.length + 1);
    let current = base;
    for (const part of below.split("/").filter(Boolean)) {
      current = join(current, part);
      segments.push({ name: part, path: current });
    }
    return segments;
  }
  const selected = state.cullFilters?.subfolder ?? [];
  const first = selected[0];
  if (first === undefined) return segments;
  const scope = subfolderOptions({
    photos: state.photos,
    activeFolder: state.activeFolder,
    projectRoot: base,
    cullFilters: state.cullFilters,
    treeChildrenByPath: state.treeChildrenByPath,
  });
  const labelOf = (value: string): string => {
    if (value === ".") return vi ? "Thư mục gốc" : "Root photos";
    const option = scope.options.find((o) => o.value.toLowerCase() === value.toLowerCase());
    return option?.label || value;
  };
  if (selected.length === 1) {
    segments.push({ name: labelOf(first), path: first === "." ? base : join(base, first) });
  } else {
    segments.push({ name: `${labelOf(first)} +${selected.length - 1}`, path: base });
  }
  return segments;
}

/**
 * What the header says of the open folder's files that its list left out because the window
 * does not read their kind; empty when there are none or the notice is another folder's.
 */
export function leftOutText(state: AppState): string {
  const left = state.folderLeftOut;
  if (!left || left.count <= 0 || pathKey(left.folder) !== pathKey(state.activeFolder)) return "";
  const kinds = left.kinds.join(", ");
  if (state.uiLang === "vi") {
    return fill("Đã bỏ qua {count} tệp thuộc định dạng Tavo Raw chưa đọc được ({kinds})", { count: countText(left.count, "vi"), kinds });
  }
  const text =
    left.count === 1
      ? "1 file of a kind Tavo Raw does not read was left out ({kinds})"
      : "{count} files of kinds Tavo Raw does not read were left out ({kinds})";
  return fill(text, { count: countText(left.count, "en"), kinds });
}

/**
 * What the header says of the open folder's photos whose rating neither their file nor
 * their folder takes, so that Tavo Raw alone holds it; empty when there are none or the
 * notice is another folder's. The names are listed; the reasons are its tooltip's.
 */
export function ratingsNotHeldText(state: AppState): string {
  const notice = state.folderRatingsNotHeld;
  if (!notice || notice.photos.length === 0 || pathKey(notice.folder) !== pathKey(state.activeFolder)) return "";
  const names = notice.photos.map((p) => p.file_name).join(", ");
  const count = notice.photos.length;
  if (state.uiLang === "vi") {
    return count === 1
      ? fill("Đánh giá chỉ lưu trong Tavo Raw, không trong tệp: {names}", { names })
      : fill("Đánh giá của {count} ảnh chỉ lưu trong Tavo Raw, không trong tệp: {names}", { count: countText(count, "vi"), names });
  }
  return count === 1
    ? fill("Rating kept in Tavo Raw only, not in its file: {names}", { names })
    : fill("Ratings of {count} photos kept in Tavo Raw only, not in their files: {names}", { count: countText(count, "en"), names });
}

const CHEVRON = '<svg class="tavo-folder-switcher-chevron" width="8" height="8" viewBox="0 0 8 8" aria-hidden="true"><path d="M1.5 3 4 5.5 6.5 3" fill="none" stroke="currentColor" stroke-width="1.3"/></svg>';
const FOLDER_ICON = '<span class="tavo-folder-pop-icon" aria-hidden="true">📁</span>';

export interface HeaderBreadcrumbDeps {
  state: AppState;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  openFolderInWorkspace(folder: string, workspace?: Workspace): Promise<boolean>;
  loadFolderChildren(folder: string): void;
  ensureFolderChildren(folder: string): void;
  clientSummary(): ClientCodeSummary | null;
  document?: Document;
}

// Stands for the rated count in the header's markup until the markup is written.
const COUNT_SLOT = "\u0000count\u0000";

export function createHeaderBreadcrumb(deps: HeaderBreadcrumbDeps) {
  const state = deps.state;
  const doc = () => deps.document ?? globalThis.document;
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);
  let lastCrumbHtml: string | null = null;

  function host(): HTMLElement | null {
    const d = doc();
    let el = d.getElementById(SWITCHER_HOST_ID);
    if (!el && d.body) {
      el = d.createElement("div");
      el.id = SWITCHER_HOST_ID;
      d.body.appendChild(el);
    }
    return el;
  }

  function viewportWidth(): number {
    return doc().defaultView?.innerWidth ?? 1280;
  }

  function ratedCount(): { rated: number; total: number } | null {
    if (state.photos.length === 0) return null;
    const selected = state.cullFilters?.subfolder ?? [];
    const scopeRoot = baseOf(state).base;
    let total = 0;
    let rated = 0;
    for (const p of state.photos) {
      if (selected.length && !matchesSubfolders(p, selected, scopeRoot)) continue;
      total++;
      if ((Number(p.stars) || 0) >= 1) rated++;
    }
    return { rated, total };
  }

  function renderHeaderFolderSwitcher(): void {
    const d = doc();
    const crumb = d.getElementById("header-project-breadcrumb");
    const divider = d.getElementById("header-project-divider");
    const segments = breadcrumbSegments(state);
    if (segments.length === 0) {
      if (crumb && lastCrumbHtml !== "") crumb.innerHTML = "";
      lastCrumbHtml = "";
      if (divider) divider.hidden = true;
      if (switcherOf(state)) state.folderSwitcher = null;
      renderFolderSwitcherPopover();
      return;
    }
    const open = segmentSwitcher(state);
    const summary = deps.clientSummary();
    const clientOpen = Boolean(summary && (switcherOf(state) as { kind?: string } | null)?.kind === "client");
    let html = `<nav class="tavo-folder-switcher" aria-label="${escapeHtml(t("Folder", "Thư mục"))}">`;
    segments.forEach((segment, index) => {
      const isOpen = Boolean(open && pathKey(open.path) === pathKey(segment.path) && index === openIndex(segments));
      const classes = ["tavo-folder-switcher-seg"];
      if (index === segments.length - 1) classes.push("is-current");
      if (isOpen) classes.push("is-open");
      if (index > 0) html += `<span class="tavo-folder-switcher-sep" aria-hidden="true">›</span>`;
      html +=
        `<button type="button" class="${classes.join(" ")}" data-folder-switcher="${escapeHtml(segment.path)}" ` +
        `data-segment-index="${index}" aria-haspopup="menu" aria-expanded="${isOpen}" title="${escapeHtml(segment.path)}">` +
        `<span>${escapeHtml(segment.name)}</span>${CHEVRON}</button>`;
    });
    const counts = ratedCount();
    const countText = counts ? fill(t("{rated}/{total} rated", "{rated}/{total} ảnh có sao"), counts) : "";
    // The count is left out of the markup compared: a rating changes only the count's text.
    if (counts) html += `<span class="tavo-folder-switcher-count">${COUNT_SLOT}</span>`;
    const leftOut = leftOutText(state);
    if (leftOut) html += `<span class="tavo-folder-switcher-left-out" role="status" data-tooltip="${escapeHtml(leftOut)}">${escapeHtml(leftOut)}</span>`;
    const notHeld = ratingsNotHeldText(state);
    if (notHeld) {
      const reasons = (state.folderRatingsNotHeld?.photos ?? []).map((p) => p.reason || p.file_name).join("\n");
      html += `<span class="tavo-folder-switcher-not-held" role="status" data-tooltip="${escapeHtml(reasons)}">${escapeHtml(notHeld)}</span>`;
    }
    html += renderClientCodeChip(summary, clientOpen, state.uiLang === "vi");
    html += `</nav>`;
    // The header is redrawn on every render; unchanged markup is left alone.
    const countEl = crumb?.querySelector(".tavo-folder-switcher-count");
    if (crumb && (html !== lastCrumbHtml || (counts && !countEl))) {
      crumb.innerHTML = html.replace(COUNT_SLOT, escapeHtml(countText));
    } else if (countEl && countEl.textContent !== countText) {
      countEl.textContent = countText;
    }
    lastCrumbHtml = html;
    if (divider) divider.hidden = false;
    renderFolderSwitcherPopover();
  }

  // Which segment the open switcher belongs to: several segments can share a path (the base
  // and a subfolder selection), and the first of them is the one that opened it.
  let openSegmentIndex = -1;
  function openIndex(segments: Segment[]): number {
    if (openSegmentIndex >= 0 && openSegmentIndex < segments.length) return openSegmentIndex;
    const open = segmentSwitcher(state);
    return open ? segments.findIndex((s) => pathKey(s.path) === pathKey(open.path)) : -1;
  }

  function popoverLeft(x: number, width: number): number {
    return Math.round(Math.max(8, Math.min(x, viewportWidth() - width)));
  }

  function entry(path: string, name: string, count: number | null, active: boolean, extraClass = ""): string {
    const classes = ["tavo-folder-pop-item"];
    if (extraClass) classes.push(extraClass);
    if (active) classes.push("is-active");
    return (
      `<button type="button" class="${classes.join(" ")}" role="menuitem" data-folder-switch-to="${escapeHtml(path)}" title="${escapeHtml(path)}">` +
      `${FOLDER_ICON}<span class="tavo-folder-pop-name">${escapeHtml(name)}</span>` +
      `<span class="tavo-folder-pop-count">${count === null ? "" : escapeHtml(countText(count, state.uiLang))}</span></button>`
    );
  }

  function renderFolderSwitcherPopover(): void {
    const el = host();
    if (!el) return;
    const s = switcherOf(state);
    if (!s || state.activeWorkspace === "dashboard") {
      if (el.innerHTML) el.innerHTML = "";
      return;
    }
    const focusedPath = (doc().activeElement as HTMLElement | null)?.dataset?.folderSwitchTo;
    if ("kind" in s) {
      const summary = deps.clientSummary();
      if (!summary) {
        state.folderSwitcher = null;
        el.innerHTML = "";
        return;
      }
      el.innerHTML =
        `<div class="tavo-folder-pop is-client-pop" id="tavo-folder-switcher-pop" role="dialog" ` +
        `aria-label="${escapeHtml(t("Client code filter", "Lọc mã ảnh khách"))}" ` +
        `style="left:${popoverLeft(s.x, 330)}px;top:${Math.round(s.y)}px">` +
        renderClientCodeSummary(summary, state.uiLang === "vi") +
        `</div>`;
      return;
    }
    const segments = breadcrumbSegments(state);
    const index = openIndex(segments);
    const segment = segments[index] ?? { name: lastSegment(s.path), path: s.path };
    const key = pathKey(segment.path);
    const selected = state.cullFilters?.subfolder ?? [];
    const open = pathKey(state.activeFolder);
    let html =
      `<div class="tavo-folder-pop" id="tavo-folder-switcher-pop" role="menu" aria-label="${escapeHtml(segment.name)}" ` +
      `style="left:${popoverLeft(s.x, 300)}px;top:${Math.round(s.y)}px">`;
    html += entry(
      key,
      `${t("All photos in ", "Tất cả ảnh trong ")}"${segment.name}"`,
      typeof state.folderImageCounts[key] === "number" ? state.folderImageCounts[key] : null,
      open === key && selected.length === 0,
      "is-all",
    );
    html += `<div class="tavo-folder-pop-label">${escapeHtml(t("Subfolders", "Thư mục con"))}</div>`;
    const children = state.treeChildrenByPath[key];
    if (children === undefined) {
      html += `<div class="tavo-folder-pop-note">${escapeHtml(t("Reading folder…", "Đang đọc thư mục…"))}</div>`;
      deps.ensureFolderChildren(key);
    } else if (children.length === 0) {
      html += `<div class="tavo-folder-pop-note">${escapeHtml(t("No subfolders", "Không có thư mục con"))}</div>`;
    } else {
      const base = baseOf(state).base;
      const chosen = selected.map((v) => (v === "." ? base : join(base, v)).toLowerCase());
      for (const child of children) {
        const childKey = pathKey(child.path);
        const active = selected.length ? chosen.includes(childKey.toLowerCase()) : childKey === open;
        const count = typeof child.image_count === "number" ? child.image_count : null;
        html += entry(childKey, child.name || lastSegment(childKey), count, active);
      }
    }
    if (index === 0) {
      const own = projectOfPath(state.projects, key);
      const others = state.projects
        .filter((p) => !p.archived && p.root_folder && p !== own && pathKey(p.root_folder) !== key)
        .slice()
        .sort((a, b) => (String(a.updated_at ?? "") < String(b.updated_at ?? "") ? 1 : String(a.updated_at ?? "") > String(b.updated_at ?? "") ? -1 : 0))
        .slice(0, OTHER_PROJECTS_LIMIT);
      if (others.length) {
        html += `<div class="tavo-folder-pop-label">${escapeHtml(t("Other Projects", "Dự án khác"))}</div>`;
        for (const p of others) {
          const root = pathKey(p.root_folder);
          const count = typeof state.folderImageCounts[root] === "number" ? state.folderImageCounts[root] : p.photo_count;
          html += entry(root, p.name || lastSegment(root), typeof count === "number" ? count : null, false);
        }
      }
    }
    el.innerHTML = `${html}</div>`;
    if (focusedPath) {
      const again = Array.from(el.querySelectorAll<HTMLElement>("[data-folder-switch-to]")).find(
        (b) => b.dataset.folderSwitchTo === focusedPath,
      );
      again?.focus();
    }
  }

  function closeFolderSwitcher(): void {
    state.folderSwitcher = null;
    openSegmentIndex = -1;
    const el = doc().getElementById(SWITCHER_HOST_ID);
    if (el) el.innerHTML = "";
    for (const seg of Array.from(doc().querySelectorAll<HTMLElement>(".tavo-folder-switcher-seg"))) {
      seg.classList.remove("is-open");
      seg.setAttribute("aria-expanded", "false");
    }
    doc().querySelector("[data-client-filter-chip]")?.classList.remove("is-open");
    lastCrumbHtml = null;
  }

  function focusables(): HTMLElement[] {
    const pop = doc().getElementById("tavo-folder-switcher-pop");
    if (!pop) return [];
    return Array.from(pop.querySelectorAll<HTMLButtonElement>("button")).filter((b) => !b.disabled);
  }

  function toggleSegment(button: HTMLElement): void {
    const path = button.dataset.folderSwitcher ?? "";
    const index = Number(button.dataset.segmentIndex ?? -1);
    const open = segmentSwitcher(state);
    if (open && openSegmentIndex === index) {
      closeFolderSwitcher();
      renderHeaderFolderSwitcher();
      return;
    }
    const box = button.getBoundingClientRect();
    state.folderSwitcher = { path, x: box.left, y: box.bottom + 6 };
    openSegmentIndex = index;
    renderHeaderFolderSwitcher();
    deps.loadFolderChildren(path);
    focusables()[0]?.focus();
  }

  function toggleClientPopover(chip: HTMLElement): void {
    const s = switcherOf(state);
    if (s && "kind" in s) {
      closeFolderSwitcher();
      renderHeaderFolderSwitcher();
      return;
    }
    const box = chip.getBoundingClientRect();
    state.folderSwitcher = { kind: "client", x: box.left, y: box.bottom + 6 };
    openSegmentIndex = -1;
    renderHeaderFolderSwitcher();
    focusables()[0]?.focus();
  }

  function chooseEntry(path: string): void {
    closeFolderSwitcher();
    if (pathKey(path) !== pathKey(state.activeFolder)) {
      void deps.openFolderInWorkspace(path, state.activeWorkspace);
      return;
    }
    if ((state.cullFilters?.subfolder ?? []).length > 0) {
      state.cullFilters.subfolder = [];
      state.filterVersion++;
    }
    deps.changed("folderSwitcher", "cullFilters", "filterVersion");
  }

  function bindHeaderBreadcrumb(): void {
    const d = doc();
    d.addEventListener("click", (event) => {
      const target = event.target as HTMLElement | null;
      const seg = target?.closest?.<HTMLElement>("[data-folder-switcher]");
      if (seg) return toggleSegment(seg);
      const chip = target?.closest?.<HTMLElement>("[data-client-filter-chip]");
      if (chip) return toggleClientPopover(chip);
      const item = target?.closest?.<HTMLElement>("[data-folder-switch-to]");
      if (item) return chooseEntry(item.dataset.folderSwitchTo ?? "");
      if (!switcherOf(state)) return;
      if (target?.closest?.("#tavo-folder-switcher-pop")) return;
      closeFolderSwitcher();
    });
    d.addEventListener("keydown", (event) => {
      if (!switcherOf(state)) return;
      const pop = d.getElementById("tavo-folder-switcher-pop");
      const inside = Boolean(pop && pop.contains(d.activeElement));
      if (event.key === "Escape") {
        const s = segmentSwitcher(state);
        const index = openSegmentIndex;
        closeFolderSwitcher();
        event.preventDefault();
        event.stopPropagation();
        const back = s
          ? d.querySelector<HTMLElement>(`.tavo-folder-switcher-seg[data-segment-index="${index}"]`)
          : d.querySelector<HTMLElement>("[data-client-filter-chip]");
        back?.focus();
        return;
      }
      if (!inside) return;
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        const items = focusables();
        const at = items.indexOf(d.activeElement as HTMLElement);
        const next = event.key === "ArrowDown" ? Math.min(items.length - 1, at + 1) : Math.max(0, at - 1);
        items[next]?.focus();
        event.preventDefault();
        event.stopPropagation();
      } else if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
        event.preventDefault();
        event.stopPropagation();
      }
    });
    d.defaultView?.addEventListener("resize", () => {
      if (switcherOf(state)) closeFolderSwitcher();
    });
  }

  /** A folder's subfolders arrived: the open switcher on that folder shows them. */
  function onChildrenChanged(folder: string): void {
    const open = segmentSwitcher(state);
    if (open && pathKey(open.path) === pathKey(folder)) renderFolderSwitcherPopover();
  }

  return {
    renderHeaderFolderSwitcher,
    renderFolderSwitcherPopover,
    closeFolderSwitcher,
    bindHeaderBreadcrumb,
    onChildrenChanged,
  };
}

export type HeaderBreadcrumb = ReturnType<typeof createHeaderBreadcrumb>;
