// Ratings as a photographer makes them: keys and the rating bar on the real shell and cull
// workspace, saved through a scripted desktop shell, undone and redone, written to sidecars,
// and never lost or overwritten when a save fails.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { CullWorkspace } from "../../src/cull/cullWorkspace";
import { memoFilteredPhotos, type Shell } from "../../src/app/shell";
import { createAppState, type AppState } from "../../src/core/state";
import { patchChildren, pickFlagToggle, type Ratings } from "../../src/cull/ratings";
import { createCheckpointScheduler } from "../../src/core/checkpoints";
import { readTelemetrySwitch, reportExportUsage, reportFolderOpenUsage, resetFolderUsageReports } from "../../src/engine/telemetry";
import type { Photo } from "../../src/core/types";
import { owedEngineMetadata, reloadOwedEngineMetadata } from "../../src/engine/engine";
import { defaultCullFilters } from "../../src/core/vocabulary";
import { cullPhoto, mountCull, type CullHarness } from "../support/cullHarness";
import type { FakeShell } from "../support/fakeShell";
import { loadSkeleton } from "../support/shellDom";

const photo = cullPhoto;

let h: CullHarness;
let state: AppState;
let shell: Shell;
let cull: CullWorkspace;
let ratings: Ratings;
let fake: FakeShell;
let toasts: string[];
let timers: CullHarness["timers"];
// Each save_photo_rating call waits here until the test answers it (unless answered at once).
let pending: CullHarness["pending"];

const fireTimers = (ms: number) => h.fireTimers(ms);

const flush = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
};

function setUp(photos: Photo[], view: AppState["cullViewMode"] = "loupe", handlers: Record<string, (args: any) => unknown> = {}) {
  h = mountCull(photos, view, handlers);
  ({ state, shell, cull, ratings, fake, toasts, timers, pending } = h);
  shell.store.invalidate();
}

function key(k: string, init: KeyboardEventInit = {}) {
  shell.handleKeyDown(new KeyboardEvent("keydown", { key: k, ...init }));
}

const byId = (id: string) => state.photos.find((p) => p.id === id)!;
const saves = () => fake.callsOf("save_photo_rating");
const q = (sel: string) => document.querySelector<HTMLElement>(sel);

beforeEach(() => loadSkeleton());
afterEach(() => {
  fake.uninstall();
  localStorage.clear();
});

const photos = (n: number) => Array.from({ length: n }, (_, i) => photo(`p${i}`, Math.floor(i / 3) + 1));

