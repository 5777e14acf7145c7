// The page's reply types and its engine fixtures held to the documents the engine's own test
// saves of the routes the page reads (engine/tests/reply_documents_test.cpp, in the folder
// TAVO_REPLY_DOCUMENTS): a field renamed or dropped by the engine, or by the page's types,
// fails here. ctest runs the engine's test first (frontend.replies); a plain vitest run
// leaves this file out, since it has no such folder.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

import { LISTING_META, RESOURCE_SHAPES, type RuntimeShape } from "../../src/engine/replies";
import { assetsDoc, facesDoc, peopleDoc, peopleFacesDoc, projectsDoc } from "../fixtures/engineDocs";
import { checkFixture, checkShape, seeFields, seeResources, type Document, type Seen, type Unsent } from "./replyCheck";

const folder = process.env.TAVO_REPLY_DOCUMENTS ?? "";
if (!folder) throw new Error("TAVO_REPLY_DOCUMENTS names no folder: run `ctest -R frontend.replies`, which writes the engine's documents first");

// Each saved document, the route the page asks for it, and what the page takes its `data` to be.
const ROUTES: { name: string; route: string; data: "array" | "object"; type: string }[] = [
  { name: "projects", route: "GET /projects", data: "array", type: "project" },
  { name: "project", route: "GET /projects/{id}", data: "object", type: "project" },
  { name: "project-created", route: "POST /projects", data: "object", type: "project" },
  { name: "listing", route: "GET /projects/{id}/assets", data: "array", type: "asset" },
  { name: "listing-faces", route: "GET /projects/{id}/assets?include=faces", data: "array", type: "asset" },
  { name: "listing-assessments", route: "GET /projects/{id}/assets?_rotated=true&include=faces,eyes,…", data: "array", type: "asset" },
  { name: "listing-changes", route: "… &filter[changed_since]= (a whole reply)", data: "array", type: "asset" },
  { name: "listing-changed", route: "… &filter[changed_since]={version} (a reply of changes)", data: "array", type: "asset" },
  { name: "asset-faces", route: "GET /assets/{id}/faces?_rotated=true&include=…", data: "array", type: "face" },
  { name: "people", route: "GET /projects/{id}/people", data: "array", type: "person" },
  { name: "capabilities", route: "GET /capabilities", data: "array", type: "capability" },
];

// Fields the page reads for a fallback that the engine does not send. The check fails when
// the engine starts to send one, so that the page's reading of it is looked at again.
const UNSENT: Unsent[] = [
  { type: "project", field: "disk_full", why: "sent only while the disk of the engine's library is full" },
  ...["width", "height", "make", "f_number", "aperture", "shutter_speed", "focal_length"].map((field) => ({
    type: "asset",
    field,
    why: "the listing carries the asset's own columns, not the photo file's facts",
  })),
  { type: "asset", field: "shipped", why: "the listing has no pick flag: the page sets none" },
  ...["one_kissing", "almost_kissing"].map((field) => ({
    type: "mouth_assessment",
    field,
    why: "the engine's mouth assessment leaves these two classes out",
  })),
];

// Each hand-written fixture and the engine's document of the route it stands for.
const FIXTURES: [string, string, Document][] = [
  ["projectsDoc", "projects", projectsDoc],
  ["assetsDoc", "listing", assetsDoc],
  ["facesDoc", "listing-assessments", facesDoc],
  ["peopleDoc", "people", peopleDoc],
  ["peopleFacesDoc", "listing-faces", peopleFacesDoc],
];

function readDocuments(): Map<string, Document> {
  const out = new Map<string, Document>();
  for (const { name } of ROUTES) out.set(name, JSON.parse(readFileSync(join(folder, `${name}.json`), "utf8")) as Document);
  return out;
}

function unsentOf(type: string): Set<string> {
  return new Set(UNSENT.filter((u) => u.type === type).map((u) => u.field));
}

function metaOf(documents: Document[]): Map<string, Seen> {
  const fields = new Map<string, Seen>();
  for (const document of documents) seeFields(fields, document.meta as Record<string, unknown>);
  return fields;
}

