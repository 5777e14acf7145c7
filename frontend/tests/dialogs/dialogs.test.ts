// The model-pack dialog, the update block, the settings dialog and the history dialog, each
// driven through its buttons against a scripted desktop shell.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  checkModelPack,
  formatPackSize,
  modelPackSnapshot,
  renderModelDialogContent,
  resetModelPack,
  type ModelPackState,
} from "../../src/dialogs/modelPack";
import { checkForUpdate, renderUpdateBlock, resetUpdateState, updateStateSnapshot, type UpdateState } from "../../src/dialogs/updates";
import { createSettingsDialog } from "../../src/dialogs/settingsDialog";
import { createHistoryDialog, DAY_MS, renderHistoryDialog, starPills } from "../../src/dialogs/historyDialog";
import { applySettingChange } from "../../src/app/shell";
import { createAppState, type AppState } from "../../src/core/state";
import { installFakeShell, type FakeShell } from "../support/fakeShell";
import { loadSkeleton } from "../support/shellDom";

let fake: FakeShell | null = null;
const flush = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
};
const q = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel);
const vi_ = (_en: string, viText: string) => viText;

beforeEach(() => {
  loadSkeleton();
  resetModelPack();
  resetUpdateState();
});
afterEach(() => {
  fake?.uninstall();
  fake = null;
  localStorage.clear();
});

