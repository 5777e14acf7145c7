import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installPhotoContextMenu, type ContextMenuDeps, type RatingChange } from "../../src/cull/contextMenu";
import { createAppState, type AppState } from "../../src/core/state";
import { installFakeShell, type FakeShell } from "../support/fakeShell";
import { loadSkeleton } from "../support/shellDom";

let shell: FakeShell | null = null;
let state: AppState;
let toasts: string[];
let changes: RatingChange[][];
let edits: Record<string, unknown>[];

function setup(overrides: Partial<ContextMenuDeps> = {}) {
  loadSkeleton();
  state = createAppState();
  state.activeWorkspace = "cull";
  state.activeFolder = "/S";
  state.photos = ["a", "b", "c", "d", "e", "f"].map((id) => ({ id, file_name: `${id}.jpg` }));
  document.getElementById("operator-panel")!.innerHTML = state.photos.map((p) => `<div data-select-photo="${p.id}">${p.id}</div>`).join("");
  toasts = [];
  changes = [];
  edits = [];
  // A fresh document for each test: listeners of earlier menus stay on the old one.
  return installPhotoContextMenu({
    state,
    document,
    showToast: (text) => toasts.push(text),
    changed: () => undefined,
    errorText: (e) => String(e),
    writeXmpForPhotos: async (_folder, ids) => ({ written: ids.length }),
    confirm: async () => true,
    applyRatingChanges: (_folder, c) => changes.push(c),
    replaceMetadataEdits: (_folder, e) => edits.push(e),
    ...overrides,
  });
}

function rightClick(id: string) {
  const el = document.querySelector(`[data-select-photo="${id}"]`)!;
  el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 100, clientY: 120 }));
}

const click = (item: string) => (document.querySelector(`[data-ctx-item="${item}"]`) as HTMLElement).click();

let menu: { close(): void; dispose(): void } | null = null;
beforeEach(() => {
  menu = null;
});
afterEach(() => {
  menu?.dispose();
  shell?.uninstall();
  shell = null;
});

describe("photo context menu", () => {
  it("acts on the whole multi-selection when the clicked photo is in it", () => {
    menu = setup();
    state.selectedPhotoIds = ["a", "b", "c", "d", "e"];
    rightClick("c");
    expect(state.photoContextMenu!.photoIds).toEqual(["a", "b", "c", "d", "e"]);
    expect(document.querySelector('[data-ctx-item="metadata"]')!.textContent).toContain("Metadata (5 ảnh)");
    menu.close();
    rightClick("f");
    expect(state.photoContextMenu!.photoIds).toEqual(["f"]);
    expect(document.querySelector('[data-ctx-item="metadata"]')!.textContent).toBe("Metadata›");
  });

  it("opens only in the cull workspace on known photos", () => {
    menu = setup();
    state.activeWorkspace = "dashboard";
    rightClick("a");
    expect(state.photoContextMenu).toBeNull();
    state.activeWorkspace = "cull";
    state.photos = state.photos.filter((p) => p.id !== "a");
    rightClick("a");
    expect(document.getElementById("tavo-photo-context-menu")).toBeNull();
  });

  it("walks its items with the keys and keeps them from the rest of the page", () => {
    menu = setup();
    const seen = vi.fn();
    window.addEventListener("keydown", seen);
    rightClick("a");
    const key = (k: string) => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    key("ArrowRight");
    expect(state.photoContextMenu!.submenuOpen).toBe(true);
    expect(document.activeElement!.getAttribute("data-ctx-item")).toBe("save-metadata");
    key("ArrowDown");
    expect(document.activeElement!.getAttribute("data-ctx-item")).toBe("read-metadata");
    key("ArrowDown");
    expect(document.activeElement!.getAttribute("data-ctx-item")).toBe("save-metadata");
    key("1");
    key("Escape");
    expect(state.photoContextMenu!.submenuOpen).toBe(false);
    key("Escape");
    expect(state.photoContextMenu).toBeNull();
    expect(seen).not.toHaveBeenCalled();
    window.removeEventListener("keydown", seen);
  });

  it.each([
    [{ written: 3 }, "Đã lưu metadata vào 3 tệp .xmp"],
    [{ written: 1, failed: [{ error: "EACCES" }, { error: "x" }] }, "Đã lưu metadata 1/3 ảnh · 2 ảnh lỗi: EACCES"],
  ])("reports a save of %j", async (result, text) => {
    menu = setup({ writeXmpForPhotos: async () => result });
    state.selectedPhotoIds = ["a", "b", "c"];
    rightClick("a");
    click("save-metadata");
    await vi.waitFor(() => expect(toasts).toEqual([text]));
  });

  it("reads sidecars after confirmation, as one undo step, with a safety snapshot", async () => {
    shell = installFakeShell({
      create_folder_history_snapshot: () => ({ id: "snap" }),
      read_photo_metadata_from_xmp: () => [
        { photo_id: "a", found: true, stars: 7.4, color_label: " green ", metadata_edits: { title: "x" } },
        { photo_id: "b", found: false },
        { photo_id: "c", error: "bad xml" },
        { photo_id: "zz", found: true, stars: 1 },
        { photo_id: "d", found: true, stars: null, color_label: "", metadata_edits: "nope" },
      ],
    });
    menu = setup();
    state.selectedPhotoIds = ["a", "b", "c", "d"];
    rightClick("b");
    click("read-metadata");
    await vi.waitFor(() => expect(toasts.length).toBe(1));
    expect(shell.callsOf("create_folder_history_snapshot")[0]).toMatchObject({ kind: "pre_batch", label: "Trước khi đọc .XMP (4 ảnh)", includeRecipes: false });
    expect(changes).toEqual([[{ photoId: "a", stars: 5, color_label: "Green" }]]);
    expect(edits).toEqual([{ a: { title: "x" }, d: null }]);
    expect(toasts[0]).toBe("Đã đọc metadata của 2 ảnh · 1 ảnh không có .xmp · 1 ảnh lỗi: bad xml");
  });

  it("stops when declined or when the folder changed meanwhile", async () => {
    shell = installFakeShell({ read_photo_metadata_from_xmp: () => [] });
    let answer: (v: boolean) => void = () => undefined;
    menu = setup({ confirm: () => new Promise((resolve) => (answer = resolve)) });
    rightClick("a");
    click("read-metadata");
    state.activeFolder = "/Other";
    answer(true);
    for (let i = 0; i < 10; i++) await Promise.resolve();
    expect(shell.callsOf("read_photo_metadata_from_xmp")).toEqual([]);
    expect(toasts).toEqual([]);
  });
});
