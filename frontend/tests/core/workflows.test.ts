// Export workflows: storage, the filter step, rename names, step summaries, and the run
// configuration with its warnings.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  applyWorkflowFilter,
  buildWorkflowConfig,
  builtInWorkflows,
  describeWorkflowStep,
  effectiveParams,
  loadWorkflows,
  newWorkflow,
  newWorkflowStep,
  renderRenamePattern,
  saveWorkflows,
  workflowHasDestination,
  workflowWarningTexts,
  type StepType,
  type Workflow,
} from "../../src/core/workflows";
import type { Photo } from "../../src/core/types";

function wf(...steps: (StepType | [StepType, Record<string, unknown>])[]): Workflow {
  return newWorkflow(
    "W",
    "",
    steps.map((s) => {
      const [type, params] = Array.isArray(s) ? s : [s, {}];
      const step = newWorkflowStep(type);
      Object.assign(step.params, params);
      return step;
    }),
  );
}

const photo = (id: string, extra: Partial<Photo> = {}): Photo => ({ id, file_name: `${id}.ARW`, file_path: `/shoot/${id}.ARW`, ...extra });

beforeEach(() => localStorage.clear());
afterEach(() => vi.unstubAllGlobals());

/** A store that refuses every write, as a full one does. */
function fillStorage(): void {
  const real = globalThis.localStorage;
  vi.stubGlobal("localStorage", {
    getItem: (key: string) => real.getItem(key),
    removeItem: (key: string) => real.removeItem(key),
    setItem: () => {
      throw new Error("QuotaExceededError");
    },
  });
}

