// The markup of the cull workspace's cards: scene cards and the photos of a scene, the loupe
// strip, the grid cells, the compare and survey board, the empty states of the stage and the
// floating rating pill. Everything is text built from the photo records with every inserted
// value escaped; the small renderers (flags, stars, colour dot) are also used to patch one
// card in place after a rating changes.

import { faceBadge, faceTooltip, mostTellingFace } from "./faces";
import type { AppState } from "../core/state";
import { asNumber, asText, escapeHtml, fill, sanitizeColorLabel, uiText } from "../core/text";
import { isQueuedThumbUrl, THUMB_ATTRIBUTE, THUMB_SHOWN_ATTRIBUTE } from "../media/thumbQueue";
import type { Photo } from "../core/types";
import { aiTierColor } from "../core/vocabulary";

type Lang = "vi" | "en";
const pick = (lang: Lang, en: string, vi: string) => (lang === "vi" ? vi : en);

/** One scene: its number and its photos in filtered order. */
export interface Scene {
  id: number;
  photos: Photo[];
}

/** Photo id → its 1-based place in the filtered, sorted list. */
export type PhotoNumbers = Map<string, number>;

export function sceneIdOf(photo: Photo | null | undefined): number {
  const n = asNumber(photo?.burst_group_id);
  return Number.isFinite(n) && photo?.burst_group_id !== undefined && photo?.burst_group_id !== null ? n : 1;
}

/** Scenes in the order of their first photo. */
export function scenesOf(photos: Photo[]): Scene[] {
  const byId = new Map<number, Scene>();
  const out: Scene[] = [];
  for (const p of photos) {
    const id = sceneIdOf(p);
    let scene = byId.get(id);
    if (!scene) {
      scene = { id, photos: [] };
      byId.set(id, scene);
      out.push(scene);
    }
    scene.photos.push(p);
  }
  return out;
}

export function photoNumbers(photos: Photo[]): PhotoNumbers {
  const map: PhotoNumbers = new Map();
  photos.forEach((p, i) => map.set(p.id, i + 1));
  return map;
}

/** The rank shown on cards: the engine's 0-based rank plus one, or null. */
export function sceneRank(photo: Photo): number | null {
  const r = photo.distill_rank;
  return typeof r === "number" && Number.isFinite(r) ? r + 1 : null;
}

/** The scene's lead photo: ranked first by the AI, else its first hero, else its first photo. */
export function leadPhoto(photos: Photo[]): Photo | undefined {
  return photos.find((p) => p.distill_rank === 0) ?? photos.find((p) => p.is_burst_hero) ?? photos[0];
}

/** The rotation a thumbnail is turned by: only engine thumbnails and RAW previews come unturned. */
export function thumbRotation(photo: Photo): number {
  const r = asNumber(photo.rotation) || 1;
  if ((photo.engine_thumb_url || photo.is_raw) && (r === 3 || r === 6 || r === 8)) return r;
  return 1;
}

export interface ThumbBackground {
  /** Extra classes for the thumbnail element. */
  cls: string;
  /** Style attribute text for the thumbnail element (already escaped). */
  style: string;
  /** Inner markup carrying the background of a turned thumbnail. */
  inner: string;
  /** Attributes for the thumbnail element itself (already escaped, each with its space). */
  attrs?: string;
}

