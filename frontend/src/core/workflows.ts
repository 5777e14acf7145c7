// Export workflows: the record, the step catalogue with its defaults, how the list is stored,
// the filter step, rename previews, step summaries, and how a workflow and a photo list
// become the run configuration the desktop receives, with the warnings that block a run.

import { lastSegment } from "./paths";
import { KEYS, readStoredJson } from "./storage";
import { fill, errorMessage, sanitizeColorLabel, storedUiLang, asText } from "./text";
import { COLOR_LABEL_ENTRIES } from "./vocabulary";
import type { Photo } from "./types";

export type StepType =
  | "filter"
  | "extract_jpeg"
  | "convert"
  | "resize"
  | "sharpen"
  | "watermark"
  | "culling_metadata"
  | "exif_iptc"
  | "rename"
  | "folder"
  | "open_app"
  | "trash";

export type StepGroup = "logic" | "processing" | "metadata" | "file" | "destination";

export interface WorkflowStep {
  id: string;
  type: StepType;
  params: Record<string, unknown>;
}

export interface Workflow {
  id: string;
  name: string;
  group: string;
  steps: WorkflowStep[];
}

/** The export workspace's editing and run state; `confirmBeforeRun` is on at each launch and never stored. */
export interface WorkflowUi {
  /** The selected step's id, or "source" for the input source. */
  selectedStepId: string;
  /** The connector whose add menu is open. */
  addMenuAt: number | null;
  confirmBeforeRun: boolean;
  running: boolean;
  cancelling: boolean;
  progressDone: number;
  progressTotal: number;
}

export function initialWorkflowUi(): WorkflowUi {
  return { selectedStepId: "source", addMenuAt: null, confirmBeforeRun: true, running: false, cancelling: false, progressDone: 0, progressTotal: 0 };
}

export interface StepKind {
  type: StepType;
  group: StepGroup;
  en: string;
  vi: string;
  defaults: Record<string, unknown>;
}

/** The step types in their order, which is also the order of the steps in a workflow. */
export const STEP_CATALOGUE: StepKind[] = [
  { type: "filter", group: "logic", en: "Filter items", vi: "Lọc ảnh", defaults: { min_stars: 0, colors: [] } },
  { type: "extract_jpeg", group: "processing", en: "Extract embedded JPEG", vi: "Trích JPEG nhúng", defaults: {} },
  {
    type: "convert",
    group: "processing",
    en: "Convert image",
    vi: "Chuyển đổi ảnh",
    defaults: {
      format: "JPEG",
      color_space: "sRGB",
      quality: 95,
      bit_depth: 8,
      tiff_compression: "lzw",
      limit_kb: 0,
      metadata_mode: "all",
      remove_location: false,
      include_partners: false,
    },
  },
  { type: "resize", group: "processing", en: "Resize image", vi: "Đổi kích thước", defaults: { mode: "long_edge", value: 4096, dont_enlarge: true, ppi: 300 } },
  { type: "sharpen", group: "processing", en: "Output sharpening", vi: "Làm nét khi xuất", defaults: { target: "screen", amount: "standard" } },
  { type: "watermark", group: "processing", en: "Watermark", vi: "Watermark", defaults: { text: "© Tavo Raw", position: "bottom_right", opacity: 0.75, scale: 1 } },
  { type: "culling_metadata", group: "metadata", en: "Set culling metadata", vi: "Ghi metadata lọc ảnh", defaults: { write_ratings: true, write_color: false } },
  { type: "exif_iptc", group: "metadata", en: "Apply EXIF corrections & IPTC", vi: "Áp sửa EXIF & IPTC", defaults: {} },
  { type: "rename", group: "file", en: "Rename", vi: "Đổi tên", defaults: { pattern: "{YY}{MM}{DD}-{project}-{seq}", seq_start: 1, seq_digits: 4 } },
  { type: "folder", group: "destination", en: "Folder", vi: "Thư mục", defaults: { mode: "subfolder", subfolder: "01_Anh_Xuat", path: "" } },
  { type: "open_app", group: "destination", en: "Open in app", vi: "Mở trong app", defaults: { app: "lightroom" } },
  { type: "trash", group: "destination", en: "Trash folder", vi: "Thùng rác", defaults: {} },
];

