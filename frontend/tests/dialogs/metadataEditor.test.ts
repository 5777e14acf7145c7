// The metadata editor: capture-time shifts, which typed values become overrides, the folder
// store with its ordered saves and the move out of the older local store, and the panel in the
// real cull workspace, where Apply and Reset change the photo list at once.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  applyEditsToPhoto,
  cleanPhotoEdits,
  collectGroupValues,
  createMetadataEditor,
  createMetadataStore,
  formatMetaDate,
  mergeEdits,
  parseExifDate,
  shiftCaptureDate,
  type MetadataStore,
} from "../../src/dialogs/metadataEditor";
import type { Photo } from "../../src/core/types";
import { cullPhoto, mountCull, type CullHarness } from "../support/cullHarness";
import { installFakeShell, type FakeShell } from "../support/fakeShell";
import { loadSkeleton } from "../support/shellDom";

const utc = (y: number, m: number, d: number, h = 0, mi = 0, s = 0) => Date.UTC(y, m - 1, d, h, mi, s);
const iso = (ms: number | null) => (ms === null ? null : new Date(ms).toISOString());
const flush = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
};

let fake: FakeShell | null = null;
afterEach(() => {
  fake?.uninstall();
  fake = null;
  localStorage.clear();
});

describe("capture-time shifts", () => {
  it.each([
    ["31 Jan + 1 month lands on the last day of February", utc(2023, 1, 31, 10, 5), { months: 1 }, "2023-02-28T10:05:00.000Z"],
    ["in a leap year, 29 February", utc(2024, 1, 31, 10, 5), { months: 1 }, "2024-02-29T10:05:00.000Z"],
    ["29 Feb 2024 − 1 year is 28 Feb 2023", utc(2024, 2, 29, 8), { years: -1 }, "2023-02-28T08:00:00.000Z"],
    ["31 Dec + 2 months is 28 Feb, then a day, an hour and 15 s", utc(2024, 12, 31, 23, 59, 50), { months: 2, days: 1, hours: 1, seconds: 15 }, "2025-03-02T01:00:05.000Z"],
    ["parts are truncated", utc(2024, 5, 10), { days: 1.9, minutes: -30.7 }, "2024-05-10T23:30:00.000Z"],
  ])("%s", (_name, start, offset, expected) => {
    expect(iso(shiftCaptureDate(start, offset))).toBe(expected);
  });

  it("reads camera dates as UTC wall time and shows them in the interface's manner", () => {
    expect(parseExifDate("2024:02:29 10:20:30")).toBe(utc(2024, 2, 29, 10, 20, 30));
    expect(parseExifDate("2024-02-29T10:20:30")).toBe(utc(2024, 2, 29, 10, 20, 30));
    expect(parseExifDate("2024:13:01 00:00:00")).toBeNull();
    expect(parseExifDate("")).toBeNull();
    expect(formatMetaDate(null, "vi")).toBe("—");
    expect(formatMetaDate(utc(2024, 2, 29, 10, 20, 30), "en")).toMatch(/29 Feb 2024.*10:20:30/);
    expect(formatMetaDate(Number.NaN, "en")).toBe("—");
    // The engine gives 0 for a date it has not read: never shown as 1 Jan 1970.
    expect(formatMetaDate(0, "en")).toBe("—");
  });
});

