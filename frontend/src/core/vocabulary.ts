// The cull screens' vocabularies, the classifiers that place a photo in them, the cull filter
// state with its predicate, and RAW+JPEG pairing.

import { matchesSubfolders, nfc } from "./paths";
import type { Photo } from "./types";
import { asText } from "./text";

export interface VocabularyEntry {
  id: string;
  color: string | null;
  en: string;
  vi: string;
}

const entry = (id: string, color: string | null, en: string, vi: string): VocabularyEntry => ({ id, color, en, vi });

export const AI_TIERS = [
  entry("best", "#2F8BFF", "Best in scene", "Tốt nhất cảnh"),
  entry("above", "#9CC9EF", "Above average", "Trên trung bình"),
  entry("average", "#B4B4BA", "Average", "Trung bình"),
  entry("below", "#E29C9C", "Below average", "Dưới trung bình"),
  entry("undesirable", "#E0453A", "Undesirable", "Không nên dùng"),
];
export const EYE_STATES = [
  entry("open", "#3FA535", "Eyes open", "Mắt mở"),
  entry("squint", "#E6C619", "Squinting", "Nheo mắt"),
  entry("closed", "#E0453A", "Eyes closed", "Nhắm mắt"),
  entry("none", null, "No faces found", "Không thấy mặt"),
];
export const EXPRESSIONS = [
  entry("big_smile", "#3FA535", "Open smile", "Cười tươi"),
  entry("smile", "#8CC63F", "Closed smile", "Cười mỉm"),
  entry("kiss", "#E66FA8", "Kissing", "Hôn"),
  entry("neutral", "#B4B4BA", "Not smiling", "Không cười"),
  entry("none", null, "No face data", "Chưa có dữ liệu mặt"),
];
export const LOOK_DOWN_STATES = [
  entry("down", "#E6C619", "Someone looking down", "Có người nhìn xuống"),
  entry("level", "#3FA535", "No one looking down", "Không ai nhìn xuống"),
  entry("none", null, "No face data", "Chưa có dữ liệu mặt"),
];
export const SCENE_RATINGS = [
  entry("rated", "#F5C518", "Scenes with star ratings", "Cảnh đã chấm sao"),
  entry("unrated", null, "Scenes without star ratings", "Cảnh chưa chấm sao"),
];
export const EXPOSURE_STATES = [
  entry("proper", "#3FA535", "Proper exposure", "Đúng sáng"),
  entry("over", "#F59E0B", "Overexposed", "Phơi sáng quá mức"),
  entry("under", "#6366F1", "Underexposed", "Thiếu sáng"),
  entry("unknown", null, "Unmeasured", "Chưa đo sáng"),
];
export const FOCUS_ISSUES = [
  entry("sharp", "#3FA535", "In focus", "Nét chuẩn"),
  entry("missed_focus", "#F59E0B", "Missed focus", "Trượt nét (Back/Front)"),
  entry("camera_shake", "#E0453A", "Camera shake", "Rung tay / nhoè chuyển động"),
  entry("soft", "#E6C619", "Soft / Out of focus", "Mờ nhoè toàn khung"),
  entry("unmeasured", "#6B6F75", "Unmeasured", "Chưa đo nét"),
];
export const COLOR_LABEL_ENTRIES = [
  entry("None", null, "No color", "Không màu"),
  entry("Red", "#EF4444", "Red", "Đỏ"),
  entry("Yellow", "#F5C518", "Yellow", "Vàng"),
  entry("Green", "#10B981", "Green", "Xanh lá"),
  entry("Blue", "#3B82F6", "Blue", "Xanh dương"),
  entry("Purple", "#A855F7", "Purple", "Tím"),
];
export const PICK_FLAGS = [
  entry("picked", null, "Picked", "Đã chọn (P)"),
  entry("rejected", null, "Rejected", "Đã loại (X)"),
  entry("unflagged", null, "Unflagged", "Chưa gắn cờ (U)"),
];
export const RAW_JPEG_MODES = [
  entry("all", null, "All files", "Tất cả"),
  entry("preferRaw", null, "Prefer RAW", "Ưu tiên RAW"),
  entry("preferJpg", null, "Prefer JPG", "Ưu tiên JPG"),
  entry("unpaired", null, "Unpaired files", "File lẻ cặp"),
];
export const SORT_ORDERS = [
  entry("scene_rank", null, "AI rank", "Xếp hạng AI"),
  entry("capture", null, "Capture time", "Thời gian chụp"),
  entry("filename", null, "Filename", "Tên file"),
];
export const SCENE_GROUP_MODES = [
  entry("similarity", null, "Similarity", "Tương đồng"),
  entry("time", null, "Time intervals", "Khoảng thời gian"),
];
export const DEFAULT_SCENE_SIMILARITY = 75;
export const DEFAULT_SCENE_TIME_GAP_SEC = 10;
export const SCENE_TIME_GAP_CHOICES = [1, 2, 3, 5, 10, 15, 20, 30, 45, 60, 90, 120, 180, 300, 600];

