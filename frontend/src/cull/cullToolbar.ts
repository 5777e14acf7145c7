// The row above the cull photos: views, scene grouping, sort, the filter buttons with their
// drop-down menus, the spray can and the view switches. One delegated set of handlers serves
// the whole element, so redrawing it never rebinds anything.

import type { AppState, ChangeListener } from "../core/state";
import { KEYS, writeStoredJson } from "../core/storage";
import { countText, escapeHtml, fill } from "../core/text";
import type { Photo } from "../core/types";
import { regroupScenes } from "../core/scenes";
import { subfolderOptions } from "../core/paths";
import {
  AI_TIERS,
  COLOR_LABEL_ENTRIES,
  DEFAULT_SCENE_SIMILARITY,
  DEFAULT_SCENE_TIME_GAP_SEC,
  EXPOSURE_STATES,
  EXPRESSIONS,
  EYE_STATES,
  FILTER_SECTIONS,
  FOCUS_ISSUES,
  LOOK_DOWN_STATES,
  PICK_FLAGS,
  RAW_JPEG_MODES,
  SCENE_GROUP_MODES,
  SCENE_RATINGS,
  SCENE_TIME_GAP_CHOICES,
  SORT_ORDERS,
  aiTier,
  cameraFacet,
  clearFilterSection,
  dateFacet,
  defaultCullFilters,
  exposureState,
  expressionSet,
  eyeState,
  facetCounts,
  focusIssue,
  focusLevel,
  hasActiveFilters,
  hasLocalPhotos,
  lensFacet,
  lookDownState,
  passesRawJpeg,
  pickState,
  rawJpegPartners,
  ratedScenes,
  type CullFilters,
  type VocabularyEntry,
} from "../core/vocabulary";
import { renderSprayCanMenu, sprayCanTarget } from "./sprayCan";

export interface CullToolbarDeps {
  state: AppState;
  document?: Document;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  showToast(text: string): void;
  /** The photos the cull lists show now (filtered and ordered). */
  filteredPhotos(): Photo[];
  /** Redraws the cull view and the right-hand panel without a full render. */
  refreshCullView?(): void;
  toggleFocusPeaking?(): void;
  loadEyeIndex?(): void;
  loadExposureIndex?(): void;
  loadPeopleIndex?(): void;
  rescanPeople?(): void;
  listSubfolders?(): void;
  applySprayCan?(): void;
  /** The root of the project holding the open folder (the subfolder filter's scope). */
  projectRoot?(): string;
  /** Opens another folder of the project in the current workspace. */
  openFolder?(folder: string, options: { preserveCullFilters: boolean; initialSubfolderFilter?: string[] }): Promise<boolean>;
}

const FOCUS_LEVEL_COLORS: Record<number, string> = { 10: "#3FA535", 9: "#3FA535", 8: "#3FA535", 7: "#8CC63F", 6: "#8CC63F", 5: "#E6C619", 4: "#E6C619", 3: "#E6C619", 2: "#F0922B", 1: "#E0453A" };
const BUTTON_ORDER = ["ai", "people", "focus", "eyes", "expression", "lookDown", "exposure", "sceneRating", "flags", "stars", "colors", "subfolder", "rawJpeg", "camera", "date", "lens"];
const SLIDER_SETTLE_MS = 60;
const VIEW_GLYPHS: Record<string, string> = { grid: "▦", scenes: "▤", loupe: "▢", compare: "◫" };

/** Where the slider stands for a gap: its index in the gap list, 0 when the gap is not in it. */
export function timeGapSliderIndex(gapSec: number): number {
  return Math.max(0, SCENE_TIME_GAP_CHOICES.indexOf(gapSec));
}

export function gapText(sec: number, lang: string): string {
  if (sec < 60) return lang === "en" ? `${sec}s` : `${sec} giây`;
  return lang === "en" ? `${sec / 60} min` : `${sec / 60} phút`;
}

/** Whether export takes the filtered photos (else the selected ones). */
export function exportTakesFilter(state: Pick<AppState, "exportSource" | "selectedPhotoIds">): boolean {
  const selected = state.selectedPhotoIds.length;
  const source = state.exportSource === "selection" || state.exportSource === "filter" ? state.exportSource : selected > 1 ? "selection" : "filter";
  return source === "filter" || selected === 0;
}

/** Whether a filter section's button shows. */
export function sectionShown(state: Pick<AppState, "cullFilterSections">, id: string): boolean {
  const stored = state.cullFilterSections[id];
  if (typeof stored === "boolean") return stored;
  return FILTER_SECTIONS.find((s) => s.id === id)?.shownByDefault ?? false;
}

/** The number shown on a filter button. */
export function sectionCount(filters: CullFilters, id: string): number {
  if (id === "focus") return (filters.focusLevel > 0 ? 1 : 0) + filters.focusIssues.length;
  const list = (filters as unknown as Record<string, unknown>)[id];
  return Array.isArray(list) ? list.length : 0;
}

/** People seen in at least this many photos are the key people. */
export function keyPeopleThreshold(photoCount: number): number {
  return Math.max(2, Math.round(0.2 * photoCount));
}

/** The statistics line of the scene grouping. */
export function sceneGroupStatText(state: AppState, shown?: Photo[]): { text: string; title: string } {
  const t = (en: string, vi: string) => (state.uiLang === "en" ? en : vi);
  const stats = state.sceneGroupStats;
  let groups = stats.groupCount;
  let ungrouped = stats.ungroupedCount;
  if (shown) {
    const sizes = new Map<unknown, number>();
    for (const p of shown) sizes.set(p.burst_group_id ?? p.id, (sizes.get(p.burst_group_id ?? p.id) ?? 0) + 1);
    groups = [...sizes.values()].filter((n) => n > 1).length;
    ungrouped = [...sizes.values()].filter((n) => n === 1).length;
  }
  let text = fill(t("{groups} scenes · {ungrouped} ungrouped", "{groups} cảnh · {ungrouped} ảnh lẻ"), { groups, ungrouped });
  let title = t("Scenes of two or more photos · single photos", "Cảnh có từ hai ảnh · ảnh đứng riêng");
  const similarity = state.cullSceneGroupMode === "similarity";
  if (stats.pairCount > 0 && stats.engineScenePairs * 2 > stats.pairCount) text += t(" · AI scenes", " · theo cảnh AI");
  else if (similarity && stats.pairCount > 0 && stats.timeFallbackPairs * 2 > stats.pairCount) text += t(" · by time", " · theo thời gian");
  if (stats.engineScenePairs > 0) {
    title += fill(
      t(
        ". {n} photo pairs have neither similarity data nor a capture time and keep the AI engine's scenes.",
        ". {n} cặp ảnh không có dữ liệu tương đồng lẫn giờ chụp nên giữ cảnh của AI engine.",
      ),
      { n: stats.engineScenePairs },
    );
  } else if (similarity && stats.timeFallbackPairs > 0) {
    title += fill(
      t(
        ". {n} photo pairs have no similarity data yet and were grouped by time ({gap}).",
        ". {n} cặp ảnh chưa có dữ liệu tương đồng nên được gom theo thời gian ({gap}).",
      ),
      { n: stats.timeFallbackPairs, gap: gapText(state.cullSceneTimeGapSec, state.uiLang) },
    );
  }
  return { text, title };
}