describe("values that become overrides", () => {
  const original = { make: "Sony", model: "ILCE-7M4", iso: "400", aperture: "2.8", shutter: "1/250", focal_mm: "85", lens_model: "FE 85mm" };
  const collect = (touched: string[], values: Record<string, string>, targetCount = 1) =>
    collectGroupValues(touched.some((k) => ["title", "keywords", "caption", "creator", "copyright"].includes(k)) ? "iptc" : "exif", {
      touched: new Set(touched),
      values,
      original,
      targetCount,
    });

  it.each([
    ["the camera's own make for one photo stores no override", ["make"], { make: " Sony " }, 1, { make: "" }],
    ["the same make for three photos is kept for all", ["make"], { make: "Sony" }, 3, { make: "Sony" }],
    ["latitude 95 is not stored, longitude -170 is", ["gps_lat", "gps_lon"], { gps_lat: "95", gps_lon: "-170" }, 1, { gps_lat: "", gps_lon: -170 }],
    ["ISO 0 is not stored", ["iso"], { iso: "0" }, 1, { iso: "" }],
    ["ISO 799.6 is rounded", ["iso"], { iso: "799.6" }, 1, { iso: 800 }],
    ["the unchanged ISO for one photo is no override", ["iso"], { iso: "400" }, 1, { iso: "" }],
    ["an invalid number is no value", ["aperture"], { aperture: "abc" }, 1, { aperture: "" }],
    ["a shutter typed with its unit", ["shutter"], { shutter: "1/500s" }, 1, { shutter: "1/500" }],
    ["untouched fields are left out", ["comment"], { comment: "  first dance ", make: "Canon" }, 1, { comment: "first dance" }],
    ["offsets are whole numbers, limited, zero parts dropped", ["date_offset"], { years: "0", days: "2.7", hours: "-300000" }, 1, { date_offset: { days: 2, hours: -100000 } }],
    ["an all-zero offset is no offset", ["date_offset"], { years: "0", months: "0" }, 1, { date_offset: "" }],
    ["keywords are split at commas, empty parts dropped", ["keywords", "title"], { keywords: " bride, ,groom,", title: " Vows " }, 1, { keywords: ["bride", "groom"], title: "Vows" }],
  ])("%s", (_name, touched, values, count, expected) => {
    expect(collect(touched, values as Record<string, string>, count)).toEqual(expected);
  });

  it("merges values into a photo's edits and reads them back cleaned", () => {
    const merged = mergeEdits({ make: "Canon", title: "x" }, { make: "", date_offset: { days: 1 }, keywords: [], iso: 0 });
    expect(merged).toEqual({ make: "", title: "x", date_offset: { days: 1 }, keywords: "", iso: 0 });
    expect(cleanPhotoEdits(merged)).toEqual({ make: "", title: "x", date_offset: { days: 1 }, keywords: "" });
    expect(mergeEdits(null, {})).toBeNull();
    expect(cleanPhotoEdits({})).toBeNull();
    expect(cleanPhotoEdits({ iso: -3 })).toBeNull();
  });
});

describe("edits applied to a photo record", () => {
  it("keeps the unedited values once, shifts the capture time and puts everything back on reset", () => {
    const photo: Photo = { id: "a", file_name: "a.ARW", camera_make: "Sony", iso: 400, aperture: 2.8, shutter_speed: "1/250", capture_timestamp_ms: utc(2024, 1, 31, 12) };
    expect(applyEditsToPhoto(photo, { make: "Canon", iso: "1600", aperture: "f2", date_offset: { months: 1 } })).toBe(true);
    expect(photo).toMatchObject({ camera_make: "Canon", iso: 1600, aperture: "f2", capture_timestamp_ms: utc(2024, 2, 29, 12) });
    expect(photo._orig_exif).toMatchObject({ camera_make: "Sony", iso: 400, capture_timestamp_ms: utc(2024, 1, 31, 12) });
    // A second edit starts from the same unedited values.
    expect(applyEditsToPhoto(photo, { date_offset: { hours: 1 } })).toBe(true);
    expect(photo.capture_timestamp_ms).toBe(utc(2024, 1, 31, 13));
    expect(applyEditsToPhoto(photo, { make: "", iso: "", aperture: "", date_offset: "" })).toBe(true);
    expect(photo).toMatchObject({ camera_make: "Sony", iso: 400, aperture: 2.8, capture_timestamp_ms: utc(2024, 1, 31, 12) });
    expect(applyEditsToPhoto(photo, { title: "only IPTC" })).toBe(false);
  });
});

