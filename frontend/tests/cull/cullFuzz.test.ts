// Random photo and face records, as a desktop or engine answer may carry them, drawn by every
// card, board, pill and close-up renderer of the cull workspace: none may throw, and no value
// may turn into markup of its own.

import { describe, expect, it } from "vitest";
import fc from "fast-check";
import {
  renderCullLeftPane,
  renderCullStage,
  renderGridCell,
  renderLoupeStripItem,
  renderRatingPill,
  renderSceneCard,
  scenesOf,
  photoNumbers,
  type CardContext,
} from "../../src/cull/cards";
import { renderFaceMarkers } from "../../src/cull/faces";
import { renderInspector } from "../../src/cull/inspector";
import { createAppState } from "../../src/core/state";
import type { Photo } from "../../src/core/types";

const TAGS = new Set(["DIV", "SPAN", "BUTTON", "IMG", "SVG", "RECT", "PATH", "CIRCLE", "B", "BR", "KBD"]);
const hostile = fc.constantFrom('<img src=x onerror="alert(1)">', '"><b>x</b>', "');background:url(javascript:1)", "a&b", "</div><script>1</script>", "Mặt #2", "");
const value = fc.oneof(hostile, fc.jsonValue(), fc.double(), fc.integer({ min: -2, max: 9 }));
const face = fc.oneof(
  fc.record(
    {
      x_norm: value,
      y_norm: value,
      w_norm: value,
      h_norm: value,
      left_eye_x: value,
      right_eye_x: value,
      left_eye_y: value,
      right_eye_y: value,
      face_crop_url: value,
      status_color: fc.oneof(fc.constantFrom("red", "yellow", "green"), value),
      person_label: value,
      exempt_reason: value,
      focus_sharpness: value,
      user_facing_focus_score: value,
      is_blink: value,
      is_main_bride: value,
    },
    { requiredKeys: [] },
  ),
  value,
);
const photo = fc.record(
  {
    id: fc.oneof(hostile, fc.string({ maxLength: 4 })),
    file_name: value,
    file_path: value,
    rotation: value,
    is_raw: value,
    stars: value,
    pick_flag: value,
    color_label: value,
    burst_group_id: value,
    distill_rank: value,
    distill_result: value,
    is_burst_hero: value,
    green_sharpness: value,
    aperture: value,
    shutter_speed: value,
    iso: value,
    focus_issue: value,
    width: value,
    height: value,
    faces: fc.oneof(fc.array(face, { maxLength: 4 }), value),
    engine_thumb_url: value,
  },
  { requiredKeys: ["id"] },
);

// The elements are walked rather than gathered with querySelectorAll: happy-dom caches that
// query's result behind a WeakRef, and a WeakRef's target lives until the current job ends, so
// every tree parsed while the property runs (its cases and shrinks, all in one job) would stay
// in memory until it returned, some 3 MB a case: the thousands of runs that shrink a failing
// case ran out of heap before the case was ever reported.
function checkMarkup(markup: string): void {
  const host = document.createElement("div");
  host.innerHTML = markup;
  const walker = document.createTreeWalker(host, NodeFilter.SHOW_ELEMENT);
  for (let el = walker.nextNode() as Element | null; el; el = walker.nextNode() as Element | null) {
    expect(TAGS.has(el.tagName.toUpperCase()), `unexpected <${el.tagName}>`).toBe(true);
    for (const attr of Array.from(el.attributes)) expect(attr.name.startsWith("on"), `event attribute ${attr.name}`).toBe(false);
  }
}

describe("cull renderers on outside records", () => {
  it("never throw and never let a value become markup", () => {
    const urls = fc.oneof(hostile, fc.constant("http://x/p.jpg"));
    fc.assert(
      fc.property(fc.array(photo, { minLength: 1, maxLength: 5 }), urls, fc.constantFrom("scenes", "loupe", "grid", "compare"), fc.constantFrom("vi", "en"), (raw, url, view, lang) => {
        const photos = raw as unknown as Photo[];
        const ctx: CardContext = { thumbUrl: () => url, previewUrl: () => url };
        const state = createAppState();
        state.activeWorkspace = "cull";
        state.activeFolder = "/F";
        state.photos = photos;
        state.uiLang = lang as "vi" | "en";
        state.cullViewMode = view as "scenes";
        state.selectedPhotoId = photos[0]!.id;
        state.selectedPhotoIds = photos.map((p) => p.id);
        const active = photos[0];
        const numbers = photoNumbers(photos);
        const parts = [
          renderCullLeftPane(state, active, photos, ctx),
          renderCullStage(state, active, photos, ctx),
          renderRatingPill(active!, state),
          renderFaceMarkers(state, active, photos),
          renderInspector(state, active, { previewUrl: () => url }),
          ...photos.map((p, i) => renderGridCell(p, i, active, state.uiLang, ctx)),
          ...photos.map((p, i) => renderLoupeStripItem(p, i, active, 1, new Map(), ctx)),
          ...scenesOf(photos).map((s) => renderSceneCard(s, true, numbers, ctx)),
        ];
        for (const markup of parts) checkMarkup(markup);
      }),
      {
        numRuns: 80,
        // Found by the property: a name that is an object no text can be made of, on a scene
        // card and in the remove button's label of a survey (two photos or more compared).
        examples: [
          [[{ id: "p", file_name: { toString: null } }], "http://x/p.jpg", "scenes", "vi"],
          [[{ id: "p", file_name: { toString: null } }, { id: "q" }], "http://x/p.jpg", "compare", "en"],
        ],
      },
    );
  }, 60000);
});
