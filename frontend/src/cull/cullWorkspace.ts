// The cull workspace: its four views (scenes, loupe, grid, compare), the virtual lists of
// scenes, strips and grids, selection by click, modified click and key, the side panels that
// follow the active photo, and the small controls of the workspace. A change of the active
// photo updates the marks, the overlays and the stage in place; only a change of view or of
// the list itself draws the workspace again.

import {
  bindRatingPill,
  comparePartner,
  leadPhoto,
  photoNumbers,
  renderCompareBoard,
  renderCullLeftPane,
  renderCullStage,
  renderGridCell,
  renderLoupeStripItem,
  renderRatingPill,
  renderSceneCard,
  renderScenePhotoItem,
  sceneIdOf,
  sceneSizes,
  scenesOf,
  type CardContext,
  type PhotoNumbers,
  type RatingActions,
  type Scene,
} from "./cards";
import { renderFaceMarkers } from "./faces";
import {
  applyCloseupZoom,
  bindCloseups,
  CLOSEUP_BUTTON_STEP,
  clampCloseupZoom,
  rememberCloseupPans,
  renderInspector,
  restoreCloseupPans,
  type MetadataEditor,
} from "./inspector";
import { cssString, type StageView } from "./stageView";
import type { AppState, ChangeListener } from "../core/state";
import type { Settings } from "../core/storage";
import { fill } from "../core/text";
import type { Photo } from "../core/types";
import { createVirtualList, type VirtualList, type VirtualListOptions } from "../media/virtualList";
import { defaultCullFilters } from "../core/vocabulary";

/** Sizes of the three workspace lists for the thumbnail size and the file-name setting. */
export function listSizes(settings: Pick<Settings, "thumbSize" | "showFilenames">) {
  const size = settings.thumbSize === "small" ? 0 : settings.thumbSize === "large" ? 2 : 1;
  const names = Boolean(settings.showFilenames);
  return {
    sceneItemHeight: ([90, 114, 136] as const)[size],
    scenePhotoItemHeight: 64,
    stripItemHeight: ([95, 119, 151] as const)[size] + (names ? 16 : 0),
    gridMinColumn: ([180, 240, 360] as const)[size],
    gridItemHeight: (columnWidth: number) => Math.max(110, Math.round((columnWidth * 2) / 3)) + 38 + (names ? 18 : 0),
  };
}

export interface CullWorkspaceDeps {
  state: AppState;
  stageView: StageView;
  document?: Document;
  cards: CardContext;
  filteredPhotos(): Photo[];
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  showToast(text: string): void;
  /** Ratings from the pill; absent until the ratings screen is present. */
  ratings?: () => RatingActions;
  editor?: MetadataEditor | null;
  /** Redraws the toolbar's scene-group statistics line. */
  renderSceneGroupStat?(): void;
}