describe("keys, saves and undo", () => {
  it("returns a photo to its first value after 3, 4 and two undos, and says so when nothing is left", async () => {
    setUp(photos(4));
    key("3");
    key("4");
    expect(byId("p0").stars).toBe(4);
    key("z", { metaKey: true });
    expect(byId("p0").stars).toBe(3);
    key("z", { ctrlKey: true });
    expect(byId("p0").stars).toBe(0);
    key("z", { metaKey: true });
    expect(toasts.at(-1)).toBe("Không còn gì để hoàn tác");
    await flush();
    // Every value reached the desktop in the order it was set, under both key spellings.
    expect(saves().map((a) => a.stars)).toEqual([3, 4, 3, 0]);
    expect(saves()[0]).toMatchObject({
      folderPath: "/s",
      folder_path: "/s",
      photoId: "p0",
      photo_id: "p0",
      pickFlag: 0,
      pick_flag: 0,
      colorLabel: "None",
      color_label: "None",
      quickBin: 0,
      ratingSource: "manual",
      rating_source: "manual",
    });
    // Redo walks forward again; the restored source of the first value is the empty one.
    key("z", { metaKey: true, shiftKey: true });
    key("y", { metaKey: true });
    expect(byId("p0").stars).toBe(4);
    expect(ratings.getSessionSummary()).toMatchObject({ ratingUndo: 2, ratingRedo: 0 });
  });

  it("clears a label given twice with key 6, unflags a picked photo with P, and sets and clears stars from the rating bar", async () => {
    setUp(photos(3));
    key("6");
    expect(byId("p0").color_label).toBe("Red");
    key("6");
    expect(byId("p0").color_label).toBe("None");
    key("p");
    expect(byId("p0").pick_flag).toBe(1);
    key("P");
    expect(byId("p0").pick_flag).toBe(0);
    key("x");
    expect(byId("p0").pick_flag).toBe(-1);
    expect(q(`.ps-vfilm-item[data-photo-id="p0"]`)!.classList.contains("is-rejected-dim")).toBe(true);
    const bar = () => q(".ps-bottom-rating-bar")!;
    bar().querySelector<HTMLElement>('[data-rate-star="2"]')!.click();
    expect(byId("p0").stars).toBe(2);
    // The bar was drawn again for the new value, without a full draw of the workspace.
    expect(bar().querySelectorAll(".ps-rate-star.is-on")).toHaveLength(2);
    state.settings.clearOnRepeat = true;
    bar().querySelector<HTMLElement>('[data-rate-star="2"]')!.click();
    expect(byId("p0").stars).toBe(0);
    bar().querySelector<HTMLElement>('[data-rate-color="Purple"]')!.click();
    expect(byId("p0").color_label).toBe("Purple");
    expect(pickFlagToggle(1, 1)).toBe(0);
    expect(pickFlagToggle(0, 7)).toBe(1);
    expect(pickFlagToggle(-1, -0.5)).toBe(0);
  });

  it("repaints only the rated photo's marks in the grid, scene badges included", () => {
    setUp(photos(6), "grid");
    const before = h.renders;
    key("5");
    expect(h.renders).toBe(before);
    const cell = q(`.ps-grid-cell[data-select-photo="p0"]`)!;
    expect(cell.querySelectorAll(".ps-star-dots .is-on")).toHaveLength(5);
    key("8");
    expect(cell.querySelector(".ps-label-slot .ps-label-dot.is-green")).not.toBeNull();
    key("x");
    expect(cell.classList.contains("is-rejected-dim")).toBe(true);
    expect(cell.querySelector(".ps-flag-slot .is-reject")).not.toBeNull();
    // From 5 stars to 4 only the fifth dot is written again.
    const dots = Array.from(cell.querySelectorAll(".ps-star-dots > span"));
    key("4");
    const after = Array.from(cell.querySelectorAll(".ps-star-dots > span"));
    expect(after.slice(0, 4)).toEqual(dots.slice(0, 4));
    expect(after[4]).not.toBe(dots[4]);
    expect(after[4]!.classList.contains("is-on")).toBe(false);
  });

  it.each([
    ["one child of three differs", "<b>1</b><i>2</i>x", "<b>1</b><i>3</i>x", [true, false, true]],
    ["a text node differs", "<b>1</b>x", "<b>1</b>y", [true, false]],
    ["an attribute differs", '<span class="a">1</span>', '<span class="b">1</span>', [false]],
    ["as many children of other kinds", "<b>1</b>", "<i>1</i>", [false]],
    ["fewer children", "<b>1</b><i>2</i>", "<b>1</b>", null],
    ["more children", "<b>1</b>", "<b>1</b><i>2</i>", null],
    ["none before", "", "<b>1</b>", null],
  ])("patches markup where %s", (_, before, after, kept) => {
    const el = document.createElement("div");
    el.innerHTML = before;
    const old = Array.from(el.childNodes);
    patchChildren(el, after);
    expect(el.innerHTML).toBe(after);
    if (kept) expect(Array.from(el.childNodes).map((n, i) => n === old[i])).toEqual(kept);
  });
});

describe("a rating that changes what the filter shows", () => {
  it("takes the photo out of the grid and the shown list, and undo puts it back in its place", () => {
    setUp(photos(300), "grid");
    state.cullFilters = { ...defaultCullFilters(), stars: [0] };
    state.filterVersion++;
    state.selectedPhotoId = "p4";
    shell.store.invalidate();
    const cells = () => [...document.querySelectorAll<HTMLElement>(".tavo-grid-photo-card")].map((el) => el.dataset.selectPhoto);
    expect(cells().slice(3, 6)).toEqual(["p3", "p4", "p5"]);
    // Only the grid's visible part is in the page.
    expect(cells().length).toBeLessThan(100);
    key("3");
    expect(shell.filteredPhotos()).toHaveLength(299);
    expect(cells()).not.toContain("p4");
    expect(cells().slice(3, 5)).toEqual(["p3", "p5"]);
    expect(state.selectedPhotoId).toBe("p5");
    expect(q('.tavo-grid-photo-card[data-select-photo="p5"] .ps-photo-num')!.textContent).toBe("5");
    key("z", { ctrlKey: true });
    expect(byId("p4").stars).toBe(0);
    expect(shell.filteredPhotos()).toHaveLength(300);
    expect(shell.filteredPhotos().indexOf(byId("p4"))).toBe(4);
    expect(cells().slice(3, 6)).toEqual(["p3", "p4", "p5"]);
    expect(q('.tavo-grid-photo-card[data-select-photo="p4"] .ps-photo-num')!.textContent).toBe("5");
  });
});

