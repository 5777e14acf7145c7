// The metadata editor of the cull workspace's right-hand panel: a photo's file and camera
// information, and corrections kept beside the photo without touching its file (a capture time
// shift, GPS, camera and lens values, a comment, IPTC captions). Corrections are kept per folder
// by the desktop (or, outside it, in local storage), take effect at once in the photo list, go
// into the sidecars with the ratings, and are read back from them.

import { isDesktopShell } from "../engine/bridge";
import { loadFolderMetadataEdits, readPhotoExifDetails, saveFolderMetadataEdits } from "../engine/commands";
import { pathKey } from "../core/paths";
import { groupBaseScenes, regroupScenes } from "../core/scenes";
import type { AppState, ChangeListener } from "../core/state";
import { KEYS } from "../core/storage";
import { asNumber, asText, errorMessage, escapeHtml, fill } from "../core/text";
import type { Photo } from "../core/types";
import "./dialogs.css";

// ---------------------------------------------------------------- the edits record

export type DateOffset = Partial<Record<OffsetPart, number>>;
export type PhotoMetadataEdits = Record<string, unknown>;
export type FolderMetadataEdits = Record<string, PhotoMetadataEdits>;

export const OFFSET_PARTS = ["years", "months", "days", "hours", "minutes", "seconds"] as const;
export type OffsetPart = (typeof OFFSET_PARTS)[number];
export const OFFSET_LIMIT = 100000;

export const EXIF_FIELDS = [
  "date_offset",
  "gps_lat",
  "gps_lon",
  "make",
  "model",
  "lens_make",
  "lens_model",
  "iso",
  "aperture",
  "shutter",
  "focal_mm",
  "comment",
] as const;
export const IPTC_FIELDS = ["title", "caption", "keywords", "creator", "copyright"] as const;
export type MetadataGroup = "exif" | "iptc";

export function groupFields(group: MetadataGroup): readonly string[] {
  return group === "exif" ? EXIF_FIELDS : IPTC_FIELDS;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function deepCopy<T>(value: T): T {
  return value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T);
}

/** Whether an offset has some part that is not zero. */
export function hasOffset(offset: unknown): offset is DateOffset {
  if (!isPlainObject(offset)) return false;
  return OFFSET_PARTS.some((part) => Math.trunc(asNumber(offset[part]) || 0) !== 0);
}

// ---------------------------------------------------------------- dates

/**
 * A capture time moved by an offset: the months first (years counted as twelve), landing on the
 * same day or the last day of a shorter month, then the days, hours, minutes and seconds.
 */
export function shiftCaptureDate(ms: number, offset: unknown): number | null {
  if (!Number.isFinite(ms)) return null;
  const o = isPlainObject(offset) ? offset : {};
  const part = (name: OffsetPart) => Math.trunc(asNumber(o[name]) || 0);
  const months = part("years") * 12 + part("months");
  const start = new Date(ms);
  if (Number.isNaN(start.getTime())) return null;
  const day = start.getUTCDate();
  const timeOfDay = ms - Date.UTC(start.getUTCFullYear(), start.getUTCMonth(), day);
  const first = Date.UTC(start.getUTCFullYear(), start.getUTCMonth() + months, 1);
  const firstDate = new Date(first);
  const monthLength = new Date(Date.UTC(firstDate.getUTCFullYear(), firstDate.getUTCMonth() + 1, 0)).getUTCDate();
  const moved = Date.UTC(firstDate.getUTCFullYear(), firstDate.getUTCMonth(), Math.min(day, monthLength)) + timeOfDay;
  const seconds = (part("days") * 24 + part("hours")) * 3600 + part("minutes") * 60 + part("seconds");
  const result = moved + seconds * 1000;
  return Number.isFinite(result) && !Number.isNaN(new Date(result).getTime()) ? result : null;
}

/** A camera date text ("2024:02:29 10:20:30", "-" between the date parts, "T" before the time) as UTC wall time. */
export function parseExifDate(text: unknown): number | null {
  const m = /^\s*(\d{4})[:-](\d{1,2})[:-](\d{1,2})(?:[ T](\d{1,2}):(\d{1,2})(?::(\d{1,2}))?)?/.exec(asText(text));
  if (!m) return null;
  const [year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0] = m.slice(1).map((v) => Number(v ?? 0));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return null;
  const ms = Date.UTC(year, month - 1, day, hour, minute, second);
  return Number.isFinite(ms) ? ms : null;
}

const dateFormats = new Map<string, Intl.DateTimeFormat>();

/** A date in the interface's manner, in UTC; "—" for none (0 is what an unread date gives). */
export function formatMetaDate(ms: number | null | undefined, lang: string): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return "—";
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "—";
  const locale = lang === "en" ? "en-GB" : "vi-VN";
  let format = dateFormats.get(locale);
  if (!format) {
    // Made once per language: the panel is drawn at every step through the photos.
    format = new Intl.DateTimeFormat(locale, {
      timeZone: "UTC",
      day: "2-digit",
      month: "short",
      year: "numeric",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
    });
    dateFormats.set(locale, format);
  }
  return format.format(date);
}

// ---------------------------------------------------------------- values shown

export interface ExifDetails {
  file_name?: string;
  file_path?: string;
  file_size_bytes?: number;
  width?: number;
  height?: number;
  make?: string;
  model?: string;
  lens?: string;
  iso?: number;
  aperture?: number;
  shutter?: string;
  focal_mm?: number;
  date_taken?: string;
  exposure_bias?: number;
  metering?: string;
  flash?: string;
  white_balance?: string;
  gps_lat?: number;
  gps_lon?: number;
  [key: string]: unknown;
}