export const STEP_GROUPS: { id: StepGroup; en: string; vi: string }[] = [
  { id: "logic", en: "Logic", vi: "Logic" },
  { id: "processing", en: "Processing", vi: "Xử lý" },
  { id: "metadata", en: "Metadata", vi: "Metadata" },
  { id: "file", en: "File operations", vi: "Thao tác tệp" },
  { id: "destination", en: "Destinations", vi: "Đích" },
];

export const FORMATS = ["JPEG", "HEIC", "TIFF", "PNG", "ORIGINAL"];
export const COLOR_SPACES: { id: string; name: string }[] = [
  { id: "sRGB", name: "sRGB" },
  { id: "Display P3", name: "Display P3" },
  { id: "Adobe RGB", name: "Adobe RGB (1998)" },
  { id: "ProPhoto RGB", name: "ProPhoto RGB" },
];
export const METADATA_MODES = ["all", "all_except_camera", "copyright_contact", "copyright", "none"];

export interface ResizeMode {
  id: string;
  min: number;
  max: number;
  step: number;
  unit: string;
  en: string;
  vi: string;
}

export const RESIZE_MODES: [ResizeMode, ...ResizeMode[]] = [
  { id: "long_edge", min: 512, max: 12000, step: 1, unit: " px", en: "Long edge", vi: "Cạnh dài" },
  { id: "short_edge", min: 256, max: 12000, step: 1, unit: " px", en: "Short edge", vi: "Cạnh ngắn" },
  { id: "width", min: 256, max: 12000, step: 1, unit: " px", en: "Width", vi: "Chiều rộng" },
  { id: "height", min: 256, max: 12000, step: 1, unit: " px", en: "Height", vi: "Chiều cao" },
  { id: "megapixels", min: 0.5, max: 100, step: 0.5, unit: " MP", en: "Megapixels", vi: "Megapixel" },
  { id: "percent", min: 5, max: 200, step: 1, unit: "%", en: "Percentage", vi: "Phần trăm" },
];

interface Choice {
  id: string;
  en: string;
  vi: string;
}

export const SHARPEN_TARGETS: [Choice, Choice, Choice] = [
  { id: "screen", en: "Screen", vi: "Màn hình" },
  { id: "matte", en: "Matte paper", vi: "Giấy mờ" },
  { id: "glossy", en: "Glossy paper", vi: "Giấy bóng" },
];
export const SHARPEN_AMOUNTS: [Choice, Choice, Choice] = [
  { id: "low", en: "Low", vi: "Nhẹ" },
  { id: "standard", en: "Standard", vi: "Vừa" },
  { id: "high", en: "High", vi: "Mạnh" },
];
export const WATERMARK_POSITIONS = ["bottom_right", "bottom_left", "top_right", "top_left", "center"];
export const APPS = [
  { id: "lightroom", name: "Lightroom Classic" },
  { id: "photoshop", name: "Adobe Photoshop" },
  { id: "tavo_retouch", name: "Tavo Retouch" },
];
export const RENAME_TOKENS = ["{YYYY}", "{YY}", "{MM}", "{DD}", "{project}", "{seq}", "{stem}"];

/** Warnings that stop a run; the other two are only shown. */
export const BLOCKING_WARNINGS = ["no_destination", "no_folder", "empty_folder", "empty_xmp_step"];

export type WorkflowWarning =
  | "empty_folder"
  | "empty_xmp_step"
  | "no_folder"
  | "no_destination"
  | "extract_ignores_processing"
  | "original_ignores_processing";

const pick = (lang: string, en: string, vi: string) => (lang === "en" ? en : vi);

export function stepKind(type: unknown): StepKind | undefined {
  return STEP_CATALOGUE.find((k) => k.type === type);
}