describe("run configuration", () => {
  it.each<[string, Workflow, Record<string, unknown>, string[]]>([
    ["open-in-app alone copies originals", wf("open_app"), { format: "ORIGINAL", target_app: "lightroom" }, []],
    ["open-in-app with a resize renders JPEG", wf("open_app", "resize"), { format: "JPEG", max_long_edge_px: 4096 }, []],
    [
      "ORIGINAL with a resize skips the processing",
      wf(["convert", { format: "ORIGINAL" }], "resize", "open_app"),
      { format: "ORIGINAL", metadata_mode: "all" },
      ["original_ignores_processing"],
    ],
    ["convert alone has nowhere to go", wf("convert"), { format: "JPEG", target_app: "none" }, ["no_folder", "no_destination"]],
    ["a blank path folder is empty", wf(["folder", { mode: "path", path: "  " }]), { dest_folder: "", target_app: "export_folder" }, ["empty_folder"]],
    ["a blank subfolder is empty", wf(["folder", { subfolder: "" }]), { copy_to_subfolder: "" }, ["empty_folder"]],
    ["culling metadata with nothing checked", wf(["culling_metadata", { write_ratings: false }]), { write_xmp_sidecar: false }, ["empty_xmp_step"]],
    [
      "extract with a convert step",
      wf("extract_jpeg", "convert", "folder"),
      { extract_embedded_jpeg: true, copy_to_subfolder: "01_Anh_Xuat" },
      ["extract_ignores_processing"],
    ],
    ["trash alone is a destination", wf("trash"), { move_sources_to_trash_folder: true, target_app: "none" }, []],
    ["open-in-app wins over a folder", wf("folder", ["open_app", { app: "photoshop" }]), { target_app: "photoshop" }, []],
  ])("%s", (_name, workflow, expected, warnings) => {
    const { config, warnings: got } = buildWorkflowConfig(workflow, [photo("a")]);
    expect(config).toMatchObject(expected);
    expect(got).toEqual(warnings);
  });

  it("fills every field from the steps, with the defaults where a value is missing", () => {
    const workflow = wf(
      ["convert", { format: "TIFF", bit_depth: 16, quality: 0, color_space: "", limit_kb: 900, metadata_mode: "copyright", remove_location: true }],
      ["resize", { mode: "megapixels", value: "x", ppi: 0, dont_enlarge: false }],
      ["sharpen", { target: "matte", amount: "high" }],
      ["watermark", { text: "© Me", opacity: 0.4 }],
      ["rename", { pattern: "{stem}-{seq}.{EXT}", seq_start: "", seq_digits: 12 }],
      ["folder", { mode: "path", path: " /out " }],
      "exif_iptc",
    );
    const photos = [photo("a"), { ...photo("b"), file_path: undefined }, photo("c")];
    const { config } = buildWorkflowConfig(workflow, photos, { edits: (p) => (p.id === "c" ? { title: "T" } : null), autoWriteRatings: false });
    expect(config).toMatchObject({
      photo_paths: ["/shoot/a.ARW", "/shoot/c.ARW"],
      photo_order: ["/shoot/a.ARW", "/shoot/c.ARW"],
      picks_only: false,
      min_stars: 0,
      color_filter: "all",
      quick_bin: 0,
      format: "TIFF",
      quality: 95,
      color_space: "sRGB",
      bit_depth: 16,
      max_long_edge_px: 0,
      resize_mode: "megapixels",
      resize_value: 0,
      dont_enlarge: false,
      ppi: 300,
      sharpen_for: "matte",
      sharpen_amount: "high",
      metadata_mode: "copyright",
      remove_location: true,
      tiff_compression: "lzw",
      limit_file_size_kb: 0,
      watermark_enabled: true,
      watermark_text: "© Me",
      watermark_position: "bottom_right",
      watermark_opacity: 0.4,
      watermark_scale: 1,
      rename_pattern: "{stem}-{seq}",
      rename_seq_start: 1,
      rename_seq_digits: 8,
      dest_folder: "/out",
      target_app: "export_folder",
      write_xmp_sidecar: false,
      write_xmp_ratings: false,
      write_xmp_color: false,
      move_rejected_to_trash_folder: false,
      metadata_edits: { "/shoot/c.ARW": { title: "T" } },
      write_metadata_edits_to_sidecars: true,
      include_raw_jpeg_partners: false,
    });
  });

  it("takes the sidecar switch from the culling step, else from the setting, and partners only for originals", () => {
    expect(buildWorkflowConfig(wf("folder"), [], { autoWriteRatings: true }).config.write_xmp_sidecar).toBe(true);
    expect(buildWorkflowConfig(wf("folder", "culling_metadata"), [], { autoWriteRatings: false }).config.write_xmp_ratings).toBe(true);
    expect(buildWorkflowConfig(wf(["convert", { format: "ORIGINAL", include_partners: true }], "folder"), []).config.include_raw_jpeg_partners).toBe(true);
    expect(buildWorkflowConfig(wf(["convert", { include_partners: true }], "folder"), []).config.include_raw_jpeg_partners).toBe(false);
    expect(buildWorkflowConfig(wf(["convert", { limit_kb: 812.6 }], "folder"), []).config.limit_file_size_kb).toBe(813);
  });

  it("knows which steps are destinations", () => {
    expect(workflowHasDestination(wf("convert", "resize"))).toBe(false);
    for (const type of ["folder", "open_app", "trash", "culling_metadata", "exif_iptc"] as StepType[]) expect(workflowHasDestination(wf(type))).toBe(true);
  });
});

describe("renaming", () => {
  const taken = { stem: "DSC_0341", file_name: "DSC_0341.ARW", capture_timestamp_ms: Date.UTC(2024, 9, 20, 23, 30) };

  it("names the third photo of a wedding shoot by date, project and sequence", () => {
    expect(renderRenamePattern("{YY}{MM}{DD}-{project}-{seq}.{ext}", taken, 2, "/Shoots/Wedding", 1, 4)).toBe("241020-Wedding-0003");
  });

  it.each([
    ["{YYYY}-{stem}-{index}", 0, 1, 4, "2024-DSC_0341-001"],
    ["{seq}", 4, 10, 2, "14"],
    ["{seq}", 0, -3, 0, "1"],
    ["{seq}", 0, "", 99, "00000001"],
    ["{seq}", 0, 2.6, "x", "0003"],
    ["{project}{EXT}", 0, 1, 4, "Wedding"],
    ["{ext}-{stem}", 0, 1, 4, "{ext}-DSC_0341"],
    ["{stem}{ext}", 0, 1, 4, "DSC_0341"],
  ])("%j at index %s, start %j, digits %j gives %j", (pattern, index, start, digits, name) => {
    expect(renderRenamePattern(pattern as string, taken, index as number, "/Shoots/Wedding/", start, digits)).toBe(name);
  });

  it("leaves the date tokens empty without a capture time", () => {
    expect(renderRenamePattern("{YY}{MM}{DD}_{stem}", { file_name: "IMG_1.JPG" }, 0, "/a", 1, 4)).toBe("_IMG_1");
  });
});

