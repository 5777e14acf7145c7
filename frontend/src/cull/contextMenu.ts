// The photo context menu of the cull workspace: Metadata › Save to file / Read from file.

import { createFolderHistorySnapshot, readPhotoMetadataFromXmp } from "../engine/commands";
import type { AppState, ChangeListener } from "../core/state";
import { asText, escapeHtml, fill, sanitizeColorLabel } from "../core/text";
import { batchSnapshotLabel } from "../core/madeTexts";
import { fieldsOf, listOfValues } from "../core/json";

export interface RatingChange {
  photoId: string;
  stars?: number;
  color_label?: string;
}

export interface ContextMenuDeps {
  state: AppState;
  document: Document;
  showToast(text: string): void;
  /** Announces the fields of the state this menu changed. */
  changed: ChangeListener;
  errorText(error: unknown): string;
  /** Writes the sidecars of the photos with ratings and edits. */
  writeXmpForPhotos?(folder: string, photoIds: string[]): Promise<{ written?: number; failed?: { error?: string }[] }>;
  /** Asks the user; true when confirmed. */
  confirm?(options: { title: string; message: string; confirmLabel: string }): Promise<boolean>;
  /** Applies rating changes as one undo step, then saves them one by one. */
  applyRatingChanges?(folder: string, changes: RatingChange[]): void;
  /** Merges metadata edits into the folder's edits; null removes a photo's edits. */
  replaceMetadataEdits?(folder: string, edits: Record<string, unknown>): void;
}

const MENU_ID = "tavo-photo-context-menu";