export interface ShownValues {
  fileName: string;
  filePath: string;
  fileSize: number;
  width: number;
  height: number;
  make: string;
  model: string;
  lens: string;
  iso: string;
  aperture: string;
  shutter: string;
  focal: string;
  captureMs: number | null;
  exposureBias: number | null;
  metering: string;
  flash: string;
  whiteBalance: string;
  gpsLat: string;
  gpsLon: string;
}

const present = (v: unknown) => v !== undefined && v !== null && v !== "";
const firstOf = (...values: unknown[]) => asText(values.find(present) ?? "");
const finiteOrNull = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

function originals(photo: Photo): Record<string, unknown> {
  const o = photo._orig_exif ?? photo._origExif;
  return isPlainObject(o) ? o : {};
}

/** The photo's own (unedited) values, from the camera details first, then the kept originals. */
export function shownValues(photo: Photo, details: ExifDetails | null | undefined): ShownValues {
  const d = isPlainObject(details) ? details : {};
  const o = originals(photo);
  const keptCapture = photo._orig_capture_timestamp_ms ?? o.capture_timestamp_ms ?? photo.capture_timestamp_ms;
  return {
    fileName: firstOf(d.file_name, photo.file_name),
    filePath: firstOf(d.file_path, photo.file_path),
    fileSize: finiteOrNull(d.file_size_bytes) ?? finiteOrNull(photo.file_size_bytes) ?? 0,
    width: finiteOrNull(d.width) ?? finiteOrNull(photo.width) ?? 0,
    height: finiteOrNull(d.height) ?? finiteOrNull(photo.height) ?? 0,
    make: firstOf(d.make, o.camera_make, photo.camera_make),
    model: firstOf(d.model, o.camera_model, photo.camera_model),
    lens: firstOf(d.lens, o.lens_model, photo.lens_model),
    iso: firstOf(d.iso, o.iso, photo.iso),
    aperture: firstOf(d.aperture, o.aperture, photo.aperture),
    shutter: firstOf(d.shutter, o.shutter_speed, photo.shutter_speed),
    focal: firstOf(d.focal_mm, o.focal_length_mm, photo.focal_length_mm),
    captureMs: parseExifDate(d.date_taken) ?? finiteOrNull(keptCapture),
    exposureBias: finiteOrNull(d.exposure_bias),
    metering: asText(d.metering),
    flash: asText(d.flash),
    whiteBalance: asText(d.white_balance),
    gpsLat: present(d.gps_lat) ? asText(d.gps_lat) : "",
    gpsLon: present(d.gps_lon) ? asText(d.gps_lon) : "",
  };
}

/** The editable fields of the metadata panel. */
export type EditableField =
  | "gps_lat"
  | "gps_lon"
  | "make"
  | "model"
  | "lens_make"
  | "lens_model"
  | "iso"
  | "aperture"
  | "shutter"
  | "focal_mm"
  | "comment"
  | "title"
  | "caption"
  | "keywords"
  | "creator"
  | "copyright";

/** The unedited value each editable field starts from. */
export function originalFieldValues(v: ShownValues): Record<EditableField, string> {
  return {
    gps_lat: v.gpsLat,
    gps_lon: v.gpsLon,
    make: v.make,
    model: v.model,
    lens_make: "",
    lens_model: v.lens,
    iso: v.iso,
    aperture: v.aperture,
    shutter: v.shutter.replace(/\s*s$/i, ""),
    focal_mm: v.focal,
    comment: "",
    title: "",
    caption: "",
    keywords: "",
    creator: "",
    copyright: "",
  };
}

// ---------------------------------------------------------------- collecting and merging

export interface CollectInput {
  /** The fields the user typed into; "date_offset" stands for the six offset fields. */
  touched: Set<string>;
  /** Each field's text as typed, offsets under their part names. */
  values: Record<string, string>;
  original: Record<string, string>;
  targetCount: number;
}

function numberValue(text: string | undefined): number | null {
  const trimmed = asText(text).trim().replace(",", ".");
  if (!trimmed) return null;
  const n = Number(trimmed);
  return Number.isFinite(n) ? n : null;
}

/** The values of a group's touched fields, ready to merge (the empty text means "no override"). */
export function collectGroupValues(group: MetadataGroup, input: CollectInput): PhotoMetadataEdits {
  const out: PhotoMetadataEdits = {};
  const { touched, values } = input;
  const text = (k: string) => asText(values[k]).trim();
  if (group === "iptc") {
    for (const key of ["title", "caption", "creator", "copyright"]) if (touched.has(key)) out[key] = text(key);
    if (touched.has("keywords")) {
      out.keywords = asText(values.keywords)
        .split(",")
        .map((k) => k.trim())
        .filter((k) => k.length > 0);
    }
    return out;
  }
  if (touched.has("date_offset")) {
    const offset: DateOffset = {};
    for (const part of OFFSET_PARTS) {
      const n = Math.trunc(numberValue(values[part]) ?? 0);
      const limited = Math.max(-OFFSET_LIMIT, Math.min(OFFSET_LIMIT, n));
      if (limited !== 0) offset[part] = limited;
    }
    out.date_offset = Object.keys(offset).length ? offset : "";
  }
  // An unchanged value for a single photo stores no override; for several it is meant for all.
  const unchanged = (key: string, typed: string) => input.targetCount <= 1 && typed === asText(input.original[key]);
  for (const [key, limit] of [["gps_lat", 90], ["gps_lon", 180]] as const) {
    if (!touched.has(key)) continue;
    const n = numberValue(values[key]);
    out[key] = n !== null && Math.abs(n) <= limit ? n : "";
  }
  for (const key of ["make", "model", "lens_model", "shutter"]) {
    if (!touched.has(key)) continue;
    const typed = key === "shutter" ? text(key).replace(/\s*s$/i, "") : text(key);
    out[key] = unchanged(key, typed) ? "" : typed;
  }
  if (touched.has("iso")) {
    const n = numberValue(values.iso);
    const iso = n === null || n <= 0 ? "" : Math.round(n);
    out.iso = iso === "" || unchanged("iso", String(iso)) ? "" : iso;
  }
  for (const key of ["aperture", "focal_mm"]) {
    if (!touched.has(key)) continue;
    const n = numberValue(values[key]);
    out[key] = n === null || unchanged(key, String(n)) ? "" : n;
  }
  for (const key of ["lens_make", "comment"]) if (touched.has(key)) out[key] = text(key);
  return out;
}

