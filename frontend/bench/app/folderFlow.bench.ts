// Hot paths of an open 5,000-photo folder while analysis runs: each poll of the engine scan
// merges its assets into the list (every 3.5 s), each rescan or change on disk looks for new
// photos, and each render asks for the filtered list.

import { bench, describe } from "vitest";
import { createFolderFlow } from "../../src/app/folderFlow";
import { newPhotosOf } from "../../src/engine/folderList";
import { groupBaseScenes } from "../../src/core/scenes";
import { memoFilteredPhotos } from "../../src/app/shell";
import { createAppState } from "../../src/core/state";
import type { Photo, PhotoList } from "../../src/core/types";

const COUNT = 5000;

function photo(i: number, assessed: boolean): Photo {
  const stem = `DSC_${String(i).padStart(5, "0")}`;
  return {
    id: `${stem}.ARW`,
    file_name: `${stem}.ARW`,
    stem,
    file_path: `/Shoots/W/${stem}.ARW`,
    is_raw: true,
    width: 6000,
    height: 4000,
    rotation: 1,
    capture_timestamp_ms: Date.UTC(2026, 9, 21) + i * 900,
    engine_project_id: "e1",
    engine_asset_id: `a${i}`,
    raw_scene_id: assessed ? Math.floor(i / 6) : null,
    distill_rank: assessed ? i % 6 : null,
    distill_result: assessed && i % 6 === 0 ? "best" : "",
    focus_score: assessed ? 5 : null,
    is_burst_hero: assessed && i % 6 === 0,
    overall_cull_score: 0.5,
    green_sharpness: 4,
  };
}

// As the engine client gives them: with their base scenes grouped.
const assets = groupBaseScenes(Array.from({ length: COUNT }, (_, i) => photo(i, true)) as PhotoList);
const state = createAppState();
state.activeWorkspace = "dashboard";
state.activeFolder = "/Shoots/W";
state.photos = Array.from({ length: COUNT }, (_, i) => photo(i, true));
const flow = createFolderFlow({ state, changed: () => undefined, showToast: () => undefined });
flow.mergeEngineResults(assets, 0, false);

describe("engine scan poll, 5,000 photos", () => {
  bench("merge a poll that changes nothing", () => {
    flow.mergeEngineResults(assets, 0, false);
  });
});

describe("new photos of a rescan, 5,000 listed", () => {
  const listed = Array.from({ length: COUNT }, (_, i) => photo(i, false));
  const scanned = Array.from({ length: COUNT + 20 }, (_, i) => photo(i, false));
  bench("newPhotosOf", () => {
    newPhotosOf(listed, scanned);
  });
});

describe("filtered list per render, 5,000 photos", () => {
  const filtered = memoFilteredPhotos();
  const s = createAppState();
  s.activeFolder = "/Shoots/W";
  s.photos = Array.from({ length: COUNT }, (_, i) => photo(i, true));
  bench("unchanged data version (memo hit)", () => {
    filtered(s);
  });
  bench("after a change (memo miss)", () => {
    s.filterVersion++;
    filtered(s);
  });
});

// A scan's poll of a 20,000-photo listing the engine answers with what changed: 100 photos a
// poll, the rest the same resources as the poll before.
describe("a scan poll's read of a 20,000-photo listing, 100 photos changed", async () => {
  const { ListingRecords, loadEngineAssets, setProjectScanning } = await import("../../src/engine/engine");
  const { engineReply, installFakeShell } = await import("../../tests/support/fakeShell");
  const { FakeProject } = await import("../../tests/support/fakeProject");
  const project = new FakeProject();
  const ids = Array.from({ length: 20000 }, (_, i) => project.add(`/Shoots/Day/DSC_${String(i).padStart(5, "0")}.ARW`));
  let asks = 0;
  installFakeShell({
    tavo_engine_request: (args) => {
      asks++;
      for (let k = 0; k < 100; k++) project.change(ids[(asks * 100 + k) % ids.length]!, (p) => (p.scene = asks));
      const since = /filter%5Bchanged_since%5D=([^&]*)/.exec(String(args.path))?.[1];
      return engineReply(200, JSON.parse(JSON.stringify(project.changes(since ? decodeURIComponent(since) : null))));
    },
    get_project_scene_similarities: () => null,
  });
  setProjectScanning("e1", true);
  const now = () => Promise.resolve();
  const records = new ListingRecords();
  bench("every record made afresh", async () => {
    await loadEngineAssets("e1", "/Shoots/Day", "/Shoots/Day", now);
  });
  bench("unchanged photos' records kept from the poll before", async () => {
    await loadEngineAssets("e1", "/Shoots/Day", "/Shoots/Day", now, records);
  });
});