describe("the engine's reply documents", () => {
  const documents = readDocuments();
  const all = [...documents.values()];
  const seen = seeResources(all);

  it.each(ROUTES)("$route, saved as $name, answers `data` as the page takes it", ({ name, data, type }) => {
    const document = documents.get(name)!;
    const value = document.data;
    expect(Array.isArray(value) ? "array" : typeof value).toBe(data);
    const resources = (Array.isArray(value) ? value : [value]) as { type?: unknown }[];
    expect(resources.length).toBeGreaterThan(0);
    expect(new Set(resources.map((r) => r.type))).toEqual(new Set([type]));
  });

  it.each(RESOURCE_SHAPES.map((shape) => [shape.type, shape] as const))("the page's %s type reads what the engine sends", (type, shape) => {
    const engine = seen.get(type);
    expect(engine, `the engine's documents hold no resource of type "${type}"`).toBeDefined();
    const problems = checkShape(type, shape.attributes, engine!.attributes, unsentOf(type));
    for (const name of shape.relationships) {
      if (!engine!.relationships.has(name)) problems.push(`${type}: the page follows the relationship "${name}", which the engine's resources do not have`);
    }
    expect(problems).toEqual([]);
  });

  it("the page's listing meta reads what the engine's replies of changes hold", () => {
    const meta = metaOf([documents.get("listing-changes")!, documents.get("listing-changed")!]);
    expect(checkShape("meta", LISTING_META, meta)).toEqual([]);
  });

  it("every field named as unsent is one the page reads", () => {
    for (const { type, field } of UNSENT) {
      const shape = RESOURCE_SHAPES.find((s) => s.type === type);
      expect(shape?.attributes[field], `${type}.${field}`).toBeDefined();
    }
  });

  it.each(FIXTURES)("the fixture %s holds what the engine's %s.json holds", (_name, document, fixture) => {
    expect(checkFixture(fixture, documents.get(document)!, UNSENT)).toEqual([]);
  });
});

// The checks themselves, on the engine's documents with one fault planted: each must be told.
describe("a planted fault", () => {
  const documents = readDocuments();

  const renamed = (document: Document, type: string, from: string, to: string): Document => {
    const copy = JSON.parse(JSON.stringify(document)) as Document;
    for (const member of ["data", "included"]) {
      const value = copy[member];
      for (const resource of (Array.isArray(value) ? value : value ? [value] : []) as { type?: string; attributes?: Record<string, unknown> }[]) {
        if (resource.type !== type || !resource.attributes || !(from in resource.attributes)) continue;
        resource.attributes[to] = resource.attributes[from];
        delete resource.attributes[from];
      }
    }
    return copy;
  };

  it.each([
    ["people", "person", "face_count", "faces_count", peopleDoc],
    ["listing", "asset", "color", "colour", assetsDoc],
    ["listing-assessments", "looking_down_assessment", "looking_down", "down", facesDoc],
  ] as const)("a field of %s.json renamed by the engine (%s.%s) is told by the fixture's check", (name, type, from, to, fixture) => {
    const problems = checkFixture(fixture, renamed(documents.get(name)!, type, from, to), UNSENT);
    expect(problems.some((p) => p.includes(`.${from}`))).toBe(true);
    expect(problems.some((p) => p.includes(`.${to}`))).toBe(true);
  });

  it.each([
    ["listing", "asset", "path", "file_path"],
    ["people", "person", "name", "display_name"],
    ["project", "project", "asset_count", "photo_count"],
    ["asset-faces", "face", "xmin", "x_min"],
  ] as const)("a field of %s.json the page reads, renamed by the engine (%s.%s), is told by the type's check", (name, type, from, to) => {
    const shape = RESOURCE_SHAPES.find((s) => s.type === type)!;
    const engine = seeResources([renamed(documents.get(name)!, type, from, to)]).get(type)!;
    expect(checkShape(type, shape.attributes, engine.attributes, unsentOf(type))).toContainEqual(expect.stringContaining(`${type}.${from}:`));
  });

  it("a field the page's type names differently from the engine is told", () => {
    const { asset_count: count, ...rest } = RESOURCE_SHAPES.find((s) => s.type === "project")!.attributes;
    const shape: RuntimeShape = { ...rest, assets_count: count! };
    const engine = seeResources([documents.get("projects")!]).get("project")!;
    expect(checkShape("project", shape, engine.attributes, unsentOf("project"))).toContainEqual(expect.stringContaining("project.assets_count:"));
  });

  it("a kind the page's type does not take is told, in a nested object too", () => {
    const shape = RESOURCE_SHAPES.find((s) => s.type === "asset")!.attributes;
    const engine = seeResources([documents.get("listing")!]).get("asset")!.attributes;
    const asText = new Map(engine);
    asText.set("rating", { kinds: new Set(["string"]), fields: new Map() });
    const hotPoint = engine.get("hot_point")!;
    asText.set("hot_point", { kinds: hotPoint.kinds, fields: new Map([...hotPoint.fields, ["x", { kinds: new Set(["null"]), fields: new Map() }]]) });
    const problems = checkShape("asset", shape, asText, unsentOf("asset"));
    expect(problems).toContainEqual(expect.stringContaining("asset.rating: the engine sends it as string"));
    expect(problems).toContainEqual(expect.stringContaining("asset.hot_point.x: the engine sends it as null"));
  });

  it("a field named as unsent that the engine starts to send is told", () => {
    const document = JSON.parse(JSON.stringify(documents.get("listing")!)) as { data: { attributes: Record<string, unknown> }[] };
    document.data[0]!.attributes.width = 6000;
    const engine = seeResources([document as unknown as Document]).get("asset")!;
    const shape = RESOURCE_SHAPES.find((s) => s.type === "asset")!.attributes;
    expect(checkShape("asset", shape, engine.attributes, unsentOf("asset"))).toContainEqual(expect.stringContaining("asset.width is listed as not sent"));
  });
});