describe("the folder store", () => {
  const toasts: string[] = [];
  const store = () => createMetadataStore({ showToast: (x) => toasts.push(x), t: (_en, vi) => vi });
  beforeEach(() => {
    toasts.length = 0;
  });

  it("moves a folder's older local edits into the desktop store without overwriting stored ones", async () => {
    localStorage.setItem(
      "tavo_photo_metadata_edits_v1",
      JSON.stringify({ "/s/": { a: { title: "old a" }, b: { title: "old b" } }, "/other": { c: { title: "c" } } }),
    );
    fake = installFakeShell({ load_folder_metadata_edits: () => ({ a: { title: "desktop a" } }), save_folder_metadata_edits: () => ({ ok: true }) });
    const s = store();
    const edits = await s.openFolderMetadataEdits("/s");
    expect(edits).toEqual({ a: { title: "desktop a" }, b: { title: "old b" } });
    await s.waitForMetadataSaves("/s");
    expect(fake.callsOf("save_folder_metadata_edits").map((c) => c.edits)).toEqual([{ a: { title: "desktop a" }, b: { title: "old b" } }]);
    expect(JSON.parse(localStorage.getItem("tavo_photo_metadata_edits_v1")!)).toEqual({ "/other": { c: { title: "c" } } });
  });

  it("saves one folder in order, each save carrying every change so far, and reports a failed save", async () => {
    const answers: ((v?: unknown) => void)[] = [];
    let fail = false;
    fake = installFakeShell({
      load_folder_metadata_edits: () => ({}),
      save_folder_metadata_edits: () =>
        fail ? Promise.reject("disk full") : new Promise((resolve) => answers.push(resolve)),
    });
    const s = store();
    await s.openFolderMetadataEdits("/s");
    s.applyMetadataEdits("/s", ["a"], { title: "first" });
    s.applyMetadataEdits("/s", ["b"], { title: "second" });
    await flush();
    // The second save waits for the first.
    expect(fake.callsOf("save_folder_metadata_edits")).toHaveLength(1);
    answers[0]!();
    await flush();
    const saves = fake.callsOf("save_folder_metadata_edits").map((c) => c.edits);
    expect(saves).toEqual([{ a: { title: "first" } }, { a: { title: "first" }, b: { title: "second" } }]);
    answers[1]!();
    await s.waitForMetadataSaves("/s");
    fail = true;
    s.resetMetadataEdits("/s", ["a"], ["title"]);
    await s.waitForMetadataSaves("/s");
    expect(toasts).toEqual(["Không lưu được metadata: disk full"]);
    // The edits stay in memory for the next save.
    expect(s.photoMetadataEdits("/s", "a")).toEqual({ title: "" });
  });

  it("replaces edits read from sidecars and saves once, only when something changed", async () => {
    fake = installFakeShell({ load_folder_metadata_edits: () => ({ a: { title: "x" }, b: { title: "y" } }), save_folder_metadata_edits: () => ({ ok: true }) });
    const s = store();
    await s.openFolderMetadataEdits("/s");
    expect(s.replaceMetadataEdits("/s", { a: { title: "x" } })).toBe(false);
    expect(s.replaceMetadataEdits("/s", { a: null, b: { caption: "z" }, c: {} })).toBe(true);
    await s.waitForMetadataSaves("/s");
    expect(fake.callsOf("save_folder_metadata_edits").map((c) => c.edits)).toEqual([{ b: { caption: "z" } }]);
  });

  it("reports an unreadable desktop store, starts from no edits and leaves the older entries for later", async () => {
    localStorage.setItem("tavo_photo_metadata_edits_v1", JSON.stringify({ "/s": { a: { title: "old" } } }));
    fake = installFakeShell({ load_folder_metadata_edits: () => Promise.reject("Không đọc được x: EIO"), save_folder_metadata_edits: () => ({ ok: true }) });
    expect(await store().openFolderMetadataEdits("/s")).toEqual({});
    expect(toasts).toEqual(["Không đọc được metadata đã lưu: Không đọc được x: EIO"]);
    expect(fake.callsOf("save_folder_metadata_edits")).toEqual([]);
    expect(JSON.parse(localStorage.getItem("tavo_photo_metadata_edits_v1")!)).toEqual({ "/s": { a: { title: "old" } } });
  });

  it("outside the desktop keeps the edits in local storage and says so when it is full", () => {
    const s = store();
    s.applyMetadataEdits("/s", ["a"], { title: "web" });
    expect(JSON.parse(localStorage.getItem("tavo_photo_metadata_edits_v1")!)).toEqual({ "/s": { a: { title: "web" } } });
    const full = createMetadataStore({
      showToast: () => undefined,
      t: (_en, vi) => vi,
      storage: () =>
        ({
          getItem: () => null,
          setItem: () => {
            throw new Error("QuotaExceededError");
          },
          removeItem: () => undefined,
        }) as unknown as Storage,
    });
    expect(() => full.applyMetadataEdits("/s", ["a"], { title: "x" })).toThrow(
      "Không lưu được metadata (bộ nhớ của app có thể đã đầy): QuotaExceededError",
    );
    expect(full.photoMetadataEdits("/s", "a")).toBeNull();
  });
});