/** One photo's edits with new values merged in; null when nothing is left. */
export function mergeEdits(existing: PhotoMetadataEdits | null | undefined, values: PhotoMetadataEdits): PhotoMetadataEdits | null {
  const next: PhotoMetadataEdits = isPlainObject(existing) ? deepCopy(existing) : {};
  for (const [key, value] of Object.entries(values)) {
    if (key === "date_offset") next[key] = hasOffset(value) ? deepCopy(value) : "";
    else if (Array.isArray(value)) next[key] = value.length ? [...(value as unknown[])] : "";
    else if (value === undefined || value === null || value === "") next[key] = "";
    else next[key] = value;
  }
  return Object.keys(next).length ? next : null;
}

/** A stored photo's edits as the sidecar writer and the export take them; null when there are none. */
export function cleanPhotoEdits(edits: unknown): PhotoMetadataEdits | null {
  if (!isPlainObject(edits) || Object.keys(edits).length === 0) return null;
  const copy = deepCopy(edits);
  if ("iso" in copy) {
    const iso = Math.round(asNumber(copy.iso));
    if (!(iso > 0)) delete copy.iso;
  }
  return Object.keys(copy).length ? copy : null;
}

// ---------------------------------------------------------------- photos in memory

const ORIGINAL_KEYS = ["camera_make", "camera_model", "lens_model", "iso", "aperture", "shutter_speed", "focal_length_mm", "capture_timestamp_ms"] as const;

/** Applies a photo's edits to its record; answers whether its capture time moved. */
export function applyEditsToPhoto(photo: Photo, edits: unknown): boolean {
  if (!isPlainObject(edits)) return false;
  if (!isPlainObject(photo._orig_exif)) {
    const kept: Record<string, unknown> = {};
    for (const key of ORIGINAL_KEYS) kept[key] = photo[key] ?? null;
    photo._orig_exif = kept;
    photo._origExif = kept;
    photo._orig_capture_timestamp_ms = finiteOrNull(photo.capture_timestamp_ms);
  }
  const o = photo._orig_exif as Record<string, unknown>;
  const setText = (field: string, value: unknown) => {
    photo[field] = present(value) ? asText(value) : o[field] ?? undefined;
  };
  const setNumber = (field: string, value: unknown) => {
    if (!present(value)) photo[field] = o[field] ?? undefined;
    else photo[field] = Number.isFinite(asNumber(value)) ? asNumber(value) : asText(value);
  };
  if ("make" in edits) setText("camera_make", edits.make);
  if ("model" in edits) setText("camera_model", edits.model);
  if ("lens_model" in edits) setText("lens_model", edits.lens_model);
  if ("shutter" in edits) setText("shutter_speed", edits.shutter);
  if ("iso" in edits) setNumber("iso", edits.iso);
  if ("aperture" in edits) setNumber("aperture", edits.aperture);
  if ("focal_mm" in edits) setNumber("focal_length_mm", edits.focal_mm);
  const original = finiteOrNull(photo._orig_capture_timestamp_ms);
  if ("date_offset" in edits && original !== null) {
    const before = photo.capture_timestamp_ms;
    const shifted = hasOffset(edits.date_offset) ? shiftCaptureDate(original, edits.date_offset) : original;
    photo.capture_timestamp_ms = shifted ?? original;
    return photo.capture_timestamp_ms !== before;
  }
  return false;
}

// ---------------------------------------------------------------- the store

export interface MetadataStoreDeps {
  showToast(text: string): void;
  t(en: string, vi: string): string;
  storage?: () => Storage | null;
  commands?: Partial<{
    loadFolderMetadataEdits: typeof loadFolderMetadataEdits;
    saveFolderMetadataEdits: typeof saveFolderMetadataEdits;
  }>;
}

function defaultStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The folder edits kept in memory, mirrored to the desktop store with one ordered save chain per folder. */
export function createMetadataStore(deps: MetadataStoreDeps) {
  const cache = new Map<string, FolderMetadataEdits>();
  const chains = new Map<string, Promise<void>>();
  const storage = deps.storage ?? defaultStorage;
  const load = deps.commands?.loadFolderMetadataEdits ?? loadFolderMetadataEdits;
  const save = deps.commands?.saveFolderMetadataEdits ?? saveFolderMetadataEdits;
  const t = deps.t;

  function readOldStore(): Record<string, unknown> {
    try {
      const text = storage()?.getItem(KEYS.metadataEdits);
      const parsed: unknown = text ? JSON.parse(text) : {};
      return isPlainObject(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }

  /** Writes the older store; a full store raises its own text. */
  function writeOldStore(all: Record<string, unknown>): void {
    const s = storage();
    if (!s) return;
    try {
      if (Object.keys(all).length === 0) s.removeItem(KEYS.metadataEdits);
      else s.setItem(KEYS.metadataEdits, JSON.stringify(all));
    } catch (error) {
      throw new Error(
        fill(t("Could not save the metadata edits (app storage is full?): {message}", "Không lưu được metadata (bộ nhớ của app có thể đã đầy): {message}"), {
          message: errorMessage(error),
        }),
      );
    }
  }

  /** The older store's keys for a folder: its raw path, its path key, or any spelling of it. */
  function oldKeysOf(all: Record<string, unknown>, folder: string): string[] {
    const key = pathKey(folder);
    return Object.keys(all).filter((k) => k === folder || pathKey(k) === key);
  }

  function oldEntriesOf(all: Record<string, unknown>, folder: string): FolderMetadataEdits {
    const merged: FolderMetadataEdits = {};
    for (const key of oldKeysOf(all, folder)) {
      const entry = all[key];
      if (!isPlainObject(entry)) continue;
      for (const [id, edits] of Object.entries(entry)) if (isPlainObject(edits) && !(id in merged)) merged[id] = edits;
    }
    return merged;
  }

  function queueSave(folder: string, edits: FolderMetadataEdits): Promise<void> {
    const key = pathKey(folder);
    const previous = chains.get(key) ?? Promise.resolve();
    const next: Promise<void> = previous
      .catch(() => undefined)
      .then(() => save(folder, edits))
      .then(
        () => undefined,
        (error) => {
          deps.showToast(fill(t("Could not save metadata edits: {message}", "Không lưu được metadata: {message}"), { message: errorMessage(error) }));
        },
      )
      .finally(() => {
        if (chains.get(key) === next) chains.delete(key);
      });
    chains.set(key, next);
    return next;
  }

  /** Fills the cache of a folder as it opens, moving any older local entries into the desktop store. */
  async function openFolderMetadataEdits(folder: string): Promise<FolderMetadataEdits> {
    const key = pathKey(folder);
    if (!key) return {};
    if (!isDesktopShell()) {
      const own = oldEntriesOf(readOldStore(), folder);
      cache.set(key, deepCopy(own));
      return deepCopy(own);
    }
    let edits: FolderMetadataEdits = {};
    try {
      const loaded = await load(folder);
      edits = isPlainObject(loaded) ? (deepCopy(loaded) as FolderMetadataEdits) : {};
    } catch (error) {
      deps.showToast(fill(t("Could not read saved metadata edits: {message}", "Không đọc được metadata đã lưu: {message}"), { message: errorMessage(error) }));
      // The older entries stay where they are: saving them now would replace a store that
      // could not be read with them alone.
      cache.set(key, {});
      return {};
    }
    try {
      const all = readOldStore();
      const old = oldEntriesOf(all, folder);
      let copied = false;
      for (const [id, entry] of Object.entries(old)) {
        if (id in edits) continue;
        edits[id] = deepCopy(entry);
        copied = true;
      }
      cache.set(key, deepCopy(edits));
      if (copied) void queueSave(folder, deepCopy(edits));
      const oldKeys = oldKeysOf(all, folder);
      if (oldKeys.length) {
        for (const k of oldKeys) delete all[k];
        writeOldStore(all);
      }
    } catch {
      // The older store stays as it is; it is tried again at the next opening.
    }
    cache.set(key, deepCopy(edits));
    return deepCopy(edits);
  }

  function folderEdits(folder: string): FolderMetadataEdits {
    return cache.get(pathKey(folder)) ?? {};
  }

  /**
   * Replaces a folder's edits and stores them. Inside the desktop the save joins the folder's
   * chain (its failure is reported there, the edits stay in memory for the next save); outside
   * it a full local store raises and nothing changes.
   */
  function setFolderEdits(folder: string, edits: FolderMetadataEdits): void {
    const key = pathKey(folder);
    const copy = deepCopy(edits);
    if (!isDesktopShell()) {
      const all = readOldStore();
      for (const k of oldKeysOf(all, folder)) delete all[k];
      if (Object.keys(copy).length) all[key] = copy;
      else delete all[key];
      writeOldStore(all);
      cache.set(key, copy);
      return;
    }
    cache.set(key, copy);
    void queueSave(folder, deepCopy(copy));
  }

  function photoMetadataEdits(folder: string, photoId: string): PhotoMetadataEdits | null {
    return cleanPhotoEdits(folderEdits(folder)[photoId]);
  }

  /** Merges a group's values into each target's edits and stores the folder once. */
  function applyMetadataEdits(folder: string, photoIds: string[], values: PhotoMetadataEdits): void {
    const next = deepCopy(folderEdits(folder));
    for (const id of photoIds) {
      const merged = mergeEdits(next[id], values);
      if (merged) next[id] = merged;
      else delete next[id];
    }
    setFolderEdits(folder, next);
  }

  /** Sets every field of a group to "no override" for each target. */
  function resetMetadataEdits(folder: string, photoIds: string[], fields: readonly string[]): void {
    const values: PhotoMetadataEdits = {};
    for (const field of fields) values[field] = "";
    applyMetadataEdits(folder, photoIds, values);
  }

  /** Edits read from sidecars: none or an empty object removes a photo's edits, an object replaces them. */
  function replaceMetadataEdits(folder: string, editsByPhoto: Record<string, unknown>): boolean {
    const next = deepCopy(folderEdits(folder));
    let changed = false;
    for (const [id, edits] of Object.entries(editsByPhoto ?? {})) {
      if (isPlainObject(edits) && Object.keys(edits).length > 0) {
        if (JSON.stringify(next[id]) !== JSON.stringify(edits)) {
          next[id] = deepCopy(edits);
          changed = true;
        }
      } else if (id in next) {
        delete next[id];
        changed = true;
      }
    }
    if (changed) {
      try {
        setFolderEdits(folder, next);
      } catch (error) {
        deps.showToast(errorMessage(error));
        return false;
      }
    }
    return changed;
  }

  /** Resolves once the folder's pending save is done (its failure was already reported). */
  function waitForMetadataSaves(folder: string): Promise<void> {
    return (chains.get(pathKey(folder)) ?? Promise.resolve()).catch(() => undefined);
  }

  return {
    openFolderMetadataEdits,
    folderEdits,
    photoMetadataEdits,
    applyMetadataEdits,
    resetMetadataEdits,
    replaceMetadataEdits,
    waitForMetadataSaves,
  };
}

export type MetadataStore = ReturnType<typeof createMetadataStore>;

// ---------------------------------------------------------------- the panel

type T = (en: string, vi: string) => string;

export interface PanelInput {
  state: AppState;
  photo: Photo;
  details: ExifDetails | null | undefined;
  edits: PhotoMetadataEdits | null;
  targetCount: number;
}

function fileSizeText(bytes: number): string {
  if (!(bytes > 0)) return "—";
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${Math.round(bytes / 1024)} KB`;
}

function shortPath(path: string): string {
  return path.length > 34 ? `…${path.slice(-32)}` : path;
}

const dash = (v: unknown) => (present(v) ? asText(v) : "—");

function row(label: string, value: string, tooltip = ""): string {
  return `<div class="ps-meta-row"><span>${escapeHtml(label)}</span><span${tooltip ? ` data-tooltip="${escapeHtml(tooltip)}"` : ""}>${escapeHtml(value)}</span></div>`;
}

function field(key: string, label: string, value: string, placeholder: string, extra = ""): string {
  return (
    `<label class="ps-meta-field"><span>${escapeHtml(label)}</span>` +
    `<input type="text" data-meta-field="${key}" value="${escapeHtml(value)}" placeholder="${escapeHtml(placeholder)}"${extra}></label>`
  );
}

function numberField(key: string, label: string, value: string, placeholder: string, step: string): string {
  return (
    `<label class="ps-meta-field"><span>${escapeHtml(label)}</span>` +
    `<input type="number" step="${step}" data-meta-field="${key}" value="${escapeHtml(value)}" placeholder="${escapeHtml(placeholder)}"></label>`
  );
}

/** The editor's markup for one photo (its edits, the camera details) and the number of targets. */
export function renderMetadataPanel(input: PanelInput): string {
  const { state, photo } = input;
  const lang = state.uiLang;
  const t: T = (en, vi) => (lang === "en" ? en : vi);
  const v = shownValues(photo, input.details);
  const edits = input.edits ?? {};
  const original = originalFieldValues(v);
  const edited = (key: string) => (present(edits[key]) ? asText(Array.isArray(edits[key]) ? (edits[key] as unknown[]).join(", ") : edits[key]) : "");
  const shownOr = (key: string, fallback: string) => edited(key) || fallback;
  const offset = isPlainObject(edits.date_offset) ? edits.date_offset : {};
  const shifted = hasOffset(offset) && v.captureMs !== null ? shiftCaptureDate(v.captureMs, offset) : v.captureMs;
  const ext = asText(photo.ext || (v.fileName.includes(".") ? v.fileName.split(".").pop() : "")).toUpperCase();
  const many = input.targetCount > 1;
  const mp = v.width > 0 && v.height > 0 ? `${((v.width * v.height) / 1_000_000).toFixed(1)} MP` : "—";
  const bias = v.exposureBias === null ? "—" : `${v.exposureBias >= 0 ? "+" : ""}${v.exposureBias.toFixed(1)} EV`;
  const fileInfo =
    `<section class="ps-meta-section"><h4>${escapeHtml(t("File info", "Thông tin tệp"))}</h4>` +
    row(t("Name", "Tên"), dash(v.fileName)) +
    row(t("Date taken", "Ngày chụp"), formatMetaDate(shifted, lang)) +
    row(ext || t("File", "Tệp"), fileSizeText(v.fileSize)) +
    row(t("Path", "Đường dẫn"), v.filePath ? shortPath(v.filePath) : "—", v.filePath) +
    row(t("Resolution", "Độ phân giải"), v.width > 0 && v.height > 0 ? `${v.width} × ${v.height}` : "—") +
    row("Megapixels", mp) +
    row(t("Make", "Hãng"), dash(shownOr("make", v.make))) +
    row(t("Model", "Đời máy"), dash(shownOr("model", v.model))) +
    row(t("Lens", "Ống kính"), dash(shownOr("lens_model", v.lens))) +
    row("ISO", dash(shownOr("iso", v.iso))) +
    row(t("Aperture", "Khẩu độ"), present(shownOr("aperture", v.aperture)) ? `f/${shownOr("aperture", v.aperture)}` : "—") +
    row(t("Shutter", "Tốc độ"), dash(shownOr("shutter", v.shutter))) +
    row(t("Focal length", "Tiêu cự"), present(shownOr("focal_mm", v.focal)) ? `${shownOr("focal_mm", v.focal)} mm` : "—") +
    row(t("Exposure", "Bù sáng"), bias) +
    row(t("Metering", "Đo sáng"), dash(v.metering)) +
    row("Flash", dash(v.flash)) +
    row(t("White balance", "Cân bằng trắng"), dash(v.whiteBalance)) +
    `</section>`;
  const offsetLabels: [OffsetPart, string][] = [
    ["years", t("Years", "Năm")],
    ["months", t("Months", "Tháng")],
    ["days", t("Days", "Ngày")],
    ["hours", t("Hours", "Giờ")],
    ["minutes", t("Minutes", "Phút")],
    ["seconds", t("Seconds", "Giây")],
  ];
  const offsets = offsetLabels
    .map(
      ([part, label]) =>
        `<label class="ps-meta-field"><span>${escapeHtml(label)}</span><input type="number" step="1" data-meta-offset="${part}" value="${Math.trunc(
          asNumber(offset[part]) || 0,
        )}"></label>`,
    )
    .join("");
  const val = (key: EditableField) => shownOr(key, original[key]);
  const exif =
    `<section class="ps-meta-section" data-meta-group="exif"><h4>${escapeHtml(t("EXIF corrections", "Sửa EXIF"))}</h4>` +
    `<h5>${escapeHtml(t("Date offset", "Dời giờ chụp"))}</h5>` +
    row(t("Original", "Gốc"), formatMetaDate(v.captureMs, lang)) +
    `<div class="ps-meta-row"><span>${escapeHtml(t("Adjusted", "Sau khi dời"))}</span><span class="ps-meta-adjusted">${escapeHtml(formatMetaDate(shifted, lang))}</span></div>` +
    `<div class="ps-meta-grid">${offsets}</div>` +
    `<h5>GPS</h5><div class="ps-meta-grid">` +
    numberField("gps_lat", t("Latitude", "Vĩ độ"), val("gps_lat"), original.gps_lat, "any") +
    numberField("gps_lon", t("Longitude", "Kinh độ"), val("gps_lon"), original.gps_lon, "any") +
    `</div><h5>${escapeHtml(t("Camera", "Máy ảnh"))}</h5><div class="ps-meta-grid">` +
    field("make", t("Make", "Hãng"), val("make"), original.make) +
    field("model", t("Model", "Đời máy"), val("model"), original.model) +
    field("lens_make", t("Lens make", "Hãng ống kính"), val("lens_make"), original.lens_make) +
    field("lens_model", t("Lens model", "Ống kính"), val("lens_model"), original.lens_model) +
    numberField("iso", "ISO", val("iso"), original.iso, "1") +
    numberField("aperture", t("Aperture (f/)", "Khẩu độ (f/)"), val("aperture"), original.aperture, "0.1") +
    field("shutter", t("Shutter (s)", "Tốc độ (s)"), val("shutter").replace(/\s*s$/i, ""), original.shutter) +
    numberField("focal_mm", t("Focal (mm)", "Tiêu cự (mm)"), val("focal_mm"), original.focal_mm, "1") +
    `</div>` +
    field("comment", t("Comment", "Ghi chú"), val("comment"), "") +
    `<div class="ps-meta-actions"><button type="button" class="ps-btn ps-btn-secondary" data-meta-reset="exif">${escapeHtml(t("Reset", "Đặt lại"))}</button>` +
    `<button type="button" class="ps-btn ps-btn-primary" data-meta-apply="exif">${escapeHtml(
      many ? fill(t("Apply to {n} photos", "Áp dụng cho {n} ảnh"), { n: input.targetCount }) : t("Apply corrections", "Áp dụng"),
    )}</button></div></section>`;
  const iptc =
    `<section class="ps-meta-section" data-meta-group="iptc"><h4>IPTC</h4>` +
    field("title", t("Title", "Tiêu đề"), val("title"), t("Enter title…", "Nhập tiêu đề…")) +
    `<label class="ps-meta-field"><span>${escapeHtml(t("Caption", "Mô tả"))}</span><textarea rows="3" data-meta-field="caption" placeholder="${escapeHtml(
      t("Describe this photo…", "Mô tả ảnh…"),
    )}">${escapeHtml(val("caption"))}</textarea></label>` +
    field("keywords", t("Keywords (comma separated)", "Từ khoá (cách nhau bằng dấu phẩy)"), val("keywords"), "") +
    field("creator", t("Creator", "Tác giả"), val("creator"), "") +
    field("copyright", t("Copyright", "Bản quyền"), val("copyright"), "") +
    `<div class="ps-meta-actions"><button type="button" class="ps-btn ps-btn-secondary" data-meta-reset="iptc">${escapeHtml(t("Reset", "Đặt lại"))}</button>` +
    `<button type="button" class="ps-btn ps-btn-primary" data-meta-apply="iptc">${escapeHtml(
      many ? fill(t("Apply to {n} photos", "Áp dụng cho {n} ảnh"), { n: input.targetCount }) : t("Apply", "Áp dụng"),
    )}</button></div></section>`;
  const noteText = state.settings.autoWriteRatings
    ? t("Saved in the app and written to the .xmp sidecar (Auto-write XMP is on).", "Lưu trong app và tự ghi vào tệp .xmp (đang bật Tự động ghi XMP).")
    : t(
        "Saved in the app. Written to the .xmp sidecar with “Save metadata to file” or when Auto-write XMP is on.",
        "Lưu trong app. Ghi vào tệp .xmp khi chọn “Lưu metadata vào tệp” hoặc bật Tự động ghi XMP.",
      );
  return (
    `<div class="operator-panel-body ps-file-info" data-photo-id="${escapeHtml(photo.id)}" data-target-count="${input.targetCount}">` +
    fileInfo +
    exif +
    iptc +
    `<p class="ps-wf-note">${escapeHtml(noteText)}</p></div>`
  );
}