export interface FilterSection {
  id: string;
  en: string;
  vi: string;
  shownByDefault: boolean;
}
const section = (id: string, en: string, vi: string, shownByDefault = true): FilterSection => ({ id, en, vi, shownByDefault });
export const FILTER_SECTIONS: FilterSection[] = [
  section("ai", "AI Pick", "AI chọn"),
  section("people", "People", "Người"),
  section("focus", "Focus", "Độ nét"),
  section("eyes", "Eyes", "Mắt"),
  section("expression", "Expression", "Biểu cảm"),
  section("lookDown", "Looking down", "Nhìn xuống"),
  section("exposure", "Exposure", "Phơi sáng"),
  section("sceneRating", "Rated scenes", "Cảnh đã chấm"),
  section("flags", "Flags", "Cờ chọn / loại"),
  section("stars", "Stars", "Số sao"),
  section("colors", "Colors", "Màu sắc"),
  section("subfolder", "Subfolder", "Thư mục con"),
  section("rawJpeg", "RAW + JPG", "RAW + JPG"),
  section("camera", "Camera", "Máy ảnh", false),
  section("date", "Capture Date", "Ngày chụp", false),
  section("lens", "Lens", "Ống kính", false),
];

// ---------------------------------------------------------------- classifiers

export function aiTier(p: Photo): string {
  const result = p.distill_result ?? "";
  if (result === "undesirable") return "undesirable";
  const members = p._scene_member_count ?? 2;
  if (result === "best" || (p.distill_rank === 0 && (Boolean(result) || members > 1))) return "best";
  if (result === "unlikely") return "below";
  if (result === "potential") return "above";
  return "average";
}

export function aiTierColor(p: Photo): string {
  return AI_TIERS.find((t) => t.id === aiTier(p))!.color as string;
}

type FaceLike = Record<string, unknown>;

function facesOf(p: Photo): FaceLike[] {
  return Array.isArray(p.faces) ? p.faces : [];
}

export function eyeState(p: Photo): string {
  const faces = facesOf(p).filter((f) => f.eye_status !== "not_in_view");
  if (faces.length === 0) return "none";
  if (faces.some((f) => !f.is_wedding_exempt && (f.is_blink || f.eye_status === "closed" || f.status_color === "red"))) {
    return "closed";
  }
  if (faces.some((f) => f.eye_status === "squint" || f.status_color === "yellow" || f.is_wedding_exempt)) return "squint";
  return "open";
}

function normalizeExpression(value: unknown): string | null {
  switch (value) {
    case "open_smile":
    case "big_smile":
      return "big_smile";
    case "closed_smile":
    case "smile":
      return "smile";
    case "kissing":
    case "kiss":
      return "kiss";
    case "neutral":
      return "neutral";
    default:
      return null;
  }
}

function boxOf(f: FaceLike): [number, number, number, number] {
  if (Array.isArray(f.bbox_norm) && f.bbox_norm.length === 4) return f.bbox_norm.map(Number) as [number, number, number, number];
  return [Number(f.x_norm) || 0, Number(f.y_norm) || 0, Number(f.w_norm) || 0, Number(f.h_norm) || 0];
}

