// The front-end's folders form layers: a folder imports only the folders below it, so no two
// folders import each other and a screen can be understood from the folders it stands on.

import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = resolve(__dirname, "../../src");
/** Lowest first: each folder may import the ones before it. */
const LAYERS = ["core", "engine", "media", "dialogs", "cull", "dashboard", "export", "app"];

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? sources(join(dir, entry.name)) : entry.name.endsWith(".ts") ? [join(dir, entry.name)] : [],
  );
}

const folderOf = (file: string) => relative(SRC, file).split("/")[0] ?? "";

/** Every relative module a file names: static and type imports, re-exports, dynamic imports, worker URLs. */
function importsOf(file: string): string[] {
  const text = readFileSync(file, "utf8");
  const pattern = /(?:\bfrom\s*|\bimport\s*\(?\s*|new URL\(\s*)["'](\.\.?\/[^"']+)["']/g;
  return [...text.matchAll(pattern)].map((m) => resolve(dirname(file), m[1]!));
}

describe("the front-end's folders", () => {
  const files = sources(SRC);

  it("hold every source file, each in a folder of the layer list", () => {
    expect(files.length).toBeGreaterThan(40);
    const outside = files.filter((f) => !LAYERS.includes(folderOf(f)));
    expect(outside.map((f) => relative(SRC, f))).toEqual([]);
  });

  it("import only the folders below their own", () => {
    const wrong: string[] = [];
    for (const file of files) {
      const own = LAYERS.indexOf(folderOf(file));
      for (const target of importsOf(file)) {
        const theirs = LAYERS.indexOf(folderOf(target));
        if (theirs > own) wrong.push(`${relative(SRC, file)} imports ${relative(SRC, target)}`);
      }
    }
    expect(wrong).toEqual([]);
  });
});
