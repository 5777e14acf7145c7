// Projects dashboard data: one list merged from the engine's projects and the desktop's own
// project store, with creating, trashing, restoring and deleting in both.

import { invokeNamed, isDesktopShell } from "./bridge";
import { scanFolderFast } from "./commands";
import { engineImageUrl } from "../core/constants";
import { engineGet, engineSend, ensureEngine } from "./engine";
import { driveOfPath, lastSegment, pathKey, rootKey, SAMPLE_FOLDER, type Drive } from "../core/paths";
import { asText, errorMessage, fill, newRandomId, showNotice, uiText } from "../core/text";
import type { DashboardProject, Volume } from "../core/types";
import { fieldsOf, jsonFields, listOfValues, type JsonFields } from "../core/json";
import { attributesOf, PROJECT } from "./replies";

export type { DashboardProject, Volume } from "../core/types";



export interface DirectoryChild {
  path: string;
  name: string;
  image_count: number;
  has_subfolders: boolean;
}

// ---------------------------------------------------------------- dates

function two(n: number): string {
  return String(n).padStart(2, "0");
}

/** A timestamp as local YYYY-MM-DD HH:MM:SS. */
export function formatProjectDate(value: unknown): string {
  if (value === null || value === undefined || value === "") return "2026-10-21 00:00:00";
  const date = new Date(value as string);
  if (Number.isNaN(date.getTime())) return asText(value).replace("T", " ").slice(0, 19);
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`
  );
}

function capitalise(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

/** A store id as the records keep it: a text, or null when there is none. */
function localIdOf(value: unknown): string | null {
  return value === undefined || value === null || value === "" ? null : asText(value);
}

function numberOr(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

// ---------------------------------------------------------------- engine projects

function engineCover(id: string): string {
  return engineImageUrl(`/projects/${id}/cover`);
}

/** A field that should hold a text: the text, else "". */
function textField(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function engineRecord(resource: JsonFields): DashboardProject {
  const a = attributesOf(resource, PROJECT);
  const id = asText(resource.id);
  const shoot = capitalise((textField(a.shoot_type) || "wedding").toLowerCase());
  const cover = engineCover(id);
  return {
    id,
    local_id: null,
    engine_id: id,
    name: textField(a.name) || lastSegment(a.path) || "Untitled Shoot",
    client_name: shoot,
    shoot_type: shoot,
    root_folder: textField(a.path),
    photo_count: numberOr(a.asset_count, 0),
    picked_count: 0,
    created_at: formatProjectDate(a.created_at),
    updated_at: formatProjectDate(a.last_accessed ?? a.created_at),
    created_at_iso: typeof a.created_at === "string" ? a.created_at : undefined,
    last_accessed_iso: typeof a.last_accessed === "string" ? a.last_accessed : undefined,
    cover_url: cover,
    cover_urls: [cover],
    extra_folders: [],
    archived: false,
    available: a.available !== false,
    status: numberOr(a.status, 0),
  };
}

/** The engine's projects, newest access first; [] when the engine does not answer. */
export async function listEngineProjects(): Promise<DashboardProject[]> {
  if (!(await ensureEngine())) return [];
  try {
    const reply = await engineGet("/projects");
    if (!reply.ok || !Array.isArray(reply.body?.data)) return [];
    const records = listOfValues(reply.body.data)
      .map(fieldsOf)
      .filter((r) => textField(attributesOf(r, PROJECT).path) !== "")
      .map(engineRecord);
    const sortKey = (p: DashboardProject) => String(p.last_accessed_iso ?? p.created_at_iso ?? "");
    return records.sort((a, b) => (sortKey(a) < sortKey(b) ? 1 : sortKey(a) > sortKey(b) ? -1 : 0));
  } catch {
    return [];
  }
}

/** The engine project of a folder: same root, else the nearest ancestor root. */
export async function findEngineProject(folder: string): Promise<DashboardProject | null> {
  const key = rootKey(folder);
  if (!key) return null;
  const projects = await listEngineProjects();
  const same = projects.find((p) => rootKey(p.root_folder) === key);
  if (same) return same;
  const lower = key.toLowerCase();
  let best: DashboardProject | null = null;
  for (const p of projects) {
    const root = rootKey(p.root_folder).toLowerCase();
    if (!root || !(lower === root || lower.startsWith(`${root}/`))) continue;
    if (!best || root.length > rootKey(best.root_folder).length) best = p;
  }
  return best;
}

/** Creates (or finds) the engine project of a folder; null when the engine cannot. */
export async function createEngineProject(
  folder: string,
  name?: string,
  shootType = "wedding",
): Promise<DashboardProject | null> {
  try {
    if (!folder || !(await ensureEngine())) return null;
    const existing = await findEngineProject(folder);
    if (existing) return existing;
    const id = newRandomId();
    const projectName = name || lastSegment(folder) || "New Project";
    const reply = await engineSend("POST", "/projects?_skip_disk_detect=false", {
      data: {
        id,
        type: "project",
        attributes: { name: projectName, path: folder, generate_previews: true, project_type: "local" },
      },
    });
    if (!reply.ok) {
      console.warn("Tavo Revera Engine did not create the project", reply.status, reply.body);
      return null;
    }
    const data = jsonFields(reply.body?.data);
    if (!data || data.id === undefined || data.id === null) return null;
    const a = attributesOf(data, PROJECT);
    const newId = asText(data.id);
    const cover = engineCover(newId);
    return {
      id: newId,
      local_id: null,
      engine_id: newId,
      name: textField(a.name) || projectName,
      client_name: shootType,
      shoot_type: shootType,
      root_folder: textField(a.path) || folder,
      photo_count: numberOr(a.asset_count, 0),
      picked_count: 0,
      created_at: formatProjectDate(a.created_at ?? new Date().toISOString()),
      updated_at: formatProjectDate(a.created_at ?? new Date().toISOString()),
      cover_url: cover,
      cover_urls: [cover],
      extra_folders: [],
      archived: false,
      available: true,
    };
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------- covers

const PREVIEW_PREFIX = "tavo://localhost/preview?path=";

function normaliseCover(value: unknown, inShell: boolean): string | null {
  if (typeof value !== "string" || !value) return null;
  if (value.startsWith(PREVIEW_PREFIX)) {
    const part = value.slice(PREVIEW_PREFIX.length);
    if (!/[&+#\s]/.test(part)) return value;
    let decoded = part;
    try {
      decoded = decodeURIComponent(part);
    } catch {
      decoded = part;
    }
    return PREVIEW_PREFIX + encodeURIComponent(decoded);
  }
  if (/^(https?:\/\/|data:|tavo:\/\/)/.test(value)) return value;
  return inShell ? PREVIEW_PREFIX + encodeURIComponent(value) : null;
}

/** Fills `cover_url` and `cover_urls` from the local and engine covers of a record. */
export function normaliseCovers<T extends Partial<DashboardProject>>(record: T): T {
  const inShell = isDesktopShell();
  const local: unknown[] = [...(Array.isArray(record.cover_photos) ? record.cover_photos : []), record.cover_photo_path];
  const engineUrls: unknown[] = Array.isArray(record.cover_urls) ? record.cover_urls.slice() : [];
  if (record.cover_url && !engineUrls.includes(record.cover_url)) engineUrls.unshift(record.cover_url);
  const unreachable = record.folder_exists === false || record.available === false;
  const ordered = unreachable ? [...local, ...engineUrls] : [...engineUrls, ...local];
  const urls: string[] = [];
  for (const candidate of ordered) {
    const url = normaliseCover(candidate, inShell);
    if (url && !urls.includes(url)) urls.push(url);
  }
  return {
    ...record,
    cover_url: urls[0] ?? "",
    cover_urls: urls.slice(0, 3),
    extra_folders: Array.isArray(record.extra_folders) ? record.extra_folders : [],
  };
}

// ---------------------------------------------------------------- the merged list

/** The project the web preview shows without the desktop. */
export function sampleProject(): DashboardProject {
  return {
    id: "proj-sample-wedding",
    local_id: "proj-sample-wedding",
    engine_id: null,
    name: "Lan & Minh",
    client_name: "Wedding",
    shoot_type: "Wedding",
    root_folder: SAMPLE_FOLDER,
    created_at: "2026-10-21 00:00:00",
    updated_at: "2026-10-21 00:00:00",
    photo_count: 8,
    picked_count: 3,
    cover_url: "",
    cover_urls: [],
    extra_folders: [],
    archived: false,
    folder_exists: true,
  };
}

/** The drives the web preview shows without the desktop. */
export function sampleVolumes(): Volume[] {
  return [
    { name: "Macintosh HD", path: "/", used_gb: 412, total_gb: 994, usage_label: "412 GB / 994 GB", is_removable: false },
    { name: "SanDisk Extreme", path: "/Volumes/SanDisk Extreme", used_gb: 780, total_gb: 1000, usage_label: "780 GB / 1 TB", is_removable: true },
    { name: "EOS_DIGITAL", path: "/Volumes/EOS_DIGITAL", used_gb: 41, total_gb: 128, usage_label: "41 GB / 128 GB", is_removable: true },
  ];
}

/** A project as the desktop's own store keeps it. */
type LocalProject = JsonFields;

async function localProjects(): Promise<LocalProject[]> {
  if (!isDesktopShell()) return [sampleProject()];
  try {
    const list = await invokeNamed<unknown>("get_projects", {});
    return listOfValues(list).filter((p): p is LocalProject => typeof p === "object" && p !== null && !Array.isArray(p));
  } catch (error) {
    showNotice(fill(uiText("Could not read the project list: {message}", "Không đọc được danh sách dự án: {message}"), {
      message: errorMessage(error),
    }));
    return [];
  }
}

/** Engine projects first (newest access first), then the local-only projects in store order. */
export async function loadProjectList(): Promise<DashboardProject[]> {
  const [engine, local] = await Promise.all([listEngineProjects(), localProjects()]);
  const localByRoot = new Map<string, LocalProject>();
  for (const l of local) {
    const key = rootKey(l.root_folder);
    if (key) localByRoot.set(key, l);
  }
  const seen = new Set<string>();
  const out: DashboardProject[] = [];
  for (const r of engine) {
    const key = rootKey(r.root_folder);
    seen.add(key);
    const l = localByRoot.get(key);
    if (l) {
      out.push({
        ...l,
        ...r,
        local_id: localIdOf(l.id),
        engine_id: r.id,
        picked_count: Math.max(numberOr(l.picked_count, 0), r.picked_count),
        photo_count: Math.max(numberOr(l.photo_count, 0), r.photo_count),
        extra_folders: listOfValues(l.extra_folders).map(asText),
        cover_photos: listOfValues(l.cover_photos).map(asText),
        archived: Boolean(l.archived),
        folder_exists: typeof l.folder_exists === "boolean" ? l.folder_exists : undefined,
        available: r.available !== false,
      });
    } else {
      out.push({ ...r, local_id: null, folder_exists: r.available !== false });
    }
  }
  for (const l of local) {
    const key = rootKey(l.root_folder);
    if (key && seen.has(key)) continue;
    if (key) seen.add(key);
    out.push({
      ...l,
      id: asText(l.id),
      local_id: localIdOf(l.id),
      engine_id: localIdOf(l.engine_id),
      archived: Boolean(l.archived),
      photo_count: numberOr(l.photo_count, 0),
      picked_count: numberOr(l.picked_count, 0),
    } as DashboardProject);
  }
  return out.map(normaliseCovers);
}

export interface NewProjectInput {
  name: string;
  client_name?: string;
  shoot_type?: string;
  root_folder: string;
  [extra: string]: unknown;
}

/** The desktop's refusal of a whole drive or the home folder as one shoot, in both languages. */
const WHOLE_DRIVE_REFUSALS: readonly string[] = [
  "Choose the folder of one shoot rather than a whole drive",
  "Vui lòng chọn thư mục bộ ảnh cụ thể thay vì toàn bộ ổ đĩa",
];

/**
 * The desktop's refusal of a folder as one shoot, asked of its quick scan for a page of one
 * photo (it refuses before listing anything; a folder it takes costs a listing and one probe);
 * null when the scan takes the folder or fails for another reason, which the creation itself
 * then meets as before.
 */
async function wholeDriveRefusal(folder: string): Promise<string | null> {
  try {
    await scanFolderFast(folder, false, undefined, { firstCount: 1 });
    return null;
  } catch (error) {
    const message = errorMessage(error).trim();
    return WHOLE_DRIVE_REFUSALS.includes(message) ? message : null;
  }
}

/**
 * Creates a project in the engine (when it can) and in the desktop store. A folder the desktop
 * will not read as one shoot is refused first: the engine would scan everything below it.
 */
export async function createDashboardProject(input: NewProjectInput): Promise<DashboardProject> {
  const refusal = await wholeDriveRefusal(input.root_folder);
  if (refusal) throw new Error(refusal);
  const engine = await createEngineProject(input.root_folder, input.name, input.shoot_type || "Wedding");
  let local: LocalProject;
  try {
    local = fieldsOf(await invokeNamed("create_project", {
      ...input,
      clientName: input.client_name || "Wedding",
      shootType: input.shoot_type || "Wedding",
      rootFolder: input.root_folder,
    }));
  } catch (error) {
    throw new Error(
      fill(uiText("Could not save the project on this computer: {message}", "Không lưu được dự án vào máy: {message}"), {
        message: errorMessage(error),
      }),
    );
  }
  if (engine) {
    return normaliseCovers({
      ...local,
      ...engine,
      local_id: localIdOf(local.id),
      engine_id: engine.id,
      photo_count: Math.max(numberOr(local.photo_count, 0), engine.photo_count),
      picked_count: Math.max(numberOr(local.picked_count, 0), engine.picked_count),
    });
  }
  return normaliseCovers({ ...local, local_id: localIdOf(local.id), engine_id: null }) as DashboardProject;
}

/** Moves a project to the Trash or back; an engine-only project first gets a local entry. */
export async function archiveProject<T extends Partial<DashboardProject>>(
  record: T | null | undefined,
  archived: boolean,
): Promise<T & { archived: boolean }> {
  if (!record) return { archived } as T & { archived: boolean };
  const localId = record.local_id || record.id;
  const rootFolder = record.root_folder;
  if (!localId && !rootFolder) return { ...record, archived };
  try {
    const reply = fieldsOf(await invokeNamed("set_project_archived", { projectId: localId, rootFolder, archived }));
    return {
      ...record,
      local_id: localIdOf(reply.id) ?? record.local_id ?? localId,
      archived: typeof reply.archived === "boolean" ? reply.archived : archived,
    };
  } catch (error) {
    if (!rootFolder) throw error;
    const created = fieldsOf(await invokeNamed("create_project", {
      name: record.name ?? "",
      clientName: record.client_name ?? "",
      shootType: record.shoot_type ?? "",
      rootFolder,
    }));
    const reply = fieldsOf(await invokeNamed("set_project_archived", { projectId: created.id, rootFolder, archived }));
    return {
      ...record,
      local_id: localIdOf(created.id),
      archived: typeof reply.archived === "boolean" ? reply.archived : archived,
    };
  }
}

/** Deletes an engine project; a project the engine no longer has counts as deleted. */
export async function deleteEngineProject(engineId: string | null | undefined): Promise<boolean> {
  if (!engineId) return true;
  try {
    const reply = await engineSend("DELETE", `/projects/${engineId}`);
    return reply.ok || reply.status === 404;
  } catch {
    return false;
  }
}

/** Deletes a project from the desktop store and the engine, then answers the reloaded list. */
export async function deleteProjectPermanently(recordOrId: Partial<DashboardProject> | string): Promise<DashboardProject[]> {
  const record: Partial<DashboardProject> = typeof recordOrId === "string" ? { id: recordOrId } : recordOrId;
  if (isDesktopShell()) {
    await invokeNamed("delete_project", { projectId: record.local_id || record.id, rootFolder: record.root_folder });
  }
  if (record.engine_id) {
    const reply = await engineSend("DELETE", `/projects/${record.engine_id}`);
    if (reply.status >= 400 && reply.status !== 404) {
      throw new Error(
        fill(
          uiText(
            "Could not remove project from Revera Engine (HTTP {status})",
            "Không xoá được dự án khỏi Revera Engine (HTTP {status})",
          ),
          { status: reply.status },
        ),
      );
    }
  }
  return loadProjectList();
}

// ---------------------------------------------------------------- folder and drive commands

export async function countFolderImages(folderPath: string): Promise<number> {
  if (!isDesktopShell()) return 0;
  try {
    const n = await invokeNamed<unknown>("count_folder_images", { folderPath });
    return typeof n === "number" && Number.isFinite(n) ? n : 0;
  } catch {
    return 0;
  }
}

/** The mounted volumes; a failure is raised with the text the user sees. */
export async function listSystemVolumes(): Promise<Volume[]> {
  if (!isDesktopShell()) return sampleVolumes();
  try {
    const list = await invokeNamed<unknown>("list_system_volumes", {});
    return Array.isArray(list) ? (list as Volume[]) : [];
  } catch (error) {
    throw new Error(
      fill(uiText("Could not list the drives: {message}", "Không đọc được danh sách ổ đĩa: {message}"), {
        message: errorMessage(error),
      }),
    );
  }
}

export async function listDirectoryChildren(folderPath: string): Promise<DirectoryChild[]> {
  if (!isDesktopShell()) return [];
  try {
    const list = await invokeNamed<unknown>("list_directory_children", { dirPath: folderPath });
    return Array.isArray(list) ? (list as DirectoryChild[]) : [];
  } catch {
    return [];
  }
}

export async function setWatchedProjectFolders(folders: string[]): Promise<void> {
  if (!isDesktopShell()) return;
  try {
    await invokeNamed("set_watched_project_folders", { folders });
  } catch {
    // Watching is a convenience: the tree refreshes on focus as well.
  }
}

export async function refreshProjectDiskCounts(rootFolders: string[]): Promise<JsonFields[] | null> {
  if (!isDesktopShell()) return null;
  try {
    const result = await invokeNamed<unknown>("refresh_project_disk_counts", { rootFolders });
    return Array.isArray(result) ? listOfValues(result).map(fieldsOf) : null;
  } catch {
    return null;
  }
}

export async function revealFolder(path: string): Promise<void> {
  if (!isDesktopShell()) return;
  try {
    await invokeNamed("reveal_in_finder", { path });
  } catch {
    // Nothing to undo: the folder simply is not shown.
  }
}

export type FolderState = "ok" | "drive_offline" | "folder_missing";

export function projectFolderState(record: Partial<DashboardProject>, volumes: Drive[]): FolderState {
  const root = record.root_folder;
  if (!root || root.startsWith("./")) return "ok";
  if (driveOfPath(volumes, root).unmounted) return "drive_offline";
  if (record.folder_exists === false || (record.available === false && record.folder_exists !== true)) {
    return "folder_missing";
  }
  return "ok";
}

/** Projects that are not in the Trash and whose folder is gone. */
export function missingFolderProjects(projects: DashboardProject[], volumes: Drive[]): DashboardProject[] {
  return projects.filter((p) => !p.archived && projectFolderState(p, volumes) === "folder_missing");
}

export { pathKey };
