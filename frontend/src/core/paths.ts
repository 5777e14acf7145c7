// Path keys and the rules that tell which folder, drive and project a path belongs to.

import { asText } from "./text";

const viCollator = new Intl.Collator("vi", { numeric: true });

/** Compares texts the way folder names are ordered on screen. */
export function compareVi(a: string, b: string): number {
  return viCollator.compare(a, b);
}

// Text of ASCII alone is its own NFC form: the common path skips the normalizer, which the
// keys of a long list's every photo would otherwise pass through at each look-up.
const ASCII_ONLY = /^[\x00-\x7f]*$/;

/** The text in Unicode's composed form (NFC). */
export function nfc(text: string): string {
  return ASCII_ONLY.test(text) ? text : text.normalize("NFC");
}

function stripTrailingSlashes(text: string): string {
  return text.replace(/\/+$/, "");
}

/** Folder key: trimmed, back-slashes as slashes, NFC, no trailing slash ("/" stays). */
export function folderKey(value: unknown): string {
  const text = nfc(asText(value).trim().replace(/\\/g, "/"));
  if (!text) return "";
  const stripped = stripTrailingSlashes(text);
  return stripped || "/";
}

/** Path key: trimmed, no trailing slash, NFC; a bare root stays "/". */
export function pathKey(value: unknown): string {
  const text = asText(value).trim();
  if (!text) return "";
  const stripped = nfc(stripTrailingSlashes(text));
  return stripped || (text.startsWith("/") ? "/" : "");
}

/** Root key: as `pathKey`, but the bare root becomes the empty text. */
export function rootKey(value: unknown): string {
  const key = pathKey(value);
  return key === "/" ? "" : key;
}

function within(path: string, root: string): boolean {
  if (!path || !root) return false;
  if (root === "/") return path.startsWith("/");
  return path === root || path.startsWith(`${root}/`);
}

/** Containment by folder keys, ignoring case. */
export function isWithinFolder(path: unknown, root: unknown): boolean {
  return within(folderKey(path).toLowerCase(), folderKey(root).toLowerCase());
}

/** Containment by path keys, case-sensitive. */
export function isWithinPath(path: unknown, root: unknown): boolean {
  return within(pathKey(path), pathKey(root));
}

/** The lower-cased folder key without its last segment. */
export function parentFolderKey(path: unknown): string {
  const key = folderKey(path).toLowerCase();
  const slash = key.lastIndexOf("/");
  return slash < 0 ? "" : key.slice(0, slash);
}

/** The text before the last slash; empty when that slash is first or absent. */
export function parentPath(path: unknown): string {
  const text = asText(path);
  const slash = text.lastIndexOf("/");
  return slash <= 0 ? "" : text.slice(0, slash);
}

function segments(path: unknown): string[] {
  return folderKey(path)
    .split("/")
    .filter((s) => s.length > 0);
}

/** A folder specific enough to hold one shoot (not /Users, /Volumes, /tmp or /var themselves). */
export function isSpecificFolder(path: unknown): boolean {
  const parts = segments(path);
  const first = parts[0];
  if (first === undefined) return false;
  const needsTwo = ["Volumes", "Users", "tmp", "var"].includes(first);
  return parts.length >= (needsTwo ? 2 : 1);
}

/** The last non-empty segment of the path, else the text itself. */
export function lastSegment(path: unknown): string {
  const text = nfc(asText(path));
  const parts = text.split("/").filter((s) => s.length > 0);
  return parts.at(-1) ?? text;
}

/** The path of an engine asset resource (its `path` attribute). */
export function enginePathOf(asset: unknown): string {
  if (!asset || typeof asset !== "object") return "";
  const record = asset as { path?: unknown; attributes?: { path?: unknown } };
  const path = record.attributes?.path ?? record.path;
  return typeof path === "string" ? path : "";
}

/** The key an engine asset's path is scoped by. */
export function enginePathKey(asset: unknown): string {
  return folderKey(enginePathOf(asset)).toLowerCase();
}

/** The engine assets that belong to the open folder; `keyOf` gives each one's enginePathKey. */
export function scopeEngineAssets<T>(
  assets: T[] | null | undefined,
  openFolder: unknown,
  projectRoot: unknown,
  keyOf: (asset: T) => string = enginePathKey,
): T[] {
  if (!Array.isArray(assets) || assets.length === 0) return [];
  const open = folderKey(openFolder).toLowerCase();
  if (!open) return assets.slice();
  const keyed = assets.map((a) => ({ asset: a, path: keyOf(a) }));
  const inside = keyed.filter((k) => within(k.path, open)).map((k) => k.asset);
  if (inside.length) return inside;
  const root = folderKey(projectRoot).toLowerCase();
  if (root) {
    if (open !== root) return [];
    const parent = parentFolderKey(root);
    const parentCounts = parent && isSpecificFolder(parent);
    const elsewhere = keyed.some((k) => (parentCounts && within(k.path, parent)) || within(k.path, root));
    return elsewhere ? [] : assets.slice();
  }
  const related = keyed.some((k) => {
    const folder = parentFolderKey(k.path);
    if (folder && within(open, folder)) return true;
    const twoUp = parentFolderKey(folder);
    return Boolean(twoUp) && isSpecificFolder(twoUp) && within(open, twoUp);
  });
  return related ? [] : assets.slice();
}