describe("repainting outside the lists", () => {
  it("updates the compare card's stars and label, and a dashboard card with its starred count", () => {
    setUp(photos(3), "compare");
    key("4");
    key("9");
    const card = q('.tavo-multiview-card[data-select-photo="p0"]')!;
    expect(card.querySelector("[data-compare-stars]")!.textContent).toBe("★★★★");
    expect(card.querySelector("[data-compare-color] .ps-label-dot.is-blue")).not.toBeNull();

    state.activeWorkspace = "dashboard";
    state.dashboardSelectedFolder = "/s";
    state.uiLang = "en";
    const host = document.getElementById("tavo-fullpage-workspace")!;
    host.innerHTML =
      `<button data-dash-photo-filter="stars">★ Starred (1)</button>` +
      `<div data-dash-photo-id="p1"><span class="tavo-proj-photo-stars"></span><span data-dash-photo-color></span></div>`;
    state.selectedPhotoId = "p1";
    key("2");
    key("7");
    expect(host.querySelector(".tavo-proj-photo-stars")!.textContent).toBe("★★");
    expect(host.querySelector("[data-dash-photo-color] .ps-label-dot.is-yellow")).not.toBeNull();
    expect(host.querySelector("[data-dash-photo-filter]")!.textContent).toBe("★ Starred (2)");
    // With the starred filter on, the page is drawn again (the photo may leave the grid).
    state.dashboardPhotoFilter = "stars";
    key("0");
    expect(byId("p1").stars).toBe(0);
  });
});

describe("a failed save", () => {
  it.each([
    ["vi", "Lỗi lưu đánh giá p0.JPG: Không truy cập được danh sách ảnh"],
    ["en", "Could not save the rating of p0.JPG: Không truy cập được danh sách ảnh"],
  ] as const)("puts the photo back as stored, names it in the window's language (%s), and keeps the undo step", async (lang, said) => {
    setUp(photos(3), "loupe", { save_photo_rating: () => Promise.reject("Không truy cập được danh sách ảnh") });
    state.uiLang = lang;
    key("4");
    expect(byId("p0").stars).toBe(4);
    await flush();
    expect(byId("p0").stars).toBe(0);
    expect(toasts).toContain(said);
    expect(ratings.ratingHistory.undo).toHaveLength(1);
    // The bar shows the value that is stored, not the one that failed.
    expect(q(".ps-bottom-rating-bar .ps-rate-star.is-on")).toBeNull();
  });

  it("never undoes a newer change, and falls back to the stored value when every newer save failed too", async () => {
    setUp(photos(3));
    h.answerAtOnce = false;
    key("2");
    key("5");
    await flush();
    // The second save waits for the first: one photo's saves never overtake each other.
    expect(pending).toHaveLength(1);
    pending[0]!.answer.reject("disk full");
    await flush();
    expect(byId("p0").stars).toBe(5);
    expect(pending).toHaveLength(2);
    expect(pending[1]!.args.stars).toBe(5);
    pending[1]!.answer.resolve({ ok: true });
    await flush();
    expect(byId("p0").stars).toBe(5);

    key("3");
    key("1");
    await flush();
    pending[2]!.answer.reject("disk full");
    await flush();
    pending[3]!.answer.reject("disk full");
    await flush();
    // Neither 3 nor 1 was stored: the photo shows the 5 the desktop holds.
    expect(byId("p0").stars).toBe(5);
    expect(state.filterVersion).toBeGreaterThan(0);
  });

  it("drops the results of a folder the user has left: no sidecar write, no draw", async () => {
    setUp(photos(3));
    h.answerAtOnce = false;
    key("3");
    await flush();
    state.activeFolder = "/other";
    const drawn = h.renders;
    pending[0]!.answer.resolve({ ok: true });
    await flush();
    expect(timers.filter((t) => t.ms === 1500)).toHaveLength(0);
    expect(h.renders).toBe(drawn);
  });
});

