// The documents the page sends to the engine, as the page's own code builds them, saved into
// the folder TAVO_REQUEST_DOCUMENTS names: the engine's test (engine/tests/page_requests_test.cpp,
// `ctest -R engine.page_requests`) sends each to the engine program and fails when the engine
// does not take a field the page sends. Ids and the folder are placeholders the engine's test
// fills in. A plain vitest run leaves this file out, since it has no such folder.

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { patchEngineMetadata, resetEngineReachability } from "../../src/engine/engine";
import { createEngineProject } from "../../src/engine/projects";
import { engineReply, installFakeShell, type FakeShell } from "../support/fakeShell";

const folder = process.env.TAVO_REQUEST_DOCUMENTS ?? "";
if (!folder) throw new Error("TAVO_REQUEST_DOCUMENTS names no folder: run `ctest -R engine.page_requests`, which writes the page's documents first");

interface Sent {
  method: string;
  path: string;
  body: unknown;
}

let shell: FakeShell | null = null;
let sent: Sent[] = [];

beforeEach(() => {
  document.body.innerHTML = '<div id="tavo-status-toast"></div>';
  resetEngineReachability();
  sent = [];
  shell = installFakeShell({
    ensure_tavo_engine_running: () => 33045,
    tavo_engine_request: (args) => {
      sent.push({ method: args.method, path: args.path, body: args.body });
      if (args.method === "GET" && args.path === "/projects") return engineReply(200, { data: [] });
      if (args.method === "POST") return engineReply(201, { data: { id: (args.body as any).data.id, attributes: {} } });
      return engineReply(200, {});
    },
  });
});

afterEach(() => {
  shell?.uninstall();
  shell = null;
});

/** The one request of `method` the page sent, saved as `name`.json. */
function save(name: string, method: string): Sent {
  const found = sent.filter((s) => s.method === method);
  expect(found.length, `${name}: ${JSON.stringify(sent)}`).toBe(1);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${name}.json`), `${JSON.stringify(found[0], null, 2)}\n`);
  return found[0]!;
}

describe("the page's request documents", () => {
  it("saves the project the page makes of a folder", async () => {
    expect(await createEngineProject("{shoot}", "Anh & Binh", "wedding")).not.toBeNull();
    save("project-create", "POST");
  });

  it("saves the stars and label the page writes, and their clearing", async () => {
    expect(await patchEngineMetadata("{project}", "{asset}", 3, "Red")).toBe(true);
    save("metadata-rate", "PATCH");
    sent = [];
    expect(await patchEngineMetadata("{project}", "{asset}", 0, "None")).toBe(true);
    save("metadata-clear", "PATCH");
  });
});