export function installPhotoContextMenu(deps: ContextMenuDeps): { close(restoreFocus?: boolean): void; dispose(): void } {
  const { state, document: doc } = deps;
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);

  function menuElement(): HTMLElement | null {
    return doc.getElementById(MENU_ID);
  }

  function close(restoreFocus = false): void {
    const menu = state.photoContextMenu;
    menuElement()?.remove();
    state.photoContextMenu = null;
    if (restoreFocus && menu?.returnFocus instanceof HTMLElement) menu.returnFocus.focus();
  }

  function items(level: "top" | "sub"): HTMLElement[] {
    const selector = level === "top" ? ".tavo-ctx-top > [role=menuitem]" : ".tavo-ctx-sub [role=menuitem]";
    return Array.from(menuElement()?.querySelectorAll<HTMLElement>(selector) ?? []);
  }

  function setSubmenu(open: boolean): void {
    const menu = state.photoContextMenu;
    const el = menuElement();
    if (!menu || !el) return;
    menu.submenuOpen = open;
    const sub = el.querySelector<HTMLElement>(".tavo-ctx-sub");
    if (!sub) return;
    sub.hidden = !open;
    el.querySelector("[data-ctx-item=metadata]")?.setAttribute("aria-expanded", open ? "true" : "false");
    if (open) {
      const win = doc.defaultView;
      const box = el.getBoundingClientRect();
      sub.classList.toggle("is-left", box.right + sub.offsetWidth > (win?.innerWidth ?? 0) - 8);
    }
  }

  function render(): void {
    const menu = state.photoContextMenu;
    if (!menu) return;
    menuElement()?.remove();
    const n = menu.photoIds.length;
    const count = n > 1 ? fill(t(" ({n} photos)", " ({n} ảnh)"), { n }) : "";
    const el = doc.createElement("div");
    el.id = MENU_ID;
    el.className = "tavo-ctx-menu";
    el.setAttribute("role", "menu");
    el.setAttribute("aria-label", t("Photo actions", "Thao tác với ảnh"));
    el.innerHTML =
      `<div class="tavo-ctx-top">` +
      `<button type="button" role="menuitem" data-ctx-item="metadata" aria-haspopup="menu" aria-expanded="false">` +
      `<span>${escapeHtml(`Metadata${count}`)}</span><span class="tavo-ctx-arrow" aria-hidden="true">›</span></button>` +
      `<div class="tavo-ctx-sub" role="menu" hidden>` +
      `<button type="button" role="menuitem" data-ctx-item="save-metadata">${escapeHtml(t("Save Metadata to File", "Lưu metadata vào tệp"))}</button>` +
      `<button type="button" role="menuitem" data-ctx-item="read-metadata">${escapeHtml(t("Read Metadata from File", "Đọc metadata từ tệp"))}</button>` +
      `</div></div>`;
    doc.body.appendChild(el);
    const win = doc.defaultView;
    const maxX = (win?.innerWidth ?? 0) - 8 - el.offsetWidth;
    const maxY = (win?.innerHeight ?? 0) - 8 - el.offsetHeight;
    el.style.left = `${Math.max(8, Math.min(menu.x, maxX))}px`;
    el.style.top = `${Math.max(8, Math.min(menu.y, maxY))}px`;
    el.addEventListener("pointerover", (event) => {
      const item = (event.target as Element).closest?.("[data-ctx-item]");
      if (!item) return;
      const name = item.getAttribute("data-ctx-item");
      if (name === "metadata") setSubmenu(true);
      else if (!item.closest(".tavo-ctx-sub")) setSubmenu(false);
    });
    el.addEventListener("click", (event) => {
      const item = (event.target as Element).closest?.("[data-ctx-item]");
      const name = item?.getAttribute("data-ctx-item");
      if (name === "metadata") setSubmenu(!state.photoContextMenu?.submenuOpen);
      else if (name === "save-metadata") void saveMetadata();
      else if (name === "read-metadata") void readMetadata();
    });
    items("top")[0]?.focus();
  }

  function onKeyDown(event: KeyboardEvent): void {
    const menu = state.photoContextMenu;
    if (!menu) return;
    event.stopImmediatePropagation();
    event.preventDefault();
    const level = menu.submenuOpen && (doc.activeElement)?.closest(".tavo-ctx-sub") ? "sub" : "top";
    const list = items(level);
    const index = list.indexOf(doc.activeElement as HTMLElement);
    switch (event.key) {
      case "Escape":
        if (menu.submenuOpen) {
          setSubmenu(false);
          items("top")[0]?.focus();
        } else close(true);
        break;
      case "Tab":
        close();
        break;
      case "ArrowDown":
        list[(index + 1 + list.length) % list.length]?.focus();
        break;
      case "ArrowUp":
        list[(index - 1 + list.length) % list.length]?.focus();
        break;
      case "ArrowRight":
        if (level === "top" && list[index]?.getAttribute("data-ctx-item") === "metadata") {
          setSubmenu(true);
          items("sub")[0]?.focus();
        }
        break;
      case "ArrowLeft":
        if (level === "sub") {
          setSubmenu(false);
          items("top")[0]?.focus();
        }
        break;
      case "Enter":
      case " ":
        list[index]?.click();
        break;
      default:
        break;
    }
  }

  function onContextMenu(event: MouseEvent): void {
    if (state.activeWorkspace !== "cull") return;
    const target = event.target as Element | null;
    if (!target?.closest?.("#tavo-editor-shell")) return;
    const holder = target.closest("[data-select-photo], [data-photo-id]");
    const id = holder?.getAttribute("data-select-photo") || holder?.getAttribute("data-photo-id") || "";
    const known = new Set(state.photos.map((p) => p.id));
    if (!id || !known.has(id)) return;
    event.preventDefault();
    const selection = state.selectedPhotoIds.filter((p) => known.has(p));
    const photoIds = selection.length > 1 && selection.includes(id) ? selection : [id];
    state.photoContextMenu = {
      x: event.clientX,
      y: event.clientY,
      folder: state.activeFolder,
      photoIds,
      submenuOpen: false,
      returnFocus: doc.activeElement,
    };
    render();
  }

  async function saveMetadata(): Promise<void> {
    const menu = state.photoContextMenu;
    close();
    if (!menu || menu.folder !== state.activeFolder || !deps.writeXmpForPhotos) return;
    try {
      const result = await deps.writeXmpForPhotos(menu.folder, menu.photoIds);
      const written = result?.written ?? 0;
      const failed = Array.isArray(result?.failed) ? result.failed : [];
      if (failed.length) {
        deps.showToast(
          fill(t("Saved metadata of {written}/{count} photos · {failed} failed: {first}", "Đã lưu metadata {written}/{count} ảnh · {failed} ảnh lỗi: {first}"), {
            written,
            count: menu.photoIds.length,
            failed: failed.length,
            first: failed[0]?.error ?? "",
          }),
        );
      } else {
        deps.showToast(fill(t("Saved metadata to {written} .xmp files", "Đã lưu metadata vào {written} tệp .xmp"), { written }));
      }
    } catch (error) {
      deps.showToast(fill(t("Could not save metadata: {error}", "Không lưu được metadata: {error}"), { error: deps.errorText(error) }));
    }
  }

  async function readMetadata(): Promise<void> {
    const menu = state.photoContextMenu;
    close();
    if (!menu) return;
    const folder = menu.folder;
    const count = menu.photoIds.length;
    const confirmed = deps.confirm
      ? await deps.confirm({
          title:
            count > 1
              ? fill(t("Read metadata of {count} photos from file?", "Đọc metadata của {count} ảnh từ tệp?"), { count })
              : t("Read metadata from file?", "Đọc metadata từ tệp?"),
          message: t(
            "Stars, color labels and EXIF/IPTC edits found in the .xmp files are merged in. Ratings can be undone with Ctrl+Z.",
            "Số sao, nhãn màu và sửa EXIF/IPTC trong tệp .xmp sẽ được gộp vào. Có thể hoàn tác đánh giá bằng Ctrl+Z.",
          ),
          confirmLabel: t("Read from file", "Đọc từ tệp"),
        })
      : false;
    if (!confirmed || state.activeFolder !== folder) return;
    try {
      await createFolderHistorySnapshot(folder, { kind: "pre_batch", label: batchSnapshotLabel("readXmp", count, state.uiLang), includeRecipes: false });
    } catch {
      // The read goes on without its safety snapshot.
    }
    let results: unknown;
    try {
      results = await readPhotoMetadataFromXmp(folder, menu.photoIds);
    } catch (error) {
      deps.showToast(fill(t("Could not read metadata: {error}", "Không đọc được metadata: {error}"), { error: deps.errorText(error) }));
      return;
    }
    if (state.activeFolder !== folder) return;
    const known = new Set(state.photos.map((p) => p.id));
    const changes: RatingChange[] = [];
    const edits: Record<string, unknown> = {};
    const errors: string[] = [];
    let missing = 0;
    let read = 0;
    for (const result of listOfValues(results).map(fieldsOf)) {
      if (typeof result.photo_id !== "string" || !known.has(result.photo_id)) continue;
      if (result.error) {
        errors.push(asText(result.error));
        continue;
      }
      if (result.found === false) {
        missing++;
        continue;
      }
      read++;
      const change: RatingChange = { photoId: result.photo_id };
      if (typeof result.stars === "number" && Number.isFinite(result.stars)) {
        change.stars = Math.min(5, Math.max(0, Math.round(result.stars)));
      }
      if (typeof result.color_label === "string" && result.color_label) change.color_label = sanitizeColorLabel(result.color_label);
      if (change.stars !== undefined || change.color_label !== undefined) changes.push(change);
      edits[result.photo_id] =
        result.metadata_edits && typeof result.metadata_edits === "object" ? result.metadata_edits : null;
    }
    if (changes.length) deps.applyRatingChanges?.(folder, changes);
    if (Object.keys(edits).length) deps.replaceMetadataEdits?.(folder, edits);
    // Ratings and edits changed the photos in place: the filtered lists must be made again.
    if (changes.length || Object.keys(edits).length) {
      state.filterVersion++;
      deps.changed("photos", "filterVersion");
    }
    let text = fill(t("Read metadata of {read} photos", "Đã đọc metadata của {read} ảnh"), { read });
    if (missing) text += fill(t(" · {missing} without .xmp", " · {missing} ảnh không có .xmp"), { missing });
    if (errors.length) text += fill(t(" · {failed} failed: {first}", " · {failed} ảnh lỗi: {first}"), { failed: errors.length, first: errors[0] ?? "" });
    deps.showToast(text);
  }

  const onPointerDown = (event: Event) => {
    if (state.photoContextMenu && !menuElement()?.contains(event.target as Node)) close();
  };
  const onViewChange = () => close();
  doc.addEventListener("contextmenu", onContextMenu);
  doc.addEventListener("keydown", onKeyDown, true);
  doc.addEventListener("pointerdown", onPointerDown);
  doc.defaultView?.addEventListener("resize", onViewChange);
  doc.addEventListener("scroll", onViewChange, true);
  return {
    close,
    dispose() {
      close();
      doc.removeEventListener("contextmenu", onContextMenu);
      doc.removeEventListener("keydown", onKeyDown, true);
      doc.removeEventListener("pointerdown", onPointerDown);
      doc.defaultView?.removeEventListener("resize", onViewChange);
      doc.removeEventListener("scroll", onViewChange, true);
    },
  };
}
