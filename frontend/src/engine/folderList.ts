// The photo list of an opened folder: the engine's assets when a project covers the folder
// (rich, with scenes and ranks), else the desktop's quick listing (at once, without analysis),
// and the rule that keeps a later listing from adding a photo twice.

import { isDesktopShell } from "./bridge";
import { orientedSize, scanFolderFast } from "./commands";
import { loadAssetFaces, loadEngineAssets, RAW_TYPES } from "./engine";
import { lastSegment, pathKey, SAMPLE_FOLDER } from "../core/paths";
import { createEngineProject, findEngineProject } from "./projects";
import { samplePhotos } from "./samples";
import type { Photo, PhotoList } from "../core/types";
import { asText } from "../core/text";

export { orientedSize };

/**
 * A loaded list; `localScan` is the quick listing still on its way (engine lists in the shell);
 * `wholeScan`, the whole quick listing of a folder whose list is only its first page so far.
 */
export type FolderPhotoList = PhotoList & { localScan?: Promise<Photo[] | null>; wholeScan?: Promise<Photo[] | null> };

/**
 * Photos of the first page of a quick listing: a few screens of the grid, probed in a moment,
 * while the rest of a large folder is probed.
 */
export const FIRST_PAGE_PHOTOS = 240;

export interface FolderPhotoListOptions {
  engineProjectId?: string;
  projectRootPath?: string;
  analyze?: boolean;
  sidecarRatingsWin?: boolean;
}

/** Photos whose faces are fetched as soon as the list is there: the first ones shown. */
export const EARLY_FACE_PHOTOS = 4;

/** The lower-cased path key of a photo (its path, else its name). */
export function photoPathKey(photo: Pick<Photo, "file_path" | "file_name">): string {
  return pathKey(photo.file_path || photo.file_name || "").toLowerCase();
}

/** The path key without its extension; a dot counts only after the last slash. */
export function stemKeyOf(key: string): string {
  const dot = key.lastIndexOf(".");
  return dot > key.lastIndexOf("/") ? key.slice(0, dot) : key;
}

function extensionOf(name: unknown): string {
  const text = asText(name);
  const dot = text.lastIndexOf(".");
  return dot > text.lastIndexOf("/") ? text.slice(dot + 1).toUpperCase() : "";
}

export function isRawPhoto(photo: Photo): boolean {
  if (photo.is_raw) return true;
  return [photo.ext, extensionOf(photo.file_path), extensionOf(photo.file_name)].some(
    (ext) => Boolean(ext) && RAW_TYPES.includes(String(ext).toUpperCase()),
  );
}

/**
 * The scanned photos not yet in the list. RAW files are walked first, so of a RAW + JPEG pair
 * found together only the RAW is added, and a JPEG whose RAW is already listed adds nothing.
 */
export function newPhotosOf(existing: Photo[], scanned: Photo[]): Photo[] {
  const known = new Set<string>();
  for (const photo of existing) {
    const key = photoPathKey(photo);
    if (!key) continue;
    known.add(key);
    known.add(stemKeyOf(key));
  }
  const ordered = scanned
    .filter((p) => p && typeof p === "object")
    .map((photo, index) => ({ photo, index, raw: isRawPhoto(photo) }))
    .sort((a, b) => Number(b.raw) - Number(a.raw) || a.index - b.index);
  const fresh: Photo[] = [];
  for (const { photo } of ordered) {
    const key = photoPathKey(photo);
    if (!key) continue;
    const stem = stemKeyOf(key);
    if (known.has(key) || known.has(stem)) continue;
    known.add(key);
    known.add(stem);
    fresh.push(photo);
  }
  return fresh;
}

/** The engine project that already covers a folder: the one given, else the engine's own. */
async function knownEngineProject(folder: string, options: FolderPhotoListOptions): Promise<{ id: string; root: string } | null> {
  if (options.engineProjectId) return { id: options.engineProjectId, root: options.projectRootPath ?? "" };
  const found = await findEngineProject(folder).catch(() => null);
  return found?.engine_id ? { id: found.engine_id, root: found.root_folder } : null;
}

/** A new engine project of the folder, which the engine then scans; null when it cannot make one. */
async function newEngineProject(folder: string): Promise<{ id: string; root: string } | null> {
  const created = await createEngineProject(folder, lastSegment(folder) || "Shoot", "Wedding").catch(() => null);
  return created?.engine_id ? { id: created.engine_id, root: created.root_folder } : null;
}

/** Fetches the first photos' faces in the background; a photo still without faces takes them. */
function loadEarlyFaces(projectId: string, photos: Photo[]): void {
  for (const photo of photos.slice(0, EARLY_FACE_PHOTOS)) {
    const assetId = String(photo.engine_asset_id ?? "");
    if (!assetId) continue;
    loadAssetFaces(projectId, assetId)
      .then((faces) => {
        const hasCrops = (photo.faces ?? []).some((f) => Boolean(f?.face_crop_url));
        if (hasCrops || faces.length === 0) return;
        photo.faces = faces;
        photo.is_blink = faces.some((f) => f.is_blink);
      })
      .catch(() => undefined);
  }
}

/** The photo list of a folder (see the file comment); a quick-scan failure with no engine photos is passed on. */
export async function loadFolderPhotoList(folder: string, options: FolderPhotoListOptions = {}): Promise<FolderPhotoList> {
  const target = String(folder ?? "").trim();
  const inShell = isDesktopShell();
  if (!target || target === SAMPLE_FOLDER) return inShell ? [] : (samplePhotos());
  const sidecarRatingsWin = Boolean(options.sidecarRatingsWin);

  // Only a project the engine already has answers before the quick scan. A new one has the
  // engine scan everything below the folder, so in the shell it is made only once the quick
  // scan has taken the folder: the scan refuses a whole drive or the home folder first.
  let project = await knownEngineProject(target, options).catch(() => null);
  if (!project && options.analyze && !inShell) project = await newEngineProject(target);
  if (project) {
    const assets = await loadEngineAssets(project.id, target, project.root).catch(() => null);
    if (assets && assets.length > 0) {
      const list = assets as FolderPhotoList;
      loadEarlyFaces(project.id, list);
      if (inShell) {
        const rotations = new Map(list.map((p) => [photoPathKey(p), p.rotation]));
        list.localScan = scanFolderFast(target, sidecarRatingsWin, (p) => rotations.get(photoPathKey(p)) ?? p.rotation ?? 1).catch(
          () => null,
        );
      }
      list.engineProjectId = project.id;
      return list;
    }
  }
  if (!inShell) return [];
  // The first page at once, then the whole listing after it: a short page says nothing of the
  // files after it (a file that fails its probe is left out), and only the whole list is the
  // one the desktop checks ratings against.
  const page = (await scanFolderFast(target, sidecarRatingsWin, undefined, { firstCount: FIRST_PAGE_PHOTOS })) as FolderPhotoList;
  if (page.length === 0) {
    const whole = (await scanFolderFast(target, sidecarRatingsWin)) as FolderPhotoList;
    if (!project && options.analyze) project = await newEngineProject(target);
    if (project) whole.engineProjectId = project.id;
    return whole;
  }
  // Behind the page on screen: its probes leave the processor to the page's thumbnails.
  page.wholeScan = scanFolderFast(target, sidecarRatingsWin, undefined, { inBackground: true }).catch(() => null);
  if (!project && options.analyze) project = await newEngineProject(target);
  if (project) page.engineProjectId = project.id;
  return page;
}
