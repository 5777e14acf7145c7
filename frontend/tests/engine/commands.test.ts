import { afterEach, describe, expect, it, vi } from "vitest";
import {
  cancelRawFullPreview,
  fetchPhotoPreviewBase64,
  loadFolderColorRecipes,
  loadFolderMetadataEdits,
  loadFolderPhotos,
  parseClientSelection,
  pickFolder,
  readPhotoExifDetails,
  readPhotoMetadataFromXmp,
  runWorkflowPipeline,
  saveFolderMetadataEdits,
  scanFolderFast,
  writePhotoMetadataToXmp,
} from "../../src/engine/commands";
import { withSnakeCase } from "../../src/engine/bridge";
import { checkModelPack, modelErrorMessage, modelPackSnapshot, resetModelPack } from "../../src/dialogs/modelPack";
import { checkForUpdate, resetUpdateState } from "../../src/dialogs/updates";
import { samplePhotos, sampleImage } from "../../src/engine/samples";
import { eyeState, pickState } from "../../src/core/vocabulary";
import { installFakeShell, type FakeShell } from "../support/fakeShell";

let shell: FakeShell | null = null;
afterEach(() => {
  shell?.uninstall();
  shell = null;
  resetUpdateState();
  resetModelPack();
  document.body.innerHTML = "";
});

describe("command wrappers in the web preview", () => {
  it("answer their fixed results without a bridge", async () => {
    expect(await fetchPhotoPreviewBase64("/a.jpg")).toBeNull();
    expect(await pickFolder()).toBeNull();
    expect(await loadFolderMetadataEdits("/S")).toEqual({});
    expect(await saveFolderMetadataEdits("/S", { a: 1 })).toEqual({ ok: true });
    expect(await readPhotoMetadataFromXmp("/S", ["a"])).toEqual([
      { photo_id: "a", found: false, stars: null, color_label: null, recipe_delta: null, metadata_edits: null, error: null },
    ]);
    expect(await writePhotoMetadataToXmp("/S", [{ photo_id: "a" }])).toEqual({ written: 0, failed: [{ photo_id: "a", error: "Chỉ ghi được XMP trong ứng dụng" }] });
    expect(await readPhotoExifDetails("/a.jpg")).toBeNull();
    expect(await scanFolderFast("/S")).toEqual([]);
    expect(await loadFolderPhotos("/S")).toEqual([]);
    expect(await parseClientSelection("lấy tấm 341, 342")).toEqual(["0341", "0342"]);
    expect(await loadFolderColorRecipes()).toEqual({});
    await expect(cancelRawFullPreview()).resolves.toBeUndefined();
  });

  it.each([
    [{}, "/S", { workflow_name: "Xuất ảnh thành phẩm", xmp_sidecars_written: 0, destination_folder: "/S/01_Anh_Xuat", target_app: "export_folder" }],
    [{ workflow_name: "Giao khách", write_xmp_sidecar: true, copy_to_subfolder: "Chon", target_app: "lightroom" }, "", { workflow_name: "Giao khách", xmp_sidecars_written: 6, destination_folder: "./Chon", target_app: "lightroom" }],
  ])("the preview workflow run of %j", async (config, folder, expected) => {
    expect(await runWorkflowPipeline(folder, config, {}, {})).toEqual({
      ok: true,
      matched_count: 6,
      exported_count: 6,
      elapsed_ms: 140,
      trashed_paths: [],
      ...expected,
    });
  });
});

describe("command wrappers inside the shell", () => {
  it("send compound names twice and single words once", async () => {
    expect(withSnakeCase({ folderPath: "/S", photoIds: ["a"], fresh: true })).toEqual({
      folderPath: "/S",
      folder_path: "/S",
      photoIds: ["a"],
      photo_ids: ["a"],
      fresh: true,
    });
    shell = installFakeShell({
      pick_folder_dialog: () => "/Chosen",
      load_folder_metadata_edits: () => [1, 2],
      write_photo_metadata_to_xmp: (a) => a,
      scan_folder_fast: () => [
        { id: "p", file_name: "p.jpg", width: 6000, height: 4000, rotation: 8 },
        { id: "q", file_name: "q.jpg", width: 4000, height: 6000, rotation: 6 },
        { id: "r", file_name: "r.jpg", width: 0, height: 10, rotation: 6 },
      ],
      parse_client_selection: (a) => [a.rawText],
    });
    expect(await pickFolder()).toBe("/Chosen");
    expect(shell.callsOf("pick_folder_dialog")[0]).toEqual({ promptTitle: "Chọn thư mục ảnh", prompt_title: "Chọn thư mục ảnh" });
    expect(await loadFolderMetadataEdits("/S")).toEqual({});
    const written: any = await writePhotoMetadataToXmp("/S", [{ photo_id: "a", recipe: { x: 1 } }]);
    expect(written.items).toEqual([{ photo_id: "a", ratings: true, recipe: { x: 1 }, metadata: null }]);
    const photos = await scanFolderFast("  /S  ", true);
    expect(photos.map((p) => [p.width, p.height])).toEqual([
      [4000, 6000],
      [4000, 6000],
      [0, 10],
    ]);
    expect(shell.callsOf("scan_folder_fast")[0]).toMatchObject({ folderPath: "/S", sidecarRatingsWin: true, sidecar_ratings_win: true });
    expect(await parseClientSelection("x")).toEqual(["x"]);
    await expect(readPhotoExifDetails("/a.jpg")).rejects.toBe("Command read_photo_exif_details not found");
  });
});