function cssUrl(url: string): string {
  return url.replace(/'/g, "%27").replace(/\(/g, "%28").replace(/\)/g, "%29");
}

export function thumbBackground(url: string, rotation: number): ThumbBackground {
  if (!url) return { cls: "", style: "", inner: "" };
  if (isQueuedThumbUrl(url)) {
    // Still to come: the thumbnail queue fills the layer's background when its turn comes.
    const turn = rotation === 3 || rotation === 6 || rotation === 8 ? ` is-rot-${rotation}` : "";
    return { cls: " has-rot-bg", style: "", inner: `<span class="tavo-rot-bg${turn}" ${THUMB_ATTRIBUTE}="${escapeHtml(url)}"></span>` };
  }
  const style = escapeHtml(`background-image:url('${cssUrl(url)}')`);
  // A thumbnail the queue fetched: marked, so that the queue keeps it while it is shown.
  const shown = url.startsWith("blob:") ? ` ${THUMB_SHOWN_ATTRIBUTE}="${escapeHtml(url)}"` : "";
  if (rotation === 3 || rotation === 6 || rotation === 8) {
    return { cls: " has-rot-bg", style: "", inner: `<span class="tavo-rot-bg is-rot-${rotation}" style="${style}"${shown}></span>` };
  }
  return { cls: "", style, inner: "", attrs: shown };
}

export interface CardContext {
  /** The small preview address of a photo. */
  thumbUrl(photo: Photo): string;
  /** The large preview address of a photo (compare cards). */
  previewUrl(photo: Photo): string;
}

function thumb(photo: Photo, ctx: CardContext, cls: string): string {
  const bg = thumbBackground(ctx.thumbUrl(photo), thumbRotation(photo));
  return `<div class="${cls}${bg.cls}"${bg.style ? ` style="${bg.style}"` : ""}${bg.attrs ?? ""}>${bg.inner}</div>`;
}

const dim = (p: Photo) => ((asNumber(p.pick_flag) || 0) < 0 ? " is-rejected-dim" : "");

export function renderPickFlagMarkHTML(photo: Photo): string {
  const flag = asNumber(photo.pick_flag) || 0;
  if (flag > 0) {
    const text = escapeHtml(uiText("Picked", "Đã chọn"));
    return `<span class="ps-flag-mark is-pick" aria-label="${text}" title="${text}">⚑</span>`;
  }
  if (flag < 0) {
    const text = escapeHtml(uiText("Rejected", "Đã loại"));
    return `<span class="ps-flag-mark is-reject" aria-label="${text}" title="${text}">⚐̸</span>`;
  }
  return "";
}

export function renderStarDotsHTML(photo: Photo): string {
  const stars = Math.max(0, Math.min(5, asNumber(photo.stars) || 0));
  let out = "";
  for (let i = 1; i <= 5; i++) out += i <= stars ? `<span class="ps-vfilm-dot is-on">★</span>` : `<span class="ps-vfilm-dot">•</span>`;
  return out;
}

export function colorDotHTML(photo: Photo): string {
  // Only the six labels draw a dot: a record's value of any other kind is no label.
  const label = sanitizeColorLabel(photo.color_label);
  if (label === "None") return "";
  return `<span class="ps-label-dot is-${label.toLowerCase()}"></span>`;
}

function numberHTML(n: number | undefined): string {
  return n ? `<span class="ps-photo-num">${n}</span>` : "";
}

function rankChip(photo: Photo, cls: string): string {
  const rank = sceneRank(photo);
  return `<span class="${cls}" style="--rank-bg:${aiTierColor(photo)}">${rank ?? ""}</span>`;
}

function undesirableMark(photo: Photo, cls = "ps-undesirable-mark"): string {
  if (photo.distill_result !== "undesirable") return "";
  const text = escapeHtml(uiText("AI: undesirable", "AI: không nên dùng"));
  return `<span class="${cls}" title="${text}" data-tooltip="${text}">⊘</span>`;
}

/** The meta row of a strip item: flag mark, star dots, colour dot. */
export function renderVfilmItemMetaHTML(photo: Photo): string {
  return renderPickFlagMarkHTML(photo) + renderStarDotsHTML(photo) + colorDotHTML(photo);
}

/** Count of photos and of rated photos (stars or a colour label) of a scene. */
export function renderSceneCardBadgesHTML(photos: Photo[]): string {
  const rated = photos.filter((p) => (asNumber(p.stars) || 0) > 0 || (p.color_label && p.color_label !== "None")).length;
  return (
    `<span class="ps-scene-badge" data-tooltip="${escapeHtml(uiText("Photos in scene", "Số ảnh trong cảnh"))}">${photos.length}</span>` +
    `<span class="ps-scene-badge is-rated${rated > 0 ? " has-picks" : ""}" data-tooltip="${escapeHtml(uiText("Rated photos (stars or colour label)", "Số ảnh đã chấm sao hoặc gắn nhãn"))}">${rated}</span>`
  );
}

export function renderSceneCard(scene: Scene, isSelected: boolean, numbers: PhotoNumbers, ctx: CardContext): string {
  const cover = scene.photos.find((p) => sceneRank(p) === 1) ?? scene.photos.find((p) => p.is_burst_hero) ?? scene.photos[0];
  if (!cover) return "";
  return (
    `<div class="ps-scene-card${isSelected ? " is-selected" : ""}" data-scene-jump="${scene.id}" data-scene-card="${scene.id}">` +
    thumb(cover, ctx, "ps-scene-thumb") +
    numberHTML(numbers.get(cover.id)) +
    `<div class="ps-scene-card-badges" data-scene-card-badges>${renderSceneCardBadgesHTML(scene.photos)}</div>` +
    `</div>`
  );
}

/** The flag row of a scene's photo item: rank chip, pick or reject mark, undesirable mark,
 * stars, colour dot. A reject is marked as well as dimmed: dimming alone reads as a photo
 * out of focus of the list, not as a decision. */
export function renderScenePhotoFlagsHTML(photo: Photo): string {
  const stars = Math.max(0, Math.min(5, asNumber(photo.stars) || 0));
  return rankChip(photo, "ps-scene-rank") + renderPickFlagMarkHTML(photo) + undesirableMark(photo) + (stars ? `<span class="ps-scene-stars">${"★".repeat(stars)}</span>` : "") + colorDotHTML(photo);
}

export function renderScenePhotoItem(photo: Photo, active: Photo | null | undefined, numbers: PhotoNumbers, ctx: CardContext): string {
  const name = escapeHtml(photo.file_name);
  return (
    `<div class="ps-vfilm-item ps-scene-photo-item${photo.id === active?.id ? " is-selected" : ""}${dim(photo)}" data-photo-id="${escapeHtml(photo.id)}" data-tooltip="${name}">` +
    `<div class="ps-scene-photo-thumb-wrap">${thumb(photo, ctx, "ps-thumb")}${numberHTML(numbers.get(photo.id))}</div>` +
    `<div class="ps-scene-photo-info"><span class="ps-thumb-name">${name}</span>` +
    `<div class="ps-scene-photo-flags" data-scene-photo-flags>${renderScenePhotoFlagsHTML(photo)}</div></div>` +
    `</div>`
  );
}

export function renderScenePhotoItems(photos: Photo[], active: Photo | null | undefined, numbers: PhotoNumbers, ctx: CardContext): string {
  return photos.map((p) => renderScenePhotoItem(p, active, numbers, ctx)).join("");
}

export function renderLoupeStripItem(
  photo: Photo,
  index: number,
  active: Photo | null | undefined,
  activeScene: number | null,
  sceneSizes: Map<number, number>,
  ctx: CardContext,
): string {
  const scene = sceneIdOf(photo);
  const classes =
    `tavo-strip-item ps-vfilm-item ps-lf-item` +
    (photo.id === active?.id ? " is-selected" : "") +
    (activeScene !== null && scene === activeScene ? " is-in-scene" : "") +
    ((sceneSizes.get(scene) ?? 0) > 1 ? " is-grouped" : "") +
    dim(photo);
  const name = escapeHtml(photo.file_name);
  return (
    `<div class="${classes}" data-photo-id="${escapeHtml(photo.id)}" data-scene-id="${scene}" data-tooltip="${escapeHtml(fill(uiText("{name} (Scene {scene})", "{name} (Cảnh {scene})"), { name: asText(photo.file_name), scene }))}">` +
    rankChip(photo, "ps-lf-rank") +
    numberHTML(index + 1) +
    thumb(photo, ctx, "ps-thumb") +
    `<span class="ps-thumb-name">${name}</span>` +
    undesirableMark(photo) +
    `<div class="ps-vfilm-meta" data-vfilm-meta>${renderVfilmItemMetaHTML(photo)}</div>` +
    `</div>`
  );
}

export function renderGridCell(photo: Photo, index: number, active: Photo | null | undefined, language: Lang, ctx: CardContext): string {
  const telling = mostTellingFace(photo);
  const marker = telling
    ? `<span class="tavo-grid-face-marker" data-tooltip="${faceTooltip(telling.face, telling.index, language, photo.focus_issue)}">${faceBadge(telling.face, 1.05)}</span>`
    : "";
  const bg = thumbBackground(ctx.thumbUrl(photo), thumbRotation(photo));
  const id = escapeHtml(photo.id);
  return (
    `<div class="tavo-grid-photo-card ps-grid-cell${photo.id === active?.id ? " is-selected" : ""}${dim(photo)}" data-select-photo="${id}" data-dblclick-loupe="${id}">` +
    numberHTML(index + 1) +
    `<div class="ps-grid-thumb ps-thumb${bg.cls}"${bg.style ? ` style="${bg.style}"` : ""}${bg.attrs ?? ""}>${bg.inner}${marker}</div>` +
    undesirableMark(photo) +
    `<span class="ps-thumb-name">${escapeHtml(photo.file_name)}</span>` +
    `<div class="ps-grid-foot">${rankChip(photo, "ps-rank-hex")}<span class="ps-flag-slot">${renderPickFlagMarkHTML(photo)}</span>` +
    `<span class="ps-star-dots">${renderStarDotsHTML(photo)}</span><span class="ps-label-slot">${colorDotHTML(photo)}</span></div>` +
    `</div>`
  );
}

/** The reference photo of compare view. */
export function comparePartner(state: Pick<AppState, "comparePhotoId">, active: Photo | null | undefined, filtered: Photo[]): Photo | undefined {
  if (!active) return undefined;
  const pinned = filtered.find((p) => p.id === state.comparePhotoId);
  if (pinned && pinned.id !== active.id) return pinned;
  const scene = sceneIdOf(active);
  const sameScene = filtered.filter((p) => p.id !== active.id && sceneIdOf(p) === scene);
  return sameScene.find((p) => p.is_burst_hero) ?? sameScene[0] ?? filtered.find((p) => p.id !== active.id) ?? active;
}

function round2(n: number): number {
  return Math.round(n * 100) / 100;
}

function positiveText(value: unknown): string | null {
  const n = asNumber(value);
  if (value === null || value === undefined || value === "" || !Number.isFinite(n) || n <= 0) return null;
  return String(round2(n));
}

/** "f/{aperture} · {shutter}s · ISO {iso}", "—" for each missing part, "—" when all are. */
export function exposureSummary(photo: Photo): string {
  const aperture = positiveText(photo.aperture);
  let shutter: string | null = null;
  const raw = photo.shutter_speed as unknown;
  if (typeof raw === "string" && raw.trim()) shutter = raw.trim();
  else shutter = positiveText(raw);
  const iso = positiveText(photo.iso);
  if (!aperture && !shutter && !iso) return "—";
  const shutterText = shutter ? (shutter.endsWith("s") ? shutter : `${shutter}s`) : "—";
  return [aperture ? `f/${aperture}` : "—", shutterText, iso ? `ISO ${iso}` : "—"].join(" · ");
}

/** Columns and rows of the compare board. */
export function boardGrid(count: number, survey: boolean): { cols: number; rows: number } {
  const cols = survey ? Math.min(count, Math.max(2, Math.ceil(Math.sqrt(count * 1.6)))) : 2;
  return { cols, rows: Math.max(1, Math.ceil(count / Math.max(1, cols))) };
}

export function renderCompareBoard(state: AppState, active: Photo | null | undefined, filtered: Photo[], ctx: CardContext): string {
  const lang = state.uiLang;
  const inList = new Set(filtered.map((p) => p.id));
  const selected = state.selectedPhotoIds.filter((id) => inList.has(id));
  const survey = selected.length >= 2;
  const photos: Photo[] = survey
    ? filtered.filter((p) => selected.includes(p.id))
    : ([active, comparePartner(state, active, filtered)].filter(Boolean) as Photo[]);
  const grid = boardGrid(photos.length, survey);
  const zoomed = state.canvasZoom > 1.01;
  const transform = zoomed ? `translate(${Math.round(state.canvasPanX)}px, ${Math.round(state.canvasPanY)}px) scale(${state.canvasZoom})` : "";
  const cards = photos.map((photo, i) => {
    const id = escapeHtml(photo.id);
    const name = escapeHtml(photo.file_name);
    const isActive = photo.id === active?.id;
    const attr = survey ? `data-survey-photo="${id}"` : `data-select-photo="${id}"`;
    const telling = mostTellingFace(photo);
    const faceBadgeHtml = telling
      ? `<span class="tavo-compare-badge-anchor" data-tooltip="${faceTooltip(telling.face, telling.index, lang, photo.focus_issue)}">${faceBadge(telling.face, 1.35)}</span>`
      : "";
    const slot = survey
      ? `<span class="tavo-multiview-slot">${i + 1}/${photos.length}</span>` +
        `<button type="button" class="tavo-multiview-remove" data-survey-remove="${id}" aria-label="${escapeHtml(
          fill(pick(lang, "Remove {name} from the survey", "Bỏ {name} khỏi so sánh"), { name: photo.file_name }),
        )}" data-tooltip="${escapeHtml(pick(lang, "Remove from the survey (deselect)", "Bỏ khỏi so sánh (bỏ chọn ảnh)"))}">×</button>`
      : `<span class="tavo-multiview-slot">${escapeHtml(isActive ? pick(lang, "Selected (A)", "Đang chọn (A)") : pick(lang, "Reference (B)", "Đối chiếu (B)"))}</span>`;
    const rot = thumbRotation(photo);
    const sharp = asNumber(photo.green_sharpness);
    const sharpText = Number.isFinite(sharp) && photo.green_sharpness !== undefined && photo.green_sharpness !== null ? `${Math.round(sharp)} pt` : "—";
    const right = survey
      ? ""
      : `<span class="tavo-multiview-actions"><button type="button" class="tavo-multiview-pin" data-pin-compare="${id}">📌</button>` +
        `<span data-compare-color>${colorDotHTML(photo)}</span><span data-compare-stars>${renderStarDotsHTML(photo)}</span></span>`;
    const url = ctx.previewUrl(photo);
    return (
      `<div class="tavo-multiview-card${isActive ? " is-selected" : survey ? " is-in-survey" : ""}" ${attr} data-dblclick-loupe="${id}">` +
      `<div class="tavo-multiview-img${zoomed ? " is-zoomed" : ""}"><div class="tavo-multiview-zoom-surface"${transform ? ` style="transform:${transform}"` : ""}>` +
      (url ? `<img class="tavo-multiview-photo${rot !== 1 ? ` is-rot-${rot}` : ""}" src="${escapeHtml(url)}" alt="${name}" draggable="false">` : "") +
      `</div>${photo.is_burst_hero ? `<span class="tavo-multiview-hero">★ AI</span>` : ""}${slot}${faceBadgeHtml}</div>` +
      `<div class="tavo-multiview-meta"><span class="tavo-multiview-text"><b>${name} · S${sceneIdOf(photo)}</b><br>${escapeHtml(sharpText)} · ${escapeHtml(exposureSummary(photo))}</span>${right}</div>` +
      `</div>`
    );
  });
  return (
    `<div class="tavo-multiview-board${survey ? " is-survey" : ""}" style="--survey-cols:${grid.cols};--survey-rows:${grid.rows}">` +
    cards.join("") +
    `</div>`
  );
}

export function renderScenesSplit(
  state: AppState,
  active: Photo | null | undefined,
  photos: Photo[],
  ctx: CardContext,
  options: { virtual?: boolean } = {},
): string {
  const scenes = scenesOf(photos);
  const numbers = photoNumbers(photos);
  const activeScene = (active && scenes.find((s) => s.id === sceneIdOf(active))) || scenes[0];
  const list = options.virtual ? "" : scenes.map((s) => renderSceneCard(s, s === activeScene, numbers, ctx)).join("");
  return (
    `<div class="ps-scenes-split">` +
    `<div id="cull-scene-list-scroll" class="ps-scene-list">${list}</div>` +
    `<div id="cull-scenes-left-scroll" class="ps-vfilmstrip-container ps-scene-strip" data-scene-id="${activeScene ? activeScene.id : ""}">` +
    (activeScene && !options.virtual ? renderScenePhotoItems(activeScene.photos, active, numbers, ctx) : "") +
    `</div></div>`
  );
}

export function renderCullLeftPane(
  state: AppState,
  active: Photo | null | undefined,
  photos: Photo[],
  ctx: CardContext,
  options: { virtual?: boolean } = {},
): string {
  if (state.cullViewMode === "scenes") return renderScenesSplit(state, active, photos, ctx, options);
  const activeScene = active ? sceneIdOf(active) : null;
  let items = "";
  if (!options.virtual) {
    const sizes = sceneSizes(photos);
    items = photos.map((p, i) => renderLoupeStripItem(p, i, active, activeScene, sizes, ctx)).join("");
  }
  return `<div class="ps-vfilmstrip-container ps-loupe-strip" id="cull-scenes-left-scroll" data-active-scene="${activeScene ?? ""}">${items}</div>`;
}

export function sceneSizes(photos: Photo[]): Map<number, number> {
  const sizes = new Map<number, number>();
  for (const p of photos) sizes.set(sceneIdOf(p), (sizes.get(sceneIdOf(p)) ?? 0) + 1);
  return sizes;
}

function emptyCard(title: string, text: string, button = "", polite = false): string {
  return (
    `<div class="tavo-cull-empty"${polite ? ` role="status" aria-live="polite"` : ""}>` +
    `<div class="tavo-cull-empty-card">${polite ? `<span class="tavo-spinner" aria-hidden="true"></span>` : ""}` +
    `<div class="tavo-cull-empty-title">${escapeHtml(title)}</div><div class="tavo-cull-empty-text">${escapeHtml(text)}</div>${button}</div></div>`
  );
}

function legendHTML(state: AppState): string {
  const lang = state.uiLang;
  const k = (keys: string, text: string) => `<span class="ps-legend-item"><kbd>${keys}</kbd> ${escapeHtml(text)}</span>`;
  const photos = pick(lang, "Photos", "Ảnh");
  const scenes = pick(lang, "Scenes", "Cảnh");
  const nav = state.settings.navMode === "ud-photo" ? k("↑↓", photos) + k("←→", scenes) : k("←→", photos) + k("↑↓", scenes);
  return `<div class="ps-shortcut-legend">${nav}${k("1-5", pick(lang, "Stars", "Sao"))}${k("6-9", pick(lang, "Labels", "Nhãn"))}</div>`;
}

/** The content of `cull-viewport-overlay`: an empty state, the grid board or the compare board,
 * then the bottom layer with the rating pill and the shortcut legend. */
export function renderCullStage(
  state: AppState,
  active: Photo | null | undefined,
  filtered: Photo[],
  ctx: CardContext,
  options: { virtual?: boolean } = {},
): string {
  const lang = state.uiLang;
  let main = "";
  if (state.isLoadingFolder) {
    main = emptyCard(
      pick(lang, "Loading photos…", "Đang tải bộ ảnh…"),
      pick(lang, "Preparing thumbnails and AI scene data.", "Đang chuẩn bị ảnh xem trước và dữ liệu cảnh AI."),
      "",
      true,
    );
  } else if (state.photos.length === 0 && !state.activeFolder) {
    main = emptyCard(
      pick(lang, "No project open", "Chưa mở dự án nào"),
      pick(lang, "Choose a project or folder in Projects to start culling.", "Chọn một dự án hoặc thư mục trong mục Dự án để bắt đầu lọc ảnh."),
      `<button type="button" id="btn-empty-open-projects" class="tavo-client-btn is-primary">${escapeHtml(pick(lang, "Open Projects", "Mở Dự án"))}</button>`,
    );
  } else if (state.photos.length === 0) {
    main = emptyCard(
      pick(lang, "No supported photos in this folder", "Thư mục này chưa có ảnh hỗ trợ"),
      pick(lang, "Add RAW, JPG, HEIC or PNG files to begin culling.", "Hãy thêm tệp RAW, JPG, HEIC hoặc PNG vào thư mục này."),
    );
  } else if (filtered.length === 0) {
    const n = state.photos.length;
    main = emptyCard(
      pick(lang, "No photos match current filters", "Không có ảnh nào khớp với bộ lọc"),
      fill(pick(lang, "Filtering across {n} photos in folder.", "Đang lọc trên tổng số {n} ảnh trong thư mục."), { n }),
      `<button type="button" id="btn-empty-reset-filter" class="tavo-client-btn is-primary">${escapeHtml(
        fill(pick(lang, "Reset Filters ({n})", "Hiện lại {n} ảnh"), { n }),
      )}</button>`,
    );
  } else if (state.cullViewMode === "compare") {
    main = renderCompareBoard(state, active, filtered, ctx);
  } else if (state.cullViewMode === "grid") {
    const cells = options.virtual ? "" : filtered.map((p, i) => renderGridCell(p, i, active, lang, ctx)).join("");
    main = `<div class="tavo-scenes-grid-board ps-grid-flat" id="cull-scenes-grid-board">${cells}</div>`;
  }
  const pill = filtered.length > 0 && active && !state.isLoadingFolder ? renderRatingPill(active, state) : "";
  return `${main}<div class="ps-bottom-layer">${pill}${legendHTML(state)}</div>`;
}

const COLOR_BUTTONS: { label: string; en: string; vi: string }[] = [
  { label: "Red", en: "Red Label (Key 6)", vi: "Nhãn Đỏ (Phím 6)" },
  { label: "Yellow", en: "Yellow Label (Key 7)", vi: "Nhãn Vàng (Phím 7)" },
  { label: "Green", en: "Green Label (Key 8)", vi: "Nhãn Xanh lá (Phím 8)" },
  { label: "Blue", en: "Blue Label (Key 9)", vi: "Nhãn Xanh dương (Phím 9)" },
  { label: "Purple", en: "Purple Label", vi: "Nhãn Tím" },
];

/** The floating rating bar of the active photo (Vietnamese unless the language is "en"). */
export function renderRatingPill(photo: Photo, state: AppState): string {
  const en = state.uiLang === "en";
  const t = (e: string, v: string) => (en ? e : v);
  const flag = asNumber(photo.pick_flag) || 0;
  const stars = Math.max(0, Math.min(5, asNumber(photo.stars) || 0));
  const flagButton = (value: number, cls: string, label: string) =>
    `<button type="button" class="ps-rate-flag ${cls}${flag === value ? " is-on" : ""}" data-rate-flag="${value}" aria-pressed="${flag === value}" aria-label="${label}" data-tooltip="${label}">${value > 0 ? "⚑" : "✕"}</button>`;
  let starButtons = "";
  for (let d = 1; d <= 5; d++) {
    const tip =
      stars === d && state.settings.clearOnRepeat ? t(`Click again to clear (${d})`, `Bấm lại để xoá sao (${d})`) : t(`${d} Star (${d})`, `${d} sao (phím ${d})`);
    starButtons += `<button type="button" class="ps-rate-star${d <= stars ? " is-on" : ""}" data-rate-star="${d}" data-tooltip="${tip}" aria-label="${tip}">${d <= stars ? "★" : "•"}</button>`;
  }
  const current = photo.color_label || "None";
  const colorButtons = COLOR_BUTTONS.map((c) => {
    const on = current === c.label;
    const tip = t(c.en, c.vi);
    return `<button type="button" class="ps-rate-color${on ? " is-active" : ""}" data-rate-color="${on ? "None" : c.label}" style="--dot-color:var(--label-${c.label.toLowerCase()})" data-tooltip="${tip}" aria-label="${tip}"></button>`;
  }).join("");
  return (
    `<div class="ps-bottom-rating-bar" data-photo-id="${escapeHtml(photo.id)}">` +
    `<span class="ps-rate-name" data-tooltip="${escapeHtml(photo.file_path ?? photo.file_name)}">${escapeHtml(photo.file_name)}</span><span class="ps-rate-sep"></span>` +
    flagButton(1, "is-pick", t("Pick (P)", "Chọn ảnh (Phím P)")) +
    flagButton(-1, "is-reject", t("Reject (X)", "Loại ảnh (Phím X)")) +
    `<span class="ps-rate-sep"></span>${starButtons}<span class="ps-rate-sep"></span>${colorButtons}</div>`
  );
}

export interface RatingActions {
  setStars?(photo: Photo, stars: number): void;
  setColorLabel?(photo: Photo, label: string): void;
  setPickFlag?(photo: Photo, flag: number): void;
}

/** Binds the pill's buttons: each press goes through the active photo's rating update. */
export function bindRatingPill(host: ParentNode, state: AppState, activePhoto: () => Photo | undefined, actions: RatingActions): void {
  const bar = host.querySelector<HTMLElement>(".ps-bottom-rating-bar");
  if (!bar) return;
  bar.addEventListener("click", (event) => {
    const button = (event.target as Element | null)?.closest?.<HTMLButtonElement>("button");
    const photo = activePhoto();
    if (!button || !photo) return;
    event.stopPropagation();
    if (button.dataset.rateStar !== undefined) {
      const value = asNumber(button.dataset.rateStar) || 0;
      const repeat = state.settings.clearOnRepeat && (asNumber(photo.stars) || 0) === value;
      actions.setStars?.(photo, repeat ? 0 : value);
    } else if (button.dataset.rateColor !== undefined) {
      actions.setColorLabel?.(photo, button.dataset.rateColor || "None");
    } else if (button.dataset.rateFlag !== undefined) {
      const value = Math.max(-1, Math.min(1, Math.trunc(asNumber(button.dataset.rateFlag) || 0)));
      actions.setPickFlag?.(photo, (asNumber(photo.pick_flag) || 0) === value ? 0 : value);
    }
  });
}