/** The gap between two face boxes in units of the larger face width. */
export function faceGapInWidths(a: FaceLike, b: FaceLike): number {
  const [ax, ay, aw, ah] = boxOf(a);
  const [bx, by, bw, bh] = boxOf(b);
  const gx = Math.max(0, Math.max(ax, bx) - Math.min(ax + aw, bx + bw));
  const gy = Math.max(0, Math.max(ay, by) - Math.min(ay + ah, by + bh));
  return Math.max(gx, gy) / Math.max(aw, bw, 0.000001);
}

export const KISS_DISTANCE = 0.3;

export function expressionSet(p: Photo): Set<string> {
  const set = new Set<string>();
  const faces = facesOf(p);
  for (const f of faces) {
    const e = normalizeExpression(f.expression);
    if (e && e !== "kiss") set.add(e);
    else if (!e && typeof f.smile_score === "number" && Number.isFinite(f.smile_score)) {
      set.add(f.smile_score >= 0.7 ? "big_smile" : f.smile_score >= 0.35 ? "smile" : "neutral");
    }
  }
  const kisses = (f: FaceLike) =>
    normalizeExpression(f.expression) === "kiss" ||
    (typeof f.kiss_score === "number" && f.kiss_score >= 0.25) ||
    asText(f.eye_icon).toLowerCase().includes("kissing");
  const kissScene = faces.some((f, i) => kisses(f) && faces.some((g, j) => j !== i && faceGapInWidths(f, g) <= KISS_DISTANCE));
  if (kissScene) set.add("kiss");
  if (set.size === 0) set.add("none");
  return set;
}

export function lookDownState(p: Photo): string {
  const values = facesOf(p)
    .map((f) => f.looking_down)
    .filter((v) => typeof v === "boolean" || typeof v === "number");
  if (values.length === 0) return "none";
  return values.some((v) => v === true || (typeof v === "number" && v !== 0)) ? "down" : "level";
}

export function ratedScenes(photos: Photo[]): Set<number> {
  const set = new Set<number>();
  for (const p of photos) if ((Number(p.stars) || 0) > 0) set.add(p.burst_group_id ?? 1);
  return set;
}

export function exposureState(p: Photo): string {
  return p.exposure_status === "over" || p.exposure_status === "under" || p.exposure_status === "proper"
    ? p.exposure_status
    : "unknown";
}

export function focusIssue(p: Photo): string {
  const own = String(p.focus_issue ?? "").trim();
  if (["missed_focus", "camera_shake", "soft", "sharp"].includes(own)) return own;
  const green = Number(p.green_sharpness) || 0;
  if (green > 0) return green < 72 ? "soft" : "sharp";
  const score = p.focus_score;
  if (typeof score === "number" && Number.isFinite(score) && score > 0) return score < 6 ? "soft" : "sharp";
  return "unmeasured";
}

export function pickState(p: Photo): string {
  const flag = Number(p.pick_flag) || 0;
  return flag > 0 ? "picked" : flag < 0 ? "rejected" : "unflagged";
}

export function focusLevel(p: Photo): number | null {
  const score = p.focus_score;
  if (typeof score !== "number" || !Number.isFinite(score) || score <= 0) return null;
  return Math.min(10, Math.max(1, Math.round(score)));
}

export function cameraFacet(p: Photo): string {
  const text = [p.camera_make, p.camera_model].filter((s) => s && String(s).trim()).join(" ").trim();
  return text || "—";
}

export function lensFacet(p: Photo): string {
  return String(p.lens_model ?? "").trim() || "—";
}