describe("batches", () => {
  it("takes one safety snapshot before rating 5 selected photos and saves none before it is stored", async () => {
    let snapshotDone!: (v: unknown) => void;
    setUp(photos(8), "loupe", {
      create_folder_history_snapshot: () => new Promise((resolve) => (snapshotDone = resolve)),
    });
    state.selectedPhotoIds = ["p0", "p1", "p2", "p3", "p4"];
    key("4");
    expect(["p0", "p1", "p2", "p3", "p4"].map((id) => byId(id).stars)).toEqual([4, 4, 4, 4, 4]);
    expect(toasts).toContain("Đã đánh giá 5 ảnh");
    await flush();
    expect(fake.callsOf("create_folder_history_snapshot")).toEqual([
      expect.objectContaining({ folderPath: "/s", kind: "pre_batch", label: "Trước khi chấm 5 ảnh", includeRecipes: false }),
    ]);
    expect(saves()).toHaveLength(0);
    snapshotDone({ id: "s1" });
    await flush();
    expect(saves()).toHaveLength(5);
    expect(ratings.ratingHistory.undo).toHaveLength(1);
    key("z", { metaKey: true });
    expect(["p0", "p1", "p2", "p3", "p4"].map((id) => byId(id).stars)).toEqual([0, 0, 0, 0, 0]);
    expect(toasts.at(-1)).toBe("Đã hoàn tác đánh giá: 5 ảnh");
  });

  it("moves the active photo to the next one still shown when a batch takes the selection out of the list", () => {
    setUp(photos(6));
    state.cullFilters = { ...defaultCullFilters(), flags: ["unflagged"] };
    state.filterVersion++;
    state.selectedPhotoId = "p2";
    state.selectedPhotoIds = ["p1", "p2", "p3"];
    shell.store.invalidate();
    key("x");
    expect(shell.filteredPhotos().map((p) => p.id)).toEqual(["p0", "p4", "p5"]);
    expect(state.selectedPhotoId).toBe("p4");
  });

  it("takes no snapshot for 4 photos", async () => {
    setUp(photos(8));
    state.selectedPhotoIds = ["p0", "p1", "p2", "p3"];
    key("2");
    await flush();
    expect(fake.callsOf("create_folder_history_snapshot")).toHaveLength(0);
    expect(saves()).toHaveLength(4);
  });

  it("rates a RAW and its JPEG in one undo step in a locally scanned folder", async () => {
    const raw = photo("p0", 1, { file_name: "p0.ARW", file_path: "/s/p0.ARW", stem: "p0", is_raw: true, ext: "ARW" });
    const jpg = photo("p0j", 1, { file_name: "p0.JPG", file_path: "/s/p0.JPG", stem: "p0", ext: "JPG", capture_timestamp_ms: raw.capture_timestamp_ms });
    setUp([raw, jpg, photo("p2", 2)]);
    state.selectedPhotoId = "p0";
    key("3");
    expect([byId("p0").stars, byId("p0j").stars]).toEqual([3, 3]);
    expect(ratings.ratingHistory.undo).toEqual([[expect.objectContaining({ id: "p0" }), expect.objectContaining({ id: "p0j" })]]);
    key("z", { metaKey: true });
    expect([byId("p0").stars, byId("p0j").stars]).toEqual([0, 0]);
  });

  it("gives an automatic batch to a partner only when the partner is not rated by hand", () => {
    const raw = photo("p0", 1, { file_name: "p0.ARW", file_path: "/s/p0.ARW", stem: "p0", is_raw: true });
    const jpg = photo("p0j", 1, { file_name: "p0.JPG", file_path: "/s/p0.JPG", stem: "p0", stars: 2, rating_source: "manual" });
    setUp([raw, jpg, photo("p2", 2)]);
    const result = ratings.rateEachPhoto([raw, state.photos[2]!], () => ({ stars: 5, pick_flag: 1 }), "auto", "Trước khi Spray Can 2 ảnh");
    expect(result.photos.map((p) => p.id)).toEqual(["p0", "p2"]);
    expect(byId("p0j").stars).toBe(2);
    expect(byId("p0").rating_source).toBe("auto");
  });
});