describe("the model-pack dialog", () => {
  const dialog = () => document.getElementById("tavo-models-dialog") as HTMLDialogElement | null;
  const isOpen = () => Boolean(dialog()?.open);
  const pack = (over: Partial<ModelPackState>): ModelPackState => ({ ...modelPackSnapshot(), ...over });

  it("offers no download and shows nothing when the desktop has no model service", async () => {
    fake = installFakeShell({ tavo_models_status: () => ({ ready: false, offered: false, installedFiles: 0 }) });
    const status = await checkModelPack("vi", () => undefined);
    expect(status).toMatchObject({ ready: false, offered: false });
    expect(fake.callsOf("tavo_models_start_download")).toEqual([]);
    expect(isOpen()).toBe(false);
    expect(renderModelDialogContent(modelPackSnapshot())).not.toContain('data-models-action="start"');
  });

  it("opens with the progress, stays hidden once hidden, reopens on an error and calls back once when ready", async () => {
    const ready = vi.fn();
    let finish: (v: unknown) => void = () => undefined;
    fake = installFakeShell({
      tavo_models_status: () => ({ ready: false, installedFiles: 2, totalFiles: 9, downloadedBytes: 0, totalBytes: 1287544159 }),
      tavo_models_start_download: () => new Promise((resolve) => (finish = resolve)),
      tavo_models_cancel_download: () => Promise.reject("not running"),
    });
    await checkModelPack("vi", ready);
    expect(fake.callsOf("tavo_models_start_download")).toHaveLength(1);
    expect(isOpen()).toBe(true);
    expect(dialog()!.querySelector(".ps-models-file")!.textContent).toBe("Đang kết nối máy chủ tải bộ model AI…");
    expect(dialog()!.querySelector(".ps-models-meta")!.textContent).toBe("0 MB / 1.29 GB (0%)2/9");
    q<HTMLButtonElement>('#tavo-models-dialog [data-models-action="hide"].ps-btn-primary')!.click();
    expect(isOpen()).toBe(false);
    fake.emit("tavo:models:progress", { state: "downloading", currentFile: "face.onnx", fileIndex: 3, downloadedBytes: 500_000_000, speedBps: 2_500_000 });
    expect(isOpen()).toBe(false);
    fake.emit("tavo:models:progress", { state: "error", downloadedBytes: 500_000_000 });
    expect(isOpen()).toBe(true);
    expect(dialog()!.querySelector(".ps-models-error")!.textContent).toBe("Quá trình tải bị gián đoạn. Nhấn Thử lại để tiếp tục.");
    // After an error the start button resumes, since bytes are on disk.
    expect(dialog()!.querySelector('[data-models-action="start"]')!.textContent).toBe("Tải tiếp");
    fake.emit("tavo:models:progress", { state: "ready" });
    finish({ ready: true });
    await flush();
    expect(isOpen()).toBe(false);
    expect(ready).toHaveBeenCalledTimes(1);
  });

  it("pauses even when the desktop refuses, and a failed start shows the mapped text", async () => {
    fake = installFakeShell({
      tavo_models_status: () => ({ ready: false, downloading: true, downloadedBytes: 10 }),
      tavo_models_start_download: () => Promise.reject("MODEL_CHECKSUM_MISMATCH: face.onnx"),
      tavo_models_cancel_download: () => Promise.reject("gone"),
    });
    await checkModelPack("en", () => undefined);
    expect(fake.callsOf("tavo_models_start_download")).toEqual([]);
    q<HTMLButtonElement>('#tavo-models-dialog [data-models-action="pause"]')!.click();
    await flush();
    expect(modelPackSnapshot()).toMatchObject({ state: "paused", speedBps: 0 });
    expect(dialog()!.querySelector(".ps-models-file")!.textContent).toBe("Download paused. Partial progress is saved on disk.");
    q<HTMLButtonElement>('#tavo-models-dialog [data-models-action="start"]')!.click();
    await flush();
    expect(modelPackSnapshot().state).toBe("error");
    expect(dialog()!.querySelector(".ps-models-error")!.textContent).toBe(
      "Downloaded file failed SHA-256 integrity check. Click Retry to download cleanly.",
    );
    expect(dialog()!.querySelector('[data-models-action="start"]')!.textContent).toBe("Resume download");
  });

  it.each([
    [1287544159, "1.29 GB"],
    [500_000_000, "500 MB"],
    [0, "0 MB"],
  ])("shows %d bytes as %s", (bytes, text) => {
    expect(formatPackSize(bytes)).toBe(text);
  });

  it("adds the speed and names the file being verified, its name escaped", () => {
    const html = renderModelDialogContent(
      pack({ lang: "en", state: "verifying", currentFile: "<b>.onnx", fileIndex: 4, totalFiles: 9, downloadedBytes: 643_772_080, speedBps: 2_500_000 }),
    );
    expect(html).toContain("(50%) · 2.5 MB/s");
    expect(html).toContain("Verifying SHA-256 (4/9): &lt;b&gt;.onnx");
    expect(html).toContain('data-models-action="pause"');
    expect(renderModelDialogContent(pack({ state: "idle", downloadedBytes: 0 }))).toContain("Tải ngay");
  });
});