describe("the panel in the cull workspace", () => {
  let h: CullHarness;
  let metadata: MetadataStore;
  let editor: ReturnType<typeof createMetadataEditor>;

  function setUp(photos: Photo[], handlers: Record<string, (args: any) => unknown> = {}) {
    h = mountCull(
      photos,
      "loupe",
      {
        load_folder_metadata_edits: () => ({}),
        save_folder_metadata_edits: () => ({ ok: true }),
        read_photo_exif_details: (args) => ({ file_path: args.filePath, make: "Sony", model: "ILCE-7M4", iso: 400, date_taken: "2024:01:31 10:00:00", exposure_bias: -0.3 }),
        ...handlers,
      },
      { photoMetadataEdits: (folder, id) => metadata.photoMetadataEdits(folder, id) },
      {
        editor: (harness) => {
          metadata = createMetadataStore({ showToast: (x) => harness.toasts.push(x), t: (_en, vi) => vi });
          editor = createMetadataEditor({
            state: harness.state,
            store: metadata,
            showToast: (x) => harness.toasts.push(x),
            changed: (...fields) => harness.shell.store.changed(...fields),
            refreshPanel: () => harness.cull.refreshActivePhotoOverlaysOnly(),
            scheduleSidecarWrite: (folder, ids) => harness.ratings.scheduleAutoWriteXmp(folder, ids),
            bumpFilterVersion: () => harness.state.filterVersion++,
          });
          return editor;
        },
      },
    );
    fake = h.fake;
    h.state.cullRightTab = "exif";
  }

  const q = <T extends HTMLElement = HTMLElement>(sel: string) => document.querySelector<T>(sel);
  const type = (sel: string, value: string) => {
    const el = q<HTMLInputElement>(sel)!;
    el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  };

  beforeEach(() => loadSkeleton());

  it("loads the camera details once, shows them, and keeps typed values across a refresh", async () => {
    setUp([cullPhoto("p1", 1, { ext: "ARW", camera_make: "" })]);
    await metadata.openFolderMetadataEdits("/s");
    h.shell.store.invalidate();
    await flush();
    expect(h.fake.callsOf("read_photo_exif_details")).toEqual([{ filePath: "/s/p1.JPG", file_path: "/s/p1.JPG" }]);
    const panel = q(".ps-file-info")!;
    expect(panel.dataset.targetCount).toBe("1");
    expect(panel.textContent).toContain("ILCE-7M4");
    expect(panel.textContent).toContain("-0.3 EV");
    expect(q<HTMLInputElement>('[data-meta-field="make"]')!.placeholder).toBe("Sony");
    type('[data-meta-field="comment"]', "cắt bánh");
    type('[data-meta-offset="hours"]', "2");
    expect(q(".ps-meta-adjusted")!.textContent).toMatch(/12:00:00/);
    h.cull.refreshActivePhotoOverlaysOnly();
    expect(q<HTMLInputElement>('[data-meta-field="comment"]')!.value).toBe("cắt bánh");
    expect(q<HTMLInputElement>('[data-meta-offset="hours"]')!.value).toBe("2");
    expect(q(".ps-meta-adjusted")!.textContent).toMatch(/12:00:00/);
    h.shell.store.invalidate();
    await flush();
    expect(h.fake.callsOf("read_photo_exif_details")).toHaveLength(1);
  });

  it("applies a shift to the selected photos, regroups the scenes, and resets it again", async () => {
    // Two scenes 10 minutes apart: moving the first photos an hour later joins them to nothing,
    // and a reset puts them back in their scene.
    const photos = [
      cullPhoto("p1", 1, { capture_timestamp_ms: utc(2024, 6, 1, 10, 0, 0) }),
      cullPhoto("p2", 1, { capture_timestamp_ms: utc(2024, 6, 1, 10, 0, 2) }),
      cullPhoto("p3", 2, { capture_timestamp_ms: utc(2024, 6, 1, 10, 10, 0) }),
    ];
    setUp(photos);
    h.state.cullSceneGroupMode = "time";
    await metadata.openFolderMetadataEdits("/s");
    h.state.selectedPhotoIds = ["p1", "p2"];
    h.shell.store.invalidate();
    await flush();
    expect(q(".ps-file-info")!.dataset.targetCount).toBe("2");
    expect(q('[data-meta-apply="exif"]')!.textContent).toBe("Áp dụng cho 2 ảnh");
    type('[data-meta-offset="minutes"]', "10");
    type('[data-meta-field="make"]', "Sony");
    q('[data-meta-apply="exif"]')!.click();
    expect(h.toasts.at(-1)).toBe("Đã lưu sửa EXIF cho 2 ảnh · sẽ ghi vào .xmp");
    const times = () => ["p1", "p2", "p3"].map((id) => photos.find((p) => p.id === id)!.capture_timestamp_ms);
    const scene = (id: string) => photos.find((p) => p.id === id)!.burst_group_id;
    expect(times()).toEqual([utc(2024, 6, 1, 10, 10, 0), utc(2024, 6, 1, 10, 10, 2), utc(2024, 6, 1, 10, 10, 0)]);
    // The three photos are now within seconds of each other: one scene.
    expect(new Set(photos.map((p) => p.burst_group_id)).size).toBe(1);
    await metadata.waitForMetadataSaves("/s");
    expect(h.fake.callsOf("save_folder_metadata_edits").at(-1)!.edits).toEqual({
      p1: { date_offset: { minutes: 10 }, make: "Sony" },
      p2: { date_offset: { minutes: 10 }, make: "Sony" },
    });
    // The sidecar write follows 1.5 s later, carrying the edits.
    h.fireTimers(1500);
    await flush();
    expect(h.fake.callsOf("write_photo_metadata_to_xmp").at(-1)!.items.map((i: any) => [i.photo_id, i.metadata?.make])).toEqual([
      ["p1", "Sony"],
      ["p2", "Sony"],
    ]);
    q('[data-meta-reset="exif"]')!.click();
    expect(h.toasts.at(-1)).toBe("Đã đặt lại sửa EXIF cho 2 ảnh · sẽ cập nhật .xmp");
    expect(times()).toEqual([utc(2024, 6, 1, 10, 0, 0), utc(2024, 6, 1, 10, 0, 2), utc(2024, 6, 1, 10, 10, 0)]);
    expect(scene("p1")).toBe(scene("p2"));
    expect(scene("p1")).not.toBe(scene("p3"));
  });

  it("saves IPTC captions without touching the photo record, and keeps the cull keys quiet while typing", async () => {
    setUp([cullPhoto("p1", 1), cullPhoto("p2", 1)]);
    h.state.settings.autoWriteRatings = false;
    await metadata.openFolderMetadataEdits("/s");
    h.shell.store.invalidate();
    await flush();
    expect(q(".ps-file-info")!.textContent).toContain("Lưu trong app. Ghi vào tệp .xmp khi chọn “Lưu metadata vào tệp” hoặc bật Tự động ghi XMP.");
    type('[data-meta-field="keywords"]', "cô dâu, chú rể");
    const input = q<HTMLInputElement>('[data-meta-field="keywords"]')!;
    const seen: string[] = [];
    window.addEventListener("keydown", (e) => seen.push(e.key));
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "3", bubbles: true }));
    expect(seen).toEqual([]);
    const version = h.state.filterVersion;
    const renders = h.renders;
    q('[data-meta-apply="iptc"]')!.click();
    expect(h.toasts.at(-1)).toBe("Đã lưu IPTC cho 1 ảnh");
    // Nothing a list shows changed: only the panel is drawn again.
    expect([h.state.filterVersion, h.renders]).toEqual([version, renders]);
    expect(metadata.photoMetadataEdits("/s", "p1")).toEqual({ keywords: ["cô dâu", "chú rể"] });
    expect(h.state.photos[0]!.stars).toBe(0);
  });

  it("takes edits read from sidecars into the photo list: a shift read moves the photo, one left out comes back", async () => {
    const photos = [cullPhoto("p1", 1, { camera_make: "Sony", capture_timestamp_ms: utc(2024, 6, 1, 10) })];
    setUp(photos);
    await metadata.openFolderMetadataEdits("/s");
    h.shell.store.invalidate();
    const before = h.state.filterVersion;
    const edits = { p1: { date_offset: { hours: -2 }, make: "Canon" } };
    if (metadata.replaceMetadataEdits("/s", edits)) editor.applyReadEdits("/s", Object.keys(edits));
    expect(photos[0]).toMatchObject({ camera_make: "Canon", capture_timestamp_ms: utc(2024, 6, 1, 8) });
    expect(h.state.filterVersion).toBeGreaterThan(before);
    const later = { p1: { title: "Lễ cưới" } };
    if (metadata.replaceMetadataEdits("/s", later)) editor.applyReadEdits("/s", Object.keys(later));
    expect(photos[0]).toMatchObject({ camera_make: "Sony", capture_timestamp_ms: utc(2024, 6, 1, 10) });
    await metadata.waitForMetadataSaves("/s");
    expect(h.fake.callsOf("save_folder_metadata_edits").at(-1)!.edits).toEqual({ p1: { title: "Lễ cưới" } });
  });
});