export const SAMPLE_FOLDER = "./fixtures/sample-photos";

export interface PathPhoto {
  id?: string;
  file_path?: string;
}

/** The photos that lie inside the folder. */
export function scopePhotos<T extends PathPhoto>(photos: T[] | null | undefined, folder: unknown): T[] {
  if (!Array.isArray(photos)) return [];
  const key = folderKey(folder);
  if (!key || key === SAMPLE_FOLDER) return photos;
  const root = key.toLowerCase();
  return photos.filter(
    (p) => !p.file_path || p.file_path.startsWith("./fixtures/") || within(folderKey(p.file_path).toLowerCase(), root),
  );
}

function relativeBelow(path: string, root: string): string {
  const p = folderKey(path);
  const r = folderKey(root);
  return r === "/" ? p.slice(1) : p.slice(r.length + 1);
}

function folderPart(rel: string): string {
  const slash = rel.lastIndexOf("/");
  return slash < 0 ? "." : rel.slice(0, slash);
}

/** The photo's folder relative to the scope root, "." for the root itself. */
export function photoSubfolder(photo: PathPhoto, root: unknown): string {
  const filePath = photo.file_path ?? "";
  if (filePath && isWithinFolder(filePath, root) && folderKey(filePath).toLowerCase() !== folderKey(root).toLowerCase()) {
    return folderPart(relativeBelow(filePath, String(root)));
  }
  return folderPart(folderKey(photo.id ?? ""));
}

/** Whether a photo lies in one of the selected subfolders. */
export function matchesSubfolders(photo: PathPhoto, selected: string[] | null | undefined, root: unknown): boolean {
  if (!selected || selected.length === 0) return true;
  const sub = photoSubfolder(photo, root).toLowerCase();
  return selected.some((entry) => {
    const e = String(entry ?? "").toLowerCase();
    if (!e) return false;
    if (e === ".") return sub === ".";
    return sub === e || sub.startsWith(`${e}/`);
  });
}

export interface TreeChild {
  path: string;
  name?: string;
  image_count?: number;
  has_subfolders?: boolean;
}

export interface SubfolderOption {
  value: string;
  label: string;
  fullPath: string;
  count: number | null;
  isRootPhotos?: boolean;
}

export interface SubfolderOptions {
  scopeRoot: string;
  isAtRoot: boolean;
  activeSubRel: string;
  options: SubfolderOption[];
  effectiveSelected: string[];
  totalPhotos: number;
}

export interface SubfolderOptionsInput {
  photos: PathPhoto[];
  activeFolder?: string;
  projectRoot?: string;
  cullFilters?: { subfolder?: string[] };
  treeChildrenByPath?: Record<string, TreeChild[] | undefined>;
}

