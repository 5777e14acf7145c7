// A project as the engine lists it: photos by path, each with its scene and faces (each face
// followed by its assessment), and the duplicate groups. It answers a full listing and the
// changes since a version in the engine's two forms.
export interface Photo {
  id: string;
  path: string;
  rating: number;
  scene: number | null;
  faces: number;
}

export class FakeProject {
  photos = new Map<string, Photo>();
  groups: string[][] = [];
  count = 1;
  private changedAt = new Map<string, number>();
  private orderAt = 0;
  private groupsAt = 0;
  private next = 0;

  add(path: string): string {
    const id = (0x9000 - this.next++ * 37).toString(16).padStart(32, "0");
    this.photos.set(id, { id, path, rating: 0, scene: null, faces: 0 });
    this.touch(id, true);
    return id;
  }
  change(id: string, edit: (photo: Photo) => void, reorders = false): void {
    const photo = this.photos.get(id);
    if (!photo) return;
    edit(photo);
    this.touch(id, reorders);
  }
  remove(id: string): void {
    if (this.photos.delete(id)) this.touch(id, true);
  }
  setGroups(groups: string[][]): void {
    this.groups = groups;
    this.groupsAt = ++this.count;
  }
  private touch(id: string, reorders: boolean): void {
    this.changedAt.set(id, ++this.count);
    if (reorders) this.orderAt = this.count;
  }

  private ordered(): Photo[] {
    return [...this.photos.values()].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  }
  private asset(p: Photo) {
    return { type: "asset", id: p.id, attributes: { path: p.path, rating: p.rating, file_types: ["JPG"] }, relationships: { project: { data: { type: "project", id: "p" } } } };
  }
  private scenes(list: Photo[]) {
    return list
      .filter((p) => p.scene !== null)
      .sort((a, b) => (a.id < b.id ? -1 : 1))
      .map((p) => ({ type: "scene", id: "", attributes: { scene_id: p.scene }, relationships: { asset: { data: { type: "asset", id: p.id } } } }));
  }
  private groupResources() {
    return this.groups.map((members, i) => ({ type: "duplicate_group", id: `g${i}`, attributes: { member_asset_ids: members, primary_asset_id: members[0] } }));
  }
  private attached(p: Photo) {
    const out: object[] = [];
    for (let i = 0; i < p.faces; i++) out.push({ type: "face", id: `${p.id}-f${i}`, attributes: { objness: i }, relationships: { asset: { data: { type: "asset", id: p.id } } } });
    for (let i = 0; i < p.faces; i++) out.push({ type: "eye_assessment", id: `${p.id}-e${i}`, attributes: {}, relationships: { face: { data: { type: "face", id: `${p.id}-f${i}` } } } });
    return out;
  }

  full() {
    const list = this.ordered();
    return { data: list.map((p) => this.asset(p)), included: [...this.scenes(list), ...this.groupResources(), ...list.flatMap((p) => this.attached(p))] };
  }
  changes(since: string | null) {
    const count = since === null ? NaN : Number(since);
    if (!(count >= 1)) return { ...this.full(), meta: { complete: true, version: String(this.count) } };
    const changed = [...this.changedAt].filter(([, at]) => at > count).map(([id]) => id);
    const present = changed.map((id) => this.photos.get(id)).filter((p): p is Photo => p !== undefined);
    const meta: Record<string, unknown> = { version: String(this.count), removed: changed.filter((id) => !this.photos.has(id)) };
    const groups = this.groupsAt > count;
    if (groups) meta.duplicate_groups = true;
    if (this.orderAt > count) meta.order = this.ordered().map((p) => p.id);
    return { data: present.map((p) => this.asset(p)), included: [...this.scenes(present), ...(groups ? this.groupResources() : []), ...present.flatMap((p) => this.attached(p))], meta };
  }
}