describe("model pack and updates", () => {
  it.each([
    ["failed: MODEL_CHECKSUM_MISMATCH", "vi", "Tệp tải về sai mã kiểm tra SHA-256. Nhấn Thử lại để tải lại tệp này."],
    ["NETWORK_ERROR: reset", "en", "Network interrupted. Progress is saved — click Resume when reconnected."],
    ["disk full", "en", "disk full"],
    ["", "en", "Download interrupted. Click Retry to continue."],
  ])("download failure %j in %s", (raw, lang, text) => {
    expect(modelErrorMessage(raw, lang as "vi" | "en")).toBe(text);
  });

  it("counts as ready outside the shell and when the status cannot be read", async () => {
    expect(await checkModelPack("vi", () => undefined)).toEqual({ ready: true });
    shell = installFakeShell({ tavo_models_status: () => Promise.reject("no store") });
    expect(await checkModelPack("vi", () => undefined)).toEqual({ ready: true });
  });

  it("does not start a second download and calls back once when ready", async () => {
    const ready = vi.fn();
    shell = installFakeShell({ tavo_models_status: () => ({ ready: false, downloading: true, downloadedBytes: 5 }) });
    await checkModelPack("en", ready);
    expect(shell.callsOf("tavo_models_start_download")).toEqual([]);
    expect(modelPackSnapshot()).toMatchObject({ state: "downloading", downloadedBytes: 5, totalBytes: 1287544159 });
    shell.emit("tavo:models:progress", { state: "error" });
    expect(modelPackSnapshot().error).toBe("Download interrupted. Click Retry to continue.");
    shell.emit("tavo:models:progress", "not an object");
    shell.emit("tavo:models:progress", { state: "ready" });
    shell.emit("tavo:models:progress", { state: "ready" });
    expect(ready).toHaveBeenCalledTimes(1);
  });

  it("tells the user when a manual check finds nothing new, and says nothing when silent", async () => {
    document.body.innerHTML = '<div class="pc-header-right"><button id="btn-header-settings"></button></div><div id="tavo-status-toast"></div>';
    shell = installFakeShell({ ota_check_update: () => ({ currentVersion: "2.2.1", available: false }) });
    await checkForUpdate({ silent: true });
    expect(document.getElementById("tavo-status-toast")!.textContent).toBe("");
    const state = await checkForUpdate({ silent: false });
    expect(state).toMatchObject({ currentVersion: "2.2.1", checking: false, checkedOnce: true });
    expect(document.getElementById("tavo-status-toast")!.textContent).toBe("Tavo Raw đang ở bản mới nhất (v2.2.1).");
    expect(document.getElementById("btn-header-ota-pill")).toBeNull();
    shell.handlers.ota_check_update = () => Promise.reject("NO_UPDATE_PUBLISHED");
    expect((await checkForUpdate({ silent: false })).error).toBe("NO_UPDATE_PUBLISHED");
  });
});

describe("sample set", () => {
  it("holds the eight photos with the blinking reject and the exempt squint", () => {
    const photos = samplePhotos();
    expect(photos.map((p) => p.stem)).toEqual(["DSC_0341", "DSC_0342", "DSC_0343", "DSC_0344", "DSC_0355", "DSC_0356", "DSC_0388", "DSC_0419"]);
    const reject = photos[2];
    expect([reject!.stars, reject!.pick_flag, reject!.color_label, reject!.is_blink, pickState(reject!), eyeState(reject!)]).toEqual([2, -1, "Red", true, "rejected", "closed"]);
    expect(eyeState(photos[5]!)).toBe("squint");
    expect(photos[5]!.faces![0]!.exempt_reason).toBe("Cười tít mắt tự nhiên");
    const times = photos.map((p) => p.capture_timestamp_ms!);
    expect(Math.max(...times) - Math.min(...times)).toBeLessThanOrEqual(120000);
    expect(photos.every((p) => p.faces!.length >= 1 && p.faces!.length <= 4)).toBe(true);
    expect(new Set(photos.map((p) => p.burst_group_id))).toEqual(new Set([1, 2, 3, 4, 5]));
  });

  it("draws a vector picture inside the shell, its label escaped", () => {
    shell = installFakeShell({});
    const url = sampleImage("<DSC>");
    expect(url.startsWith("data:image/svg+xml")).toBe(true);
    expect(decodeURIComponent(url)).toContain("&lt;DSC&gt;");
  });
});