describe("storage", () => {
  it("uses the built-in workflows, named in the stored language, when nothing readable is stored", () => {
    expect(loadWorkflows("vi").map((w) => w.name)).toEqual(["Chép file gốc + .XMP", "Mở trong Lightroom Classic"]);
    localStorage.setItem("tavo_workflows_v1", "{broken");
    expect(loadWorkflows("en").map((w) => w.name)).toEqual(["Copy originals + .XMP", "Open in Lightroom Classic"]);
    localStorage.setItem("tavo_workflows_v1", "[]");
    expect(loadWorkflows("vi")).toHaveLength(2);
    const [copy, lightroom] = builtInWorkflows("vi");
    expect(copy!.steps.map((s) => [s.type, s.params.format ?? s.params.subfolder ?? s.params.write_ratings])).toEqual([
      ["convert", "ORIGINAL"],
      ["culling_metadata", true],
      ["folder", "01_Anh_Chon"],
    ]);
    expect(lightroom!.steps.map((s) => s.type)).toEqual(["culling_metadata", "open_app"]);
    expect(copy!.id).toMatch(/^wf_[0-9a-z]+_[0-9a-z]{5}$/);
  });

  it("reads an older resize step, drops unknown step types and keeps the effective parameters", () => {
    localStorage.setItem(
      "tavo_workflows_v1",
      JSON.stringify([
        { id: "wf_1", name: "Web", group: "Client", steps: [{ id: "s1", type: "resize", params: { long_edge: 3000 } }, { id: "s2", type: "colour_magic", params: {} }] },
        { id: "wf_2", name: "Old", steps: [{ id: "s3", type: "resize", params: { long_edge: "big" } }] },
      ]),
    );
    const [web, old] = loadWorkflows("vi");
    expect(web!.group).toBe("Client");
    expect(web!.steps).toEqual([{ id: "s1", type: "resize", params: { mode: "long_edge", value: 3000, dont_enlarge: true, ppi: 300 } }]);
    expect(old!.group).toBe("");
    expect(old!.steps[0]!.params.value).toBe(4096);
    expect(effectiveParams({ type: "resize", params: { long_edge: 10, mode: "width", value: 800 } })).toEqual({ mode: "width", value: 800, dont_enlarge: true, ppi: 300 });
  });

  it("gives each new step its own copy of the defaults", () => {
    const a = newWorkflowStep("filter");
    (a.params.colors as string[]).push("Red");
    expect(newWorkflowStep("filter").params.colors).toEqual([]);
  });

  it("stores the list, and says so when the store is full", () => {
    const list = [wf("folder")];
    saveWorkflows(list);
    expect(JSON.parse(localStorage.getItem("tavo_workflows_v1")!)).toEqual(list);
    fillStorage();
    expect(() => saveWorkflows([...list, wf("trash")], "vi")).toThrow("Không lưu được workflow (bộ nhớ của app có thể đã đầy): QuotaExceededError");
    expect(() => saveWorkflows(list, "en")).toThrow("Could not save the workflows (app storage is full?): QuotaExceededError");
  });
});

describe("filter step", () => {
  const photos = [photo("a", { stars: 5, color_label: "red" }), photo("b", { stars: 3, color_label: "Green" }), photo("c", { stars: 1 })];
  it.each<[Record<string, unknown> | null, string[]]>([
    [null, ["a", "b", "c"]],
    [{ min_stars: 3 }, ["a", "b"]],
    [{ colors: ["Red"] }, ["a"]],
    [{ min_stars: 2, colors: ["green", "Blue"] }, ["b"]],
  ])("%j lets %j through", (params, ids) => {
    const workflow = params ? wf(["filter", params]) : wf();
    expect(applyWorkflowFilter(workflow, photos).map((p) => p.id)).toEqual(ids);
  });
});

