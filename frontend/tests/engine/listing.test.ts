// @vitest-environment node
import { describe, expect, it } from "vitest";
import fc from "fast-check";
import { KeptListing } from "../../src/engine/listing";
import { FakeProject } from "../support/fakeProject";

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
