import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  bindRatingPill,
  boardGrid,
  comparePartner,
  exposureSummary,
  leadPhoto,
  renderCompareBoard,
  renderCullStage,
  renderGridCell,
  renderLoupeStripItem,
  renderRatingPill,
  renderSceneCard,
  renderScenePhotoItems,
  scenesOf,
  photoNumbers,
  thumbBackground,
  thumbRotation,
  type CardContext,
} from "../../src/cull/cards";
import { faceTooltip, markerPosition, mostTellingFace, personLabel, renderFaceMarkers } from "../../src/cull/faces";
import { closeupGeometry, renderInspector, sharpnessPill, shownScale } from "../../src/cull/inspector";
import { createAppState, type AppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";

const ctx: CardContext = { thumbUrl: (p) => `http://x/${p.id}.jpg`, previewUrl: (p) => `http://x/${p.id}-large.jpg` };

function photo(id: string, extra: Partial<Photo> = {}): Photo {
  return { id, file_name: `${id}.JPG`, file_path: `/s/${id}.JPG`, rotation: 1, stars: 0, pick_flag: 0, color_label: "None", burst_group_id: 1, ...extra };
}

function html(markup: string): HTMLElement {
  const host = document.createElement("div");
  host.innerHTML = markup;
  return host;
}

let state: AppState;
beforeEach(() => {
  state = createAppState();
  state.activeWorkspace = "cull";
});
afterEach(() => localStorage.clear());

describe("scene and photo cards", () => {
  it("covers an unranked scene with its first hero, else its first photo, and shows empty rank chips", () => {
    const withHero = { id: 4, photos: [photo("a"), photo("b", { is_burst_hero: true }), photo("c")] };
    const card = html(renderSceneCard(withHero, false, photoNumbers(withHero.photos), ctx));
    expect(card.querySelector(".ps-scene-thumb")!.getAttribute("style")).toContain("http://x/b.jpg");
    expect(card.querySelector(".ps-photo-num")!.textContent).toBe("2");
    const plain = { id: 5, photos: [photo("d"), photo("e")] };
    expect(html(renderSceneCard(plain, true, photoNumbers(plain.photos), ctx)).querySelector(".ps-scene-thumb")!.getAttribute("style")).toContain("d.jpg");
    const items = html(renderScenePhotoItems(plain.photos, plain.photos[0], photoNumbers(plain.photos), ctx));
    expect([...items.querySelectorAll(".ps-scene-rank")].map((el) => el.textContent)).toEqual(["", ""]);
    // A ranked photo wins over the hero, and the lead photo follows the same rule.
    const ranked = [photo("f", { is_burst_hero: true }), photo("g", { distill_rank: 0 })];
    expect(leadPhoto(ranked)!.id).toBe("g");
    expect(html(renderSceneCard({ id: 6, photos: ranked }, false, photoNumbers(ranked), ctx)).querySelector(".ps-scene-thumb")!.getAttribute("style")).toContain("g.jpg");
  });

  it.each([
    ["en", ["Photos in scene", "Rated photos (stars or colour label)"]],
    ["vi", ["Số ảnh trong cảnh", "Số ảnh đã chấm sao hoặc gắn nhãn"]],
  ])("counts photos and rated photos (stars or a colour label) on a scene card, its tips in %s", (lang, tips) => {
    localStorage.setItem("tavo_ui_lang", lang);
    const photos = [photo("a", { stars: 2 }), photo("b", { color_label: "Red" }), photo("c")];
    const badges = html(renderSceneCard({ id: 1, photos }, false, photoNumbers(photos), ctx)).querySelectorAll(".ps-scene-badge");
    expect([...badges].map((b) => b.textContent)).toEqual(["3", "2"]);
    expect([...badges].map((b) => b.getAttribute("data-tooltip"))).toEqual(tips);
    expect(badges[1]!.classList.contains("has-picks")).toBe(true);
  });

  it("dims a rejected photo in every list", () => {
    const rejected = photo("r", { pick_flag: -1 });
    const numbers = photoNumbers([rejected]);
    const marks = [
      html(renderScenePhotoItems([rejected], null, numbers, ctx)).firstElementChild!,
      html(renderLoupeStripItem(rejected, 0, null, 1, new Map([[1, 1]]), ctx)).firstElementChild!,
      html(renderGridCell(rejected, 0, null, "vi", ctx)).firstElementChild!,
    ];
    for (const el of marks) expect(el.classList.contains("is-rejected-dim")).toBe(true);
    expect(html(renderLoupeStripItem(rejected, 0, null, 1, new Map(), ctx)).querySelector(".ps-flag-mark.is-reject")).not.toBeNull();
  });

  it("marks a pick and a reject in the scenes' film strip, and nothing on an unflagged photo", () => {
    const cases: [number, string | null][] = [[1, ".ps-flag-mark.is-pick"], [-1, ".ps-flag-mark.is-reject"], [0, null]];
    for (const [flag, mark] of cases) {
      const p = photo(`f${flag}`, { pick_flag: flag });
      const item = html(renderScenePhotoItems([p], null, photoNumbers([p]), ctx)).firstElementChild!;
      if (mark) expect(item.querySelector(mark), `flag ${flag}`).not.toBeNull();
      else expect(item.querySelector(".ps-flag-mark"), `flag ${flag}`).toBeNull();
    }
  });

  it.each([
    ["en", "a.JPG (Scene 3)", "AI: undesirable"],
    ["vi", "a.JPG (Cảnh 3)", "AI: không nên dùng"],
  ])("marks strip items of the active scene and of grouped scenes, with the scene in the %s tooltip", (lang, tooltip, undesirable) => {
    localStorage.setItem("tavo_ui_lang", lang);
    const p = photo("a", { burst_group_id: 3, distill_rank: 1, distill_result: "undesirable", stars: 2 });
    const item = html(renderLoupeStripItem(p, 6, p, 3, new Map([[3, 2]]), ctx)).firstElementChild as HTMLElement;
    expect([...item.classList]).toEqual(expect.arrayContaining(["is-selected", "is-in-scene", "is-grouped"]));
    expect(item.dataset.tooltip).toBe(tooltip);
    expect(item.querySelector(".ps-photo-num")!.textContent).toBe("7");
    expect(item.querySelector(".ps-lf-rank")!.textContent).toBe("2");
    expect(item.querySelector(".ps-undesirable-mark")!.getAttribute("data-tooltip")).toBe(undesirable);
    expect([...item.querySelectorAll(".ps-vfilm-dot")].map((d) => d.textContent).join("")).toBe("★★•••");
  });

  it("turns thumbnails only of RAW photos and engine thumbnails, and encodes the address for CSS", () => {
    expect(thumbRotation(photo("raw", { is_raw: true, rotation: 6 }))).toBe(6);
    expect(thumbRotation(photo("jpg", { rotation: 6 }))).toBe(1);
    expect(thumbRotation(photo("eng", { rotation: 8, engine_thumb_url: "http://e/t" }))).toBe(8);
    const turned = html(renderGridCell(photo("raw", { is_raw: true, rotation: 6 }), 0, null, "vi", ctx)).querySelector(".ps-grid-thumb")!;
    expect(turned.classList.contains("has-rot-bg")).toBe(true);
    expect(turned.querySelector(".tavo-rot-bg.is-rot-6")).not.toBeNull();
    const upright = html(renderGridCell(photo("jpg", { rotation: 6 }), 0, null, "vi", ctx)).querySelector(".ps-grid-thumb")!;
    expect(upright.classList.contains("has-rot-bg")).toBe(false);
    expect(upright.querySelector(".tavo-rot-bg")).toBeNull();
    expect(thumbBackground("http://x/it's (1).jpg", 1).style).toBe("background-image:url(&#39;http://x/it%27s %281%29.jpg&#39;)");
  });
});

describe("the compare board and the stage's empty states", () => {
  it("lays out a survey of the selected photos and pairs A with B otherwise", () => {
    expect(boardGrid(5, true)).toEqual({ cols: 3, rows: 2 });
    expect(boardGrid(2, true)).toEqual({ cols: 2, rows: 1 });
    expect(boardGrid(2, false)).toEqual({ cols: 2, rows: 1 });
    const photos = ["a", "b", "c", "d", "e"].map((id) => photo(id));
    state.selectedPhotoId = "a";
    state.selectedPhotoIds = ["a", "b", "c", "d", "e"];
    const board = html(renderCompareBoard(state, photos[0], photos, ctx)).firstElementChild as HTMLElement;
    expect(board.classList.contains("is-survey")).toBe(true);
    expect(board.getAttribute("style")).toContain("--survey-cols:3;--survey-rows:2");
    expect(board.querySelectorAll("[data-survey-photo]").length).toBe(5);
    expect(board.querySelector("[data-survey-remove]")!.getAttribute("aria-label")).toBe("Bỏ a.JPG khỏi so sánh");
    state.selectedPhotoIds = ["a"];
    const pair = html(renderCompareBoard(state, photos[0], photos, ctx));
    expect([...pair.querySelectorAll(".tavo-multiview-slot")].map((s) => s.textContent)).toEqual(["Đang chọn (A)", "Đối chiếu (B)"]);
    expect(pair.querySelectorAll("[data-pin-compare]").length).toBe(2);
  });

  it("takes the pinned reference, else a hero of the active scene, else another photo", () => {
    const a = photo("a");
    const b = photo("b");
    const hero = photo("h", { is_burst_hero: true });
    const other = photo("o", { burst_group_id: 2 });
    expect(comparePartner({ comparePhotoId: "o" }, a, [a, b, hero, other])!.id).toBe("o");
    expect(comparePartner({ comparePhotoId: "a" }, a, [a, b, hero, other])!.id).toBe("h");
    expect(comparePartner({ comparePhotoId: "gone" }, a, [a, b, other])!.id).toBe("b");
    expect(comparePartner({ comparePhotoId: "" }, a, [a, other])!.id).toBe("o");
    expect(comparePartner({ comparePhotoId: "" }, a, [a])!.id).toBe("a");
  });

  it("summarises the exposure with a dash for each missing part", () => {
    const cases: [Partial<Photo>, string][] = [
      [{ aperture: 1.4, shutter_speed: "1/250", iso: 400 }, "f/1.4 · 1/250s · ISO 400"],
      [{ aperture: 2.8333, shutter_speed: "2s", iso: 0 }, "f/2.83 · 2s · —"],
      [{ shutter_speed: 0.5 as unknown as string }, "— · 0.5s · —"],
      [{}, "—"],
    ];
    for (const [extra, text] of cases) expect(exposureSummary(photo("p", extra))).toBe(text);
  });

  it("says why the stage is empty, in the order loading, no folder, empty folder, filtered out", () => {
    const title = () => html(renderCullStage(state, undefined, [], ctx)).querySelector(".tavo-cull-empty-title")?.textContent;
    state.isLoadingFolder = true;
    expect(title()).toBe("Đang tải bộ ảnh…");
    state.isLoadingFolder = false;
    expect(title()).toBe("Chưa mở dự án nào");
    expect(html(renderCullStage(state, undefined, [], ctx)).querySelector("#btn-empty-open-projects")).not.toBeNull();
    state.activeFolder = "/s";
    expect(title()).toBe("Thư mục này chưa có ảnh hỗ trợ");
    state.photos = [photo("a"), photo("b")];
    expect(title()).toBe("Không có ảnh nào khớp với bộ lọc");
    expect(html(renderCullStage(state, undefined, [], ctx)).querySelector("#btn-empty-reset-filter")!.textContent).toBe("Hiện lại 2 ảnh");
    state.uiLang = "en";
    expect(html(renderCullStage(state, undefined, [], ctx)).querySelector(".tavo-cull-empty-text")!.textContent).toBe("Filtering across 2 photos in folder.");
    // With photos shown the pill appears and the legend follows the navigation mode.
    state.settings.navMode = "ud-photo";
    const shown = html(renderCullStage(state, state.photos[0], state.photos, ctx));
    expect(shown.querySelector(".ps-bottom-rating-bar")).not.toBeNull();
    expect(shown.querySelector(".ps-shortcut-legend")!.textContent).toBe("↑↓ Photos←→ Scenes1-5 Stars6-9 Labels");
  });
});

describe("the rating pill", () => {
  function press(pill: HTMLElement, selector: string) {
    (pill.querySelector(selector) as HTMLElement).click();
  }

  it("shows the reject flag on for a rejected photo and clears it on a second press", () => {
    const p = photo("a", { pick_flag: -1 });
    const host = html(renderRatingPill(p, state));
    const reject = host.querySelector('[data-rate-flag="-1"]')!;
    expect(reject.classList.contains("is-on")).toBe(true);
    expect(reject.getAttribute("aria-pressed")).toBe("true");
    expect(reject.getAttribute("aria-label")).toBe("Loại ảnh (Phím X)");
    const setPickFlag = vi.fn();
    bindRatingPill(host, state, () => p, { setPickFlag });
    press(host, '[data-rate-flag="-1"]');
    press(host, '[data-rate-flag="1"]');
    expect(setPickFlag.mock.calls.map((c) => c[1])).toEqual([0, 1]);
  });

  it("clears the stars on a repeated press only with clear-on-repeat on", () => {
    const p = photo("a", { stars: 3 });
    const setStars = vi.fn();
    state.settings.clearOnRepeat = false;
    let host = html(renderRatingPill(p, state));
    expect(host.querySelector('[data-rate-star="3"]')!.getAttribute("data-tooltip")).toBe("3 sao (phím 3)");
    bindRatingPill(host, state, () => p, { setStars });
    press(host, '[data-rate-star="3"]');
    state.settings.clearOnRepeat = true;
    host = html(renderRatingPill(p, state));
    expect(host.querySelector('[data-rate-star="3"]')!.getAttribute("data-tooltip")).toBe("Bấm lại để xoá sao (3)");
    bindRatingPill(host, state, () => p, { setStars });
    press(host, '[data-rate-star="3"]');
    press(host, '[data-rate-star="5"]');
    expect(setStars.mock.calls.map((c) => c[1])).toEqual([3, 0, 5]);
  });

  it("carries None on the active colour so that a second press clears it", () => {
    const p = photo("a", { color_label: "Green" });
    state.uiLang = "en";
    const host = html(renderRatingPill(p, state));
    const colours = [...host.querySelectorAll<HTMLElement>("[data-rate-color]")];
    expect(colours.map((c) => c.dataset.rateColor)).toEqual(["Red", "Yellow", "None", "Blue", "Purple"]);
    expect(colours[2]!.classList.contains("is-active")).toBe(true);
    expect(colours.map((c) => c.dataset.tooltip)).toEqual(["Red Label (Key 6)", "Yellow Label (Key 7)", "Green Label (Key 8)", "Blue Label (Key 9)", "Purple Label"]);
    const setColorLabel = vi.fn();
    bindRatingPill(host, state, () => p, { setColorLabel });
    colours[2]!.click();
    colours[0]!.click();
    expect(setColorLabel.mock.calls.map((c) => c[1])).toEqual(["None", "Red"]);
  });
});

describe("face texts and badges", () => {
  it("translates Vietnamese person labels in English and numbers unnamed faces", () => {
    const cases: [string, boolean, string, string][] = [
      ["Cô dâu", false, "Bride", "Cô dâu"],
      ["CHÚ RỂ", false, "Groom", "CHÚ RỂ"],
      ["Chủ thể chính", false, "Main Subject", "Chủ thể chính"],
      ["Người thân #3", false, "Subject #3", "Người thân #3"],
      ["khách", false, "Subject", "khách"],
      ["Mặt 12", false, "Subject #12", "Mặt 12"],
      ["Anna", false, "Anna", "Anna"],
      ["", true, "Main Subject", "Chủ thể chính"],
      ["", false, "Face #2", "Mặt #2"],
    ];
    for (const [label, bride, en, vi] of cases) {
      expect(personLabel(label, { is_main_bride: bride }, 1, "en")).toBe(en);
      expect(personLabel(label, { is_main_bride: bride }, 1, "vi")).toBe(vi);
    }
  });

  it("names the photo's focus issue for a soft face, in the tooltip and the sharpness pill", () => {
    const face = { person_label: "Cô dâu", focus_sharpness: 70, status_color: "green" as const };
    expect(faceTooltip(face, 0, "en", "camera_shake")).toBe("Bride · Eyes Open · Camera Shake (70 pt)");
    expect(sharpnessPill(face, "camera_shake", "en")).toBe("70 pt · Camera Shake");
    expect(faceTooltip({ focus_sharpness: 70 }, 0, "vi", "")).toBe("Mặt #1 · Mắt mở tốt · Mờ (70 pt)");
    expect(faceTooltip({ focus_sharpness: 80, status_color: "yellow", exempt_reason: "Cười <tít>" }, 0, "vi")).toBe("Mặt #1 · Cười &lt;tít&gt; · Nét vừa (80 pt)");
    expect(faceTooltip({ focus_sharpness: 90, status_color: "red" }, 0, "en")).toBe("Face #1 · Eyes Closed · Sharp (90 pt)");
    expect(faceTooltip({ smile_score: 0.7 }, 0, "en")).toBe("Face #1 · Eyes Open · Smiling · Unmeasured");
    expect(sharpnessPill({ user_facing_focus_score: 7, focus_sharpness: 60 }, "soft", "vi")).toBe("7/10 · Mờ nhoè");
    expect(sharpnessPill({}, "soft", "vi")).toBe("—");
  });

  it("picks the face that tells most: closed eyes, then squint, then the main subject, first on ties", () => {
    const pickIndex = (faces: object[]) => mostTellingFace(photo("p", { faces }))?.index;
    expect(pickIndex([{}, { is_main_bride: true }, { status_color: "yellow" }, { is_blink: true }, { status_color: "red" }])).toBe(3);
    expect(pickIndex([{}, { is_main_bride: true }])).toBe(1);
    expect(pickIndex([{}, {}])).toBe(0);
    expect(pickIndex([])).toBeUndefined();
  });

  it("places each face's badge under the face, pulled towards the eyes, only in scenes and loupe view", () => {
    expect(markerPosition({ x_norm: 0.2, w_norm: 0.2, y_norm: 0.5, h_norm: 0.5, left_eye_x: 0.5, right_eye_x: 0.7 })).toEqual({
      left: expect.closeTo((0.65 * 0.3 + 0.35 * 0.6) * 100, 6),
      top: 95,
    });
    expect(markerPosition({}).left).toBeCloseTo(45, 6);
    const p = photo("p", { faces: [{ x_norm: 0.1 }, { x_norm: 0.5 }] });
    const markers = html(renderFaceMarkers(state, p, [p])).querySelectorAll(".tavo-cull-oncanvas-marker");
    expect([...markers].map((m) => m.getAttribute("data-face-idx"))).toEqual(["0", "1"]);
    state.cullViewMode = "grid";
    expect(renderFaceMarkers(state, p, [p])).toBe("");
    state.cullViewMode = "loupe";
    state.showFaceBoxes = false;
    expect(renderFaceMarkers(state, p, [p])).toBe("");
  });
});

describe("face close-ups", () => {
  it("enlarges a face so it fills its share of the box, within 2 and 14.5", () => {
    expect(closeupGeometry({ w_norm: 0.05 }, 1, false).baseScale).toBeCloseTo(8.8, 6);
    expect(closeupGeometry({ w_norm: 0.01 }, 1, false)).toMatchObject({ faceWidth: 0.024, baseScale: 14.5 });
    expect(closeupGeometry({ w_norm: 0.5 }, 3, false).baseScale).toBe(2);
    expect(closeupGeometry({ w_norm: 0.05 }, 2, true).baseScale).toBe(1);
    expect(shownScale(8.8, 1.1)).toBeCloseTo(4.4, 6);
    expect(shownScale(1, 1)).toBe(1);
  });

  it("centres on the eyes when both are known, else on the one known eye, else on the box", () => {
    expect(closeupGeometry({ left_eye_x: 0.3, left_eye_y: 0.2, right_eye_x: 0.5, right_eye_y: 0.4 }, 1, false)).toMatchObject({ cx: 40, cy: 30 });
    expect(closeupGeometry({ left_eye_x: 0.3, right_eye_x: 0.5, y_norm: 0.1, h_norm: 0.2 }, 1, false)).toMatchObject({ cx: 40, cy: 18.4 });
    expect(closeupGeometry({ right_eye_x: 0.7, right_eye_y: 0.6 }, 1, false)).toMatchObject({ cx: 70, cy: 60 });
    expect(closeupGeometry({}, 1, false)).toMatchObject({ cx: 50, cy: 34.72 });
    expect(closeupGeometry({ x_norm: 0.98, w_norm: 0.1, y_norm: 0 }, 1, false).cx).toBe(96);
  });

  it("lays the close-ups out by face count and falls back to a centre crop without faces", () => {
    const faces = (n: number) => Array.from({ length: n }, (_, i) => ({ x_norm: i / 10, w_norm: 0.05 }));
    const grid = (n: number) => html(renderInspector(state, photo("p", { faces: faces(n) }), ctx)).querySelector(".tavo-cull-closeup-grid")!.className;
    expect(grid(1)).toContain("is-single-face");
    expect(grid(3)).toContain("is-stack-faces");
    expect(grid(5)).toContain("is-many-faces");
    // Without faces: "no faces" only once the analysis or the engine has looked at the photo.
    const subject = (extra: Partial<Photo>) =>
      html(renderInspector(state, photo("p", extra), ctx)).querySelector(".tavo-cull-closeup-subject")!.textContent;
    expect(subject({})).toBe("Chưa phân tích · Cận cảnh tâm ảnh");
    expect(subject({ focus_score: null, raw_scene_id: "" })).toBe("Chưa phân tích · Cận cảnh tâm ảnh");
    for (const analysed of [{ _analysed: true }, { focus_score: 0 }, { distill_rank: 3 }, { raw_scene_id: "s1" }] as Partial<Photo>[])
      expect(subject(analysed)).toBe("Không phát hiện mặt · Cận cảnh tâm ảnh");
    expect(html(renderInspector(state, null, ctx)).querySelector(".is-empty")!.textContent).toBe("Chưa chọn ảnh");
    const tabs = html(renderInspector(state, photo("p", { faces: faces(2) }), ctx)).querySelectorAll("[data-cull-right-tab]");
    expect(tabs[0]!.getAttribute("data-tooltip")).toBe("Cận cảnh khuôn mặt (2)");
    state.cullRightTab = "exif";
    expect(html(renderInspector(state, photo("p"), ctx)).querySelector("#cull-exif-editor-host")!.getAttribute("data-target-count")).toBe("1");
  });

  it("uses the engine's crop when there is one and marks the face the stage is zoomed onto", () => {
    state.canvasZoom = 3;
    state.focusedFaceIdx = 1;
    const p = photo("p", { faces: [{ face_crop_url: "http://e/crop0.jpg", status_color: "red" }, { w_norm: 0.05 }] });
    const boxes = html(renderInspector(state, p, ctx)).querySelectorAll<HTMLElement>(".tavo-cull-closeup-box");
    expect(boxes[0]!.dataset.directCrop).toBe("1");
    expect(boxes[0]!.classList.contains("is-status-red")).toBe(true);
    expect(boxes[0]!.querySelector(".tavo-cull-closeup-subject")!.className).toContain("is-closed");
    expect(boxes[0]!.querySelector("img")!.getAttribute("data-fallback")).toBe("http://x/p-large.jpg");
    expect(boxes[1]!.dataset.directCrop).toBeUndefined();
    expect(boxes[1]!.classList.contains("is-focused-face")).toBe(true);
    expect(boxes[0]!.classList.contains("is-focused-face")).toBe(false);
  });
});

describe("scenes", () => {
  it("groups by scene number in order of first appearance, a photo without one in scene 1", () => {
    const photos = [photo("a", { burst_group_id: 3 }), photo("b", { burst_group_id: undefined }), photo("c", { burst_group_id: 3 })];
    expect(scenesOf(photos).map((s) => [s.id, s.photos.map((p) => p.id)])).toEqual([
      [3, ["a", "c"]],
      [1, ["b"]],
    ]);
  });
});
