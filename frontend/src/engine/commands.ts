// Wrappers of the desktop commands the screens use. Each answers a fixed result in the web
// preview (outside the desktop shell) and issues no command there.

import { invokeCommand, invokeNamed, isDesktopShell } from "./bridge";
import { parseClientCodes } from "../core/clientCodes";
import type { Photo } from "../core/types";
import { uiText } from "../core/text";

export function fetchPhotoPreviewBase64(filePath: string): Promise<unknown> {
  if (!isDesktopShell()) return Promise.resolve(null);
  return invokeNamed("get_photo_preview_base64", { filePath });
}

export async function pickFolder(promptTitle = uiText("Choose a folder of photos", "Chọn thư mục ảnh")): Promise<string | null> {
  if (!isDesktopShell()) return null;
  const chosen = await invokeNamed<unknown>("pick_folder_dialog", { promptTitle });
  return typeof chosen === "string" && chosen ? chosen : null;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export async function loadFolderMetadataEdits(folderPath: string): Promise<Record<string, unknown>> {
  if (!isDesktopShell() || !folderPath) return {};
  const result = await invokeNamed("load_folder_metadata_edits", { folderPath });
  return isPlainObject(result) ? result : {};
}

export function saveFolderMetadataEdits(folderPath: string, edits: Record<string, unknown> = {}): Promise<unknown> {
  if (!isDesktopShell() || !folderPath) return Promise.resolve({ ok: true });
  return invokeNamed("save_folder_metadata_edits", { folderPath, edits });
}

export function readPhotoMetadataFromXmp(folderPath: string, photoIds: string[]): Promise<unknown> {
  if (!isDesktopShell()) {
    return Promise.resolve(
      photoIds.map((photo_id) => ({
        photo_id,
        found: false,
        stars: null,
        color_label: null,
        recipe_delta: null,
        metadata_edits: null,
        error: null,
      })),
    );
  }
  return invokeNamed("read_photo_metadata_from_xmp", { folderPath, photoIds });
}

export interface XmpWriteItem {
  photo_id: string;
  ratings?: boolean;
  recipe?: unknown;
  metadata?: unknown;
}

export function writePhotoMetadataToXmp(folderPath: string, items: XmpWriteItem[]): Promise<unknown> {
  const reduced = items.map((item) => ({
    photo_id: item.photo_id,
    ratings: item.ratings ?? true,
    recipe: item.recipe ?? null,
    metadata: item.metadata ?? null,
  }));
  if (!isDesktopShell()) {
    return Promise.resolve({
      written: 0,
      failed: reduced.map((item) => ({ photo_id: item.photo_id, error: uiText("XMP is written only in the app", "Chỉ ghi được XMP trong ứng dụng") })),
    });
  }
  return invokeNamed("write_photo_metadata_to_xmp", { folderPath, items: reduced });
}

export function readPhotoExifDetails(filePath: string): Promise<unknown> {
  if (!isDesktopShell() || !filePath) return Promise.resolve(null);
  return invokeNamed("read_photo_exif_details", { filePath });
}

/** The shown size of a photo: a portrait stored landscape (orientation 6 or 8) is turned upright. */
export function orientedSize(width: unknown, height: unknown, rotation: unknown): { width: number; height: number } {
  const w = Number(width) || 0;
  const h = Number(height) || 0;
  const r = Number(rotation) || 1;
  return (r === 6 || r === 8) && w > h ? { width: h, height: w } : { width: w, height: h };
}

/**
 * The desktop's quick listing of a folder, sizes turned upright by each photo's orientation, or
 * by `rotationOf` when the caller knows a better one (the engine's, for the same file). With
 * `firstCount`, only the list's first photo files are probed: a first screen while the whole
 * list is built; `inBackground` marks a listing the window is not waiting on, whose probes
 * leave the processor to what is on screen.
 */
export async function scanFolderFast(
  folderPath: string,
  sidecarRatingsWin = false,
  rotationOf?: (photo: Photo) => unknown,
  paging: { firstCount?: number; inBackground?: boolean } = {},
): Promise<Photo[]> {
  if (!isDesktopShell()) return [];
  const args: Record<string, unknown> = {
    folderPath: String(folderPath ?? "").trim(),
    sidecarRatingsWin: Boolean(sidecarRatingsWin),
  };
  if (paging.firstCount !== undefined) args.firstCount = Math.max(1, Math.floor(paging.firstCount));
  if (paging.inBackground) args.inBackground = true;
  const list = await invokeNamed<unknown>("scan_folder_fast", args);
  if (!Array.isArray(list)) return [];
  return (list as Photo[]).filter(isPlainObject).map((photo) => {
    const size = orientedSize(photo.width, photo.height, rotationOf?.(photo) ?? photo.rotation ?? 1);
    photo.width = size.width;
    photo.height = size.height;
    return photo;
  });
}

export function loadFolderPhotos(folderPath: string, fresh = false): Promise<unknown> {
  if (!isDesktopShell()) return Promise.resolve([]);
  return invokeNamed("load_folder_photos", { folderPath, fresh });
}

export function parseClientSelection(rawText: string): Promise<string[]> {
  if (!isDesktopShell()) return Promise.resolve(parseClientCodes(rawText));
  return invokeNamed<string[]>("parse_client_selection", { rawText });
}

export interface WorkflowConfigLike {
  workflow_name?: string;
  write_xmp_sidecar?: boolean;
  copy_to_subfolder?: string;
  target_app?: string;
  [key: string]: unknown;
}

export function runWorkflowPipeline(
  folderPath: string,
  config: WorkflowConfigLike,
  recipe: unknown,
  recipesMap: unknown,
): Promise<unknown> {
  if (!isDesktopShell()) {
    return Promise.resolve({
      ok: true,
      workflow_name: config.workflow_name || uiText("Export finished photos", "Xuất ảnh thành phẩm"),
      matched_count: 6,
      exported_count: 6,
      xmp_sidecars_written: config.write_xmp_sidecar ? 6 : 0,
      destination_folder: `${folderPath || "."}/${config.copy_to_subfolder || "01_Anh_Xuat"}`,
      target_app: config.target_app || "export_folder",
      elapsed_ms: 140,
      trashed_paths: [],
    });
  }
  return invokeNamed("run_workflow_pipeline", { folderPath, config, recipe, recipesMap });
}

export async function cancelRawFullPreview(): Promise<void> {
  if (isDesktopShell()) await invokeCommand("cancel_raw_full_preview", {});
}

export async function cancelWorkflowPipeline(): Promise<void> {
  if (isDesktopShell()) await invokeCommand("cancel_workflow_pipeline", {});
}

/** Colour recipes have no store: loading gives an empty map. */
export function loadFolderColorRecipes(): Promise<Record<string, unknown>> {
  return Promise.resolve({});
}

/** Colour recipes have no store: saving succeeds without effect. */
export function saveFolderColorRecipes(): Promise<{ ok: true }> {
  return Promise.resolve({ ok: true });
}

/** Saves the folder's stored ratings as a history snapshot; answers null outside the desktop. */
export function createFolderHistorySnapshot(
  folderPath: string,
  options: { kind?: string; label?: string; includeRecipes?: boolean } = {},
): Promise<unknown> {
  if (!isDesktopShell() || !folderPath) return Promise.resolve(null);
  return invokeNamed("create_folder_history_snapshot", {
    folderPath,
    kind: options.kind ?? "manual",
    label: options.label ?? "",
    includeRecipes: options.includeRecipes ?? true,
  });
}