describe("the update block", () => {
  const state = (over: Partial<UpdateState>): UpdateState => ({ ...updateStateSnapshot(), ...over });
  const block = (over: Partial<UpdateState>) => {
    const host = document.createElement("div");
    host.innerHTML = renderUpdateBlock(vi_, state(over));
    return host;
  };

  it("names a thin package's size and offers the install", () => {
    const host = block({ available: true, version: "2.3.0", downloadSize: 150 * 1024 * 1024, packageKind: "thin", canInstall: true, notes: "Sửa lỗi <XMP>" });
    expect(host.querySelector(".ps-ota-row-text")!.textContent).toBe("Đã có bản mới v2.3.0 (150.0 MB · Thin OTA)");
    expect(host.querySelector("[data-ota-install]")!.textContent).toBe("Cập nhật ngay");
    expect(host.querySelector(".ps-wf-note")!.textContent).toBe("Sửa lỗi <XMP>");
  });

  it("on a read-only volume offers only the check, with the note about /Applications", () => {
    const host = block({ available: true, version: "2.3.0", canInstall: false, installBlockReason: "read_only_volume" });
    expect(host.querySelector("[data-ota-install]")).toBeNull();
    expect(host.querySelector("[data-ota-check]")!.textContent).toBe("Kiểm tra cập nhật");
    expect(host.textContent).toContain("Hãy kéo Tavo Raw.app vào thư mục /Applications trước khi cập nhật.");
  });

  it("shows 0 % while installing before the size is known, and disables the button while checking", () => {
    expect(block({ installing: true, total: 0, downloaded: 10 }).querySelector(".ps-ota-row-text")!.textContent).toBe("Đang tải & cài đặt… 0%");
    expect(block({ checking: true }).querySelector<HTMLButtonElement>("[data-ota-check]")!.disabled).toBe(true);
  });

  it("keeps the header pill while the update cannot be installed, and ignores a check during a check", async () => {
    let answer: (v: unknown) => void = () => undefined;
    fake = installFakeShell({ ota_check_update: () => new Promise((resolve) => (answer = resolve)) });
    const first = checkForUpdate({ silent: true });
    await flush();
    expect((await checkForUpdate({ silent: false })).checking).toBe(true);
    expect(fake.callsOf("ota_check_update")).toHaveLength(1);
    answer({ available: true, version: "2.3.0", canInstall: false, installBlockReason: "read_only_volume" });
    await first;
    expect(q("#btn-header-ota-pill")!.textContent).toBe("Cập nhật v2.3.0");
  });
});

describe("the settings dialog", () => {
  let state: AppState;
  let telemetry: boolean;
  let renders: number;
  const calls: string[] = [];

  let open: ReturnType<typeof createSettingsDialog> | null = null;
  // A dialog left open keeps its Escape listener on the document.
  afterEach(() => {
    if (open && state.settingsOpen) open.handlers.onClose();
    open = null;
  });

  function mount() {
    state = createAppState();
    telemetry = true;
    renders = 0;
    calls.length = 0;
    const redraw = () => {
      renders++;
      dialog.render();
    };
    const shellLike = { state, store: { changed: redraw } };
    const dialog = createSettingsDialog({
      state,
      telemetryEnabled: () => telemetry,
      setTelemetryEnabled: async (v) => (telemetry = v),
      applyChange: (key, value) => applySettingChange(shellLike, key, value),
      changed: redraw,
      checkForUpdate: async (o) => calls.push(`check:${o.silent}`),
      installUpdate: async () => calls.push("install"),
    });
    state.settingsOpen = true;
    dialog.render();
    open = dialog;
    return dialog;
  }
  const card = () => q("#tavo-modal-host .ps-settings-card");

  it("shows the general section with the update block and stores a switch that is flipped", () => {
    mount();
    expect(card()!.getAttribute("aria-label")).toBe("Cài đặt");
    expect(Array.from(document.querySelectorAll("[data-settings-section]")).map((b) => b.textContent)).toEqual(["Chung", "Phím tắt", "Đánh giá", "Mở dự án", "Giao diện"]);
    expect(q(".ps-ota-row-text")!.textContent).toBe("Phiên bản hiện tại: v2.2.0");
    q('[data-setting-toggle="clearOnRepeat"]')!.click();
    expect(state.settings.clearOnRepeat).toBe(true);
    expect(JSON.parse(localStorage.getItem("tavo_settings")!).clearOnRepeat).toBe(true);
    expect(q('[data-setting-toggle="clearOnRepeat"] .ps-dd-check')!.classList.contains("is-on")).toBe(true);
    q('[data-setting="uiLang"][data-value="en"]')!.click();
    expect(localStorage.getItem("tavo_ui_lang")).toBe("en");
    expect(card()!.getAttribute("aria-label")).toBe("Settings");
    q("[data-ota-check]")!.click();
    expect(calls).toEqual(["check:false"]);
  });

  it("switches sections without rendering the application, and shows the keys of the chosen navigation", () => {
    mount();
    q('[data-settings-section="shortcuts"]')!.click();
    expect(renders).toBe(0);
    expect(q('[data-settings-section="shortcuts"]')!.classList.contains("is-active")).toBe(true);
    expect(q(".ps-set-shortcuts")!.textContent).toContain("Ảnh trước / sau← →");
    q('[data-setting="navMode"][data-value="ud-photo"]')!.click();
    expect(state.settings.navMode).toBe("ud-photo");
    expect(q(".ps-set-shortcuts")!.textContent).toContain("Ảnh trước / sau↑ ↓");
    q('[data-settings-section="interface"]')!.click();
    q('[data-setting="rankDisplay"][data-value="hidden"]')!.click();
    expect(state.settings.rankDisplay).toBe("hidden");
  });

  it("turns the statistics off, and closes on Escape before any other key handler and on the backdrop", async () => {
    mount();
    q("[data-telemetry-toggle]")!.click();
    await flush();
    expect(telemetry).toBe(false);
    expect(q("[data-telemetry-toggle] .ps-dd-check")!.classList.contains("is-on")).toBe(false);
    const other = vi.fn();
    window.addEventListener("keydown", other);
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    window.removeEventListener("keydown", other);
    expect(state.settingsOpen).toBe(false);
    expect(other).not.toHaveBeenCalled();
    expect(q("#settings-modal-backdrop")).toBeNull();
    const dialog = mount();
    void dialog;
    q("#settings-modal-backdrop")!.click();
    expect(state.settingsOpen).toBe(false);
  });
});

