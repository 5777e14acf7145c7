// A project's listing as the desktop keeps it while the engine scans the project: the first
// reply is whole, every later one names only what changed since the one before, and the two
// are merged here into the document a full listing would be.

import { jsonFields, type JsonFields } from "../core/json";
import type { EngineResource, ListingMeta } from "./replies";

type Resource = EngineResource;

/** The document of a full listing: the photos, then what it includes. */
export interface ListingDocument {
  data: Resource[];
  included: Resource[];
}

/** The query word that asks for what changed since the reply whose meta named a version. */
export const CHANGED_SINCE = "filter%5Bchanged_since%5D";

interface Photo {
  asset: Resource;
  scenes: Resource[];
  /** Its faces and what accompanies them, in the order the listing includes them. */
  attached: Resource[];
}

function relation(resource: Resource, name: string): string | null {
  const id = resource.relationships?.[name]?.data?.id;
  return typeof id === "string" && id ? id : null;
}

function resources(value: unknown): Resource[] | null {
  if (!Array.isArray(value)) return null;
  return value.every((item) => jsonFields(item) !== null) ? (value as Resource[]) : null;
}

function ids(value: unknown): string[] | null {
  if (value === undefined) return [];
  if (!Array.isArray(value)) return null;
  return value.every((item) => typeof item === "string") ? value : null;
}

/**
 * The listing of one project and query, merged reply after reply. `merge` takes a reply of
 * changes (or a complete one); `document` gives what a full listing of the same query
 * answers at the merged version.
 */
export class KeptListing {
  /** The version of the last merged reply, to hand back with the next ask; none before one. */
  version: string | null = null;
  private order: string[] = [];
  private photos = new Map<string, Photo>();
  private groups: Resource[] = [];

  /** The query text to send: `base` (without "?") with the version of the last reply. */
  query(base: string): string {
    const since = `${CHANGED_SINCE}=${encodeURIComponent(this.version ?? "")}`;
    return base ? `${base}&${since}` : since;
  }

  /**
   * Merges a reply of changes. False when the reply does not read, or does not fit what is
   * kept (a change of a photo it never had): the listing is then emptied, and the next ask,
   * without a version, is answered whole.
   */
  merge(reply: JsonFields | null): boolean {
    const ok = reply !== null && this.apply(reply);
    if (!ok) this.reset();
    return ok;
  }

  /** The full listing's document at the merged version. */
  document(): ListingDocument {
    const data: Resource[] = [];
    const scenes: [string, Resource[]][] = [];
    const attached: Resource[] = [];
    for (const id of this.order) {
      const photo = this.photos.get(id)!;
      data.push(photo.asset);
      if (photo.scenes.length > 0) scenes.push([id, photo.scenes]);
      attached.push(...photo.attached);
    }
    // The scenes come in the order of their photos' ids (fixed-length lower-case hex).
    scenes.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return { data, included: [...scenes.flatMap(([, list]) => list), ...this.groups, ...attached] };
  }

  private reset(): void {
    this.version = null;
    this.order = [];
    this.photos = new Map();
    this.groups = [];
  }

  private apply(reply: JsonFields): boolean {
    const meta = jsonFields(reply.meta) as ListingMeta | null;
    const data = resources(reply.data);
    const included = resources(reply.included);
    const removed = ids(meta?.removed);
    const order = meta?.order === undefined ? null : ids(meta.order);
    if (!meta || typeof meta.version !== "string" || !data || !included || !removed) return false;
    if (meta.order !== undefined && !order) return false;
    const complete = meta.complete === true;
    if (!complete && this.version === null) return false;

    const photos = complete ? new Map<string, Photo>() : this.photos;
    for (const id of removed) photos.delete(id);
    const fresh = new Map<string, Photo>();
    for (const asset of data) {
      if (typeof asset.id !== "string") return false;
      const photo: Photo = { asset, scenes: [], attached: [] };
      fresh.set(asset.id, photo);
      photos.set(asset.id, photo);
    }
    // What each included resource belongs to: a scene or a face names its photo, what
    // accompanies a face names the face.
    const faceOf = new Map<string, string>();
    const groups: Resource[] = [];
    for (const resource of included) {
      if (resource.type === "duplicate_group") {
        groups.push(resource);
        continue;
      }
      const direct = relation(resource, "asset");
      const face = relation(resource, "face");
      const owner = direct ?? (face !== null ? faceOf.get(face) : undefined);
      const photo = owner !== undefined && owner !== null ? fresh.get(owner) : undefined;
      if (!photo) return false;
      if (resource.type === "scene") {
        photo.scenes.push(resource);
      } else {
        if (resource.type === "face" && typeof resource.id === "string") faceOf.set(resource.id, owner!);
        photo.attached.push(resource);
      }
    }
    if (complete) {
      this.order = data.map((asset) => asset.id as string);
    } else if (order) {
      this.order = order;
    }
    if (complete || meta.duplicate_groups === true) this.groups = groups;
    else if (groups.length > 0) return false;
    this.photos = photos;
    // Every photo in the order is kept, and only those.
    if (this.order.length !== photos.size || !this.order.every((id) => photos.has(id))) return false;
    this.version = meta.version;
    return true;
  }
}