export function stepName(type: StepType, lang: string): string {
  const kind = stepKind(type);
  return kind ? pick(lang, kind.en, kind.vi) : String(type);
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function deepCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

/** "wf_" + the time in base 36 + "_" + 5 random base-36 characters. */
export function newWorkflowId(now = Date.now()): string {
  let tail = "";
  for (let i = 0; i < 5; i++) tail += Math.floor(Math.random() * 36).toString(36);
  return `wf_${now.toString(36)}_${tail}`;
}

export function newWorkflowStep(type: StepType): WorkflowStep {
  return { id: newWorkflowId(), type, params: deepCopy(stepKind(type)?.defaults ?? {}) };
}

export function newWorkflow(name: string, group = "", steps: WorkflowStep[] = []): Workflow {
  return { id: newWorkflowId(), name, group, steps };
}

/** Orders steps as the catalogue does. */
export function sortSteps(steps: WorkflowStep[]): WorkflowStep[] {
  const rank = (s: WorkflowStep) => STEP_CATALOGUE.findIndex((k) => k.type === s.type);
  return [...steps].sort((a, b) => rank(a) - rank(b));
}

/** The catalogue defaults with the step's own parameters over them; an older resize form is read as mode "long_edge". */
export function effectiveParams(step: Pick<WorkflowStep, "type" | "params">): Record<string, unknown> {
  const own = isPlainObject(step.params) ? step.params : {};
  const out: Record<string, unknown> = { ...deepCopy(stepKind(step.type)?.defaults ?? {}), ...own };
  if (step.type === "resize" && "long_edge" in own) {
    if (!("mode" in own)) {
      const edge = own.long_edge;
      out.mode = "long_edge";
      out.value = typeof edge === "number" && Number.isFinite(edge) ? edge : 4096;
    }
    delete out.long_edge;
  }
  return out;
}

export function builtInWorkflows(lang: string): Workflow[] {
  const step = (type: StepType, params: Record<string, unknown>): WorkflowStep => {
    const s = newWorkflowStep(type);
    Object.assign(s.params, params);
    return s;
  };
  return [
    newWorkflow(pick(lang, "Copy originals + .XMP", "Chép file gốc + .XMP"), "", [
      step("convert", { format: "ORIGINAL", include_partners: false }),
      step("culling_metadata", { write_ratings: true, write_color: false }),
      step("folder", { subfolder: "01_Anh_Chon" }),
    ]),
    newWorkflow(pick(lang, "Open in Lightroom Classic", "Mở trong Lightroom Classic"), "", [
      step("culling_metadata", { write_ratings: true, write_color: false }),
      step("open_app", { app: "lightroom" }),
    ]),
  ];
}

function readWorkflow(value: unknown): Workflow | null {
  if (!isPlainObject(value)) return null;
  const steps: WorkflowStep[] = [];
  for (const raw of Array.isArray(value.steps) ? value.steps : []) {
    if (!isPlainObject(raw) || !stepKind(raw.type)) continue;
    const type = raw.type as StepType;
    steps.push({
      id: typeof raw.id === "string" && raw.id ? raw.id : newWorkflowId(),
      type,
      params: effectiveParams({ type, params: isPlainObject(raw.params) ? raw.params : {} }),
    });
  }
  return {
    id: typeof value.id === "string" && value.id ? value.id : newWorkflowId(),
    name: typeof value.name === "string" ? value.name : "",
    group: typeof value.group === "string" ? value.group : "",
    steps,
  };
}

/** The stored workflows, or the built-in ones when none are stored or the list cannot be read. */
export function loadWorkflows(lang: string): Workflow[] {
  const stored = readStoredJson<unknown>(KEYS.workflows, null);
  if (Array.isArray(stored) && stored.length > 0) {
    const list = stored.map(readWorkflow).filter((w): w is Workflow => w !== null);
    if (list.length > 0) return list;
  }
  return builtInWorkflows(lang);
}

/** Stores the whole list; throws the text to show when the store refuses it. */
export function saveWorkflows(list: Workflow[], lang: string = storedUiLang()): void {
  try {
    const storage = globalThis.localStorage;
    if (!storage) throw new Error("localStorage is unavailable");
    storage.setItem(KEYS.workflows, JSON.stringify(list));
  } catch (error) {
    throw new Error(
      fill(pick(lang, "Could not save the workflows (app storage is full?): {error}", "Không lưu được workflow (bộ nhớ của app có thể đã đầy): {error}"), {
        error: errorMessage(error),
      }),
    );
  }
}

function findStep(workflow: Workflow, type: StepType): Record<string, unknown> | null {
  const step = workflow.steps.find((s) => s.type === type);
  return step ? effectiveParams(step) : null;
}

/** The photos that the filter step lets through (all of them without one). */
export function applyWorkflowFilter<T extends Pick<Photo, "stars" | "color_label">>(workflow: Workflow, photos: T[]): T[] {
  const filter = findStep(workflow, "filter");
  if (!filter) return photos;
  const minStars = Number(filter.min_stars) || 0;
  const colors = (Array.isArray(filter.colors) ? filter.colors : []).map(sanitizeColorLabel);
  return photos.filter((p) => (Number(p.stars) || 0) >= minStars && (colors.length === 0 || colors.includes(sanitizeColorLabel(p.color_label))));
}

/** The sequence start: a finite number of at least 0, rounded (an empty value does not count), else 1. */
export function seqStartOf(value: unknown): number {
  if (typeof value !== "number" && !(typeof value === "string" && value.trim() !== "")) return 1;
  const n = Number(value);
  return Number.isFinite(n) && n >= 0 ? Math.round(n) : 1;
}

/** The sequence digits, rounded and kept within 1 and 8; 4 when absent. */
export function seqDigitsOf(value: unknown): number {
  if (typeof value !== "number" && !(typeof value === "string" && value.trim() !== "")) return 4;
  const n = Number(value);
  if (!Number.isFinite(n)) return 4;
  return Math.min(8, Math.max(1, Math.round(n)));
}

const stripExt = (pattern: string) => pattern.replace(/\.?\{ext\}$/i, "");

function stemOf(photo: Pick<Photo, "stem" | "file_name">): string {
  if (photo.stem) return photo.stem;
  const name = photo.file_name ?? "";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/** The output file name (without extension) of the photo at index in the run. */
export function renderRenamePattern(
  pattern: string,
  photo: Pick<Photo, "stem" | "file_name" | "capture_timestamp_ms" | "capture_time_ms">,
  index: number,
  folder: string,
  start: unknown,
  digits: unknown,
): string {
  const ms = Number(photo.capture_timestamp_ms || photo.capture_time_ms || 0);
  const date = ms && Number.isFinite(ms) ? new Date(ms) : null;
  const valid = date !== null && !Number.isNaN(date.getTime());
  const two = (n: number) => String(n).padStart(2, "0");
  const year = valid ? String(date.getUTCFullYear()) : "";
  const values: Record<string, string> = {
    stem: stemOf(photo),
    index: String(index + 1).padStart(3, "0"),
    seq: String(seqStartOf(start) + index).padStart(seqDigitsOf(digits), "0"),
    YYYY: year,
    YY: year.slice(-2),
    MM: valid ? two(date.getUTCMonth() + 1) : "",
    DD: valid ? two(date.getUTCDate()) : "",
    project: lastSegment(folder),
  };
  return stripExt(String(pattern ?? "")).replace(/\{(stem|index|seq|YYYY|YY|MM|DD|project)\}/g, (_, token: string) => values[token] ?? "");
}

export interface WorkflowConfigOptions {
  /** A photo's saved metadata edits, or null. */
  edits?: (photo: Photo) => unknown;
  autoWriteRatings?: boolean;
  autoWriteColor?: boolean;
}

export interface WorkflowRunConfig {
  workflow_name: string;
  photo_paths: string[];
  photo_order: string[];
  picks_only: boolean;
  min_stars: number;
  color_filter: string;
  quick_bin: number;
  copy_to_subfolder: string;
  dest_folder: string;
  target_app: string;
  format: string;
  quality: number;
  color_space: string;
  bit_depth: number;
  max_long_edge_px: number;
  resize_mode: string;
  resize_value: number;
  dont_enlarge: boolean;
  ppi: number;
  sharpen_for: string;
  sharpen_amount: string;
  metadata_mode: string;
  remove_location: boolean;
  tiff_compression: string;
  limit_file_size_kb: number;
  watermark_enabled: boolean;
  watermark_text: string;
  watermark_position: string;
  watermark_opacity: number;
  watermark_scale: number;
  extract_embedded_jpeg: boolean;
  rename_pattern: string;
  rename_seq_start: number;
  rename_seq_digits: number;
  write_xmp_sidecar: boolean;
  write_xmp_ratings: boolean;
  write_xmp_color: boolean;
  move_sources_to_trash_folder: boolean;
  move_rejected_to_trash_folder: boolean;
  metadata_edits: Record<string, unknown>;
  write_metadata_edits_to_sidecars: boolean;
  include_raw_jpeg_partners: boolean;
  [key: string]: unknown;
}

const text = (v: unknown, fallback = "") => (typeof v === "string" && v ? v : fallback);
const rounded = (v: unknown) => {
  const n = Math.round(Number(v));
  return Number.isFinite(n) ? n : 0;
};
const finiteOr = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

/** The configuration the desktop runs, and the warnings about it. */
export function buildWorkflowConfig(
  workflow: Workflow,
  photos: Photo[],
  options: WorkflowConfigOptions = {},
): { config: WorkflowRunConfig; warnings: WorkflowWarning[] } {
  const extract = findStep(workflow, "extract_jpeg");
  const convert = findStep(workflow, "convert");
  const resize = findStep(workflow, "resize");
  const sharpen = findStep(workflow, "sharpen");
  const watermark = findStep(workflow, "watermark");
  const culling = findStep(workflow, "culling_metadata");
  const exif = findStep(workflow, "exif_iptc");
  const rename = findStep(workflow, "rename");
  const folder = findStep(workflow, "folder");
  const openApp = findStep(workflow, "open_app");
  const trash = findStep(workflow, "trash");
  const warnings: WorkflowWarning[] = [];

  const paths = photos.map((p) => (typeof p.file_path === "string" ? p.file_path : "")).filter((p) => p.length > 0);
  const format = convert ? text(convert.format, "JPEG") : openApp && !resize && !watermark && !sharpen ? "ORIGINAL" : "JPEG";
  const original = format === "ORIGINAL";

  let copyTo = "";
  let dest = "";
  let target = "none";
  if (folder) {
    if (folder.mode === "path") {
      dest = asText(folder.path).trim();
      if (!dest) warnings.push("empty_folder");
    } else {
      copyTo = asText(folder.subfolder).trim();
      if (!copyTo) warnings.push("empty_folder");
    }
    target = "export_folder";
  }
  if (culling && culling.write_ratings === false) warnings.push("empty_xmp_step");
  if (openApp) target = text(openApp.app, "lightroom");
  if ((convert || resize || watermark || sharpen || extract || rename || folder) && !folder && !openApp) warnings.push("no_folder");
  if (!workflowHasDestination(workflow)) warnings.push("no_destination");
  if (extract && (convert || watermark || resize || sharpen)) warnings.push("extract_ignores_processing");
  else if (!extract && original && (watermark || resize || sharpen)) warnings.push("original_ignores_processing");

  const resizeMode = resize ? text(resize.mode, "long_edge") : "long_edge";
  const edits: Record<string, unknown> = {};
  if (options.edits) {
    for (const p of photos) {
      if (typeof p.file_path !== "string" || !p.file_path) continue;
      const e = options.edits(p);
      if (e !== null && e !== undefined) edits[p.file_path] = e;
    }
  }
  const xmp = culling ? culling.write_ratings !== false : Boolean(options.autoWriteRatings);

  const config: WorkflowRunConfig = {
    workflow_name: workflow.name,
    photo_paths: paths,
    photo_order: [...paths],
    picks_only: false,
    min_stars: 0,
    color_filter: "all",
    quick_bin: 0,
    copy_to_subfolder: copyTo,
    dest_folder: dest,
    target_app: target,
    format,
    quality: (convert && rounded(convert.quality)) || 95,
    color_space: convert ? text(convert.color_space, "sRGB") : "sRGB",
    bit_depth: (format === "PNG" || format === "TIFF") && Number(convert?.bit_depth) === 16 ? 16 : 8,
    max_long_edge_px: resize && resizeMode === "long_edge" ? Math.max(0, rounded(resize.value)) : 0,
    resize_mode: resizeMode,
    resize_value: resize && resizeMode !== "long_edge" ? finiteOr(Number(resize.value), 0) : 0,
    dont_enlarge: resize ? resize.dont_enlarge !== false : true,
    ppi: (resize && rounded(resize.ppi)) || 300,
    sharpen_for: sharpen ? text(sharpen.target, "screen") : "none",
    sharpen_amount: sharpen ? text(sharpen.amount, "standard") : "standard",
    metadata_mode: original ? "all" : text(convert?.metadata_mode, "all"),
    remove_location: original ? false : Boolean(convert?.remove_location),
    tiff_compression: convert ? text(convert.tiff_compression, "none") : "none",
    limit_file_size_kb: format === "JPEG" || format === "HEIC" ? Math.max(0, rounded(convert?.limit_kb)) : 0,
    watermark_enabled: Boolean(watermark),
    watermark_text: watermark ? asText(watermark.text) : "",
    watermark_position: watermark ? text(watermark.position, "bottom_right") : "bottom_right",
    watermark_opacity: watermark ? finiteOr(Number(watermark.opacity), 0.75) : 0.75,
    watermark_scale: watermark ? finiteOr(Number(watermark.scale), 1) : 1,
    extract_embedded_jpeg: Boolean(extract),
    rename_pattern: rename ? stripExt(asText(rename.pattern)) : "",
    rename_seq_start: seqStartOf(rename?.seq_start),
    rename_seq_digits: seqDigitsOf(rename?.seq_digits),
    write_xmp_sidecar: xmp,
    write_xmp_ratings: xmp,
    write_xmp_color: false,
    move_sources_to_trash_folder: Boolean(trash),
    move_rejected_to_trash_folder: false,
    metadata_edits: edits,
    write_metadata_edits_to_sidecars: Boolean(exif),
    include_raw_jpeg_partners: original && Boolean(convert?.include_partners),
  };
  return { config, warnings };
}

export function workflowHasDestination(workflow: Workflow): boolean {
  return workflow.steps.some((s) => ["folder", "open_app", "trash", "culling_metadata", "exif_iptc"].includes(s.type));
}

export function isBlockingWarning(warning: string): boolean {
  return BLOCKING_WARNINGS.includes(warning);
}

function colorName(label: string, lang: string): string {
  const entry = COLOR_LABEL_ENTRIES.find((e) => e.id === label);
  return entry ? pick(lang, entry.en, entry.vi) : label;
}

/** The one-line summary under a step. */
export function describeWorkflowStep(step: Pick<WorkflowStep, "type" | "params">, lang: string): string {
  const p = effectiveParams(step);
  const t = (en: string, vi: string) => pick(lang, en, vi);
  switch (step.type) {
    case "filter": {
      const parts: string[] = [];
      const min = Number(p.min_stars) || 0;
      if (min !== 0) parts.push(`≥ ${min}★`);
      const colors = (Array.isArray(p.colors) ? p.colors : []).map(sanitizeColorLabel).filter((c) => c !== "None");
      if (colors.length) parts.push(colors.map((c) => colorName(c, lang)).join(", "));
      return parts.length ? parts.join(" · ") : t("All photos", "Tất cả ảnh");
    }
    case "convert": {
      const format = text(p.format, "JPEG");
      if (format === "ORIGINAL") return t("Original file, unchanged", "File gốc, giữ nguyên");
      const space = COLOR_SPACES.find((c) => c.id === p.color_space)?.name ?? text(p.color_space, "sRGB");
      const parts = [format, space];
      if (format === "JPEG" || format === "HEIC") {
        const limit = rounded(p.limit_kb);
        parts.push(limit > 0 ? `≤ ${limit} KB` : `${rounded(p.quality) || 95}%`);
      } else {
        parts.push(`${Number(p.bit_depth) === 16 ? 16 : 8}-bit`);
      }
      return parts.join(" · ");
    }
    case "resize": {
      const mode = RESIZE_MODES.find((m) => m.id === p.mode) ?? RESIZE_MODES[0];
      return `${t(mode.en, mode.vi)} ${asText(p.value)}${mode.unit} · ${asText(p.ppi)} ppi`;
    }
    case "sharpen": {
      const target = SHARPEN_TARGETS.find((s) => s.id === p.target) ?? SHARPEN_TARGETS[0];
      const amount = SHARPEN_AMOUNTS.find((s) => s.id === p.amount) ?? SHARPEN_AMOUNTS[1];
      return `${t(target.en, target.vi)} · ${t(amount.en, amount.vi)}`;
    }
    case "watermark":
      return `${asText(p.text) || "—"} · ${Math.round((Number(p.opacity) || 0) * 100)}%`;
    case "rename":
      return asText(p.pattern);
    case "folder": {
      if (p.mode === "path") return asText(p.path).trim() || t("Choose a folder", "Chưa chọn thư mục");
      const sub = asText(p.subfolder).trim();
      return sub ? `…/${sub}` : t("Enter subfolder name", "Chưa nhập tên thư mục con");
    }
    case "open_app":
      return p.app === "photoshop" ? "Adobe Photoshop" : p.app === "tavo_retouch" ? "Tavo Retouch" : "Lightroom Classic";
    case "trash":
      return "…/_Thung_Rac";
    case "culling_metadata":
      return p.write_ratings === false ? t("Nothing selected (.xmp)", "Chưa chọn mục nào (.xmp)") : t("Stars & color labels → .xmp", "Sao & nhãn màu → .xmp");
    case "exif_iptc":
      return t("Saved EXIF corrections & IPTC → .xmp", "Sửa EXIF & IPTC đã lưu → .xmp");
    case "extract_jpeg":
      return t("Camera JPEG, no re-render", "JPEG của máy ảnh, không render lại");
  }
  return "";
}

/** The warning lines of a workflow, each once. */
export function workflowWarningTexts(workflow: Workflow, warnings: string[], lang: string): string[] {
  const t = (en: string, vi: string) => pick(lang, en, vi);
  const skipped = (withConvert: boolean) => {
    const order: StepType[] = withConvert ? ["convert", "resize", "watermark", "sharpen"] : ["resize", "watermark", "sharpen"];
    const names = order.filter((type) => workflow.steps.some((s) => s.type === type)).map((type) => stepName(type, lang));
    return names.length ? names.join(", ") : t("processing steps", "các bước xử lý");
  };
  const lines: string[] = [];
  for (const w of warnings) {
    let line = "";
    if (w === "extract_ignores_processing" || w === "original_ignores_processing") {
      line = fill(t("Files are copied untouched, not rendered: {steps} will be skipped.", "Tệp gốc được chép nguyên, không render lại: bỏ qua {steps}."), {
        steps: skipped(w === "extract_ignores_processing"),
      });
    } else if (w === "empty_folder") {
      line = t(
        "Folder step is empty: enter a subfolder name or choose an output folder.",
        "Bước Thư mục đang để trống: hãy nhập tên thư mục con hoặc chọn thư mục lưu.",
      );
    } else if (w === "empty_xmp_step") {
      line = t(
        "Set culling metadata has no options checked: enable Stars & color labels.",
        "Bước Ghi metadata lọc ảnh chưa chọn mục nào: hãy bật Sao & nhãn màu.",
      );
    } else if (w === "no_folder") {
      line = t(
        "Processed files have no output destination: add a Folder or Open in app step.",
        "Ảnh qua bước xử lý chưa có nơi lưu: hãy thêm bước Thư mục hoặc Mở trong app.",
      );
    } else if (w === "no_destination") {
      line = t(
        "No destination: add a Folder, Open in app, Set culling metadata, or Trash step.",
        "Chưa có đích: thêm bước Thư mục, Mở trong app, Ghi metadata hoặc Thùng rác.",
      );
    }
    if (line && !lines.includes(line)) lines.push(line);
  }
  return lines;
}
