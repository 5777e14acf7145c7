// @vitest-environment node
import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { KeptListing } from "../../src/engine/listing";

// A project as the engine lists it: photos by path, each with its scene and faces (each face
// followed by its assessment), and the duplicate groups. It answers a full listing and the
// changes since a version in the engine's two forms.
interface Photo {
  id: string;
  path: string;
  rating: number;
  scene: number | null;
  faces: number;
}

class FakeProject {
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
    return { type: "asset", id: p.id, attributes: { path: p.path, rating: p.rating }, relationships: { project: { data: { type: "project", id: "p" } } } };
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

// What the engine's JSON gives the desktop: parsed text.
const parsed = (doc: object) => JSON.parse(JSON.stringify(doc)) as Record<string, unknown>;

function ask(kept: KeptListing, project: FakeProject): boolean {
  return kept.merge(parsed(project.changes(kept.version)));
}

describe("a kept listing merged with the changes since its last reply", () => {
  it("is the full listing at every step of a scan: photos found, assessed, faced, grouped, moved and gone", () => {
    const project = new FakeProject();
    const kept = new KeptListing();
    expect(ask(kept, project)).toBe(true);
    const ids = ["IMG_0003", "IMG_0001", "IMG_0002"].map((name) => project.add(`/shoot/${name}.JPG`));
    const steps: [string, () => void][] = [
      ["found", () => {}],
      ["a scene", () => project.change(ids[0]!, (p) => (p.scene = 4))],
      ["scenes of all", () => ids.forEach((id, i) => project.change(id, (p) => (p.scene = i)))],
      ["faces", () => project.change(ids[1]!, (p) => (p.faces = 2))],
      ["fewer faces", () => project.change(ids[1]!, (p) => (p.faces = 1))],
      ["groups", () => project.setGroups([[ids[2]!, ids[0]!]])],
      ["a rating", () => project.change(ids[2]!, (p) => (p.rating = 5))],
      ["a move", () => project.change(ids[0]!, (p) => (p.path = "/shoot/A.JPG"), true)],
      ["a new photo", () => ids.push(project.add("/shoot/IMG_0000.JPG"))],
      ["one gone", () => project.remove(ids[1]!)],
      ["no groups", () => project.setGroups([])],
      ["nothing", () => {}],
    ];
    for (const [name, step] of steps) {
      step();
      expect(ask(kept, project), name).toBe(true);
      expect(JSON.stringify(kept.document()), name).toBe(JSON.stringify(parsed(project.full())));
    }
  });

  it("stays the full listing whatever the scan does between two asks", () => {
    type Step = { kind: "add" | "rate" | "scene" | "faces" | "move" | "remove" | "groups"; pick: number; value: number };
    const step = fc.record({
      kind: fc.constantFrom<Step["kind"]>("add", "rate", "scene", "faces", "move", "remove", "groups"),
      pick: fc.nat(),
      value: fc.nat({ max: 6 }),
    });
    fc.assert(
      fc.property(fc.array(fc.array(step, { maxLength: 6 }), { maxLength: 12 }), (rounds) => {
        const project = new FakeProject();
        const kept = new KeptListing();
        for (const round of rounds) {
          for (const s of round) {
            const ids = [...project.photos.keys()];
            const id = ids[s.pick % Math.max(1, ids.length)];
            if (s.kind === "add" || !id) project.add(`/shoot/${(s.pick * 7919) % 1000}-${s.value}.JPG`);
            else if (s.kind === "rate") project.change(id, (p) => (p.rating = s.value));
            else if (s.kind === "scene") project.change(id, (p) => (p.scene = s.value % 3 === 0 ? null : s.value));
            else if (s.kind === "faces") project.change(id, (p) => (p.faces = s.value % 3));
            else if (s.kind === "move") project.change(id, (p) => (p.path = `/moved/${s.value}-${s.pick}.JPG`), true);
            else if (s.kind === "remove") project.remove(id);
            else project.setGroups(ids.length >= 2 ? [[ids[0]!, ids[ids.length - 1]!]] : []);
          }
          if (!ask(kept, project)) return false;
          if (JSON.stringify(kept.document()) !== JSON.stringify(parsed(project.full()))) return false;
        }
        return true;
      }),
    );
  });

  it.each([
    ["changes before any whole reply", (p: FakeProject) => ({ ...p.changes("1"), meta: { version: "9", removed: [] } })],
    ["a change of a photo it never had, without the order", () => ({ data: [{ type: "asset", id: "f".repeat(32) }], included: [], meta: { version: "9", removed: [] } })],
    ["an included resource that names no listed photo", () => ({ data: [], included: [{ type: "face", id: "x", relationships: { asset: { data: { id: "nope" } } } }], meta: { version: "9", removed: [] } })],
    ["groups without saying so", () => ({ data: [], included: [{ type: "duplicate_group", id: "g" }], meta: { version: "9", removed: [] } })],
    ["no version", () => ({ data: [], included: [], meta: { removed: [] } })],
    ["a full listing without meta", (p: FakeProject) => p.full()],
  ])("refuses %s and is then asked whole", (_name, reply) => {
    const project = new FakeProject();
    project.add("/shoot/IMG_0001.JPG");
    const kept = new KeptListing();
    // Only the first case has no whole reply merged before it.
    if (_name !== "changes before any whole reply") expect(ask(kept, project)).toBe(true);
    expect(kept.merge(parsed(reply(project)))).toBe(false);
    expect(kept.version).toBeNull();
    expect(kept.query("include=faces")).toBe("include=faces&filter%5Bchanged_since%5D=");
    expect(ask(kept, project)).toBe(true);
    expect(JSON.stringify(kept.document())).toBe(JSON.stringify(parsed(project.full())));
  });
});