describe("auto-advance", () => {
  it("moves to the next photo still shown when a reject takes the photo out of an unflagged-only list", () => {
    setUp(photos(5));
    state.autoAdvance = true;
    state.cullFilters = { ...defaultCullFilters(), flags: ["unflagged"] };
    state.filterVersion++;
    shell.store.invalidate();
    state.selectedPhotoId = "p1";
    key("x");
    expect(byId("p1").pick_flag).toBe(-1);
    expect(state.selectedPhotoId).toBe("p2");
    expect(shell.filteredPhotos().map((p) => p.id)).toEqual(["p0", "p2", "p3", "p4"]);
    // A star leaves the photo in the list: the next photo is simply stepped to.
    key("3");
    expect(state.selectedPhotoId).toBe("p3");
  });

  it("stays on the photo when auto-advance is off and the photo leaves; the nearest shown photo takes its place", () => {
    setUp(photos(3));
    state.cullFilters = { ...defaultCullFilters(), flags: ["unflagged"] };
    state.filterVersion++;
    state.selectedPhotoId = "p2";
    shell.store.invalidate();
    key("p");
    expect(state.selectedPhotoId).toBe("p1");
  });
});

describe("sidecars and the engine", () => {
  it("writes the sidecars 1500 ms after the last rating, once the saves are stored", async () => {
    setUp(photos(3));
    h.answerAtOnce = false;
    key("3");
    state.selectedPhotoId = "p1";
    key("4");
    await flush();
    pending.forEach((p) => p.answer.resolve({ ok: true }));
    await flush();
    expect(fake.callsOf("write_photo_metadata_to_xmp")).toHaveLength(0);
    fireTimers(1500);
    await flush();
    const writes = fake.callsOf("write_photo_metadata_to_xmp");
    expect(writes).toHaveLength(1);
    expect(writes[0]!.items).toEqual([
      { photo_id: "p0", ratings: true, recipe: null, metadata: null },
      { photo_id: "p1", ratings: true, recipe: null, metadata: null },
    ]);
  });

  it("writes nothing by itself with automatic writing off, while an explicit write still happens and waits for pending saves", async () => {
    setUp(photos(3));
    state.settings.autoWriteRatings = false;
    h.answerAtOnce = false;
    key("3");
    await flush();
    expect(timers).toHaveLength(0);
    const write = ratings.writeXmpForPhotos("/s", ["p0"]);
    await flush();
    expect(fake.callsOf("write_photo_metadata_to_xmp")).toHaveLength(0);
    pending[0]!.answer.resolve({ ok: true });
    expect(await write).toEqual({ written: 1, failed: [] });
  });

  it("writes a folder's waiting sidecars at once when asked to flush them, and only once", async () => {
    setUp(photos(3));
    key("2");
    await flush();
    await ratings.flushAutoWriteXmp("/s");
    expect(fake.callsOf("write_photo_metadata_to_xmp").map((a) => a.items.map((i: any) => i.photo_id))).toEqual([["p0"]]);
    fireTimers(1500);
    await ratings.flushAutoWriteXmp("/s");
    await flush();
    expect(fake.callsOf("write_photo_metadata_to_xmp")).toHaveLength(1);
  });

  it("reports the sidecars that could not be written", async () => {
    setUp(photos(3), "loupe", {
      write_photo_metadata_to_xmp: () => ({ written: 0, failed: [{ photo_id: "p0", error: "Ghi .xmp lỗi: read-only" }] }),
    });
    key("3");
    await flush();
    fireTimers(1500);
    await flush();
    expect(toasts).toContain("Tự động ghi XMP lỗi 1 ảnh: Ghi .xmp lỗi: read-only");
  });

  it("mirrors a rating to the engine only once the desktop has stored it, and never one it could not store", async () => {
    reloadOwedEngineMetadata();
    const engine: Record<string, any>[] = [];
    setUp([photo("p0", 1, { engine_project_id: "P1", engine_asset_id: "A1" })], "loupe", {
      tavo_engine_request: (args) => {
        engine.push(args.body.data[0].attributes);
        return { status: 200, body: {} };
      },
    });
    h.answerAtOnce = false;
    key("4");
    await flush();
    // A window killed now leaves the engine, and the files it writes, without the rating,
    // as the folder's own record is.
    expect(engine).toEqual([]);
    expect(await owedEngineMetadata()).toEqual([]);
    pending[0]!.answer.resolve({ ok: true });
    await flush();
    expect(engine).toEqual([{ rating: "4", label: "" }]);
    key("2");
    await flush();
    pending[1]!.answer.reject("disk full");
    await flush();
    expect(engine).toEqual([{ rating: "4", label: "" }]);
    expect(byId("p0").stars).toBe(4);
  });

  it("mirrors stars and label to the engine without waiting for it", async () => {
    const engine: Record<string, any>[] = [];
    setUp([photo("p0", 1, { engine_project_id: "P1", engine_asset_id: "A1" }), photo("p1", 1)], "loupe", {
      tavo_engine_request: (args) => {
        engine.push(args);
        return new Promise(() => undefined);
      },
    });
    key("4");
    key("7");
    await flush();
    // The engine never answered, yet both ratings are stored on the desktop.
    expect(saves().map((a) => [a.stars, a.colorLabel])).toEqual([
      [4, "None"],
      [4, "Yellow"],
    ]);
    // One send, of the photo's last values: the first, replaced before it went, is no longer owed.
    expect(engine).toEqual([
      { method: "PATCH", path: "/projects/P1/metadata", body: { data: [{ id: "A1", type: "metadata", attributes: { rating: "4", label: "Yellow" } }] } },
    ]);
  });
});