/** The choices of the subfolder filter of the cull toolbar. */
export function subfolderOptions(input: SubfolderOptionsInput): SubfolderOptions {
  const photos = Array.isArray(input.photos) ? input.photos : [];
  const scopeRoot = folderKey(input.projectRoot) || folderKey(input.activeFolder);
  const active = folderKey(input.activeFolder);
  const isAtRoot = !active || !scopeRoot || active.toLowerCase() === scopeRoot.toLowerCase();
  const activeSubRel = !isAtRoot && isWithinFolder(active, scopeRoot) ? relativeBelow(active, scopeRoot) : "";

  const counts = new Map<string, { value: string; count: number }>();
  let rootCount = 0;
  for (const photo of photos) {
    const sub = photoSubfolder(photo, scopeRoot);
    if (sub === ".") {
      rootCount++;
      continue;
    }
    const entry = counts.get(sub.toLowerCase());
    if (entry) entry.count++;
    else counts.set(sub.toLowerCase(), { value: sub, count: 1 });
  }
  const sumBelow = (value: string): number => {
    const v = value.toLowerCase();
    let total = 0;
    for (const [key, entry] of counts) if (key === v || key.startsWith(`${v}/`)) total += entry.count;
    return total;
  };

  const options = new Map<string, SubfolderOption>();
  const add = (option: SubfolderOption): void => {
    const key = option.value.toLowerCase();
    const existing = options.get(key);
    if (!existing) {
      options.set(key, option);
      return;
    }
    if (option.count !== null && (existing.count === null || option.count > existing.count)) existing.count = option.count;
  };

  const tree = input.treeChildrenByPath ?? {};
  const children = tree[scopeRoot] ?? tree[pathKey(input.projectRoot || input.activeFolder)] ?? [];
  const someInSubfolder = counts.size > 0;
  for (const child of Array.isArray(children) ? children : []) {
    if (!child || typeof child.path !== "string") continue;
    if (!isWithinFolder(child.path, scopeRoot)) continue;
    if (folderKey(child.path).toLowerCase() === scopeRoot.toLowerCase()) continue;
    const value = relativeBelow(child.path, scopeRoot);
    const sum = sumBelow(value);
    let count: number | null;
    if (isAtRoot && someInSubfolder) count = sum;
    else if (typeof child.image_count === "number") count = child.image_count;
    else count = sum > 0 ? sum : null;
    add({ value, label: child.name || value, fullPath: child.path, count });
  }

  for (const { value, count } of counts.values()) {
    const lower = value.toLowerCase();
    if (value.includes("/")) {
      const first = lower.split("/")[0] ?? "";
      if (options.has(first) && lower !== activeSubRel.toLowerCase()) continue;
    }
    const fullPath = scopeRoot === "/" ? `/${value}` : `${scopeRoot}/${value}`;
    add({ value, label: value, fullPath, count });
  }

  if (activeSubRel && !options.has(activeSubRel.toLowerCase())) {
    add({ value: activeSubRel, label: activeSubRel, fullPath: active, count: photos.length || null });
  }

  const list = [...options.values()].sort((a, b) => compareVi(a.label, b.label));
  if (isAtRoot && rootCount > 0 && list.length > 0) {
    list.unshift({ value: ".", label: "", fullPath: scopeRoot, count: rootCount, isRootPhotos: true });
  }
  const chosen = input.cullFilters?.subfolder ?? [];
  const effectiveSelected = chosen.length ? chosen.slice() : activeSubRel ? [activeSubRel] : [];
  return { scopeRoot, isAtRoot, activeSubRel, options: list, effectiveSelected, totalPhotos: photos.length };
}

export interface Drive {
  name: string;
  path: string;
  usage_label: string;
  is_removable?: boolean;
  unmounted?: boolean;
  used_gb?: number;
  total_gb?: number;
}

// Where removable drives are mounted: macOS under /Volumes/<name>; Linux desktops under
// /media/<user>/<name> or /run/media/<user>/<name>, and by hand under /mnt/<name>.
const MOUNT_PARENTS: { prefix: string; depth: number }[] = [
  { prefix: "/Volumes/", depth: 1 },
  { prefix: "/media/", depth: 2 },
  { prefix: "/run/media/", depth: 2 },
  { prefix: "/mnt/", depth: 1 },
];

/** The mount point a path would lie on when its drive is one of the removable kinds. */
function mountPointOf(path: string): { name: string; path: string } | null {
  for (const { prefix, depth } of MOUNT_PARENTS) {
    if (!path.startsWith(prefix)) continue;
    const parts = path.slice(prefix.length).split("/");
    if (parts.length < depth || parts.slice(0, depth).some((part) => !part)) return null;
    const name = parts[depth - 1] ?? "";
    return { name, path: prefix + parts.slice(0, depth).join("/") };
  }
  return null;
}

/** The drive that holds the path; a removable drive that is not mounted is synthesised. */
export function driveOfPath(drives: Drive[] | null | undefined, path: unknown): Drive {
  let winner: Drive | null = null;
  let winnerKey = "";
  for (const drive of Array.isArray(drives) ? drives : []) {
    const key = pathKey(drive?.path);
    if (!key || !isWithinPath(path, key)) continue;
    if (!winner || key.length > winnerKey.length) {
      winner = drive;
      winnerKey = key;
    }
  }
  const p = pathKey(path);
  if (!winner || winnerKey === "/") {
    const mount = mountPointOf(p);
    if (mount) return { name: mount.name, path: mount.path, usage_label: "", is_removable: true, unmounted: true };
  }
  return winner ?? { name: "/", path: "/", usage_label: "" };
}

export interface RootedProject {
  root_folder?: string;
  extra_folders?: string[];
  archived?: boolean;
  /** False when the project's folder was not found on its mounted drive. */
  folder_exists?: boolean;
}

/** The project (not archived) whose root holds the path, longest root first. */
export function projectOfPath<T extends RootedProject>(projects: T[] | null | undefined, path: unknown): T | null {
  let best: T | null = null;
  let bestLength = -1;
  for (const project of Array.isArray(projects) ? projects : []) {
    if (!project || project.archived) continue;
    const root = pathKey(project.root_folder);
    if (!root || !isWithinPath(path, root)) continue;
    if (root.length > bestLength) {
      best = project;
      bestLength = root.length;
    }
  }
  return best;
}

