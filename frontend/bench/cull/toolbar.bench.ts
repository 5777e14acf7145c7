// Hot path of the cull toolbar: drawing its row and an open filter menu, whose counts run
// over every open photo, for a 10,000-photo shoot (every rating redraws it while a menu is
// open).

import { bench, describe } from "vitest";
import { createCullToolbar } from "../../src/cull/cullToolbar";
import { createAppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";

const photos: Photo[] = Array.from({ length: 10000 }, (_, i) => ({
  id: `DSC_${String(i).padStart(5, "0")}.ARW`,
  file_name: `DSC_${String(i).padStart(5, "0")}.ARW`,
  file_path: `/Shoots/W/DSC_${String(i).padStart(5, "0")}.ARW`,
  is_raw: true,
  stars: i % 6,
  pick_flag: i % 11 === 0 ? 1 : 0,
  color_label: i % 5 === 0 ? "Green" : "None",
  burst_group_id: Math.floor(i / 4) + 1,
  capture_timestamp_ms: 1_700_000_000_000 + i * 1000,
  camera_model: i % 2 === 0 ? "Z 9" : "R5",
}));

const state = createAppState();
state.activeWorkspace = "cull";
state.activeFolder = "/Shoots/W";
state.photos = photos;
const host = document.createElement("div");
host.id = "cull-top-toolbar";
document.body.appendChild(host);
const toolbar = createCullToolbar({
  state,
  changed: () => undefined,
  showToast: () => undefined,
  filteredPhotos: () => photos,
});

describe("cull toolbar, 10,000 photos", () => {
  bench("draw the row, no menu open", () => {
    state.openFilterMenu = null;
    toolbar.renderCullToolbar();
  });
  for (const menu of ["stars", "colors", "flags", "camera"]) {
    bench(`draw the row with the ${menu} menu open`, () => {
      state.openFilterMenu = menu;
      toolbar.renderCullToolbar();
    });
  }
});