describe("the history dialog", () => {
  let state: AppState;
  const toasts: string[] = [];
  const restored: unknown[] = [];

  let current: ReturnType<typeof createHistoryDialog> | null = null;
  afterEach(() => {
    current?.close();
    current = null;
  });

  function mount(handlers: Record<string, (args: any) => unknown>, now = 1_750_000_000_000, waitForRatingSaves?: (folder: string) => Promise<void>) {
    fake = installFakeShell(handlers);
    state = createAppState();
    state.activeFolder = "/s";
    toasts.length = 0;
    restored.length = 0;
    current = createHistoryDialog({
      state,
      showToast: (x) => toasts.push(x),
      errorText: (e) => String(e),
      changed: () => undefined,
      applyRestoredRatingsMap: (folder, map) => restored.push([folder, map]),
      getSessionSummary: () => ({ ratingUndo: 2, ratingRedo: 0, recipeCanUndo: false, recipeCanRedo: false }),
      undoRedoRating: () => undefined,
      waitForRatingSaves,
      now: () => now,
    });
    return current;
  }
  const snap = (id: string, over: Record<string, unknown> = {}) => ({ id, kind: "manual", label: "", created_ms: 1_750_000_000_000, star_counts: [0, 0, 0, 0, 0, 0], has_recipes: false, ...over });

  it("lists the snapshots with their pills, saves an unnamed one as a manual checkpoint and restores with the sidecar sync", async () => {
    let list = [snap("a", { kind: "auto", star_counts: [3, 0, 0, 2, 0, 10] }), snap("b", { kind: "pre_batch", label: "Trước khi chấm 5 ảnh" })];
    const dialog = mount({
      list_folder_history_snapshots: () => list,
      inspect_folder_xmp_recovery: () => ({ total_photos: 4, total_xmp: 3, diff_count: 0, diffs: [], bak_count: 0, bak_latest_ms: null }),
      create_folder_history_snapshot: (args) => {
        list = [snap("c", { label: args.label }), ...list];
        return { id: "c" };
      },
      restore_folder_history_snapshot: () => ({ ratings: { p1: { stars: 4 } }, xmp_written: 3 }),
    });
    dialog.open();
    await flush();
    const items = document.querySelectorAll(".ps-history-item");
    expect(items).toHaveLength(2);
    expect(Array.from(items[0]!.querySelectorAll(".ps-history-pill")).map((p) => [p.textContent, p.classList.contains("is-dim")])).toEqual([
      ["3★ 2", false],
      ["5★ 10", false],
      ["0★ 3", true],
    ]);
    expect(items[0]!.querySelector("b")!.textContent).toBe("Mốc tự động");
    expect(items[1]!.querySelector(".ps-history-badge")!.textContent).toBe("Trước hàng loạt");
    expect(items[1]!.textContent).toContain("0 ảnh chấm sao");
    q("[data-history-create]")!.click();
    await flush();
    expect(fake!.callsOf("create_folder_history_snapshot")[0]).toMatchObject({ folderPath: "/s", kind: "manual", label: "Mốc lưu thủ công", includeRecipes: true });
    expect(toasts).toEqual(["Đã lưu mốc lịch sử mới"]);
    expect(document.querySelectorAll(".ps-history-item")).toHaveLength(3);
    const input = q<HTMLInputElement>("#history-snap-label-input")!;
    input.value = "  Trước khi gửi khách ";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    q("[data-history-create]")!.click();
    await flush();
    expect(fake!.callsOf("create_folder_history_snapshot")[1]!.label).toBe("Trước khi gửi khách");
    expect(q<HTMLInputElement>("#history-snap-label-input")!.value).toBe("");
    q('[data-history-expand="a"]')!.click();
    expect(q('[data-history-item="a"]')!.classList.contains("is-expanded")).toBe(true);
    q('[data-history-confirm-restore="a"]')!.click();
    await flush();
    expect(fake!.callsOf("restore_folder_history_snapshot")[0]).toMatchObject({ snapshotId: "a", restoreRatings: true, syncRatingsToXmp: true, sync_ratings_to_xmp: true });
    expect(restored).toEqual([["/s", { p1: { stars: 4 } }]]);
    expect(toasts.at(-1)).toBe("Đã khôi phục mốc lịch sử · đã đồng bộ 3 .XMP");
    expect(q(".is-expanded")).toBeNull();
  });

  it("takes a checkpoint or restores only once the ratings just given are stored", async () => {
    // The restore's own safety snapshot, like a checkpoint, must hold the last keys' ratings.
    const waits: { folder: string; done: () => void }[] = [];
    const dialog = mount(
      {
        list_folder_history_snapshots: () => [snap("a")],
        inspect_folder_xmp_recovery: () => ({ total_photos: 1, total_xmp: 0, diff_count: 0, diffs: [], bak_count: 0, bak_latest_ms: null }),
        create_folder_history_snapshot: () => ({ id: "c" }),
        restore_folder_history_snapshot: () => ({ ratings: {}, xmp_written: 0 }),
      },
      undefined,
      (folder) => new Promise<void>((done) => waits.push({ folder, done })),
    );
    dialog.open();
    await flush();
    for (const [button, command] of [
      ["[data-history-create]", "create_folder_history_snapshot"],
      ['[data-history-confirm-restore="a"]', "restore_folder_history_snapshot"],
    ] as const) {
      if (command === "restore_folder_history_snapshot") q('[data-history-expand="a"]')!.click();
      q(button)!.click();
      await flush();
      expect(waits.map((w) => w.folder)).toEqual(["/s"]);
      expect(fake!.callsOf(command)).toHaveLength(0);
      waits.shift()!.done();
      await flush();
      expect(fake!.callsOf(command)).toHaveLength(1);
    }
  });

  it("shows a running restore's sidecar progress, photos done of total, until it ends", async () => {
    let finish: (value: unknown) => void = () => undefined;
    const dialog = mount({
      list_folder_history_snapshots: () => [snap("a")],
      inspect_folder_xmp_recovery: () => ({ total_photos: 306, total_xmp: 306, diff_count: 0, diffs: [], bak_count: 0, bak_latest_ms: null }),
      restore_folder_history_snapshot: () => new Promise((resolve) => (finish = resolve)),
    });
    dialog.open();
    await flush();
    q('[data-history-expand="a"]')!.click();
    q('[data-history-confirm-restore="a"]')!.click();
    await flush();
    const line = () => q("[data-history-restore-progress]")?.textContent ?? null;
    expect(line()).toBe("Đang khôi phục…");
    fake!.emit("history-restore-progress", { done: 120, total: 306 });
    expect(line()).toBe("Đang đồng bộ .XMP… 120 / 306 ảnh");
    fake!.emit("history-restore-progress", { done: 306, total: 306 });
    expect(line()).toBe("Đang đồng bộ .XMP… 306 / 306 ảnh");
    finish({ ratings: {}, xmp_written: 306 });
    await flush();
    expect(line()).toBeNull();
    expect(toasts.at(-1)).toBe("Đã khôi phục mốc lịch sử · đã đồng bộ 306 .XMP");
    // A late event of the ended restore draws nothing.
    fake!.emit("history-restore-progress", { done: 1, total: 306 });
    expect(line()).toBeNull();
  });

  it("says the restore reads the folder back once the sidecars are written, not a full counter", async () => {
    let finish: (value: unknown) => void = () => undefined;
    let inspected: (value: unknown) => void = () => undefined;
    let restoring = false;
    const dialog = mount({
      list_folder_history_snapshots: () => [snap("a")],
      inspect_folder_xmp_recovery: () =>
        restoring ? new Promise((resolve) => (inspected = resolve)) : { total_photos: 306, total_xmp: 306, diff_count: 0, diffs: [], bak_count: 0, bak_latest_ms: null },
      restore_folder_history_snapshot: () => {
        restoring = true;
        return new Promise((resolve) => (finish = resolve));
      },
    });
    dialog.open();
    await flush();
    q('[data-history-expand="a"]')!.click();
    q('[data-history-confirm-restore="a"]')!.click();
    await flush();
    const line = () => q("[data-history-restore-progress]")?.textContent ?? null;
    fake!.emit("history-restore-progress", { done: 306, total: 306 });
    expect(line()).toBe("Đang đồng bộ .XMP… 306 / 306 ảnh");
    finish({ ratings: {}, xmp_written: 306 });
    await flush();
    // The desktop is done; the sidecars of the folder are read back before the end.
    expect(line()).toBe("Đang đọc lại thư mục sau khi khôi phục…");
    inspected({ total_photos: 306, total_xmp: 306, diff_count: 0, diffs: [], bak_count: 0, bak_latest_ms: null });
    await flush();
    expect(line()).toBeNull();
    expect(toasts.at(-1)).toBe("Đã khôi phục mốc lịch sử · đã đồng bộ 306 .XMP");
  });

  it("lists at most 12 differences, rewrites the last day's ratings, and keeps the backup restore off without backups", async () => {
    const diffs = Array.from({ length: 20 }, (_, i) => ({ file_name: `A${i}.ARW`, tavo_stars: 3, tavo_label: "Red", xmp_stars: null, xmp_label: "None" }));
    const dialog = mount({
      list_folder_history_snapshots: () => [],
      inspect_folder_xmp_recovery: () => ({ total_photos: 40, total_xmp: 30, diff_count: 20, diffs }),
      reapply_folder_ratings_to_xmp: () => ({ written: 7 }),
    });
    dialog.open("xmp");
    await flush();
    expect(q("[data-history-xmp-note]")!.textContent).toBe("Phát hiện 20/30 file .XMP lệch rating so với Tavo (tổng 40 ảnh).");
    const rows = document.querySelectorAll("[data-history-diff]");
    expect(rows).toHaveLength(12);
    expect(Array.from(rows[0]!.querySelectorAll("td")).map((c) => c.textContent)).toEqual(["A0.ARW", "3★ · Red", "—★"]);
    expect(q<HTMLButtonElement>("[data-history-ask-bak]")!.disabled).toBe(true);
    q("[data-history-reapply-xmp]")!.click();
    await flush();
    expect(fake!.callsOf("reapply_folder_ratings_to_xmp")[0]).toMatchObject({ onlyChanged: true, minUpdatedMs: 1_750_000_000_000 - DAY_MS });
    expect(toasts).toEqual(["Đã ghi lại Rating cho 7 file .XMP (giữ nguyên màu)"]);
    q('[data-history-xmp-scope="all"]')!.click();
    q("[data-history-reapply-xmp]")!.click();
    await flush();
    expect(fake!.callsOf("reapply_folder_ratings_to_xmp")[1]!.minUpdatedMs).toBeNull();
  });

  it("runs one step at a time and reports a failed step with its own text", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const dialog = mount({
      list_folder_history_snapshots: () => [snap("a")],
      inspect_folder_xmp_recovery: () => ({ bak_count: 2, bak_latest_ms: null }),
      delete_folder_history_snapshot: () => new Promise((resolve) => (answer = resolve)),
      restore_folder_xmp_from_bak: () => Promise.reject("EISDIR"),
    });
    dialog.open();
    await flush();
    q('[data-history-delete="a"]')!.click();
    expect(state.historyBusy).toBe(true);
    expect(Array.from(document.querySelectorAll<HTMLButtonElement>("#tavo-history-modal-host button")).every((b) => b.disabled)).toBe(true);
    q<HTMLButtonElement>('[data-history-delete="a"]')!.click();
    answer({ ok: true });
    await flush();
    expect(fake!.callsOf("delete_folder_history_snapshot")).toHaveLength(1);
    expect(state.historyBusy).toBe(false);
    q('[data-history-tab="xmp"]')!.click();
    q("[data-history-ask-bak]")!.click();
    q("[data-history-confirm-bak]")!.click();
    await flush();
    expect(toasts).toEqual(["Khôi phục .xmp.bak lỗi: EISDIR"]);
    expect(state.historyBusy).toBe(false);
    expect(q("[data-history-ask-bak]")).not.toBeNull();
  });

  it("drops answers for a folder that was left, says when there is no folder, and shows the undo counters", async () => {
    let answer: (v: unknown) => void = () => undefined;
    const dialog = mount({
      list_folder_history_snapshots: () => new Promise((resolve) => (answer = resolve)),
      inspect_folder_xmp_recovery: () => null,
    });
    dialog.open();
    state.activeFolder = "/other";
    answer([snap("late")]);
    await flush();
    expect(state.historySnapshots).toEqual([]);
    state.activeFolder = "";
    dialog.render();
    expect(q(".ps-history-body")!.textContent).toBe("Hãy mở một thư mục dự án trước để xem lịch sử và khôi phục.");
    state.activeFolder = "/s";
    state.historyTab = "actions";
    dialog.render();
    expect(q("[data-history-undo-note]")!.textContent).toBe("Có thể hoàn tác: 2 bước · Làm lại: 0 bước");
    expect(q<HTMLButtonElement>("[data-history-redo-rating]")!.disabled).toBe(true);
    expect(q(".ps-history-body")!.textContent).toContain("Hoàn tác màu: trống · Làm lại: trống");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(state.historyOpen).toBe(false);
    expect(q("#history-modal-backdrop")).toBeNull();
  });

  it("shows the pills in English and the load failure", async () => {
    expect(starPills([0, 1, 0, 0, 0, 0], (en) => en)).toContain("1★ 1");
    const dialog = mount({ list_folder_history_snapshots: () => Promise.reject("File h bị hỏng"), inspect_folder_xmp_recovery: () => ({}) });
    dialog.open();
    await flush();
    expect(toasts).toEqual(["Không tải được lịch sử: File h bị hỏng"]);
    expect(renderHistoryDialog({ ...state, historyOpen: false }, { busy: false, hasFolder: true })).toBe("");
  });
});
