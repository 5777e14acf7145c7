// Hot paths of the export workspace on a 10,000-photo shoot: a keystroke in a step field
// (repainted in place), a full draw of the page, and building the run configuration.

import { bench, describe } from "vitest";
import { createExportWorkspace } from "../../src/export/exportWorkspace";
import { createAppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";
import { buildWorkflowConfig, newWorkflow, newWorkflowStep, type StepType } from "../../src/core/workflows";

const photos: Photo[] = Array.from({ length: 10000 }, (_, i) => ({
  id: `DSC_${String(i).padStart(5, "0")}.ARW`,
  file_name: `DSC_${String(i).padStart(5, "0")}.ARW`,
  stem: `DSC_${String(i).padStart(5, "0")}`,
  file_path: `/Shoots/W/DSC_${String(i).padStart(5, "0")}.ARW`,
  is_raw: i % 3 !== 0,
  ext: i % 3 !== 0 ? "ARW" : "JPG",
  stars: i % 6,
  color_label: i % 5 === 0 ? "Green" : "None",
  capture_timestamp_ms: 1_700_000_000_000 + i * 1000,
}));

const workflow = newWorkflow(
  "Web",
  "",
  (["filter", "convert", "resize", "watermark", "rename", "folder"] as StepType[]).map((t) => newWorkflowStep(t)),
);
workflow.steps[0].params.min_stars = 2;

const state = createAppState();
state.activeWorkspace = "export";
state.activeFolder = "/Shoots/W";
state.photos = photos;
state.workflows = [workflow];
const host = document.createElement("div");
document.body.appendChild(host);
const page = createExportWorkspace({
  state,
  changed: () => page.renderExport(host),
  showToast: () => undefined,
  filteredPhotos: () => photos,
});
page.openFirstWorkflow();
state.workflowUi.selectedStepId = state.workflowDraft!.steps[4].id;
page.renderExport(host);
const pattern = host.querySelector<HTMLInputElement>('[data-wf-param="pattern"]')!;
let n = 0;

describe("export workspace, 10,000 photos", () => {
  bench("a keystroke in the rename pattern (repaint in place)", () => {
    pattern.value = `{stem}-${n++ % 10}`;
    pattern.dispatchEvent(new Event("input", { bubbles: true }));
  });
  bench("draw the whole page", () => {
    page.renderExport(host);
  });
  bench("build the run configuration", () => {
    buildWorkflowConfig(workflow, photos, { edits: (p) => (p.stars === 5 ? { title: "T" } : null) });
  });
});