export interface DriveTree<T> {
  volumes: { volume: Drive; childPaths: string[] }[];
  branchChildren: Map<string, string[]>;
  relatedRoots: Set<string>;
  projectByRoot: Map<string, T>;
  isWithinRelated: (path: unknown) => boolean;
}

/** The drive-and-folder tree of the folder browser. */
export function driveTree<T extends RootedProject>(
  projects: T[] | null | undefined,
  drives: Drive[] | null | undefined,
  pinnedFolders: string[] | null | undefined,
): DriveTree<T> {
  const relatedRoots = new Set<string>();
  const projectByRoot = new Map<string, T>();
  for (const project of Array.isArray(projects) ? projects : []) {
    // A project whose folder is gone (moved, renamed, deleted) adds no folder to the tree.
    if (!project || project.archived || project.folder_exists === false) continue;
    const root = pathKey(project.root_folder);
    if (root) {
      relatedRoots.add(root);
      if (!projectByRoot.has(root)) projectByRoot.set(root, project);
    }
    for (const extra of Array.isArray(project.extra_folders) ? project.extra_folders : []) {
      const key = pathKey(extra);
      if (key) relatedRoots.add(key);
    }
  }
  for (const pinned of Array.isArray(pinnedFolders) ? pinnedFolders : []) {
    const key = pathKey(pinned);
    if (key) relatedRoots.add(key);
  }

  const known = new Map<string, Drive>();
  for (const drive of Array.isArray(drives) ? drives : []) {
    const key = pathKey(drive?.path);
    if (key && !known.has(key)) known.set(key, drive);
  }

  const branchChildren = new Map<string, string[]>();
  const addChild = (parent: string, child: string): void => {
    const list = branchChildren.get(parent) ?? [];
    if (!list.includes(child)) list.push(child);
    branchChildren.set(parent, list);
  };
  // A folder on none of the drives (outside the home folder and the mounted volumes) is a
  // root of its own: the tree never lists the system's own folders from "/" to reach it.
  const ownRoots: Drive[] = [];
  const hasSystemRoot = known.has("/");
  for (const root of [...relatedRoots].sort((a, b) => a.length - b.length)) {
    // A relative root (the web preview's sample folder) lies on no drive.
    if (!root.startsWith("/")) continue;
    let drive = driveOfPath(drives, root);
    if (!hasSystemRoot && pathKey(drive.path) === "/") {
      drive = driveOfPath(ownRoots, root);
      if (pathKey(drive.path) === "/") {
        const own = { name: root, path: root, usage_label: "" };
        ownRoots.push(own);
        known.set(root, own);
        continue;
      }
    }
    if (drive.unmounted) continue;
    const driveKey = pathKey(drive.path);
    if (!known.has(driveKey)) known.set(driveKey, drive);
    if (root === driveKey) continue;
    const below = driveKey === "/" ? root.slice(1) : root.slice(driveKey.length + 1);
    let current = driveKey;
    for (const segment of below.split("/").filter((s) => s.length > 0)) {
      const child = current === "/" ? `/${segment}` : `${current}/${segment}`;
      addChild(current, child);
      current = child;
    }
  }
  for (const list of branchChildren.values()) list.sort((a, b) => compareVi(lastSegment(a), lastSegment(b)));

  const volumes = [...known.values()]
    .sort((a, b) => {
      const removable = Number(Boolean(b.is_removable)) - Number(Boolean(a.is_removable));
      return removable !== 0 ? removable : compareVi(a.name ?? "", b.name ?? "");
    })
    .map((volume) => ({ volume, childPaths: branchChildren.get(pathKey(volume.path)) ?? [] }));
  const isWithinRelated = (path: unknown): boolean => {
    for (const root of relatedRoots) if (isWithinPath(path, root)) return true;
    return false;
  };
  return { volumes, branchChildren, relatedRoots, projectByRoot, isWithinRelated };
}

/** The folders from the path's drive down to its parent. */
export function ancestorChain(drives: Drive[] | null | undefined, path: unknown): string[] {
  const drive = driveOfPath(drives, path);
  const p = pathKey(path);
  const d = pathKey(drive.path);
  if (!p || p === d) return [];
  const chain = [drive.path];
  const below = d === "/" ? p.slice(1) : p.slice(d.length + 1);
  const parts = below.split("/").filter((s) => s.length > 0);
  let current = d;
  for (const segment of parts.slice(0, -1)) {
    current = current === "/" ? `/${segment}` : `${current}/${segment}`;
    chain.push(current);
  }
  return chain;
}