/** What the user typed since the panel was built, kept across a rebuild for the same photo. */
export interface PanelEditState {
  photoId: string;
  touched: string[];
  values: Record<string, string>;
  focus: { selector: string; start: number | null; end: number | null } | null;
}

function controlKey(el: Element): { selector: string; key: string; isOffset: boolean } | null {
  const offset = el.getAttribute("data-meta-offset");
  if (offset) return { selector: `[data-meta-offset="${offset}"]`, key: offset, isOffset: true };
  const name = el.getAttribute("data-meta-field");
  if (name) return { selector: `[data-meta-field="${name}"]`, key: name, isOffset: false };
  return null;
}

type Control = HTMLInputElement | HTMLTextAreaElement;

function controls(host: ParentNode): Control[] {
  return Array.from(host.querySelectorAll<Control>("[data-meta-field], [data-meta-offset]"));
}

/** The touched fields and every field's current text, offsets under their part names. */
export function readPanelInput(host: ParentNode): { touched: Set<string>; values: Record<string, string> } {
  const touched = new Set<string>();
  const values: Record<string, string> = {};
  for (const el of controls(host)) {
    const k = controlKey(el);
    if (!k) continue;
    values[k.key] = el.value;
    if (el.dataset.touched === "1") touched.add(k.isOffset ? "date_offset" : k.key);
  }
  return { touched, values };
}

