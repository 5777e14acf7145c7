// Compares JSON:API documents field by field: what the page's reply shapes read against what
// the engine's documents hold, and a hand-written fixture against the engine's document of
// the same route. Each check gives the problems it found, one sentence each; none when the
// two agree.

import type { JsonKind, RuntimeShape } from "../../src/engine/replies";

/** What a set of objects holds: each field's kinds and, for objects, their own fields. */
export interface Seen {
  kinds: Set<JsonKind>;
  fields: Map<string, Seen>;
}

/** What the resources of one type hold. */
export interface SeenType {
  members: Set<string>;
  attributes: Map<string, Seen>;
  relationships: Set<string>;
}

export type Document = Record<string, unknown>;

/** A field the page reads for a fallback, which the engine does not send, and why. */
export interface Unsent {
  type: string;
  field: string;
  why: string;
}

export function kindOf(value: unknown): JsonKind {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  const kind = typeof value;
  if (kind === "string" || kind === "number" || kind === "boolean" || kind === "object") return kind;
  throw new Error(`not a JSON value: ${String(value)}`);
}

function newSeen(): Seen {
  return { kinds: new Set(), fields: new Map() };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Adds an object's fields to what `fields` holds. */
export function seeFields(fields: Map<string, Seen>, object: Record<string, unknown>): void {
  for (const [name, value] of Object.entries(object)) {
    const seen = fields.get(name) ?? newSeen();
    fields.set(name, seen);
    seen.kinds.add(kindOf(value));
    if (isObject(value)) seeFields(seen.fields, value);
  }
}

function resourcesOf(document: Document, member: string): Record<string, unknown>[] {
  const value = document[member];
  if (value === undefined) return [];
  const list = Array.isArray(value) ? (value as unknown[]) : [value];
  return list.filter(isObject);
}

/** What the resources of `members` ("data", "included") of the documents hold, by type. */
export function seeResources(documents: Document[], members: readonly string[] = ["data", "included"]): Map<string, SeenType> {
  const out = new Map<string, SeenType>();
  for (const document of documents) {
    for (const member of members) {
      for (const resource of resourcesOf(document, member)) {
        const type = String(resource.type);
        const seen = out.get(type) ?? { members: new Set(), attributes: new Map(), relationships: new Set() };
        out.set(type, seen);
        for (const name of Object.keys(resource)) seen.members.add(name);
        if (isObject(resource.attributes)) seeFields(seen.attributes, resource.attributes);
        if (isObject(resource.relationships)) for (const name of Object.keys(resource.relationships)) seen.relationships.add(name);
      }
    }
  }
  return out;
}

function names(fields: Map<string, Seen>): string {
  return [...fields.keys()].sort().join(", ") || "none";
}

/**
 * The problems of a shape the page reads against what the engine's documents hold at `at`:
 * a field it reads that the engine does not send (unless `unsent` names it, and then it must
 * indeed be unsent), or a kind the engine sends it in that the shape does not take.
 */
export function checkShape(at: string, shape: RuntimeShape, engine: Map<string, Seen>, unsent: ReadonlySet<string> = new Set()): string[] {
  const problems: string[] = [];
  for (const [field, expected] of Object.entries(shape)) {
    const seen = engine.get(field);
    if (unsent.has(field)) {
      if (seen) problems.push(`${at}.${field} is listed as not sent by the engine, but the engine sends it: the list is stale`);
      continue;
    }
    if (!seen) {
      problems.push(`${at}.${field}: the page reads it, but the engine's documents hold no such field (they hold ${names(engine)})`);
      continue;
    }
    const nested = !Array.isArray(expected);
    const allowed = new Set<JsonKind>(nested ? ["object"] : (expected as readonly JsonKind[]));
    const foreign = [...seen.kinds].filter((kind) => !allowed.has(kind));
    if (foreign.length > 0) problems.push(`${at}.${field}: the engine sends it as ${foreign.join(", ")}, which the page's type does not take (${[...allowed].join(", ")})`);
    if (nested) problems.push(...checkShape(`${at}.${field}`, expected as RuntimeShape, seen.fields));
  }
  return problems;
}

/**
 * The problems of a fixture's fields against the engine's at `at`: a field the engine does
 * not send (unless the page reads it for a fallback: `unsent`), one in a kind the engine never
 * sends it in, and a field the engine sends that the fixture never holds.
 */
export function checkFixtureFields(at: string, fixture: Map<string, Seen>, engine: Map<string, Seen>, unsent: ReadonlySet<string> = new Set()): string[] {
  const problems: string[] = [];
  for (const [field, seen] of fixture) {
    const sent = engine.get(field);
    if (!sent) {
      if (!unsent.has(field)) problems.push(`${at}.${field}: the fixture holds it, but the engine sends no such field (it sends ${names(engine)})`);
      continue;
    }
    const foreign = [...seen.kinds].filter((kind) => !sent.kinds.has(kind));
    if (foreign.length > 0) problems.push(`${at}.${field}: the fixture holds it as ${foreign.join(", ")}, the engine sends it as ${[...sent.kinds].join(", ")}`);
    if (seen.kinds.has("object") && sent.kinds.has("object")) problems.push(...checkFixtureFields(`${at}.${field}`, seen.fields, sent.fields));
  }
  for (const field of engine.keys()) {
    if (!fixture.has(field)) problems.push(`${at}.${field}: the engine sends it, but no resource of the fixture holds it`);
  }
  return problems;
}

/** The problems of a fixture document against the engine's document of the same route. */
export function checkFixture(fixture: Document, engine: Document, unsent: readonly Unsent[]): string[] {
  const problems: string[] = [];
  for (const member of Object.keys(fixture)) {
    if (!(member in engine)) problems.push(`the fixture has a member "${member}" that the engine's document has not`);
  }
  for (const member of ["data", "included"]) {
    const mine = seeResources([fixture], [member]);
    const theirs = seeResources([engine], [member]);
    for (const [type, seen] of mine) {
      const sent = theirs.get(type);
      if (!sent) {
        problems.push(`${member}: the fixture holds resources of type "${type}", the engine's document none (it holds ${[...theirs.keys()].join(", ") || "none"})`);
        continue;
      }
      for (const name of seen.members) {
        if (name !== "relationships" && !sent.members.has(name)) problems.push(`${member} ${type}: the fixture's resources have a member "${name}" the engine's have not`);
      }
      const fallbacks = new Set(unsent.filter((u) => u.type === type).map((u) => u.field));
      problems.push(...checkFixtureFields(`${member} ${type}`, seen.attributes, sent.attributes, fallbacks));
      for (const name of seen.relationships) {
        if (!sent.relationships.has(name)) problems.push(`${member} ${type}: the fixture relates to "${name}", the engine's resources do not`);
      }
      for (const name of sent.relationships) {
        if (!seen.relationships.has(name)) problems.push(`${member} ${type}: the engine's resources relate to "${name}", none of the fixture's does`);
      }
    }
  }
  return problems;
}
