// Random stored workflow lists and random run results: the workflow reader, the configuration,
// the summaries and the export page never throw, and no stored or returned text becomes markup.

import { afterEach, describe, expect, it } from "vitest";
import fc from "fast-check";
import { createExportWorkspace } from "../../src/export/exportWorkspace";
import { createAppState } from "../../src/core/state";
import { STEP_CATALOGUE, buildWorkflowConfig, describeWorkflowStep, loadWorkflows, workflowWarningTexts } from "../../src/core/workflows";
import { installFakeShell, type FakeShell } from "../support/fakeShell";
import type { Photo } from "../../src/core/types";

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
  localStorage.clear();
  document.body.innerHTML = "";
});

const hostile = fc.constantFrom("<img src=x onerror=alert(1)>", "\"'><b>", "{stem}", "", " ");
const value = fc.oneof(fc.jsonValue(), hostile);
const step = fc.record(
  {
    id: fc.oneof(fc.string({ maxLength: 4 }), fc.integer()),
    type: fc.oneof(fc.constantFrom(...STEP_CATALOGUE.map((k) => k.type)), fc.string({ maxLength: 5 })),
    params: fc.oneof(fc.dictionary(fc.constantFrom("format", "mode", "value", "long_edge", "pattern", "colors", "min_stars", "path", "subfolder", "write_ratings", "opacity", "limit_kb", "app", "text", "seq_digits"), value), fc.jsonValue()),
  },
  { requiredKeys: [] },
);
const storedWorkflow = fc.record({ id: fc.oneof(fc.string({ maxLength: 4 }), fc.integer()), name: value, group: value, steps: fc.oneof(fc.array(step, { maxLength: 6 }), fc.jsonValue()) }, { requiredKeys: [] });
const storedList = fc.oneof(fc.array(fc.oneof(storedWorkflow, fc.jsonValue()), { maxLength: 4 }), fc.jsonValue());

// Every run begins a task of its own, as every event does in the window: happy-dom keeps what
// its query caches hold behind a WeakRef until the current task ends, so runs sharing one task
// (their awaits settle at once) would keep every page they drew until the property returned,
// some 3 MB a run, and the thousands of runs that shrink a failing case would run out of heap.
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

const photos: Photo[] = [1, 2, 3].map((n) => ({ id: `p${n}`, file_name: `p${n}.ARW`, file_path: `/s/p${n}.ARW`, stars: n, color_label: "Red" }));

describe("random stored workflows", () => {
  it("read into known steps that summarise, configure and draw without markup", async () => {
    await fc.assert(
      fc.asyncProperty(storedList, async (stored) => {
        await nextTask();
        localStorage.setItem("tavo_workflows_v1", JSON.stringify(stored));
        const list = loadWorkflows("vi");
        expect(list.length).toBeGreaterThan(0);
        for (const w of list) {
          for (const s of w.steps) {
            expect(STEP_CATALOGUE.some((k) => k.type === s.type)).toBe(true);
            expect(typeof describeWorkflowStep(s, "en")).toBe("string");
          }
          const { warnings } = buildWorkflowConfig(w, photos, { edits: () => null });
          workflowWarningTexts(w, warnings, "vi");
        }
        const state = createAppState();
        state.photos = photos;
        state.activeFolder = "/s";
        state.workflows = list;
        const host = document.createElement("div");
        const page = createExportWorkspace({ state, changed: () => page.renderExport(host), showToast: () => undefined, filteredPhotos: () => photos });
        page.openFirstWorkflow();
        for (const s of [{ id: "source" }, ...state.workflowDraft!.steps]) {
          state.workflowUi.selectedStepId = s.id;
          page.renderExport(host);
          expect(host.querySelector("img, b")).toBeNull();
        }
      }),
      { numRuns: 150 },
    );
  }, 60000);
});

describe("random run results", () => {
  it("end the run with a notice, never a throw, and never as markup", async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.oneof(
          fc.jsonValue(),
          fc.record(
            {
              ok: fc.jsonValue(),
              cancelled: fc.oneof(fc.boolean(), fc.jsonValue()),
              status: value,
              matched_count: value,
              exported_count: value,
              failed: value,
              embedded_fallback: value,
              embedded_fallback_count: value,
              handoff: fc.oneof(fc.record({ ok: fc.jsonValue(), status: value, error: value }, { requiredKeys: [] }), fc.jsonValue()),
              trashed_paths: fc.oneof(fc.array(fc.oneof(fc.constant("/s/p1.ARW"), fc.jsonValue()), { maxLength: 3 }), fc.jsonValue()),
              moved_to_trash_count: value,
              destination_folder: value,
            },
            { requiredKeys: [] },
          ),
        ),
        async (result) => {
          await nextTask();
          shell?.uninstall();
          shell = installFakeShell({ run_workflow_pipeline: () => result });
          const state = createAppState();
          state.photos = photos.map((p) => ({ ...p }));
          state.activeFolder = "/s";
          state.workflowUi.confirmBeforeRun = false;
          const toasts: string[] = [];
          const host = document.createElement("div");
          const page = createExportWorkspace({ state, changed: () => page.renderExport(host), showToast: (t) => toasts.push(t), filteredPhotos: () => state.photos });
          page.openFirstWorkflow();
          await page.runActiveWorkflow();
          expect(state.workflowUi.running).toBe(false);
          expect(toasts).toHaveLength(1);
          expect(typeof toasts[0]).toBe("string");
          expect(host.querySelector("img, b")).toBeNull();
        },
      ),
      { numRuns: 150 },
    );
  }, 60000);
});