export function createCullWorkspace(deps: CullWorkspaceDeps) {
  const state = deps.state;
  const stageView = deps.stageView;
  const doc = () => deps.document ?? globalThis.document;
  const t = (en: string, vi: string) => (state.uiLang === "vi" ? vi : en);
  const byId = (id: string) => doc()?.getElementById(id) ?? null;
  const lists = new Map<string, VirtualList<unknown>>();
  // Set by a modified click: the next draw keeps the lists where the user left them.
  let keepScrollOnce = false;
  let inspectorPhotoId = "";
  let alignPending = false;
  // Whether the page may hold an `is-multi` mark.
  let multiMarked = false;
  // The photos of the scene the scenes view's strip shows.
  let stripPhotos: Photo[] = [];

  const filtered = () => deps.filteredPhotos();
  const activeOf = (list: Photo[]) => list.find((p) => p.id === state.selectedPhotoId);
  // What the lists' items need of the active photo is its id: a drawn item never looks it up
  // in the whole list.
  const activeMark = () => ({ id: state.selectedPhotoId }) as Photo;
  const activePhoto = () => activeOf(filtered());
  const ratingActions = () => deps.ratings?.() ?? {};

  // ------------------------------------------------------------------ virtual lists

  function mountList<T>(name: string, options: VirtualListOptions<T>, items: T[]): VirtualList<T> {
    lists.get(name)?.destroy();
    const list = createVirtualList(options);
    lists.set(name, list);
    list.setItems(items);
    return list;
  }

  function destroyVirtualLists(): void {
    for (const list of lists.values()) list.destroy();
    lists.clear();
  }

  /** Puts a mounted list back where the user left it (its items now give it its height) and
   * follows its scrolling from then on. */
  function keepScroll(el: HTMLElement, field: "sceneListScrollTop" | "scenesSidebarScrollTop" | "cullGridScrollTop", list?: VirtualList<unknown>): void {
    el.scrollTop = state[field] || 0;
    list?.updateVisible();
    el.addEventListener("scroll", () => (state[field] = el.scrollTop), { passive: true });
  }

  /** The photos of one scene in the strip beside the scene list: only the rows in view are drawn. */
  function mountSceneStrip(strip: HTMLElement, photos: Photo[], numbers: PhotoNumbers): VirtualList<Photo> {
    stripPhotos = photos;
    return mountList<Photo>(
      "cull-scene-strip",
      {
        container: strip,
        mode: "vertical",
        itemHeight: listSizes(state.settings).scenePhotoItemHeight,
        gap: 3,
        overscan: 8,
        renderItem: (photo) => renderScenePhotoItem(photo, activeMark(), numbers, deps.cards),
        onAfterRender: () => {
          markMultiSelection();
          scheduleAlign();
        },
      },
      photos,
    );
  }

  function mountSidebar(list: Photo[], active: Photo | undefined, scrollToActive: boolean): void {
    const sizes = listSizes(state.settings);
    const numbers = photoNumbers(list);
    if (state.cullViewMode === "scenes") {
      const container = byId("cull-scene-list-scroll");
      const strip = byId("cull-scenes-left-scroll");
      if (!container) return;
      const scenes = scenesOf(list);
      const activeScene = active ? sceneIdOf(active) : scenes[0]?.id;
      const vlist = mountList<Scene>(
        "cull-scenes",
        {
          container,
          mode: "vertical",
          itemHeight: sizes.sceneItemHeight,
          gap: 4,
          overscan: 6,
          renderItem: (scene) => {
            // The strip beside the list shows the active scene.
            const shown = strip?.dataset.sceneId;
            return renderSceneCard(scene, shown ? scene.id === Number(shown) : scene.id === activeScene, numbers, deps.cards);
          },
          onAfterRender: () => {
            markMultiSelection();
            scheduleAlign();
          },
        },
        scenes,
      );
      keepScroll(container, "sceneListScrollTop", vlist);
      container.addEventListener("scroll", scheduleAlign, { passive: true });
      if (strip) {
        const members = scenes.find((s) => s.id === activeScene)?.photos ?? [];
        const stripList = mountSceneStrip(strip, members, numbers);
        keepScroll(strip, "scenesSidebarScrollTop", stripList);
        if (scrollToActive && active) stripList.scrollToIndex(members.indexOf(active), { block: "nearest" });
      }
      if (scrollToActive) {
        const at = scenes.findIndex((s) => s.id === activeScene);
        if (at >= 0) vlist.scrollToIndex(at, { block: "nearest" });
      }
      scheduleAlign();
      return;
    }
    const container = byId("cull-scenes-left-scroll");
    if (!container) return;
    const sceneCounts = sceneSizes(list);
    const vlist = mountList<Photo>(
      "cull-loupe-strip",
      {
        container,
        mode: "vertical",
        itemHeight: sizes.stripItemHeight,
        gap: 3,
        overscan: 8,
        renderItem: (photo, index) => {
          // The active scene is the strip's mark, kept up to date as the active photo moves.
          const scene = container.dataset.activeScene;
          return renderLoupeStripItem(photo, index, activeMark(), scene ? Number(scene) : null, sceneCounts, deps.cards);
        },
        onAfterRender: () => markMultiSelection(),
      },
      list,
    );
    keepScroll(container, "scenesSidebarScrollTop", vlist);
    if (scrollToActive && active) vlist.scrollToIndex(list.indexOf(active), { block: "nearest" });
  }

  function mountGrid(list: Photo[], active: Photo | undefined, scrollToActive: boolean): void {
    const board = byId("cull-scenes-grid-board");
    if (!board) return;
    const sizes = listSizes(state.settings);
    const grid = mountList<Photo>(
      "cull-grid",
      {
        container: board,
        mode: "grid",
        minColWidth: sizes.gridMinColumn,
        gap: 1,
        overscan: 3,
        getItemHeight: sizes.gridItemHeight,
        renderItem: (photo, index) => renderGridCell(photo, index, activeMark(), state.uiLang, deps.cards),
        onAfterRender: () => markMultiSelection(),
      },
      list,
    );
    keepScroll(board, "cullGridScrollTop", grid);
    if (scrollToActive && active) grid.scrollToIndex(list.indexOf(active), { block: "nearest" });
  }

  // ------------------------------------------------------------------ the strip beside the scene list

  function scheduleAlign(): void {
    if (alignPending) return;
    alignPending = true;
    const win = doc()?.defaultView;
    const run = () => {
      alignPending = false;
      alignStrip();
    };
    if (typeof win?.requestAnimationFrame === "function") win.requestAnimationFrame(run);
    else setTimeout(run, 16);
  }

  /** Starts the active scene's strip level with its card in the scene list. */
  function alignStrip(): void {
    if (state.cullViewMode !== "scenes") return;
    const list = byId("cull-scene-list-scroll");
    const strip = byId("cull-scenes-left-scroll");
    const card = list?.querySelector<HTMLElement>(".ps-scene-card.is-selected");
    if (!list || !strip || !card) return;
    const top = card.getBoundingClientRect().top - list.getBoundingClientRect().top;
    let itemsHeight = 0;
    for (const item of Array.from(strip.children) as HTMLElement[]) itemsHeight += item.offsetHeight;
    const cap = Math.max(6, strip.clientHeight - itemsHeight + 24);
    strip.style.paddingTop = `${Math.round(Math.min(cap, Math.max(6, top)))}px`;
  }

  // ------------------------------------------------------------------ marks

  function markMultiSelection(): void {
    const multi = state.selectedPhotoIds.length > 1;
    const sidebar = byId("tavo-preset-bar");
    const overlay = byId("cull-viewport-overlay");
    // Nothing is marked and nothing is to be: a plain step leaves the lists alone. Lists draw
    // their items unmarked, so a redraw needs no marks removed either.
    if (!multi && !multiMarked) return;
    multiMarked = multi;
    const selected = new Set(multi ? state.selectedPhotoIds : []);
    const mark = (el: Element, id: string | undefined) => el.classList.toggle("is-multi", Boolean(id) && selected.has(id!) && id !== state.selectedPhotoId);
    for (const el of Array.from(sidebar?.querySelectorAll<HTMLElement>(".ps-vfilm-item[data-photo-id]") ?? [])) mark(el, el.dataset.photoId);
    for (const el of Array.from(overlay?.querySelectorAll<HTMLElement>(".tavo-grid-photo-card[data-select-photo], .tavo-multiview-card") ?? [])) {
      mark(el, el.dataset.selectPhoto ?? el.dataset.surveyPhoto);
    }
    const cards = Array.from(sidebar?.querySelectorAll<HTMLElement>(".ps-scene-card[data-scene-card]") ?? []);
    // The scenes of the selection are only worked out when a multi-selection exists: a plain
    // step through a long list must not walk every photo.
    let scenesSelected = new Set<number>();
    if (multi && cards.length > 0) {
      const sceneOfId = new Map(filtered().map((p) => [p.id, sceneIdOf(p)]));
      scenesSelected = new Set([...selected].map((id) => sceneOfId.get(id) ?? -1));
    }
    for (const card of cards) {
      card.classList.toggle("is-multi", multi && scenesSelected.has(Number(card.dataset.sceneCard)) && !card.classList.contains("is-selected"));
    }
  }

  // ------------------------------------------------------------------ draw pass

  function renderCull(): void {
    const d = doc();
    if (!d) return;
    const list = filtered();
    const active = activeOf(list);
    const scrollToActive = !keepScrollOnce;
    keepScrollOnce = false;
    const view = state.cullViewMode;

    const sidebar = byId("tavo-preset-bar");
    sidebar?.classList.add("is-cull-vfilm");
    sidebar?.classList.toggle("is-cull-scenes", view === "scenes");
    const region = byId("operator-region");
    region?.classList.add("is-cull-mode");
    region?.classList.toggle("is-collapsed", !state.cullInspectorOpen);
    const layer = byId("cull-face-box-layer");
    if (layer) layer.innerHTML = renderFaceMarkers(state, active, list);
    const box = byId("tavo-photo-stage-box");
    const stageHidden = view === "grid" || view === "compare" || list.length === 0 || state.isLoadingFolder;
    if (box) box.hidden = stageHidden;

    for (const name of [...lists.keys()]) {
      lists.get(name)?.destroy();
      lists.delete(name);
    }
    if (sidebar) {
      sidebar.innerHTML = renderCullLeftPane(state, active, list, deps.cards, { virtual: true });
      mountSidebar(list, active, scrollToActive);
    }

    const overlay = byId("cull-viewport-overlay");
    if (overlay) {
      overlay.innerHTML = renderCullStage(state, active, list, deps.cards, { virtual: true });
      if (view === "grid" && list.length > 0 && !state.isLoadingFolder) mountGrid(list, active, scrollToActive);
      bindRatingPill(overlay, state, activePhoto, ratingActions());
    }

    markMultiSelection();
    drawInspector(active, false);
    stageView.fitStageBox();
    stageView.applyStageTransform();

    if (!active || list.length === 0 || state.isLoadingFolder) {
      stageView.clearStage();
    } else if (view === "scenes" || view === "loupe") {
      if (!stageView.isShowing(active)) stageView.showPhotoOnStage(active);
    } else {
      void stageView.loadPhotoFaces(active, false);
      if (view === "compare") {
        const partner = comparePartner(state, active, list);
        if (partner && partner !== active) void stageView.loadPhotoFaces(partner, false);
      }
    }
  }

  function drawInspector(active: Photo | undefined, keepCloseups: boolean): void {
    const host = byId("operator-inspector-host");
    if (!host) return;
    if (!state.cullInspectorOpen) {
      host.innerHTML = "";
      inspectorPhotoId = "";
      return;
    }
    const tab = state.cullRightTab === "exif" ? "exif" : "closeups";
    const same = Boolean(active) && active!.id === inspectorPhotoId && host.dataset.tab === tab;
    if (keepCloseups && same && tab === "closeups") return;
    const pans = same && tab === "closeups" ? rememberCloseupPans(host) : null;
    const editorHost = host.querySelector<HTMLElement>("#cull-exif-editor-host");
    const editorState = same && tab === "exif" && editorHost ? deps.editor?.saveState?.(editorHost) : undefined;
    host.innerHTML = renderInspector(state, active, { previewUrl: deps.cards.previewUrl, editor: deps.editor });
    host.dataset.tab = tab;
    inspectorPhotoId = active?.id ?? "";
    if (pans) restoreCloseupPans(host, pans);
    applyCloseupZoom(host, state.closeupZoom);
    bindCloseups(host, state, { photo: active, onFocusFaceOnMainCanvas: (index) => stageView.focusFaceOnStage(index) });
    const newEditorHost = host.querySelector<HTMLElement>("#cull-exif-editor-host");
    if (newEditorHost && active) {
      deps.editor?.bind?.(newEditorHost, state, active);
      if (editorState !== undefined) deps.editor?.restoreState?.(newEditorHost, editorState);
    }
  }

  /** Redraws the face badges, the rating pill and (unless asked not to) the inspector. */
  function refreshActivePhotoOverlaysOnly(options: { skipCloseups?: boolean } = {}): void {
    if (state.activeWorkspace !== "cull") return;
    const list = filtered();
    const active = activeOf(list);
    const layer = byId("cull-face-box-layer");
    if (layer) layer.innerHTML = renderFaceMarkers(state, active, list);
    // The bottom layer is the overlay's last child (see renderCullStage).
    const last = byId("cull-viewport-overlay")?.lastElementChild as HTMLElement | null | undefined;
    const bottom = last?.classList.contains("ps-bottom-layer") ? last : null;
    if (bottom) {
      const pill = bottom.querySelector<HTMLElement>(".ps-bottom-rating-bar");
      const wanted = active && list.length > 0 && !state.isLoadingFolder ? renderRatingPill(active, state) : "";
      // The pill of the same photo keeps its element: only the buttons that changed are
      // touched, so a rating repaints a few buttons and not the board beneath the pill.
      if (!pill || !wanted || !patchInPlace(pill, wanted)) {
        pill?.remove();
        if (wanted) {
          bottom.insertAdjacentHTML("afterbegin", wanted);
          bindRatingPill(bottom, state, activePhoto, ratingActions());
        }
      }
    }
    drawInspector(active, Boolean(options.skipCloseups));
  }

  /**
   * Brings an element to the markup given (one element of the same kind and the same children)
   * by changing only the attributes and texts that differ; false when the shapes differ.
   */
  function patchInPlace(el: Element, markup: string): boolean {
    const holder = el.ownerDocument.createElement("template");
    holder.innerHTML = markup;
    const fresh = holder.content.firstElementChild;
    if (!fresh || holder.content.childElementCount !== 1) return false;
    const same = (a: Element, b: Element): boolean => {
      if (a.tagName !== b.tagName || a.children.length !== b.children.length) return false;
      // Indexed, not copied into arrays: this runs over every element of a card at each key.
      for (let i = 0; i < a.children.length; i++) {
        const mine = a.children[i];
        const other = b.children[i];
        if (!mine || !other || !same(mine, other)) return false;
      }
      return true;
    };
    if (!same(el, fresh)) return false;
    const copy = (a: Element, b: Element): void => {
      for (const attr of Array.from(a.attributes)) if (!b.hasAttribute(attr.name)) a.removeAttribute(attr.name);
      for (const attr of Array.from(b.attributes)) if (a.getAttribute(attr.name) !== attr.value) a.setAttribute(attr.name, attr.value);
      if (a.children.length === 0) {
        if (a.textContent !== b.textContent) a.textContent = b.textContent;
        return;
      }
      for (let i = 0; i < a.children.length; i++) {
        const mine = a.children[i];
        const other = b.children[i];
        if (mine && other) copy(mine, other);
      }
    };
    copy(el, fresh);
    return true;
  }

  // ------------------------------------------------------------------ following the active photo

  function followInSidePanels(photo: Photo): void {
    const list = filtered();
    const strip = byId("cull-scenes-left-scroll");
    if (!strip) return;
    const scene = sceneIdOf(photo);
    if (state.cullViewMode === "scenes") {
      if (strip.dataset.sceneId !== String(scene)) {
        strip.dataset.sceneId = String(scene);
        strip.scrollTop = 0;
        const scenes = scenesOf(list);
        mountSceneStrip(strip, scenes.find((s) => s.id === scene)?.photos ?? [], photoNumbers(list));
        lists.get("cull-scenes")?.scrollToIndex(scenes.findIndex((s) => s.id === scene), { block: "nearest" });
        const sceneList = byId("cull-scene-list-scroll");
        for (const card of Array.from(sceneList?.querySelectorAll<HTMLElement>(".ps-scene-card[data-scene-card]") ?? [])) {
          card.classList.toggle("is-selected", card.dataset.sceneCard === String(scene));
        }
        alignStrip();
      }
    } else {
      lists.get("cull-loupe-strip")?.scrollToIndex(list.indexOf(photo), { block: "nearest" });
      if (strip.dataset.activeScene !== String(scene)) {
        strip.dataset.activeScene = String(scene);
        for (const item of Array.from(strip.querySelectorAll<HTMLElement>(".ps-vfilm-item[data-scene-id]"))) {
          item.classList.toggle("is-in-scene", item.dataset.sceneId === String(scene));
        }
      }
    }
    if (state.cullViewMode === "scenes") lists.get("cull-scene-strip")?.scrollToIndex(stripPhotos.indexOf(photo), { block: "nearest" });
    for (const item of Array.from(strip.querySelectorAll<HTMLElement>(".ps-vfilm-item[data-photo-id]"))) {
      item.classList.toggle("is-selected", item.dataset.photoId === photo.id);
    }
    markMultiSelection();
    state.scenesSidebarScrollTop = strip.scrollTop;
  }

  /** Moves the selection on the grid or compare board without drawing the workspace again. */
  function updateBoardInPlace(photo: Photo): boolean {
    const d = doc();
    if (!d) return false;
    if (state.cullViewMode === "compare") {
      const old = d.querySelector(".tavo-multiview-board");
      if (!old) return false;
      const holder = d.createElement("template");
      const list = filtered();
      holder.innerHTML = renderCompareBoard(state, photo, list, deps.cards);
      old.replaceWith(holder.content);
      markMultiSelection();
      return true;
    }
    const grid = lists.get("cull-grid");
    const list = filtered();
    const index = list.indexOf(photo);
    if (!grid || index < 0) return false;
    grid.scrollToIndex(index, { block: "nearest" });
    const board = byId("cull-scenes-grid-board");
    const card = board?.querySelector<HTMLElement>(`.tavo-grid-photo-card[data-select-photo="${cssString(photo.id)}"]`);
    if (!board || !card) return false;
    for (const el of Array.from(board.querySelectorAll(".tavo-grid-photo-card.is-selected"))) el.classList.remove("is-selected");
    card.classList.add("is-selected");
    markMultiSelection();
    return true;
  }

  // ------------------------------------------------------------------ selection

  function selectPhoto(id: string): void {
    const list = filtered();
    const photo = list.find((p) => p.id === id);
    if (id !== state.selectedPhotoId) {
      if (state.cullViewMode === "compare" && !state.comparePhotoId && state.selectedPhotoId) state.comparePhotoId = state.selectedPhotoId;
      state.selectedPhotoId = id;
      if (state.cullViewMode !== "compare") stageView.resetZoom();
    }
    if (photo) stageView.clearFailure(photo);
    const view = state.cullViewMode;
    if ((view === "scenes" || view === "loupe") && byId("cull-scenes-left-scroll")) {
      if (!photo) {
        deps.changed("selectedPhotoId", "comparePhotoId");
        return;
      }
      followInSidePanels(photo);
      refreshActivePhotoOverlaysOnly();
      stageView.fitStageBox();
      stageView.applyStageTransform();
      stageView.showPhotoOnStage(photo);
      return;
    }
    if ((view === "compare" || view === "grid") && photo && updateBoardInPlace(photo)) {
      if (byId("cull-scenes-left-scroll")) followInSidePanels(photo);
      refreshActivePhotoOverlaysOnly();
      void stageView.loadPhotoFaces(photo, false);
      if (view === "compare") {
        const partner = comparePartner(state, photo, list);
        if (partner && partner !== photo) void stageView.loadPhotoFaces(partner, false);
      }
      return;
    }
    deps.changed("selectedPhotoId", "comparePhotoId");
  }

  function modified(event: { metaKey?: boolean; ctrlKey?: boolean; shiftKey?: boolean }): "cmd" | "shift" | "" {
    if (event.metaKey || event.ctrlKey) return "cmd";
    if (event.shiftKey) return "shift";
    return "";
  }

  function handlePhotoClick(id: string, event: { metaKey?: boolean; ctrlKey?: boolean; shiftKey?: boolean }): void {
    const kind = modified(event);
    const list = filtered();
    if (kind === "cmd") {
      const base = state.selectedPhotoIds.length > 0 ? [...state.selectedPhotoIds] : state.selectedPhotoId ? [state.selectedPhotoId] : [];
      const at = base.indexOf(id);
      if (at >= 0 && base.length > 1) base.splice(at, 1);
      else if (at < 0) base.push(id);
      state.selectedPhotoIds = base;
      keepScrollOnce = true;
      deps.changed("selectedPhotoIds");
      return;
    }
    if (kind === "shift" && state.selectedPhotoId) {
      const from = list.findIndex((p) => p.id === state.selectedPhotoId);
      const to = list.findIndex((p) => p.id === id);
      if (from >= 0 && to >= 0) {
        const [a, b] = from <= to ? [from, to] : [to, from];
        state.selectedPhotoIds = list.slice(a, b + 1).map((p) => p.id);
        keepScrollOnce = true;
        deps.changed("selectedPhotoIds");
        return;
      }
    }
    state.selectedPhotoIds = [id];
    selectPhoto(id);
  }

  function toggleSceneSelection(scene: number, event: { metaKey?: boolean; ctrlKey?: boolean; shiftKey?: boolean }): boolean {
    const kind = modified(event);
    if (!kind) return false;
    const list = filtered();
    const members = list.filter((p) => sceneIdOf(p) === scene);
    const head = members[0];
    const tail = members.at(-1);
    if (!head || !tail) return false;
    const first = list.indexOf(head);
    const last = list.indexOf(tail);
    if (kind === "shift") {
      const activeAt = list.findIndex((p) => p.id === state.selectedPhotoId);
      if (activeAt < 0) {
        state.selectedPhotoIds = members.map((p) => p.id);
      } else if (first > activeAt) {
        state.selectedPhotoIds = list.slice(activeAt, last + 1).map((p) => p.id);
      } else {
        state.selectedPhotoIds = list.slice(Math.min(first, activeAt), Math.max(last, activeAt) + 1).map((p) => p.id);
      }
    } else {
      const base = state.selectedPhotoIds.length > 0 ? [...state.selectedPhotoIds] : state.selectedPhotoId ? [state.selectedPhotoId] : [];
      const ids = members.map((p) => p.id);
      if (ids.every((id) => base.includes(id))) state.selectedPhotoIds = base.filter((id) => !ids.includes(id));
      else state.selectedPhotoIds = [...base, ...ids.filter((id) => !base.includes(id))];
    }
    keepScrollOnce = true;
    deps.changed("selectedPhotoIds");
    return true;
  }

  function jumpToScene(scene: number): void {
    const members = filtered().filter((p) => sceneIdOf(p) === scene);
    const lead = leadPhoto(members);
    if (!lead) return;
    state.selectedPhotoIds = [lead.id];
    stageView.resetZoom();
    selectPhoto(lead.id);
  }

  function stepPhoto(delta: number): void {
    const list = filtered();
    const at = Math.max(0, list.findIndex((p) => p.id === state.selectedPhotoId));
    const next = list[Math.min(list.length - 1, Math.max(0, at + delta))];
    if (next) selectPhoto(next.id);
  }

  function stepScene(delta: number): void {
    const list = filtered();
    const scenes = scenesOf(list);
    if (scenes.length === 0) return;
    const active = activeOf(list);
    const at = Math.max(0, active ? scenes.findIndex((s) => s.id === sceneIdOf(active)) : 0);
    const next = scenes[Math.min(scenes.length - 1, Math.max(0, at + delta))];
    const lead = next && leadPhoto(next.photos);
    if (lead) selectPhoto(lead.id);
  }

  function selectAllShownPhotos(): void {
    const list = filtered();
    const first = list[0];
    if (!first) return;
    state.selectedPhotoIds = list.map((p) => p.id);
    if (!list.some((p) => p.id === state.selectedPhotoId)) state.selectedPhotoId = first.id;
    doc()?.getSelection?.()?.removeAllRanges();
    deps.changed("selectedPhotoIds", "selectedPhotoId");
    deps.showToast(fill(t("Selected {count} photos (Esc to deselect)", "Đã chọn {count} ảnh (Esc để bỏ chọn)"), { count: list.length }));
  }

  function clearPhotoSelection(): boolean {
    if (state.selectedPhotoIds.length <= 1) return false;
    state.selectedPhotoIds = [];
    deps.changed("selectedPhotoIds");
    deps.showToast(t("Deselected", "Đã bỏ chọn"));
    return true;
  }

  function refreshCullSidePanels(): void {
    if (state.activeWorkspace !== "cull") return;
    for (const [id, field] of [
      ["cull-scenes-left-scroll", "scenesSidebarScrollTop"],
      ["cull-scene-list-scroll", "sceneListScrollTop"],
      ["cull-scenes-grid-board", "cullGridScrollTop"],
    ] as const) {
      const el = byId(id);
      if (el) state[field] = el.scrollTop;
    }
    deps.renderSceneGroupStat?.();
    const list = filtered();
    const active = activeOf(list);
    const sidebar = byId("tavo-preset-bar");
    if (sidebar) {
      for (const name of ["cull-scenes", "cull-scene-strip", "cull-loupe-strip"]) {
        lists.get(name)?.destroy();
        lists.delete(name);
      }
      sidebar.innerHTML = renderCullLeftPane(state, active, list, deps.cards, { virtual: true });
      mountSidebar(list, active, false);
    }
    if (state.cullViewMode === "grid" && list.length > 0) {
      // Without a board to patch, the changed list is drawn with the whole workspace.
      if (byId("cull-scenes-grid-board")) mountGrid(list, active, false);
      else deps.changed("filterVersion");
    } else if (state.cullViewMode === "compare" && active && !updateBoardInPlace(active)) {
      deps.changed("filterVersion");
    }
    markMultiSelection();
  }

  // ------------------------------------------------------------------ controls

  function reloadActiveOnStage(reload: boolean): void {
    const active = activePhoto();
    if (!active || state.activeWorkspace !== "cull") return;
    if (reload) stageView.forget();
    if ((state.cullViewMode === "scenes" || state.cullViewMode === "loupe") && !stageView.isShowing(active)) stageView.showPhotoOnStage(active);
  }

  function install(): void {
    const d = doc();
    if (!d) return;
    stageView.install();
    const sidebar = byId("tavo-preset-bar");
    sidebar?.addEventListener("click", (event) => {
      const target = event.target as Element | null;
      const scene = target?.closest?.<HTMLElement>("[data-scene-jump]");
      if (scene) {
        const n = Number(scene.dataset.sceneJump);
        if (!toggleSceneSelection(n, event)) jumpToScene(n);
        return;
      }
      const item = target?.closest?.<HTMLElement>(".ps-vfilm-item[data-photo-id]");
      if (item?.dataset.photoId) handlePhotoClick(item.dataset.photoId, event);
    });
    const overlay = byId("cull-viewport-overlay");
    overlay?.addEventListener("click", (event) => {
      const target = event.target as Element | null;
      if (!target?.closest) return;
      if (target.closest("#btn-empty-reset-filter")) {
        state.cullFilters = defaultCullFilters();
        state.clientFilterCodes = [];
        state.clientRawText = "";
        state.clientRawQuery = "";
        state.filterVersion++;
        deps.changed("cullFilters", "clientFilterCodes", "clientRawText", "clientRawQuery", "filterVersion");
        deps.showToast(t("Cleared all filters", "Đã xóa toàn bộ bộ lọc"));
        return;
      }
      if (target.closest("#btn-empty-open-projects")) {
        (d.getElementById("tab-btn-dashboard"))?.click();
        return;
      }
      const remove = target.closest<HTMLElement>("[data-survey-remove]");
      if (remove) {
        event.stopPropagation();
        const id = remove.dataset.surveyRemove ?? "";
        const rest = state.selectedPhotoIds.filter((x) => x !== id);
        state.selectedPhotoIds = rest;
        const first = rest[0];
        if (state.selectedPhotoId === id && first !== undefined) state.selectedPhotoId = first;
        deps.changed("selectedPhotoIds", "selectedPhotoId");
        return;
      }
      const pin = target.closest<HTMLElement>("[data-pin-compare]");
      if (pin) {
        const id = pin.dataset.pinCompare ?? "";
        state.comparePhotoId = id;
        deps.showToast(fill(t("Pinned {id} as Reference (B)", "Đã ghim {id} làm ảnh đối chiếu (B)"), { id }));
        deps.changed("comparePhotoId");
        return;
      }
      if (stageView.clicksBlocked()) return;
      const survey = target.closest<HTMLElement>("[data-survey-photo]");
      if (survey) {
        const id = survey.dataset.surveyPhoto ?? "";
        if (modified(event)) handlePhotoClick(id, event);
        else selectPhoto(id);
        return;
      }
      const card = target.closest<HTMLElement>("[data-select-photo]");
      if (card?.dataset.selectPhoto) handlePhotoClick(card.dataset.selectPhoto, event);
    });
    overlay?.addEventListener("dblclick", (event) => {
      const card = (event.target as Element | null)?.closest?.<HTMLElement>("[data-dblclick-loupe]");
      if (!card) return;
      const compareCard = card.classList.contains("tavo-multiview-card");
      if (compareCard && state.canvasZoom > 1.15) {
        stageView.resetZoom();
        stageView.applyStageTransform();
        return;
      }
      state.selectedPhotoId = card.dataset.dblclickLoupe ?? state.selectedPhotoId;
      state.cullViewMode = "scenes";
      stageView.resetZoom();
      deps.changed("selectedPhotoId", "cullViewMode");
    });
    byId("cull-face-box-layer")?.addEventListener("click", (event) => {
      const marker = (event.target as Element | null)?.closest?.<HTMLElement>("[data-face-idx]");
      if (!marker) return;
      event.stopPropagation();
      stageView.focusFaceOnStage(Number(marker.dataset.faceIdx) || 0);
    });
    byId("operator-inspector-host")?.addEventListener("click", (event) => {
      const target = event.target as Element | null;
      const tab = target?.closest?.<HTMLElement>("[data-cull-right-tab]");
      if (tab) {
        state.cullRightTab = tab.dataset.cullRightTab ?? "closeups";
        deps.changed("cullRightTab");
        return;
      }
      const zoomIn = target?.closest?.("#btn-closeup-zoom-in");
      const zoomOut = target?.closest?.("#btn-closeup-zoom-out");
      if (!zoomIn && !zoomOut) return;
      state.closeupZoom = clampCloseupZoom(state.closeupZoom + (zoomIn ? CLOSEUP_BUTTON_STEP : -CLOSEUP_BUTTON_STEP));
      applyCloseupZoom(byId("operator-inspector-host")!, state.closeupZoom);
    });
    // View buttons and the focus-peaking button may sit in the toolbar or the workspace; one
    // listener serves both.
    d.addEventListener("click", (event) => {
      if ((event.target as Element | null)?.closest?.("#btn-toggle-focus-peaking")) {
        stageView.toggleFocusPeaking();
        return;
      }
      const button = (event.target as Element | null)?.closest?.<HTMLElement>("[data-cull-view]");
      const value = button?.dataset.cullView;
      if (!value || !["scenes", "loupe", "grid", "compare"].includes(value)) return;
      state.cullViewMode = value as AppState["cullViewMode"];
      state.openFilterMenu = null;
      deps.changed("cullViewMode", "openFilterMenu");
    });
  }

  return {
    install,
    renderCull,
    destroyVirtualLists,
    selectPhoto,
    handlePhotoClick,
    toggleSceneSelection,
    jumpToScene,
    stepPhoto,
    stepScene,
    selectAllShownPhotos,
    clearPhotoSelection,
    refreshCullSidePanels,
    refreshActivePhotoOverlaysOnly,
    markMultiSelection,
    reloadActiveOnStage,
    /** The mounted lists by name (for tests and the ratings screen's in-place updates). */
    list: (name: string) => lists.get(name) ?? null,
  };
}

export type CullWorkspace = ReturnType<typeof createCullWorkspace>;