describe("restored ratings and checkpoints", () => {
  it("waits for every rating save of the folder on its way, and for none of another folder", async () => {
    setUp(photos(3));
    h.answerAtOnce = false;
    key("4");
    key("ArrowRight");
    key("2");
    await flush();
    expect(pending).toHaveLength(2);
    let done = false;
    const waited = ratings.waitForFolderRatingSaves("/s").then(() => (done = true));
    await ratings.waitForFolderRatingSaves("/elsewhere");
    pending[0]!.answer.resolve({ ok: true });
    await flush();
    expect(done).toBe(false);
    // A failed save has ended too: nothing of it is on its way any more.
    pending[1]!.answer.reject("disk full");
    await waited;
    expect(done).toBe(true);
  });

  it("takes over a restore's map for the open folder without saving again", () => {
    setUp([photo("p0", 1, { stars: 3 }), photo("p1", 1, { stars: 2, color_label: "Red" })]);
    ratings.applyRestoredRatingsMap("/s", { p0: { stars: 9, pick_flag: -4, color_label: " blue ", quick_bin: 2, rating_source: "manual" } });
    expect(byId("p0")).toMatchObject({ stars: 5, pick_flag: -1, color_label: "Blue", quick_bin: 2, rating_source: "manual" });
    expect(byId("p1")).toMatchObject({ stars: 0, pick_flag: 0, color_label: "None", rating_source: "" });
    expect(saves()).toHaveLength(0);
    ratings.applyRestoredRatingsMap("/elsewhere", {});
    expect(byId("p0").stars).toBe(5);
  });

  it("checkpoints a folder 2.5 s after its first edits, then after 25 edits or three minutes", () => {
    let clock = 0;
    const due: { fn: () => void; live: boolean }[] = [];
    const made: string[] = [];
    const scheduler = createCheckpointScheduler({
      onCheckpoint: (f) => made.push(f),
      now: () => clock,
      setTimer: (fn) => {
        const t = { fn, live: true };
        due.push(t);
        return t;
      },
      clearTimer: (t) => ((t as { live: boolean }).live = false),
    });
    const fire = () => due.filter((t) => t.live).forEach((t) => ((t.live = false), t.fn()));
    scheduler.noteEdit("/s");
    scheduler.noteEdit("/s");
    fire();
    expect(made).toEqual(["/s"]);
    clock = 1000;
    for (let i = 0; i < 24; i++) scheduler.noteEdit("/s");
    fire();
    expect(made).toEqual(["/s"]);
    scheduler.noteEdit("/s");
    fire();
    expect(made).toEqual(["/s", "/s"]);
    clock = 1000 + 180000;
    scheduler.noteEdit("/s");
    fire();
    expect(made).toHaveLength(3);
    scheduler.noteEdit("");
    expect(due.filter((t) => t.live)).toHaveLength(0);
  });
});