describe("step summaries and warnings", () => {
  const step = (type: StepType, params: Record<string, unknown> = {}) => ({ type, params });
  it.each<[StepType, Record<string, unknown>, string, string]>([
    ["filter", {}, "Tất cả ảnh", "All photos"],
    ["filter", { min_stars: 3, colors: ["Red", "None", "Blue"] }, "≥ 3★ · Đỏ, Xanh dương", "≥ 3★ · Red, Blue"],
    ["convert", { format: "ORIGINAL" }, "File gốc, giữ nguyên", "Original file, unchanged"],
    ["convert", {}, "JPEG · sRGB · 95%", "JPEG · sRGB · 95%"],
    ["convert", { format: "HEIC", color_space: "Adobe RGB", limit_kb: 1500 }, "HEIC · Adobe RGB (1998) · ≤ 1500 KB", "HEIC · Adobe RGB (1998) · ≤ 1500 KB"],
    ["convert", { format: "PNG", bit_depth: 16 }, "PNG · sRGB · 16-bit", "PNG · sRGB · 16-bit"],
    ["resize", { mode: "percent", value: 50 }, "Phần trăm 50% · 300 ppi", "Percentage 50% · 300 ppi"],
    ["resize", {}, "Cạnh dài 4096 px · 300 ppi", "Long edge 4096 px · 300 ppi"],
    ["sharpen", { target: "glossy", amount: "low" }, "Giấy bóng · Nhẹ", "Glossy paper · Low"],
    ["watermark", { text: "", opacity: 0.333 }, "— · 33%", "— · 33%"],
    ["rename", {}, "{YY}{MM}{DD}-{project}-{seq}", "{YY}{MM}{DD}-{project}-{seq}"],
    ["folder", { mode: "path", path: "" }, "Chưa chọn thư mục", "Choose a folder"],
    ["folder", { subfolder: " " }, "Chưa nhập tên thư mục con", "Enter subfolder name"],
    ["folder", {}, "…/01_Anh_Xuat", "…/01_Anh_Xuat"],
    ["open_app", { app: "tavo_retouch" }, "Tavo Retouch", "Tavo Retouch"],
    ["open_app", {}, "Lightroom Classic", "Lightroom Classic"],
    ["trash", {}, "…/_Thung_Rac", "…/_Thung_Rac"],
    ["culling_metadata", { write_ratings: false }, "Chưa chọn mục nào (.xmp)", "Nothing selected (.xmp)"],
    ["culling_metadata", {}, "Sao & nhãn màu → .xmp", "Stars & color labels → .xmp"],
    ["exif_iptc", {}, "Sửa EXIF & IPTC đã lưu → .xmp", "Saved EXIF corrections & IPTC → .xmp"],
    ["extract_jpeg", {}, "JPEG của máy ảnh, không render lại", "Camera JPEG, no re-render"],
  ])("%s %j reads %j / %j", (type, params, vi, en) => {
    expect(describeWorkflowStep(step(type, params), "vi")).toBe(vi);
    expect(describeWorkflowStep(step(type, params), "en")).toBe(en);
  });

  it("names the skipped steps once per line", () => {
    const extract = wf("extract_jpeg", "convert", "resize", "watermark", "folder");
    expect(workflowWarningTexts(extract, ["extract_ignores_processing", "extract_ignores_processing"], "vi")).toEqual([
      "Tệp gốc được chép nguyên, không render lại: bỏ qua Chuyển đổi ảnh, Đổi kích thước, Watermark.",
    ]);
    const original = wf(["convert", { format: "ORIGINAL" }], "sharpen", "folder");
    expect(workflowWarningTexts(original, ["original_ignores_processing"], "en")).toEqual([
      "Files are copied untouched, not rendered: Output sharpening will be skipped.",
    ]);
    expect(workflowWarningTexts(wf(), ["extract_ignores_processing", "no_folder", "no_destination"], "vi")).toEqual([
      "Tệp gốc được chép nguyên, không render lại: bỏ qua các bước xử lý.",
      "Ảnh qua bước xử lý chưa có nơi lưu: hãy thêm bước Thư mục hoặc Mở trong app.",
      "Chưa có đích: thêm bước Thư mục, Mở trong app, Ghi metadata hoặc Thùng rác.",
    ]);
    expect(workflowWarningTexts(wf(), ["empty_folder", "empty_xmp_step"], "en")).toEqual([
      "Folder step is empty: enter a subfolder name or choose an output folder.",
      "Set culling metadata has no options checked: enable Stars & color labels.",
    ]);
  });
});