export function savePanelState(host: ParentNode): PanelEditState | null {
  const panel = host.querySelector<HTMLElement>(".ps-file-info");
  if (!panel) return null;
  const touched: string[] = [];
  const values: Record<string, string> = {};
  for (const el of controls(panel)) {
    const k = controlKey(el);
    if (!k || el.dataset.touched !== "1") continue;
    touched.push(k.selector);
    values[k.selector] = el.value;
  }
  const active = (panel.ownerDocument.activeElement as Control | null) ?? null;
  let focus: PanelEditState["focus"] = null;
  if (active && panel.contains(active)) {
    const k = controlKey(active);
    if (k) {
      let start: number | null = null;
      let end: number | null = null;
      try {
        start = active.selectionStart;
        end = active.selectionEnd;
      } catch {
        // Number fields have no selection.
      }
      focus = { selector: k.selector, start, end };
    }
  }
  return { photoId: panel.dataset.photoId ?? "", touched, values, focus };
}

export function restorePanelState(host: ParentNode, saved: PanelEditState | null | undefined, onOffsetChange?: () => void): void {
  const panel = host.querySelector<HTMLElement>(".ps-file-info");
  if (!panel || !saved || saved.photoId !== panel.dataset.photoId) return;
  let offsetTouched = false;
  for (const selector of saved.touched) {
    const el = panel.querySelector<Control>(selector);
    if (!el) continue;
    el.value = saved.values[selector] ?? "";
    el.dataset.touched = "1";
    if (el.hasAttribute("data-meta-offset")) offsetTouched = true;
  }
  if (offsetTouched) onOffsetChange?.();
  if (saved.focus) {
    const el = panel.querySelector<Control>(saved.focus.selector);
    if (el) {
      el.focus();
      try {
        if (saved.focus.start !== null && saved.focus.end !== null) el.setSelectionRange(saved.focus.start, saved.focus.end);
      } catch {
        // Number fields have no selection.
      }
    }
  }
}