describe("the filtered list after ratings", () => {
  it("stays what a full pass makes, for every filter a rating can touch", () => {
    let seed = 11;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const filterSets = [
      {},
      { stars: [0, 3] },
      { flags: ["picked"] },
      { flags: ["unflagged"] },
      { colors: ["Red", "None"] },
      { sceneRating: ["rated"] },
    ];
    for (const filters of filterSets) {
      const s = createAppState();
      s.activeFolder = "/s";
      s.cullSortOrder = "capture";
      s.photos = photos(40);
      s.cullFilters = { ...defaultCullFilters(), ...filters };
      const memo = memoFilteredPhotos();
      memo(s);
      for (let round = 0; round < 60; round++) {
        const changed = [s.photos[Math.floor(random() * 40)]!, s.photos[Math.floor(random() * 40)]!];
        for (const p of changed) {
          p.stars = Math.floor(random() * 6);
          p.pick_flag = Math.floor(random() * 3) - 1;
          p.color_label = ["None", "Red", "Blue"][Math.floor(random() * 3)]!;
        }
        memo.ratingsChanged(s, changed);
        if (round % 3 === 0) continue;
        const fresh = memoFilteredPhotos()(s);
        expect(memo(s).map((p) => p.id)).toEqual(fresh.map((p) => p.id));
      }
    }
  });
});


describe("ratings read from sidecars and usage counts", () => {
  it("applies the ratings read from sidecars as one undo step, saved photo by photo", async () => {
    setUp(photos(3));
    ratings.applyRatingChanges("/s", [
      { photoId: "p0", stars: 4, color_label: "red" },
      { photoId: "p2", stars: 0 },
      { photoId: "nope", stars: 2 },
    ]);
    expect([byId("p0").stars, byId("p0").color_label]).toEqual([4, "Red"]);
    expect(ratings.ratingHistory.undo).toEqual([[expect.objectContaining({ id: "p0" })]]);
    await flush();
    expect(saves().map((a) => a.photoId)).toEqual(["p0"]);
    ratings.applyRatingChanges("/elsewhere", [{ photoId: "p1", stars: 5 }]);
    expect(byId("p1").stars).toBe(0);
  });

  it("counts an opened folder once and an export's photos, and nothing while the switch is off", async () => {
    setUp(photos(1), "loupe", { telemetry_record_usage: () => true, telemetry_get_enabled: () => true });
    resetFolderUsageReports();
    await readTelemetrySwitch();
    reportFolderOpenUsage("/Shoots/Day", [{ stars: 4 }, { pick_flag: 1 }, { stars: 1 }]);
    reportFolderOpenUsage(" /Shoots/Day ", [{ stars: 4 }]);
    // Fields as a listing may carry them: objects that refuse conversion, texts, nothing.
    reportFolderOpenUsage("/Shoots/Odd", [{ pick_flag: { toString: "x" } }, { stars: { valueOf: 1 } }, { stars: "5" }, {}]);
    reportExportUsage(6.6);
    reportExportUsage(0);
    expect(fake.callsOf("telemetry_record_usage")).toEqual([
      { deltas: { cullSessions: 1, photosScanned: 3, photosKept: 2, photosExported: 0 } },
      { deltas: { cullSessions: 1, photosScanned: 4, photosKept: 1, photosExported: 0 } },
      { deltas: { cullSessions: 0, photosScanned: 0, photosKept: 0, photosExported: 7 } },
    ]);
    fake.handlers.telemetry_get_enabled = () => false;
    await readTelemetrySwitch();
    reportFolderOpenUsage("/Shoots/Other", [{ stars: 5 }]);
    reportExportUsage(3);
    expect(fake.callsOf("telemetry_record_usage")).toHaveLength(3);
  });
});