export function createCullToolbar(deps: CullToolbarDeps) {
  const { state } = deps;
  const doc = deps.document ?? document;
  const t = (en: string, vi: string) => (state.uiLang === "en" ? en : vi);
  const onOff = (on: boolean) => (on ? t("On", "Bật") : t("Off", "Tắt"));
  const host = () => doc.getElementById("cull-top-toolbar");
  let sliderTimer: ReturnType<typeof setTimeout> | null = null;

  const openPhotos = (): Photo[] => state.photos;

  function regroup(): void {
    state.sceneGroupStats = regroupScenes(state.photos, {
      enabled: state.cullSceneGroupEnabled,
      mode: state.cullSceneGroupMode,
      similarity: state.cullSceneSimilarity,
      maxGapSec: state.cullSceneTimeGapSec,
    });
    state.filterVersion++;
  }

  function toolbarWanted(): "cull" | "export" | null {
    if (state.activeWorkspace === "cull") return "cull";
    if (state.activeWorkspace === "export" && state.photos.length > 0 && exportTakesFilter(state)) return "export";
    return null;
  }

  // ------------------------------------------------------------------ menus

  function row(section: string, value: string | number, label: string, count: number, checked: boolean, swatch = ""): string {
    return `<button type="button" class="ps-dd-row${checked ? " is-checked" : ""}" data-filter-section="${section}" data-filter-value="${escapeHtml(
      value,
    )}"><span class="ps-dd-check">${checked ? "✓" : ""}</span>${swatch}<span class="ps-dd-label">${escapeHtml(label)}</span><span class="ps-dd-count">${count}</span></button>`;
  }
  function head(section: string, label: string, total: number, hint = ""): string {
    return `<button type="button" class="ps-dd-row ps-dd-head" data-filter-clear="${section}"><span class="ps-dd-label">${escapeHtml(label)}</span>${
      hint ? `<span class="ps-dd-hint">${escapeHtml(hint)}</span>` : ""
    }<span class="ps-dd-count">${total}</span></button>`;
  }
  function vocabMenu(section: string, entries: VocabularyEntry[], counts: (id: string) => number, selected: string[], headLabel: string, hint = ""): string {
    let html = head(section, headLabel, openPhotos().length, hint);
    // AI tiers are drawn as hexagons, focus states as rings, the other vocabularies as dots.
    const shape = section === "ai" ? "ps-dd-hex" : section === "focusIssues" ? "ps-dd-ring" : "ps-dd-dot";
    for (const e of entries) {
      const dot = e.color ? `<span class="${shape}" style="--swatch:${e.color}"></span>` : "";
      html += row(section, e.id, t(e.en, e.vi), counts(e.id), selected.includes(e.id), dot);
    }
    return html;
  }
  const countBy = (classify: (p: Photo) => string) => {
    const counts = new Map<string, number>();
    for (const p of openPhotos()) counts.set(classify(p), (counts.get(classify(p)) ?? 0) + 1);
    return (id: string) => counts.get(id) ?? 0;
  };
  const progress = (index: { loading: boolean; done: number; total: number } | null, en: string, vi: string) =>
    index?.loading ? `<div class="ps-dd-progress">${escapeHtml(t(en, vi))} ${index.done}/${index.total}</div>` : "";

  function focusMenu(): string {
    const f = state.cullFilters;
    let html = `<div class="ps-dd-section-title">${escapeHtml(t("Focus Diagnostics", "Chẩn đoán độ nét"))}</div>`;
    html += vocabMenu("focusIssues", FOCUS_ISSUES, countBy(focusIssue), f.focusIssues, t("All focus states", "Tất cả trạng thái nét"));
    const levels = openPhotos().map(focusLevel);
    const scored = levels.filter((l): l is number => l !== null);
    html += `<div class="ps-dd-section-title">${escapeHtml(t("Focus Score (1–10)", "Điểm độ nét (1–10)"))}</div>`;
    html += `<button type="button" class="ps-dd-row ps-dd-head" data-focus-level="0"><span class="ps-dd-label">${escapeHtml(
      t("All Image Focus scores", "Tất cả điểm nét"),
    )}</span><span class="ps-dd-count">${scored.length}</span></button>`;
    for (let n = 10; n >= 1; n--) {
      const passing = scored.filter((l) => (f.focusMode === "below" ? l <= n : f.focusMode === "exact" ? l === n : l >= n)).length;
      html += `<button type="button" class="ps-dd-row${f.focusLevel === n ? " is-checked" : ""}" data-focus-level="${n}"><span class="ps-dd-check">${
        f.focusLevel === n ? "✓" : ""
      }</span><span class="ps-focus-chip" style="background:${FOCUS_LEVEL_COLORS[n]}">${n}</span><span class="ps-dd-label">${escapeHtml(
        fill(t("Image Focus {n}", "Điểm nét {n}"), { n }),
      )}</span><span class="ps-dd-count">${passing}</span></button>`;
    }
    html += `<div class="ps-dd-modes">`;
    const modes: [string, string, string, string][] = [
      ["above", "↑ ", "Above", "Trở lên"],
      ["below", "↓ ", "Below", "Trở xuống"],
      ["exact", "= ", "Exact", "Đúng mức"],
    ];
    for (const [mode, arrow, en, vi] of modes) {
      html += `<button type="button" data-focus-mode="${mode}" class="${f.focusMode === mode ? "is-active" : ""}">${escapeHtml(arrow + t(en, vi))}</button>`;
    }
    html += `</div><button type="button" class="ps-dd-row${f.focusIncludeUnscored ? " is-checked" : ""}" data-focus-unscored><span class="ps-dd-check">${
      f.focusIncludeUnscored ? "✓" : ""
    }</span><span class="ps-dd-label">${escapeHtml(t("Include images without Image Focus scores", "Gồm ảnh chưa có điểm nét"))}</span><span class="ps-dd-count">${
      levels.length - scored.length
    }</span></button>`;
    return html;
  }

  function peopleMenu(): string {
    const index = state.peopleIndex;
    if (!index || index.loading) return `<div class="ps-dd-progress">${escapeHtml(t("Loading people…", "Đang tải danh sách người…"))}</div>`;
    if (index.rescanning) {
      return `<div class="ps-dd-progress">${escapeHtml(
        t("Rescanning this project… People appear when the scan finishes.", "Đang quét lại dự án… Danh sách người sẽ hiện khi quét xong."),
      )}</div>`;
    }
    if (index.people.length === 0) {
      let html = `<div class="ps-dd-empty">${escapeHtml(t("No people found for this project", "Dự án này chưa có dữ liệu người"))}</div>`;
      if (index.needsFaceModel) {
        // A rescan cannot find people without the model: the menu says so instead.
        return `${html}<div class="ps-dd-empty" data-people-unavailable>${escapeHtml(
          t("Finding people needs the face model, which is not installed", "Tìm người cần model khuôn mặt, model này chưa được cài đặt"),
        )}</div>`;
      }
      if (index.projectId) {
        html += `<button type="button" class="ps-dd-row" data-people-rescan><span class="ps-dd-label">${escapeHtml(
          t("Rescan to find people", "Quét lại để tìm người"),
        )}</span><span class="ps-dd-hint">${escapeHtml(t("Large projects take a while", "Dự án lớn sẽ mất một lúc"))}</span></button>`;
      }
      return html;
    }
    const photos = openPhotos();
    const position = new Map<string, number>();
    photos.forEach((p, i) => p.engine_asset_id && position.set(String(p.engine_asset_id), i));
    const threshold = keyPeopleThreshold(photos.length);
    let html = head("people", t("All people", "Tất cả mọi người"), photos.length, t("Show photos with any selected", "Hiện ảnh có bất kỳ người đã chọn"));
    const personRow = (person: (typeof index.people)[number], k: number) => {
      const seen = [...(index.assetMap.get(person.id) ?? person.assetIds)].map((a) => position.get(a)).filter((i): i is number => i !== undefined);
      const ticks = seen
        .slice(0, 60)
        .map((i) => `<i style="left:${((i / Math.max(1, photos.length)) * 100).toFixed(2)}%"></i>`)
        .join("");
      const faces = person.faceUrls
        .slice(0, 4)
        .map((u) => `<img class="ps-person-face" alt="" src="${escapeHtml(u)}">`)
        .join("");
      const checked = state.cullFilters.people.includes(person.id);
      return `<button type="button" class="ps-dd-row ps-person-row${checked ? " is-checked" : ""}" data-filter-section="people" data-filter-value="${escapeHtml(
        person.id,
      )}"><span class="ps-dd-check">${checked ? "✓" : ""}</span><span class="ps-dd-label">${escapeHtml(
        person.name || `${t("Person", "Người")} ${k}`,
      )}</span><span class="ps-person-ticks">${ticks}</span>${faces}<span class="ps-dd-count">${person.photoCount}</span></button>`;
    };
    const key = index.people.map((p, i) => ({ p, k: i + 1 })).filter(({ p }) => p.photoCount >= threshold);
    const others = index.people.map((p, i) => ({ p, k: i + 1 })).filter(({ p }) => p.photoCount < threshold);
    if (key.length) html += `<div class="ps-dd-section-title">${escapeHtml(t("Key people", "Người chính"))}</div>` + key.map(({ p, k }) => personRow(p, k)).join("");
    if (others.length) html += `<div class="ps-dd-section-title">${escapeHtml(t("Everyone else", "Mọi người khác"))}</div>` + others.map(({ p, k }) => personRow(p, k)).join("");
    return html;
  }

  function subfolderScope() {
    return subfolderOptions({
      photos: state.photos,
      activeFolder: state.activeFolder,
      projectRoot: deps.projectRoot?.() ?? state.activeFolder,
      cullFilters: state.cullFilters,
      treeChildrenByPath: state.treeChildrenByPath,
    });
  }

  function subfolderMenu(): string {
    const scope = subfolderScope();
    if (scope.options.length === 0) return `<div class="ps-dd-empty">${escapeHtml(t("No subfolders in this folder", "Thư mục này không có thư mục con"))}</div>`;
    const selected = scope.effectiveSelected.map((s) => s.toLowerCase());
    let html = `<button type="button" class="ps-dd-row ps-dd-head${selected.length ? "" : " is-checked"}" data-subfolder-all><span class="ps-dd-label">${escapeHtml(
      t("All subfolders", "Tất cả thư mục"),
    )}</span><span class="ps-dd-count">${countText(scope.totalPhotos, state.uiLang)}</span></button>`;
    for (const option of scope.options) {
      const checked = selected.includes(option.value.toLowerCase());
      const label = option.isRootPhotos ? t("Root folder photos", "Ảnh tại thư mục gốc") : option.label;
      html += `<button type="button" class="ps-dd-row${checked ? " is-checked" : ""}" data-subfolder-toggle="${escapeHtml(option.value)}" title="${escapeHtml(
        option.fullPath,
      )}"><span class="ps-dd-check">${checked ? "✓" : ""}</span><span class="ps-folder-icon">📁</span><span class="ps-dd-label">${escapeHtml(
        label,
      )}</span><span class="ps-dd-count">${option.count === null ? "" : countText(option.count, state.uiLang)}</span></button>`;
    }
    return html;
  }

  function toggleSubfolder(value: string): void {
    const scope = subfolderScope();
    const lower = value.toLowerCase();
    const has = scope.effectiveSelected.some((s) => s.toLowerCase() === lower);
    const next = has ? scope.effectiveSelected.filter((s) => s.toLowerCase() !== lower) : [...scope.effectiveSelected, value];
    if (scope.isAtRoot) {
      state.cullFilters.subfolder = next;
      filtersChanged();
      return;
    }
    // A subfolder is open: the selection decides which folder to open instead.
    state.openFilterMenu = null;
    const join = (rel: string) => (scope.scopeRoot === "/" ? `/${rel}` : `${scope.scopeRoot}/${rel}`);
    const only = next.length === 1 ? next[0] : undefined;
    if (only !== undefined && only !== ".") {
      void deps.openFolder?.(join(only), { preserveCullFilters: true });
    } else {
      void deps.openFolder?.(scope.scopeRoot, { preserveCullFilters: true, initialSubfolderFilter: next.length ? next : undefined });
    }
  }

  function clearSubfolders(): void {
    const scope = subfolderScope();
    if (!scope.isAtRoot) {
      state.openFilterMenu = null;
      void deps.openFolder?.(scope.scopeRoot, { preserveCullFilters: true });
      return;
    }
    state.cullFilters.subfolder = [];
    filtersChanged();
  }

  function rawJpegMenu(): string {
    const photos = openPhotos();
    const partners = rawJpegPartners(photos);
    const pairs = partners.size / 2;
    let html = `<div class="ps-dd-hint">${escapeHtml(fill(t("{pairs} RAW+JPG pairs (files stay separate)", "{pairs} cặp RAW+JPG (không gộp file)"), { pairs }))}</div>`;
    const current = state.cullFilters.rawJpeg[0] ?? "all";
    for (const mode of RAW_JPEG_MODES) {
      const kept = photos.filter((p) => passesRawJpeg(p, mode.id, partners)).length;
      html += `<button type="button" class="ps-dd-row${current === mode.id ? " is-checked" : ""}" data-raw-jpeg-mode="${mode.id}"><span class="ps-dd-check">${
        current === mode.id ? "✓" : ""
      }</span><span class="ps-dd-label">${escapeHtml(t(mode.en, mode.vi))}</span><span class="ps-dd-count">${kept}</span></button>`;
    }
    return html;
  }

  function facetMenu(section: "camera" | "date" | "lens"): string {
    const facet = section === "camera" ? cameraFacet : section === "date" ? dateFacet : lensFacet;
    let html = head(section, t("All", "Tất cả"), openPhotos().length);
    const selected = state.cullFilters[section];
    for (const { value, count } of facetCounts(openPhotos(), facet)) html += row(section, value, value || "—", count, selected.includes(value));
    return html;
  }

  function menuHtml(id: string): string {
    const f = state.cullFilters;
    const photos = openPhotos();
    switch (id) {
      case "more":
        return moreMenu();
      case "sort": {
        let html = "";
        for (const order of SORT_ORDERS) {
          const current = state.cullSortOrder === order.id;
          const desc = state.cullSortDirs[order.id] === "desc";
          html += `<div class="ps-dd-row${current ? " is-checked" : ""}"><button type="button" data-sort-order="${order.id}"><span class="ps-dd-check">${
            current ? "✓" : ""
          }</span>${escapeHtml(t(order.en, order.vi))}</button><button type="button" data-sort-dir="${order.id}" title="${escapeHtml(
            desc ? t("Descending — click to reverse", "Giảm dần — bấm để đảo chiều") : t("Ascending — click to reverse", "Tăng dần — bấm để đảo chiều"),
          )}">${desc ? "↓" : "↑"}</button></div>`;
        }
        return html;
      }
      case "sceneGroupMode":
        return SCENE_GROUP_MODES.map(
          (m) =>
            `<button type="button" class="ps-dd-row${state.cullSceneGroupMode === m.id ? " is-checked" : ""}" data-scene-group-mode="${m.id}">${escapeHtml(t(m.en, m.vi))}</button>`,
        ).join("");
      case "sections":
        return FILTER_SECTIONS.map((s) => {
          const shown = sectionShown(state, s.id);
          return `<button type="button" class="ps-dd-row${shown ? " is-checked" : ""}" data-filter-section-toggle="${s.id}"><span class="ps-dd-check">${
            shown ? "✓" : ""
          }</span>${escapeHtml(t(s.en, s.vi))}</button>`;
        }).join("");
      case "sprayCan":
        return renderSprayCanMenu(state, deps.filteredPhotos(), state.uiLang);
      case "ai":
        return vocabMenu("ai", AI_TIERS, countBy(aiTier), f.ai, t("All AI First Pass assessments", "Tất cả đánh giá AI"));
      case "people":
        return peopleMenu();
      case "focus":
        return focusMenu();
      case "eyes":
        return progress(state.eyeIndex, "Reading eye states…", "Đang đọc trạng thái mắt…") + vocabMenu("eyes", EYE_STATES, countBy(eyeState), f.eyes, t("All eye states", "Tất cả trạng thái mắt"));
      case "expression": {
        const counts = new Map<string, number>();
        for (const p of photos) for (const e of expressionSet(p)) counts.set(e, (counts.get(e) ?? 0) + 1);
        return (
          progress(state.eyeIndex, "Reading faces…", "Đang đọc khuôn mặt…") +
          vocabMenu("expression", EXPRESSIONS, (id) => counts.get(id) ?? 0, f.expression, t("All expressions", "Tất cả biểu cảm"), t("A photo matches when any face does", "Ảnh khớp khi có một khuôn mặt khớp"))
        );
      }
      case "lookDown":
        return progress(state.eyeIndex, "Reading faces…", "Đang đọc khuôn mặt…") + vocabMenu("lookDown", LOOK_DOWN_STATES, countBy(lookDownState), f.lookDown, t("Any head pose", "Mọi hướng nhìn"));
      case "exposure":
        return (
          progress(state.exposureIndex, "Analyzing exposure…", "Đang phân tích phơi sáng…") +
          vocabMenu("exposure", EXPOSURE_STATES, countBy(exposureState), f.exposure, t("All exposure levels", "Tất cả mức phơi sáng"))
        );
      case "sceneRating": {
        const rated = ratedScenes(photos);
        const scenes = new Set(photos.map((p) => p.burst_group_id ?? 1));
        const ratedCount = [...scenes].filter((s) => rated.has(s)).length;
        const counts: Record<string, number> = { rated: ratedCount, unrated: scenes.size - ratedCount };
        let html = head("sceneRating", t("All scenes", "Tất cả cảnh"), scenes.size, t("Keeps every photo of a matching scene", "Giữ mọi ảnh của cảnh khớp"));
        for (const e of SCENE_RATINGS) html += row("sceneRating", e.id, t(e.en, e.vi), counts[e.id] ?? 0, f.sceneRating.includes(e.id));
        return html;
      }
      case "flags":
        return vocabMenu("flags", PICK_FLAGS, countBy(pickState), f.flags, t("All flags", "Tất cả cờ"));
      case "stars": {
        const count = countBy((p) => String(Number(p.stars) || 0));
        let html = head("stars", t("All star ratings", "Tất cả số sao"), photos.length);
        for (const n of [5, 4, 3, 2, 1, 0]) {
          const label = n === 0 ? t("No stars", "Chưa có sao") : "★".repeat(n) + "☆".repeat(5 - n);
          html += row("stars", n, label, count(String(n)), f.stars.includes(n));
        }
        return html;
      }
      case "colors":
        return vocabMenu("colors", COLOR_LABEL_ENTRIES, countBy((p) => p.color_label || "None"), f.colors, t("All colors", "Tất cả màu"));
      case "subfolder":
        return subfolderMenu();
      case "rawJpeg":
        return rawJpegMenu();
      case "camera":
      case "date":
      case "lens":
        return facetMenu(id);
      default:
        return "";
    }
  }

  // ------------------------------------------------------------------ the row

  // The filter menus that did not fit the window's width at the last drawing of the row, in
  // the row's order: they are reached through the overflow menu at the row's end.
  let overflowIds: string[] = [];
  /** The width each of those menus' buttons had in the row. */
  const overflowWidths = new Map<string, number>();

  /** The filter menus the row shows, in order, with their labels and counts. */
  function shownFilters(all: boolean): { id: string; label: string; count: number }[] {
    const photos = openPhotos();
    const pairsAllowed = (hasLocalPhotos(photos) && rawJpegPartners(photos).size > 0) || state.cullFilters.rawJpeg.length > 0;
    const out: { id: string; label: string; count: number }[] = [];
    for (const id of BUTTON_ORDER) {
      const s = FILTER_SECTIONS.find((x) => x.id === id);
      if (!s || (!all && !sectionShown(state, id))) continue;
      if (id === "rawJpeg" && !pairsAllowed) continue;
      const count = id === "subfolder" ? subfolderScope().effectiveSelected.length : sectionCount(state.cullFilters, id);
      out.push({ id, label: t(s.en, s.vi), count });
    }
    return out;
  }

  function filterButtons(all: boolean): string {
    let html = "";
    const hidden = all ? [] : overflowIds;
    for (const { id, label: text, count } of shownFilters(all)) {
      if (hidden.includes(id)) continue;
      const label = escapeHtml(text);
      html += `<button type="button" class="ps-dd-btn${count > 0 ? " has-filter" : ""}${state.openFilterMenu === id ? " is-open" : ""}" data-filter-menu="${id}" data-tooltip="${label}" aria-label="${label}"><span class="ps-tb-icon ps-icon-${id}"></span><span class="ps-dd-btn-label">${label}</span>${
        count > 0 ? `<em>${count}</em>` : ""
      }</button>`;
    }
    if (hidden.length > 0) {
      const open = state.openFilterMenu === "more" || hidden.includes(state.openFilterMenu ?? "");
      const active = shownFilters(false).some((f) => hidden.includes(f.id) && f.count > 0);
      const label = escapeHtml(t("More filters", "Bộ lọc khác"));
      html += `<button type="button" class="ps-dd-btn${active ? " has-filter" : ""}${open ? " is-open" : ""}" data-filter-menu="more" data-tooltip="${label}" aria-label="${label}">»</button>`;
    }
    return html;
  }

  /** The overflow menu: one row per filter menu the row had no room for. */
  function moreMenu(): string {
    let html = "";
    for (const { id, label, count } of shownFilters(false)) {
      if (!overflowIds.includes(id)) continue;
      html += `<button type="button" class="ps-dd-row" data-filter-open="${id}"><span class="ps-tb-icon ps-icon-${id}"></span><span>${escapeHtml(label)}</span>${
        count > 0 ? `<em class="ps-dd-count">${count}</em>` : ""
      }</button>`;
    }
    return html;
  }

  /**
   * Moves the filter menus that do not fit the row into the overflow menu, from the row's end;
   * answers whether the row must be drawn again. A row that fits with room to spare gets them
   * back when the window grows (the resize starts from a full row).
   */
  function fitFilterRow(el: HTMLElement): boolean {
    const filters = el.querySelector<HTMLElement>(".ps-tb-filters");
    if (!filters || filters.clientWidth <= 0) return false;
    const buttons = Array.from(filters.querySelectorAll<HTMLElement>("[data-filter-menu]")).filter(
      (b) => b.dataset.filterMenu !== "sections" && b.dataset.filterMenu !== "more",
    );
    // Room for the overflow button, the "⋯" button and the clear button stays at the end.
    const tail = Array.from(filters.children).filter((c) => !buttons.includes(c as HTMLElement));
    const reserve = 40 + tail.reduce((sum, c) => sum + (c as HTMLElement).offsetWidth + 4, 0);
    const limit = filters.clientWidth - reserve;
    const start = filters.getBoundingClientRect().left;
    if (filters.scrollWidth <= filters.clientWidth + 1) {
      // Room for the first moved menu again (the row was measured narrower, or the window
      // grew): the row is fitted afresh from all its menus.
      const first = overflowIds[0];
      if (first === undefined) return false;
      const used = buttons.length > 0 ? (buttons.at(-1)?.getBoundingClientRect().right ?? start) - start : 0;
      if (limit - used <= (overflowWidths.get(first) ?? 0) + 4) return false;
      overflowIds = [];
      overflowWidths.clear();
      return true;
    }
    const moved = buttons.filter((b) => b.getBoundingClientRect().right - start > limit);
    if (moved.length === 0) return false;
    for (const b of moved) overflowWidths.set(b.dataset.filterMenu ?? "", b.offsetWidth);
    overflowIds = [...overflowIds, ...moved.map((b) => b.dataset.filterMenu ?? "")];
    return true;
  }

  function clearButton(): string {
    if (!hasActiveFilters(state.cullFilters, state.clientFilterCodes)) return "";
    return `<button type="button" id="btn-cull-reset-filter" title="${escapeHtml(t("Clear all filters", "Xoá mọi bộ lọc"))}">${escapeHtml("✕ " + t("Clear", "Xoá lọc"))}</button>`;
  }

  function sliderParts(): { value: number; max: number; text: string; title: string } {
    if (state.cullSceneGroupMode === "time") {
      return {
        value: timeGapSliderIndex(state.cullSceneTimeGapSec),
        max: SCENE_TIME_GAP_CHOICES.length - 1,
        text: gapText(state.cullSceneTimeGapSec, state.uiLang),
        title: fill(
          t(
            "Largest time gap between two neighbouring photos of one scene. Smaller = smaller scenes. Double-click for {gap}.",
            "Khoảng cách thời gian lớn nhất giữa hai ảnh liền nhau trong một cảnh. Nhỏ hơn = cảnh nhỏ hơn. Nhấp đúp để về {gap}.",
          ),
          { gap: gapText(DEFAULT_SCENE_TIME_GAP_SEC, state.uiLang) },
        ),
      };
    }
    return {
      value: state.cullSceneSimilarity,
      max: 100,
      text: `${state.cullSceneSimilarity}%`,
      title: fill(
        t(
          "How alike two neighbouring photos must be to share a scene. Lower = bigger scenes. Double-click for {default}%.",
          "Mức giống nhau tối thiểu của hai ảnh liền nhau để chung một cảnh. Thấp hơn = cảnh lớn hơn. Nhấp đúp để về {default}%.",
        ),
        { default: DEFAULT_SCENE_SIMILARITY },
      ),
    };
  }

  function cullRow(): string {
    const views: [string, string, string][] = [
      ["grid", "Grid View (G)", "Xem dạng lưới (G)"],
      ["scenes", "Scenes View (S)", "Xem theo cảnh (S)"],
      ["loupe", "Loupe View (E)", "Xem 1 ảnh lớn (E)"],
      ["compare", "Compare View (C)", "So sánh ảnh (C)"],
    ];
    let html = `<div class="ps-tb-views">`;
    for (const [id, en, vi] of views) {
      html += `<button type="button" data-cull-view="${id}" class="${state.cullViewMode === id ? "is-active" : ""}" title="${escapeHtml(t(en, vi))}"><span class="ps-tb-icon ps-icon-view-${id}">${VIEW_GLYPHS[id]}</span></button>`;
    }
    const on = state.cullSceneGroupEnabled;
    const slider = sliderParts();
    const mode = SCENE_GROUP_MODES.find((m) => m.id === state.cullSceneGroupMode)!;
    html += `</div><div class="ps-tb-grouping ${on ? "is-enabled" : "is-disabled"}">`;
    html += `<button type="button" id="btn-toggle-scene-grouping" class="${on ? "is-active" : ""}" title="${escapeHtml(
      fill(t("Group similar photos into scenes ({state})", "Gom nhóm ảnh tương đồng theo cảnh ({state})"), { state: onOff(on) }),
    )}" aria-label="${escapeHtml(t("Toggle scene grouping", "Bật/tắt gom nhóm cảnh"))}">⧉</button>`;
    html += `<button type="button" data-filter-menu="sceneGroupMode" data-tooltip="${escapeHtml(t("Group scenes by", "Gom cảnh theo"))}">${escapeHtml(t(mode.en, mode.vi))}</button>`;
    html += `<input type="range" id="cull-scene-similarity-slider" min="0" max="${slider.max}" step="1" value="${slider.value}"${on ? "" : " disabled"} title="${escapeHtml(
      slider.title,
    )}" style="--pct:${(slider.value / slider.max) * 100}%">`;
    html += `<span id="cull-scene-similarity-val">${escapeHtml(slider.text)}</span>`;
    if (on) {
      const stat = sceneGroupStatText(state, deps.filteredPhotos());
      html += `<span id="cull-scene-group-stat" title="${escapeHtml(stat.title)}">${escapeHtml(stat.text)}</span>`;
    }
    html += `</div><button type="button" data-filter-menu="sort" class="ps-dd-btn${state.openFilterMenu === "sort" ? " is-open" : ""}" data-tooltip="${escapeHtml(
      t("Sort order", "Sắp xếp"),
    )}"><span class="ps-tb-icon ps-icon-sort">⇅</span></button>`;
    const any = hasActiveFilters(state.cullFilters, state.clientFilterCodes);
    html += `<button type="button" data-filter-bar-toggle class="${state.cullFilterBarVisible ? "is-active" : ""}${any ? " has-dot" : ""}" title="${escapeHtml(
      t("Show / hide filters", "Ẩn / hiện bộ lọc"),
    )}"><span class="ps-tb-icon ps-icon-filter">≡</span></button>`;
    if (state.cullFilterBarVisible) {
      html += `<div class="ps-tb-filters">${filterButtons(false)}<button type="button" data-filter-menu="sections" class="ps-dd-btn${
        state.openFilterMenu === "sections" ? " is-open" : ""
      }" data-tooltip="${escapeHtml(t("Choose filters to show", "Chọn bộ lọc hiển thị"))}">⋯</button>${clearButton()}</div>`;
    }
    const sw = (id: string, active: boolean, title: string, inner = "") =>
      `<button type="button" id="${id}" class="${active ? "is-active" : ""}" title="${escapeHtml(title)}">${inner}</button>`;
    html += `<div class="ps-tb-right"><button type="button" data-filter-menu="sprayCan" class="ps-dd-btn${state.openFilterMenu === "sprayCan" ? " is-open" : ""}" data-tooltip="${escapeHtml(
      t("Spray Can: rate the photos in view toward a pick target", "Spray Can: tự chấm ảnh đang hiển thị theo mục tiêu chọn"),
    )}" aria-label="Spray Can"><span class="ps-tb-icon ps-icon-spray">✦</span></button>`;
    html += sw("btn-toggle-auto-advance-tb", state.autoAdvance, fill(t("Auto-advance after rating ({state})", "Tự động qua ảnh sau khi chấm ({state})"), { state: onOff(state.autoAdvance) }), "⇥");
    html += sw(
      "btn-toggle-focus-peaking",
      state.focusPeaking,
      fill(t("Focus Peaking (Shift+P) · {state}", "Viền xanh báo vùng nét Focus Peaking (Shift+P) · {state}"), { state: onOff(state.focusPeaking) }),
      "◎",
    );
    html += sw(
      "btn-toggle-face-boxes",
      state.showFaceBoxes,
      t("Toggle eye/focus chin badges", "Bật/tắt huy hiệu mắt & nét dưới cằm"),
      `<span class="ps-face-badge" style="transform:scale(0.8)"><i style="background:#3FA535"></i>95</span>`,
    );
    html += sw("btn-toggle-cull-inspector", state.cullInspectorOpen, t("Show / hide right panel (close-ups and info)", "Ẩn / hiện panel bên phải (cận cảnh và thông tin)"), "◨");
    return html + `</div>`;
  }

  function exportRow(): string {
    return `<div class="ps-tb-title">${escapeHtml(t("Filter photos to export", "Lọc ảnh để xuất"))}</div><div class="ps-tb-filters">${filterButtons(true)}${clearButton()}</div><span class="ps-tb-count">${escapeHtml(
      fill(t("{shown} / {total} photos", "{shown} / {total} ảnh"), { shown: deps.filteredPhotos().length, total: state.photos.length }),
    )}</span>`;
  }

  function placePanel(el: HTMLElement): void {
    const panel = el.querySelector<HTMLElement>("[data-dd-panel]");
    if (!panel || !state.openFilterMenu) return;
    const view = doc.defaultView;
    const bar = el.getBoundingClientRect();
    // A menu opened from the overflow menu hangs below the overflow button.
    const button =
      el.querySelector<HTMLElement>(`[data-filter-menu="${state.openFilterMenu}"]`) ?? el.querySelector<HTMLElement>('[data-filter-menu="more"]');
    const width = panel.offsetWidth || 0;
    const winW = view?.innerWidth ?? 0;
    const winH = view?.innerHeight ?? 0;
    let left = button ? button.getBoundingClientRect().left : 12;
    if (winW > 0) left = Math.max(8, Math.min(left, winW - width - 8));
    panel.style.left = `${left}px`;
    panel.style.top = `${bar.bottom + 4}px`;
    if (winH > 0) panel.style.maxHeight = `${Math.max(160, winH - bar.bottom - 4 - 16)}px`;
  }

  function renderCullToolbar(): void {
    const el = host();
    if (!el) return;
    const where = toolbarWanted();
    doc.getElementById("tavo-editor-shell")?.classList.toggle("has-cull-toolbar", where === "cull");
    doc.getElementById("tavo-fullpage-workspace")?.classList.toggle("has-cull-toolbar", where === "export");
    if (!where) {
      el.innerHTML = "";
      el.hidden = true;
      return;
    }
    const menuScroll = el.querySelector("[data-dd-panel]")?.scrollTop ?? 0;
    const rowScroll = el.querySelector(".ps-tb-filters")?.scrollLeft ?? 0;
    let html = `<div class="ps-tb-row${where === "export" ? " is-export" : ""}">${where === "cull" ? cullRow() : exportRow()}</div>`;
    const open = state.openFilterMenu;
    if (open) html += `<div class="ps-dd-panel ps-dd-${escapeHtml(open)}" data-dd-panel>${menuHtml(open)}</div>`;
    el.innerHTML = html;
    el.hidden = false;
    const panel = el.querySelector<HTMLElement>("[data-dd-panel]");
    if (panel) panel.scrollTop = menuScroll;
    const filters = el.querySelector<HTMLElement>(".ps-tb-filters");
    if (filters) filters.scrollLeft = rowScroll;
    if (where === "cull" && fitFilterRow(el)) {
      renderCullToolbar();
      return;
    }
    placePanel(el);
  }

  function renderSceneGroupStat(): void {
    const stat = doc.getElementById("cull-scene-group-stat");
    if (!stat) return;
    const { text, title } = sceneGroupStatText(state, deps.filteredPhotos());
    stat.textContent = text;
    stat.title = title;
  }

  // ------------------------------------------------------------------ clicks

  function toggleIn<T>(list: T[], value: T): T[] {
    return list.includes(value) ? list.filter((v) => v !== value) : [...list, value];
  }

  function openMenu(id: string): void {
    state.openFilterMenu = state.openFilterMenu === id ? null : id;
    if (state.openFilterMenu === "people") deps.loadPeopleIndex?.();
    if (state.openFilterMenu === "eyes" || state.openFilterMenu === "expression" || state.openFilterMenu === "lookDown") deps.loadEyeIndex?.();
    if (state.openFilterMenu === "exposure") deps.loadExposureIndex?.();
    if (state.openFilterMenu === "subfolder") deps.listSubfolders?.();
    deps.changed("openFilterMenu");
  }

  function clearAllFilters(): void {
    state.cullFilters = defaultCullFilters();
    state.clientRawText = "";
    state.clientRawQuery = "";
    state.clientFilterCodes = [];
    state.filterVersion++;
    deps.changed("cullFilters", "clientRawText", "clientRawQuery", "clientFilterCodes", "filterVersion");
    deps.showToast(t("Cleared all filters", "Đã xóa toàn bộ bộ lọc"));
  }

  /** After a change of a filter or of the order: the filtered list is made again. */
  function filtersChanged(): void {
    state.filterVersion++;
    deps.changed("cullFilters", "cullSortOrder", "cullSortDirs", "openFilterMenu", "filterVersion");
  }

  /** After a change of the scene grouping: the photos' scenes and the group counts moved. */
  function groupingChanged(): void {
    deps.changed(
      "cullSceneGroupEnabled",
      "cullSceneGroupMode",
      "cullSceneSimilarity",
      "cullSceneTimeGapSec",
      "sceneGroupStats",
      "photos",
      "openFilterMenu",
    );
  }

  function storeSort(): void {
    writeStoredJson(KEYS.sortOrder, state.cullSortOrder);
    writeStoredJson(KEYS.sortDirs, state.cullSortDirs);
  }

  function handleClick(event: Event): void {
    const target = event.target as Element | null;
    const at = <E extends Element = HTMLElement>(selector: string) => target?.closest?.(selector) as E | null;
    const f = state.cullFilters;
    let el: HTMLElement | null;
    // The view buttons and focus peaking are served by the cull workspace's own listener.
    if (at("[data-cull-view]") || at("#btn-toggle-focus-peaking")) return;
    if (at("#btn-toggle-scene-grouping")) {
      state.cullSceneGroupEnabled = !state.cullSceneGroupEnabled;
      writeStoredJson(KEYS.sceneGroupEnabled, state.cullSceneGroupEnabled);
      regroup();
      groupingChanged();
    } else if ((el = at("[data-scene-group-mode]"))) {
      state.cullSceneGroupMode = el.dataset.sceneGroupMode === "time" ? "time" : "similarity";
      writeStoredJson(KEYS.sceneGroupMode, state.cullSceneGroupMode);
      state.openFilterMenu = null;
      regroup();
      groupingChanged();
    } else if ((el = at("[data-sort-dir]"))) {
      const order = el.dataset.sortDir!;
      if (state.cullSortOrder === order) state.cullSortDirs = { ...state.cullSortDirs, [order]: state.cullSortDirs[order] === "desc" ? "asc" : "desc" };
      else state.cullSortOrder = order;
      storeSort();
      filtersChanged();
    } else if ((el = at("[data-sort-order]"))) {
      state.cullSortOrder = el.dataset.sortOrder!;
      state.openFilterMenu = null;
      storeSort();
      filtersChanged();
    } else if ((el = at("[data-filter-section-toggle]"))) {
      const id = el.dataset.filterSectionToggle!;
      const shown = !sectionShown(state, id);
      state.cullFilterSections = { ...state.cullFilterSections, [id]: shown };
      writeStoredJson(KEYS.filterSections, state.cullFilterSections);
      deps.changed("cullFilterSections");
      // A hidden section no longer filters.
      if (!shown) {
        clearFilterSection(f, id);
        filtersChanged();
      }
    } else if ((el = at("[data-filter-clear]"))) {
      clearFilterSection(f, el.dataset.filterClear!);
      filtersChanged();
    } else if ((el = at("[data-focus-level]"))) {
      f.focusLevel = Number(el.dataset.focusLevel) || 0;
      filtersChanged();
    } else if ((el = at("[data-focus-mode]"))) {
      const mode = el.dataset.focusMode;
      f.focusMode = mode === "below" || mode === "exact" ? mode : "above";
      filtersChanged();
    } else if (at("[data-focus-unscored]")) {
      f.focusIncludeUnscored = !f.focusIncludeUnscored;
      filtersChanged();
    } else if ((el = at("[data-filter-section][data-filter-value]"))) {
      const section = el.dataset.filterSection!;
      const raw = el.dataset.filterValue!;
      const lists = f as unknown as Record<string, unknown[]>;
      if (!Array.isArray(lists[section])) return;
      lists[section] = toggleIn(lists[section], section === "stars" ? Number(raw) : raw);
      filtersChanged();
    } else if (at("[data-subfolder-all]")) {
      clearSubfolders();
    } else if ((el = at("[data-subfolder-toggle]"))) {
      toggleSubfolder(el.dataset.subfolderToggle!);
    } else if ((el = at("[data-raw-jpeg-mode]"))) {
      const mode = el.dataset.rawJpegMode!;
      f.rawJpeg = mode === "all" ? [] : [mode];
      state.openFilterMenu = null;
      filtersChanged();
    } else if (at("[data-people-rescan]")) {
      deps.rescanPeople?.();
      renderCullToolbar();
    } else if ((el = at("[data-spray-strictness]"))) {
      const s = el.dataset.sprayStrictness;
      state.sprayCanStrictness = s === "strict" || s === "lenient" ? s : "normal";
      writeStoredJson(KEYS.sprayCanStrictness, state.sprayCanStrictness);
      deps.changed("sprayCanStrictness");
    } else if (at("[data-spray-can-apply]")) {
      deps.applySprayCan?.();
    } else if (at("#btn-cull-reset-filter")) {
      clearAllFilters();
    } else if (at("[data-filter-bar-toggle]")) {
      state.cullFilterBarVisible = !state.cullFilterBarVisible;
      writeStoredJson(KEYS.filterBarVisible, state.cullFilterBarVisible);
      state.openFilterMenu = null;
      deps.changed("cullFilterBarVisible", "openFilterMenu");
    } else if (at("#btn-toggle-face-boxes")) {
      state.showFaceBoxes = !state.showFaceBoxes;
      writeStoredJson(KEYS.showFaceBoxes, state.showFaceBoxes);
      deps.changed("showFaceBoxes");
    } else if (at("#btn-toggle-auto-advance-tb")) {
      state.autoAdvance = !state.autoAdvance;
      writeStoredJson(KEYS.autoAdvance, state.autoAdvance);
      deps.changed("autoAdvance");
      deps.showToast(fill(t("Auto-advance after rating: {state}", "Tự động qua ảnh sau khi chấm: {state}"), { state: onOff(state.autoAdvance) }));
    } else if (at("#btn-toggle-cull-inspector")) {
      state.cullInspectorOpen = !state.cullInspectorOpen;
      deps.changed("cullInspectorOpen");
    } else if ((el = at("[data-filter-open]"))) {
      state.openFilterMenu = null;
      openMenu(el.dataset.filterOpen ?? "");
    } else if ((el = at("[data-filter-menu]"))) {
      openMenu(el.dataset.filterMenu!);
    }
  }

  // ------------------------------------------------------------------ sliders

  function readSlider(input: HTMLInputElement): void {
    const value = Math.round(Number(input.value) || 0);
    if (state.cullSceneGroupMode === "time") state.cullSceneTimeGapSec = SCENE_TIME_GAP_CHOICES[Math.min(SCENE_TIME_GAP_CHOICES.length - 1, Math.max(0, value))] ?? state.cullSceneTimeGapSec;
    else state.cullSceneSimilarity = Math.min(100, Math.max(0, value));
    const parts = sliderParts();
    input.style.setProperty("--pct", `${(Number(input.value) / parts.max) * 100}%`);
    const label = doc.getElementById("cull-scene-similarity-val");
    if (label) label.textContent = parts.text;
  }

  function storeGrouping(): void {
    if (state.cullSceneGroupMode === "time") writeStoredJson(KEYS.sceneTimeGap, state.cullSceneTimeGapSec);
    else writeStoredJson(KEYS.sceneSimilarity, state.cullSceneSimilarity);
  }

  function handleInput(event: Event): void {
    const input = event.target as HTMLInputElement | null;
    if (input?.id === "cull-scene-similarity-slider") {
      readSlider(input);
      if (sliderTimer) clearTimeout(sliderTimer);
      sliderTimer = setTimeout(() => {
        sliderTimer = null;
        regroup();
        if (deps.refreshCullView) deps.refreshCullView();
        else groupingChanged();
      }, SLIDER_SETTLE_MS);
    } else if (input?.id === "spray-can-target") {
      const n = Math.round(Number(input.value));
      state.sprayCanTargetPct = Number.isFinite(n) ? n : 30;
      const shown = sprayCanTarget(state);
      input.style.setProperty("--pct", `${((state.sprayCanTargetPct - 5) / 75) * 100}%`);
      const label = doc.getElementById("spray-can-target-val");
      if (label) label.textContent = `${state.sprayCanTargetPct}%`;
      writeStoredJson(KEYS.sprayCanTarget, shown);
    }
  }

  function handleChange(event: Event): void {
    const input = event.target as HTMLInputElement | null;
    if (input?.id !== "cull-scene-similarity-slider") return;
    if (sliderTimer) clearTimeout(sliderTimer);
    sliderTimer = null;
    readSlider(input);
    regroup();
    storeGrouping();
    groupingChanged();
  }

  function handleDoubleClick(event: Event): void {
    const input = (event.target as Element | null)?.closest?.("#cull-scene-similarity-slider");
    if (!input) return;
    if (state.cullSceneGroupMode === "time") state.cullSceneTimeGapSec = DEFAULT_SCENE_TIME_GAP_SEC;
    else state.cullSceneSimilarity = DEFAULT_SCENE_SIMILARITY;
    storeGrouping();
    regroup();
    groupingChanged();
  }

  let bound = false;
  function bindCullToolbar(): void {
    const el = host();
    if (!el || bound) return;
    bound = true;
    el.addEventListener("click", handleClick);
    el.addEventListener("input", handleInput);
    el.addEventListener("change", handleChange);
    el.addEventListener("dblclick", handleDoubleClick);
    doc.addEventListener("pointerdown", (event) => {
      if (!state.openFilterMenu) return;
      if ((event.target as Element | null)?.closest?.("#cull-top-toolbar")) return;
      state.openFilterMenu = null;
      deps.changed("openFilterMenu");
    });
    doc.defaultView?.addEventListener("resize", refitRow);
    // The row's width changes with the window and with the panels beside it.
    const view = doc.defaultView as (Window & { ResizeObserver?: typeof ResizeObserver }) | null;
    if (view?.ResizeObserver) new view.ResizeObserver(refitRow).observe(el);
  }

  // The width the row was last fitted to.
  let fittedWidth = -1;

  /** At every change of the row's width the row is fitted again from all its menus: a
   * narrower row moves menus into the overflow menu, a wider one takes them back. */
  function refitRow(): void {
    const bar = host();
    if (!bar || bar.hidden) return;
    const width = bar.clientWidth;
    if (width === fittedWidth) {
      if (state.openFilterMenu) placePanel(bar);
      return;
    }
    fittedWidth = width;
    overflowIds = [];
    overflowWidths.clear();
    renderCullToolbar();
  }

  return { renderCullToolbar, bindCullToolbar, clearAllFilters, renderSceneGroupStat };
}

export type CullToolbar = ReturnType<typeof createCullToolbar>;