// ---------------------------------------------------------------- the editor in the panel

export interface MetadataEditorDeps {
  state: AppState;
  store: MetadataStore;
  showToast(text: string): void;
  /** Announces the fields of the state this module changed; the page redraws what shows them. */
  changed: ChangeListener;
  /** Redraws the right-hand panel (the editor keeps what was typed). */
  refreshPanel(): void;
  /** Asks for a sidecar write of these photos (the ratings kind of the automatic write). */
  scheduleSidecarWrite?(folder: string, photoIds: string[]): void;
  /** Raises the data version after photos changed in place. */
  bumpFilterVersion(): void;
  readPhotoExifDetails?: typeof readPhotoExifDetails;
}

/** The editor as the inspector hosts it. */
export function createMetadataEditor(deps: MetadataEditorDeps) {
  const state = deps.state;
  const t: T = (en, vi) => (state.uiLang === "en" ? en : vi);
  const readDetails = deps.readPhotoExifDetails ?? readPhotoExifDetails;
  const detailsInFlight = new Set<string>();

  function details(photo: Photo): ExifDetails | null {
    const entry = state.exifDetailsCache[asText(photo.file_path)];
    return isPlainObject(entry) ? entry : null;
  }

  function loadDetails(photo: Photo): void {
    const path = asText(photo.file_path);
    if (!path || path in state.exifDetailsCache || detailsInFlight.has(path)) return;
    detailsInFlight.add(path);
    void Promise.resolve()
      .then(() => readDetails(path))
      .then(
        (reply) => (isPlainObject(reply) ? reply : null),
        () => null,
      )
      .then((reply) => {
        detailsInFlight.delete(path);
        state.exifDetailsCache[path] = reply;
        if (state.activeWorkspace === "cull" && state.cullRightTab === "exif" && state.selectedPhotoId === photo.id) deps.refreshPanel();
      });
  }

  function targets(photo: Photo): string[] {
    return state.selectedPhotoIds.length > 1 ? [...state.selectedPhotoIds] : [photo.id];
  }

  function render(_state: AppState, photo: Photo, targetCount: number): string {
    return renderMetadataPanel({
      state,
      photo,
      details: details(photo),
      edits: deps.store.folderEdits(state.activeFolder)[photo.id] ?? null,
      targetCount: state.selectedPhotoIds.length > 1 ? targetCount : 1,
    });
  }

  /** Regroups the scenes after capture times moved, and tells the lists when their data changed. */
  function photosChanged({ moved: timesMoved, changed }: { moved: boolean; changed: boolean }): void {
    if (!changed) return;
    if (timesMoved) {
      groupBaseScenes(state.photos);
      state.sceneGroupStats = regroupScenes(state.photos, {
        enabled: state.cullSceneGroupEnabled,
        mode: state.cullSceneGroupMode,
        similarity: state.cullSceneSimilarity,
        maxGapSec: state.cullSceneTimeGapSec,
      });
    }
    deps.bumpFilterVersion();
  }

  /** Applies the stored edits to the photos in memory: whether a capture time moved, and whether anything changed. */
  function applyToPhotos(ids: string[]): { moved: boolean; changed: boolean } {
    const edits = deps.store.folderEdits(state.activeFolder);
    const wanted = new Set(ids);
    let moved = false;
    let changed = false;
    for (const p of state.photos) {
      if (!wanted.has(p.id)) continue;
      const before = ORIGINAL_KEYS.map((k) => p[k]);
      // A field the stored edits leave out has no override: the photo's own value comes back.
      const own = isPlainObject(edits[p.id]) ? edits[p.id] : {};
      if (applyEditsToPhoto(p, { ...Object.fromEntries(EXIF_FIELDS.map((f) => [f, ""])), ...own })) moved = true;
      if (ORIGINAL_KEYS.some((k, i) => p[k] !== before[i])) changed = true;
    }
    return { moved, changed };
  }

  function act(host: HTMLElement, photo: Photo, group: MetadataGroup, kind: "apply" | "reset"): void {
    const folder = state.activeFolder;
    const ids = targets(photo);
    const groupName = group === "iptc" ? "IPTC" : t("EXIF corrections", "sửa EXIF");
    try {
      if (kind === "apply") {
        const v = shownValues(photo, details(photo));
        const input = readPanelInput(host.querySelector(`[data-meta-group="${group}"]`) ?? host);
        const values = collectGroupValues(group, { ...input, original: originalFieldValues(v), targetCount: ids.length });
        deps.store.applyMetadataEdits(folder, ids, values);
      } else {
        deps.store.resetMetadataEdits(folder, ids, groupFields(group));
      }
    } catch (error) {
      deps.showToast(errorMessage(error) || t("Could not save the metadata edits", "Không lưu được metadata"));
      return;
    }
    const result = group === "exif" ? applyToPhotos(ids) : { moved: false, changed: false };
    photosChanged(result);
    const moved = result.moved;
    for (const el of controls(host)) delete el.dataset.touched;
    const focused = host.ownerDocument.activeElement as HTMLElement | null;
    if (focused && host.contains(focused)) focused.blur();
    deps.scheduleSidecarWrite?.(folder, ids);
    const auto = Boolean(state.settings.autoWriteRatings);
    const text =
      kind === "apply"
        ? fill(t("Saved {group} for {n} photos", "Đã lưu {group} cho {n} ảnh"), { group: groupName, n: ids.length }) + (auto ? t(" · writing .xmp", " · sẽ ghi vào .xmp") : "")
        : fill(t("Reset {group} for {n} photos", "Đã đặt lại {group} cho {n} ảnh"), { group: groupName, n: ids.length }) +
          (auto ? t(" · updating .xmp", " · sẽ cập nhật .xmp") : "");
    deps.showToast(text);
    // An edit that moved photos in or out of the filtered list redraws it; else only the panel.
    if (moved) deps.changed("photos", "filterVersion");
    else deps.refreshPanel();
  }

  function bind(host: HTMLElement, _state: AppState, photo: Photo): void {
    loadDetails(photo);
    const panel = host.querySelector<HTMLElement>(".ps-file-info");
    if (!panel) return;
    const updateAdjusted = () => {
      const v = shownValues(photo, details(photo));
      const offset: Record<string, number> = {};
      for (const el of Array.from(panel.querySelectorAll<HTMLInputElement>("[data-meta-offset]"))) {
        offset[el.dataset.metaOffset ?? ""] = Math.trunc(numberValue(el.value) ?? 0);
      }
      const shifted = v.captureMs === null ? null : shiftCaptureDate(v.captureMs, offset);
      const out = panel.querySelector(".ps-meta-adjusted");
      if (out) out.textContent = formatMetaDate(shifted, state.uiLang);
    };
    panel.addEventListener("input", (event) => {
      const el = event.target as Control;
      if (!controlKey(el)) return;
      el.dataset.touched = "1";
      if (el.hasAttribute("data-meta-offset")) updateAdjusted();
    });
    // The cull shortcuts stay silent while the user types here.
    panel.addEventListener("keydown", (event) => {
      if ((event.target as Element | null)?.closest?.("input, textarea")) event.stopPropagation();
    });
    panel.addEventListener("click", (event) => {
      const button = (event.target as Element | null)?.closest?.<HTMLElement>("[data-meta-apply], [data-meta-reset]");
      if (!button) return;
      const apply = button.getAttribute("data-meta-apply");
      const group = (apply ?? button.getAttribute("data-meta-reset")) === "iptc" ? "iptc" : "exif";
      act(panel, photo, group, apply ? "apply" : "reset");
    });
    (panel as HTMLElement & { __updateAdjusted?: () => void }).__updateAdjusted = updateAdjusted;
  }

  return {
    render,
    bind,
    saveState: (host: HTMLElement) => savePanelState(host),
    restoreState: (host: HTMLElement, saved: unknown) => {
      const panel = host.querySelector<HTMLElement & { __updateAdjusted?: () => void }>(".ps-file-info");
      restorePanelState(host, saved as PanelEditState, () => panel?.__updateAdjusted?.());
    },
    /** Applies edits read from sidecars to the open folder's photos in memory. */
    applyReadEdits(folder: string, ids: string[]): void {
      if (pathKey(folder) !== pathKey(state.activeFolder)) return;
      photosChanged(applyToPhotos(ids));
    },
  };
}

export type MetadataEditor = ReturnType<typeof createMetadataEditor>;