export function dateFacet(p: Photo): string {
  const t = p.capture_timestamp_ms;
  if (!t || !Number.isFinite(t)) return "—";
  const d = new Date(t);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}`;
}

export function facetCounts(photos: Photo[], facet: (p: Photo) => string): { value: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const p of photos) {
    const v = facet(p);
    counts.set(v, (counts.get(v) ?? 0) + 1);
  }
  return [...counts].map(([value, count]) => ({ value, count })).sort((a, b) => a.value.localeCompare(b.value));
}

// ---------------------------------------------------------------- filters

export interface CullFilters {
  ai: string[];
  aiSuggest: string[];
  people: string[];
  focusLevel: number;
  focusMode: "above" | "below" | "exact";
  focusIncludeUnscored: boolean;
  focusIssues: string[];
  eyes: string[];
  expression: string[];
  lookDown: string[];
  exposure: string[];
  sceneRating: string[];
  flags: string[];
  stars: number[];
  colors: string[];
  subfolder: string[];
  rawJpeg: string[];
  camera: string[];
  lens: string[];
  date: string[];
}

const LIST_FIELDS = [
  "ai",
  "aiSuggest",
  "people",
  "focusIssues",
  "eyes",
  "expression",
  "lookDown",
  "exposure",
  "sceneRating",
  "flags",
  "stars",
  "colors",
  "subfolder",
  "rawJpeg",
  "camera",
  "lens",
  "date",
] as const;

export function defaultCullFilters(): CullFilters {
  return {
    ai: [],
    aiSuggest: [],
    people: [],
    focusLevel: 0,
    focusMode: "above",
    focusIncludeUnscored: false,
    focusIssues: [],
    eyes: [],
    expression: [],
    lookDown: [],
    exposure: [],
    sceneRating: [],
    flags: [],
    stars: [],
    colors: [],
    subfolder: [],
    rawJpeg: [],
    camera: [],
    lens: [],
    date: [],
  };
}

export function hasActiveFilters(filters: CullFilters, clientCodes?: string[] | null): boolean {
  if (clientCodes && clientCodes.length > 0) return true;
  if ((filters.focusLevel ?? 0) > 0) return true;
  return LIST_FIELDS.some((field) => Array.isArray(filters[field]) && filters[field].length > 0);
}

export function clearFilterSection(filters: CullFilters, sectionId: string): void {
  if (sectionId === "focus") {
    filters.focusLevel = 0;
    filters.focusMode = "above";
    filters.focusIncludeUnscored = false;
    filters.focusIssues = [];
    return;
  }
  const field = sectionId === "flags" ? "flags" : sectionId === "colors" ? "colors" : sectionId;
  if ((LIST_FIELDS as readonly string[]).includes(field)) (filters as unknown as Record<string, unknown[]>)[field] = [];
}

export type PartnerMap = Map<string, Photo>;

function isJpeg(p: Photo): boolean {
  if (p.is_raw) return false;
  const ext = String(p.ext || (p.file_name ?? "").split(".").pop() || "").toLowerCase();
  return ext === "jpg" || ext === "jpeg";
}

function pairKey(p: Photo): string {
  const path = String(p.file_path ?? "");
  const slash = path.lastIndexOf("/");
  const folder = slash < 0 ? "" : path.slice(0, slash);
  const name = String(p.file_name ?? "");
  const dot = name.lastIndexOf(".");
  const stem = p.stem || (dot > 0 ? name.slice(0, dot) : name);
  return nfc(`${folder}\u0000${stem}`).toLowerCase();
}

const partnerCache = new WeakMap<Photo[], { length: number; map: PartnerMap }>();

/** Map from photo id to its RAW or JPEG partner. */
export function rawJpegPartners(photos: Photo[]): PartnerMap {
  const cached = partnerCache.get(photos);
  if (cached && cached.length === photos.length) return cached.map;
  const groups = new Map<string, { raws: Photo[]; jpegs: Photo[] }>();
  for (const p of photos) {
    const raw = Boolean(p.is_raw);
    if (!raw && !isJpeg(p)) continue;
    const key = pairKey(p);
    const group = groups.get(key) ?? { raws: [], jpegs: [] };
    (raw ? group.raws : group.jpegs).push(p);
    groups.set(key, group);
  }
  const map: PartnerMap = new Map();
  for (const { raws, jpegs } of groups.values()) {
    const [raw] = raws;
    const [jpeg] = jpegs;
    if (raw && jpeg && raws.length === 1 && jpegs.length === 1) {
      map.set(raw.id, jpeg);
      map.set(jpeg.id, raw);
    }
  }
  partnerCache.set(photos, { length: photos.length, map });
  return map;
}

export function hasLocalPhotos(photos: Photo[]): boolean {
  return photos.length > 0 && !photos.some((p) => p.engine_asset_id);
}

export function passesRawJpeg(p: Photo, mode: string | undefined, partners: PartnerMap | null | undefined): boolean {
  if (!mode || mode === "all" || !partners) return true;
  const partner = partners.get(p.id);
  if (mode === "unpaired") return !partner && (Boolean(p.is_raw) || isJpeg(p));
  if (!partner) return true;
  if (mode === "preferRaw") return Boolean(p.is_raw);
  if (mode === "preferJpg") return !p.is_raw;
  return true;
}

export function withPartners(photos: Photo[], partners: PartnerMap): Photo[] {
  const out: Photo[] = [];
  const seen = new Set<string>();
  for (const p of photos) {
    if (!seen.has(p.id)) {
      seen.add(p.id);
      out.push(p);
    }
    const partner = partners.get(p.id);
    if (partner && !seen.has(partner.id)) {
      seen.add(partner.id);
      out.push(partner);
    }
  }
  return out;
}

export function onePerPair(photos: Photo[], partners: PartnerMap): Photo[] {
  const given = new Set(photos.map((p) => p.id));
  const handled = new Set<string>();
  const out: Photo[] = [];
  for (const p of photos) {
    if (handled.has(p.id)) continue;
    const partner = partners.get(p.id);
    if (!partner) {
      handled.add(p.id);
      out.push(p);
      continue;
    }
    handled.add(p.id);
    handled.add(partner.id);
    const manual = [p, partner].find((q) => q.rating_source === "manual");
    if (manual) out.push(manual);
    else if (given.has(partner.id) && !p.is_raw) out.push(partner);
    else out.push(p);
  }
  return out;
}

export type PeopleIndex = Map<string, Set<string>>;

/** Whether a photo passes every active filter; the first failing test rejects it. */
export function photoPassesFilters(
  p: Photo,
  f: CullFilters,
  peopleIndex: PeopleIndex | null | undefined,
  rated: Set<number> | null | undefined,
  scopeRoot: string,
  partners: PartnerMap | null | undefined,
): boolean {
  const has = <T>(list: T[] | undefined): list is T[] => Array.isArray(list) && list.length > 0;
  if (has(f.rawJpeg) && !passesRawJpeg(p, f.rawJpeg[0], partners)) return false;
  if (has(f.subfolder) && !matchesSubfolders(p, f.subfolder, scopeRoot)) return false;
  if (has(f.sceneRating) && rated) {
    const state = rated.has(p.burst_group_id ?? 1) ? "rated" : "unrated";
    if (!f.sceneRating.includes(state)) return false;
  }
  if (has(f.ai) && !f.ai.includes(aiTier(p))) return false;
  if (has(f.aiSuggest) && !f.aiSuggest.includes(p.ai_suggestion?.tier ?? "none")) return false;
  if (has(f.people) && peopleIndex) {
    const asset = p.engine_asset_id;
    if (!asset || !f.people.some((person) => peopleIndex.get(person)?.has(asset))) return false;
  }
  if ((f.focusLevel ?? 0) > 0) {
    const level = focusLevel(p);
    if (level === null) {
      if (!f.focusIncludeUnscored) return false;
    } else if (f.focusMode === "below" ? level > f.focusLevel : f.focusMode === "exact" ? level !== f.focusLevel : level < f.focusLevel) {
      return false;
    }
  }
  if (has(f.focusIssues) && !f.focusIssues.includes(focusIssue(p))) return false;
  if (has(f.eyes) && !f.eyes.includes(eyeState(p))) return false;
  if (has(f.expression)) {
    const set = expressionSet(p);
    if (!f.expression.some((e) => set.has(e))) return false;
  }
  if (has(f.lookDown) && !f.lookDown.includes(lookDownState(p))) return false;
  if (has(f.exposure) && !f.exposure.includes(exposureState(p))) return false;
  if (has(f.flags) && !f.flags.includes(pickState(p))) return false;
  if (has(f.stars) && !f.stars.includes(Number(p.stars) || 0)) return false;
  if (has(f.colors) && !f.colors.includes(p.color_label || "None")) return false;
  if (has(f.camera) && !f.camera.includes(cameraFacet(p))) return false;
  if (has(f.lens) && !f.lens.includes(lensFacet(p))) return false;
  if (has(f.date) && !f.date.includes(dateFacet(p))) return false;
  return true;
}
