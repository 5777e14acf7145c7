// The export workspace over the real shell and the page skeleton, with the desktop scripted by
// the fake shell: editing a draft, the discard guard, the step order, duplicate and delete,
// and runs with their flushes, summaries, trash removals, hand-off failures and cancelling.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createExportWorkspace, runLineText, summariseRun, type ExportWorkspace, type ExportWorkspaceDeps } from "../../src/export/exportWorkspace";
import { createShell, type Shell } from "../../src/app/shell";
import { setSliderLanguage } from "../../src/export/sliderField";
import { createAppState, type AppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";
import { newWorkflow, newWorkflowStep, type StepType, type Workflow } from "../../src/core/workflows";
import { installFakeShell, type FakeShell } from "../support/fakeShell";
import { loadSkeleton } from "../support/shellDom";

interface Harness {
  state: AppState;
  shell: Shell;
  page: ExportWorkspace;
  fake: FakeShell;
  toasts: string[];
  asked: { title: string; message: string; confirmLabel?: string; danger?: boolean }[];
  answer: boolean;
  order: string[];
}

const photo = (n: number, extra: Partial<Photo> = {}): Photo => ({
  id: `DSC_${n}`,
  file_name: `DSC_${n}.ARW`,
  stem: `DSC_${n}`,
  file_path: `/Shoots/Wedding/DSC_${n}.ARW`,
  ext: "ARW",
  is_raw: true,
  stars: n % 6,
  color_label: "None",
  capture_timestamp_ms: Date.UTC(2024, 9, 20, 10, 0, n),
  ...extra,
});

function workflow(name: string, ...types: (StepType | [StepType, Record<string, unknown>])[]): Workflow {
  return newWorkflow(
    name,
    "",
    types.map((t) => {
      const [type, params] = Array.isArray(t) ? t : [t, {}];
      const step = newWorkflowStep(type);
      Object.assign(step.params, params);
      return step;
    }),
  );
}

function mount(photos: Photo[], workflows: Workflow[], handlers: Record<string, (args: any) => unknown> = {}, extra: Partial<ExportWorkspaceDeps> = {}): Harness {
  loadSkeleton();
  const state = createAppState();
  state.activeWorkspace = "export";
  state.activeFolder = "/Shoots/Wedding";
  state.photos = photos;
  state.selectedPhotoId = photos[0]?.id ?? "";
  state.workflows = workflows;
  const h = { state, toasts: [], asked: [], answer: true, order: [] } as unknown as Harness;
  h.fake = installFakeShell({
    run_workflow_pipeline: () => ({ ok: true, matched_count: 0 }),
    cancel_workflow_pipeline: () => null,
    get_projects: () => [],
    list_system_volumes: () => [],
    ensure_tavo_engine_running: () => Promise.reject("down"),
    ...handlers,
  });
  h.page = createExportWorkspace({
    state,
    changed: (...fields) => h.shell.store.changed(...fields),
    showToast: (text) => h.toasts.push(text),
    filteredPhotos: () => h.shell.filteredPhotos(),
    bumpFilterVersion: () => state.filterVersion++,
    confirm: async (options) => {
      h.asked.push(options);
      return h.answer;
    },
    flushAutoWriteXmp: async (folder) => void h.order.push(`flush ${folder}`),
    waitForMetadataSaves: async () => void h.order.push("metadata"),
    waitForRatingSaves: async (_folder, ids) => void h.order.push(`ratings ${ids.length}`),
    now: () => Date.UTC(2024, 9, 21, 8, 5),
    ...extra,
  });
  h.shell = createShell({ state, views: { ...h.page.views, setSliderLanguage } });
  h.shell.store.invalidate();
  return h;
}

const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const $$ = (sel: string) => Array.from(document.querySelectorAll<HTMLElement>(sel));
const click = (el: Element | null) => {
  if (!el) throw new Error("nothing to click");
  el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
};
const byData = (attr: string, value: string) => $$(`[${attr}]`).find((el) => el.getAttribute(attr) === value) ?? null;
const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const type = (el: HTMLInputElement | null, value: string) => {
  el!.value = value;
  el!.dispatchEvent(new Event("input", { bubbles: true }));
};

beforeEach(() => localStorage.clear());
afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

describe("export page", () => {
  it("asks for a project when the folder has no photos", () => {
    mount([], [workflow("A", "folder")]);
    expect($(".ps-wf-card")!.textContent).toContain("Hãy mở một dự án trước");
    expect($(".ps-wf-list")).toBeNull();
  });

  it("opens the first workflow and lists workflows by group with their warnings and recent runs", () => {
    const a = workflow("A", ["filter", { min_stars: 3 }], "folder");
    const b = { ...workflow("B", "convert"), group: "Client" };
    const c = { ...workflow("C", "trash"), group: "" };
    const h = mount([photo(1)], [a, b, c]);
    h.state.exportHistory = [
      { at: Date.UTC(2024, 9, 21, 8, 5), project: "Wedding", summary: "A: 3 tệp", status: "", destination: "/out/x/", ok: true, failedCount: 0, fallbackCount: 0, handoffError: "" },
      { at: 0, project: "", summary: "B", status: "", destination: "/p/Tavo_Workflow_Output/", ok: false, failedCount: 2, fallbackCount: 0, handoffError: "" },
    ];
    h.shell.store.invalidate();
    expect(h.state.workflowDraft?.id).toBe(a.id);
    expect($$(".ps-wf-group-title").map((el) => el.textContent)).toEqual(["Chưa nhóm2", "Client1"]);
    const items = $$("[data-wf-open]");
    expect(items.map((el) => el.querySelector(".ps-wf-list-name")!.textContent)).toEqual(["A", "C", "B"]);
    expect(items.map((el) => (el.querySelector(".ps-wf-list-warn") as HTMLElement).hidden)).toEqual([true, true, false]);
    expect(items[0]!.querySelector(".ps-wf-list-summary")!.textContent).toBe("≥ 3★");
    expect(items[2]!.textContent).toContain("Chưa có đích");
    const runs = $$(".ps-wf-run");
    expect(runs.map((el) => el.querySelector(".ps-wf-run-mark")!.textContent)).toEqual(["✓", "⚠"]);
    expect(runs[1]!.textContent).toContain("Lỗi: 2");
    expect($$("[data-export-reveal]").map((el) => el.getAttribute("data-export-reveal"))).toEqual(["0"]);
    click($("[data-export-reveal]"));
    expect(h.fake.callsOf("reveal_in_finder")[0]).toMatchObject({ path: "/out/x/" });
  });

  it("defaults to the selection of three photos and falls back to the filtered photos", () => {
    const photos = [1, 2, 3, 4, 5].map((n) => photo(n));
    const h = mount(photos, [workflow("A", "folder")]);
    h.state.selectedPhotoIds = ["DSC_1", "DSC_2", "DSC_3"];
    h.shell.store.invalidate();
    expect(h.page.exportSource()).toBe("selection");
    expect($("[data-wf-run]")!.textContent).toBe("Chạy workflow (3)");
    expect($(".ps-wf-source .ps-wf-node-tag")!.textContent).toBe("đang chọn");
    click(byData("data-wf-source", "filter"));
    expect($("[data-wf-run]")!.textContent).toBe("Chạy workflow (5)");
    h.state.exportSource = "selection";
    h.state.selectedPhotoIds = [];
    h.shell.store.invalidate();
    expect(h.page.exportSource()).toBe("filter");
    expect(h.state.exportSource).toBe("filter");
    expect($("[data-wf-items-count]")!.textContent).toBe("5");
    expect((byData("data-wf-source", "selection") as HTMLButtonElement).disabled).toBe(true);
  });

  it("marks an edited name as unsaved, asks before opening another workflow and reverts", async () => {
    const a = workflow("A", "folder");
    const b = workflow("B", "trash");
    const h = mount([photo(1)], [a, b]);
    expect(($("[data-wf-dirty]") as HTMLElement).hidden).toBe(true);
    expect(($("[data-wf-save]") as HTMLButtonElement).disabled).toBe(true);
    const name = $<HTMLInputElement>("[data-wf-name]");
    type(name, "A for the client");
    // Typing refreshes in place: the field is the same element and keeps its text.
    expect($("[data-wf-name]")).toBe(name);
    expect(($("[data-wf-dirty]") as HTMLElement).hidden).toBe(false);
    expect(($("[data-wf-save]") as HTMLButtonElement).disabled).toBe(false);
    h.answer = false;
    click(byData("data-wf-open", b.id));
    await flush();
    expect(h.asked[0]).toMatchObject({ title: "Bỏ thay đổi chưa lưu?", message: "Workflow đang có thay đổi chưa lưu.", confirmLabel: "Bỏ thay đổi", danger: true });
    expect(h.state.workflowDraft?.id).toBe(a.id);
    click($("[data-wf-revert]"));
    expect($<HTMLInputElement>("[data-wf-name]")!.value).toBe("A");
    expect(h.page.isDirty()).toBe(false);
    click(byData("data-wf-open", b.id));
    await flush();
    expect(h.asked).toHaveLength(1);
    expect(h.state.workflowDraft?.id).toBe(b.id);
  });

  it("adds steps in catalogue order wherever the + is, offering only missing types", () => {
    const h = mount([photo(1)], [workflow("A", "rename")]);
    click(byData("data-wf-add-at", "0"));
    const offered = $$("[data-wf-add-step]").map((el) => el.getAttribute("data-wf-add-step"));
    expect(offered).not.toContain("rename");
    expect($$(".ps-wf-add-title").map((el) => el.textContent)).toEqual(["Logic", "Xử lý", "Metadata", "Đích"]);
    click(byData("data-wf-add-step", "folder"));
    const draft = h.state.workflowDraft!;
    expect(draft.steps.map((s) => s.type)).toEqual(["rename", "folder"]);
    expect(h.state.workflowUi.selectedStepId).toBe(draft.steps[1]!.id);
    expect(h.state.workflowUi.addMenuAt).toBeNull();
    expect($(".ps-wf-inspector")!.textContent).toContain("Tên thư mục con");
    click(byData("data-wf-add-at", "2"));
    click(byData("data-wf-add-step", "filter"));
    expect(h.state.workflowDraft!.steps.map((s) => s.type)).toEqual(["filter", "rename", "folder"]);
    click(byData("data-wf-remove-step", h.state.workflowDraft!.steps[0]!.id));
    expect(h.state.workflowDraft!.steps.map((s) => s.type)).toEqual(["rename", "folder"]);
    expect(h.state.workflowUi.selectedStepId).toBe("source");
  });

  it("edits step parameters from buttons, selects, check boxes, chips and sliders", () => {
    const photos = [photo(1, { stars: 5, color_label: "Red" }), photo(2, { stars: 2 }), photo(3, { stars: 4, color_label: "Red" })];
    const h = mount(photos, [workflow("A", "filter", "convert", "resize", "rename", "folder")]);
    const steps = h.state.workflowDraft!.steps;
    const select = (type: StepType) => click(byData("data-wf-select-step", steps.find((s) => s.type === type)!.id));
    select("filter");
    const stars = $<HTMLSelectElement>('[data-wf-param="min_stars"]')!;
    stars.value = "4";
    stars.dispatchEvent(new Event("change", { bubbles: true }));
    expect(steps[0]!.params.min_stars).toBe(4);
    expect($("[data-wf-run]")!.textContent).toBe("Chạy workflow (2)");
    click(byData("data-wf-toggle-color", "Red"));
    expect(h.state.workflowDraft!.steps[0]!.params.colors).toEqual(["Red"]);
    expect(byData("data-wf-select-step", steps[0]!.id)!.querySelector(".ps-wf-node-summary")!.textContent).toBe("≥ 4★ · Đỏ");
    select("convert");
    click(byData("data-wf-value", "TIFF"));
    expect(steps[1]!.params.format).toBe("TIFF");
    click(byData("data-wf-value", "16"));
    expect(steps[1]!.params.bit_depth).toBe(16);
    click(byData("data-wf-value", "JPEG"));
    const limit = $<HTMLInputElement>("[data-wf-limit]")!;
    limit.checked = true;
    limit.dispatchEvent(new Event("change", { bubbles: true }));
    expect(steps[1]!.params.limit_kb).toBe(2000);
    const quality = $<HTMLInputElement>('[data-slider-id="quality"] .ai-slider-base-input')!;
    quality.value = "80";
    quality.dispatchEvent(new Event("input", { bubbles: true }));
    expect(steps[1]!.params.quality).toBe(80);
    expect(byData("data-wf-select-step", steps[1]!.id)!.querySelector(".ps-wf-node-summary")!.textContent).toBe("JPEG · sRGB · ≤ 2000 KB");
    select("resize");
    const mode = $<HTMLSelectElement>('[data-wf-param="mode"]')!;
    mode.value = "percent";
    mode.dispatchEvent(new Event("change", { bubbles: true }));
    expect(steps[2]!.params).toMatchObject({ mode: "percent", value: 50 });
    expect($('[data-slider-id="value"]')!.getAttribute("data-max")).toBe("200");
    select("rename");
    click(byData("data-wf-insert-token", "{stem}"));
    expect(steps[3]!.params.pattern).toBe("{YY}{MM}{DD}-{project}-{seq}{stem}");
    type($<HTMLInputElement>('[data-wf-param="pattern"]'), "{project}-{seq}");
    expect($("[data-wf-rename-examples]")!.textContent).toBe("Wedding-0001, Wedding-0002");
    select("folder");
    const where = $<HTMLSelectElement>('[data-wf-param="mode"]')!;
    where.value = "path";
    where.dispatchEvent(new Event("change", { bubbles: true }));
    expect($(".ps-wf-warnings")!.textContent).toContain("Bước Thư mục đang để trống");
    expect(($("[data-wf-run]") as HTMLButtonElement).disabled).toBe(true);
    type($<HTMLInputElement>('[data-wf-param="path"]'), "/Volumes/Out");
    expect($(".ps-wf-warnings")!.textContent).toBe("");
    expect(($("[data-wf-run]") as HTMLButtonElement).disabled).toBe(false);
  });

  it("takes a picked output folder into the folder step", async () => {
    const h = mount([photo(1)], [workflow("A", ["folder", { mode: "path" }])], { pick_folder_dialog: () => "/Volumes/Card/Out" });
    click(byData("data-wf-select-step", h.state.workflowDraft!.steps[0]!.id));
    click($("[data-wf-pick-folder]"));
    await flush();
    expect(h.fake.callsOf("pick_folder_dialog")[0]).toMatchObject({ promptTitle: "Chọn thư mục lưu ảnh xuất" });
    expect(h.state.workflowDraft!.steps[0]!.params.path).toBe("/Volumes/Card/Out");
  });

  it("creates, saves, duplicates and deletes workflows, keeping the list when the store is full", async () => {
    const h = mount([photo(1)], [workflow("Web", "folder")]);
    type($<HTMLInputElement>("[data-wf-name]"), "Web sRGB");
    click($("[data-wf-save]"));
    await flush();
    expect(h.toasts.at(-1)).toBe("Đã lưu “Web sRGB”");
    expect(JSON.parse(localStorage.getItem("tavo_workflows_v1")!)[0].name).toBe("Web sRGB");
    click($("[data-wf-duplicate]"));
    await flush();
    expect(h.state.workflows.map((w) => w.name)).toEqual(["Web sRGB", "Web sRGB (bản sao)"]);
    expect(h.state.workflowDraft!.name).toBe("Web sRGB (bản sao)");
    expect(h.state.workflows[1]!.id).not.toBe(h.state.workflows[0]!.id);
    click($("[data-wf-new]"));
    await flush();
    expect(h.state.workflowDraft!.name).toBe("Workflow mới");
    expect(h.state.workflows).toHaveLength(3);
    h.answer = false;
    click($("[data-wf-delete]"));
    await flush();
    expect(h.asked.at(-1)).toMatchObject({ title: "Xoá “Workflow mới”?", message: "Workflow bị xoá; ảnh không bị ảnh hưởng.", confirmLabel: "Xoá", danger: true });
    expect(h.state.workflows).toHaveLength(3);
    h.answer = true;
    click($("[data-wf-delete]"));
    await flush();
    expect(h.state.workflows.map((w) => w.name)).toEqual(["Web sRGB", "Web sRGB (bản sao)"]);
    expect(h.state.workflowDraft!.id).toBe(h.state.workflows[0]!.id);
    const real = globalThis.localStorage;
    vi.stubGlobal("localStorage", {
      getItem: (k: string) => real.getItem(k),
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
      removeItem: (k: string) => real.removeItem(k),
    });
    click($("[data-wf-new]"));
    await flush();
    expect(h.toasts.at(-1)).toBe("Không lưu được workflow (bộ nhớ của app có thể đã đầy): QuotaExceededError");
    expect(h.state.workflows).toHaveLength(2);
    expect(h.state.workflowDraft!.name).toBe("Web sRGB");
  });
});

describe("running a workflow", () => {
  it("flushes every pending save first, then sends the configuration and records the run", async () => {
    const photos = [1, 2, 3].map((n) => photo(n));
    const h = mount(photos, [workflow("Chọn", "culling_metadata", "folder")], {
      run_workflow_pipeline: (args) => {
        h.order.push("run");
        return { ok: true, matched_count: 3, exported_count: 3, xmp_sidecars_written: 3, destination_folder: "/Shoots/Wedding/01_Anh_Xuat", trashed_paths: [] };
      },
    });
    h.state.workflowUi.confirmBeforeRun = false;
    click($("[data-wf-run]"));
    await vi.waitFor(() => expect(h.state.workflowUi.running).toBe(false));
    expect(h.order).toEqual(["ratings 3", "metadata", "flush /Shoots/Wedding", "run"]);
    const args = h.fake.callsOf("run_workflow_pipeline")[0];
    expect(args).toMatchObject({ folderPath: "/Shoots/Wedding", folder_path: "/Shoots/Wedding", recipe: {}, recipesMap: {}, recipes_map: {} });
    expect(args!.config).toMatchObject({ workflow_name: "Chọn", copy_to_subfolder: "01_Anh_Xuat", photo_paths: photos.map((p) => p.file_path), write_xmp_sidecar: true });
    expect(h.toasts.at(-1)).toBe("Chọn: 3 tệp · 3 .xmp");
    expect(h.state.exportHistory[0]).toEqual({
      at: Date.UTC(2024, 9, 21, 8, 5),
      project: "Wedding",
      summary: "Chọn: 3 tệp · 3 .xmp",
      status: "",
      destination: "/Shoots/Wedding/01_Anh_Xuat",
      ok: true,
      failedCount: 0,
      fallbackCount: 0,
      handoffError: "",
      workflow: "Chọn",
      result: { matched_count: 3, exported_count: 3, xmp_sidecars_written: 3 },
    });
    expect(JSON.parse(localStorage.getItem("tavo_export_history")!)).toHaveLength(1);
    // The line is told again from the stored result in the language chosen now.
    expect(runLineText(h.state.exportHistory[0]!, "en")).toBe("Chọn: 3 files · 3 .xmp");
    expect($("[data-wf-run]")!.textContent).toBe("Chạy workflow (3)");
  });

  it("asks before running, dangerously when the workflow trashes files, and stops when declined", async () => {
    const h = mount([photo(1), photo(2)], [workflow("Dọn", "folder", "trash")]);
    h.answer = false;
    click($("[data-wf-run]"));
    await flush();
    expect(h.asked[0]).toEqual({ title: "Chạy “Dọn” cho 2 ảnh?", message: "Thư mục → Thùng rác", confirmLabel: "Chạy workflow", danger: true });
    expect(h.fake.callsOf("run_workflow_pipeline")).toHaveLength(0);
  });

  it.each<[string, (StepType | [StepType, Record<string, unknown>])[], string]>([
    ["a convert step alone", ["convert"], "Thêm bước Thư mục hoặc Mở trong app để có nơi lưu ảnh"],
    ["an empty folder step", [["folder", { subfolder: " " }]], "Bước Thư mục đang để trống: hãy nhập tên thư mục con hoặc chọn thư mục lưu"],
    ["culling metadata with nothing checked", [["culling_metadata", { write_ratings: false }]], "Bước Ghi metadata lọc ảnh chưa chọn mục nào"],
  ])("stops a run of %s with its notice", async (_name, steps, notice) => {
    const h = mount([photo(1)], [workflow("X", ...steps)]);
    await h.page.runActiveWorkflow();
    expect(h.toasts).toEqual([notice]);
    expect(h.fake.callsOf("run_workflow_pipeline")).toHaveLength(0);
  });

  it("says when the filter leaves no photo", async () => {
    const h = mount([photo(1, { stars: 1 })], [workflow("X", ["filter", { min_stars: 5 }], "folder")]);
    expect(($("[data-wf-run]") as HTMLButtonElement).disabled).toBe(true);
    await h.page.runActiveWorkflow();
    expect(h.toasts).toEqual(["Không có ảnh để chạy: bộ lọc hiện tại không còn ảnh nào"]);
  });

  it("adds each photo's RAW or JPEG partner when copying originals with partners", async () => {
    const raw = photo(1);
    const jpg = photo(1, { id: "DSC_1j", file_name: "DSC_1.JPG", file_path: "/Shoots/Wedding/DSC_1.JPG", ext: "JPG", is_raw: false, stars: 0 });
    const h = mount([raw, jpg, photo(2)], [workflow("Gốc", ["filter", { min_stars: 1 }], ["convert", { format: "ORIGINAL", include_partners: true }], "folder")]);
    h.state.workflowUi.confirmBeforeRun = false;
    await h.page.runActiveWorkflow();
    expect(h.fake.callsOf("run_workflow_pipeline")[0]!.config).toMatchObject({
      photo_paths: ["/Shoots/Wedding/DSC_1.ARW", "/Shoots/Wedding/DSC_1.JPG", "/Shoots/Wedding/DSC_2.ARW"],
      include_raw_jpeg_partners: true,
    });
  });

  it("takes trashed photos out of the open folder and moves the active photo to the next one", async () => {
    const photos = [1, 2, 3, 4, 5, 6].map((n) => photo(n));
    const trashed = ["/Shoots/Wedding/DSC_2.ARW", " /shoots/wedding/dsc_3.arw ", "/Shoots/Wedding/DSC_4.ARW", "/Shoots/Wedding/DSC_5.ARW"];
    let regrouped = 0;
    const h = mount(
      photos,
      [workflow("Dọn", "trash")],
      { run_workflow_pipeline: () => ({ ok: true, matched_count: 4, moved_to_trash_count: 4, trashed_paths: trashed }) },
      { regroupScenes: () => regrouped++ },
    );
    h.state.workflowUi.confirmBeforeRun = false;
    h.state.selectedPhotoId = "DSC_3";
    h.state.selectedPhotoIds = ["DSC_1", "DSC_3", "DSC_6"];
    h.state.exportSource = "filter";
    await h.page.runActiveWorkflow();
    expect(h.state.photos.map((p) => p.id)).toEqual(["DSC_1", "DSC_6"]);
    expect(h.state.selectedPhotoIds).toEqual(["DSC_1", "DSC_6"]);
    expect(h.state.selectedPhotoId).toBe("DSC_6");
    expect(regrouped).toBe(1);
    expect(h.toasts.at(-1)).toBe("Dọn: 4 ảnh vào _Thung_Rac");
    expect(h.state.exportHistory[0]!.summary.endsWith("4 ảnh vào _Thung_Rac")).toBe(true);
  });

  it("asks to reopen the project when files went to the trash folder but no paths came back", async () => {
    const h = mount([photo(1)], [workflow("Dọn", "trash")], { run_workflow_pipeline: () => ({ ok: true, moved_to_trash_count: 1 }) });
    h.state.workflowUi.confirmBeforeRun = false;
    await h.page.runActiveWorkflow();
    expect(h.toasts.at(-1)).toBe("Dọn: 1 ảnh vào _Thung_Rac · mở lại dự án để cập nhật");
    expect(h.state.photos).toHaveLength(1);
  });

  it("reports a failed hand-off with its reason and records the run as not ok", async () => {
    const reason = "Không tìm thấy ứng dụng Lightroom Classic trên máy này";
    const h = mount([photo(1), photo(2)], [workflow("Mở trong Lightroom Classic", "culling_metadata", "open_app")], {
      run_workflow_pipeline: () => ({ ok: true, matched_count: 2, xmp_sidecars_written: 2, handoff: { ok: false, status: reason } }),
    });
    h.state.workflowUi.confirmBeforeRun = false;
    await h.page.runActiveWorkflow();
    expect(h.toasts.at(-1)).toBe(`Mở trong Lightroom Classic: 2 .xmp · không mở được trong app: ${reason}`);
    expect(h.state.exportHistory[0]).toMatchObject({ ok: false, handoffError: reason });
    expect($(".ps-wf-run-mark")!.textContent).toBe("⚠");
    expect(h.fake.callsOf("run_workflow_pipeline")[0]!.config).toMatchObject({ format: "ORIGINAL", target_app: "lightroom" });
  });

  it("shows the desktop's status when photos failed or fell back to the embedded JPEG", async () => {
    const h = mount([photo(1), photo(2)], [workflow("Web", "convert", "folder")], {
      run_workflow_pipeline: () => ({ ok: true, matched_count: 2, exported_count: 1, failed: ["DSC_2.ARW: hỏng"], status: "Đã xuất 1/2 ảnh" }),
    });
    h.state.workflowUi.confirmBeforeRun = false;
    await h.page.runActiveWorkflow();
    expect(h.toasts.at(-1)).toBe("Web: Đã xuất 1/2 ảnh");
    expect(h.state.exportHistory[0]).toMatchObject({ ok: false, failedCount: 1, summary: "Web: 1 tệp · 1 ảnh lỗi", status: "Đã xuất 1/2 ảnh" });
    expect(h.state.lastWorkflowResult).toMatchObject({ summary: "Web: 1 tệp · 1 ảnh lỗi", fallbackCount: 0, handoffError: "", destination_folder: "/Shoots/Wedding" });
  });

  it("ends a run the desktop failed with its error", async () => {
    const h = mount([photo(1)], [workflow("Web", "folder")], { run_workflow_pipeline: () => Promise.reject("Không tìm thấy tavo-vision-cull") });
    h.state.workflowUi.confirmBeforeRun = false;
    await h.page.runActiveWorkflow();
    expect(h.toasts.at(-1)).toBe("Workflow lỗi: Không tìm thấy tavo-vision-cull");
    expect(h.state.workflowUi).toMatchObject({ running: false, cancelling: false, progressDone: 0, progressTotal: 0 });
    expect(h.state.exportHistory).toHaveLength(0);
  });

  it("shows progress and cancelling until the desktop answers, then the cancelled message", async () => {
    let answer: (value: unknown) => void = () => undefined;
    const h = mount([1, 2, 3, 4].map((n) => photo(n)), [workflow("Web", "folder")], {
      run_workflow_pipeline: () => new Promise((resolve) => (answer = resolve)),
    });
    await h.shell.start();
    h.state.workflowUi.confirmBeforeRun = false;
    const running = h.page.runActiveWorkflow();
    await vi.waitFor(() => expect(h.fake.callsOf("run_workflow_pipeline")).toHaveLength(1));
    expect($("[data-wf-run]")!.textContent).toBe("Đang xuất… 0/4");
    h.fake.emit("export-progress", { done: 2, total: 4, file_name: "DSC_2.ARW" });
    expect($("[data-wf-run]")!.textContent).toBe("Đang xuất… 2/4");
    click($("[data-wf-cancel]"));
    await flush();
    expect($("[data-wf-cancel]")!.textContent).toBe("Đang hủy…");
    expect(($("[data-wf-cancel]") as HTMLButtonElement).disabled).toBe(true);
    expect(h.fake.callsOf("cancel_workflow_pipeline")).toHaveLength(1);
    answer({ cancelled: true, exported_count: 2, status: "đã hủy, giữ 2 tệp đã xong" });
    await running;
    expect(h.toasts.at(-1)).toBe("Web: đã hủy, giữ 2 tệp đã xong");
    expect($("[data-wf-cancel]")).toBeNull();
    expect(h.state.exportHistory).toHaveLength(0);
    // Events of a run that has ended change nothing.
    h.fake.emit("export-progress", { done: 3, total: 4 });
    expect($("[data-wf-run]")!.textContent).toBe("Chạy workflow (4)");
  });

  it("names the finished files of a cancelled run in English", async () => {
    localStorage.setItem("tavo_ui_lang", "en");
    const h = mount([photo(1)], [workflow("Web", "folder")], { run_workflow_pipeline: () => ({ cancelled: true }) });
    h.state.workflowUi.confirmBeforeRun = false;
    await h.page.runActiveWorkflow();
    expect(h.toasts.at(-1)).toBe("Web: cancelled, 0 finished files kept");
  });

  it("clears cancelling and shows the error when the cancel fails", async () => {
    let answer: (value: unknown) => void = () => undefined;
    const h = mount([photo(1)], [workflow("Web", "folder")], {
      run_workflow_pipeline: () => new Promise((resolve) => (answer = resolve)),
      cancel_workflow_pipeline: () => Promise.reject("Không dừng được"),
    });
    h.state.workflowUi.confirmBeforeRun = false;
    const running = h.page.runActiveWorkflow();
    await vi.waitFor(() => expect(h.fake.callsOf("run_workflow_pipeline")).toHaveLength(1));
    await h.page.cancelWorkflowRun();
    expect(h.toasts.at(-1)).toBe("Không dừng được");
    expect(h.state.workflowUi.cancelling).toBe(false);
    expect($("[data-wf-cancel]")!.textContent).toBe("Hủy");
    answer({ ok: true, exported_count: 1 });
    await running;
  });
});

describe("run summaries", () => {
  it.each<[Record<string, unknown>, Partial<ReturnType<typeof summariseRun>>]>([
    [{ matched_count: 5 }, { head: "W: 5 ảnh", fallbackCount: 0 }],
    [{ exported_count: 2, metadata_written: 2, embedded_fallback: ["a", "b"] }, { head: "W: 2 tệp · 2 EXIF/IPTC", fallbacks: " · 2 ảnh dùng JPEG nhúng (chưa áp màu)", fallbackCount: 2 }],
    [{ embedded_fallback_count: 3 }, { fallbackCount: 3 }],
    [{ status: "Xong · 4 ảnh dùng JPEG nhúng" }, { fallbackCount: 4 }],
    [{ handoff: { ok: false, error: "exit 1" } }, { handoffError: "exit 1", handoff: " · không mở được trong app: exit 1" }],
    [{ handoff: { ok: false } }, { handoffError: "không tìm thấy ứng dụng" }],
    [{ handoff: { ok: true, error: "x" } }, { handoffError: "" }],
  ])("reads %j", (result, expected) => {
    expect(summariseRun("W", result, "vi")).toMatchObject(expected);
  });
});

describe("a run after ratings made in the cull workspace", () => {
  it("waits for the rating save on its way and writes the waiting sidecars before the desktop starts", async () => {
    const { mountCull, cullPhoto } = await import("../support/cullHarness");
    const order: string[] = [];
    const h = mountCull([cullPhoto("p1", 1), cullPhoto("p2", 1)], "loupe", {
      run_workflow_pipeline: () => {
        order.push("run");
        return { ok: true, exported_count: 2 };
      },
      write_photo_metadata_to_xmp: (args) => {
        order.push(`xmp ${args.items.map((i: { photo_id: string }) => i.photo_id).join(",")}`);
        return { written: args.items.length, failed: [] };
      },
    });
    const page = createExportWorkspace({
      state: h.state,
      changed: (...fields) => h.shell.store.changed(...fields),
      showToast: (text) => h.toasts.push(text),
      filteredPhotos: () => h.shell.filteredPhotos(),
      flushAutoWriteXmp: (folder) => h.ratings.flushAutoWriteXmp(folder),
      waitForRatingSaves: (folder, ids) => h.ratings.waitForRatingSaves(folder, ids),
    });
    h.state.workflowUi.confirmBeforeRun = false;
    h.state.workflows = [workflow("Web", "folder")];
    h.state.workflowDraft = structuredClone(h.state.workflows[0]!);
    h.answerAtOnce = false;
    h.shell.handleKeyDown(new KeyboardEvent("keydown", { key: "4" }));
    await flush();
    expect(h.pending).toHaveLength(1);
    const running = page.runActiveWorkflow();
    await flush();
    expect(order).toEqual([]);
    h.pending[0]!.answer.resolve({ ok: true });
    await running;
    expect(order).toEqual(["xmp p1", "run"]);
    expect(h.fake.callsOf("run_workflow_pipeline")).toHaveLength(1);
  });
});
